/*
 * Checks arithmetic opcodes of the shader IR by running them through Vulkan on lavapipe and
 * comparing the results with values computed on the host. A case pairs a lambda that emits the
 * operation into a ComputeProgram with a reference function over the same three 32-bit inputs.
 * IntOp and FloatOp build such cases for single opcodes, while operations that need prepared
 * operands are written out by hand. RunAluCases takes the cases with triples of edge values and
 * returns failure texts, which ExpectAllPass reports. A reference returns an empty Ref where no
 * result is to be compared.
 */
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst.h"
#include "support/alu_runner.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using TestSupport::AluCase;
using TestSupport::AluInputs;
using TestSupport::ComputeProgram;
using Ref = std::optional<u32>;

// Bits and F convert by bit pattern, not by value, so negative zero, infinities and NaN survive
// the trip through the u32 inputs.
constexpr u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}
constexpr f32 F(u32 v) {
    return std::bit_cast<f32>(v);
}
// Reads the same bits as two's complement, so 0xFFFFFF9C becomes -100.
s32 S(u32 v) {
    return static_cast<s32>(v);
}

// Values around the limits of signed and unsigned arithmetic: 0x7FFFFFFF and 0x80000000 meet at
// the sign change, 31 and 32 straddle the shift width, and 0xFFFFFF9C is the negative of 100.
const std::vector<u32> IntEdges{0,          1,          2,          3,          31,
                                32,         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                0x12345678, 0x00FF00FF, 0x80000001, 0xDEADBEEF, 100,
                                0xFFFFFF9C};

// Both zeros, both infinities, NaN and the largest finite value, plus 0.5, 1.5 and -2.5, which are
// ties for FPRoundEven32: they round to 0, 2 and -2. The inputs contain no subnormal numbers.
const std::vector<u32> FloatEdges{
    Bits(0.0f),  Bits(-0.0f), Bits(1.0f),   Bits(-1.0f), Bits(0.5f),
    Bits(2.0f),  Bits(3.0f),  Bits(-2.5f),  Bits(1.5f),  Bits(100.0f),
    Bits(0.25f), Bits(1e-30f), Bits(std::numeric_limits<f32>::infinity()),
    Bits(-std::numeric_limits<f32>::infinity()), Bits(std::numeric_limits<f32>::quiet_NaN()),
    Bits(std::numeric_limits<f32>::max())};

// A case whose operation is one opcode over the U32 inputs.
AluCase IntOp(std::string name, Opcode op, int arity, std::function<Ref(u32, u32, u32)> ref) {
    return {std::move(name),
            [op, arity](ComputeProgram& p, const AluInputs& in) {
                // The arity decides how many inputs reach the opcode; values other than 1 and 2
                // mean three. The reference receives all three regardless and ignores those it
                // does not need.
                switch (arity) {
                case 1:
                    return p.Op(op, {in.a});
                case 2:
                    return p.Op(op, {in.a, in.b});
                default:
                    return p.Op(op, {in.a, in.b, in.c});
                }
            },
            std::move(ref)};
}

// The float counterpart of IntOp. The program reads the inputs as floats, and the reference is
// wrapped so that it can be written over f32 while the case keeps passing raw bits. With the
// default tolerance of 0 no deviation is allowed for; approximated functions pass their own.
AluCase FloatOp(std::string name, Opcode op, int arity, std::function<Ref(f32, f32, f32)> ref,
                float tolerance = 0.0f) {
    return {std::move(name),
            [op, arity](ComputeProgram& p, const AluInputs& in) {
                switch (arity) {
                case 1:
                    return p.Op(op, {in.fa});
                case 2:
                    return p.Op(op, {in.fa, in.fb});
                default:
                    return p.Op(op, {in.fa, in.fb, in.fc});
                }
            },
            [ref](u32 a, u32 b, u32 c) { return ref(F(a), F(b), F(c)); }, tolerance};
}

// Wraps a float result as the bits to expect. The Ref is filled even for NaN, so returning Fl(NaN)
// is not the same as skipping the input.
Ref Fl(f32 v) {
    return Bits(v);
}
// Both outcomes are real expectations: false yields a Ref holding 0, not an empty one.
Ref B(bool v) {
    return v ? 1u : 0u;
}
// The default for c is not a NaN, so two-operand callers can leave it out.
bool AnyNan(f32 a, f32 b, f32 c = 0.0f) {
    return std::isnan(a) || std::isnan(b) || std::isnan(c);
}

void ExpectAllPass(const std::vector<std::string>& failures) {
    for (const auto& f : failures) {
        // ADD_FAILURE does not end the test, so one run lists each failing case and not just the
        // first.
        ADD_FAILURE() << f;
    }
}

