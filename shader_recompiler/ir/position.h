/*
 * Turns one component of an exported position into the attribute write it stands for. Position 0
 * goes straight through, while the others look up their meaning per component in the runtime
 * info's output table, so a single exported vector can mix point size, viewport index and clip
 * distances. NameOf supplies the output names for the log.
 */
#pragma once

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

inline std::string_view NameOf(Output output) {
    switch (output) {
    case Output::None:
        return "None";
    case Output::PointSize:
        return "PointSize";
    case Output::EdgeFlag:
        return "EdgeFlag";
    case Output::KillFlag:
        return "KillFlag";
    case Output::GsCutFlag:
        return "GsCutFlag";
    case Output::RenderTargetIndex:
        return "RenderTargetIndex";
    case Output::ViewportIndex:
        return "ViewportIndex";
    default:
        break;
    }
    // The eight distances of each kind are matched as a range, which relies on consecutive
    // enumerators; the name leaves out the number, so CullDist3 reads as CullDist.
    const u32 value = static_cast<u32>(output);
    if (value >= static_cast<u32>(Output::CullDist0) &&
        value <= static_cast<u32>(Output::CullDist7)) {
        return "CullDist";
    }
    if (value >= static_cast<u32>(Output::ClipDist0) &&
        value <= static_cast<u32>(Output::ClipDist7)) {
        return "ClipDist";
    }
    return "Unknown";
}

// Writes one component of an exported position; positions 1-3 go where the output map says.
template <typename StageRuntimeInfo>
void ExportPosition(IREmitter& ir, const StageRuntimeInfo& runtime_info, bool emulate_primitives,
                    Attribute attribute, u32 comp, const F32& value) {
    if (attribute == Attribute::Position0) {
        ir.SetAttribute(Attribute::Position0, value, comp);
        return;
    }
    // Position1 gives row 0, so component 3 of Position2 reads outputs[1][3]. The attribute must
    // not lie below Position1, as the unsigned difference would wrap to a huge index.
    const u32 index = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const Output output = runtime_info.outputs[index][comp];
    // Only these three outputs are dropped under emulation; clip and cull distances still go
    // through below.
    if (emulate_primitives && (output == Output::PointSize || output == Output::RenderTargetIndex ||
                               output == Output::ViewportIndex)) {
        LOG_WARNING(Render,
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    NameOf(output));
        return;
    }
    const u32 raw = static_cast<u32>(output);
    switch (output) {
    // An unmapped component is skipped with a warning, so the rest of the vector can still be
    // exported.
    case Output::None:
        VELMORA_LOG("Render.Recompiler", spdlog::level::warn,
                    "The {} component of {} isn't mapped, skipping", "xyzw"[comp],
                    NameOf(attribute));
        return;
    case Output::PointSize:
        ir.SetAttribute(Attribute::PointSize, value, 0);
        return;
    case Output::RenderTargetIndex:
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
        return;
    case Output::ViewportIndex:
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
        return;
    default:
        break;
    }
    if (raw >= static_cast<u32>(Output::CullDist0) && raw <= static_cast<u32>(Output::CullDist7)) {
        // The offset from the first enumerator is the component, so CullDist5 writes component 5
        // of CullDistance.
        ir.SetAttribute(Attribute::CullDistance, value, raw - static_cast<u32>(Output::CullDist0));
        return;
    }
    if (raw >= static_cast<u32>(Output::ClipDist0) && raw <= static_cast<u32>(Output::ClipDist7)) {
        ir.SetAttribute(Attribute::ClipDistance, value, raw - static_cast<u32>(Output::ClipDist0));
        return;
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", raw, NameOf(attribute));
}

} // namespace Shader::IR
