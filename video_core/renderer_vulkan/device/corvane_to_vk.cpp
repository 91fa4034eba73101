/*
 * Turns AmdGpu enum values, formats and color clear words into their Vulkan counterparts. Inputs
 * are mostly handled by raw number: a switch, a table or a checked cast picks the Vulkan value,
 * and numbers with no counterpart end in UNREACHABLE or an assert, while the Try functions hand
 * back an empty or undefined result instead. Surface format lookups read a table filled once from
 * SurfaceFormatTable, and depth lookups scan DepthFormatTable. ColorBufferClearValue unpacks the
 * clear words in storage order and then applies ColorBuffer::Swizzle, so the two must agree on the
 * component order of every packed format. The only state that changes at run time is the mask in
 * NumSamples that limits its log lines.
 */
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"

#include <array>
#include <atomic>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/number_utils.h"

namespace AmdGpu {

// Works in two steps: the table gives the mapping for the component swap and component count, then
// the switch adjusts it for formats whose fields are stored in another order.
// ColorBufferClearValue depends on the result matching the order in which it unpacks the clear
// words.
CompMapping ColorBuffer::Swizzle() const {
    using enum CompSwizzle;
    // First index is the component swap, second is the component count minus one. Swap 1 with two
    // components gives {Red, Alpha, Zero, Zero}; positions beyond the count are Zero.
    static constexpr std::array<std::array<CompMapping, 4>, 4> mrt_swizzles{{
        {{{Red, Zero, Zero, Zero},
          {Red, Green, Zero, Zero},
          {Red, Green, Blue, Zero},
          {Red, Green, Blue, Alpha}}},
        {{{Green, Zero, Zero, Zero},
          {Red, Alpha, Zero, Zero},
          {Red, Green, Alpha, Zero},
          {Blue, Green, Red, Alpha}}},
        {{{Blue, Zero, Zero, Zero},
          {Green, Red, Zero, Zero},
          {Blue, Green, Red, Zero},
          {Alpha, Blue, Green, Red}}},
        {{{Alpha, Zero, Zero, Zero},
          {Alpha, Red, Zero, Zero},
          {Alpha, Green, Red, Zero},
          {Alpha, Red, Green, Blue}}},
    }};
    const DataFormat format = GetDataFormat();
    const u32 num_components = NumComponents(format);
    // This has to come before the lookup: the count is unsigned, so 0 - 1 would wrap and index far
    // outside the four columns.
    if (num_components == 0) {
        // No column for formats without components; their clear value is refused anyway.
        return {};
    }
    // The swap is used as an index without a check, so it must lie in 0 to 3.
    CompMapping mapping = mrt_swizzles[GetComponentSwap()][num_components - 1];
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // A one-component format keeps its value in the first component, so the Alpha that swap 3
        // selects has to become Red: {Alpha, Zero, Zero, Zero} ends as {Red, Zero, Zero, Zero}.
        // The pointers let the loop edit the mapping in place.
        for (CompSwizzle* s : {&mapping.r, &mapping.g, &mapping.b, &mapping.a}) {
            if (*s == Alpha) {
                *s = Red;
            }
        }
        break;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // The right side is built in full before it is assigned, so fields can trade places
        // without a temporary. Swap 0 with three components turns {Red, Green, Blue, Zero} into
        // {Blue, Green, Red, Zero}.
        mapping = {mapping.b, mapping.g, mapping.r, mapping.a};
        break;
    case DataFormat::Format10_10_10_2:
        // Reverses all four: swap 0 turns {Red, Green, Blue, Alpha} into {Alpha, Blue, Green,
        // Red}. The clear value code puts the 2-bit field of this format in component 0, which is
        // why the order is turned round here.
        mapping = {mapping.a, mapping.b, mapping.g, mapping.r};
        break;
    case DataFormat::Format4_4_4_4:
        // Rotates by one place rather than reversing: swap 0 gives {Green, Blue, Alpha, Red}. The
        // matching Vulkan format, B4G4R4A4, has alpha in the lowest four bits, which the clear
        // value code unpacks as component 0.
        mapping = {mapping.g, mapping.b, mapping.a, mapping.r};
        break;
    default:
        break;
    }
    return mapping;
}

} // namespace AmdGpu

