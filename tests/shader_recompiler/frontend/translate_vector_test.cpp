// The vector ALU handlers, run through the lane evaluator and checked against references
// written from the instruction set's descriptions.

#include <bit>
#include <cmath>
#include <array>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "translate_harness.h"
#include "vector_lines.h"

namespace Shader::Gcn {
namespace {

using Test::LaneState;

// The text is the lookup key into k_vector_lines, so a new case needs an entry in that table with
// the same text before it can be translated here.
struct V : Translated {
    explicit V(std::string_view text) : Translated{FindFixture(k_vector_lines, text)} {}
};

// Float registers are set and compared as bit patterns, which keeps -0.0 apart from +0.0; a float
// comparison would call them equal.
u32 B(f32 v) {
    return std::bit_cast<u32>(v);
}
f32 Fv(u32 v) {
    return std::bit_cast<f32>(v);
}
// Gives the references signed comparisons and a sign-filling right shift on register values, which
// are held unsigned.
s32 S(u32 v) {
    return static_cast<s32>(v);
}

// Thirteen operands, so 169 pairs per instruction. They sit on the edges that matter: 0x7FFFFF,
// 0x800000 and 0xFFFFFF around the 24-bit sign bit, 0x7FFFFFFF and 0x80000000 around the 32-bit
// one, and 33 as a shift count that must act as 1.
constexpr u32 kInts[] = {0, 1, 2, 31, 33, 0x7FFFFF, 0x800000, 0xFFFFFF, 0x7FFFFFFF, 0x80000000,
                         0xFFFFFFFF, 0x12345678, 0x00000F0F};
constexpr f32 kNan = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

TEST(GcnVectorAlu, IntegerOperationsMatchTheInstructionSet) {
    const std::pair<std::string_view, std::function<u32(u32, u32)>> cases[] = {
        {"v_mul_i32_i24 v3, v0, v1",
         [](u32 a, u32 b) {
             // Sign-extends from bit 23: the left shift drops the top byte and the signed right
             // shift fills it again. 0x800000 becomes 0x80000000 and then 0xFF800000, which is
             // -8388608.
             const s32 x = S(a << 8) >> 8, y = S(b << 8) >> 8;
             // The product of two 24-bit values can need more than 32 bits, so it is formed in 64
             // bits, where it cannot overflow, and then cut to the low word.
             return static_cast<u32>(static_cast<s64>(x) * y);
         }},
        {"v_mul_u32_u24 v3, v0, v1", [](u32 a, u32 b) { return (a & 0xFFFFFF) * (b & 0xFFFFFF); }},
        {"v_min_i32 v3, v0, v1", [](u32 a, u32 b) { return static_cast<u32>(std::min(S(a), S(b))); }},
        {"v_max_u32 v3, v0, v1", [](u32 a, u32 b) { return std::max(a, b); }},
        {"v_max_i32 v3, v0, v1", [](u32 a, u32 b) { return static_cast<u32>(std::max(S(a), S(b))); }},
        {"v_lshrrev_b32 v3, v0, v1", [](u32 a, u32 b) { return b >> (a & 31); }},
        {"v_ashr_i32 v3, v0, v1", [](u32 a, u32 b) { return static_cast<u32>(S(a) >> (b & 31)); }},
        {"v_lshlrev_b32 v3, v0, v1", [](u32 a, u32 b) { return b << (a & 31); }},
        {"v_xor_b32 v3, v0, v1", [](u32 a, u32 b) { return a ^ b; }},
        {"v_bfm_b32 v3, v0, v1", [](u32 a, u32 b) { return ((1u << (a & 31)) - 1) << (b & 31); }},
        {"v_bcnt_u32_b32_e64 v3, v0, v1",
         [](u32 a, u32 b) { return static_cast<u32>(std::popcount(a)) + b; }},
        {"v_ffbh_u32 v3, v0",
         [](u32 a, u32) { return a == 0 ? ~0u : static_cast<u32>(std::countl_zero(a)); }},
        {"v_ffbh_i32 v3, v0",
         [](u32 a, u32) {
             // Inverting a negative value turns its leading sign bits into zeros, so one count
             // serves both signs: 0x80000000 becomes 0x7FFFFFFF and gives 1. Both 0 and 0xFFFFFFFF
             // end up as m == 0, where no bit differs from the sign, and give ~0.
             const u32 m = S(a) < 0 ? ~a : a;
             return m == 0 ? ~0u : static_cast<u32>(std::countl_zero(m));
         }},
        {"v_ffbl_b32 v3, v0",
         [](u32 a, u32) { return a == 0 ? ~0u : static_cast<u32>(std::countr_zero(a)); }},
        {"v_mul_hi_u32 v3, v0, v1",
         [](u32 a, u32 b) { return static_cast<u32>((u64{a} * b) >> 32); }},
        {"v_mul_hi_i32 v3, v0, v1",
         [](u32 a, u32 b) { return static_cast<u32>(static_cast<u64>(s64{S(a)} * S(b)) >> 32); }},
        {"v_mul_lo_u32 v3, v0, v1", [](u32 a, u32 b) { return a * b; }},
    };
    // Each instruction is translated once and run on every operand pair with a fresh state, so no
    // result can leak into the next run. One-source instructions still get v1 set, and their
    // references ignore it. The ASSERT leaves the whole test at the first mismatch, so later
    // instructions then go unchecked.
    for (const auto& [text, reference] : cases) {
        SCOPED_TRACE(text);
        V translated{text};
        for (const u32 a : kInts) {
            for (const u32 b : kInts) {
                LaneState state;
                state.vgpr[0] = a;
                state.vgpr[1] = b;
                translated.Run(state);
                ASSERT_EQ(state.vgpr[3], reference(a, b)) << std::hex << a << " " << b;
            }
        }
    }
}

TEST(GcnVectorAlu, CarriesGoToVccOrTheScalarPair) {
    struct Case {
        std::string_view text;
        std::function<std::pair<u32, bool>(u32, u32, bool)> reference;
    };
    // Each reference returns the 32-bit result and the carry or borrow out. The borrow tests add
    // the carry in 64 bits because b + c can wrap: for v_subb_u32 with a = 0, b = 0xFFFFFFFF and c
    // = 1 the sum is 0x100000000, which is above a, while a 32-bit sum would be 0 and miss the
    // borrow.
    const Case cases[] = {
        {"v_add_i32 v3, vcc, v0, v1",
         [](u32 a, u32 b, bool) { return std::pair{a + b, u64{a} + b > 0xFFFFFFFF}; }},
        {"v_sub_i32 v3, vcc, v0, v1", [](u32 a, u32 b, bool) { return std::pair{a - b, b > a}; }},
        {"v_subrev_i32 v3, vcc, v0, v1",
         [](u32 a, u32 b, bool) { return std::pair{b - a, a > b}; }},
        {"v_addc_u32 v3, vcc, v0, v1, vcc",
         [](u32 a, u32 b, bool c) { return std::pair{a + b + c, u64{a} + b + c > 0xFFFFFFFF}; }},
        {"v_subb_u32 v3, vcc, v0, v1, vcc",
         [](u32 a, u32 b, bool c) { return std::pair{a - b - c, u64{b} + c > a}; }},
        {"v_subbrev_u32 v3, vcc, v0, v1, vcc",
         [](u32 a, u32 b, bool c) { return std::pair{b - a - c, u64{a} + c > b}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        V translated{c.text};
        for (const u32 a : kInts) {
            for (const u32 b : kInts) {
                // The first three instructions take no carry in, so for them both passes must give
                // the same result.
                for (const bool carry : {false, true}) {
                    LaneState state;
                    state.vgpr[0] = a;
                    state.vgpr[1] = b;
                    // The evaluated lane is lane 0, so its carry is bit 0 of VCC.
                    state.vcc_lo = carry ? 1 : 0;
                    // Junk in the upper word shows that the carry out replaces all 64 bits of VCC;
                    // it must read back as 0.
                    state.vcc_hi = 0xDEAD;
                    translated.Run(state);
                    const auto [d, out] = c.reference(a, b, carry);
                    ASSERT_EQ(state.vgpr[3], d) << std::hex << a << " " << b << " " << carry;
                    ASSERT_EQ(state.vcc_lo, out ? 1u : 0u) << std::hex << a << " " << b;
                    ASSERT_EQ(state.vcc_hi, 0u);
                }
            }
        }
    }
    // VOP3 forms: carry in from s[10:11], carry out to s[8:9], VCC untouched.
    V addc{"v_addc_u32_e64 v3, s[8:9], v0, v1, s[10:11]"};
    // v1 is left at zero, so the sum is 0xFFFFFFFF + 0 + 1: the result wraps to 0 and the carry
    // lands in s8. VCC must still hold 0x55 afterwards.
    LaneState state;
    state.vgpr[0] = 0xFFFFFFFF;
    state.sgpr[10] = 1;
    state.vcc_lo = 0x55;
    addc.Run(state);
    EXPECT_EQ(state.vgpr[3], 0u);
    EXPECT_EQ(state.sgpr[8], 1u);
    EXPECT_EQ(state.vcc_lo, 0x55u);

    // The 64-bit multiply-add carries out to its own scalar pair.
    V mad{"v_mad_u64_u32 v[4:5], s[8:9], v0, v1, v[2:3]"};
    LaneState wide;
    wide.vgpr[0] = 0xFFFFFFFF;
    wide.vgpr[1] = 0xFFFFFFFF;
    wide.vgpr[2] = 0xFFFFFFFF;
    wide.vgpr[3] = 0xFFFFFFFF;
    wide.vcc_lo = 0x55;
    mad.Run(wide);
    // The product is 0xFFFFFFFE00000001. Adding 2^64 - 1 wraps the u64 to 0xFFFFFFFE00000000, one
    // less than the product, and that wrap is the carry expected in s8.
    const u64 expected = 0xFFFFFFFFull * 0xFFFFFFFFull + 0xFFFFFFFFFFFFFFFFull;
    EXPECT_EQ(u64{wide.vgpr[4]} | u64{wide.vgpr[5]} << 32, expected);
    EXPECT_EQ(wide.sgpr[8], 1u);
    EXPECT_EQ(wide.vcc_lo, 0x55u);
}

TEST(GcnVectorAlu, MovesSelectsAndRelativeMoves) {
    V cnd{"v_cndmask_b32 v3, v0, v1, vcc"};
    LaneState state;
    state.vgpr[0] = 10;
    state.vgpr[1] = 20;
    // A set bit selects the second source, v1; a clear bit selects v0.
    state.vcc_lo = 1;
    cnd.Run(state);
    EXPECT_EQ(state.vgpr[3], 20u);
    V cnd3{"v_cndmask_b32_e64 v3, v0, v1, s[8:9]"};
    // The state is reused on purpose: VCC bit 0 is still 1 and v3 still holds 20, so a result of
    // 10 can only come from selecting by the named scalar pair.
    cnd3.Run(state); // s[8:9] is 0
    EXPECT_EQ(state.vgpr[3], 10u);

    V neg{"v_add_f32_e64 v3, -v0, 0"};
    state.vgpr[0] = B(2.0f);
    neg.Run(state);
    EXPECT_EQ(state.vgpr[3], B(-2.0f));

    // The window is v1 .. v7 (8 VGPRs); M0 past it reads v0 and writes nothing.
    V movrels{"v_movrels_b32 v3, v1"};
    V movreld{"v_movreld_b32 v1, v0"};
    // 0 and 6 address the first and last register of the window (v1 and v7), 7 is the first index
    // past it, and 100 is far outside.
    for (u32 m0 : {0u, 2u, 6u, 7u, 100u}) {
        LaneState s;
        for (u32 i = 0; i < 8; ++i) {
            s.vgpr[i] = 100 + i;
        }
        s.m0 = m0;
        movrels.Run(s);
        // An M0 of 2 reads v3, which holds 103. From 7 on the read falls back to v0, which holds
        // 100.
        EXPECT_EQ(s.vgpr[3], m0 < 7 ? 101 + m0 : 100u) << m0;
        LaneState d;
        for (u32 i = 0; i < 8; ++i) {
            d.vgpr[i] = 100 + i;
        }
        d.m0 = m0;
        movreld.Run(d);
        for (u32 i = 1; i < 8; ++i) {
            // Exactly one register may change. With M0 = 2 only v3 takes v0's 100; with 7 or 100
            // no index matches, so v1 to v7 must all keep their values.
            EXPECT_EQ(d.vgpr[i], i == m0 + 1 ? 100u : 100 + i) << m0 << " " << i;
        }
    }
}

TEST(GcnVectorAlu, ThreeOperandIntegerAndBitFields) {
    struct Case {
        std::string_view text;
        u32 a, b, c, expected;
    };
    // a, b and c go to v0, v1 and v2; where the text has a constant in place of a register, the
    // matching field is unused. Offset 35 acts as 3: 0xF0 >> 3 is 0x1E, and four bits of it are
    // 0xE. The alignbyte count 6 acts as 2, which drops two bytes from the pair v0:v1. The SAD sum
    // 0xFFFFFFFF + 5 wraps to 4. For the 24-bit multiply-adds 0x01FFFFFF loses its top byte, and
    // 0x00FFFFFF is -1 when signed, so -1 * 3 + 1 gives -2.
    const Case cases[] = {
        {"v_bfe_u32 v3, v0, v1, v2", 0xF0, 4, 4, 0xF},
        {"v_bfe_i32 v3, v0, v1, v2", 0xF0, 4, 4, 0xFFFFFFFF},
        {"v_bfe_u32 v3, v0, v1, v2", 0xF0, 35, 4, 0xE},    // offset 35 is 3
        {"v_bfe_u32 v3, v0, v1, v2", 0x80000000, 28, 8, 0x8}, // field cut at bit 31
        {"v_bfe_i32 v3, v0, v1, v2", 0x80000000, 28, 8, 0xFFFFFFF8},
        {"v_bfe_u32 v3, v0, v1, v2", 0xFFFFFFFF, 0, 0, 0},
        {"v_bfe_u32 v3, v0, 35, 4", 0xF0, 0, 0, 0xE},      // constant offset masked too
        {"v_bfi_b32 v3, v0, v1, v2", 0xFF00FF00, 0x12345678, 0xABCDEF01, 0x12CD5601},
        {"v_alignbit_b32 v3, v0, v1, v2", 0x1, 0x0, 4, 0x10000000},
        {"v_alignbit_b32 v3, v0, v1, v2", 0x1, 0x12345678, 0, 0x12345678},
        {"v_alignbyte_b32 v3, v0, v1, v2", 0xAABBCCDD, 0x11223344, 6, 0xCCDD1122},
        {"v_sad_u32 v3, v0, v1, v2", 3, 10, 1, 8},
        {"v_sad_u32 v3, v0, v1, v2", 0xFFFFFFFF, 0, 5, 0x4},
        {"v_sad_u32 v3, 0, v1, v2", 0, 10, 1, 11},
        {"v_mad_u32_u24 v3, v0, v1, v2", 0x01FFFFFF, 2, 1, 0x1FFFFFF},
        {"v_mad_i32_i24 v3, v0, v1, v2", 0x00FFFFFF, 3, 1, 0xFFFFFFFE},
        {"v_min3_i32 v3, v0, v1, v2", 5, 0xFFFFFFFF, 7, 0xFFFFFFFF},
        {"v_med3_u32 v3, v0, v1, v2", 5, 0xFFFFFFFF, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        V translated{c.text};
        LaneState state;
        state.vgpr[0] = c.a;
        state.vgpr[1] = c.b;
        state.vgpr[2] = c.c;
        translated.Run(state);
        EXPECT_EQ(state.vgpr[3], c.expected) << std::hex << c.a;
    }
    // Against a constant 0 the absolute difference is v1 itself, so the translation is expected to
    // leave out the maximum that the general form would use.
    EXPECT_FALSE(V{"v_sad_u32 v3, 0, v1, v2"}.Emits(IR::Opcode::UMax32));
}

TEST(GcnVectorAlu, FloatArithmeticEdges) {
    struct Case {
        std::string_view text;
        f32 a, b, c;
        f32 expected;
    };
    // The unused operands are 0. v_mac reads its destination as the addend, so 2 * 3 + 4 gives 10.
    // madmk multiplies by the literal (2 * 3 + 1 = 7), while madak adds it (2 * 1 + 3 = 5). cubema
    // is twice the major coordinate, sign kept, so -3 gives -6. In the cubesc row x = -4 is the
    // major axis and the result is z; in the cubetc row y = -3 is the major axis and the result is
    // -z.
    const Case cases[] = {
        // DX9 multiply: zero times anything is +0, the multiply-adds included.
        {"v_mul_legacy_f32 v3, v0, v1", 0.0f, kInf, 0, 0.0f},
        {"v_mul_legacy_f32 v3, v0, v1", 0.0f, kNan, 0, 0.0f},
        {"v_mul_legacy_f32 v3, v0, v1", -0.0f, 5.0f, 0, 0.0f},
        {"v_mul_legacy_f32 v3, v0, v1", 2.0f, 3.0f, 0, 6.0f},
        {"v_mad_legacy_f32 v3, v0, v1, v2", 0.0f, kInf, 1.0f, 1.0f},
        {"v_mac_legacy_f32 v3, v0, v1", kNan, 0.0f, 0, 4.0f}, // v3 holds 4.0
        {"v_mac_f32 v3, v0, v1", 2.0f, 3.0f, 0, 10.0f},
        {"v_madmk_f32 v3, v0, 0x40400000, v1", 2.0f, 1.0f, 0, 7.0f},
        {"v_madak_f32 v3, v0, v1, 0x40400000", 2.0f, 1.0f, 0, 5.0f},
        {"v_min_legacy_f32 v3, v0, v1", kNan, 1.0f, 0, 1.0f},
        {"v_max_legacy_f32 v3, v0, v1", 1.0f, 2.0f, 0, 2.0f},
        {"v_rcp_legacy_f32 v3, v0", 0.0f, 0, 0, 0.0f},
        {"v_rcp_legacy_f32 v3, v0", -0.0f, 0, 0, -0.0f},
        {"v_rcp_legacy_f32 v3, v0", 2.0f, 0, 0, 0.5f},
        {"v_rcp_f32 v3, v0", 0.0f, 0, 0, kInf},
        {"v_subrev_f32 v3, v0, v1", 1.0f, 3.0f, 0, 2.0f},
        // Median with a NaN is the minimum; min3/max3 skip the NaN.
        {"v_med3_f32 v3, v0, v1, v2", 3.0f, kNan, 1.0f, 1.0f},
        {"v_med3_f32 v3, v0, v1, v2", 3.0f, 2.0f, 1.0f, 2.0f},
        {"v_min3_f32 v3, v0, v1, v2", kNan, 2.0f, 1.0f, 1.0f},
        {"v_max3_f32 v3, v0, v1, v2", kNan, 2.0f, 1.0f, 2.0f},
        // Cube faces: z wins ties over y over x.
        {"v_cubeid_f32 v3, v0, v1, v2", 0.5f, -2.0f, 1.0f, 3.0f},
        {"v_cubeid_f32 v3, v0, v1, v2", 1.0f, 1.0f, 1.0f, 4.0f},
        {"v_cubema_f32 v3, v0, v1, v2", 0.0f, 0.0f, -3.0f, -6.0f},
        {"v_cubesc_f32 v3, v0, v1, v2", -4.0f, 1.0f, 2.0f, 2.0f},
        {"v_cubetc_f32 v3, v0, v1, v2", 0.5f, -3.0f, 2.0f, -2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        V translated{c.text};
        LaneState state;
        state.vgpr[0] = B(c.a);
        state.vgpr[1] = B(c.b);
        state.vgpr[2] = B(c.c);
        // The accumulating instructions need a known value in v3 before they run; the others
        // simply overwrite it.
        state.vgpr[3] = B(4.0f);
        translated.Run(state);
        // Comparing bits is what makes the signed zero cases count: v_mul_legacy_f32 of -0.0 and
        // 5.0 must give +0, but v_rcp_legacy_f32 must keep the sign of -0.0.
        EXPECT_EQ(state.vgpr[3], B(c.expected)) << Fv(state.vgpr[3]);
    }
    // The table inputs are exact, so a fused and a separately rounded multiply-add give the same
    // value there. Only the emitted opcode tells them apart: madak must be fused and madmk must
    // not be.
    EXPECT_TRUE(V{"v_madak_f32 v3, v0, v1, 0x40400000"}.Emits(IR::Opcode::FPFma32));
    EXPECT_FALSE(V{"v_madmk_f32 v3, v0, 0x40400000, v1"}.Emits(IR::Opcode::FPFma32));

    V add64{"v_add_f64 v[4:5], v[0:1], v[2:3]"};
    LaneState state;
    // A 64-bit operand takes two consecutive registers with the low word first. The expected sum
    // is 1.5 - 0.25 = 1.25.
    const u64 a = std::bit_cast<u64>(1.5), b = std::bit_cast<u64>(-0.25);
    state.vgpr[0] = static_cast<u32>(a);
    state.vgpr[1] = static_cast<u32>(a >> 32);
    state.vgpr[2] = static_cast<u32>(b);
    state.vgpr[3] = static_cast<u32>(b >> 32);
    add64.Run(state);
    EXPECT_EQ(u64{state.vgpr[4]} | u64{state.vgpr[5]} << 32, std::bit_cast<u64>(1.25));
    V frexp{"v_frexp_exp_i32_f64 v3, v[0:1]"};
    // v[0:1] still holds 1.5, which is 0.75 * 2^1, so the exponent is 1. The marker in v3 makes a
    // missing write visible, and the last check looks at v4, which a one-register result must not
    // change.
    state.vgpr[3] = 0xDEAD;
    frexp.Run(state);
    EXPECT_EQ(state.vgpr[3], 1u);
    EXPECT_EQ(state.vgpr[4], static_cast<u32>(std::bit_cast<u64>(1.25)));
}

TEST(GcnVectorAlu, ConversionsSaturateLikeTheHardware) {
    struct Case {
        std::string_view text;
        f32 value;
        u32 expected;
    };
    // Out-of-range values clamp to the nearest limit and NaN gives 0. 2147483520 and 4294967040
    // are the largest floats below 2^31 and 2^32, so they must convert exactly instead of
    // clamping. The plain conversion truncates (-1.75 gives -1), flr rounds down (-1.5 gives -2),
    // and rpi takes the floor of x + 0.5 (-1.5 gives -1, 2.5 gives 3).
    const Case cases[] = {
        {"v_cvt_i32_f32 v3, v0", 3e9f, 0x7FFFFFFF},
        {"v_cvt_i32_f32 v3, v0", -3e9f, 0x80000000},
        {"v_cvt_i32_f32 v3, v0", kNan, 0},
        {"v_cvt_i32_f32 v3, v0", -kInf, 0x80000000},
        {"v_cvt_i32_f32 v3, v0", -1.75f, 0xFFFFFFFF},
        {"v_cvt_i32_f32 v3, v0", 2147483520.0f, 2147483520u},
        {"v_cvt_u32_f32 v3, v0", -1.0f, 0},
        {"v_cvt_u32_f32 v3, v0", 5e9f, 0xFFFFFFFF},
        {"v_cvt_u32_f32 v3, v0", kNan, 0},
        {"v_cvt_u32_f32 v3, v0", 4294967040.0f, 4294967040u},
        {"v_cvt_flr_i32_f32 v3, v0", -1.5f, 0xFFFFFFFE},
        {"v_cvt_rpi_i32_f32 v3, v0", -1.5f, 0xFFFFFFFF},
        {"v_cvt_rpi_i32_f32 v3, v0", 2.5f, 3},
        {"v_cvt_rpi_i32_f32 v3, v0", kInf, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        V translated{c.text};
        LaneState state;
        state.vgpr[0] = B(c.value);
        translated.Run(state);
        EXPECT_EQ(state.vgpr[3], c.expected) << c.value;
    }
    V from_f64{"v_cvt_i32_f64 v3, v[0:1]"};
    // The same rules from a double held in v[0:1]: 1e12 clamps, and -2.5 truncates to -2, which is
    // 0xFFFFFFFE.
    for (const auto& [value, expected] :
         {std::pair{1e12, 0x7FFFFFFFu}, {-1e12, 0x80000000u}, {-2.5, 0xFFFFFFFEu},
          {static_cast<double>(kNan), 0u}}) {
        LaneState state;
        state.vgpr[0] = static_cast<u32>(std::bit_cast<u64>(value));
        state.vgpr[1] = static_cast<u32>(std::bit_cast<u64>(value) >> 32);
        from_f64.Run(state);
        EXPECT_EQ(state.vgpr[3], expected) << value;
    }
}

TEST(GcnVectorAlu, BytesNibblesAndPacking) {
    LaneState state;
    // Byte 2, counted from the lowest, is 0x22, which is 34.
    state.vgpr[0] = 0x00220000;
    V{"v_cvt_f32_ubyte2 v3, v0"}.Run(state);
    EXPECT_EQ(state.vgpr[3], B(34.0f));
    // The low four bits are read as a signed number and divided by 16: 8 is -8, giving -0.5. For
    // 0x1f the upper bits are ignored, and the nibble 0xF is -1, giving -0.0625.
    V{"v_cvt_off_f32_i4 v3, 8"}.Run(state);
    EXPECT_EQ(state.vgpr[3], B(-0.5f));
    V{"v_cvt_off_f32_i4 v3, 0x1f"}.Run(state);
    EXPECT_EQ(state.vgpr[3], B(-0.0625f));
    // The constant operands above are followed by the same conversion from a register, where the
    // value is known only when the lane runs. 7 / 16 gives 0.4375, the largest result.
    V per_lane{"v_cvt_off_f32_i4 v3, v0"};
    for (const auto& [nibble, expected] : {std::pair{0x1Fu, -0.0625f}, {7u, 0.4375f}, {8u, -0.5f}}) {
        state.vgpr[0] = nibble;
        per_lane.Run(state);
        EXPECT_EQ(state.vgpr[3], B(expected)) << nibble;
    }
    state.vgpr[0] = 0x00220000;

    struct Pk {
        f32 value;
        u32 selector;
        u32 expected;
    };
    // v0 becomes a byte clamped to 0..255 and replaces one byte of v2; the low two bits of v1
    // choose which. 300 clamps to 0xFF in byte 1, NaN gives 0, selector 5 acts as 1, and -7 clears
    // byte 3.
    V pk{"v_cvt_pk_u8_f32 v3, v0, v1, v2"};
    for (const Pk& c : {Pk{300.0f, 1, 0x1122FF44}, Pk{kNan, 1, 0x11220044},
                        Pk{2.5f, 5, 0x11220244}, Pk{-7.0f, 3, 0x00223344}}) {
        LaneState s;
        s.vgpr[0] = B(c.value);
        s.vgpr[1] = c.selector;
        s.vgpr[2] = 0x11223344;
        pk.Run(s);
        EXPECT_EQ(s.vgpr[3], c.expected) << c.value;
    }
    // Each source is cut to its low 16 bits, not clamped: 0x12345 becomes 0x2345 in the low half,
    // and v1 fills the high half.
    LaneState halves;
    halves.vgpr[0] = 0x12345;
    halves.vgpr[1] = 0xABCD;
    V{"v_cvt_pk_u16_u32 v3, v0, v1"}.Run(halves);
    EXPECT_EQ(halves.vgpr[3], 0xABCD2345u);
    halves.vgpr[0] = B(1.0f);
    halves.vgpr[3] = 0xFFFFFFFF;
    V{"v_cvt_f16_f32 v3, v0"}.Run(halves);
    EXPECT_EQ(halves.vgpr[3], 0x3C00u); // the upper half is cleared
}

// VOP3P words by hand: LLVM does not assemble them for this generation.
std::array<u32, 2> Vop3p(u32 op, u32 vdst, u32 src0, u32 src1, u32 src2, bool op_sel_hi) {
    const u32 hi = op_sel_hi ? 1 : 0;
    // Adding 256 marks a 9-bit source field as a vector register. The op_sel_hi flag is split over
    // three places: bits 27 and 28 for the first two sources and bit 14 for the third. The bits
    // that choose the source of the low half stay 0, so the low half reads low halves.
    return {0xCC000000u | op << 16 | hi << 14 | vdst,
            (256 + src0) | (256 + src1) << 9 | (256 + src2) << 18 | hi << 27 | hi << 28};
}

TEST(GcnVectorAlu, PackedAndMixedPrecision) {
    struct Case {
        u32 op;
        bool op_sel_hi;
        u32 a, b, c, expected;
    };
    // Each half is worked out alone. In the add, 0xFFFF + 1 wraps to 0 without carrying into 1 + 2
    // = 3. In the shift, the high count 0x11 acts as 1, so 3 becomes 6, while the low half is 1 <<
    // 2 = 4. The multiply-add gives 2 * 4 + 1 = 9 and 3 * 5 + 1 = 0x10. With op_sel_hi clear the
    // mixed multiply-add reads whole 32-bit floats: 2 * 3 + 1 = 7.
    const Case cases[] = {
        {10, true, 0x0001FFFF, 0x00020001, 0, 0x00030000}, // V_PK_ADD_U16 wraps per half
        {4, true, 0x00110002, 0x00030001, 0, 0x00060004},  // V_PK_LSHLREV_B16: count & 15
        {9, true, 0x00020003, 0x00040005, 0x00010001, 0x00090010}, // V_PK_MAD_U16
        {12, true, 0x00050001, 0x00020007, 0, 0x00050007}, // V_PK_MAX_U16
        {32, false, B(2.0f), B(3.0f), B(1.0f), B(7.0f)},   // V_MAD_MIX_F32 of full floats
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const auto words = Vop3p(c.op, 3, 0, 1, 2, c.op_sel_hi);
        Translated translated{words};
        LaneState state;
        state.vgpr[0] = c.a;
        state.vgpr[1] = c.b;
        state.vgpr[2] = c.c;
        translated.Run(state);
        EXPECT_EQ(state.vgpr[3], c.expected) << std::hex << state.vgpr[3];
    }
    // The mixed-precision half results keep the other half of the destination.
    const auto lo = Vop3p(33, 3, 0, 1, 2, false);
    const auto hi = Vop3p(34, 3, 0, 1, 2, false);
    // 2 * 3 + 1 = 7, and 0x4700 is 7.0 as a half float. Opcode 33 puts it in the low half and
    // opcode 34 in the high half.
    for (const auto& [words, expected] : {std::pair{lo, 0xABCD4700u}, std::pair{hi, 0x4700ABCDu}}) {
        Translated translated{words};
        LaneState state;
        state.vgpr[0] = B(2.0f);
        state.vgpr[1] = B(3.0f);
        state.vgpr[2] = B(1.0f);
        // Places 0xABCD in the half that must survive and zero in the half to be written.
        state.vgpr[3] = expected == 0xABCD4700u ? 0xABCD0000u : 0x0000ABCDu;
        translated.Run(state);
        EXPECT_EQ(state.vgpr[3], expected) << std::hex << state.vgpr[3];
    }
}

TEST(GcnVectorAlu, LaneOperationsAndUnknownOpcodes) {
    LaneState state;
    state.vgpr[0] = 77;
    state.vgpr[3] = 5;
    state.sgpr[2] = 9;
    // The evaluator runs a single lane, which is therefore the first active one, so s3 takes its
    // v0.
    V{"v_readfirstlane_b32 s3, v0"}.Run(state);
    EXPECT_EQ(state.sgpr[3], 77u);
    V{"v_writelane_b32 v3, s2, 1"}.Run(state);
    EXPECT_EQ(state.vgpr[3], 5u); // lane 0 keeps its value
    // Reading a chosen lane needs values from other lanes, which a single LaneState does not hold,
    // so the emitted opcode is checked instead of a result.
    EXPECT_TRUE(V{"v_readlane_b32 s3, v0, s2"}.Emits(IR::Opcode::ReadLane));

    // An opcode without a handler must set translation_failed and still let construction finish.
    // v_nop also yields no instructions but must leave the flag clear, so an empty block alone is
    // not a sign of failure.
    V unknown{"v_mul_hi_i32_i24 v3, v0, v1"};
    EXPECT_TRUE(unknown.info.translation_failed);
    V nop{"v_nop"};
    EXPECT_FALSE(nop.info.translation_failed);
    EXPECT_TRUE(nop.block->empty());
}

} // namespace
} // namespace Shader::Gcn
