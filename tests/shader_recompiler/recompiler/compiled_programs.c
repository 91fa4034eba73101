/* Kernels compiled for the guest by tools/gcn_c_fixtures.py into compiled_programs.s, and run
   on the host by the end-to-end suite, which defines v4i, LOAD, LOADF, STORE and STOREF over its
   own arrays. Each k_ kernel takes the input V#, the output V#, the workgroup id and the local
   id; a workgroup is 64 lanes. Remake the fixture with
     tools/gcn_c_fixtures.py clang-15 llc-15 compiled_programs.c compiled_programs.s */

#ifdef __AMDGCN__
typedef unsigned int u32;
typedef unsigned long long u64;
typedef int v4i __attribute__((ext_vector_type(4)));
u32 load(v4i rsrc, int offset, int soffset, int aux) __asm("llvm.amdgcn.raw.buffer.load.i32");
float loadf(v4i rsrc, int offset, int soffset, int aux) __asm("llvm.amdgcn.raw.buffer.load.f32");
void store(u32 v, v4i rsrc, int offset, int soffset, int aux)
    __asm("llvm.amdgcn.raw.buffer.store.i32");
void storef(float v, v4i rsrc, int offset, int soffset, int aux)
    __asm("llvm.amdgcn.raw.buffer.store.f32");
#define LOAD(b, i) load(b, (int)(i) * 4, 0, 0)
#define LOADF(b, i) loadf(b, (int)(i) * 4, 0, 0)
#define STORE(b, i, v) store(v, b, (int)(i) * 4, 0, 0)
#define STOREF(b, i, v) storef(v, b, (int)(i) * 4, 0, 0)
u64 ballot(_Bool c) __asm("llvm.amdgcn.ballot.i64");
#define NO_UNROLL _Pragma("clang loop unroll(disable)")
#define WAVE_MASK(in, wg, x, active, pick) ballot(pick(x))
#else
#define NO_UNROLL
/* The guest's ballot of `pick` in code that only the lanes passing `active` run. */
#define WAVE_MASK(in, wg, x, active, pick) wave_mask(in, wg, active, pick)
static u64 wave_mask(v4i in, u32 wg, int (*active)(u32), int (*pick)(u32)) {
    u64 mask = 0;
    for (u32 lane = 0; lane < 64; ++lane) {
        const u32 x = LOAD(in, wg * 64 + lane);
        mask |= (u64)(active(x) && pick(x)) << lane;
    }
    return mask;
}
#endif

/* Odd inputs store on one side, even ones on the other. */
void k_if_else(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u32 x = LOAD(in, i);
    if (x & 1) {
        STORE(out, i, x * 3 + 1);
    } else {
        STORE(out, i + 128, x >> 1);
    }
}

/* A store in some lanes, then one in every lane. */
void k_if_then(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u32 x = LOAD(in, i);
    u32 r = x + 1;
    if (x % 3 == 0) {
        STORE(out, i + 128, x);
        r = x * 5;
    }
    STORE(out, i, r);
}

/* Where the input's key stands in a sorted table of 64 words at in[128]: each lane leaves the
   loop after its own number of steps, by the break or by the bounds meeting. */
void k_binary_search(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u32 key = LOAD(in, i);
    u32 lo = 0;
    u32 hi = 64;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        u32 v = LOAD(in, mid + 128);
        if (v == key) {
            lo = mid;
            break;
        }
        if (v < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    STORE(out, i, lo);
}

/* A generator stepped until its top bits match or forty steps pass. */
void k_while_break(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u32 x = LOAD(in, i);
    u32 n = 0;
    NO_UNROLL
    while (n < 40) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) == 3) {
            break;
        }
        ++n;
    }
    STORE(out, i, n);
    STORE(out, i + 128, x);
}

void k_switch(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u32 x = LOAD(in, i);
    u32 r;
    switch (x % 6) {
    case 0:
        r = x * 3;
        break;
    case 1:
        r = x ^ 0x5555;
        break;
    case 3:
        r = x + 100;
        STORE(out, i + 128, r);
        break;
    case 4:
        r = x - 1;
        break;
    default:
        r = 7;
        break;
    }
    STORE(out, i, r);
}

/* 64-bit arithmetic on a value made of two input words. */
void k_u64_math(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u64 a = (u64)LOAD(in, i) << 32 | LOAD(in, i + 64);
    u64 b = a * 0x9E3779B97F4A7C15ull + (a >> 7);
    u64 c = (b > a ? b : a) >> (a & 31);
    STORE(out, i, (u32)b);
    STORE(out, i + 128, (u32)(b >> 32));
    STORE(out, i + 256, (u32)c);
    STORE(out, i + 384, (u32)(c >> 32));
}

/* An IEEE division, which the recompiler refuses. */
void k_float_divide(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    STOREF(out, i, LOADF(in, i) / LOADF(in, i + 64));
}

static int odd(u32 x) {
    return (x & 1) != 0;
}

static int always(u32 x) {
    (void)x;
    return 1;
}

static int bit_two(u32 x) {
    return (x & 4) != 0;
}

/* Lanes with an odd input count the lanes of their wave that took the branch. */
void k_branch_count(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u32 x = LOAD(in, i);
    u32 r = 0;
    if (odd(x)) {
        r = __builtin_popcountll(WAVE_MASK(in, wg, x, odd, always));
    }
    STORE(out, i, r);
}

/* Lanes with an odd input store the mask of those among them with bit 2 set. */
void k_mask_store(v4i in, v4i out, u32 wg, u32 tid) {
    u32 i = wg * 64 + tid;
    u32 x = LOAD(in, i);
    if (odd(x)) {
        u64 m = WAVE_MASK(in, wg, x, odd, bit_two);
        STORE(out, i, (u32)m);
        STORE(out, i + 128, (u32)(m >> 32));
    }
}
