/*
 * Tests the passes that turn register reads and writes into SSA values, repair SSA form after an
 * edit, and remove dead code, and then the writing of program dumps to disk. Most tests build
 * blocks and edges by hand, call Finish to compute the post order, run a pass and compare the
 * address-free dump text or evaluate the program. Repair works in two stages: SsaRepairPass routes
 * a badly placed use through a virtual register, and a second SsaRewritePass turns that register
 * back into phis. The dump tests run in child processes, because the settings involved are read
 * once per process.
 */
#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "support/ir_check.h"
#include "support/ir_program_fixture.h"
#include "support/ir_evaluator.h"

namespace Shader::Optimization {
namespace {

using namespace Shader::IR;

// A program under construction: blocks in order, edges added by the test.
class SsaTest : public ::Shader::Test::IrProgramTest {
protected:
    // Takes the first block created as the entry. Call it after the last edge is added and before
    // a pass runs, since the passes work from this order.
    void Finish() {
        program.post_order_blocks = PostOrder(program.blocks.front());
    }

    // The dump without instruction addresses.
    std::string Dump() const {
        // Matches a bracketed address of 16 hex digits and the space after it. Addresses change
        // from run to run, so they must go before the text can be compared.
        static const std::regex address{R"(\[[0-9a-f]{16}\] )"};
        return std::regex_replace(DumpProgramText(program), address, "");
    }

    // entry -> then -> merge and entry -> merge on SCC; `then` defines v0 + 4. Rewritten to SSA;
    // returns the merge block and the arm's definition.
    std::pair<Block*, U32> RewrittenOneArm() {
        Block* entry = NewBlock();
        Block* then = NewBlock();
        Block* merge = NewBlock();
        entry->AddBranch(then);
        // This edge is added before the one from then, so entry is predecessor 0 of merge and then
        // is predecessor 1. Phi operands in merge follow that order.
        entry->AddBranch(merge);
        then->AddBranch(merge);
        IREmitter e{*entry};
        entry->SetBranchCondition(e.ConditionRef(e.GetScc()));
        IREmitter t{*then};
        // Nothing writes v0, so the rewrite turns this read into an undefined value and the add
        // remains as a definition that reaches only part of the graph.
        const U32 defined_in_arm = t.IAdd(t.GetVectorReg(VectorReg{0}), t.Imm32(4u));
        Finish();
        SsaRewritePass(program);
        return {merge, defined_in_arm};
    }
};

TEST_F(SsaTest, UndefinedRead) {
    Block* entry = NewBlock();
    IREmitter ir{*entry};
    ir.SetVectorReg(VectorReg{1}, ir.GetVectorReg(VectorReg{3}));
    Finish();
    SsaRewritePass(program);
    CheckUses();
    // A read with no earlier write becomes an undef at the top of the entry block, and the old
    // read is left behind as Void. Instruction numbers start after the block numbers: one block
    // here gives %2, four blocks in the next test give %5.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%2     = UndefU32 (uses: 1)\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR1, %2\n"
                      "\n");
}

TEST_F(SsaTest, Diamond) {
    Block* entry = NewBlock();
    Block* left = NewBlock();
    Block* right = NewBlock();
    Block* merge = NewBlock();
    entry->AddBranch(left);
    entry->AddBranch(right);
    left->AddBranch(merge);
    right->AddBranch(merge);
    // Only entry writes v0, so both paths carry the same value and merge should use the constant 9
    // directly, without a phi. SCC differs between the arms and does need one.
    IREmitter{*entry}.SetVectorReg(VectorReg{0}, IREmitter{*entry}.Imm32(9u));
    IREmitter{*left}.SetScc(IREmitter{*left}.Imm1(true));
    IREmitter{*right}.SetScc(IREmitter{*right}.Imm1(false));
    IREmitter m{*merge};
    m.SetVectorReg(VectorReg{1}, U32{m.Select(m.GetScc(), m.GetVectorReg(VectorReg{0}),
                                             m.Imm32(0u))});
    Finish();
    SsaRewritePass(program);
    CheckUses();
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         SetVectorRegister VGPR0, #9\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "         SetScc #true\n"
                      "\n"
                      "Block $2 predecessors [$0]\n"
                      "         SetScc #false\n"
                      "\n"
                      "Block $3 predecessors [$1, $2]\n"
                      "%5     = Phi [ #true, {Block $1} ], [ #false, {Block $2} ] (uses: 1) "
                      "(tag: SCC) (scc0)\n"
                      "         Void\n"
                      "         Void\n"
                      "%6     = SelectU32 %5, #9, #0 (uses: 1)\n"
                      "         SetVectorRegister VGPR1, %6\n"
                      "\n");
    // The phi is the first instruction of merge and takes the type of the register it stands for,
    // U1 for SCC.
    EXPECT_EQ(merge->front().Type(), Type::U1);
}