namespace Vulkan::CorvaneToVK {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

namespace {

// Extracts `count` bits starting at bit `first`, counted from the lowest. Bits(w, 22, 10) shifts
// by 22 and masks with 0x3FF. `count` must stay below 32, because shifting a 32-bit one by 32 is
// undefined; whole words are therefore used directly instead of going through here.
u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

// The five sets below share the bits of FeatE and differ in what they add to it; FeatB, for
// instance, is FeatA without 0x40. Changing one constant changes every table row that names it.
constexpr u64 FeatA = 0x18000C0C3;
constexpr u64 FeatB = 0x18000C083;
constexpr u64 FeatC = 0xC081;
constexpr u64 FeatD = 0xC041;
constexpr u64 FeatE = 0xC001;
constexpr u64 FeatDepth = 0x200;

// Shortens a row to the bare enumerator names and stores them as plain u32 numbers, so a misspelt
// format fails to compile. It is undefined right after the table to keep the short name from
// leaking.
#define SF(df, nf, vkf, feat)                                                                  \
    SurfaceFormatEntry {                                                                       \
        u32(DataFormat::df), u32(NumberFormat::nf), u32(VK_FORMAT_##vkf), feat                 \
    }

// The array size is written out, so adding a row means raising 80 too; a size larger than the
// number of rows would add zero-filled entries without an error. Each pair of data and number
// format appears once. Several pairs may share a Vulkan format, as Snorm and SnormNz do for
// Format16_16_16_16.
constexpr std::array<SurfaceFormatEntry, 80> SurfaceFormatTable{{
    SF(FormatInvalid, Unorm, UNDEFINED, FeatA),
    SF(FormatInvalid, Snorm, UNDEFINED, FeatA),
    SF(FormatInvalid, Uscaled, UNDEFINED, FeatD),
    SF(FormatInvalid, Sscaled, UNDEFINED, FeatD),
    SF(FormatInvalid, Uint, UNDEFINED, FeatA),
    SF(FormatInvalid, Sint, UNDEFINED, FeatA),
    SF(FormatInvalid, SnormNz, UNDEFINED, FeatD),
    SF(FormatInvalid, Float, UNDEFINED, FeatA),
    SF(FormatInvalid, Srgb, UNDEFINED, FeatC),
    SF(FormatInvalid, Ubnorm, UNDEFINED, FeatE),
    SF(FormatInvalid, UbnormNz, UNDEFINED, FeatE),
    SF(FormatInvalid, Ubint, UNDEFINED, FeatE),
    SF(FormatInvalid, Unscaled, UNDEFINED, FeatE),
    SF(Format8, Unorm, R8_UNORM, FeatA),
    SF(Format8, Snorm, R8_SNORM, FeatA),
    SF(Format8, Uint, R8_UINT, FeatA),
    SF(Format8, Sint, R8_SINT, FeatA),
    SF(Format8, Srgb, R8_SRGB, FeatC),
    SF(Format16, Unorm, R16_UNORM, FeatA),
    SF(Format16, Snorm, R16_SNORM, FeatA),
    SF(Format16, Uint, R16_UINT, FeatA),
    SF(Format16, Sint, R16_SINT, FeatA),
    SF(Format16, Float, R16_SFLOAT, FeatA),
    SF(Format8_8, Unorm, R8G8_UNORM, FeatA),
    SF(Format8_8, Snorm, R8G8_SNORM, FeatA),
    SF(Format8_8, Uint, R8G8_UINT, FeatA),
    SF(Format8_8, Sint, R8G8_SINT, FeatA),
    SF(Format8_8, Srgb, R8G8_SRGB, FeatC),
    SF(Format32, Uint, R32_UINT, FeatA),
    SF(Format32, Sint, R32_SINT, FeatA),
    SF(Format32, Float, R32_SFLOAT, FeatA),
    SF(Format16_16, Unorm, R16G16_UNORM, FeatA),
    SF(Format16_16, Snorm, R16G16_SNORM, FeatA),
    SF(Format16_16, Uint, R16G16_UINT, FeatA),
    SF(Format16_16, Sint, R16G16_SINT, FeatA),
    SF(Format16_16, Float, R16G16_SFLOAT, FeatA),
    SF(Format10_11_11, Float, B10G11R11_UFLOAT_PACK32, FeatA),
    SF(Format2_10_10_10, Unorm, A2B10G10R10_UNORM_PACK32, FeatA),
    SF(Format2_10_10_10, Snorm, A2B10G10R10_SNORM_PACK32, FeatA),
    SF(Format2_10_10_10, Uint, A2B10G10R10_UINT_PACK32, FeatA),
    SF(Format2_10_10_10, Sint, A2B10G10R10_SINT_PACK32, FeatA),
    SF(Format8_8_8_8, Unorm, R8G8B8A8_UNORM, FeatA),
    SF(Format8_8_8_8, Snorm, R8G8B8A8_SNORM, FeatA),
    SF(Format8_8_8_8, Uint, R8G8B8A8_UINT, FeatA),
    SF(Format8_8_8_8, Sint, R8G8B8A8_SINT, FeatA),
    SF(Format8_8_8_8, Srgb, R8G8B8A8_SRGB, FeatC),
    SF(Format32_32, Uint, R32G32_UINT, FeatA),
    SF(Format32_32, Sint, R32G32_SINT, FeatA),
    SF(Format32_32, Float, R32G32_SFLOAT, FeatA),
    SF(Format16_16_16_16, Unorm, R16G16B16A16_UNORM, FeatA),
    SF(Format16_16_16_16, Snorm, R16G16B16A16_SNORM, FeatA),
    SF(Format16_16_16_16, Uint, R16G16B16A16_UINT, FeatA),
    SF(Format16_16_16_16, Sint, R16G16B16A16_SINT, FeatA),
    SF(Format16_16_16_16, SnormNz, R16G16B16A16_SNORM, FeatD),
    SF(Format16_16_16_16, Float, R16G16B16A16_SFLOAT, FeatA),
    SF(Format32_32_32, Uint, R32G32B32_UINT, FeatD),
    SF(Format32_32_32, Sint, R32G32B32_SINT, FeatD),
    SF(Format32_32_32, Float, R32G32B32_SFLOAT, FeatD),
    SF(Format32_32_32_32, Uint, R32G32B32A32_UINT, FeatA),
    SF(Format32_32_32_32, Sint, R32G32B32A32_SINT, FeatA),
    SF(Format32_32_32_32, Float, R32G32B32A32_SFLOAT, FeatA),
    SF(Format5_6_5, Unorm, R5G6B5_UNORM_PACK16, FeatB),
    SF(Format1_5_5_5, Unorm, A1R5G5B5_UNORM_PACK16, FeatB),
    SF(Format5_5_5_1, Unorm, R5G5B5A1_UNORM_PACK16, FeatB),
    SF(Format4_4_4_4, Unorm, B4G4R4A4_UNORM_PACK16, FeatB),
    SF(Format5_9_9_9, Float, E5B9G9R9_UFLOAT_PACK32, FeatE),
    SF(FormatBc1, Unorm, BC1_RGBA_UNORM_BLOCK, FeatE),
    SF(FormatBc1, Srgb, BC1_RGBA_SRGB_BLOCK, FeatE),
    SF(FormatBc2, Unorm, BC2_UNORM_BLOCK, FeatE),
    SF(FormatBc2, Srgb, BC2_SRGB_BLOCK, FeatE),
    SF(FormatBc3, Unorm, BC3_UNORM_BLOCK, FeatE),
    SF(FormatBc3, Srgb, BC3_SRGB_BLOCK, FeatE),
    SF(FormatBc4, Unorm, BC4_UNORM_BLOCK, FeatE),
    SF(FormatBc4, Snorm, BC4_SNORM_BLOCK, FeatE),
    SF(FormatBc5, Unorm, BC5_UNORM_BLOCK, FeatE),
    SF(FormatBc5, Snorm, BC5_SNORM_BLOCK, FeatE),
    SF(FormatBc6, Unorm, BC6H_UFLOAT_BLOCK, FeatE),
    SF(FormatBc6, Snorm, BC6H_SFLOAT_BLOCK, FeatE),
    SF(FormatBc7, Unorm, BC7_UNORM_BLOCK, FeatE),
    SF(FormatBc7, Srgb, BC7_SRGB_BLOCK, FeatE),
}};
#undef SF

// Rows are depth format, stencil format, Vulkan format and features. Stencil without depth (0, 1)
// gets a combined format whose depth part goes unused by the request. Depth format 2 has no row,
// so a lookup of it finds nothing.
constexpr std::array<DepthFormatEntry, 6> DepthFormatTable{{
    {0, 0, u32(VK_FORMAT_UNDEFINED), FeatDepth},
    {0, 1, u32(VK_FORMAT_D32_SFLOAT_S8_UINT), FeatDepth},
    {1, 0, u32(VK_FORMAT_D16_UNORM), FeatDepth},
    {1, 1, u32(VK_FORMAT_D16_UNORM_S8_UINT), FeatDepth},
    {3, 0, u32(VK_FORMAT_D32_SFLOAT), FeatDepth},
    {3, 1, u32(VK_FORMAT_D32_SFLOAT_S8_UINT), FeatDepth},
}};

using SurfaceFormatLut = std::array<std::array<vk::Format, 16>, 64>;

// Built before any caller runs; one indexed load per lookup afterwards.
const SurfaceFormatLut surface_format_table = [] {
    SurfaceFormatLut table{};
    // Pairs that no row names keep eUndefined, which is how TrySurfaceFormat reports an unknown
    // combination.
    for (auto& row : table) {
        row.fill(vk::Format::eUndefined);
    }
    for (const auto& entry : SurfaceFormatTable) {
        // The numbers index directly, so each row needs a data format below 64 and a number format
        // below 16. Were a pair listed twice, the later row would win.
        table[entry.data_format][entry.number_format] = vk::Format(entry.vk_format);
    }
    return table;
}();

} // namespace

// Values 0 to 15 always get an answer, with a warning where it is only an approximation: 2 becomes
// Replace like 3 and 4, and 10 to 15 become Keep. Only larger values are treated as impossible.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    const u32 value = static_cast<u32>(op);
    switch (value) {
    case 0:
        return vk::StencilOp::eKeep;
    case 1:
        return vk::StencilOp::eZero;
    case 2:
        LOG_WARNING(Render_Vulkan, "Unsupported stencil op {}, using Replace.", value);
        return vk::StencilOp::eReplace;
    case 3:
    case 4:
        return vk::StencilOp::eReplace;
    case 5:
        return vk::StencilOp::eIncrementAndClamp;
    case 6:
        return vk::StencilOp::eDecrementAndClamp;
    case 7:
        return vk::StencilOp::eInvert;
    case 8:
        return vk::StencilOp::eIncrementAndWrap;
    case 9:
        return vk::StencilOp::eDecrementAndWrap;
    default:
        break;
    }
    // Reached just by values without a case above. For example, 12 leaves the switch, passes this
    // test and comes back as Keep with a warning, while 16 goes on to UNREACHABLE.
    if (value <= 15) {
        LOG_WARNING(Render_Vulkan, "Unsupported bitwise stencil op {}, using Keep.", value);
        return vk::StencilOp::eKeep;
    }
    UNREACHABLE();
}

// A plain cast is enough because Vulkan numbers its compare operators 0 (never) to 7 (always) and
// the input is expected to use the same order; 3 becomes eLessOrEqual. The range check keeps other
// numbers from becoming invalid Vulkan enums.
vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    const u32 value = static_cast<u32>(func);
    if (value > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(value);
}

// True for the types that TryPrimitiveType turns into triangles, and for 9 and 19; false for
// points, lines and 17. An answer here does not promise a topology: 0 and 18 are accepted, yet
// TryPrimitiveType has none for them.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    const u32 value = static_cast<u32>(type);
    switch (value) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 17:
    case 18:
        return false;
    case 4:
    case 5:
    case 6:
    case 9:
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
        return true;
    default:
        UNREACHABLE();
    }
}

