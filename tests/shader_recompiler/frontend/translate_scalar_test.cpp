// The scalar, flow, memory and compare handlers, run through the lane evaluator and checked
// against references written from the instruction set's descriptions.

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "translate_harness.h"
#include "translate_lines.h"

namespace Shader::Gcn {
namespace {

using Test::LaneState;

// Tests name an instruction by its disassembly text, and FindFixture supplies the encoded words
// for it. Inside this unnamed namespace the plain name means this wrapper, so tests that build
// their words by hand have to write Gcn::Translated to reach the base.
struct Translated : Gcn::Translated {
    explicit Translated(std::string_view text, u32 pc = 0, SwStage stage = SwStage::Vertex)
        : Gcn::Translated{FindFixture(k_translate_lines, text), pc, 8, HwStage::Vertex, stage} {}
};

// The values sit on boundaries the operations care about: 37 as a shift count wraps to 5, and
// 0x7FFFFFFF and 0x80000000 provoke signed overflow. The packed ones are bitfield operands, offset
// in the low bits and width from bit 16: 0x00080004 is 8 bits from bit 4, and 0x0028000C asks for
// 40 bits from bit 12. 0xFFFF8000 is what the 16-bit immediate 0x8000 sign-extends to.
constexpr u32 kInputs[] = {0,          1,          2,          31,         37,
                           0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0x00080004,
                           0x001F0010, 0x00200000, 0x0028000C, 0xFFFF8000};

struct Result {
    u32 d;
    bool scc;
};
using Ref32 = std::function<Result(u32 a, u32 b, bool scc)>;

// Reinterprets the bits as two's complement, so 0x80000000 becomes -2147483648. References use it
// for signed comparison and for arithmetic right shift.
s32 S(u32 v) {
    return static_cast<s32>(v);
}

// Shared reference for both bitfield extracts. The width is clipped to the bits left above the
// offset: b = 0x0028000C gives offset 12 and min(40, 20) = 20.
Result Bfe(u32 a, u32 b, bool is_signed) {
    const u32 offset = b & 31;
    const u32 width = std::min((b >> 16) & 0x7F, 32 - offset);
    // Returning early also keeps width - 1 below from wrapping to a huge shift count.
    if (width == 0) {
        return {0, false};
    }
    // The 64-bit arithmetic matters when width is 32, as with b = 0x00200000: shifting a 32-bit
    // one by 32 would be undefined, while here the mask comes out as 0xFFFFFFFF.
    u32 field = static_cast<u32>((u64{a} >> offset) & ((u64{1} << width) - 1));
    // A full-width field has nothing to extend, and excluding it keeps 1u << width defined. For a
    // = 0xFFFF8000 and b = 0x0028000C the field is 0xFFFF8 with bit 19 set, so the signed result
    // is 0xFFFFFFF8.
    if (is_signed && width < 32 && ((field >> (width - 1)) & 1)) {
        field |= ~((1u << width) - 1);
    }
    return {field, field != 0};
}

// Runs each instruction over the whole cross product of kInputs with itself and both incoming SCC
// values, 14 * 14 * 2 = 392 runs, and compares destination and SCC with a plain C++ reference.
TEST(GcnScalarAlu, TwoOperandOpsMatchTheInstructionSet) {
    // SCC rule shared by the logical, shift and absolute-difference entries: set when the result
    // is non-zero.
    const auto nz = [](u32 d) { return Result{d, d != 0}; };
    // The third argument is SCC before the instruction. Entries that hand it back, such as the
    // multiply and the bitfield mask, expect the flag to come through untouched, while add and
    // subtract with carry consume it.
    const std::pair<std::string_view, Ref32> cases[] = {
        {"s_add_u32 s2, s0, s1",
         [](u32 a, u32 b, bool) { return Result{a + b, u64{a} + b > 0xFFFFFFFF}; }},
        {"s_sub_u32 s2, s0, s1", [](u32 a, u32 b, bool) { return Result{a - b, b > a}; }},
        {"s_add_i32 s2, s0, s1",
         [](u32 a, u32 b, bool) {
             // Signed overflow shows as a difference between the exact 64-bit sum and the wrapped
             // 32-bit one. 0x7FFFFFFF + 1 is 2147483648 exactly but -2147483648 once wrapped, so
             // SCC is set.
             const s64 wide = s64{S(a)} + S(b);
             return Result{a + b, wide != S(a + b)};
         }},
        {"s_sub_i32 s2, s0, s1",
         [](u32 a, u32 b, bool) {
             // The same test for subtraction: 0x80000000 - 1 is -2147483649 exactly but wraps to
             // 0x7FFFFFFF, so SCC is set.
             const s64 wide = s64{S(a)} - S(b);
             return Result{a - b, wide != S(a - b)};
         }},
        {"s_addc_u32 s2, s0, s1",
         [](u32 a, u32 b, bool c) {
             // The carry out has to count the carry in: 0xFFFFFFFF + 0 overflows only when SCC was
             // set, giving 0 with SCC still set.
             return Result{a + b + c, u64{a} + b + c > 0xFFFFFFFF};
         }},
        {"s_subb_u32 s2, s0, s1",
         [](u32 a, u32 b, bool c) { return Result{a - b - c, u64{b} + c > a}; }},
        {"s_min_i32 s2, s0, s1",
         [](u32 a, u32 b, bool) { return Result{S(a) < S(b) ? a : b, S(a) < S(b)}; }},
        {"s_min_u32 s2, s0, s1", [](u32 a, u32 b, bool) { return Result{std::min(a, b), a < b}; }},
        {"s_max_i32 s2, s0, s1",
         [](u32 a, u32 b, bool) { return Result{S(a) > S(b) ? a : b, S(a) > S(b)}; }},
        {"s_max_u32 s2, s0, s1", [](u32 a, u32 b, bool) { return Result{std::max(a, b), a > b}; }},
        {"s_cselect_b32 s2, s0, s1", [](u32 a, u32 b, bool c) { return Result{c ? a : b, c}; }},
        {"s_and_b32 s2, s0, s1", [&](u32 a, u32 b, bool) { return nz(a & b); }},
        {"s_andn2_b32 s2, s0, s1", [&](u32 a, u32 b, bool) { return nz(a & ~b); }},
        {"s_nand_b32 s2, s0, s1", [&](u32 a, u32 b, bool) { return nz(~(a & b)); }},
        {"s_or_b32 s2, s0, s1", [&](u32 a, u32 b, bool) { return nz(a | b); }},
        {"s_xor_b32 s2, s0, s1", [&](u32 a, u32 b, bool) { return nz(a ^ b); }},
        {"s_lshl_b32 s2, s0, s1", [&](u32 a, u32 b, bool) { return nz(a << (b & 31)); }},
        {"s_lshr_b32 s2, s0, s1", [&](u32 a, u32 b, bool) { return nz(a >> (b & 31)); }},
        {"s_ashr_i32 s2, s0, s1",
         [&](u32 a, u32 b, bool) { return nz(static_cast<u32>(S(a) >> (b & 31))); }},
        {"s_bfm_b32 s2, s0, s1",
         [](u32 a, u32 b, bool c) { return Result{((1u << (a & 31)) - 1) << (b & 31), c}; }},
        {"s_mul_i32 s2, s0, s1", [](u32 a, u32 b, bool c) { return Result{a * b, c}; }},
        {"s_bfe_u32 s2, s0, s1", [](u32 a, u32 b, bool) { return Bfe(a, b, false); }},
        {"s_bfe_i32 s2, s0, s1", [](u32 a, u32 b, bool) { return Bfe(a, b, true); }},
        {"s_absdiff_i32 s2, s0, s1",
         [&](u32 a, u32 b, bool) {
             // The subtraction wraps before the absolute value is taken, so 0x7FFFFFFF against
             // 0x80000000 gives -1 and then 1, not the true distance.
             const s32 diff = S(a - b);
             // Negating in unsigned arithmetic keeps a difference of 0x80000000 defined. It maps
             // to itself, where negating the s32 would overflow.
             return nz(diff < 0 ? 0u - static_cast<u32>(diff) : static_cast<u32>(diff));
         }},
    };
    for (const auto& [text, reference] : cases) {
        SCOPED_TRACE(text);
        // Translation happens once per instruction and the same program is then run for all
        // inputs, so the emitted code cannot depend on the register values.
        Translated translated{text};
        for (const u32 a : kInputs) {
            for (const u32 b : kInputs) {
                for (const bool scc : {false, true}) {
                    // A new state for each run keeps the destination and flag of one input pair
                    // from hiding a missing write in the next.
                    LaneState state;
                    state.sgpr[0] = a;
                    state.sgpr[1] = b;
                    state.scc = scc;
                    translated.Run(state);
                    const Result expected = reference(a, b, scc);
                    // ASSERT leaves the whole test at the first mismatch. The trace names the
                    // instruction and the streamed hex values give the operands.
                    ASSERT_EQ(state.sgpr[2], expected.d) << std::hex << a << " " << b << " " << scc;
                    ASSERT_EQ(state.scc, expected.scc) << std::hex << a << " " << b << " " << scc;
                }
            }
        }
    }
}

// Same scheme for single-source instructions, except that the destination is preloaded because the
// bitset forms change one bit of what is already there.
TEST(GcnScalarAlu, OneOperandOpsMatchTheInstructionSet) {
    // The pattern holds both set and clear bits in each byte, so setting and clearing each meet
    // positions that change and positions that do not. Source 37 selects bit 5, and bitset1 then
    // gives 0x0F0F0F2F.
    constexpr u32 kOld = 0x0F0F0F0F;
    const auto nz = [](u32 d) { return Result{d, d != 0}; };
    // Absolute value of 0x80000000 stays 0x80000000, since 0u - a wraps back to it, and SCC is set
    // because that is non-zero.
    const std::pair<std::string_view, std::function<Result(u32, bool)>> cases[] = {
        {"s_mov_b32 s2, s0", [](u32 a, bool c) { return Result{a, c}; }},
        {"s_not_b32 s2, s0", [&](u32 a, bool) { return nz(~a); }},
        {"s_brev_b32 s2, s0",
         [](u32 a, bool c) {
             u32 r = 0;
             for (int i = 0; i < 32; ++i) {
                 // Bit i moves to 31 - i, so source 2 becomes 0x40000000.
                 r |= ((a >> i) & 1) << (31 - i);
             }
             return Result{r, c};
         }},
        {"s_bcnt1_i32_b32 s2, s0",
         [&](u32 a, bool) { return nz(static_cast<u32>(std::popcount(a))); }},
        {"s_ff1_i32_b32 s2, s0",
         [](u32 a, bool c) {
             // Zero has no bit to find and must yield all ones. std::countr_zero would return 32
             // for it, hence the separate case.
             return Result{a == 0 ? ~0u : static_cast<u32>(std::countr_zero(a)), c};
         }},
        {"s_flbit_i32_b32 s2, s0",
         [](u32 a, bool c) {
             // Counts from the top bit down, so source 1 gives 31. Zero again yields all ones
             // where std::countl_zero would return 32.
             return Result{a == 0 ? ~0u : static_cast<u32>(std::countl_zero(a)), c};
         }},
        {"s_abs_i32 s2, s0",
         [&](u32 a, bool) { return nz(S(a) < 0 ? 0u - a : a); }},
        {"s_bitset1_b32 s2, s0", [](u32 a, bool c) { return Result{kOld | 1u << (a & 31), c}; }},
        {"s_bitset0_b32 s2, s0",
         [](u32 a, bool c) { return Result{kOld & ~(1u << (a & 31)), c}; }},
    };
    for (const auto& [text, reference] : cases) {
        SCOPED_TRACE(text);
        Translated translated{text};
        for (const u32 a : kInputs) {
            for (const bool scc : {false, true}) {
                LaneState state;
                state.sgpr[0] = a;
                // Without this the bitset references, which start from kOld, would not match. For
                // the other instructions it is a stale value that has to be overwritten.
                state.sgpr[2] = kOld;
                state.scc = scc;
                translated.Run(state);
                const Result expected = reference(a, scc);
                ASSERT_EQ(state.sgpr[2], expected.d) << std::hex << a;
                ASSERT_EQ(state.scc, expected.scc) << std::hex << a;
            }
        }
    }
}

// 0x00000001FFFFFFFE is non-zero with bit 0 clear, which separates the two SCC rules used below.
// 63 and 64 probe the shift count, where 64 wraps to 0, and 0x8000000000000000 has an empty low
// word.
constexpr u64 kInputs64[] = {0, 1, 2, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                             0x00000001FFFFFFFEull, 0x123456789ABCDEF0ull, 63, 64};

// Checks operations on register pairs, the low word in the lower register. A 64-bit logical
// operation is treated as a mask over lanes of which the evaluator follows lane 0, so its SCC is
// judged by bit 0 and not by the whole value as in the shifts.
TEST(GcnScalarAlu, SixtyFourBitOpsAndLaneMasks) {
    struct Case {
        std::string_view text;
        // Result from (a, b, scc); SCC of mask operations is this lane's bit of the result.
        std::function<u64(u64, u64, bool)> reference;
        // How the expected SCC is formed: from bit 0 of the result, from the whole result being
        // non-zero, or from the value set before the run.
        enum { LaneBit, NonZero, Unchanged } scc;
    };
    const Case cases[] = {
        {"s_and_b64 s[4:5], s[0:1], s[2:3]", [](u64 a, u64 b, bool) { return a & b; },
         Case::LaneBit},
        {"s_andn2_b64 s[4:5], s[0:1], s[2:3]", [](u64 a, u64 b, bool) { return a & ~b; },
         Case::LaneBit},
        {"s_or_b64 s[4:5], s[0:1], s[2:3]", [](u64 a, u64 b, bool) { return a | b; },
         Case::LaneBit},
        {"s_xor_b64 s[4:5], s[0:1], s[2:3]", [](u64 a, u64 b, bool) { return a ^ b; },
         Case::LaneBit},
        {"s_xnor_b64 s[4:5], s[0:1], s[2:3]", [](u64 a, u64 b, bool) { return ~(a ^ b); },
         Case::LaneBit},
        {"s_not_b64 s[4:5], s[0:1]", [](u64 a, u64, bool) { return ~a; }, Case::LaneBit},
        {"s_lshl_b64 s[4:5], s[0:1], s2", [](u64 a, u64 b, bool) { return a << (b & 63); },
         Case::NonZero},
        {"s_ashr_i64 s[4:5], s[0:1], s2",
         [](u64 a, u64 b, bool) {
             // The signed cast makes the shift copy bit 63 downwards: 0x8000000000000000 shifted
             // by 63 becomes all ones.
             return static_cast<u64>(static_cast<s64>(a) >> (b & 63));
         },
         Case::NonZero},
        {"s_cselect_b64 s[4:5], s[0:1], s[2:3]",
         [](u64 a, u64 b, bool c) { return c ? a : b; }, Case::Unchanged},
        {"s_mov_b64 s[4:5], s[0:1]", [](u64 a, u64, bool) { return a; }, Case::Unchanged},
        {"s_bitset1_b64 s[4:5], s2",
         [](u64, u64 b, bool) { return 0x0F0F0F0F0F0F0F0Full | u64{1} << (b & 63); },
         Case::Unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Translated translated{c.text};
        for (const u64 a : kInputs64) {
            for (const u64 b : kInputs64) {
                LaneState state;
                state.sgpr[0] = static_cast<u32>(a);
                state.sgpr[1] = static_cast<u32>(a >> 32);
                state.sgpr[2] = static_cast<u32>(b);
                state.sgpr[3] = static_cast<u32>(b >> 32);
                // Both halves of the destination carry the pattern that the s_bitset1_b64
                // reference starts from.
                state.sgpr[4] = 0x0F0F0F0F;
                state.sgpr[5] = 0x0F0F0F0F;
                // SCC starts set in each of these runs, so the select reference takes its first
                // operand and the Unchanged cases expect true.
                state.scc = true;
                translated.Run(state);
                const u64 expected = c.reference(a, b, true);
                ASSERT_EQ(u64{state.sgpr[4]} | u64{state.sgpr[5]} << 32, expected);
                // ANDing 0x00000001FFFFFFFE with all ones leaves a non-zero value whose bit 0 is
                // clear. LaneBit therefore expects SCC false where NonZero would expect true.
                const bool scc = c.scc == Case::LaneBit  ? (expected & 1) != 0
                                 : c.scc == Case::NonZero ? expected != 0
                                                          : true;
                ASSERT_EQ(state.scc, scc);
            }
        }
    }

    // Counting instructions take a register pair but write a single 32-bit register, so they have
    // their own table. SCC is not compared for them.
    struct Count {
        std::string_view text;
        std::function<u32(u64)> reference;
    };
    const Count counts[] = {
        {"s_bcnt1_i32_b64 s4, s[0:1]", [](u64 a) { return static_cast<u32>(std::popcount(a)); }},
        {"s_ff1_i32_b64 s4, s[0:1]",
         [](u64 a) { return a == 0 ? ~0u : static_cast<u32>(std::countr_zero(a)); }},
        {"s_flbit_i32_b64 s4, s[0:1]",
         [](u64 a) { return a == 0 ? ~0u : static_cast<u32>(std::countl_zero(a)); }},
    };
    // Inputs with one empty half check that the count crosses words: for 0x8000000000000000 the
    // first set bit is 63, found only in the high register.
    for (const Count& c : counts) {
        SCOPED_TRACE(c.text);
        Translated translated{c.text};
        for (const u64 a : kInputs64) {
            LaneState state;
            state.sgpr[0] = static_cast<u32>(a);
            state.sgpr[1] = static_cast<u32>(a >> 32);
            translated.Run(state);
            ASSERT_EQ(state.sgpr[4], c.reference(a));
        }
    }
}

TEST(GcnScalarAlu, ExecAndVccMasks) {
    // S_AND_SAVEEXEC_B64 keeps the old mask and narrows EXEC; SCC follows the lane's new bit.
    for (const bool exec : {false, true}) {
        // Bit 1 belongs to another lane and must have no influence: mask 2 has to act like 0, and
        // mask 3 like 1.
        for (const u32 mask : {0u, 1u, 2u, 3u}) {
            Translated and_save{"s_and_saveexec_b64 s[4:5], s[0:1]"};
            LaneState state;
            state.exec = exec;
            state.sgpr[0] = mask;
            and_save.Run(state);
            // The saved mask holds EXEC as it was before narrowing, with this lane's state in bit
            // 0.
            EXPECT_EQ(state.sgpr[4], exec ? 1u : 0u);
            EXPECT_EQ(state.exec, exec && (mask & 1));
            EXPECT_EQ(state.scc, state.exec);

            Translated orn2{"s_orn2_saveexec_b64 s[4:5], s[0:1]"};
            LaneState other;
            other.exec = exec;
            other.sgpr[0] = mask;
            orn2.Run(other);
            // The new mask is the source ORed with the inverted old EXEC, so a lane that was off
            // is switched on even when the source mask is 0.
            EXPECT_EQ(other.exec, !exec || (mask & 1));
        }
    }
    Translated to_exec{"s_mov_b64 exec, s[0:1]"};
    // The three moves below share this state and depend on their order: the first turns the lane
    // off, the second reads that back as 0, and the third still finds 2 in s0.
    LaneState state;
    state.sgpr[0] = 2; // lane 1 only
    to_exec.Run(state);
    EXPECT_FALSE(state.exec);
    Translated from_exec{"s_mov_b64 s[4:5], exec"};
    from_exec.Run(state);
    EXPECT_EQ(state.sgpr[4], 0u);
    Translated to_vcc{"s_mov_b64 vcc, s[0:1]"};
    state.sgpr[1] = 7;
    to_vcc.Run(state);
    // Both words of VCC are copied whole, bits of other lanes included, whereas EXEC above was
    // reduced to this lane's bit.
    EXPECT_EQ(state.vcc_lo, 2u);
    EXPECT_EQ(state.vcc_hi, 7u);
}

// Covers instructions whose result is SCC alone, then the forms with a 16-bit immediate, where s2
// is both source and destination.
TEST(GcnScalarAlu, ComparesAndImmediates) {
    // The last entry tests a bit of a 64-bit value. Its reference fixes the high word at
    // 0x80000000 and takes the bit index from the second argument, so the registers have to be
    // loaded to match.
    const std::pair<std::string_view, std::function<bool(u32, u32)>> compares[] = {
        {"s_cmp_eq_u32 s0, s1", [](u32 a, u32 b) { return a == b; }},
        {"s_cmp_lg_i32 s0, s1", [](u32 a, u32 b) { return a != b; }},
        {"s_cmp_gt_i32 s0, s1", [](u32 a, u32 b) { return S(a) > S(b); }},
        {"s_cmp_ge_u32 s0, s1", [](u32 a, u32 b) { return a >= b; }},
        {"s_cmp_lt_i32 s0, s1", [](u32 a, u32 b) { return S(a) < S(b); }},
        {"s_cmp_le_u32 s0, s1", [](u32 a, u32 b) { return a <= b; }},
        {"s_bitcmp1_b32 s0, s1", [](u32 a, u32 b) { return ((a >> (b & 31)) & 1) == 1; }},
        {"s_bitcmp0_b32 s0, s1", [](u32 a, u32 b) { return ((a >> (b & 31)) & 1) == 0; }},
        {"s_bitcmp1_b64 s[0:1], s2",
         [](u32 a, u32 b) { return (((u64{a} | u64{0x80000000} << 32) >> (b & 63)) & 1) == 1; }},
    };
    for (const auto& [text, reference] : compares) {
        SCOPED_TRACE(text);
        Translated translated{text};
        for (const u32 a : kInputs) {
            for (const u32 b : kInputs) {
                LaneState state;
                state.sgpr[0] = a;
                // In the 64-bit form s1 is the high word of the value, so it gets the constant the
                // reference assumes and the index travels in s2. An index of 0x7FFFFFFF wraps to
                // 63 and finds that top bit set.
                state.sgpr[1] = text.find("b64") != std::string_view::npos ? 0x80000000 : b;
                state.sgpr[2] = b;
                translated.Run(state);
                ASSERT_EQ(state.scc, reference(a, b)) << std::hex << a << " " << b;
            }
        }
    }

    // SOPK: simm16 0x8000 sign-extends for the signed forms and zero-extends for the unsigned.
    struct Sopk {
        std::string_view text;
        std::function<Result(u32 old, bool scc)> reference;
    };
    // The immediate 0xfffe in the multiply stands for -2, which modulo 2^32 is the factor
    // 0xFFFFFFFE. The unsigned compare takes 0x8000 as 32768 and the signed ones as -32768.
    const Sopk sopk[] = {
        {"s_movk_i32 s2, 0x8000", [](u32, bool c) { return Result{0xFFFF8000, c}; }},
        {"s_cmovk_i32 s2, 0x1234", [](u32 old, bool c) { return Result{c ? 0x1234u : old, c}; }},
        {"s_cmpk_eq_i32 s2, 0x8000", [](u32 old, bool) { return Result{old, old == 0xFFFF8000}; }},
        {"s_cmpk_gt_u32 s2, 0x8000", [](u32 old, bool) { return Result{old, old > 0x8000}; }},
        {"s_cmpk_lt_i32 s2, 0x8000", [](u32 old, bool) { return Result{old, S(old) < -32768}; }},
        {"s_addk_i32 s2, 0x100",
         [](u32 old, bool) {
             // Overflow is found by widening, as for the two-operand add: 0x7FFFFFFF + 0x100 no
             // longer fits in 32 signed bits and sets SCC.
             return Result{old + 0x100, s64{S(old)} + 0x100 != S(old + 0x100)};
         }},
        {"s_mulk_i32 s2, 0xfffe", [](u32 old, bool c) { return Result{old * 0xFFFFFFFEu, c}; }},
    };
    for (const Sopk& c : sopk) {
        SCOPED_TRACE(c.text);
        Translated translated{c.text};
        for (const u32 old : kInputs) {
            for (const bool scc : {false, true}) {
                LaneState state;
                state.sgpr[2] = old;
                state.scc = scc;
                translated.Run(state);
                const Result expected = c.reference(old, scc);
                ASSERT_EQ(state.sgpr[2], expected.d) << std::hex << old;
                ASSERT_EQ(state.scc, expected.scc) << std::hex << old;
            }
        }
    }
}

// Pins down two different ways of emitting nothing: an opcode with no translation marks the
// program as failed, while one that needs no code leaves it valid.
TEST(GcnScalarAlu, UntranslatedOpcodesMarkTheProgram) {
    for (std::string_view text : {"s_lshr_b64 s[4:5], s[0:1], s2", "s_cmov_b32 s2, s0"}) {
        Translated translated{text};
        EXPECT_TRUE(translated.info.translation_failed) << text;
        EXPECT_TRUE(translated.block->empty());
    }
    // Accepted without emitting anything, so unlike the opcodes above it must not raise the
    // failure flag.
    Translated wqm{"s_wqm_b64 s[4:5], s[0:1]"};
    EXPECT_FALSE(wqm.info.translation_failed);
    EXPECT_TRUE(wqm.block->empty());
}

TEST(GcnScalarFlow, ProgramCounterBarrierAndMessages) {
    Translated getpc{"s_getpc_b64 s[4:5]", 4};
    LaneState state;
    // A stale value in the high register shows that the instruction writes both halves, the upper
    // one with 0.
    state.sgpr[5] = 99;
    getpc.Run(state);
    EXPECT_EQ(state.sgpr[4], 4u);
    EXPECT_EQ(state.sgpr[5], 0u);

    for (std::string_view text : {"s_waitcnt lgkmcnt(0)", "s_nop 0"}) {
        EXPECT_TRUE(Translated{text}.block->empty()) << text;
    }
    // The warning is written while the constructor translates, so capturing has to begin before
    // the object exists.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Translated{"s_setprio 1"}.block->empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "GPU [Render.Vulkan] <Warning> scalar_flow.cpp"),
              std::string::npos);

    // A barrier waits only where a group holds more than one wave.
    const std::tuple<std::string_view, SwStage, std::vector<std::string>> events[] = {
        {"s_barrier", SwStage::Compute, {"Barrier"}},
        {"s_barrier", SwStage::TessellationControl, {"Barrier"}},
        {"s_barrier", SwStage::Vertex, {}},
        {"s_barrier", SwStage::Fragment, {}},
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)", SwStage::Geometry, {"EmitVertex"}},
        {"s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)", SwStage::Geometry, {"EmitPrimitive"}},
        {"s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)", SwStage::Geometry, {}},
    };
    // The stage is passed at translation time, since the same s_barrier words produce an event for
    // compute and tessellation control and none for vertex and fragment.
    for (const auto& [text, stage, expected] : events) {
        Translated translated{text, 0, stage};
        LaneState out;
        translated.Run(out);
        // The whole list is compared, so an extra or reordered event fails as much as a missing
        // one.
        EXPECT_EQ(out.events, expected) << text;
    }
}

// A refused message surfaces as a Refused exception whose text is matched in full, so this process
// can go on to the next case.
TEST(GcnScalarFlowDeathTest, MessagesItCannotHonourAreRefused) {
    // S_SENDMSG words by hand: geometry emit-and-cut (0x32), an interrupt message (0x01), and a
    // geometry emit (0x22) outside a geometry shader.
    const std::pair<u32, const char*> messages[] = {
        {0x32u, "S_SENDMSG at pc 0x0: emit-and-cut is not supported"},
        {0x01u, "S_SENDMSG at pc 0x0: message 1 is not supported"},
        {0x22u, "S_SENDMSG at pc 0x0: only geometry shaders emit vertices and cut primitives"},
    };
    for (const auto& [simm, message] : messages) {
        // The opcode goes in from bit 16 and the message in the low 16 bits: opcode 16 with
        // message 0x32 gives 0xBF900032.
        const u32 words[] = {0xBF800000u | 16u << 16 | simm};
        // The plain emit is refused because of its stage. The other two run as geometry, so that
        // their refusal comes from the message itself.
        const SwStage stage = simm == 0x22u ? SwStage::Vertex : SwStage::Geometry;
        try {
            // Translation runs in the constructor, so the exception is raised here and reaching
            // the next line means the message was accepted.
            Gcn::Translated translated{words, 0, 8, HwStage::Vertex, stage};
            ADD_FAILURE() << "not refused: " << simm;
        } catch (const Refused& refused) {
            EXPECT_STREQ(refused.what(), message);
        }
    }
    // An instruction without a translation is reported and fails the program instead.
    const u32 sleep[] = {0xBF800000u | 14u << 16 | 1u}; // S_SLEEP
    EXPECT_TRUE(Gcn::Translated{sleep}.info.translation_failed);
}

// Checks the units of each offset form. Immediates and literals count dwords, while an offset held
// in a register counts bytes.
TEST(GcnScalarMemory, LoadsReadConstantsByDwordOffset) {
    // The two halves are non-zero and different, so a swapped or dropped half would address memory
    // that is not filled below.
    constexpr u64 kTable = 0x0000123400005678ull;
    LaneState state;
    state.sgpr[0] = static_cast<u32>(kTable); // buffer V# base (low dwords)
    state.sgpr[1] = static_cast<u32>(kTable >> 32);
    state.sgpr[2] = static_cast<u32>(kTable);
    state.sgpr[3] = static_cast<u32>(kTable >> 32);
    // 16 bytes is dword 4, the index the two register-offset cases expect.
    state.sgpr[6] = 16; // bytes
    // Memory is keyed by base address and dword index, and each dword carries its own index, so a
    // loaded value tells where it came from. The range has to reach past 0x1234, the largest
    // offset used.
    for (u32 i = 0; i < 0x2000; ++i) {
        state.memory[{kTable, i}] = 0xA0000000 | i;
    }

    // Offset 3 is in dwords, so s8 to s11 receive dwords 3 to 6.
    Translated x4{"s_load_dwordx4 s[8:11], s[2:3], 0x3"};
    x4.Run(state);
    EXPECT_EQ(state.sgpr[8], 0xA0000003u);
    EXPECT_EQ(state.sgpr[11], 0xA0000006u);

    const std::pair<std::string_view, u32> cases[] = {
        {"s_load_dword s8, s[2:3], s6", 4},            // register offset in bytes
        {"s_buffer_load_dword s8, s[0:3], s6", 4},
        {"s_buffer_load_dword s8, s[0:3], 0x10", 0x10}, // immediate in dwords
        {"s_buffer_load_dword s8, s[0:3], 0x1234", 0x1234}, // literal, taken as dwords
    };
    // The state is shared, but each case expects a different value in s8 from the run before it,
    // apart from the first two, which both read dword 4.
    for (const auto& [text, dword] : cases) {
        Translated translated{text};
        translated.Run(state);
        EXPECT_EQ(state.sgpr[8], 0xA0000000u | dword) << text;
    }
    Translated memtime{"s_memtime s[4:5]"};
    state.clock = 0x1234567890ull;
    memtime.Run(state);
    EXPECT_EQ(u64{state.sgpr[4]} | u64{state.sgpr[5]} << 32, 0x1234567890ull);
}

constexpr f32 kNan = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
// The list holds what ordinary values would miss: zeros that compare equal despite their signs,
// infinities, NaN, and 1e-40f, which is denormal as an f32.
constexpr f32 kFloats[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, kInf, -kInf, kNan, 1e-40f, -1e-40f};

TEST(GcnVectorCompare, FloatComparesAndNaN) {
    // The negated forms are not the opposite ordered compare: with a NaN operand v_cmp_nge is true
    // although v_cmp_lt is false. Likewise v_cmp_neq is true on NaN and v_cmp_lg is false.
    const std::pair<std::string_view, std::function<bool(f32, f32)>> cases[] = {
        {"v_cmp_lt_f32 vcc, v0, v1", [](f32 a, f32 b) { return a < b; }},
        {"v_cmp_nge_f32 vcc, v0, v1", [](f32 a, f32 b) { return !(a >= b); }},
        {"v_cmp_neq_f32 vcc, v0, v1", [](f32 a, f32 b) { return !(a == b); }},
        {"v_cmp_lg_f32 vcc, v0, v1", [](f32 a, f32 b) { return a < b || a > b; }},
        {"v_cmp_u_f32 vcc, v0, v1",
         [](f32 a, f32 b) { return std::isnan(a) || std::isnan(b); }},
    };
    for (const auto& [text, reference] : cases) {
        SCOPED_TRACE(text);
        Translated translated{text};
        for (const f32 a : kFloats) {
            for (const f32 b : kFloats) {
                LaneState state;
                state.vgpr[0] = std::bit_cast<u32>(a);
                state.vgpr[1] = std::bit_cast<u32>(b);
                // Junk in the high word checks that the compare writes the full 64-bit mask and
                // clears the part above lane 0.
                state.vcc_hi = 0xDEAD;
                translated.Run(state);
                ASSERT_EQ(state.vcc_lo, reference(a, b) ? 1u : 0u) << a << " " << b;
                ASSERT_EQ(state.vcc_hi, 0u);
            }
        }
    }
    // 64-bit forms read register pairs.
    const std::pair<std::string_view, std::function<bool(f64, f64)>> doubles[] = {
        {"v_cmp_ge_f64 vcc, v[0:1], v[2:3]", [](f64 a, f64 b) { return a >= b; }},
        {"v_cmp_nlt_f64 vcc, v[0:1], v[2:3]", [](f64 a, f64 b) { return !(a < b); }},
    };
    for (const auto& [text, reference] : doubles) {
        Translated translated{text};
        for (const f32 fa : kFloats) {
            for (const f32 fb : kFloats) {
                // Widening to f64 is exact, so the references see the same ordering, but 1e-40 is
                // a normal number at this width.
                const f64 a = fa;
                const f64 b = fb;
                LaneState state;
                state.vgpr[0] = static_cast<u32>(std::bit_cast<u64>(a));
                state.vgpr[1] = static_cast<u32>(std::bit_cast<u64>(a) >> 32);
                state.vgpr[2] = static_cast<u32>(std::bit_cast<u64>(b));
                state.vgpr[3] = static_cast<u32>(std::bit_cast<u64>(b) >> 32);
                translated.Run(state);
                ASSERT_EQ(state.vcc_lo, reference(a, b) ? 1u : 0u) << text << a << " " << b;
            }
        }
    }
}

TEST(GcnVectorCompare, IntegerComparesExecFormsAndDestinations) {
    struct Case {
        std::string_view text;
        u32 a, b;
        bool result;
    };
    // The same bits give opposite answers: 0xFFFFFFFF is -1 in the signed compare and the largest
    // value in the unsigned one.
    const Case cases[] = {
        {"v_cmp_lt_i32 vcc, v0, v1", 0xFFFFFFFF, 0, true},
        {"v_cmp_lt_u32 vcc, v0, v1", 0xFFFFFFFF, 0, false},
    };
    for (const Case& c : cases) {
        Translated translated{c.text};
        LaneState state;
        state.vgpr[0] = c.a;
        state.vgpr[1] = c.b;
        translated.Run(state);
        EXPECT_EQ(state.vcc_lo, c.result ? 1u : 0u) << c.text;
    }
    Translated lt64{"v_cmp_lt_i64 vcc, v[0:1], v[2:3]"};
    LaneState wide;
    wide.vgpr[1] = 0x80000000; // a negative 64-bit value against 0
    lt64.Run(wide);
    EXPECT_EQ(wide.vcc_lo, 1u);

    // The X forms narrow EXEC and write the narrowed mask.
    Translated cmpx_f{"v_cmpx_f_u32 vcc, v0, v1"};
    LaneState state;
    // The F compare is false for any operands, so the lane must end up switched off and its VCC
    // bit clear.
    cmpx_f.Run(state);
    EXPECT_FALSE(state.exec);
    EXPECT_EQ(state.vcc_lo, 0u);
    Translated cmpx_tru{"v_cmpx_tru_f32 vcc, v0, v1"};
    LaneState on;
    cmpx_tru.Run(on);
    EXPECT_TRUE(on.exec);
    EXPECT_EQ(on.vcc_lo, 1u);
    // NLG is true when an operand is NaN.
    Translated nlg{"v_cmpx_nlg_f32 vcc, v0, v1"};
    LaneState nan;
    nan.vgpr[0] = std::bit_cast<u32>(kNan);
    nlg.Run(nan);
    EXPECT_TRUE(nan.exec);

    // A VOP3 compare writes its SGPR pair and leaves VCC alone.
    Translated vop3{"v_cmp_eq_f32_e64 s[6:7], v0, v1"};
    LaneState pair;
    // A marker value, so that a stray write to VCC would be noticed.
    pair.vcc_lo = 0x55;
    vop3.Run(pair);
    EXPECT_EQ(pair.sgpr[6], 1u);
    EXPECT_EQ(pair.vcc_lo, 0x55u);

    // Support is per opcode: v_cmpx_tru_f32 is translated above while the plain v_cmp_tru_f32 is
    // expected to fail.
    for (std::string_view text :
         {"v_cmpx_eq_f64 vcc, v[0:1], v[2:3]", "v_cmp_tru_f32 vcc, v0, v1"}) {
        EXPECT_TRUE(Translated{text}.info.translation_failed) << text;
    }
}

TEST(GcnVectorCompare, ClassMaskBitsTestExactlyTheirClass) {
    // As bits: a float constant of a signalling NaN may be quieted by the compiler.
    const u32 values[] = {0x7F800001, 0x7FC00000, 0xFF800000, 0xBF800000, 0x80000001,
                          0x80000000, 0x00000000, 0x00000001, 0x3F800000, 0x7F800000};
    // Class index of each value above is its position.
    Translated general{"v_cmp_class_f32 vcc, v0, v1"};
    for (u32 cls = 0; cls < 10; ++cls) {
        for (u32 bit = 0; bit < 10; ++bit) {
            LaneState state;
            state.vgpr[0] = values[cls];
            // Here the mask comes from a register, so the translator cannot know which classes are
            // asked for. The constant masks further down cover the case where it can.
            state.vgpr[1] = 1u << bit;
            general.Run(state);
            ASSERT_EQ(state.vcc_lo, cls == bit ? 1u : 0u) << cls << " " << bit;
        }
    }
    // Constant masks: 0x3 is any NaN; 0x3C the negative classes and -0, never +0.
    Translated nan_mask{"v_cmp_class_f32_e64 vcc, v0, 3"};
    Translated negative{"v_cmp_class_f32_e64 s[6:7], v0, 0x3c"};
    for (u32 cls = 0; cls < 10; ++cls) {
        LaneState state;
        state.vgpr[0] = values[cls];
        // Both programs can run on one state because one writes VCC and the other s6 and s7, and
        // neither changes v0.
        nan_mask.Run(state);
        negative.Run(state);
        EXPECT_EQ(state.vcc_lo, cls <= 1 ? 1u : 0u) << cls;
        EXPECT_EQ(state.sgpr[6], cls >= 2 && cls <= 5 ? 1u : 0u) << cls;
    }
}

} // namespace
} // namespace Shader::Gcn