TEST_F(SsaTest, LoopKeepsPhiAndDropsTrivialOne) {
    Block* entry = NewBlock();
    Block* header = NewBlock();
    Block* body = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(header);
    header->AddBranch(body);
    header->AddBranch(exit);
    body->AddBranch(header);
    IREmitter e{*entry};
    e.SetVectorReg(VectorReg{0}, e.Imm32(1u));
    IREmitter h{*header};
    const U32 counter = h.GetVectorReg(VectorReg{0});
    // In the loop this read could only give a phi of the undef from entry and of itself. Such a
    // phi has one real value, so it has to collapse to the undef placed in entry.
    const U32 never_written = h.GetVectorReg(VectorReg{5});
    header->SetBranchCondition(h.ConditionRef(h.ILessThan(counter, never_written, false)));
    IREmitter b{*body};
    b.SetVectorReg(VectorReg{0}, b.IAdd(b.GetVectorReg(VectorReg{0}), b.Imm32(1u)));
    IREmitter x{*exit};
    x.SetVectorReg(VectorReg{9}, x.GetVectorReg(VectorReg{0}));
    Finish();
    SsaRewritePass(program);
    CheckUses();
    // The phi for v0 stays, as it joins 1 from entry with the incremented value from body. Its
    // three uses are the compare, the add and the v9 write in exit.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%5     = UndefU32 (uses: 1)\n"
                      "         SetVectorRegister VGPR0, #1\n"
                      "\n"
                      "Block $1 predecessors [$0, $2]\n"
                      "%6     = Phi [ #1, {Block $0} ], [ %7, {Block $2} ] (uses: 3) "
                      "(tag: VGPR0) (scc0)\n"
                      "         Void\n"
                      "         Void\n"
                      "%8     = ULessThan32 %6, %5 (uses: 1)\n"
                      "%9     = ConditionRef %8 (uses: 0)\n"
                      "\n"
                      "Block $2 predecessors [$1]\n"
                      "         Void\n"
                      "%7     = IAdd32 %6, #1 (uses: 2)\n"
                      "         SetVectorRegister VGPR0, %7\n"
                      "\n"
                      "Block $3 predecessors [$1]\n"
                      "         Void\n"
                      "         SetVectorRegister VGPR9, %6\n"
                      "\n");

    // The loop counts 1, 2, 3 ... until it reaches the undefined bound (0 here): one pass.
    ::Shader::Test::LaneState lane;
    ::Shader::Test::IrEvaluator eval{lane};
    ASSERT_TRUE(eval.Run(program)) << eval.Error();
    // The compare 1 < 0 fails on the first visit to header, so body never runs and v9 receives the
    // starting value 1.
    EXPECT_EQ(lane.vgpr[9], 1u);
}