// Gives an empty result instead of stopping when a type has no topology, so callers can probe. The
// topology does not identify the type: 9, 17 and 19 all come back as ePatchList, so code that has
// to tell them apart must keep the original value.
std::optional<vk::PrimitiveTopology> TryPrimitiveType(AmdGpu::PrimitiveType type) {
    using T = vk::PrimitiveTopology;
    switch (static_cast<u32>(type)) {
    case 1:
        return T::ePointList;
    case 2:
        return T::eLineList;
    case 3:
        return T::eLineStrip;
    case 4:
        return T::eTriangleList;
    case 5:
        return T::eTriangleFan;
    case 6:
        return T::eTriangleStrip;
    case 9:
        return T::ePatchList;
    case 10:
        return T::eLineListWithAdjacency;
    case 11:
        return T::eLineStripWithAdjacency;
    case 12:
        return T::eTriangleListWithAdjacency;
    case 13:
        return T::eTriangleStripWithAdjacency;
    case 17:
    case 19:
        // Rectangles and quads are expanded by a tessellation-style pass.
        return T::ePatchList;
    // A triangle strip over the same vertices covers the area of a quad strip, since each new pair
    // of vertices adds two triangles, which together form one quad.
    case 20:
        return T::eTriangleStrip;
    case 21:
        return T::eTriangleFan;
    default:
        return std::nullopt;
    }
}

