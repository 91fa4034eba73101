/*
 * Exercises the IR's instruction and block primitives: operand and use-list bookkeeping, opcode
 * changes, fatal checks, post-order numbering, dominators and pool release. The instruction tests
 * append to one shared block, read use counts after each change, and have the block's use lists
 * checked again at teardown. The graph tests link blocks with AddBranch, take the list from
 * PostOrder and pass that list to ComputeDominators, so the three steps must run in this order.
 * Fatal checks run in a child process that has to exit with code 23 and print the expected
 * message.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "support/ir_check.h"

namespace Shader::IR {
namespace {

class IrInst : public testing::Test {
protected:
    // Inserting before end() appends, so instructions stand in call order and a returned pointer
    // can serve as an operand of later ones.
    Inst* Append(Opcode op, std::initializer_list<Value> args = {}) {
        return &*block.PrependNewInst(block.end(), op, args);
    }
    void TearDown() override {
        // Runs after each test of this fixture, so a use entry that disagrees with the operands
        // fails the test even when its own expectations hold.
        EXPECT_EQ(::Shader::Test::CheckUseLists({&block}), "");
    }

    // Declared before the block, which takes it at construction; members are destroyed in reverse
    // order, so the pool outlives the block.
    Common::ObjectPool<Inst> pool;
    Block block{pool};
};

TEST_F(IrInst, SetArgMovesUses) {
    Inst* a = Append(Opcode::UndefU32);
    Inst* b = Append(Opcode::UndefU32);
    // Only operand 1 refers to an instruction. The immediate in operand 0 registers no use, so a
    // ends up with exactly one.
    Inst* user = Append(Opcode::IAdd32, {Value{1u}, Value{a}});
    EXPECT_EQ(a->UseCount(), 1u);
    user->SetArg(1, Value{b});
    EXPECT_EQ(a->UseCount(), 0u);
    ASSERT_EQ(b->UseCount(), 1u);
    // A use names both the user and the operand index, not just the user.
    EXPECT_EQ(b->Uses().front(), (Use{user, 1}));
    // Writing the same value twice must leave one use: the old entry has to go each time a new one
    // is added, or a would count 2.
    user->SetArg(1, Value{a});
    user->SetArg(1, Value{a});
    EXPECT_EQ(a->UseCount(), 1u);
    EXPECT_EQ(b->UseCount(), 0u);
}

TEST_F(IrInst, ReplaceUsesWithRewritesEveryOperand) {
    Inst* a = Append(Opcode::UndefU32);
    Inst* b = Append(Opcode::UndefU32);
    // a fills both operands here and one in the INeg32 below, so three uses move over to b.
    Inst* user = Append(Opcode::IAdd32, {Value{a}, Value{a}});
    Inst* other = Append(Opcode::INeg32, {Value{a}});
    a->ReplaceUsesWith(Value{b});
    EXPECT_EQ(user->Arg(0), Value{b});
    EXPECT_EQ(user->Arg(1), Value{b});
    EXPECT_EQ(other->Arg(0), Value{b});
    EXPECT_EQ(b->UseCount(), 3u);
    // The replaced instruction becomes a Void without operands, so a no longer stands for a result
    // after this point.
    EXPECT_EQ(a->GetOpcode(), Opcode::Void);
    EXPECT_FALSE(a->HasUses());
    EXPECT_EQ(a->NumArgs(), 0u);

    // A result replaced by an immediate leaves no uses behind.
    b->ReplaceUsesWith(Value{9u});
    EXPECT_EQ(user->Arg(0), Value{9u});
    EXPECT_FALSE(b->HasUses());
}

TEST_F(IrInst, PhiOperands) {
    // These blocks are never linked to the fixture's block; they only label the phi's operands.
    Block pred1{pool};
    Block pred2{pool};
    Block pred3{pool};
    Inst* x = Append(Opcode::UndefU32);
    Inst* y = Append(Opcode::UndefU32);
    Inst* phi = Append(Opcode::Phi);
    // A phi has no fixed result type; Type() below gives back what is stored in the flags here.
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(&pred1, Value{x});
    phi->AddPhiOperand(&pred2, Value{y});
    phi->AddPhiOperand(&pred3, Value{x});
    EXPECT_EQ(phi->NumArgs(), 3u);
    EXPECT_EQ(phi->PhiBlock(2), &pred3);
    EXPECT_EQ(phi->Type(), Type::U32);
    EXPECT_TRUE(Value{phi}.IsPhi());
    // x came in through operands 0 and 2, and each operand counts on its own.
    EXPECT_EQ(x->UseCount(), 2u);
    EXPECT_EQ(::Shader::Test::CheckUseLists({&block}), "");

    // Operand 1 changes from y to x, so x goes from 2 uses to 3 and y from 1 to 0.
    phi->SetArg(1, Value{x});
    EXPECT_EQ(x->UseCount(), 3u);
    EXPECT_EQ(y->UseCount(), 0u);

    // Invalidate must release all three operand uses as well as turn the phi into Void.
    phi->Invalidate();
    EXPECT_EQ(x->UseCount(), 0u);
    EXPECT_EQ(phi->GetOpcode(), Opcode::Void);
}

TEST_F(IrInst, SideEffectsAndImmediates) {
    Inst* a = Append(Opcode::UndefU32);
    Inst* add = Append(Opcode::IAdd32, {Value{1u}, Value{2u}});
    Inst* add2 = Append(Opcode::IAdd32, {Value{1u}, Value{a}});
    EXPECT_TRUE(add->AreAllArgsImmediates());
    EXPECT_FALSE(add2->AreAllArgsImmediates());

    // False is expected for SetVectorRegister, SetScc, DataAppend and DataConsume as well as for
    // the loads, so the answer can't be read off an opcode's name.
    const struct {
        Opcode op;
        bool side_effects;
    } cases[] = {
        {Opcode::ConditionRef, true},        {Opcode::DebugPrint, true},
        {Opcode::EmitPrimitive, true},       {Opcode::WriteSharedU16, true},
        {Opcode::SharedAtomicCmpSwap64, true}, {Opcode::LoadSharedU64, false},
        {Opcode::SetAttribute, true},        {Opcode::SetTcsGenericAttribute, true},
        {Opcode::StoreBufferU8, true},       {Opcode::BufferAtomicFCmpSwap32, true},
        {Opcode::LoadBufferFormatF32, false}, {Opcode::ImageWrite, true},
        {Opcode::ImageAtomicCmpSwap32, true}, {Opcode::ImageRead, false},
        {Opcode::SetVectorRegister, false},  {Opcode::SetScc, false},
        {Opcode::DataAppend, false},         {Opcode::DataConsume, false},
        {Opcode::CubeFaceIndex, false},
    };
    for (const auto& c : cases) {
        // The instruction belongs to no block and has no operands set; the query has to work from
        // the opcode alone.
        Inst inst{c.op, 0};
        EXPECT_EQ(inst.MayHaveSideEffects(), c.side_effects) << NameOf(c.op);
    }
}

TEST_F(IrInst, CopyRegistersUses) {
    Inst* a = Append(Opcode::UndefU32);
    Inst* add = Append(Opcode::IAdd32, {Value{a}, Value{a}});
    add->SetFlags<u32>(0x55);
    Inst* copy = &*block.PrependNewInst(block.end(), *add);
    EXPECT_EQ(copy->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(copy->Flags<u32>(), 0x55u);
    // Two uses come from the original and two from the copy, which must register its own.
    EXPECT_EQ(a->UseCount(), 4u);
}

TEST_F(IrInst, ReplaceOpcodeFromPhi) {
    Inst* a = Append(Opcode::UndefU32);
    Inst* phi = Append(Opcode::Phi);
    phi->AddPhiOperand(&block, Value{a});
    // The operands are dropped while the instruction is still a phi; this releases a's use before
    // the opcode changes to one without operands.
    phi->ClearArgs();
    phi->ReplaceOpcode(Opcode::UndefU32);
    EXPECT_EQ(phi->NumArgs(), 0u);
    EXPECT_EQ(a->UseCount(), 0u);
}

TEST(IrInstDeathTest, Failures) {
    Common::ObjectPool<Inst> pool;
    Block block{pool};
    Inst* add = &*block.PrependNewInst(block.end(), Opcode::IAdd32, {Value{1u}, Value{2u}});
    Inst* phi = &*block.PrependNewInst(block.end(), Opcode::Phi);
    EXPECT_EXIT(Inst{*phi}, testing::ExitedWithCode(23), "Assertion Failed!\nCopying phi node");
    // IAdd32 takes operands 0 and 1, so 2 is the first index out of range.
    EXPECT_EXIT(add->SetArg(2, Value{1u}), testing::ExitedWithCode(23),
                "Unreachable code!\nOut of bounds argument index 2 in opcode IAdd32");
    EXPECT_EXIT((void)add->PhiBlock(0), testing::ExitedWithCode(23),
                "IAdd32 is not a Phi instruction");
    EXPECT_EXIT((void)phi->PhiBlock(0), testing::ExitedWithCode(23),
                "Out of bounds argument index 0 in phi instruction");
    EXPECT_EXIT((void)phi->AreAllArgsImmediates(), testing::ExitedWithCode(23),
                "Testing for all arguments are immediates on phi instruction");
    EXPECT_EXIT(add->ReplaceOpcode(Opcode::Phi), testing::ExitedWithCode(23),
                "Cannot transition into Phi");
    EXPECT_EXIT(block.PrependNewInst(block.end(), Opcode::FPFma32, {Value{1.f}, Value{2.f}}),
                testing::ExitedWithCode(23), "Invalid number of arguments 2 in FPFma32");
    Inst loose{Opcode::UndefU32, 0};
    EXPECT_EXIT((void)loose.GetParent(), testing::ExitedWithCode(23), "Assertion Failed!");

    Block target{pool};
    // This edge is added in the test process itself, so it is already in place when the child
    // repeats it.
    block.AddBranch(&target);
    EXPECT_EXIT(block.AddBranch(&target), testing::ExitedWithCode(23),
                "Successor already inserted");
    Block other{pool};
    // Only the predecessor side is filled in by hand. The successor check therefore passes and the
    // predecessor check is the one that stops.
    other.ImmPredecessors().push_back(&block);
    EXPECT_EXIT(block.AddBranch(&other), testing::ExitedWithCode(23),
                "Predecessor already inserted");
}

// Blocks for graph tests; edges in the order given.
class IrGraph : public testing::Test {
protected:
    Block* NewBlock() {
        // Each block lives in its own allocation, so pointers handed out earlier stay valid when
        // the vector grows.
        return blocks.emplace_back(std::make_unique<Block>(pool)).get();
    }

    Common::ObjectPool<Inst> pool;
    std::vector<std::unique_ptr<Block>> blocks;
};

TEST_F(IrGraph, Diamond) {
    Block* entry = NewBlock();
    Block* a = NewBlock();
    Block* b = NewBlock();
    Block* merge = NewBlock();
    entry->AddBranch(a);
    entry->AddBranch(b);
    a->AddBranch(merge);
    b->AddBranch(merge);
    const BlockList order = PostOrder(entry);
    // Successors are followed in the order they were added: merge finishes first by way of a, then
    // a, then b, and entry comes last. A block's number is its position in this list.
    EXPECT_EQ(order, (BlockList{merge, a, b, entry}));
    EXPECT_EQ(merge->PostOrderNumber(), 0u);
    EXPECT_EQ(entry->PostOrderNumber(), 3u);
    ComputeDominators(order);
    EXPECT_EQ(entry->ImmediateDominator(), entry);
    EXPECT_EQ(a->ImmediateDominator(), entry);
    EXPECT_EQ(b->ImmediateDominator(), entry);
    // merge can be reached through a or through b, so neither dominates it and the answer falls
    // back to entry.
    EXPECT_EQ(merge->ImmediateDominator(), entry);
}

TEST_F(IrGraph, Loop) {
    Block* entry = NewBlock();
    Block* header = NewBlock();
    Block* body = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(header);
    header->AddBranch(body);
    header->AddBranch(exit);
    // The back edge meets a header that is already being visited, so body finishes first.
    body->AddBranch(header);
    const BlockList order = PostOrder(entry);
    EXPECT_EQ(order, (BlockList{body, exit, header, entry}));
    ComputeDominators(order);
    EXPECT_EQ(header->ImmediateDominator(), entry);
    EXPECT_EQ(body->ImmediateDominator(), header);
    EXPECT_EQ(exit->ImmediateDominator(), header);
}

TEST_F(IrGraph, NestedLoopAndUnreachable) {
    Block* entry = NewBlock();
    Block* outer = NewBlock();
    Block* inner = NewBlock();
    Block* inner_body = NewBlock();
    Block* latch = NewBlock();
    Block* exit = NewBlock();
    Block* dead = NewBlock();
    entry->AddBranch(outer);
    outer->AddBranch(inner);
    outer->AddBranch(exit);
    inner->AddBranch(inner_body);
    inner->AddBranch(latch);
    inner_body->AddBranch(inner);
    latch->AddBranch(outer);
    // latch gets a predecessor that can't be reached from entry; the dominator pass must ignore it
    // for latch to keep inner.
    dead->AddBranch(latch);
    // An arbitrary number that must survive, showing that PostOrder leaves unreachable blocks
    // untouched.
    dead->SetPostOrderNumber(77);
    const BlockList order = PostOrder(entry);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order.back(), entry);
    EXPECT_EQ(dead->PostOrderNumber(), 77u);
    ComputeDominators(order);
    EXPECT_EQ(outer->ImmediateDominator(), entry);
    EXPECT_EQ(inner->ImmediateDominator(), outer);
    EXPECT_EQ(inner_body->ImmediateDominator(), inner);
    EXPECT_EQ(latch->ImmediateDominator(), inner);
    EXPECT_EQ(exit->ImmediateDominator(), outer);
    EXPECT_EQ(dead->ImmediateDominator(), nullptr);
}

TEST_F(IrGraph, SingleBlock) {
    Block* entry = NewBlock();
    const BlockList order = PostOrder(entry);
    ComputeDominators(order);
    EXPECT_EQ(entry->ImmediateDominator(), entry);
}

TEST(IrPools, ReleaseKeepsBlocksAndInstsConsistent) {
    Shader::Pools pools;
    // The second round allocates from pools that have already been released once.
    for (int round = 0; round < 2; ++round) {
        Block* block = pools.block_pool.Create(pools.inst_pool);
        block->AppendNewInst(Opcode::UndefU32, {});
        // The operand links two pooled instructions, so a live use exists when the contents are
        // released.
        block->AppendNewInst(Opcode::INeg32, {Value{&block->front()}});
        AbstractSyntaxNode node{};
        node.type = AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        EXPECT_EQ(node.data.block->size(), 2u);
        pools.ReleaseContents();
    }
}

} // namespace
} // namespace Shader::IR
