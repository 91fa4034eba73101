#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfg_programs.h"
#include "program_harness.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

std::vector<GcnInst> DecodeProgram(std::string_view name) {
    return Test::DecodeWords(FindFixture(k_cfg_programs, name));
}

struct Graph {
    explicit Graph(std::string_view name) : program{DecodeProgram(name)}, cfg{pool, program} {}

    std::vector<const Block*> Blocks() const {
        std::vector<const Block*> result;
        for (const Block& block : cfg.blocks) {
            result.push_back(&block);
        }
        return result;
    }

    std::vector<GcnInst> program;
    Common::ObjectPool<Block> pool;
    CFG cfg;
};

// The Graphviz text around the given block lines.
std::string DotOf(std::string_view blocks, std::string_view first) {
    return "digraph shader {\n\tsubgraph cluster_0 {\n\t\tnode [style=filled];\n" +
           std::string{blocks} + "\t\tlabel = \"main\";\n\t}\n\tStart -> \"" +
           std::string{first} + "\";\n\tStart [shape=diamond];\n}\n";
}

// Converged: each run of lane-local instructions gets its own EXEC scope, an empty guard block
// where the run opens the block; the lane read, the compare and the add that writes its carry
// mask stay with the whole wave.
TEST(GcnCfg, ConvergedScopesOnlyLaneLocalRuns) {
    const std::vector<GcnInst> program = DecodeProgram("converged");
    EXPECT_TRUE(ReadsAcrossLanes(program));
    Common::ObjectPool<Block> pool;
    const CFG cfg{pool, program, true};
    struct Expected {
        u32 begin_index;
        u32 end_index;
        bool lane_scope;
    };
    const Expected expected[] = {{1, 0, false}, {0, 1, true}, {2, 3, false}, {4, 4, true},
                                 {5, 6, false}};
    std::vector<const Block*> blocks;
    for (const Block& block : cfg.blocks) {
        blocks.push_back(&block);
    }
    ASSERT_EQ(blocks.size(), std::size(expected));
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i]->begin_index, expected[i].begin_index) << i;
        EXPECT_EQ(blocks[i]->end_index, expected[i].end_index) << i;
        EXPECT_EQ(blocks[i]->lane_scope, expected[i].lane_scope) << i;
        if (!blocks[i]->lane_scope && i + 1 < blocks.size() && blocks[i + 1]->lane_scope) {
            EXPECT_EQ(blocks[i]->cond, IR::Condition::Execnz) << i;
            EXPECT_EQ(blocks[i]->branch_true, blocks[i + 1]) << i;
        }
    }
    EXPECT_FALSE(ReadsAcrossLanes(DecodeProgram("straight")));
}

