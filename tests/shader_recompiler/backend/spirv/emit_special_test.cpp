/*
 * Checks how shader prologues and epilogues are emitted when motion vectors, clip space conversion
 * or clip distance emulation are switched on. Stage holds what one emission needs: a test sets its
 * info, runtime and profile fields, appends instructions with Op and calls Emit last. The modules
 * are validated and searched as text but not run. The motion addresses are global, so tests that
 * set them do so before Emit and clear them afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/refusal.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::Value;
using Node = IR::AbstractSyntaxNode;

// Inputs of one emission for a program of a single block. The block is created from the stage's
// own pools, so it is valid only as long as the stage is.
struct Stage {
    Info info;
    RuntimeInfo runtime;
    Profile profile = TestSupport::LavapipeProfile();
    Bindings bindings;
    Pools pools;
    IR::Block* block;

    // Info takes the hardware stage first, RuntimeInfo the software stage first. The block is
    // created in the body, after the pools have been constructed.
    Stage(HwStage hw, SwStage sw) : info{hw, sw, 7, {}}, runtime{sw, hw} {
        block = pools.block_pool.Create(pools.inst_pool);
    }
    // Inserting before the end appends, so instructions are emitted in the order of the calls.
    void Op(Opcode op, std::initializer_list<Value> args = {}) {
        block->PrependNewInst(block->end(), op, args);
    }
    // Wraps the block in the smallest syntax list, the block followed by a return.
    std::vector<u32> Emit() {
        IR::Program program{info};
        program.blocks = {block};
        Node node{};
        node.type = Node::Type::Block;
        node.data.block = block;
        Node ret{};
        ret.type = Node::Type::Return;
        program.syntax_list = {node, ret};
        return EmitSPIRV(profile, runtime, program, bindings);
    }
};

TEST(EmitSpecial, VertexEpilogueWithMotionStoreAndConversions) {
    // The module is never run, so made-up addresses will do; nothing reads from them.
    MotionVectors::params_address = 0x100000;
    MotionVectors::positions_address = 0x200000;
    Stage s{HwStage::Vertex, SwStage::Vertex};
    s.runtime.vs_info.motion_vectors = 1;
    // Both conversions are on together with the motion store, so that one epilogue has to hold all
    // three.
    s.runtime.vs_info.convert_depth_range = 1;
    s.runtime.vs_info.convert_to_clip_space = 1;
    s.profile.max_viewport_width = 16384;
    s.profile.max_viewport_height = 16384;
    // The mask marks all four components of the position as stored. It is filled by hand and has
    // to agree with the SetAttribute calls below.
    s.info.stores[static_cast<size_t>(Attribute::Position0)] = 0xF;
    s.Op(Opcode::Prologue);
    for (u32 c = 0; c < 4; ++c) {
        s.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, Value{1.0f}, Value{c}});
    }
    s.Op(Opcode::Epilogue);
    const auto words = s.Emit();
    MotionVectors::params_address = 0;
    MotionVectors::positions_address = 0;
    const auto text = TestSupport::Disassemble(words);
    EXPECT_EQ(TestSupport::Validate(words), "") << text;
    EXPECT_NE(text.find("OpAtomicExchange"), std::string::npos);
    // An access through a physical storage buffer pointer has to state its alignment; 16 bytes is
    // the size of one position.
    EXPECT_NE(text.find("Aligned 16"), std::string::npos);
}

TEST(EmitSpecial, FragmentEpilogueWritesTheMotionVector) {
    Stage s{HwStage::Fragment, SwStage::Fragment};
    s.runtime.fs_info.motion_vectors = 1;
    s.Op(Opcode::Prologue);
    s.Op(Opcode::Epilogue);
    const auto words = s.Emit();
    EXPECT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
}

// Parameters at locations 30 and 31 take the places of the motion positions: the modules stay
// valid (the positions are not passed, the motion vector is zero) instead of declaring two
// variables at one location.
TEST(EmitSpecial, ParametersAtTheMotionLocationsLeaveThePositionsOut) {
    // 29 is the last location below the motion positions, while 30 and 31 each collide with one of
    // them.
    for (const u32 param : {29u, 30u, 31u}) {
        SCOPED_TRACE(param);
        Stage fs{HwStage::Fragment, SwStage::Fragment};
        fs.runtime.fs_info.motion_vectors = 1;
        fs.runtime.fs_info.num_inputs = 2; // the second is the emulated clip distance
        fs.runtime.fs_info.clip_distance_emulation = 1;
        fs.runtime.fs_info.inputs[0].param_index = static_cast<u8>(param);
        fs.Op(Opcode::Prologue);
        fs.Op(Opcode::Epilogue);
        const auto fs_words = fs.Emit();
        const auto fs_text = TestSupport::Disassemble(fs_words);
        EXPECT_EQ(TestSupport::Validate(fs_words), "") << fs_text;
        // The motion vector output stays in all three cases; only its inputs can be displaced.
        EXPECT_NE(fs_text.find("motion_vector"), std::string::npos);

        MotionVectors::params_address = 0x100000;
        MotionVectors::positions_address = 0x200000;
        Stage vs{HwStage::Vertex, SwStage::Vertex};
        vs.runtime.vs_info.motion_vectors = 1;
        vs.info.stores[static_cast<size_t>(Attribute::Position0)] = 0xF;
        // Marks the parameter under test as written, next to the position, so that the vertex
        // stage claims that location.
        vs.info.stores[static_cast<size_t>(Attribute::Param0) + param] = 0xF;
        vs.Op(Opcode::Prologue);
        for (u32 c = 0; c < 4; ++c) {
            vs.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, Value{1.0f}, Value{c}});
            vs.Op(Opcode::SetAttribute, {Value{Attribute::Param0 + static_cast<int>(param)},
                                         Value{0.5f}, Value{c}});
        }
        vs.Op(Opcode::Epilogue);
        const auto vs_words = vs.Emit();
        MotionVectors::params_address = 0;
        MotionVectors::positions_address = 0;
        const auto vs_text = TestSupport::Disassemble(vs_words);
        // Both sides are truth values: the name has to be present for 29 and absent for 30 and 31.
        EXPECT_EQ(TestSupport::Validate(vs_words), "") << vs_text;
        // Below the motion locations the positions are still passed.
        EXPECT_EQ(vs_text.find("motion_cur") != std::string::npos, param == 29) << vs_text;
    }
}

TEST(EmitSpecial, ClipSpaceConversionWithViewportIndexIsRefused) {
    // The program is built and emitted inside the lambda, so a refusal raised at either point is
    // caught.
    const auto run = [] {
        Stage s{HwStage::Vertex, SwStage::Vertex};
        s.runtime.vs_info.convert_to_clip_space = 1;
        s.info.stores[static_cast<size_t>(Attribute::ViewportIndex)] = 1;
        s.Op(Opcode::Epilogue);
        (void)s.Emit();
    };
    EXPECT_THROW(
        {
            try {
                run();
            } catch (const Refused& refused) {
                EXPECT_THAT(refused.what(),
                            testing::HasSubstr("Multi-viewport with shader clip space conversion "
                                               "not yet implemented."));
                // Rethrown so that EXPECT_THROW sees the exception too: the handler checks the
                // message, the outer macro the type.
                throw;
            }
        },
        Refused);
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
