/*
 * Runs a compute shader through LowerWave64BallotPass and executes it on a real Vulkan device, to
 * check that narrow subgroups together behave as 64-lane waves. The shader is built as IR through
 * ComputeProgram, wrapped by hand into a Program for the pass, then emitted as SPIR-V. The
 * expected words are computed on the CPU from the same random inputs and compared lane by lane.
 */
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "support/compute_program.h"
#include "support/vulkan_compute.h"

namespace Shader::Optimization {
namespace {

using namespace Shader::IR;
using Backend::SPIRV::TestSupport::ComputeBuffer;
using Backend::SPIRV::TestSupport::ComputeProgram;
using Backend::SPIRV::TestSupport::LavapipeProfile;
using Backend::SPIRV::TestSupport::VulkanCompute;

// One workgroup of the given size on the device's narrow subgroups, lowered for 64-lane waves:
// each invocation stores its wave's ballot, lane 40 of its wave and its less-than mask.
TEST(Wave64Vulkan, MatchesA64LaneWave) {
    auto& vk = VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    Profile profile = LavapipeProfile();
    profile.subgroup_size = vk.SubgroupSize();
    // The lowering is exercised only when a 64-lane wave spans several subgroups, so a device as
    // wide as the wave fails here.
    ASSERT_LT(profile.subgroup_size, 64u);
    std::mt19937 rng{7};
    for (const u32 invocations : {64u, 128u, 256u}) {
        ComputeProgram cp{1, 5};
        cp.runtime_info.cs_info.workgroup_size = {invocations, 1, 1};
        cp.runtime_info.cs_info.shared_memory_size = 100;
        const Value a = cp.Input(0);
        const Value cond = cp.Op(Opcode::INotEqual32,
                                 {cp.Op(Opcode::BitwiseAnd32, {a, Value{1u}}), Value{0u}});
        // The 64-bit ballot is split into low and high words because outputs are u32.
        const Value halves = cp.Op(Opcode::UnpackUint2x32, {cp.Op(Opcode::Ballot, {cond})});
        cp.Output(0, cp.Op(Opcode::CompositeExtractU32x2, {halves, Value{0u}}));
        cp.Output(1, cp.Op(Opcode::CompositeExtractU32x2, {halves, Value{1u}}));
        cp.Output(2, cp.Op(Opcode::ReadLane, {a, Value{40u}}));
        cp.Output(3, cp.Op(Opcode::GetAttributeU32, {Value{Attribute::SubgroupLtMask}, Value{0u}}));
        cp.Output(4, cp.Op(Opcode::GetAttributeU32, {Value{Attribute::SubgroupLtMask}, Value{1u}}));

        Program program{cp.info};
        program.blocks = {&cp.Block()};
        AbstractSyntaxNode node{};
        node.type = AbstractSyntaxNode::Type::Block;
        node.data.block = &cp.Block();
        program.syntax_list = {node};
        // The pass must see the finished block, and it has to run before Emit, which translates
        // the rewritten instructions.
        LowerWave64BallotPass(program, cp.runtime_info, profile);
        cp.info.shared_types = static_cast<u32>(Type::U32);
        cp.info.uses_group_ballot = true;
        cp.info.uses_lane_id = true;
        const std::vector<u32> spirv = cp.Emit(profile);

        std::vector<u32> inputs(invocations);
        for (u32& v : inputs) {
            v = rng();
        }
        std::vector<ComputeBuffer> buffers{ComputeBuffer::Of<u32>(inputs),
                                           ComputeBuffer::Zeroed<u32>(invocations * 5)};
        ASSERT_EQ(vk.Run(spirv, buffers, {}, 1), "") << invocations;
        const auto out = buffers[1].As<u32>();
        for (u32 lane = 0; lane < invocations; ++lane) {
            const u32 wave = lane / 64;
            u64 ballot = 0;
            for (u32 i = 0; i < 64; ++i) {
                // Widening to u64 before the shift keeps lanes 32 to 63; a u32 shift could not
                // reach them.
                ballot |= u64{inputs[wave * 64 + i] & 1} << i;
            }
            // Bits below the lane's index in its own wave: lane 104 is lane 40 of wave 1, giving a
            // low word of 0xFFFFFFFF and a high word of 0xFF.
            const u64 lt = (u64{1} << (lane % 64)) - 1;
            ASSERT_EQ(out[lane * 5 + 0], static_cast<u32>(ballot)) << invocations << " lane " << lane;
            ASSERT_EQ(out[lane * 5 + 1], static_cast<u32>(ballot >> 32)) << invocations << " lane " << lane;
            ASSERT_EQ(out[lane * 5 + 2], inputs[wave * 64 + 40]) << invocations << " lane " << lane;
            ASSERT_EQ(out[lane * 5 + 3], static_cast<u32>(lt)) << invocations << " lane " << lane;
            ASSERT_EQ(out[lane * 5 + 4], static_cast<u32>(lt >> 32)) << invocations << " lane " << lane;
        }
    }
}

} // namespace
} // namespace Shader::Optimization
