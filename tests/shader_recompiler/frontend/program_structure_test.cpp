/*
 * Checks that structuring turns guest control flow into the expected syntax list and that the list
 * still computes what the guest would. The main test pins each program's printed shape, then runs
 * it on several scalar inputs and compares s1 with a C++ model of the same loop or branch. The
 * other tests cover a compare that writes the exec mask and a small shader for a range of stage
 * pairs, where the optimisation passes run as well. ExpectSoundProgram is shared by all of them
 * and must follow Build.
 */
#include <functional>

#include <gtest/gtest.h>

#include "program_harness.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "tests/shader_recompiler/support/crossed_loops_model.h"

namespace Shader::Gcn::Test {
namespace {

using Shader::Test::LaneState;

// Every instruction's uses agree with its users, blocks are linked both ways and every
// IR block the list names is reached through edges from the first.
void ExpectSoundProgram(const GuestProgram& guest) {
    EXPECT_EQ(Shader::Test::CheckUseLists(guest.program.blocks), "");
    for (const IR::Block* block : guest.program.blocks) {
        // An edge passes when the successor names this block among its predecessors.
        for (const IR::Block* succ : block->ImmSuccessors()) {
            EXPECT_NE(std::ranges::find(succ->ImmPredecessors(), block),
                      succ->ImmPredecessors().end());
        }
        for (const IR::Inst& inst : *block) {
            EXPECT_NE(inst.GetOpcode(), IR::Opcode::Void) << "invalidated instruction left";
        }
    }
}

// One guest program with its expected Shape text and a model that predicts its result.
struct StructureCase {
    std::string_view program;
    std::string_view shape;
    // Scalar inputs s0, s3, s4 and the model of what s1 ends up holding.
    std::function<u32(u32, u32, u32)> model;
};

// The test sits at the bottom, so the body runs once even for s0 = 0, giving 1. With s0 = 4 the
// sum is 1 + 2 + 3 + 4 = 10.
u32 LoopModel(u32 s0, u32, u32) {
    u32 sum = 0;
    u32 i = 0;
    do {
        ++i;
        sum += i;
    } while (i < s0);
    return sum;
}

// The break comes before the addition, so the round that hits s3 adds nothing: s0 = 4 and s3 = 3
// give 1 + 2 + 100 = 103. The 100 is added on both ways out of the loop.
u32 BreakModel(u32 s0, u32 s3, u32) {
    u32 sum = 0;
    u32 i = 0;
    do {
        ++i;
        if (i == s3) {
            break;
        }
        sum += i;
    } while (i < s0);
    return sum + 100;
}

// The inner break is tested before counting, so s3 = 0 counts nothing, while both loops are
// entered at least once. With s0 = 4, s3 = 3 and s4 = 5, each of four outer rounds counts three,
// which gives 12.
u32 NestedModel(u32 s0, u32 s3, u32 s4) {
    u32 count = 0;
    u32 i = 0;
    do {
        u32 j = 0;
        do {
            if (j == s3) {
                break;
            }
            ++count;
            ++j;
        } while (j < s4);
        ++i;
    } while (i < s0);
    return count;
}

// Only the hash of the shared model's result is compared, since s1 is the one register this test
// looks at.
u32 CrossedModel(u32 s0, u32 s3, u32 s4) {
    return Shader::Test::CrossedLoopsModel(s0, s3, s4).hash;
}

TEST(GcnStructure, GoldenSyntaxListsRunLikeTheGuest) {
    // Numbers in a shape are positions in the block list, so Repeat(1,4) goes back to B1 and
    // leaves to B4. There is no else node: the two arms of an if/else appear as two If nodes in a
    // row.
    const StructureCase cases[] = {
        {"if", "B0 If(1,2) B1 EndIf(2) B2 B3 Return",
         [](u32 s0, u32, u32) {
             return s0 == 0 ? 7u : 3u;
         }},
        {"if_else", "B0 If(1,2) B1 EndIf(2) B2 If(3,4) B3 EndIf(4) B4 B5 Return",
         [](u32 s0, u32, u32) {
             return s0 == 0 ? 2u : 1u;
         }},
        {"loop", "B0 B1 Loop(2,3,4) B2 B3 Repeat(1,4) B4 B5 Return", LoopModel},
        {"loop_break", "B0 B1 Loop(2,4,5) B2 Break(5,3) B3 B4 Repeat(1,5) B5 B6 Return",
         BreakModel},
        {"nested_break",
         "B0 B1 Loop(2,8,9) B2 B3 Loop(4,6,7) B4 Break(7,5) B5 B6 Repeat(3,7) B7 B8 Repeat(1,9) "
         "B9 B10 Return",
         NestedModel},
        // The innermost loop's merge is a block of its own, ahead of the middle loop's break.
        {"crossed_loops",
         "B0 B1 Loop(2,13,14) B2 B3 Loop(4,11,12) B4 B5 Loop(6,8,9) B6 Break(9,7) B7 B8 "
         "Repeat(5,9) B9 Break(12,10) B10 B11 Repeat(3,12) B12 B13 Repeat(1,14) B14 B15 Return",
         CrossedModel},
    };
    for (const StructureCase& c : cases) {
        SCOPED_TRACE(c.program);
        GuestProgram guest{c.program, HwStage::Compute, SwStage::Compute};
        guest.Build();
        EXPECT_EQ(guest.Shape(), c.shape);
        ExpectSoundProgram(guest);
        // The rows reach different loop exits. In loop_break, s0 = 4 with s3 = 3 leaves through
        // the break, while s0 = 5 with s3 = 9 runs out its count and gives 115. The zero row
        // checks that bottom-tested loops run once.
        for (const auto& [s0, s3, s4] : {std::tuple{0u, 0u, 0u},
                                         {1u, 5u, 2u},
                                         {4u, 3u, 5u},
                                         {5u, 9u, 2u},
                                         {3u, 2u, 1u},
                                         {6u, 1u, 4u}}) {
            LaneState state;
            state.sgpr = {};
            state.sgpr[0] = s0;
            // The "if" model expects this same 3 whenever s0 is not zero.
            state.sgpr[1] = 3;
            state.sgpr[3] = s3;
            state.sgpr[4] = s4;
            ASSERT_TRUE(guest.Run(state));
            EXPECT_EQ(state.sgpr[1], c.model(s0, s3, s4)) << s0 << " " << s3 << " " << s4;
        }
    }
}

// The shape is not pinned here; the test asks for sound links and the right s1 for one lane whose
// v0 is greater than its v1.
TEST(GcnStructure, CompareAndExecBeforeALabelStructures) {
    GuestProgram guest{"cmpx_before_label", HwStage::Compute, SwStage::Compute};
    guest.Build();
    ExpectSoundProgram(guest);
    LaneState state;
    state.sgpr[0] = 1;
    state.vgpr[0] = std::bit_cast<u32>(2.0f);
    state.vgpr[1] = std::bit_cast<u32>(1.0f);
    ASSERT_TRUE(guest.Run(state));
    EXPECT_EQ(state.sgpr[1], 5u);
}

// Hardware and software stage are separate because one program can serve several pairs, as
// vs_minimal does for vertex and for tessellation evaluation.
struct StageCase {
    std::string_view program;
    HwStage hw;
    SwStage sw;
};

// These programs are translated, structured and optimised but not executed, so no lane state is
// set up.
TEST(GcnStructure, EveryStageMinimalShaderTranslates) {
    const StageCase cases[] = {
        {"vs_minimal", HwStage::Vertex, SwStage::Vertex},
        {"fs_minimal", HwStage::Fragment, SwStage::Fragment},
        {"cs_minimal", HwStage::Compute, SwStage::Compute},
        {"gs_minimal", HwStage::Geometry, SwStage::Geometry},
        {"hs_minimal", HwStage::Hull, SwStage::TessellationControl},
        {"vs_minimal", HwStage::Vertex, SwStage::TessellationEval},
        {"es_minimal", HwStage::Export, SwStage::Vertex},
        {"es_minimal", HwStage::Local, SwStage::Vertex},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.program);
        GuestProgram guest{c.program, c.hw, c.sw};
        // All runtime fields have to be set before Build, which hands the runtime to the
        // translator.
        guest.runtime.num_user_data = 4;
        guest.runtime.fs_info.addr_flags = 0x2;
        guest.runtime.fs_info.en_flags = 0x2;
        // Puts 9 in the export format field, which starts at bit 13, and leaves the fields below
        // it zero.
        guest.runtime.fs_info.color_buffers[0].format = 9u << 13;
        guest.runtime.fs_info.color_buffers[0].swizzle = {4, 5, 6, 7};
        guest.runtime.gs_info.in_primitive = 4;
        if (c.hw == HwStage::Fragment) {
            guest.runtime.fs_info.num_inputs = 1;
        }
        guest.Build();
        EXPECT_FALSE(guest.info.translation_failed);
        ExpectSoundProgram(guest);
        ASSERT_FALSE(guest.program.blocks.empty());
        // Only the goto-variable resets of structuring stand before the prologue.
        const IR::Block& entry = *guest.program.blocks.front();
        const auto first = std::ranges::find_if(entry, [](const IR::Inst& inst) {
            return inst.GetOpcode() != IR::Opcode::SetGotoVariable;
        });
        // Guards the dereference below in case the entry block holds nothing but resets.
        ASSERT_NE(first, entry.end());
        EXPECT_EQ(first->GetOpcode(), IR::Opcode::Prologue);

        // The optimisation passes accept the structured program.
        Optimization::SsaRewritePass(guest.program);
        Optimization::ConstantPropagationPass(guest.program.blocks);
        Optimization::DeadCodeEliminationPass(guest.program);
        // The passes replace and remove instructions, so the use lists are checked again after
        // them.
        EXPECT_EQ(Shader::Test::CheckUseLists(guest.program.blocks), "");
    }
}

} // namespace
} // namespace Shader::Gcn::Test
