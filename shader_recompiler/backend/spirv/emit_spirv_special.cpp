#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {

// The invocation becomes a helper instead of ending, so derivatives of its quad stay valid.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocation();
}

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id discard = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, discard, merge);
    ctx.last_label = ctx.AddLabel(discard);
    ctx.OpDemoteToHelperInvocation();
    ctx.OpBranch(merge);
    ctx.last_label = ctx.AddLabel(merge);
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3) {
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    const u32 count = std::min<u32>(inst->Flags<u32>(), 4);
    // The printf set is non-semantic: the module must say so, and the set's import comes with
    // the first use.
    ctx.AddExtension("SPV_KHR_non_semantic_info");
    ctx.OpDebugPrintf(ctx.void_id, format, std::span<const Id>(args.data(), count));
}

Id EmitMemtime(EmitContext& ctx) {
    if (ctx.profile.supports_shader_clock) {
        return ctx.OpReadClockKHR(ctx.u64_id, ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)));
    }
    return ctx.Constant(ctx.u64_id, u64{1});
}

} // namespace Shader::Backend::SPIRV