TEST_F(SsaTest, RepairRoutesUndominatedUseThroughVirtualRegister) {
    // Needs a program already in SSA form, since the repair concerns direct uses of values and not
    // register reads.
    const auto [merge, defined_in_arm] = RewrittenOneArm();
    // An edit made after the first rewrite: a use the definition no longer dominates.
    IREmitter m{*merge};
    m.SetAttribute(Attribute::RenderTarget0, m.BitCast<F32>(defined_in_arm));
    SsaRepairPass(program);
    CheckUses();
    // The repair stores the value right after its definition and loads it back in merge. No phi
    // exists yet, and the entry path has no store at all, so the program needs another rewrite.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%4     = UndefU32 (uses: 1)\n"
                      "%5     = UndefU1 (uses: 1)\n"
                      "         Void\n"
                      "%6     = ConditionRef %5 (uses: 0)\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "         Void\n"
                      "%7     = IAdd32 %4, #4 (uses: 1)\n"
                      "         SetVirtualRegister REG0_U32, %7\n"
                      "\n"
                      "Block $2 predecessors [$0, $1]\n"
                      "%8     = GetVirtualRegister REG0_U32 (uses: 1)\n"
                      "%9     = BitCastF32U32 %8 (uses: 1)\n"
                      "         SetAttribute RenderTarget0, %9, #0\n"
                      "\n");
    SsaRewritePass(program);
    // The rewrite leaves the virtual register store and Void placeholders in place; this pass
    // clears them so that the text below shows just the live code.
    DeadCodeEliminationPass(program);
    CheckUses();
    // The entry path never stored REG0_U32, so the phi takes a fresh undef, %4, from block 0. It
    // is separate from %5, the undef that replaced the v0 read.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%4     = UndefU32 (uses: 1)\n"
                      "%5     = UndefU32 (uses: 1)\n"
                      "%6     = UndefU1 (uses: 1)\n"
                      "%7     = ConditionRef %6 (uses: 0)\n"
                      "\n"
                      "Block $1 predecessors [$0]\n"
                      "%8     = IAdd32 %5, #4 (uses: 1)\n"
                      "\n"
                      "Block $2 predecessors [$0, $1]\n"
                      "%9     = Phi [ %4, {Block $0} ], [ %8, {Block $1} ] (uses: 1) "
                      "(tag: REG0_U32) (scc0)\n"
                      "%10    = BitCastF32U32 %9 (uses: 1)\n"
                      "         SetAttribute RenderTarget0, %10, #0\n"
                      "\n");
}