class ArithmeticVulkan : public testing::Test {
protected:
    void SetUp() override {
        // Without a working Vulkan device the test fails here, before its body runs; it is not
        // skipped.
        ASSERT_EQ(TestSupport::VulkanCompute::Get().Error(), "");
    }
};

// Covers the 32-bit integer opcodes. References leave out inputs whose result is undefined, and
// operands with a limited range are masked inside the program, with the same mask repeated in the
// reference.
TEST_F(ArithmeticVulkan, IntegerOperations) {
    const auto shift = [](Opcode op) {
        // Shift counts of 32 or more are undefined in SPIR-V; the guest masks them first.
        return [op](ComputeProgram& p, const AluInputs& in) {
            // A count of 32 becomes 0 and 33 becomes 1. The references apply the same & 31, which
            // C++ needs as well, since shifting a 32-bit value by 32 or more is undefined there
            // too.
            return p.Op(op, {in.a, p.Op(Opcode::BitwiseAnd32, {in.b, Value{u32{31}}})});
        };
    };
    std::vector<AluCase> cases{
        IntOp("IAdd32", Opcode::IAdd32, 2, [](u32 a, u32 b, u32) { return a + b; }),
        IntOp("ISub32", Opcode::ISub32, 2, [](u32 a, u32 b, u32) { return a - b; }),
        IntOp("IMul32", Opcode::IMul32, 2, [](u32 a, u32 b, u32) { return a * b; }),
        IntOp("SMulHi", Opcode::SMulHi, 2,
              [](u32 a, u32 b, u32) {
                  // Both factors are widened with their sign before multiplying. 0x80000000 times
                  // 2 is -2^32, whose high word is 0xFFFFFFFF; UMulHi, which widens without sign,
                  // gets 1 from the same inputs.
                  return static_cast<u32>((static_cast<s64>(S(a)) * S(b)) >> 32);
              }),
        IntOp("UMulHi", Opcode::UMulHi, 2,
              [](u32 a, u32 b, u32) { return static_cast<u32>((u64{a} * b) >> 32); }),
        IntOp("SDiv32", Opcode::SDiv32, 2,
              [](u32 a, u32 b, u32) -> Ref {
                  // Division by zero and -2147483648 / -1, whose quotient does not fit, are
                  // undefined in SPIR-V and would also be undefined in the host division below.
                  if (b == 0 || (a == 0x80000000 && b == 0xFFFFFFFF)) {
                      return {};
                  }
                  return static_cast<u32>(S(a) / S(b));
              }),
        IntOp("UDiv32", Opcode::UDiv32, 2,
              [](u32 a, u32 b, u32) -> Ref { return b ? Ref{a / b} : Ref{}; }),
        IntOp("SMod32", Opcode::SMod32, 2,
              [](u32 a, u32 b, u32) -> Ref {
                  // lavapipe gives the remainder's sign to the dividend when the signs
                  // differ, so only operands of one sign are compared.
                  if (b == 0 || (a == 0x80000000 && b == 0xFFFFFFFF) || (S(a) < 0) != (S(b) < 0)) {
                      return {};
                  }
                  // C++ gives the remainder the sign of the dividend, which for operands of one
                  // sign is also that of the divisor: -2147483647 by -100 leaves -47.
                  s32 r = S(a) % S(b);
                  if (r != 0 && ((r < 0) != (S(b) < 0))) {
                      r += S(b);
                  }
                  return static_cast<u32>(r);
              }),
        IntOp("UMod32", Opcode::UMod32, 2,
              [](u32 a, u32 b, u32) -> Ref { return b ? Ref{a % b} : Ref{}; }),
        IntOp("INeg32", Opcode::INeg32, 1, [](u32 a, u32, u32) { return 0u - a; }),
        IntOp("IAbs32", Opcode::IAbs32, 1,
              [](u32 a, u32, u32) { return S(a) < 0 ? 0u - a : a; }),
        {"ShiftLeftLogical32", shift(Opcode::ShiftLeftLogical32),
         [](u32 a, u32 b, u32) -> Ref { return a << (b & 31); }},
        {"ShiftRightLogical32", shift(Opcode::ShiftRightLogical32),
         [](u32 a, u32 b, u32) -> Ref { return a >> (b & 31); }},
        {"ShiftRightArithmetic32", shift(Opcode::ShiftRightArithmetic32),
         [](u32 a, u32 b, u32) -> Ref { return static_cast<u32>(S(a) >> (b & 31)); }},
        IntOp("BitwiseAnd32", Opcode::BitwiseAnd32, 2, [](u32 a, u32 b, u32) { return a & b; }),
        IntOp("BitwiseOr32", Opcode::BitwiseOr32, 2, [](u32 a, u32 b, u32) { return a | b; }),
        IntOp("BitwiseXor32", Opcode::BitwiseXor32, 2, [](u32 a, u32 b, u32) { return a ^ b; }),
        IntOp("BitwiseNot32", Opcode::BitwiseNot32, 1, [](u32 a, u32, u32) { return ~a; }),
        {"BitFieldInsert32",
         [](ComputeProgram& p, const AluInputs& in) {
             // Masking both to 15 keeps offset + count at 30 or less, because a field that reaches
             // past bit 31 is undefined in SPIR-V. Input b serves twice, as the inserted value and
             // as the source of the count.
             const Value offset = p.Op(Opcode::BitwiseAnd32, {in.c, Value{u32{15}}});
             const Value count = p.Op(Opcode::BitwiseAnd32, {in.b, Value{u32{15}}});
             return p.Op(Opcode::BitFieldInsert32, {in.a, in.b, offset, count});
         },
         [](u32 a, u32 b, u32 c) -> Ref {
             const u32 offset = c & 15;
             const u32 count = b & 15;
             // With a = 0, b = 3 and c = 2 the offset is 2, the count 3 and the mask 0b11100, so
             // the result is 3 << 2 = 12. A count of 0 makes the mask 0 and returns a unchanged.
             const u32 mask = ((1u << count) - 1) << offset;
             return (a & ~mask) | ((b << offset) & mask);
         }},
        {"BitFieldUExtract",
         [](ComputeProgram& p, const AluInputs& in) {
             const Value offset = p.Op(Opcode::BitwiseAnd32, {in.b, Value{u32{15}}});
             const Value count = p.Op(Opcode::BitwiseAnd32, {in.c, Value{u32{15}}});
             return p.Op(Opcode::BitFieldUExtract, {in.a, offset, count});
         },
         [](u32 a, u32 b, u32 c) -> Ref {
             const u32 count = c & 15;
             // For a = 0x12345678, b = 100 and c = 3 the offset is 4 and the count 3: 0x1234567 &
             // 7 gives 7. A count of 0 gives an empty mask and so 0.
             return (a >> (b & 15)) & ((1u << count) - 1);
         }},
        {"BitFieldSExtract",
         [](ComputeProgram& p, const AluInputs& in) {
             const Value offset = p.Op(Opcode::BitwiseAnd32, {in.b, Value{u32{15}}});
             const Value count = p.Op(Opcode::BitwiseAnd32, {in.c, Value{u32{15}}});
             return p.Op(Opcode::BitFieldSExtract, {in.a, offset, count});
         },
         [](u32 a, u32 b, u32 c) -> Ref {
             const u32 count = c & 15;
             // An empty field is 0. It has to be handled first, since count - 1 would wrap around
             // below and make the shift undefined.
             if (count == 0) {
                 return 0u;
             }
             const u32 field = (a >> (b & 15)) & ((1u << count) - 1);
             const u32 sign = 1u << (count - 1);
             // Extends the field's top bit without a branch. For count 3 the sign bit is 4: field
             // 7 becomes 3 - 4 = -1, while field 3 becomes 7 - 4 = 3.
             return (field ^ sign) - sign;
         }},
        IntOp("BitReverse32", Opcode::BitReverse32, 1,
              [](u32 a, u32, u32) {
                  u32 r = 0;
                  for (int i = 0; i < 32; ++i) {
                      // Bit i moves to position 31 - i, so an input of 1 gives 0x80000000.
                      r |= ((a >> i) & 1) << (31 - i);
                  }
                  return r;
              }),
        IntOp("BitCount32", Opcode::BitCount32, 1,
              [](u32 a, u32, u32) { return static_cast<u32>(std::popcount(a)); }),
        IntOp("FindUMsb32", Opcode::FindUMsb32, 1,
              [](u32 a, u32, u32) { return a ? 31u - std::countl_zero(a) : 0xFFFFFFFFu; }),
        IntOp("FindSMsb32", Opcode::FindSMsb32, 1,
              [](u32 a, u32, u32) {
                  // For negative numbers the highest 0 bit is wanted, so the value is inverted
                  // first: -100 turns into 99, whose top bit is 6. Both 0 and -1 end up as 0 here
                  // and yield 0xFFFFFFFF, meaning no such bit.
                  const u32 v = S(a) < 0 ? ~a : a;
                  return v ? 31u - std::countl_zero(v) : 0xFFFFFFFFu;
              }),
        IntOp("FindILsb32", Opcode::FindILsb32, 1,
              [](u32 a, u32, u32) { return a ? static_cast<u32>(std::countr_zero(a)) : ~0u; }),
        IntOp("SMin32", Opcode::SMin32, 2,
              [](u32 a, u32 b, u32) { return static_cast<u32>(std::min(S(a), S(b))); }),
        IntOp("UMin32", Opcode::UMin32, 2, [](u32 a, u32 b, u32) { return std::min(a, b); }),
        IntOp("SMax32", Opcode::SMax32, 2,
              [](u32 a, u32 b, u32) { return static_cast<u32>(std::max(S(a), S(b))); }),
        IntOp("UMax32", Opcode::UMax32, 2, [](u32 a, u32 b, u32) { return std::max(a, b); }),
        IntOp("SMinTri32", Opcode::SMinTri32, 3,
              [](u32 a, u32 b, u32 c) { return static_cast<u32>(std::min({S(a), S(b), S(c)})); }),
        IntOp("UMinTri32", Opcode::UMinTri32, 3,
              [](u32 a, u32 b, u32 c) { return std::min({a, b, c}); }),
        IntOp("SMaxTri32", Opcode::SMaxTri32, 3,
              [](u32 a, u32 b, u32 c) { return static_cast<u32>(std::max({S(a), S(b), S(c)})); }),
        IntOp("UMaxTri32", Opcode::UMaxTri32, 3,
              [](u32 a, u32 b, u32 c) { return std::max({a, b, c}); }),
        IntOp("SMedTri32", Opcode::SMedTri32, 3,
              [](u32 a, u32 b, u32 c) {
                  const s32 x = S(a), y = S(b), z = S(c);
                  // The median is the larger of the lower one of the pair and the upper one capped
                  // by z. For 3, 1, 2 that is max(1, min(3, 2)) = 2. The unsigned and float
                  // medians use the same formula.
                  return static_cast<u32>(std::max(std::min(x, y), std::min(std::max(x, y), z)));
              }),
        IntOp("UMedTri32", Opcode::UMedTri32, 3,
              [](u32 a, u32 b, u32 c) {
                  return std::max(std::min(a, b), std::min(std::max(a, b), c));
              }),
        IntOp("SClamp32", Opcode::SClamp32, 3,
              [](u32 a, u32 b, u32 c) -> Ref {
                  // A lower bound above the upper one has no defined result, neither in std::clamp
                  // nor in the shader clamp instructions, so such triples are skipped.
                  if (S(b) > S(c)) {
                      return {};
                  }
                  return static_cast<u32>(std::clamp(S(a), S(b), S(c)));
              }),
        IntOp("UClamp32", Opcode::UClamp32, 3,
              [](u32 a, u32 b, u32 c) -> Ref {
                  return b > c ? Ref{} : Ref{std::clamp(a, b, c)};
              }),
        IntOp("SLessThan32", Opcode::SLessThan32, 2,
              [](u32 a, u32 b, u32) { return B(S(a) < S(b)); }),
        IntOp("ULessThan32", Opcode::ULessThan32, 2, [](u32 a, u32 b, u32) { return B(a < b); }),
        IntOp("IEqual32", Opcode::IEqual32, 2, [](u32 a, u32 b, u32) { return B(a == b); }),
        IntOp("INotEqual32", Opcode::INotEqual32, 2, [](u32 a, u32 b, u32) { return B(a != b); }),
        IntOp("SLessThanEqual32", Opcode::SLessThanEqual32, 2,
              [](u32 a, u32 b, u32) { return B(S(a) <= S(b)); }),
        IntOp("ULessThanEqual32", Opcode::ULessThanEqual32, 2,
              [](u32 a, u32 b, u32) { return B(a <= b); }),
        IntOp("SGreaterThan32", Opcode::SGreaterThan32, 2,
              [](u32 a, u32 b, u32) { return B(S(a) > S(b)); }),
        IntOp("UGreaterThan32", Opcode::UGreaterThan32, 2,
              [](u32 a, u32 b, u32) { return B(a > b); }),
        IntOp("SGreaterThanEqual32", Opcode::SGreaterThanEqual32, 2,
              [](u32 a, u32 b, u32) { return B(S(a) >= S(b)); }),
        IntOp("UGreaterThanEqual32", Opcode::UGreaterThanEqual32, 2,
              [](u32 a, u32 b, u32) { return B(a >= b); }),
        {"IAddCarry32",
         [](ComputeProgram& p, const AluInputs& in) {
             // The carry is the struct's second member.
             const Value sum = p.Op(Opcode::IAddCarry32, {in.a, in.b});
             // The carry is 0 or 1. The reference finds it in bit 32 of a 64-bit sum: 0xFFFFFFFF +
             // 1 is 0x100000000, which shifts down to 1.
             return p.Op(Opcode::CompositeExtractU32x2, {sum, Value{u32{1}}});
         },
         [](u32 a, u32 b, u32) -> Ref { return (u64{a} + b) >> 32; }},
        {"Logical",
         [](ComputeProgram& p, const AluInputs& in) {
             // The inputs are integers, so the two booleans are made from the lowest bits of a and
             // b by comparing them with 0.
             const Value x = p.Op(Opcode::INotEqual32,
                                  {p.Op(Opcode::BitwiseAnd32, {in.a, Value{u32{1}}}), Value{u32{0}}});
             const Value y = p.Op(Opcode::INotEqual32,
                                  {p.Op(Opcode::BitwiseAnd32, {in.b, Value{u32{1}}}), Value{u32{0}}});
             // Turns a boolean into a single bit at the given position, so that four logical
             // opcodes fit into one u32 result and are checked by one case.
             const auto bit = [&](const Value& v, u32 shift) {
                 return p.Op(Opcode::SelectU32, {v, Value{u32{1u << shift}}, Value{u32{0}}});
             };
             const Value or_ = bit(p.Op(Opcode::LogicalOr, {x, y}), 0);
             const Value and_ = bit(p.Op(Opcode::LogicalAnd, {x, y}), 1);
             const Value xor_ = bit(p.Op(Opcode::LogicalXor, {x, y}), 2);
             const Value not_ = bit(p.Op(Opcode::LogicalNot, {x}), 3);
             return p.Op(Opcode::BitwiseOr32,
                         {p.Op(Opcode::BitwiseOr32, {or_, and_}),
                          p.Op(Opcode::BitwiseOr32, {xor_, not_})});
         },
         [](u32 a, u32 b, u32) -> Ref {
             const bool x = a & 1, y = b & 1;
             // Same layout as the program: or in bit 0, and in bit 1, xor in bit 2, not x in bit
             // 3. For x true and y false this is 1 + 4 = 5, and for both false it is 8.
             return (x || y) | ((x && y) << 1) | ((x != y) << 2) | ((!x) << 3);
         }},
    };
    const auto triples = TestSupport::EdgeTriples(IntEdges);
    // The whole set runs under both settings of the flag against unchanged references, so the
    // setting must not alter a result. The trace tells which run a failure belongs to.
    for (const bool workaround : {false, true}) {
        SCOPED_TRACE(fmt::format("clamp_workaround={}", workaround));
        auto profile = TestSupport::LavapipeProfile();
        profile.clamp_workaround = workaround;
        ExpectAllPass(TestSupport::RunAluCases(cases, triples, profile));
    }
}

