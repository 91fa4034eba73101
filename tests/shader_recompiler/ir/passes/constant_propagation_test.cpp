/*
 * Checks the constant propagation pass in three ways. The first group builds each code family
 * twice from the same inputs, folds one copy, runs both through the evaluator on equal lane states
 * and compares output registers and the discard flag, so a fold may change the code but not its
 * result. The shape tests instead look at the rewritten instructions, because a pass that folded
 * nothing would also pass the first group. The death tests expect the process to exit when a
 * constant operation has no defined result.
 */
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "support/ir_check.h"
#include "support/ir_evaluator.h"

namespace Shader::Optimization {
namespace {

using namespace Shader::IR;
using Test::Bits;
using Test::IrEvaluator;
using Test::LaneState;

// Inputs a case builds from: random immediates and the registers it reads.
struct Inputs {
    // Eight words per round. A 64-bit immediate takes two neighbouring words, so it can start at
    // index 6 at the latest.
    std::array<u32, 8> imm;
};

using Builder = std::function<void(IREmitter&, const Inputs&)>;

// One named case. Its builder runs twice per round, on the plain and on the folded block, so it
// has to emit the same code both times for the same Inputs.
struct Family {
    const char* name;
    Builder build;
};

// Reads a register that Check fills with random words. Its value is unknown while folding, so such
// operands test rewrites that need only part of the expression to be constant.
U32 In(IREmitter& ir, u32 index) {
    return ir.GetVectorReg(VectorReg{index});
}

F32 InF(IREmitter& ir, u32 index) {
    return ir.GetVectorReg<F32>(VectorReg{index});
}

// Stores a result where Check compares it, in v100 + index. A U64 fills two registers, so after a
// 64-bit result at index 4 the next free index is 6. Only v100 to v109 are compared, which limits
// index to 9, or 8 for a U64.
void Out(IREmitter& ir, u32 index, const Value& value) {
    switch (value.Type()) {
    case Type::U32:
        ir.SetVectorReg(VectorReg{100 + index}, U32{value});
        break;
    case Type::F32:
        ir.SetVectorReg(VectorReg{100 + index}, F32{value});
        break;
    case Type::U1:
        // True is stored as 7 and false as 3, so the two outcomes differ from each other and from
        // zero.
        ir.SetVectorReg(VectorReg{100 + index}, U32{ir.Select(U1{value}, ir.Imm32(7u), ir.Imm32(3u))});
        break;
    case Type::U64: {
        // Component 0 is the low word and goes to the lower register.
        const Value halves = ir.UnpackUint2x32(U64{value});
        ir.SetVectorReg(VectorReg{100 + index}, U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(VectorReg{101 + index}, U32{ir.CompositeExtract(halves, 1)});
        break;
    }
    default:
        // FAIL returns from the enclosing function without a value, so Out has to stay void.
        FAIL() << "no output for " << NameOf(value.Type());
    }
}

u32 Interesting(std::mt19937& rng) {
    static constexpr u32 EDGES[] = {0,          1,          2,          31,         32,
                                    33,         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF,
                                    0x3F800000, 0xBF800000, 0x7F800000, 0x7FC00000, 0x00800000};
    // About one draw in three comes from the table, since uniform random words would hardly ever
    // hit these values. It holds the numbers around a shift width of 32, the signed and unsigned
    // limits, and the float patterns for 1.0, -1.0, infinity, a quiet NaN and the smallest normal
    // number.
    if (rng() % 3 == 0) {
        return EDGES[rng() % std::size(EDGES)];
    }
    return static_cast<u32>(rng());
}

// Builds the same code twice, folds one copy and runs both on the same random lanes.
class ConstantPropagationTest : public testing::Test {
protected:
    void Check(const Family& family, int rounds = 64) {
        // The fixed seed makes a failing round come back with the same inputs on the next run.
        std::mt19937 rng{1234};
        for (int round = 0; round < rounds; ++round) {
            Inputs inputs;
            for (u32& v : inputs.imm) {
                v = Interesting(rng);
            }
            // Both blocks take their instructions from this pool. It is declared before them and
            // is therefore destroyed after them.
            Common::ObjectPool<Inst> pool;
            Block plain{pool};
            Block folded{pool};
            IREmitter plain_ir{plain};
            IREmitter folded_ir{folded};
            family.build(plain_ir, inputs);
            family.build(folded_ir, inputs);
            // Only the folded copy is handed to the pass; the plain one stays as the reference.
            BlockList list{&folded};
            ConstantPropagationPass(list);
            // Folding redirects arguments, so the use lists are compared with them before anything
            // runs. An empty string means that they agree.
            ASSERT_EQ(::Shader::Test::CheckUseLists({&folded}), "") << family.name;

            LaneState plain_state;
            for (u32& v : plain_state.vgpr) {
                v = Interesting(rng);
            }
            // The copy is taken after the registers are filled and before either run, so both
            // evaluators start from the same lane. Output registers that a family doesn't write
            // keep the same random word in both states and compare equal.
            LaneState folded_state = plain_state;
            IrEvaluator plain_eval{plain_state};
            IrEvaluator folded_eval{folded_state};
            ASSERT_TRUE(plain_eval.RunBlock(plain)) << family.name << ": " << plain_eval.Error();
            ASSERT_TRUE(folded_eval.RunBlock(folded)) << family.name << ": " << folded_eval.Error();
            for (u32 r = 100; r < 110; ++r) {
                ASSERT_EQ(plain_state.vgpr[r], folded_state.vgpr[r])
                    << family.name << " round " << round << " output v" << r;
            }
            ASSERT_EQ(plain_state.discarded, folded_state.discarded) << family.name;
        }
    }
};

TEST_F(ConstantPropagationTest, FoldsMatchUnfoldedEvaluation) {
    // The builders below capture these helpers by reference, which works because the families are
    // used only inside this test.
    const auto imm = [](IREmitter& ir, const Inputs& in, size_t i) { return ir.Imm32(in.imm[i]); };
    // Limits an immediate to the range 0 to limit - 1.
    const auto small = [](IREmitter& ir, const Inputs& in, size_t i, u32 limit) {
        return ir.Imm32(in.imm[i] % limit);
    };
    const auto imm64 = [](IREmitter& ir, const Inputs& in, size_t i) {
        // Word i becomes the high half and word i + 1 the low half. Widening has to come before
        // the shift, because shifting a 32-bit value by 32 is undefined.
        return ir.Imm64(u64{in.imm[i]} << 32 | in.imm[i + 1]);
    };
    // The division rows OR the divisor with 1, which keeps it from being zero. The pass ends the
    // process on a constant zero divisor, as the death test expects.
    const Family families[] = {
        {"isub", [&](IREmitter& ir, const Inputs& in) { Out(ir, 0, ir.ISub(imm(ir, in, 0), imm(ir, in, 1))); }},
        {"udiv", [&](IREmitter& ir, const Inputs& in) { Out(ir, 0, ir.IDiv(imm(ir, in, 0), ir.Imm32(in.imm[1] | 1), false)); }},
        {"umod", [&](IREmitter& ir, const Inputs& in) { Out(ir, 0, ir.IMod(imm(ir, in, 0), ir.Imm32(in.imm[1] | 1), false)); }},
        {"shifts", [&](IREmitter& ir, const Inputs& in) {
             // The limit is 64 rather than 32 so that amounts past the word width are covered too.
             // They wrap: 33 shifts by 1.
             Out(ir, 0, ir.ShiftLeftLogical(imm(ir, in, 0), small(ir, in, 1, 64)));
             Out(ir, 1, ir.ShiftRightLogical(imm(ir, in, 2), small(ir, in, 3, 64)));
             Out(ir, 2, ir.ShiftRightArithmetic(imm(ir, in, 4), small(ir, in, 5, 64)));
         }},
        {"fneg", [&](IREmitter& ir, const Inputs& in) { Out(ir, 0, ir.FPNeg(ir.Imm32(std::bit_cast<f32>(in.imm[0])))); }},
        {"u2f", [&](IREmitter& ir, const Inputs& in) { Out(ir, 0, ir.ConvertUToF(32, 32, imm(ir, in, 0))); }},
        {"umin umax", [&](IREmitter& ir, const Inputs& in) {
             Out(ir, 0, ir.UMin(imm(ir, in, 0), imm(ir, in, 1)));
             Out(ir, 1, ir.UMax(imm(ir, in, 2), imm(ir, in, 3)));
         }},
        {"compare32", [&](IREmitter& ir, const Inputs& in) {
             const U32 a = imm(ir, in, 0);
             // In rounds where this word is even, both operands are the same value. Two
             // independent random words would rarely be equal, and the equal outcome of the
             // comparisons would go nearly untested.
             const U32 b = in.imm[2] % 2 ? imm(ir, in, 1) : a;
             Out(ir, 0, ir.ILessThan(a, b, true));
             Out(ir, 1, ir.ILessThanEqual(a, b, false));
             Out(ir, 2, ir.IGreaterThan(a, b, false));
             Out(ir, 3, ir.IGreaterThanEqual(a, b, true));
             Out(ir, 4, ir.IEqual(a, b));
             Out(ir, 5, ir.INotEqual(a, b));
         }},
        {"compare64", [&](IREmitter& ir, const Inputs& in) {
             const U64 a = imm64(ir, in, 0);
             // The choice uses word 4 because words 0 to 3 already make up the two operands.
             const U64 b = in.imm[4] % 2 ? imm64(ir, in, 2) : a;
             Out(ir, 0, ir.ILessThan(a, b, true));
             Out(ir, 1, ir.ILessThanEqual(a, b, false));
             // The greater-than pair swaps signedness against the 32-bit family, which is unsigned
             // here and signed on the next line.
             Out(ir, 2, ir.IGreaterThan(a, b, true));
             Out(ir, 3, ir.IGreaterThanEqual(a, b, false));
             Out(ir, 4, ir.IEqual(a, b));
             Out(ir, 5, ir.INotEqual(a, b));
         }},
        {"bitwise", [&](IREmitter& ir, const Inputs& in) {
             Out(ir, 0, ir.BitwiseAnd(imm(ir, in, 0), imm(ir, in, 1)));
             Out(ir, 1, ir.BitwiseOr(imm(ir, in, 2), imm(ir, in, 3)));
             Out(ir, 2, ir.BitwiseXor(imm(ir, in, 4), imm(ir, in, 5)));
             Out(ir, 3, ir.BitwiseNot(imm(ir, in, 6)));
             Out(ir, 4, ir.BitwiseAnd(imm64(ir, in, 0), imm64(ir, in, 2)));
             // The 64-bit result above fills v104 and v105, so this one starts at index 6. Its
             // second operand uses words 6 and 7, the last ones.
             Out(ir, 6, ir.BitwiseOr(imm64(ir, in, 4), imm64(ir, in, 6)));
         }},
        {"bits", [&](IREmitter& ir, const Inputs& in) {
             Out(ir, 0, ir.BitReverse(imm(ir, in, 0)));
             Out(ir, 1, ir.BitCount(imm(ir, in, 1)));
             Out(ir, 2, ir.BitCount(imm64(ir, in, 2)));
         }},
        {"bitfield extract", [&](IREmitter& ir, const Inputs& in) {
             // Offset is 0 to 32 and count at most 32 - offset, so the field stays inside the
             // word. With offset 32 the modulus is 1 and the count becomes 0.
             const u32 offset = in.imm[1] % 33;
             const u32 count = in.imm[2] % (33 - offset);
             Out(ir, 0, ir.BitFieldExtract(imm(ir, in, 0), ir.Imm32(offset), ir.Imm32(count), false));
             // The pass leaves a signed extract of zero bits unfolded, so the count is raised to
             // at least 1 and the offset pulled back to make room. Offset 32 with count 0 becomes
             // offset 31 with count 1.
             const u32 scount = std::max(1u, count);
             const u32 soffset = std::min(offset, 32 - scount);
             Out(ir, 1, ir.BitFieldExtract(imm(ir, in, 3), ir.Imm32(soffset), ir.Imm32(scount), true));
         }},
        {"bitfield insert", [&](IREmitter& ir, const Inputs& in) {
             // Offsets stay below the width because the pass ends the process on an insert at 32.
             // Offset and count are independent, so a field may reach past the top: offset 28 with
             // count 8 has room for only 4 bits.
             Out(ir, 0, ir.BitFieldInsert(imm(ir, in, 0), imm(ir, in, 1), small(ir, in, 2, 32), small(ir, in, 3, 32)));
             Out(ir, 1, ir.BitFieldInsert(imm64(ir, in, 0), imm64(ir, in, 2), small(ir, in, 4, 64), small(ir, in, 5, 64)));
         }},
        {"add mul reassociate", [&](IREmitter& ir, const Inputs& in) {
             const U32 x = In(ir, 0);
             // The register sits between two constants. The pass may merge these into one, and
             // wrapping addition gives the same sum either way.
             Out(ir, 0, ir.IAdd(imm(ir, in, 0), ir.IAdd(x, imm(ir, in, 1))));
             Out(ir, 1, ir.IAdd(ir.IAdd(x, imm(ir, in, 2)), imm(ir, in, 3)));
             Out(ir, 2, ir.IMul(imm(ir, in, 4), ir.IMul(x, imm(ir, in, 5))));
             Out(ir, 3, ir.IAdd(x, ir.Imm32(0u)));
             // The factor is 0, 1 or 2, which covers the zero result, the identity and a product
             // that has to stay.
             Out(ir, 4, ir.IMul(x, ir.Imm32(in.imm[6] % 3)));
             Out(ir, 5, ir.IAdd(imm(ir, in, 6), imm(ir, in, 7)));
         }},
        {"logic", [&](IREmitter& ir, const Inputs& in) {
             const U1 x = ir.INotEqual(In(ir, 0), ir.Imm32(0u));
             const U1 k = ir.Imm1(in.imm[0] % 2);
             Out(ir, 0, ir.LogicalAnd(k, x));
             Out(ir, 1, ir.LogicalOr(x, k));
             Out(ir, 2, ir.LogicalNot(ir.LogicalNot(x)));
             Out(ir, 3, ir.LogicalNot(k));
             // Two constants around an unknown operand, the logical counterpart of the nested
             // additions.
             Out(ir, 4, ir.LogicalAnd(ir.LogicalAnd(x, k), ir.Imm1(in.imm[1] % 2)));
             Out(ir, 5, ir.Select(k, In(ir, 1), In(ir, 2)));
             // Selecting true or false on x is x itself, whichever lane value it has.
             Out(ir, 6, ir.Select(x, ir.Imm1(true), ir.Imm1(false)));
         }},
        {"bitcast and unpack", [&](IREmitter& ir, const Inputs& in) {
             Out(ir, 0, ir.BitCast<U32>(ir.BitCast<F32>(In(ir, 0))));
             Out(ir, 1, ir.BitCast<U32>(ir.Imm32(std::bit_cast<f32>(in.imm[0]))));
             Out(ir, 2, ir.PackUint2x32(ir.UnpackUint2x32(imm64(ir, in, 2))));
             const Value pair = ir.CompositeConstruct(In(ir, 1), In(ir, 2));
             Out(ir, 4, ir.PackUint2x32(pair));
             // The pair passes through a double and back, and component 1 must still hold the bits
             // of register 2.
             Out(ir, 6, U32{ir.CompositeExtract(ir.UnpackDouble2x32(ir.PackDouble2x32(pair)), 1)});
         }},
        {"half round trips", [&](IREmitter& ir, const Inputs& in) {
             // F32 -> F16 -> F32 loses bits and must not fold back to the input.
             const F32 f = ir.Imm32(std::bit_cast<f32>(in.imm[0]));
             Out(ir, 0, ir.FPConvert(32, ir.FPConvert(16, f)));
             Out(ir, 1, ir.FPConvert(32, ir.FPConvert(16, InF(ir, 0))));
             const F16 h = F16{ir.FPConvert(16, InF(ir, 1))};
             // The opposite order: a half holding a number widens without loss, so narrowing it
             // again gives the same half and the pair of conversions can go.
             Out(ir, 2, ir.FPConvert(32, ir.FPConvert(16, ir.FPConvert(32, h))));
         }},
        {"pack round trips", [&](IREmitter& ir, const Inputs& in) {
             using NF = AmdGpu::NumberFormat;
             const Value v4 = ir.CompositeConstruct(InF(ir, 0), InF(ir, 1), InF(ir, 2), InF(ir, 3));
             const U32 word = In(ir, 4);
             // Unpack(Pack(v)) quantises v.
             Out(ir, 0, F32{ir.CompositeExtract(ir.Unpack4x8(NF::Unorm, ir.Pack4x8(NF::Unorm, v4)), 0)});
             Out(ir, 1, F32{ir.CompositeExtract(ir.Unpack2_10_10_10(NF::Snorm, ir.Pack2_10_10_10(NF::Snorm, v4)), 3)});
             // Pack(Unpack(u)) is exact except for the signed-normalised minimum codes.
             Out(ir, 2, ir.Pack4x8(NF::Snorm, ir.Unpack4x8(NF::Snorm, ir.Imm32(0x80808080u | in.imm[0]))));
             Out(ir, 3, ir.Pack4x8(NF::Unorm, ir.Unpack4x8(NF::Unorm, word)));
             // Both halves hold the lowest code. -32768 / 32767 is clamped to -1.0, which packs as
             // 0x8001, so the word must not fold back to itself.
             Out(ir, 4, ir.Pack2x16(NF::Snorm, ir.Unpack2x16(NF::Snorm, ir.Imm32(0x80008000u))));
             Out(ir, 5, ir.Pack2x16(NF::Uint, ir.Unpack2x16(NF::Uint, word)));
         }},
        {"unpack constants", [&](IREmitter& ir, const Inputs& in) {
             using NF = AmdGpu::NumberFormat;
             // Denormal, negative, infinite and NaN halves among the random words.
             const U32 halves = ir.Imm32(in.imm[0] % 3 == 0 ? 0x80017C00u : in.imm[0]);
             // 0x80017C00 has positive infinity in its low half, which is component 0, and the
             // smallest negative denormal in its high half.
             Out(ir, 0, F32{ir.CompositeExtract(ir.Unpack2x16(NF::Float, halves), 0)});
             Out(ir, 1, F32{ir.CompositeExtract(ir.Unpack2x16(NF::Float, halves), 1)});
             Out(ir, 2, F32{ir.CompositeExtract(ir.Unpack2x16(NF::Unorm, imm(ir, in, 1)), 1)});
             Out(ir, 3, F32{ir.CompositeExtract(ir.Unpack2x16(NF::Snorm, imm(ir, in, 2)), 0)});
             Out(ir, 4, F32{ir.CompositeExtract(ir.Unpack4x8(NF::Unorm, imm(ir, in, 3)), 2)});
             Out(ir, 5, F32{ir.CompositeExtract(ir.Unpack4x8(NF::Snorm, imm(ir, in, 4)), 3)});
         }},
        {"composites", [&](IREmitter& ir, const Inputs& in) {
             const Value v = ir.CompositeConstruct(In(ir, 0), In(ir, 1), In(ir, 2), In(ir, 3));
             const Value w = ir.CompositeInsert(v, In(ir, 4), in.imm[0] % 4);
             // Insert and extract positions are drawn separately. With both at 2 the result is
             // register 4; an insert at 2 and an extract at 1 has to look past the insert and find
             // register 1.
             Out(ir, 0, U32{ir.CompositeExtract(w, in.imm[1] % 4)});
             // The outer insert never touches component 2, so the extract has to pass through it
             // to w. There component 2 is register 4 or register 2, depending on the first insert.
             Out(ir, 1, U32{ir.CompositeExtract(ir.CompositeInsert(w, In(ir, 5), In(ir, 6).IsEmpty() ? 0 : 1), 2)});
             const Value p = ir.CompositeConstruct(In(ir, 7), In(ir, 8));
             const Value same = ir.CompositeConstruct(ir.CompositeExtract(p, 0), ir.CompositeExtract(p, 1));
             // Both components come from p but in the wrong order. Replacing this by p, as is
             // right for the pair above, would exchange the halves of the packed result.
             const Value swapped = ir.CompositeConstruct(ir.CompositeExtract(p, 1), ir.CompositeExtract(p, 0));
             Out(ir, 2, ir.PackUint2x32(same));
             Out(ir, 4, ir.PackUint2x32(swapped));
             const Value f = ir.CompositeConstruct(InF(ir, 0), InF(ir, 1), InF(ir, 2));
             Out(ir, 6, F32{ir.CompositeExtract(f, 2)});
         }},
        {"ballot and discard", [&](IREmitter& ir, const Inputs& in) {
             const U1 x = ir.INotEqual(In(ir, 0), ir.Imm32(0u));
             // Taking a lane's own bit back out of the ballot gives the lane's condition again.
             Out(ir, 0, ir.InverseBallot(ir.Ballot(x)));
             // A mask of all ones or all zeros has the same bit for every lane, so the answer is
             // constant.
             Out(ir, 1, ir.InverseBallot(ir.Imm64(in.imm[0] % 2 ? ~u64{0} : u64{0})));
             ir.Discard(ir.Imm1(in.imm[1] % 2));
         }},
    };
    for (const Family& family : families) {
        // A failed ASSERT leaves only Check, so the loop goes on with the next family.
        Check(family);
    }
}

// The folds that must happen, by shape.
class ConstantPropagationShapes : public testing::Test {
protected:
    void Fold() {
        BlockList list{&block};
        ConstantPropagationPass(list);
        EXPECT_EQ(::Shader::Test::CheckUseLists({&block}), "");
    }

    // Members are constructed in the order of declaration: the block needs the pool and the
    // emitter needs the block.
    Common::ObjectPool<Inst> pool;
    Block block{pool};
    IREmitter ir{block};
};

TEST_F(ConstantPropagationShapes, Reassociation) {
    const U32 x = ir.GetVectorReg(VectorReg{0});
    const U32 inner = ir.IAdd(x, ir.Imm32(7u));
    // 5 + (x + 7) has to become x + 12. The instruction is rewritten in place, so the old handle
    // still leads to it after the pass.
    const U32 outer = ir.IAdd(ir.Imm32(5u), inner);
    const U32 swapped = ir.IAdd(ir.Imm32(5u), ir.GetVectorReg(VectorReg{1}));
    ir.SetVectorReg(VectorReg{2}, outer);
    ir.SetVectorReg(VectorReg{3}, swapped);
    Fold();
    EXPECT_EQ(outer.Inst()->Arg(0), Value{x});
    EXPECT_EQ(outer.Inst()->Arg(1), Value{12u});
    // With nothing to merge, the constant still moves to the second argument. The reassociation
    // above relies on finding it in a known place.
    EXPECT_TRUE(swapped.Inst()->Arg(0).IsInst());
    EXPECT_EQ(swapped.Inst()->Arg(1), Value{5u});
}

TEST_F(ConstantPropagationShapes, ImmediateResults) {
    // Some traces: shifting by 33 acts as 1 and gives 2; the signed 4-bit field 0xF at offset 4
    // sign-extends to all ones; inserting 0x1F into 4 bits keeps 0xF, which lands at bit 4 as
    // 0xF0; and 0xFFFFFFFF doesn't fit a float's mantissa and rounds up to 2^32.
    const struct {
        U32 value;
        u32 expected;
    } cases[] = {
        {ir.ShiftLeftLogical(ir.Imm32(1u), ir.Imm32(33u)), 2},
        {ir.ShiftRightArithmetic(ir.Imm32(0x80000000u), ir.Imm32(31u)), 0xFFFFFFFF},
        {ir.BitFieldExtract(ir.Imm32(0x12345678u), ir.Imm32(0u), ir.Imm32(32u)), 0x12345678},
        {ir.BitFieldExtract(ir.Imm32(0xF0000000u), ir.Imm32(28u), ir.Imm32(4u)), 0xF},
        {ir.BitFieldExtract(ir.Imm32(0xF0000000u), ir.Imm32(28u), ir.Imm32(0u)), 0},
        {ir.BitFieldExtract(ir.Imm32(0xF0u), ir.Imm32(4u), ir.Imm32(4u), true), 0xFFFFFFFF},
        {U32{ir.BitFieldInsert(ir.Imm32(0u), ir.Imm32(0x1Fu), ir.Imm32(4u), ir.Imm32(4u))}, 0xF0},
        {ir.BitCast<U32>(F32{ir.FPNeg(ir.Imm32(0.0f))}), 0x80000000},
        {ir.BitCast<U32>(F32{ir.ConvertUToF(32, 32, ir.Imm32(0xFFFFFFFFu))}), 0x4F800000},
    };
    // A fold to an immediate replaces the value in its users and not in the handles kept in cases.
    // Each value therefore gets a ConditionRef at the end of the block, whose argument shows what
    // it became.
    std::vector<Inst*> holders;
    for (const auto& c : cases) {
        holders.push_back(&*block.PrependNewInst(block.end(), Opcode::ConditionRef, {c.value}));
    }
    Fold();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(holders[i]->Arg(0), Value{cases[i].expected}) << i;
    }
}

// The unsigned field would end at bit 120 of a 32-bit word, and the signed one has no bit to
// extend from. Neither is folded, while the unsigned zero-length extract in the previous test
// gives 0.
TEST_F(ConstantPropagationShapes, OutOfRangeExtractsStay) {
    const U32 u = ir.BitFieldExtract(ir.Imm32(5u), ir.Imm32(20u), ir.Imm32(100u));
    const U32 s = ir.BitFieldExtract(ir.Imm32(5u), ir.Imm32(0u), ir.Imm32(0u), true);
    Fold();
    EXPECT_EQ(u.Inst()->GetOpcode(), Opcode::BitFieldUExtract);
    EXPECT_EQ(s.Inst()->GetOpcode(), Opcode::BitFieldSExtract);
}

TEST_F(ConstantPropagationShapes, UnpackOfImmediateEmitsConstruct) {
    const Value unpacked = ir.UnpackUint2x32(ir.Imm64(u64{0x11111111} << 32 | 0x22222222));
    Inst* holder = &*block.PrependNewInst(block.end(), Opcode::ConditionRef, {unpacked});
    Fold();
    const Value folded = holder->Arg(0);
    ASSERT_TRUE(folded.IsInst());
    EXPECT_EQ(folded.Inst()->GetOpcode(), Opcode::CompositeConstructU32x2);
    // The low word comes first in the pair.
    EXPECT_EQ(folded.Inst()->Arg(0), Value{0x22222222u});
    EXPECT_EQ(folded.Inst()->Arg(1), Value{0x11111111u});
    // The new construct stands directly before the old unpack, so it is defined ahead of every
    // user of that result.
    EXPECT_EQ(std::next(Block::InstructionList::s_iterator_to(*folded.Inst())),
              Block::InstructionList::s_iterator_to(*unpacked.Inst()));
}

// No unpack of a constant reaches the driver, which may fold it wrong.
TEST_F(ConstantPropagationShapes, UnpackOfAConstantHalfPairIsAConstantPair) {
    // As half floats 0x3c00 is 1.0 and 0x3800 is 0.5; the low half becomes component 0.
    const Value unpacked = ir.Unpack2x16(AmdGpu::NumberFormat::Float, ir.Imm32(0x38003c00u));
    Inst* holder = &*block.PrependNewInst(block.end(), Opcode::ConditionRef, {unpacked});
    Fold();
    const Value folded = holder->Arg(0);
    ASSERT_TRUE(folded.IsInst());
    EXPECT_EQ(folded.Inst()->GetOpcode(), Opcode::CompositeConstructF32x2);
    EXPECT_EQ(folded.Inst()->Arg(0), Value{1.0f});
    EXPECT_EQ(folded.Inst()->Arg(1), Value{0.5f});
}

TEST_F(ConstantPropagationShapes, DiscardAndPhi) {
    ir.Discard(ir.Imm1(false));
    // The pointer is taken straight after emitting, while the discard is still the last
    // instruction.
    Inst* const gone = &block.back();
    ir.Discard(ir.Imm1(true));
    Inst* const kept = &block.back();
    Inst* const phi = &*block.PrependNewInst(block.begin(), Opcode::Phi, {}, 
                                              static_cast<u32>(Type::U32));
    phi->AddPhiOperand(&block, Value{1u});
    phi->AddPhiOperand(&block, Value{1u});
    Fold();
    EXPECT_EQ(gone->GetOpcode(), Opcode::Void);
    EXPECT_EQ(kept->GetOpcode(), Opcode::Discard);
    // A discard whose condition is constantly true becomes the unconditional form, which takes no
    // argument.
    EXPECT_EQ(kept->NumArgs(), 0u);
    // Both operands are the same immediate, yet this pass leaves the phi in place.
    EXPECT_EQ(phi->GetOpcode(), Opcode::Phi);
}

TEST(ConstantPropagationDeathTest, InternalErrors) {
    const struct {
        std::function<void(IREmitter&)> build;
        // Matched as a regular expression against the child's error output, hence the escaped
        // parentheses in the last case.
        const char* message;
    } cases[] = {
        {[](IREmitter& ir) { (void)ir.IDiv(ir.Imm32(1u), ir.Imm32(0u)); }, "Folding UDiv32 with divisor 0"},
        {[](IREmitter& ir) { (void)ir.IMod(ir.Imm32(1u), ir.Imm32(0u)); }, "Folding UMod32 with modulo 0"},
        {[](IREmitter& ir) { (void)ir.BitFieldInsert(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(32u), ir.Imm32(1u)); },
         "Undefined result in BitFieldInsert32\\(1, 2, 32, 1\\)"},
    };
    for (const auto& c : cases) {
        // The block runs in a child process. If the pass returned normally, _Exit(0) would end the
        // child with status 0, which doesn't match the expected 23.
        EXPECT_EXIT(
            {
                Common::ObjectPool<Inst> pool;
                Block block{pool};
                IREmitter ir{block};
                c.build(ir);
                BlockList list{&block};
                ConstantPropagationPass(list);
                std::_Exit(0);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace Shader::Optimization
