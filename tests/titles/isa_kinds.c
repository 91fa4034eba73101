/* Every instruction the rewrite can emulate, with register and memory operands, checked
 * against known results and the flags each one defines. Exits 0 when all agree, else the
 * number of the first failing check. */

#include "title.h"

typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned short u16;

/* Bit positions in RFLAGS as pushfq stores them: 0, 6, 7 and 11. */
#define CF 0x1ul
#define ZF 0x40ul
#define SF 0x80ul
#define OF 0x800ul

/* The destination register after the instruction, and RFLAGS as pushed straight after it. */
struct R {
    u64 value;
    u64 flags;
};

/* Counts checks as they run, loop passes included, so a check added in the middle renumbers all
   later ones. */
static int check_number;

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        ++check_number;                                                                            \
        if (!(condition)) {                                                                        \
            exit(check_number);                                                                    \
        }                                                                                          \
    } while (0)

/* The instruction, then pushfq: a 4-byte site's next instruction may move into its stub. */
#define OP2(name, text)                                                                            \
    static __attribute__((noinline)) struct R name(u64 a, u64 init) {                             \
        struct R r;                                                                                \
        r.value = init;                                                                            \
        __asm__ volatile(text "\n\tpushfq\n\tpopq %1"                                              \
                         : "+r"(r.value), "=r"(r.flags)                                            \
                         : "r"(a)                                                                  \
                         : "cc", "memory");                                                        \
        return r;                                                                                  \
    }
/* Here a is %2 and b is %3. The destination starts out as init, so a test can see which of its old
   bits the instruction keeps. The flags may share a register with an input, because the inputs are
   used up before popq writes. */
#define OP3(name, text)                                                                            \
    static __attribute__((noinline)) struct R name(u64 a, u64 b, u64 init) {                      \
        struct R r;                                                                                \
        r.value = init;                                                                            \
        __asm__ volatile(text "\n\tpushfq\n\tpopq %1"                                              \
                         : "+r"(r.value), "=r"(r.flags)                                            \
                         : "r"(a), "r"(b)                                                          \
                         : "cc", "memory");                                                        \
        return r;                                                                                  \
    }

/* The w, k and q modifiers choose the 16-, 32- or 64-bit name of a register. Operands are in AT&T
   order with the destination last, so andn computes ~a & b, and bextr takes its control word from
   b. */
OP2(lzcnt16, "lzcnt %w2, %w0")
OP2(lzcnt32, "lzcnt %k2, %k0")
OP2(lzcnt64, "lzcnt %q2, %q0")
OP2(tzcnt16, "tzcnt %w2, %w0")
OP2(tzcnt32, "tzcnt %k2, %k0")
OP2(tzcnt64, "tzcnt %q2, %q0")
OP2(blsi32, "blsi %k2, %k0")
OP2(blsi64, "blsi %q2, %q0")
OP2(blsmsk32, "blsmsk %k2, %k0")
OP2(blsmsk64, "blsmsk %q2, %q0")
OP2(blsr32, "blsr %k2, %k0")
OP2(blsr64, "blsr %q2, %q0")
OP3(andn32, "andn %k3, %k2, %k0")
OP3(andn64, "andn %q3, %q2, %q0")
OP3(bextr32, "bextr %k3, %k2, %k0")
OP3(bextr64, "bextr %q3, %q2, %q0")
/* Memory operands: a is an address. */
OP2(movbe16_load, "movbe (%2), %w0")
OP2(movbe32_load, "movbe (%2), %k0")
OP2(movbe64_load, "movbe (%2), %q0")
OP3(andn32_mem, "andn (%3), %k2, %k0")
OP3(bextr64_mem, "bextr %q3, (%2), %q0")
OP2(tzcnt32_mem, "tzcnt 8(%2), %k0")

/* The direction flag set by the guest survives the site (the emulator clears it for itself). */
static __attribute__((noinline)) struct R lzcnt64_direction(u64 a) {
    struct R r;
    /* pushfq has to come before cld to record the direction flag as the site left it. cld then
       restores the clear flag that the calling convention expects of compiled code. */
    __asm__ volatile("std\n\tlzcnt %2, %0\n\tpushfq\n\tpopq %1\n\tcld"
                     : "=&r"(r.value), "=r"(r.flags)
                     : "r"(a)
                     : "cc", "memory");
    return r;
}

/* The highest set bit is bit 23, so a 64-bit count gives 63 - 23 = 40. As a static it is normally
   addressed relative to the instruction pointer, so an instruction run from another place needs
   its displacement adjusted. */