// The strict form of TryPrimitiveType, for callers that need a topology. The empty case must be
// dealt with before the dereference at the end, as reading an empty optional is undefined.
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    const u32 value = static_cast<u32>(type);
    const auto topology = TryPrimitiveType(type);
    if (!topology) {
        UNREACHABLE_MSG("Unimplemented primitive type: {}", value);
    }
    if (type == AmdGpu::PrimitiveType::QuadStrip) {
        LOG_WARNING(Render_Vulkan, "Unimplemented primitive type, using TriangleStrip.");
    }
    return *topology;
}

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    switch (mode) {
    case AmdGpu::PolygonMode::Point:
        return vk::PolygonMode::ePoint;
    case AmdGpu::PolygonMode::Line:
        return vk::PolygonMode::eLine;
    case AmdGpu::PolygonMode::Fill:
        return vk::PolygonMode::eFill;
    }
    UNREACHABLE();
}

// The number is taken as a bit set, and Vulkan uses the same bits: 1 is front, 2 is back, 3 is
// both and 0 is none. Anything above 3 would set bits that are not cull modes.
vk::CullModeFlags CullMode(AmdGpu::CullMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value > 3) {
        UNREACHABLE();
    }
    return vk::CullModeFlags(value);
}

// Vulkan numbers counter-clockwise 0 and clockwise 1, so the checked value can be cast as it is.
vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    const u32 value = static_cast<u32>(face);
    if (value > 1) {
        UNREACHABLE();
    }
    return static_cast<vk::FrontFace>(value);
}

vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using F = vk::BlendFactor;
    // Indexed by the raw factor. The fillers at 11 and 12 keep later entries in their places, so
    // that 13 still finds eConstantColor; the check below turns both numbers away before the
    // lookup, so their eZero is never returned.
    static constexpr std::array<F, 21> map{
        F::eZero,
        F::eOne,
        F::eSrcColor,
        F::eOneMinusSrcColor,
        F::eSrcAlpha,
        F::eOneMinusSrcAlpha,
        F::eDstAlpha,
        F::eOneMinusDstAlpha,
        F::eDstColor,
        F::eOneMinusDstColor,
        F::eSrcAlphaSaturate,
        F::eZero, // 11, 12: no factor
        F::eZero,
        F::eConstantColor,
        F::eOneMinusConstantColor,
        F::eSrc1Color,
        F::eOneMinusSrc1Color,
        F::eSrc1Alpha,
        F::eOneMinusSrc1Alpha,
        F::eConstantAlpha,
        F::eOneMinusConstantAlpha,
    };
    const u32 value = static_cast<u32>(factor);
    if (!IsKnownBlendFactor(value)) {
        UNREACHABLE_MSG("Unknown blend factor: {}", value);
    }
    return map[value];
}

// Lets callers test a raw number before BlendFactor, which treats a rejected one as unreachable.
// It has to stay in step with the map there: the upper bound is its last index, and the two gaps
// are its fillers.
bool IsKnownBlendFactor(u32 value) {
    return value <= 20 && value != 11 && value != 12;
}

// Matches the positions of the four Src1 entries in the BlendFactor map. In Vulkan these factors
// need the dualSrcBlend device feature.
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    const u32 value = static_cast<u32>(factor);
    return value >= 15 && value <= 18;
}

vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func) {
    // A table rather than a cast, because the orders differ: 2 means Min here, while Vulkan has
    // ReverseSubtract at 2 and Min at 3.
    static constexpr std::array<vk::BlendOp, 5> map{vk::BlendOp::eAdd, vk::BlendOp::eSubtract,
                                                    vk::BlendOp::eMin, vk::BlendOp::eMax,
                                                    vk::BlendOp::eReverseSubtract};
    const u32 value = static_cast<u32>(func);
    if (!IsKnownBlendFunc(value)) {
        UNREACHABLE_MSG("Unknown blend op: {}", value);
    }
    return map[value];
}

