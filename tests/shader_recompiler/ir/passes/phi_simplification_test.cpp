/*
 * Exercises PhiSimplificationPass on small hand-built IR graphs. The fixture lays out a diamond
 * whose branch depends on SCC; a test emits code into its blocks, puts phis at the top of a join
 * or loop block and calls Run, which orders the blocks, runs the pass and checks the use lists.
 * The tests then inspect the Inst pointers they kept for changed types, operands and use counts.
 * Two rewrites are covered: moving an operation shared by the phi operands to behind the phi, and
 * merging equal phis along with the ballots taken of them.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pools.h"
#include "support/ir_check.h"
#include "support/ir_evaluator.h"
#include "support/ir_program_fixture.h"

namespace Shader::Optimization {
namespace {

using namespace Shader::IR;

// entry -> (left | right) -> merge, and a self-looping header for loop cases.
class PhiSimplificationTest : public ::Shader::Test::IrProgramTest {
protected:
    PhiSimplificationTest() {
        entry = NewBlock();
        left = NewBlock();
        right = NewBlock();
        merge = NewBlock();
        // Branch order matters: the first successor is the one taken when the condition is true,
        // so SCC set leads to left and SCC clear to right.
        entry->AddBranch(left);
        entry->AddBranch(right);
        left->AddBranch(merge);
        right->AddBranch(merge);
        entry->SetBranchCondition(IREmitter{*entry}.ConditionRef(IREmitter{*entry}.GetScc()));
    }

    // Inserts at the start of the block, so phis stay ahead of code already emitted there and a
    // later phi lands before an earlier one. The type is given at creation because ops may be
    // empty, as when loop phis must refer to each other. Operands keep the order of ops, which is
    // what the Arg(0) and Arg(1) checks rely on.
    Inst* Phi(Block* block, Type type, std::initializer_list<std::pair<Block*, Value>> ops) {
        Inst* phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                            static_cast<u32>(type));
        for (const auto& [pred, value] : ops) {
            phi->AddPhiOperand(pred, value);
        }
        return phi;
    }

    // Call this once the edges are final, since the post order is computed here from entry and
    // blocks it cannot reach are left out.
    void Run() {
        program.post_order_blocks = PostOrder(entry);
        PhiSimplificationPass(program);
        CheckUses();
    }

    Block* entry;
    Block* left;
    Block* right;
    Block* merge;
};

TEST_F(PhiSimplificationTest, MovesBitCastOutOfPhi) {
    const F32 a = IREmitter{*left}.GetAttribute(Attribute::Param0);
    const U32 ca = IREmitter{*left}.BitCast<U32>(a);
    const F32 b = IREmitter{*right}.GetAttribute(Attribute::Param1);
    const U32 cb = IREmitter{*right}.BitCast<U32>(b);
    Inst* p = Phi(merge, Type::U32, {{left, Value{ca}}, {right, Value{cb}}});
    // The tag names a register holding the U32 value. Once the phi carries the F32 source instead,
    // the tag no longer applies, so it is expected to be cleared.
    p->SetTag(RegTag::Vector(2));
    IREmitter m{*merge};
    m.SetVectorReg(VectorReg{0}, U32{Value{p}});
    m.SetVectorReg(VectorReg{1}, m.IAdd(U32{Value{p}}, m.Imm32(1u)));
    Run();
    EXPECT_EQ(p->Type(), Type::F32);
    EXPECT_EQ(p->Tag().kind, RegTag::None);
    EXPECT_EQ(p->Arg(0), Value{a});
    EXPECT_EQ(p->Arg(1), Value{b});
    // Both former users now go through a single new cast, which leaves the phi with one use and
    // gives the cast two: the v0 write and the add.
    ASSERT_EQ(p->UseCount(), 1u);
    Inst* cast = p->Uses().front().user;
    EXPECT_EQ(cast->GetOpcode(), Opcode::BitCastU32F32);
    // The cast has to come directly after the phi, ahead of the instructions that now read it.
    EXPECT_EQ(&*std::next(merge->begin()), cast);
    EXPECT_EQ(cast->UseCount(), 2u);

    // Same results as before on both paths.
    for (const bool scc : {false, true}) {
        ::Shader::Test::LaneState lane;
        lane.scc = scc;
        lane.attributes[{Attribute::Param0, 0}] = 1.5f;
        lane.attributes[{Attribute::Param1, 0}] = -2.0f;
        ::Shader::Test::IrEvaluator eval{lane};
        ASSERT_TRUE(eval.Run(program)) << eval.Error();
        // With SCC set, v0 is 0x3fc00000, the bits of 1.5f, and v1 is 0x3fc00001. The add works on
        // the integer bits, so a cast lost in the rewrite would show up here.
        const f32 expected = scc ? 1.5f : -2.0f;
        EXPECT_EQ(lane.vgpr[0], std::bit_cast<u32>(expected));
        EXPECT_EQ(lane.vgpr[1], std::bit_cast<u32>(expected) + 1);
    }
}

TEST_F(PhiSimplificationTest, LoopComponentMovesAsOne) {
    // header: p = Phi(cast(a) from entry, q from header); q = Phi(p from entry, cast(b) from header)
    Block* header = NewBlock();
    // Cuts the diamond's edges around entry so that header becomes its sole successor; left, right
    // and merge are then unreachable from entry.
    left->ImmSuccessors().clear();
    entry->ImmSuccessors().clear();
    left->ImmPredecessors().clear();
    right->ImmPredecessors().clear();
    entry->AddBranch(header);
    header->AddBranch(header);
    const U32 ca = IREmitter{*entry}.BitCast<U32>(IREmitter{*entry}.GetAttribute(Attribute::Param0));
    const U32 cb = IREmitter{*header}.BitCast<U32>(IREmitter{*header}.GetAttribute(Attribute::Param1));
    // Each phi is an operand of the other, so both must exist before either gets its operands.
    Inst* q = Phi(header, Type::U32, {});
    Inst* p = Phi(header, Type::U32, {});
    p->AddPhiOperand(entry, Value{ca});
    p->AddPhiOperand(header, Value{q});
    q->AddPhiOperand(entry, Value{p});
    q->AddPhiOperand(header, Value{cb});
    IREmitter{*header}.SetVectorReg(VectorReg{0}, U32{Value{q}});
    Run();
    // Neither phi could change type alone, because its other operand is a phi that would still be
    // U32. Both have to switch together, after which they refer to each other directly with no
    // cast between.
    EXPECT_EQ(p->Type(), Type::F32);
    EXPECT_EQ(q->Type(), Type::F32);
    EXPECT_EQ(p->Arg(1), Value{q});
    EXPECT_EQ(q->Arg(0), Value{p});
    EXPECT_EQ(p->UseCount(), 1u);
    // The uses of q are the operand in p and the one cast that feeds the v0 write.
    ASSERT_EQ(q->UseCount(), 2u);
}

TEST_F(PhiSimplificationTest, BlockedCases) {
    IREmitter l{*left};
    IREmitter r{*right};
    const Value vl = l.CompositeConstruct(l.GetM0(), l.GetM0(), l.GetM0(), l.GetM0());
    const Value vr = r.CompositeConstruct(r.GetM0(), r.GetM0(), r.GetM0(), r.GetM0());
    const struct {
        const char* name;
        Value a;
        Value b;
        // True when the operation is expected to move behind the phi, leaving the phi to merge the
        // operation's source values.
        bool moves;
    } cases[] = {
        {"extract same index", l.CompositeExtract(vl, 2), r.CompositeExtract(vr, 2), true},
        {"extract other index", l.CompositeExtract(vl, 2), r.CompositeExtract(vr, 3), false},
        {"immediate", l.BitCast<U32>(l.Imm32(1.0f)), Value{2u}, false},
        {"two arguments", l.IAdd(l.GetM0(), l.GetM0()), r.IAdd(r.GetM0(), r.GetM0()), false},
        {"inverse ballot", l.InverseBallot(l.Memtime()), r.InverseBallot(r.Memtime()), false},
        {"different ops", l.BitCast<U32>(l.Imm32(1.0f)), r.BitwiseNot(r.GetM0()), false},
    };
    std::vector<Inst*> phis;
    for (const auto& c : cases) {
        phis.push_back(Phi(merge, c.a.Type(), {{left, c.a}, {right, c.b}}));
        // Gives each phi a use in merge. INotEqual takes a U32 here, so the U1 phi of the inverse
        // ballot case is first turned into 1 or 0 by a Select.
        IREmitter{*merge}.Discard(IREmitter{*merge}.INotEqual(
            c.a.Type() == Type::U1 ? U32{IREmitter{*merge}.Select(U1{Value{phis.back()}},
                                                                 IREmitter{*merge}.Imm32(1u),
                                                                 IREmitter{*merge}.Imm32(0u))}
                                   : U32{Value{phis.back()}},
            IREmitter{*merge}.Imm32(0u)));
    }
    Run();
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A moved operation leaves its own source as the phi operand, so a changed Arg(0) is the
        // sign of a move.
        const bool moved = phis[i]->Arg(0) != cases[i].a;
        EXPECT_EQ(moved, cases[i].moves) << cases[i].name;
    }
}

TEST_F(PhiSimplificationTest, MergesIdenticalComponentsAndDuplicateBallots) {
    Block* header = NewBlock();
    merge->AddBranch(header);
    header->AddBranch(header);
    const U1 x = IREmitter{*merge}.GetScc();
    Inst* p = Phi(header, Type::U1, {});
    p->AddPhiOperand(merge, Value{x});
    // Each phi takes itself on the back edge, so p and q match only if their self references are
    // treated as equivalent.
    p->AddPhiOperand(header, Value{p});
    Inst* q = Phi(header, Type::U1, {});
    q->AddPhiOperand(merge, Value{x});
    q->AddPhiOperand(header, Value{q});
    IREmitter h{*header};
    const U64 b1 = h.Ballot(U1{Value{p}});
    const U64 b2 = h.Ballot(U1{Value{q}});
    h.SetVectorReg(VectorReg{0}, U32{h.CompositeExtract(h.UnpackUint2x32(h.IAdd(b1, b2)), 0)});
    // Different blocks or different immediates never merge.
    Inst* r = Phi(left, Type::U32, {{entry, Value{5u}}});
    Inst* s = Phi(right, Type::U32, {{entry, Value{5u}}});
    Inst* t = Phi(left, Type::U32, {{entry, Value{6u}}});
    IREmitter{*left}.SetVectorReg(VectorReg{2}, IREmitter{*left}.IAdd(U32{Value{r}}, U32{Value{t}}));
    IREmitter{*right}.SetVectorReg(VectorReg{3}, U32{Value{s}});
    Run();
    // The phi that was dropped keeps just its own back-edge operand as a use. Which of the two
    // survives is left open.
    const bool merged_into_p = q->UseCount() == 1;
    const bool merged_into_q = p->UseCount() == 1;
    EXPECT_TRUE(merged_into_p || merged_into_q);
    // One ballot of the merged value is left; the other was replaced by it.
    const bool one_void = (b1.Inst()->GetOpcode() == Opcode::Void) !=
                          (b2.Inst()->GetOpcode() == Opcode::Void);
    EXPECT_TRUE(one_void);
    // r and s share the value 5 but sit in different blocks, while r and t share a block but
    // differ in value. Any merge would move a use from one phi to another and break these counts.
    EXPECT_EQ(r->UseCount(), 1u);
    EXPECT_EQ(s->UseCount(), 1u);
    EXPECT_EQ(t->UseCount(), 1u);
}

TEST_F(PhiSimplificationTest, NoPhisDoesNothing) {
    IREmitter{*merge}.SetVectorReg(VectorReg{0}, IREmitter{*merge}.GetM0());
    // Counts the M0 read and the v0 write, so an instruction added or removed by the pass would be
    // noticed.
    const size_t before = merge->size();
    Run();
    EXPECT_EQ(merge->size(), before);
}

} // namespace
} // namespace Shader::Optimization
