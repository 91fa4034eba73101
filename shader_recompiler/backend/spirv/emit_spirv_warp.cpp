/*
 * Turns the guest's per-lane operations into SPIR-V group instructions at subgroup scope. Lane
 * masks are one 64-bit integer inside the program but a four-word ballot vector in SPIR-V;
 * EmitBallot converts one way and BallotFromMask the other. The lane index comes from a built-in
 * input variable held in ctx, which LaneIndex creates if it is not there yet.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

Id SubgroupScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}

// The guest's 64-lane mask as the first two words of a subgroup ballot.
Id BallotFromMask(EmitContext& ctx, Id mask) {
    // The bitcast puts lanes 0-31 in the first word and 32-63 in the second, so mask bit 33
    // becomes bit 1 of word 1. SPIR-V wants four components in a ballot, hence the two zeros.
    const Id pair = ctx.OpBitcast(ctx.u32_ids[2], mask);
    return ctx.OpCompositeConstruct(ctx.u32_ids[4], pair, ctx.u32_zero_value, ctx.u32_zero_value);
}

Id LaneIndex(EmitContext& ctx) {
    if (!ctx.subgroup_local_invocation_id) {
        // Declared here when the program reads a lane without asking for the lane id itself.
        ctx.subgroup_local_invocation_id = ctx.DefineInput(
            ctx.u32_ids[1], std::nullopt, spv::BuiltIn::SubgroupLocalInvocationId);
        // Vulkan requires integer inputs of a fragment shader to be Flat.
        if (ctx.l_stage == SwStage::Fragment) {
            ctx.Decorate(ctx.subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    ctx.AddCapability(spv::Capability::GroupNonUniform);
    return ctx.OpLoad(ctx.u32_ids[1], ctx.subgroup_local_invocation_id);
}

} // Anonymous namespace

Id EmitLaneId(EmitContext& ctx) {
    return LaneIndex(ctx);
}

Id EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.u32_ids[1], SubgroupScope(ctx), value, index);
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.u32_ids[1], SubgroupScope(ctx), value);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    // Unlike the broadcast in EmitReadLane, index may differ from lane to lane here.
    return ctx.OpGroupNonUniformShuffle(ctx.u32_ids[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.u32_ids[1], SubgroupScope(ctx), value, mask);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.u32_ids[1], SubgroupScope(ctx), value, lane);
}

// Only the named lane takes the new value; every other lane keeps its own.
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane) {
    const Id is_lane = ctx.OpIEqual(ctx.bool_id, LaneIndex(ctx), lane);
    return ctx.OpSelect(ctx.u32_ids[1], is_lane, write_value, value);
}

Id EmitBallot(EmitContext& ctx, Id predicate) {
    const Id ballot =
        ctx.OpGroupNonUniformBallot(ctx.u32_ids[4], SubgroupScope(ctx), predicate);
    // Words 2 and 3 are dropped, so lanes from 64 up do not reach the mask.
    const Id low = ctx.OpVectorShuffle(ctx.u32_ids[2], ballot, ballot, 0u, 1u);
    return ctx.OpBitcast(ctx.u64_id, low);
}

Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    // An all-zero mask has no lowest bit, and SPIR-V leaves the result undefined for it.
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.u32_ids[1], SubgroupScope(ctx),
                                              BallotFromMask(ctx, mask));
}

Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(ctx.bool_id, SubgroupScope(ctx),
                                              BallotFromMask(ctx, mask));
}

Id EmitGroupAny(EmitContext& ctx, Id predicate) {
    return ctx.OpGroupNonUniformAny(ctx.bool_id, SubgroupScope(ctx), predicate);
}

} // namespace Shader::Backend::SPIRV