// Covers 64-bit opcodes although inputs and outputs are 32 bits wide: operands are assembled from
// two input words, and results are read back one word at a time.
TEST_F(ArithmeticVulkan, SixtyFourBitOperations) {
    // a:b is the 64-bit operand x, b:c the operand y.
    const auto u64_of = [](ComputeProgram& p, const Value& lo, const Value& hi) {
        return p.Op(Opcode::PackUint2x32, {p.Op(Opcode::CompositeConstructU32x2, {lo, hi})});
    };
    const auto low = [](ComputeProgram& p, const Value& v) {
        return p.Op(Opcode::CompositeExtractU32x2, {p.Op(Opcode::UnpackUint2x32, {v}), Value{u32{0}}});
    };
    const auto high = [](ComputeProgram& p, const Value& v) {
        return p.Op(Opcode::CompositeExtractU32x2, {p.Op(Opcode::UnpackUint2x32, {v}), Value{u32{1}}});
    };
    const auto x_of = [](u32 a, u32 b) { return u64{a} | (u64{b} << 32); };
    std::vector<AluCase> cases;
    // Adds two cases per opcode, one for each half of the result, because a case returns a single
    // u32. The lambdas capture by value since they run after this helper and its loop variable are
    // gone.
    const auto binary = [&](std::string name, Opcode op, std::function<u64(u64, u64)> ref) {
        for (const bool hi : {false, true}) {
            cases.push_back({name + (hi ? ".hi" : ".lo"),
                             [=](ComputeProgram& p, const AluInputs& in) {
                                 const Value r = p.Op(op, {u64_of(p, in.a, in.b), u64_of(p, in.b, in.c)});
                                 return hi ? high(p, r) : low(p, r);
                             },
                             [=](u32 a, u32 b, u32 c) -> Ref {
                                 // For a = 0xFFFFFFFF, b = 1, c = 0 IAdd64 adds 0x1FFFFFFFF and 1
                                 // to 0x200000000, so .lo expects 0 and .hi expects 2. This
                                 // catches a carry lost between the words.
                                 const u64 r = ref(x_of(a, b), x_of(b, c));
                                 return static_cast<u32>(hi ? r >> 32 : r);
                             }});
        }
    };
    binary("IAdd64", Opcode::IAdd64, [](u64 x, u64 y) { return x + y; });
    binary("ISub64", Opcode::ISub64, [](u64 x, u64 y) { return x - y; });
    binary("IMul64", Opcode::IMul64, [](u64 x, u64 y) { return x * y; });
    binary("BitwiseXor64", Opcode::BitwiseXor64, [](u64 x, u64 y) { return x ^ y; });
    // These opcodes take 64 bits but return a u32, so one case is enough and no half has to be
    // picked.
    const auto unary = [&](std::string name, Opcode op, std::function<u32(u64)> ref) {
        cases.push_back({name,
                         [=](ComputeProgram& p, const AluInputs& in) {
                             return p.Op(op, {u64_of(p, in.a, in.b)});
                         },
                         [=](u32 a, u32 b, u32) -> Ref { return ref(x_of(a, b)); }});
    };
    unary("BitCount64", Opcode::BitCount64, [](u64 x) { return static_cast<u32>(std::popcount(x)); });
    unary("FindUMsb64", Opcode::FindUMsb64,
          [](u64 x) { return x ? 63u - std::countl_zero(x) : 0xFFFFFFFFu; });
    unary("FindILsb64", Opcode::FindILsb64,
          [](u64 x) { return x ? static_cast<u32>(std::countr_zero(x)) : 0xFFFFFFFFu; });
    cases.push_back({"ShiftRightArithmetic64",
                     [=](ComputeProgram& p, const AluInputs& in) {
                         // Keeps the count below 64, the width of the operand; larger shifts are
                         // undefined in SPIR-V and in C++.
                         const Value count = p.Op(Opcode::BitwiseAnd32, {in.c, Value{u32{63}}});
                         return low(p, p.Op(Opcode::ShiftRightArithmetic64,
                                            {u64_of(p, in.a, in.b), count}));
                     },
                     [=](u32 a, u32 b, u32 c) -> Ref {
                         // Although just the low word is compared, large counts expose the sign
                         // fill: with b = 0x80000000 and a count of 63 the word is 0xFFFFFFFF,
                         // where a logical shift would leave 1.
                         return static_cast<u32>(static_cast<s64>(x_of(a, b)) >> (c & 63));
                     }});
    cases.push_back({"SLessThan64",
                     [=](ComputeProgram& p, const AluInputs& in) {
                         return p.Op(Opcode::SLessThan64,
                                     {u64_of(p, in.a, in.b), u64_of(p, in.b, in.c)});
                     },
                     [=](u32 a, u32 b, u32 c) -> Ref {
                         // The sign of x comes from b and that of y from c. With a = 0, b =
                         // 0xFFFFFFFF and c = 0, x is negative and y is 4294967295, so the answer
                         // is 1; an unsigned comparison would say 0.
                         return B(static_cast<s64>(x_of(a, b)) < static_cast<s64>(x_of(b, c)));
                     }});
    ExpectAllPass(TestSupport::RunAluCases(cases, TestSupport::EdgeTriples(IntEdges),
                                           TestSupport::LavapipeProfile()));
}