TEST_F(SsaTest, RepairThenRewriteMergesValueAndUndef) {
    const auto [merge, defined_in_arm] = RewrittenOneArm();
    IREmitter m{*merge};
    // Inserting before end() appends the store to merge, where it uses the arm's value even though
    // entry can reach merge without passing through then.
    Inst* store = &*merge->PrependNewInst(merge->end(), Opcode::StoreBufferU32,
                                          {Value{0u}, Value{0u}, defined_in_arm});
    SsaRepairPass(program);
    SsaRewritePass(program);
    CheckUses();
    // The store itself is kept and only its operand is replaced, so the pointer taken before the
    // passes can still be used here.
    const Value stored = store->Arg(2);
    ASSERT_TRUE(stored.IsPhi());
    Inst* phi = stored.Inst();
    ASSERT_EQ(phi->NumArgs(), 2u);
    // Operand 0 belongs to the edge from entry, where the value was never computed, and operand 1
    // to the edge from then.
    EXPECT_EQ(phi->Arg(0).Inst()->GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(phi->Arg(1), Value{defined_in_arm});
    EXPECT_EQ(phi->Type(), Type::U32);
}

TEST_F(SsaTest, GotoAndVirtualVariablesThroughLoop) {
    Block* entry = NewBlock();
    Block* header = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(header);
    header->AddBranch(header);
    header->AddBranch(exit);
    IREmitter e{*entry};
    const VirtualReg reg{0, Type::U32};
    e.SetVirtualReg(reg, e.Imm32(0u));
    e.SetGotoVariable(3, e.Imm1(true));
    IREmitter h{*header};
    const U32 value = U32{h.GetVirtualReg(reg)};
    const U32 next = h.IAdd(value, h.Imm32(3u));
    h.SetVirtualReg(reg, next);
    // Reads the variable before it is overwritten below, so the branch sees the value from the
    // previous pass: true the first time, false the second.
    const U1 go = h.GetGotoVariable(3);
    h.SetGotoVariable(3, h.Imm1(false));
    header->SetBranchCondition(h.ConditionRef(go));
    IREmitter x{*exit};
    x.SetVectorReg(VectorReg{7}, U32{x.GetVirtualReg(reg)});
    Finish();
    SsaRewritePass(program);
    CheckUses();
    ::Shader::Test::LaneState lane;
    ::Shader::Test::IrEvaluator eval{lane};
    ASSERT_TRUE(eval.Run(program)) << eval.Error();
    // The first pass adds 3 to 0 and loops because the goto variable was true; the second adds 3
    // to 3 and leaves. A result of 3 would mean the branch had used the newly written false.
    EXPECT_EQ(lane.vgpr[7], 6u);
}

// A virtual register of type F64 must stop the process with a message rather than be rewritten.
// The body runs in a child process and builds its own pools, declared before the program so that
// they outlive it. The result of the read is unused: the read alone has to trigger the error.
TEST(SsaDeathTest, UnknownVirtualRegisterType) {
    EXPECT_EXIT(
        {
            Pools pools;
            Info info;
            Program program{info};
            Block* entry = pools.block_pool.Create(pools.inst_pool);
            program.blocks.push_back(entry);
            IREmitter ir{*entry};
            (void)ir.GetVirtualReg(VirtualReg{0, Type::F64});
            program.post_order_blocks = PostOrder(entry);
            SsaRewritePass(program);
        },
        testing::ExitedWithCode(23), "Unknown virtual reg type F64");
}

// Adds nothing to the SSA fixture and exists to group the dead code tests under their own suite
// name.
class DceTest : public SsaTest {};

TEST_F(DceTest, RemovesDeadCodeKeepsRootsAndCounters) {
    Block* entry = NewBlock();
    Block* loop = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(loop);
    loop->AddBranch(loop);
    loop->AddBranch(exit);
    IREmitter e{*entry};
    const U32 a = e.GetM0();
    // Removal must work back along the chain: the unused add frees the negation, which in turn
    // frees the M0 read.
    const U32 b = e.INeg(a);
    (void)e.IAdd(b, b);                      // dead chain
    const U32 counter = e.DataAppend(e.Imm32(16u)); // unused, but updates memory
    (void)counter;
    // Kept through its users: the multiply feeds the compare, the compare feeds the ConditionRef,
    // and that one stays although its own use count is 0.
    const U32 kept = e.IMul(e.GetVccLo(), e.Imm32(3u));
    entry->SetBranchCondition(e.ConditionRef(e.IEqual(kept, e.Imm32(0u))));
    // Expected to disappear, because register writes do not count as roots for this pass.
    e.SetVectorReg(VectorReg{0}, e.Imm32(1u));
    // Two phis feeding each other and nothing else.
    Inst* p = &*loop->PrependNewInst(loop->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    Inst* q = &*loop->PrependNewInst(loop->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    // Moves q from the end of the block to the front, ahead of p. The erase has to be a mere
    // unlinking, as q is linked in again on the next line.
    loop->Instructions().erase(Block::InstructionList::s_iterator_to(*q));
    loop->Instructions().push_front(*q);
    p->AddPhiOperand(entry, Value{1u});
    // Each phi now has one use, the other phi, so a pass that only looked for use counts of 0
    // would keep both. They are dead because no root reaches them.
    p->AddPhiOperand(loop, Value{q});
    q->AddPhiOperand(entry, Value{2u});
    q->AddPhiOperand(loop, Value{p});
    Finish();
    DeadCodeEliminationPass(program);
    CheckUses();
    // DataAppend stays with 0 uses and keeps alive its second argument, the GetExec read that the
    // emitter supplied. The loop block ends up empty but keeps its place and its edges.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "%4     = GetExec (uses: 1)\n"
                      "%5     = DataAppend #16, %4 (uses: 0)\n"
                      "%6     = GetVccLo (uses: 1)\n"
                      "%7     = IMul32 %6, #3 (uses: 1)\n"
                      "%8     = IEqual32 %7, #0 (uses: 1)\n"
                      "%9     = ConditionRef %8 (uses: 0)\n"
                      "\n"
                      "Block $1 predecessors [$0, $1]\n"
                      "\n"
                      "Block $2 predecessors [$1]\n"
                      "\n");
}

TEST_F(DceTest, BlocksOutsideThePostOrderAreKept) {
    Block* entry = NewBlock();
    // No edge leads here, so the post order computed from entry does not contain this block.
    Block* orphan = NewBlock();
    IREmitter e{*entry};
    IREmitter o{*orphan};
    const U32 used = o.GetM0();
    (void)o.GetVccHi();
    e.SetAttribute(Attribute::Param0, e.BitCast<F32>(used));
    Finish();
    DeadCodeEliminationPass(program);
    // The unused VccHi read would be gone if the pass had swept this block. The M0 read must stay
    // as well, because the cast in entry still refers to it.
    EXPECT_EQ(orphan->size(), 2u);
    EXPECT_EQ(entry->size(), 2u);
}

} // namespace
} // namespace Shader::Optimization