bool IsKnownBlendFunc(u32 value) {
    // ReverseSubtract is the last entry of the map in BlendOp. An enumerator added after it needs
    // both a new map entry and a new bound here.
    return value <= static_cast<u32>(AmdGpu::BlendControl::BlendFunc::ReverseSubtract);
}

vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp op) {
    using L = vk::LogicOp;
    // The index is a truth table of the operation. Bit 0 is the result for source 0 and
    // destination 0, bit 1 for 0 and 1, bit 2 for 1 and 0, bit 3 for 1 and 1. Copy yields 1
    // exactly when the source is 1, which sets bits 2 and 3 and gives index 12.
    static constexpr std::array<L, 16> by_nibble{
        L::eClear,  L::eNor,        L::eAndInverted, L::eCopyInverted,
        L::eAndReverse, L::eInvert, L::eXor,         L::eNand,
        L::eAnd,    L::eEquivalent, L::eNoOp,        L::eOrInverted,
        L::eCopy,   L::eOrReverse,  L::eOr,          L::eSet,
    };
    const u32 value = static_cast<u32>(op);
    // Must be tested first: its halves, 5 and 0xA, differ, so the general rule below would reject
    // it.
    if (value == 0x5A) {
        LOG_WARNING(Render_Vulkan, "Unimplemented logic op {:#x}, using closest equivalent", value);
        return L::eXor;
    }
    // Only codes whose two hex digits are equal reduce to an operation on source and destination.
    // 0xCC gives index 12, eCopy, and 0x66 gives index 6, eXor; a code such as 0xC0 is refused.
    if (value <= 0xFF && (value >> 4) == (value & 0xF)) {
        return by_nibble[value & 0xF];
    }
    UNREACHABLE_MSG("Unknown logic op {}", value);
}

// Modes 0 to 3 and 6 have exact counterparts. Modes 4, 5 and 7 get the nearest one with a warning
// on every call. The mirror-clamp result is optional in Vulkan, so the device must have it enabled
// before a sampler uses it.
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using M = vk::SamplerAddressMode;
    const u32 value = static_cast<u32>(mode);
    switch (value) {
    case 0:
        return M::eRepeat;
    case 1:
        return M::eMirroredRepeat;
    case 2:
        return M::eClampToEdge;
    case 3:
        return M::eMirrorClampToEdge;
    case 4:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.", value);
        return M::eClampToBorder;
    case 5:
    case 7:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.", value);
        return M::eMirrorClampToEdge;
    case 6:
        return M::eClampToBorder;
    default:
        UNREACHABLE();
    }
}

// Follows the 0 to 7 numbering and the range check of CompareOp.
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp) {
    return CompareOp(comp);
}

// Anisotropy is dropped here because vk::Filter cannot express it. A caller that wants it has to
// set the separate anisotropy fields of the sampler from the original value.
vk::Filter Filter(AmdGpu::Filter filter) {
    switch (filter) {
    case AmdGpu::Filter::Point:
    case AmdGpu::Filter::AnisoPoint:
        return vk::Filter::eNearest;
    case AmdGpu::Filter::Bilinear:
    case AmdGpu::Filter::AnisoLinear:
        return vk::Filter::eLinear;
    }
    UNREACHABLE();
}

// Vulkan has no mode without mipmaps, so None becomes eNearest. Staying on a single level is then
// a matter of the sampler's LOD range, which this result does not cover.
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    switch (filter) {
    case AmdGpu::MipFilter::None:
    case AmdGpu::MipFilter::Point:
        return vk::SamplerMipmapMode::eNearest;
    case AmdGpu::MipFilter::Linear:
        return vk::SamplerMipmapMode::eLinear;
    }
    UNREACHABLE();
}

// The results are all float variants. eFloatCustomEXT comes from VK_EXT_custom_border_color, and
// the color itself has to be supplied when the sampler is created.
vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    switch (color) {
    case AmdGpu::BorderColor::TransparentBlack:
        return vk::BorderColor::eFloatTransparentBlack;
    case AmdGpu::BorderColor::OpaqueBlack:
        return vk::BorderColor::eFloatOpaqueBlack;
    case AmdGpu::BorderColor::OpaqueWhite:
        return vk::BorderColor::eFloatOpaqueWhite;
    case AmdGpu::BorderColor::Custom:
        return vk::BorderColor::eFloatCustomEXT;
    }
    UNREACHABLE();
}

vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    switch (comp_swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return vk::ComponentSwizzle::eZero;
    case AmdGpu::CompSwizzle::One:
        return vk::ComponentSwizzle::eOne;
    case AmdGpu::CompSwizzle::Red:
        return vk::ComponentSwizzle::eR;
    case AmdGpu::CompSwizzle::Green:
        return vk::ComponentSwizzle::eG;
    case AmdGpu::CompSwizzle::Blue:
        return vk::ComponentSwizzle::eB;
    case AmdGpu::CompSwizzle::Alpha:
        return vk::ComponentSwizzle::eA;
    }
    UNREACHABLE();
}

vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return {ComponentSwizzle(comp_mapping.r), ComponentSwizzle(comp_mapping.g),
            ComponentSwizzle(comp_mapping.b), ComponentSwizzle(comp_mapping.a)};
}

// The span points at a table with static storage, so it stays valid for the whole run. It includes
// the FormatInvalid rows, whose Vulkan format is undefined.
std::span<const SurfaceFormatEntry> SurfaceFormats() {
    return SurfaceFormatTable;
}

std::span<const DepthFormatEntry> DepthFormats() {
    return DepthFormatTable;
}

