/*
 * Emits execution and memory barriers. A control barrier makes the workgroup's invocations wait
 * for each other, while the memory barriers only order accesses, at workgroup or device scope.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// AcquireRelease (0x8) with WorkgroupMemory (0x100).
constexpr u32 AcquireReleaseWorkgroup = 0x108;
// 0x8 again, plus uniform (0x40), workgroup (0x100), atomic counter (0x400) and image memory
// (0x800).
constexpr u32 AcquireReleaseAllMemory = 0xD48;

void MemoryBarrier(EmitContext& ctx, spv::Scope scope) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(scope)),
                        ctx.ConstU32(AcquireReleaseAllMemory));
}
} // Anonymous namespace

void EmitBarrier(EmitContext& ctx) {
    const Id execution = ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup));
    // A hull shader's barrier only synchronises the invocations of the patch.
    if (ctx.l_stage == SwStage::TessellationControl) {
        // Zero semantics: this barrier orders no memory.
        const Id memory = ctx.ConstU32(static_cast<u32>(spv::Scope::Invocation));
        ctx.OpControlBarrier(execution, memory, ctx.ConstU32(0u));
        return;
    }
    const Id memory = ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup));
    ctx.OpControlBarrier(execution, memory, ctx.ConstU32(AcquireReleaseWorkgroup));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Workgroup);
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Device);
}

} // namespace Shader::Backend::SPIRV
