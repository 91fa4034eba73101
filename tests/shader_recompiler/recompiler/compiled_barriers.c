/* Kernels with workgroup barriers and with branches on which the waves of a workgroup disagree,
   compiled for the guest by tools/gcn_c_fixtures.py into compiled_barriers.s at -O1 without
   unrolling, so that every loop stays a loop, and run on the host by the end-to-end suite, one
   thread per invocation, which defines v4i, LOAD, STORE, BARRIER and WORKGROUP_MEMORY over its
   own arrays. Each k_ kernel takes the input V#, the output V#, the workgroup's size n (at most
   256), the workgroup id and the local id; two workgroups store into out[0 .. 6n). Remake the fixture with
     tools/gcn_c_fixtures.py clang-15 llc-15 compiled_barriers.c compiled_barriers.s -O1 \
       -fno-unroll-loops */

#ifdef __AMDGCN__
typedef unsigned int u32;
typedef int v4i __attribute__((ext_vector_type(4)));
u32 load(v4i rsrc, int offset, int soffset, int aux) __asm("llvm.amdgcn.raw.buffer.load.i32");
void store(u32 v, v4i rsrc, int offset, int soffset, int aux)
    __asm("llvm.amdgcn.raw.buffer.store.i32");
#define LOAD(b, i) load(b, (int)(i) * 4, 0, 0)
#define STORE(b, i, v) store(v, b, (int)(i) * 4, 0, 0)
#define BARRIER()                                                                                \
    do {                                                                                         \
        __builtin_amdgcn_fence(__ATOMIC_RELEASE, "workgroup");                                   \
        __builtin_amdgcn_s_barrier();                                                            \
        __builtin_amdgcn_fence(__ATOMIC_ACQUIRE, "workgroup");                                   \
    } while (0)
#define WORKGROUP_MEMORY(decl) static __attribute__((address_space(3))) decl \
    __attribute__((loader_uninitialized))
/* The guest wave's number: the local id of its first lane, over 64. */
#define WAVE_OF(tid) (__builtin_amdgcn_readfirstlane(tid) >> 6)
#else
#define WAVE_OF(tid) ((tid) >> 6)
#endif

/* An inclusive prefix sum over the workgroup: the loop's latch, with the barrier, stands above
   its header, which lanes below the stride leave early. */
void k_scan(v4i in, v4i out, u32 n, u32 wg, u32 tid) {
    WORKGROUP_MEMORY(u32 sums[256]);
    u32 i = wg * n + tid;
    sums[tid] = LOAD(in, i);
    BARRIER();
    for (u32 s = 1; s < n; s <<= 1) {
        u32 v = 0;
        if (tid >= s) {
            v = sums[tid - s];
        }
        BARRIER();
        if (tid >= s) {
            sums[tid] += v;
        }
        BARRIER();
    }
    STORE(out, i, sums[tid]);
}

/* A tree reduction: the lanes below the stride add, then every lane stores the total and
   its own input. */
void k_reduce(v4i in, v4i out, u32 n, u32 wg, u32 tid) {
    WORKGROUP_MEMORY(u32 sums[256]);
    u32 i = wg * n + tid;
    u32 x = LOAD(in, i);
    sums[tid] = x;
    BARRIER();
    for (u32 s = n / 2; s > 0; s >>= 1) {
        if (tid < s) {
            sums[tid] += sums[tid + s];
        }
        BARRIER();
    }
    STORE(out, i, sums[0] ^ x);
}

/* Odd waves store on one side, even ones on the other. */
void k_wave_if_else(v4i in, v4i out, u32 n, u32 wg, u32 tid) {
    u32 i = wg * n + tid;
    u32 x = LOAD(in, i);
    if (WAVE_OF(tid) & 1) {
        STORE(out, i, x * 3 + 1);
    } else {
        STORE(out, i + 2 * n, x ^ 0x55);
    }
    STORE(out, i + 4 * n, x + 1);
}

/* A loop that each wave leaves after its own number of passes, by one of two exits. */
void k_wave_loop_exits(v4i in, v4i out, u32 n, u32 wg, u32 tid) {
    u32 i = wg * n + tid;
    u32 w = WAVE_OF(tid);
    u32 acc = LOAD(in, i);
    for (u32 k = 0;; ++k) {
        acc = acc * 3 + k;
        if (k == (w ^ 1)) {
            STORE(out, i + 2 * n, acc);
            break;
        }
        if (k >= w + 1) {
            STORE(out, i + 4 * n, acc + 7);
            break;
        }
    }
    STORE(out, i, acc);
}