// Never stops and never logs. The masks keep the indices within 64 rows and 16 columns, so a
// larger number folds onto a lower one: data format 64 would read row 0. An unlisted pair gives
// eUndefined.
vk::Format TrySurfaceFormat(DataFormat data_format, NumberFormat num_format) {
    return surface_format_table[static_cast<u32>(data_format) & 63]
                               [static_cast<u32>(num_format) & 15];
}

vk::Format SurfaceFormat(DataFormat data_format, NumberFormat num_format) {
    const vk::Format format = TrySurfaceFormat(data_format, num_format);
    // An undefined result is legitimate for FormatInvalid, which the table lists on purpose, so
    // only other data formats trip the assert.
    ASSERT_MSG(format != vk::Format::eUndefined || data_format == DataFormat::FormatInvalid,
               "Unknown data_format={} and num_format={}", static_cast<u32>(data_format),
               static_cast<u32>(num_format));
    return format;
}

// An empty result means that no row matches. That differs from depth 0 with stencil 0, which does
// match and yields a present value of eUndefined.
std::optional<vk::Format> TryDepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                                         AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    const u32 z = static_cast<u32>(z_format);
    const u32 s = static_cast<u32>(stencil_format);
    for (const auto& entry : DepthFormatTable) {
        if (entry.z_format == z && entry.stencil_format == s) {
            return vk::Format(entry.vk_format);
        }
    }
    return std::nullopt;
}

vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    const auto format = TryDepthFormat(z_format, stencil_format);
    ASSERT_MSG(format.has_value(), "Unknown z_format={} and stencil_format={}",
               static_cast<u32>(z_format), static_cast<u32>(stencil_format));
    // The fallback gives a defined value even when the optional is empty, where dereferencing it
    // would not.
    return format.value_or(vk::Format::eUndefined);
}

// Picks the depth format with the same bit width as the color format. eUndefined tells the caller
// that there is no depth counterpart, so it has to be checked before use.
vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        return vk::Format::eUndefined;
    }
}

// Vulkan's sample count flags have the value of the count itself, so 8 samples is flag 8 and a
// cast suffices. Only single powers of two up to 16 pass, since any other number would be a mix of
// flags or one not handled here.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    default:
        UNREACHABLE();
    }
}

// Returns the requested count if the device has it, otherwise the next lower supported one, down
// to 1. With 1 and 4 supported, a request for 8 halves to 4 and stops. With nothing supported it
// goes 8, 4, 2 and ends at 1, so the loop always finishes and the count is never raised.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags) {
    const u32 supported = static_cast<u32>(supported_flags);
    // Called for its range check alone; the result is not needed.
    RawNumSamples(num_samples);
    if ((num_samples & supported) != 0 || num_samples < 2) {
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    }
    u32 count = num_samples;
    while (true) {
        const u32 halved = count / 2;
        RawNumSamples(halved);
        // The second condition is the way out at the bottom: a count of 2 or 3 halves to 1, which
        // is accepted whether or not its flag is set.
        if ((halved & supported) != 0 || count < 4) {
            static std::atomic<u32> logged{0};
            // Each requested count owns one bit, its own value, so it is reported once per
            // process. The atomic fetch_or returns the previous mask, so when two threads arrive
            // together only the first sees its bit clear and logs.
            if ((logged.fetch_or(num_samples) & num_samples) == 0) {
                LOG_ERROR(Render_Vulkan, "{}", SampleCountFallbackText(num_samples, halved));
            }
            return static_cast<vk::SampleCountFlagBits>(halved);
        }
        count = halved;
    }
}

std::string SampleCountFallbackText(u32 num_samples, u32 drawn_samples) {
    return fmt::format("{}x multisampling is not supported by this device: drawn with {} "
                       "sample{}",
                       num_samples, drawn_samples, drawn_samples == 1 ? "" : "s");
}