// Covers the 32-bit float opcodes. Inputs are skipped where the result is not fixed, such as the
// sign of a zero, or lies outside the range the case sets for itself.
TEST_F(ArithmeticVulkan, FloatOperations) {
    // The bit pattern of 2 * pi as f32. FPSin and FPCos take their argument in turns, not radians,
    // so the references scale it first: an input of 0.25 is a quarter turn with sine 1.
    const f32 two_pi = F(0x40C90FDB);
    // The comparison cases skip nothing, NaN included. Ordered ones must be false when an operand
    // is NaN, as C++ comparisons are, and unordered ones true, hence AnyNan in their references.
    // FPUnordNotEqual32 needs no such help because != is already true for NaN.
    std::vector<AluCase> cases{
        FloatOp("FPAbs32", Opcode::FPAbs32, 1, [](f32 a, f32, f32) { return Fl(std::fabs(a)); }),
        FloatOp("FPAdd32", Opcode::FPAdd32, 2, [](f32 a, f32 b, f32) { return Fl(a + b); }),
        FloatOp("FPSub32", Opcode::FPSub32, 2, [](f32 a, f32 b, f32) { return Fl(a - b); }),
        FloatOp("FPMul32", Opcode::FPMul32, 2, [](f32 a, f32 b, f32) { return Fl(a * b); }),
        FloatOp("FPDiv32", Opcode::FPDiv32, 2, [](f32 a, f32 b, f32) { return Fl(a / b); }),
        FloatOp("FPFma32", Opcode::FPFma32, 3,
                [](f32 a, f32 b, f32 c) { return Fl(std::fma(a, b, c)); }),
        FloatOp("FPMax32", Opcode::FPMax32, 2,
                [](f32 a, f32 b, f32) -> Ref {
                    // Which operand wins is not fixed when one is NaN or when zeros of opposite
                    // sign meet, so both situations are left out. A single zero against another
                    // number is still compared.
                    if (AnyNan(a, b) || (a == 0 && b == 0)) {
                        return {};
                    }
                    return Fl(std::max(a, b));
                }),
        FloatOp("FPMin32", Opcode::FPMin32, 2,
                [](f32 a, f32 b, f32) -> Ref {
                    if (AnyNan(a, b) || (a == 0 && b == 0)) {
                        return {};
                    }
                    return Fl(std::min(a, b));
                }),
        FloatOp("FPMedTri32", Opcode::FPMedTri32, 3,
                [](f32 a, f32 b, f32 c) -> Ref {
                    // Stricter than FPMax32 and FPMin32: one zero is enough to skip the triple,
                    // which avoids asking which zero a median of mixed signs should return.
                    if (AnyNan(a, b, c) || a == 0 || b == 0 || c == 0) {
                        return {};
                    }
                    return Fl(std::max(std::min(a, b), std::min(std::max(a, b), c)));
                }),
        FloatOp("FPNeg32", Opcode::FPNeg32, 1, [](f32 a, f32, f32) { return Ref{Bits(a) ^ 0x80000000u}; }),
        FloatOp("FPRecip32", Opcode::FPRecip32, 1, [](f32 a, f32, f32) { return Fl(1.0f / a); }),
        FloatOp("FPRecipSqrt32", Opcode::FPRecipSqrt32, 1,
                [](f32 a, f32, f32) -> Ref {
                    // Limits the check to positive finite inputs. NaN drops out too, because a > 0
                    // is false for it.
                    return a > 0 && !std::isinf(a) ? Fl(1.0f / std::sqrt(a)) : Ref{};
                },
                1e-5f),
        FloatOp("FPSqrt", Opcode::FPSqrt, 1,
                [](f32 a, f32, f32) -> Ref { return a >= 0 ? Fl(std::sqrt(a)) : Ref{}; }, 1e-6f),
        FloatOp("FPSin", Opcode::FPSin, 1,
                [two_pi](f32 a, f32, f32) -> Ref {
                    // Large arguments lose the fraction of a turn that decides the result, so they
                    // are skipped. The comparison also fails for NaN and the infinities. FPCos
                    // uses the same bound.
                    return std::fabs(a) <= 100 ? Fl(std::sin(two_pi * a)) : Ref{};
                },
                1e-3f),
        FloatOp("FPCos", Opcode::FPCos, 1,
                [two_pi](f32 a, f32, f32) -> Ref {
                    return std::fabs(a) <= 100 ? Fl(std::cos(two_pi * a)) : Ref{};
                },
                1e-3f),
        FloatOp("FPExp2", Opcode::FPExp2, 1,
                [](f32 a, f32, f32) -> Ref {
                    // The bound keeps the result a normal finite number: 2^100 and 2^-100 both fit
                    // into f32, while 2^128 would overflow.
                    return std::fabs(a) <= 100 ? Fl(std::exp2(a)) : Ref{};
                },
                1e-5f),
        FloatOp("FPLog2", Opcode::FPLog2, 1,
                [](f32 a, f32, f32) -> Ref {
                    // Zero and infinity would give infinite logarithms and negative numbers none,
                    // so just positive finite inputs are compared, within the tolerance.
                    return a > 0 && !std::isinf(a) ? Fl(std::log2(a)) : Ref{};
                },
                1e-5f),
        FloatOp("FPSaturate32", Opcode::FPSaturate32, 1,
                [](f32 a, f32, f32) -> Ref {
                    // The sign of a zero result is not fixed.
                    return std::isnan(a) || a == 0 ? Ref{} : Fl(std::clamp(a, 0.0f, 1.0f));
                }),
        FloatOp("FPRoundEven32", Opcode::FPRoundEven32, 1,
                [](f32 a, f32, f32) { return Fl(std::nearbyint(a)); }),
        FloatOp("FPFloor32", Opcode::FPFloor32, 1, [](f32 a, f32, f32) { return Fl(std::floor(a)); }),
        FloatOp("FPCeil32", Opcode::FPCeil32, 1, [](f32 a, f32, f32) { return Fl(std::ceil(a)); }),
        FloatOp("FPTrunc32", Opcode::FPTrunc32, 1, [](f32 a, f32, f32) { return Fl(std::trunc(a)); }),
        FloatOp("FPFract32", Opcode::FPFract32, 1,
                [](f32 a, f32, f32) -> Ref {
                    // The fraction is measured from the floor, so it is not negative: -2.5 gives
                    // -2.5 + 3 = 0.5. Very large values are skipped, as floats from 2^23 upwards
                    // have no fraction bits left.
                    return std::isfinite(a) && std::fabs(a) < 1e6f ? Fl(a - std::floor(a)) : Ref{};
                }),
        FloatOp("FPFrexpSig32", Opcode::FPFrexpSig32, 1,
                [](f32 a, f32, f32) -> Ref {
                    int e;
                    // The significand lies in [0.5, 1) by magnitude, so 3 splits into 0.75 and
                    // exponent 2. The exponent is dropped here and checked by the next case.
                    return std::isfinite(a) ? Fl(std::frexp(a, &e)) : Ref{};
                }),
        {"FPFrexpExp32",
         [](ComputeProgram& p, const AluInputs& in) { return p.Op(Opcode::FPFrexpExp32, {in.fa}); },
         [](u32 a, u32, u32) -> Ref {
             int e;
             std::frexp(F(a), &e);
             // The C library leaves the exponent unspecified for infinities and NaN, so e is used
             // for finite inputs alone: 100 is 0.78125 * 2^7 and gives 7.
             return std::isfinite(F(a)) ? Ref{static_cast<u32>(e)} : Ref{};
         }},
        {"FPLdexp",
         [](ComputeProgram& p, const AluInputs& in) {
             // Derives a small exponent from -7 to 8 from the low four bits of b's bit pattern.
             // For b = 1.0, which is 0x3F800000, those bits are 0 and the exponent is -7, so a = 3
             // gives 0.0234375.
             const Value e = p.Op(Opcode::ISub32,
                                  {p.Op(Opcode::BitwiseAnd32, {in.b, Value{u32{15}}}), Value{u32{7}}});
             return p.Op(Opcode::FPLdexp, {in.fa, e});
         },
         [](u32 a, u32 b, u32) -> Ref {
             // The cast to int comes before the subtraction; in u32 arithmetic 0 - 7 would wrap.
             return Fl(std::ldexp(F(a), static_cast<int>(b & 15) - 7));
         }},
        FloatOp("FPOrdLessThan32", Opcode::FPOrdLessThan32, 2,
                [](f32 a, f32 b, f32) { return B(a < b); }),
        FloatOp("FPUnordLessThan32", Opcode::FPUnordLessThan32, 2,
                [](f32 a, f32 b, f32) { return B(AnyNan(a, b) || a < b); }),
        FloatOp("FPOrdEqual32", Opcode::FPOrdEqual32, 2,
                [](f32 a, f32 b, f32) { return B(a == b); }),
        FloatOp("FPUnordNotEqual32", Opcode::FPUnordNotEqual32, 2,
                [](f32 a, f32 b, f32) { return B(a != b); }),
        FloatOp("FPOrdGreaterThanEqual32", Opcode::FPOrdGreaterThanEqual32, 2,
                [](f32 a, f32 b, f32) { return B(a >= b); }),
        FloatOp("FPUnordGreaterThan32", Opcode::FPUnordGreaterThan32, 2,
                [](f32 a, f32 b, f32) { return B(AnyNan(a, b) || a > b); }),
        FloatOp("FPIsNan32", Opcode::FPIsNan32, 1, [](f32 a, f32, f32) { return B(std::isnan(a)); }),
        FloatOp("FPIsInf32", Opcode::FPIsInf32, 1, [](f32 a, f32, f32) { return B(std::isinf(a)); }),
    };
    // Unlike the integer test, this one runs once, with the profile as LavapipeProfile() returns
    // it.
    ExpectAllPass(TestSupport::RunAluCases(cases, TestSupport::EdgeTriples(FloatEdges),
                                           TestSupport::LavapipeProfile()));
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