static u64 rip_word = 0x0000000000F00000ul;

static __attribute__((noinline)) struct R lzcnt64_rip(void) {
    struct R r;
    __asm__ volatile("lzcnt %2, %0\n\tpushfq\n\tpopq %1"
                     : "=r"(r.value), "=r"(r.flags)
                     : "m"(rip_word)
                     : "cc", "memory");
    return r;
}

/* A 4-byte site followed by a branch: the rewrite may not move the branch. */
static __attribute__((noinline)) struct R lzcnt32_before_branch(u64 a) {
    struct R r;
    /* jmp leaves the flags alone, so pushfq at the label still sees those of lzcnt. Falling
       through instead of jumping hits ud2 and traps. */
    __asm__ volatile("lzcnt %k2, %k0\n\tjmp 1f\n\tud2\n1:\tpushfq\n\tpopq %1"
                     : "=&r"(r.value), "=r"(r.flags)
                     : "r"(a)
                     : "cc", "memory");
    return r;
}

static __attribute__((noinline)) void movbe_store(void* at, u64 a32, u64 a16, u64 a64) {
    /* Writes 4 bytes at offset 0, 2 at offset 4 and 8 at offset 8; bytes 6 and 7 are not touched. */
    __asm__ volatile("movbe %k1, (%0)\n\tmovbe %w2, 4(%0)\n\tmovbe %q3, 8(%0)"
                     :
                     : "r"(at), "r"(a32), "r"(a16), "r"(a64)
                     : "memory");
}

/* F16C: four halves to singles and back, through memory and registers. */
static __attribute__((noinline)) void ph2ps_mem(const u16* in, u32* out) {
    /* The memory form reads just 8 bytes, four halves, although it fills a 16-byte register. */
    __asm__ volatile("vcvtph2ps (%0), %%xmm3\n\tvmovdqu %%xmm3, (%1)"
                     :
                     : "r"(in), "r"(out)
                     : "xmm3", "memory");
}

static __attribute__((noinline)) void ph2ps_ymm(const u16* in, u32* out) {
    /* Registers 9 and 10 need the extension bits of the VEX prefix, which the low registers in the
       other conversions do not use. */
    __asm__ volatile("vmovdqu (%0), %%xmm9\n\tvcvtph2ps %%xmm9, %%ymm10\n\t"
                     "vmovdqu %%ymm10, (%1)\n\tvzeroupper"
                     :
                     : "r"(in), "r"(out)
                     : "xmm9", "xmm10", "memory");
}

/* A 128-bit conversion clears the upper half of its destination. */
static __attribute__((noinline)) void ph2ps_clears_upper(const u16* in, u32* out) {
    /* ymm5 is first filled with ones, so zeros in out[4] to out[7] can only come from the
       conversion. */
    __asm__ volatile("vpcmpeqd %%ymm5, %%ymm5, %%ymm5\n\tvmovq (%0), %%xmm4\n\t"
                     "vcvtph2ps %%xmm4, %%xmm5\n\tvmovdqu %%ymm5, (%1)\n\tvzeroupper"
                     :
                     : "r"(in), "r"(out)
                     : "xmm4", "xmm5", "memory");
}

/* The rounding control is an immediate, part of the instruction's encoding, so each value needs a
   function of its own rather than an argument. */
#define PS2PH(name, control)                                                                       \
    static __attribute__((noinline)) void name(const u32* in, u16* out) {                         \
        __asm__ volatile("vmovdqu (%0), %%xmm1\n\tvcvtps2ph $" #control ", %%xmm1, %%xmm2\n\t"    \
                         "vmovq %%xmm2, (%1)"                                                      \
                         :                                                                         \
                         : "r"(in), "r"(out)                                                       \
                         : "xmm1", "xmm2", "memory");                                              \
    }
/* Controls 0 to 3 name a rounding mode directly; 4 sets the bit that takes the mode from MXCSR
   instead. */
PS2PH(ps2ph_nearest, 0)
PS2PH(ps2ph_down, 1)
PS2PH(ps2ph_up, 2)
PS2PH(ps2ph_zero, 3)
PS2PH(ps2ph_mxcsr, 4)

static __attribute__((noinline)) void ps2ph_ymm_mem(const u32* in, u16* out) {
    /* The destination is memory here, so the instruction itself stores all eight halves, 16 bytes. */
    __asm__ volatile("vmovdqu (%0), %%ymm7\n\tvcvtps2ph $0, %%ymm7, (%1)\n\tvzeroupper"
                     :
                     : "r"(in), "r"(out)
                     : "xmm7", "memory");
}