// Unpacks the two clear words into `c`, lowest bits first, and then reorders them through the
// swizzle. The float array is partly just a carrier: integer and raw values travel through it as
// bit patterns, so nothing on the way may do arithmetic on them.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const AmdGpu::CompMapping swizzle = color_buffer.Swizzle();
    const DataFormat format = color_buffer.GetDataFormat();
    const NumberFormat number = color_buffer.GetNumberFormat();
    const u32 w0 = color_buffer.clear_word0;
    const u32 w1 = color_buffer.clear_word1;
    const bool is_int = number == NumberFormat::Uint || number == NumberFormat::Sint;

    // Components that the format lacks keep these values: zeros and a one in the last place. For
    // integer formats that one is the bit pattern of integer 1, because 1.0f would read as
    // 0x3F800000.
    std::array<float, 4> c{0.0f, 0.0f, 0.0f,
                           is_int ? std::bit_cast<float>(1u) : 1.0f};
    const auto raw = [](u32 bits) { return std::bit_cast<float>(bits); };
    const auto byte = [w0](u32 k) { return Bits(w0, 8 * k, 8); };
    // Sign-extends through s8: with w0 = 0xFF00, byte(1) is 255 and sbyte(1) is -1.
    const auto sbyte = [w0](u32 k) { return s32(s8(Bits(w0, 8 * k, 8))); };
    // The four halves run across both words: 0 and 1 are the low and high half of w0, 2 and 3
    // those of w1.
    const auto half = [w0, w1](u32 k) { return Bits(k < 2 ? w0 : w1, 16 * (k & 1), 16); };
    const auto shalf = [&half](u32 k) { return s32(s16(half(k))); };
    // Only logs. The affected components keep their defaults and the function still returns a
    // clear value.
    const auto unsupported = [&] {
        LOG_ERROR(Render_Vulkan, "Unsupported number type {} for format {}", number, format);
    };

    enum class Kind { Unorm, Snorm, Int, Float, Other };
    Kind kind = Kind::Other;
    switch (number) {
    case NumberFormat::Unorm:
        kind = Kind::Unorm;
        break;
    case NumberFormat::Snorm:
        kind = Kind::Snorm;
        break;
    case NumberFormat::Uint:
    case NumberFormat::Sint:
        kind = Kind::Int;
        break;
    case NumberFormat::Float:
        kind = Kind::Float;
        break;
    default:
        break;
    }
    // Srgb falls under Kind::Other, so it needs its own flag. The 8-bit formats test it and take
    // the unorm path; the 16-bit and 32-bit ones report it as unsupported.
    const bool srgb = number == NumberFormat::Srgb;

    // Format names list the fields from the highest bits down, while `c` is filled from the lowest
    // bits up, so c[0] is the field named last.
    switch (format) {
    case DataFormat::Format8:
        if (kind == Kind::Unorm || srgb) {
            c[0] = NumberUtils::U8ToUnorm(u8(byte(0)));
        } else if (kind == Kind::Snorm) {
            c[0] = NumberUtils::S8ToSnorm(s8(sbyte(0)));
        } else if (kind == Kind::Int) {
            c[0] = raw(w0);
        } else {
            unsupported();
        }
        break;
    case DataFormat::Format16:
        if (kind == Kind::Unorm) {
            c[0] = NumberUtils::U16ToUnorm(u16(half(0)));
        } else if (kind == Kind::Snorm) {
            c[0] = NumberUtils::S16ToSnorm(s16(shalf(0)));
        } else if (kind == Kind::Int) {
            c[0] = raw(w0);
        } else if (kind == Kind::Float) {
            c[0] = NumberUtils::Uf16ToF32(u16(half(0)));
        } else {
            unsupported();
        }
        break;
    case DataFormat::Format8_8:
        for (u32 i = 0; i < 2; ++i) {
            if (kind == Kind::Unorm || srgb) {
                c[i] = NumberUtils::U8ToUnorm(u8(byte(i)));
            } else if (kind == Kind::Snorm) {
                c[i] = NumberUtils::S8ToSnorm(s8(sbyte(i)));
            } else if (kind == Kind::Int) {
                c[i] = raw(byte(i));
            }
        }
        // Checked once after the loop, which leaves `c` alone for these types, so that the message
        // does not appear once per component.
        if (kind == Kind::Float || (kind == Kind::Other && !srgb)) {
            unsupported();
        }
        break;
    case DataFormat::Format32:
        if (kind == Kind::Int || kind == Kind::Float) {
            c[0] = raw(w0);
        } else {
            unsupported();
        }
        break;
    case DataFormat::Format16_16:
    case DataFormat::Format16_16_16_16: {
        const u32 count = format == DataFormat::Format16_16 ? 2 : 4;
        // Leaving early gives one message instead of one per component, and means that the Other
        // case in the loop below is never reached.
        if (kind == Kind::Other) {
            unsupported();
            break;
        }
        for (u32 i = 0; i < count; ++i) {
            switch (kind) {
            case Kind::Unorm:
                c[i] = NumberUtils::U16ToUnorm(u16(half(i)));
                break;
            case Kind::Snorm:
                c[i] = NumberUtils::S16ToSnorm(s16(shalf(i)));
                break;
            case Kind::Int:
                c[i] = raw(half(i));
                break;
            case Kind::Float:
                c[i] = NumberUtils::Uf16ToF32(u16(half(i)));
                break;
            case Kind::Other:
                break;
            }
        }
        break;
    }
    // The 2-bit field is at the bottom here, followed by 10-bit fields at bits 2, 12 and 22. The
    // same word reads differently in Format2_10_10_10: 0xC0000000 gives a c[3] field of 768 here
    // and of 3 there.
    case DataFormat::Format10_10_10_2:
        if (kind == Kind::Unorm) {
            c[0] = NumberUtils::U2ToUnorm(u8(Bits(w0, 0, 2)));
            c[1] = NumberUtils::U10ToUnorm(u16(Bits(w0, 2, 10)));
            c[2] = NumberUtils::U10ToUnorm(u16(Bits(w0, 12, 10)));
            c[3] = NumberUtils::U10ToUnorm(u16(Bits(w0, 22, 10)));
        } else if (kind == Kind::Snorm) {
            c[0] = NumberUtils::S2ToSnorm(s8(Bits(w0, 0, 2)));
            c[1] = NumberUtils::S10ToSnorm(s16(Bits(w0, 2, 10)));
            c[2] = NumberUtils::S10ToSnorm(s16(Bits(w0, 12, 10)));
            c[3] = NumberUtils::S10ToSnorm(s16(Bits(w0, 22, 10)));
        } else if (kind == Kind::Int) {
            c[0] = raw(Bits(w0, 0, 2));
            c[1] = raw(Bits(w0, 2, 10));
            c[2] = raw(Bits(w0, 12, 10));
            c[3] = raw(Bits(w0, 22, 10));
        } else {
            unsupported();
        }
        break;
    case DataFormat::Format2_10_10_10:
        if (kind == Kind::Unorm) {
            c[0] = NumberUtils::U10ToUnorm(u16(Bits(w0, 0, 10)));
            c[1] = NumberUtils::U10ToUnorm(u16(Bits(w0, 10, 10)));
            c[2] = NumberUtils::U10ToUnorm(u16(Bits(w0, 20, 10)));
            c[3] = NumberUtils::U2ToUnorm(u8(Bits(w0, 30, 2)));
        } else if (kind == Kind::Snorm) {
            c[0] = NumberUtils::S10ToSnorm(s16(Bits(w0, 0, 10)));
            c[1] = NumberUtils::S10ToSnorm(s16(Bits(w0, 10, 10)));
            c[2] = NumberUtils::S10ToSnorm(s16(Bits(w0, 20, 10)));
            c[3] = NumberUtils::S2ToSnorm(s8(Bits(w0, 30, 2)));
        } else if (kind == Kind::Int) {
            c[0] = raw(Bits(w0, 0, 10));
            c[1] = raw(Bits(w0, 10, 10));
            c[2] = raw(Bits(w0, 20, 10));
            c[3] = raw(Bits(w0, 30, 2));
        } else {
            unsupported();
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (kind == Kind::Float || (kind == Kind::Other && !srgb)) {
            unsupported();
            break;
        }
        for (u32 i = 0; i < 4; ++i) {
            if (kind == Kind::Unorm || srgb) {
                c[i] = NumberUtils::U8ToUnorm(u8(byte(i)));
            } else if (kind == Kind::Snorm) {
                c[i] = NumberUtils::S8ToSnorm(s8(sbyte(i)));
            } else {
                c[i] = raw(byte(i));
            }
        }
        break;
    case DataFormat::Format32_32:
        if (kind == Kind::Int || kind == Kind::Float) {
            c[0] = raw(w0);
            c[1] = raw(w1);
        } else {
            unsupported();
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (kind == Kind::Int || kind == Kind::Float) {
            // Two words have to serve four components, so the first three share w0 and the last
            // takes w1. A clear color whose first three components differ cannot be expressed for
            // this format.
            c[0] = c[1] = c[2] = raw(w0);
            c[3] = raw(w1);
        } else {
            unsupported();
        }
        break;
    // From this case on the number type is not consulted: the two formats with 10 and 11-bit
    // fields are decoded as small floats, the 16-bit packed ones as normalized values.
    case DataFormat::Format10_11_11:
        c[0] = NumberUtils::Uf11ToF32(u16(Bits(w0, 0, 11)));
        c[1] = NumberUtils::Uf11ToF32(u16(Bits(w0, 11, 11)));
        c[2] = NumberUtils::Uf10ToF32(u16(Bits(w0, 22, 10)));
        break;
    // The 10-bit field is the lowest here and the highest in Format10_11_11, so the offsets are 0,
    // 10 and 21 instead of 0, 11 and 22.
    case DataFormat::Format11_11_10:
        c[0] = NumberUtils::Uf10ToF32(u16(Bits(w0, 0, 10)));
        c[1] = NumberUtils::Uf11ToF32(u16(Bits(w0, 10, 11)));
        c[2] = NumberUtils::Uf11ToF32(u16(Bits(w0, 21, 11)));
        break;
    case DataFormat::Format5_6_5:
        c[0] = NumberUtils::U5ToUnorm(u8(Bits(w0, 0, 5)));
        c[1] = NumberUtils::U6ToUnorm(u8(Bits(w0, 5, 6)));
        c[2] = NumberUtils::U5ToUnorm(u8(Bits(w0, 11, 5)));
        break;
    case DataFormat::Format1_5_5_5:
        c[0] = NumberUtils::U5ToUnorm(u8(Bits(w0, 0, 5)));
        c[1] = NumberUtils::U5ToUnorm(u8(Bits(w0, 5, 5)));
        c[2] = NumberUtils::U5ToUnorm(u8(Bits(w0, 10, 5)));
        c[3] = w0 >= 0x8000 ? 1.0f : 0.0f;
        break;
    case DataFormat::Format5_5_5_1:
        c[0] = (w0 & 1) ? 1.0f : 0.0f;
        c[1] = NumberUtils::U5ToUnorm(u8(Bits(w0, 1, 5)));
        c[2] = NumberUtils::U5ToUnorm(u8(Bits(w0, 6, 5)));
        c[3] = NumberUtils::U5ToUnorm(u8(Bits(w0, 11, 5)));
        break;
    case DataFormat::Format4_4_4_4:
        for (u32 i = 0; i < 4; ++i) {
            c[i] = NumberUtils::U4ToUnorm(u8(Bits(w0, 4 * i, 4)));
        }
        break;
    default:
        LOG_ERROR(Render_Vulkan, "Unsupported color buffer format: {}", format);
        break;
    }

    vk::ClearValue result{};
    // Filled through the integer member so that the bits arrive unchanged. Vulkan reads the member
    // that suits the image format, and all members share the same storage, so floats and integers
    // both come out as stored in `c`.
    result.color.uint32 = std::array<u32, 4>{
        std::bit_cast<u32>(swizzle.ApplySingle(c, swizzle.r)),
        std::bit_cast<u32>(swizzle.ApplySingle(c, swizzle.g)),
        std::bit_cast<u32>(swizzle.ApplySingle(c, swizzle.b)),
        std::bit_cast<u32>(swizzle.ApplySingle(c, swizzle.a)),
    };
    return result;
}

} // namespace Vulkan::CorvaneToVK