namespace Shader::Optimization {
namespace {

// Each run is a fresh process, since the setting and the user folder are read once.
void DumpOnce(const char* flag, const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "shader");
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, root / "shader");
    if (flag) {
        setenv("VELMORA_DUMP_SHADERS", flag, 1);
    } else {
        unsetenv("VELMORA_DUMP_SHADERS");
    }
    Pools pools;
    // The value 0x12ab reappears in the dump names, padded to 16 hex digits after the prefix fs
    // for the fragment stage.
    Info info{HwStage::Fragment, SwStage::Fragment, 0x12ab, {}};
    Program program{info};
    Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks = {block};
    IREmitter ir{*block};
    ir.SetVectorReg(VectorReg{1}, ir.GetVectorReg(VectorReg{3}));
    // The syntax list is dumped separately from the blocks, so it needs a node of its own that
    // points to the block.
    AbstractSyntaxNode node{};
    node.type = AbstractSyntaxNode::Type::Block;
    node.data.block = block;
    program.syntax_list = {node};
    for (const char* prefix : {"pre-res-discover.", "pre-res-patch.", "pre-lower-phi.", ""}) {
        DumpProgram(program, info, prefix);
    }
    std::exit(0);
}

// Counts the direct entries of dir without descending into subfolders. A missing folder counts as
// 0, since a run with dumping off may never create it.
size_t CountFiles(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        return 0;
    }
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator{dir},
                                              std::filesystem::directory_iterator{}));
}

TEST(IrDumpDeathTest, WritesFilesOnlyWhenAsked) {
    // The process id keeps test processes running at the same time out of each other's folders,
    // and the removal below clears leftovers of an earlier run that had the same id.
    const auto base = std::filesystem::temp_directory_path() /
                      ("ir_dump_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    EXPECT_EXIT(DumpOnce(nullptr, base / "off"), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(DumpOnce("0", base / "zero"), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(DumpOnce("1", base / "on"), testing::ExitedWithCode(0), "");
    EXPECT_EQ(CountFiles(base / "off" / "shader" / "dumps"), 0u);
    EXPECT_EQ(CountFiles(base / "zero" / "shader" / "dumps"), 0u);
    const auto dumps = base / "on" / "shader" / "dumps";
    // Four prefixes with two files each, one for the IR program and one for the syntax list, make
    // 8.
    EXPECT_EQ(CountFiles(dumps), 8u);
    EXPECT_TRUE(std::filesystem::exists(dumps / "fs_0x00000000000012ab.pre-res-discover.irprogram.txt"));
    EXPECT_TRUE(std::filesystem::exists(dumps / "fs_0x00000000000012ab.asl.txt"));
    std::ifstream asl{dumps / "fs_0x00000000000012ab.asl.txt"};
    std::string line;
    std::getline(asl, line);
    // The list holds a single block node, so the first line names block 0, with the same numbering
    // as the IR dump.
    EXPECT_EQ(line, "Block: $0");
    std::filesystem::remove_all(base);
}

} // namespace
} // namespace Shader::Optimization