/* Uses two check numbers, the value first and then the flags, so wrong flags in the second call
   exit with 4. Flags outside defined are ignored, and expected may hold only bits that are also in
   defined, or the check cannot pass. */
static void check_flags(struct R r, u64 value, u64 expected, u64 defined) {
    CHECK(r.value == value);
    CHECK((r.flags & defined) == expected);
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    /* The low 16 bits are zero and the rest are not. A 16-bit result must therefore come back as
       high | n, while a 32-bit result must clear the upper half. */
    const u64 high = 0xAAAABBBBCCCC0000ul;

    check_flags(lzcnt16(1, high), high | 15, 0, CF | ZF);
    /* A zero source gives the operand width, 16, and sets CF; ZF stands for a zero result, as in
       the next check. */
    check_flags(lzcnt16(0, high), high | 16, CF, CF | ZF);
    check_flags(lzcnt16(0x8000, high), high, ZF, CF | ZF);
    check_flags(lzcnt32(0x00010000, high), 15, 0, CF | ZF);
    check_flags(lzcnt32(0, high), 32, CF, CF | ZF);
    check_flags(lzcnt64(1, high), 63, 0, CF | ZF);
    check_flags(lzcnt64(0x8000000000000000ul, 5), 0, ZF, CF | ZF);
    check_flags(lzcnt64_rip(), 40, 0, CF | ZF);
    /* Eight low bits set leave 32 - 8 = 24 leading zeros; bsr, which shares the opcode without the
       prefix, would give the bit index 7. */
    check_flags(lzcnt32_before_branch(0xFF), 24, 0, CF | ZF);
    /* 0x400 is the direction flag, which must still be set beside the count of 62. */
    check_flags(lzcnt64_direction(2), 62, 0x400, 0x400 | CF | ZF);

    check_flags(tzcnt16(0x0100, high), high | 8, 0, CF | ZF);
    check_flags(tzcnt32(0, high), 32, CF, CF | ZF);
    check_flags(tzcnt32(1, high), 0, ZF, CF | ZF);
    check_flags(tzcnt64(0x10000000000ul, 0), 40, 0, CF | ZF);
    check_flags(tzcnt64(0, 0), 64, CF, CF | ZF);

    /* ~0x0F0F0F0F is 0xF0F0F0F0, and the mask keeps its upper half. Bit 31 of the result is set,
       hence SF. */
    check_flags(andn32(0x0F0F0F0F, 0xFFFF0000, high), 0xF0F00000, SF, CF | ZF | SF | OF);
    check_flags(andn64(~0ul, 0x1234, 7), 0, ZF, CF | ZF | SF | OF);
    /* The control word holds the start in its low byte and the length in the next. 0x0804 takes 8
       bits from bit 4, so 0x12345678 gives 0x67. SF is left out of the mask because bextr does not
       define it. */
    check_flags(bextr32(0x12345678, 0x0804, high), 0x67, 0, CF | ZF | OF);
    check_flags(bextr32(0xFFFFFFFF, 0x0828, high), 0, ZF, CF | ZF | OF); /* start 40 */
    check_flags(bextr32(0xFFFFFFFF, 0x0000, high), 0, ZF, CF | ZF | OF); /* length 0 */
    /* Start 60 with length 255 runs past the top of the register, so just the four bits that exist
       are returned. */
    check_flags(bextr64(0xF000000000000000ul, 0xFF3C, 0), 0xF, 0, CF | ZF | OF);
    /* Bits 18 and 19 are set and the lower one is kept. For blsi CF means a nonzero source, the
       reverse of blsmsk and blsr below. */
    check_flags(blsi32(0x000C0000, high), 0x00040000, CF, CF | ZF | SF | OF);
    check_flags(blsi32(0, high), 0, ZF, CF | ZF | SF | OF);
    check_flags(blsi64(0x8000000000000000ul, 0), 0x8000000000000000ul, CF | SF,
                CF | ZF | SF | OF);
    check_flags(blsmsk32(0x00000100, high), 0x1FF, 0, CF | ZF | SF | OF);
    /* With no bit set the mask covers the whole register: 0 ^ (0 - 1) is all ones, and CF reports
       the zero source. */
    check_flags(blsmsk64(0, 0), ~0ul, CF | SF, CF | ZF | SF | OF);
    check_flags(blsr32(0x00000110, high), 0x100, 0, CF | ZF | SF | OF);
    /* A zero source sets both CF and ZF. In the next check the only set bit is cleared, so the
       result is zero but CF stays clear. */
    check_flags(blsr64(0, 3), 0, CF | ZF, CF | ZF | SF | OF);
    check_flags(blsr32(0x80000000, 0), 0, ZF, CF | ZF | SF | OF);

    static unsigned char bytes[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                      0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    CHECK(movbe16_load((u64)bytes, high).value == (high | 0x1122)); /* upper 48 bits kept */
    CHECK(movbe32_load((u64)bytes, high).value == 0x11223344);
    CHECK(movbe64_load((u64)bytes, 0).value == 0x1122334455667788ul);
    static u32 mask_word = 0xFFFF00FF;
    CHECK(andn32_mem(0x0000000F, (u64)&mask_word, 0).value == 0xFFFF00F0);
    static u64 wide = 0x0123456789ABCDEFul;
    /* 0x1008 takes 16 bits from bit 8, which skips the lowest byte, EF, and gives 0xABCD. */
    CHECK(bextr64_mem((u64)&wide, 0x1008, 0).value == 0xABCD);
    check_flags(tzcnt32_mem((u64)bytes, 0), 0, ZF, CF | ZF);

    static unsigned char stored[16];
    movbe_store(stored, 0x11223344, 0xAABB, 0x0102030405060708ul);
    /* The most significant byte of each value must come first in memory, where a plain store would
       put it last. */
    CHECK(stored[0] == 0x11 && stored[3] == 0x44 && stored[4] == 0xAA && stored[5] == 0xBB);
    CHECK(stored[8] == 0x01 && stored[15] == 0x08);

    /* Among them are 1.0, the smallest subnormal (2^-24), infinity, a signalling NaN and -65504.
       The NaN 0x7C01 becomes 0x7FC02000: its quiet bit is set and its payload moves up 13 bits. */
    static const u16 halves[8] = {0x3C00, 0x0001, 0x7C00, 0x7C01, 0xFBFF, 0x0200, 0x8000, 0xC000};
    static const u32 singles[8] = {0x3F800000, 0x33800000, 0x7F800000, 0x7FC02000,
                                   0xC77FE000, 0x38000000, 0x80000000, 0xC0000000};
    u32 out[8];
    ph2ps_mem(halves, out);
    for (int i = 0; i < 4; ++i) {
        CHECK(out[i] == singles[i]);
    }
    ph2ps_ymm(halves, out);
    for (int i = 0; i < 8; ++i) {
        CHECK(out[i] == singles[i]);
    }
    ph2ps_clears_upper(halves, out);
    CHECK(out[0] == singles[0] && out[3] == singles[3] && out[4] == 0 && out[7] == 0);

    /* 1/3, -1/3, 65520 (halfway past the largest half), 2^-25 (half the smallest). */
    static const u32 rounding_in[4] = {0x3EAAAAAB, 0xBEAAAAAB, 0x477FF000, 0x33000000};
    /* Rows follow the control values 0 to 4. Both 65520 and 2^-25 are exact ties, so nearest-even
       takes the first to infinity and the second to zero. Nothing here sets MXCSR, so the last row
       relies on the program starting with rounding to nearest. */
    static const u16 expected[5][4] = {
        {0x3555, 0xB555, 0x7C00, 0x0000}, /* nearest even */
        {0x3555, 0xB556, 0x7BFF, 0x0000}, /* down */
        {0x3556, 0xB555, 0x7C00, 0x0001}, /* up */
        {0x3555, 0xB555, 0x7BFF, 0x0000}, /* toward zero */
        {0x3555, 0xB555, 0x7C00, 0x0000}, /* MXCSR: nearest */
    };
    void (*const conversions[5])(const u32*, u16*) = {ps2ph_nearest, ps2ph_down, ps2ph_up,
                                                      ps2ph_zero, ps2ph_mxcsr};
    for (int c = 0; c < 5; ++c) {
        u16 h[4];
        conversions[c](rounding_in, h);
        for (int i = 0; i < 4; ++i) {
            CHECK(h[i] == expected[c][i]);
        }
    }
    u16 eight[8];
    ps2ph_ymm_mem(singles, eight);
    for (int i = 0; i < 8; ++i) {
        /* All these values fit a half exactly and return unchanged, except the NaN: it was made
           quiet on the way out, so 0x7C01 comes back as 0x7E01. */
        CHECK(eight[i] == (i == 3 ? 0x7E01 : halves[i]));
    }
    exit(0);
}
