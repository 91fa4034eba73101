/*
 * Turns IR enumerators and register tags into readable text for messages and dumps. Attributes and
 * patches are named from their numeric value, by range arithmetic or a table lookup, so these
 * functions depend on the numbering in the header. Conditions and register tags go through a
 * switch on the enumerator instead.
 */
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {

// Checks the numbered banks first, then the two single values 8 and 9, then the table. Value 13
// gives Position1, 33 gives Param1 and 70 gives NAMED[6], which is InstanceId.
std::string NameOf(Attribute attribute) {
    const u64 value = static_cast<u64>(attribute);
    if (value <= 7) {
        return fmt::format("RenderTarget{}", value);
    }
    if (value >= 12 && value <= 15) {
        return fmt::format("Position{}", value - 12);
    }
    if (value >= 32 && value <= 63) {
        return fmt::format("Param{}", value - 32);
    }
    // Entry i names attribute 64 + i, so the order here must follow the enum exactly.
    static constexpr const char* NAMED[] = {
        "ClipDistance",
        "CullDistance",
        "RenderTargetIndex",
        "ViewportIndex",
        "VertexId",
        "PrimitiveId",
        "InstanceId",
        "IsFrontFace",
        "SampleIndex",
        "GlobalInvocationId",
        "WorkgroupId",
        "WorkgroupIndex",
        "LocalInvocationId",
        "LocalInvocationIndex",
        "FragCoord",
        "BaryCoordNoPersp",
        "BaryCoordNoPerspCentroid",
        "BaryCoordNoPerspSample",
        "BaryCoordSmooth",
        "BaryCoordSmoothCentroid",
        "BaryCoordSmoothSample",
        "BaryCoordPullModel",
        "InvocationId",
        "PatchVertices",
        "TessellationEvaluationPointU",
        "TessellationEvaluationPointV",
        "PackedHullInvocationInfo",
        "OffChipLdsBase",
        "TessFactorsBufferBase",
        "PointSize",
        "StencilRef",
        "SampleMask",
        "PackedAncillary",
        "SubgroupLtMask",
        "BaseVertex",
        "BaseInstance",
        "IsHelperInvocation",
    };
    // Pins the table to the 37 values from 64 to 100. It catches a missing or extra entry, but not
    // two entries in the wrong order.
    static_assert(std::size(NAMED) == 100 - 64 + 1);
    switch (value) {
    case 8:
        return "Depth";
    case 9:
        return "Null";
    default:
        break;
    }
    if (value >= 64 && value <= 100) {
        return NAMED[value - 64];
    }
    // Reached by the gaps 10, 11 and 16 to 31, and by values above 100. These still get a
    // printable name instead of stopping the program.
    return fmt::format("<reserved attribute {}>", value);
}

std::string NameOf(Patch patch) {
    static constexpr const char* LEVELS[] = {
        "TessellationLodLeft",   "TessellationLodTop",       "TessellationLodRight",
        "TessellationLodBottom", "TessellationLodInteriorU", "TessellationLodInteriorV",
    };
    const u64 value = static_cast<u64>(patch);
    if (value < std::size(LEVELS)) {
        return LEVELS[value];
    }
    // Everything past the six levels is a generic component, counted from zero: patch 8 gives
    // Component2. There is no upper limit.
    return fmt::format("Component{}", value - std::size(LEVELS));
}

// Returns views of string literals, so the result stays valid for the whole run.
std::string_view NameOf(Condition condition) {
    switch (condition) {
    case Condition::False:
        return "False";
    case Condition::True:
        return "True";
    case Condition::Scc0:
        return "Scc0";
    case Condition::Scc1:
        return "Scc1";
    case Condition::Vccz:
        return "Vccz";
    case Condition::Vccnz:
        return "Vccnz";
    case Condition::Execz:
        return "Execz";
    case Condition::Execnz:
        return "Execnz";
    }
    // With no default case above, a compiler can warn when a new enumerator lacks a name; at run
    // time such a value ends here.
    UNREACHABLE_MSG("{}", static_cast<u32>(condition));
}

} // namespace Shader::IR

namespace Shader::IR {

std::string NameOf(const RegTag& tag) {
    switch (tag.kind) {
    case RegTag::Sgpr:
        return fmt::format("SGPR{}", tag.index);
    case RegTag::Vgpr:
        return fmt::format("VGPR{}", tag.index);
    case RegTag::Scc:
        return "SCC";
    case RegTag::Exec:
        return "EXEC";
    case RegTag::VccLo:
        return "VCC_LO";
    case RegTag::VccHi:
        return "VCC_HI";
    case RegTag::M0:
        return "M0";
    case RegTag::Goto:
        return fmt::format("GOTO{}", tag.index);
    case RegTag::Virtual:
        // The type is part of the name as well as the index, so virtual registers that share an
        // index but differ in type print differently.
        return fmt::format("REG{}_{}", tag.index, tag.type);
    default:
        UNREACHABLE_MSG("");
    }
}

} // namespace Shader::IR