TEST(GcnCfg, GoldenDumps) {
    struct Case {
        std::string_view program;
        std::string_view blocks;
    };
    const Case cases[] = {
        {"straight", "\t\t\"0x0\";\n\t\t\"0x0\"->N0;\n"
                     "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
        {"diamond", "\t\t\"0x0\";\n\t\t\"0x0\"->\"0x10\" [label=\"Scc1\"]\n\t\t\"0x0\"->\"0x8\"\n"
                    "\t\t\"0x8\";\n\t\t\"0x8\"->\"0x14\"\n"
                    "\t\t\"0x10\";\n\t\t\"0x10\"->\"0x14\"\n"
                    "\t\t\"0x14\";\n\t\t\"0x14\"->N0;\n"
                    "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
        {"loop_with_break", "\t\t\"0x0\";\n\t\t\"0x0\"->\"0x4\"\n"
                            "\t\t\"0x4\";\n\t\t\"0x4\"->\"0x18\" [label=\"Scc1\"]\n"
                            "\t\t\"0x4\"->\"0x10\"\n"
                            "\t\t\"0x10\";\n\t\t\"0x10\"->\"0x4\"\n"
                            "\t\t\"0x18\";\n\t\t\"0x18\"->N0;\n"
                            "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
        // The jump's target is resolved; the code it jumps over is dropped.
        {"setpc", "\t\t\"0x0\";\n\t\t\"0x0\"->\"0x48\"\n"
                  "\t\t\"0x48\";\n\t\t\"0x48\"->N0;\n"
                  "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
        // The per-lane work runs in a block of its own, entered while some lane is active.
        {"split_scope", "\t\t\"0x0\";\n\t\t\"0x0\"->\"0x8\" [label=\"Execnz\"]\n"
                        "\t\t\"0x0\"->\"0x10\"\n"
                        "\t\t\"0x8\";\n\t\t\"0x8\"->\"0x10\"\n"
                        "\t\t\"0x10\";\n\t\t\"0x10\"->N0;\n"
                        "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
        {"empty_scope", "\t\t\"0x0\";\n\t\t\"0x0\"->N0;\n"
                        "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
        // A compare-and-write-exec cut off by a label falls through.
        {"cmpx_before_label", "\t\t\"0x0\";\n\t\t\"0x0\"->\"0xc\" [label=\"Scc1\"]\n"
                              "\t\t\"0x0\"->\"0x8\"\n"
                              "\t\t\"0x8\";\n\t\t\"0x8\"->\"0xc\"\n"
                              "\t\t\"0xc\";\n\t\t\"0xc\"->N0;\n"
                              "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
        {"branch_to_next", "\t\t\"0x0\";\n\t\t\"0x0\"->\"0xc\" [label=\"Scc1\"]\n"
                           "\t\t\"0x0\"->\"0x8\"\n"
                           "\t\t\"0x8\";\n\t\t\"0x8\"->\"0xc\"\n"
                           "\t\t\"0xc\";\n\t\t\"0xc\"->N0;\n"
                           "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const Graph graph{c.program};
        EXPECT_EQ(graph.cfg.Dot(), DotOf(c.blocks, "0x0"));
    }
}

TEST(GcnCfg, EmptyProgramHasNoBlocks) {
    Common::ObjectPool<Block> pool;
    const CFG cfg{pool, {}};
    EXPECT_TRUE(cfg.blocks.empty());
    EXPECT_EQ(cfg.Dot(), "digraph shader {\n\tsubgraph cluster_0 {\n\t\tnode [style=filled];\n"
                         "\t\tlabel = \"main\";\n\t}\nStart;\n\tStart [shape=diamond];\n}\n");
}

TEST(GcnCfg, BlocksCarryRangesConditionsAndCounts) {
    const Graph graph{"diamond"};
    const auto blocks = graph.Blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0]->begin_index, 0u);
    EXPECT_EQ(blocks[0]->end_index, 1u);
    EXPECT_EQ(blocks[0]->end, 0x8u);
    EXPECT_EQ(blocks[0]->end_inst.opcode, Opcode::S_CBRANCH_SCC1);
    EXPECT_EQ(blocks[0]->cond, IR::Condition::Scc1);
    EXPECT_EQ(blocks[0]->branch_true, blocks[2]);
    EXPECT_EQ(blocks[0]->branch_false, blocks[1]);
    EXPECT_EQ(blocks[1]->cond, IR::Condition::True);
    EXPECT_EQ(blocks[3]->num_predecessors, 2u);
    EXPECT_EQ(blocks[3]->end_kind, EndKind::Exit);
    EXPECT_EQ(graph.cfg.index_to_pc, (std::vector<u32>{0, 4, 8, 0xc, 0x10, 0x14, 0x18}));
    EXPECT_EQ(graph.cfg.GetIndex(0x10), 4u);
    EXPECT_EQ(graph.cfg.GetIndex(0), 0u);

    // The conditional branch to its own next instruction ends a block without a choice.
    const Graph next{"branch_to_next"};
    EXPECT_EQ(next.Blocks()[1]->cond, IR::Condition::True);
    EXPECT_EQ(next.Blocks()[1]->branch_false, nullptr);
    EXPECT_EQ(next.cfg.labels.size(), 4u);
}

TEST(GcnCfg, DivergenceScopeSplit) {
    const Graph graph{"split_scope"};
    const auto blocks = graph.Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    const Block& head = *blocks[0];
    const Block& scope = *blocks[1];
    const Block& tail = *blocks[2];
    EXPECT_EQ(head.end_index, 1u);
    EXPECT_EQ(head.end_inst.opcode, Opcode::S_AND_SAVEEXEC_B64);
    EXPECT_EQ(head.cond, IR::Condition::Execnz);
    EXPECT_EQ(head.branch_true, &scope);
    EXPECT_EQ(head.branch_false, &tail);
    EXPECT_EQ(scope.begin_index, 2u);
    EXPECT_EQ(scope.end_index, 3u);
    EXPECT_EQ(scope.cond, IR::Condition::True);
    EXPECT_EQ(scope.branch_true, &tail);
    EXPECT_EQ(scope.num_predecessors, 1u);
    EXPECT_EQ(tail.begin_index, 4u);
    EXPECT_EQ(tail.end_index, 5u);
    EXPECT_EQ(tail.end_kind, EndKind::Exit);
    EXPECT_EQ(tail.num_predecessors, 2u);
}

// Lane work is guarded wherever a lane that is there may lack its EXEC bit: after any write of
// EXEC, also one that reaches a block from a path without a branch on EXEC, until EXEC gets a
// mask saved while every lane had its bit. Scalar work between stays outside the guards.
TEST(GcnCfg, EveryExecWriteHoldsForTheInstructionsAfterIt) {
    const std::pair<std::string_view, std::vector<std::pair<u32, u32>>> cases[] = {
        {"exec_writes", {{1, 3}, {5, 5}, {9, 9}}},
        {"exec_across_label", {{3, 3}, {5, 5}}},
    };
    for (const auto& [program, scopes] : cases) {
        const Graph graph{program};
        std::vector<std::pair<u32, u32>> guarded;
        for (const Block* block : graph.Blocks()) {
            if (block->lane_scope) {
                guarded.emplace_back(block->begin_index, block->end_index);
            }
        }
        EXPECT_EQ(guarded, scopes) << program;
    }
}

TEST(GcnCfg, UnreachableBlockIsDroppedWithAWarning) {
    testing::internal::CaptureStderr();
    const Graph graph{"setpc"};
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Warning>"), std::string::npos);
    EXPECT_NE(log.find("Removing unreachable block begin=0x14"), std::string::npos) << log;
    EXPECT_EQ(graph.Blocks().size(), 2u);
}

TEST(GcnCfg, SetPcTargetFollowsGetPcArithmetic) {
    const std::vector<GcnInst> add = DecodeProgram("setpc");
    // The same code placed at 0x100.
    std::vector<u32> pc_map{0x100, 0x104, 0x10c, 0x110};
    EXPECT_EQ(ResolveSetPcTarget(add, 3, pc_map), 0x104u + 0x44u);
    EXPECT_EQ(ResolveSetPcTarget(add, 2, pc_map), std::nullopt);
    EXPECT_EQ(ResolveSetPcTarget(add, 4, pc_map), std::nullopt);

    // Subtraction negates the offset; an odd target loses its two low bits.
    const std::vector<GcnInst> sub = DecodeProgram("setpc_sub");
    EXPECT_EQ(ResolveSetPcTarget(sub, 3, pc_map), (0x104u - 0x45u) & ~3u);

    // Another register in the middle of the pattern breaks it.
    std::vector<GcnInst> other = add;
    other[1].dst[0].code = 7;
    EXPECT_EQ(ResolveSetPcTarget(other, 3, pc_map), std::nullopt);
}

TEST(GcnCfgDeathTest, UnresolvableSetPcStops) {
    std::vector<GcnInst> program = DecodeProgram("setpc");
    program[1].src[1].kind = OperandKind::Sgpr;
    Common::ObjectPool<Block> pool;
    EXPECT_EXIT(CFG(pool, program), testing::ExitedWithCode(23),
                "S_SETPC_B64 without a resolvable offset at PC 0x10 \\(Index 3\\)");
}

} // namespace
} // namespace Shader::Gcn
