/*
 * Numbers the shader inputs and outputs and the tessellation patch slots, and supplies the range
 * tests and arithmetic that work on those numbers. Related attributes sit in consecutive runs, so
 * a member of a bank is reached by adding an offset to its first entry. The formatters at the end
 * pass both enums through NameOf, which lets them be given directly to fmt.
 */
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"

namespace Shader::IR {

// The values are explicit and have gaps at 10, 11 and 16 to 31. The range tests, operator+ and the
// name table all rely on them, so renumbering an entry means changing those too.
enum class Attribute : u64 {
    RenderTarget0 = 0,
    RenderTarget1 = 1,
    RenderTarget2 = 2,
    RenderTarget3 = 3,
    RenderTarget4 = 4,
    RenderTarget5 = 5,
    RenderTarget6 = 6,
    RenderTarget7 = 7,
    Depth = 8,
    Null = 9,
    Position0 = 12,
    Position1 = 13,
    Position2 = 14,
    Position3 = 15,
    Param0 = 32,
    Param1 = 33,
    Param2 = 34,
    Param3 = 35,
    Param4 = 36,
    Param5 = 37,
    Param6 = 38,
    Param7 = 39,
    Param8 = 40,
    Param9 = 41,
    Param10 = 42,
    Param11 = 43,
    Param12 = 44,
    Param13 = 45,
    Param14 = 46,
    Param15 = 47,
    Param16 = 48,
    Param17 = 49,
    Param18 = 50,
    Param19 = 51,
    Param20 = 52,
    Param21 = 53,
    Param22 = 54,
    Param23 = 55,
    Param24 = 56,
    Param25 = 57,
    Param26 = 58,
    Param27 = 59,
    Param28 = 60,
    Param29 = 61,
    Param30 = 62,
    Param31 = 63,
    ClipDistance = 64,
    CullDistance = 65,
    RenderTargetIndex = 66,
    ViewportIndex = 67,
    VertexId = 68,
    PrimitiveId = 69,
    InstanceId = 70,
    IsFrontFace = 71,
    SampleIndex = 72,
    GlobalInvocationId = 73,
    WorkgroupId = 74,
    WorkgroupIndex = 75,
    LocalInvocationId = 76,
    LocalInvocationIndex = 77,
    FragCoord = 78,
    BaryCoordNoPersp = 79,
    BaryCoordNoPerspCentroid = 80,
    BaryCoordNoPerspSample = 81,
    BaryCoordSmooth = 82,
    BaryCoordSmoothCentroid = 83,
    BaryCoordSmoothSample = 84,
    BaryCoordPullModel = 85,
    InvocationId = 86,
    PatchVertices = 87,
    TessellationEvaluationPointU = 88,
    TessellationEvaluationPointV = 89,
    PackedHullInvocationInfo = 90,
    OffChipLdsBase = 91,
    TessFactorsBufferBase = 92,
    PointSize = 93,
    StencilRef = 94,
    SampleMask = 95,
    PackedAncillary = 96,
    SubgroupLtMask = 97,
    BaseVertex = 98,
    BaseInstance = 99,
    IsHelperInvocation = 100,
    // Takes the value after the last entry, here 101. A new attribute belongs just above it and
    // also needs a name in NameOf.
    Max,
};

// Counts the gaps too, so an array of this size can be indexed directly by attribute value, as the
// loads and stores arrays of Info are sized to allow.
constexpr size_t NUM_ATTRIBUTES = static_cast<size_t>(Attribute::Max);
constexpr size_t NUM_RENDER_TARGETS = 8;
constexpr size_t NUM_PARAMS = 32;

constexpr bool IsPosition(Attribute attribute) {
    return attribute >= Attribute::Position0 && attribute <= Attribute::Position3;
}
constexpr bool IsParam(Attribute attribute) {
    return attribute >= Attribute::Param0 && attribute <= Attribute::Param31;
}
constexpr bool IsMrt(Attribute attribute) {
    return attribute >= Attribute::RenderTarget0 && attribute <= Attribute::RenderTarget7;
}

std::string NameOf(Attribute attribute);

// Steps within the numbered banks: Param0 + 3 gives 35, which is Param3. The result must stay
// below ClipDistance, so Param31 + 1 = 64 is refused. Only the two outer ends are checked, so the
// caller keeps the offset inside its bank.
constexpr Attribute operator+(Attribute attribute, int offset) {
    // Signed arithmetic lets a negative offset show up as a negative result for the underflow
    // check, rather than wrapping to a huge value.
    const s64 result = static_cast<s64>(attribute) + offset;
    if (result >= static_cast<s64>(Attribute::ClipDistance)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Attribute>(result);
}

// Tessellation patch slots: six levels, then the generic per-patch components.
enum class Patch : u64 {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
    Component0 = 6,
};

constexpr bool IsGeneric(Patch patch) {
    return patch >= Patch::Component0;
}
// The inverse of PatchGeneric: patch 8 gives index 2. Call it only when IsGeneric holds, because a
// level below Component0 would wrap around in the unsigned subtraction.
constexpr u32 GenericPatchIndex(Patch patch) {
    return static_cast<u32>(static_cast<u64>(patch) - static_cast<u64>(Patch::Component0));
}
// Expects an index from 0 to 5, in the order of the levels above; 6 and up already name generic
// components.
constexpr Patch PatchFactor(u32 index) {
    return static_cast<Patch>(index);
}
constexpr Patch PatchGeneric(u32 index) {
    return static_cast<Patch>(static_cast<u64>(Patch::Component0) + index);
}

std::string NameOf(Patch patch);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Attribute> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Attribute attribute, FormatContext& ctx) const {
        // The temporary string lives until the end of this full expression, so the view of it is
        // valid while it is written out. The inherited parser makes width and alignment work as
        // for strings.
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(attribute), ctx);
    }
};
template <>
struct fmt::formatter<Shader::IR::Patch> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Patch patch, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(patch), ctx);
    }
};
