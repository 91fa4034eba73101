/*
 * Answers whether an image made with one Vulkan format may be viewed with another, from a table of
 * compatibility classes. Each format is listed once with its class bits, and at start-up the list
 * is turned into FORMAT_TABLE, a hash map that stays constant afterwards. IsVulkanFormatCompatible
 * looks both formats up and checks that the base has every class of the view. Only classes are
 * compared: the image must also have been created with flags that permit such views, as the Image
 * constructor does with eMutableFormat.
 */
#include "video_core/texture_cache/host_compatibility.h"

#include <array>

namespace VideoCore {

namespace {

using enum CompatibilityClass;

// A plain aggregate, so that the whole list can be a compile-time constant; the hash map is filled
// from it at run time.
struct FormatClass {
    vk::Format format;
    CompatibilityClass classes;
};

// Colour formats are grouped by texel size, as two of the same size may view each other:
// eR8G8B8A8Unorm and eR32Uint are both Bit32. Depth and stencil formats have a class to
// themselves, so eD32Sfloat cannot be viewed as eR32Sfloat. The array size must follow the number
// of rows: too small does not compile, while too large adds zeroed rows, which read as eUndefined
// with None and are dropped as duplicates when the map is filled.
constexpr std::array<FormatClass, 153> FormatClasses{{
    {vk::Format::eUndefined, None},
    {vk::Format::eR32G32B32A32Uint, Bit128},
    {vk::Format::eR32G32B32A32Sint, Bit128},
    {vk::Format::eR32G32B32A32Sfloat, Bit128},
    {vk::Format::eR64G64Uint, Bit128},
    {vk::Format::eR64G64Sint, Bit128},
    {vk::Format::eR64G64Sfloat, Bit128},
    {vk::Format::eR4G4B4A4UnormPack16, Bit16},
    {vk::Format::eB4G4R4A4UnormPack16, Bit16},
    {vk::Format::eR5G6B5UnormPack16, Bit16},
    {vk::Format::eB5G6R5UnormPack16, Bit16},
    {vk::Format::eR5G5B5A1UnormPack16, Bit16},
    {vk::Format::eB5G5R5A1UnormPack16, Bit16},
    {vk::Format::eA1R5G5B5UnormPack16, Bit16},
    {vk::Format::eA4R4G4B4UnormPack16, Bit16},
    {vk::Format::eA4B4G4R4UnormPack16, Bit16},
    {vk::Format::eR8G8Unorm, Bit16},
    {vk::Format::eR8G8Snorm, Bit16},
    {vk::Format::eR8G8Uscaled, Bit16},
    {vk::Format::eR8G8Sscaled, Bit16},
    {vk::Format::eR8G8Uint, Bit16},
    {vk::Format::eR8G8Sint, Bit16},
    {vk::Format::eR8G8Srgb, Bit16},
    {vk::Format::eR16Unorm, Bit16},
    {vk::Format::eR16Snorm, Bit16},
    {vk::Format::eR16Uscaled, Bit16},
    {vk::Format::eR16Sscaled, Bit16},
    {vk::Format::eR16Uint, Bit16},
    {vk::Format::eR16Sint, Bit16},
    {vk::Format::eR16Sfloat, Bit16},
    {vk::Format::eR10X6UnormPack16, Bit16},
    {vk::Format::eR12X4UnormPack16, Bit16},
    {vk::Format::eR64G64B64Uint, Bit192},
    {vk::Format::eR64G64B64Sint, Bit192},
    {vk::Format::eR64G64B64Sfloat, Bit192},
    {vk::Format::eR8G8B8Unorm, Bit24},
    {vk::Format::eR8G8B8Snorm, Bit24},
    {vk::Format::eR8G8B8Uscaled, Bit24},
    {vk::Format::eR8G8B8Sscaled, Bit24},
    {vk::Format::eR8G8B8Uint, Bit24},
    {vk::Format::eR8G8B8Sint, Bit24},
    {vk::Format::eR8G8B8Srgb, Bit24},
    {vk::Format::eB8G8R8Unorm, Bit24},
    {vk::Format::eB8G8R8Snorm, Bit24},
    {vk::Format::eB8G8R8Uscaled, Bit24},
    {vk::Format::eB8G8R8Sscaled, Bit24},
    {vk::Format::eB8G8R8Uint, Bit24},
    {vk::Format::eB8G8R8Sint, Bit24},
    {vk::Format::eB8G8R8Srgb, Bit24},
    {vk::Format::eR64G64B64A64Uint, Bit256},
    {vk::Format::eR64G64B64A64Sint, Bit256},
    {vk::Format::eR64G64B64A64Sfloat, Bit256},
    {vk::Format::eR8G8B8A8Unorm, Bit32},
    {vk::Format::eR8G8B8A8Snorm, Bit32},
    {vk::Format::eR8G8B8A8Uscaled, Bit32},
    {vk::Format::eR8G8B8A8Sscaled, Bit32},
    {vk::Format::eR8G8B8A8Uint, Bit32},
    {vk::Format::eR8G8B8A8Sint, Bit32},
    {vk::Format::eR8G8B8A8Srgb, Bit32},
    {vk::Format::eB8G8R8A8Unorm, Bit32},
    {vk::Format::eB8G8R8A8Snorm, Bit32},
    {vk::Format::eB8G8R8A8Uscaled, Bit32},
    {vk::Format::eB8G8R8A8Sscaled, Bit32},
    {vk::Format::eB8G8R8A8Uint, Bit32},
    {vk::Format::eB8G8R8A8Sint, Bit32},
    {vk::Format::eB8G8R8A8Srgb, Bit32},
    {vk::Format::eA8B8G8R8UnormPack32, Bit32},
    {vk::Format::eA8B8G8R8SnormPack32, Bit32},
    {vk::Format::eA8B8G8R8UscaledPack32, Bit32},
    {vk::Format::eA8B8G8R8SscaledPack32, Bit32},
    {vk::Format::eA8B8G8R8UintPack32, Bit32},
    {vk::Format::eA8B8G8R8SintPack32, Bit32},
    {vk::Format::eA8B8G8R8SrgbPack32, Bit32},
    {vk::Format::eA2R10G10B10UnormPack32, Bit32},
    {vk::Format::eA2R10G10B10SnormPack32, Bit32},
    {vk::Format::eA2R10G10B10UscaledPack32, Bit32},
    {vk::Format::eA2R10G10B10SscaledPack32, Bit32},
    {vk::Format::eA2R10G10B10UintPack32, Bit32},
    {vk::Format::eA2R10G10B10SintPack32, Bit32},
    {vk::Format::eA2B10G10R10UnormPack32, Bit32},
    {vk::Format::eA2B10G10R10SnormPack32, Bit32},
    {vk::Format::eA2B10G10R10UscaledPack32, Bit32},
    {vk::Format::eA2B10G10R10SscaledPack32, Bit32},
    {vk::Format::eA2B10G10R10UintPack32, Bit32},
    {vk::Format::eA2B10G10R10SintPack32, Bit32},
    {vk::Format::eR16G16Unorm, Bit32},
    {vk::Format::eR16G16Snorm, Bit32},
    {vk::Format::eR16G16Uscaled, Bit32},
    {vk::Format::eR16G16Sscaled, Bit32},
    {vk::Format::eR16G16Uint, Bit32},
    {vk::Format::eR16G16Sint, Bit32},
    {vk::Format::eR16G16Sfloat, Bit32},
    {vk::Format::eR32Uint, Bit32},
    {vk::Format::eR32Sint, Bit32},
    {vk::Format::eR32Sfloat, Bit32},
    {vk::Format::eB10G11R11UfloatPack32, Bit32},
    {vk::Format::eE5B9G9R9UfloatPack32, Bit32},
    {vk::Format::eR10X6G10X6Unorm2Pack16, Bit32},
    {vk::Format::eR12X4G12X4Unorm2Pack16, Bit32},
    {vk::Format::eR16G16B16Unorm, Bit48},
    {vk::Format::eR16G16B16Snorm, Bit48},
    {vk::Format::eR16G16B16Uscaled, Bit48},
    {vk::Format::eR16G16B16Sscaled, Bit48},
    {vk::Format::eR16G16B16Uint, Bit48},
    {vk::Format::eR16G16B16Sint, Bit48},
    {vk::Format::eR16G16B16Sfloat, Bit48},
    {vk::Format::eR16G16B16A16Unorm, Bit64},
    {vk::Format::eR16G16B16A16Snorm, Bit64},
    {vk::Format::eR16G16B16A16Uscaled, Bit64},
    {vk::Format::eR16G16B16A16Sscaled, Bit64},
    {vk::Format::eR16G16B16A16Uint, Bit64},
    {vk::Format::eR16G16B16A16Sint, Bit64},
    {vk::Format::eR16G16B16A16Sfloat, Bit64},
    {vk::Format::eR32G32Uint, Bit64},
    {vk::Format::eR32G32Sint, Bit64},
    {vk::Format::eR32G32Sfloat, Bit64},
    {vk::Format::eR64Uint, Bit64},
    {vk::Format::eR64Sint, Bit64},
    {vk::Format::eR64Sfloat, Bit64},
    {vk::Format::eR4G4UnormPack8, Bit8},
    {vk::Format::eR8Unorm, Bit8},
    {vk::Format::eR8Snorm, Bit8},
    {vk::Format::eR8Uscaled, Bit8},
    {vk::Format::eR8Sscaled, Bit8},
    {vk::Format::eR8Uint, Bit8},
    {vk::Format::eR8Sint, Bit8},
    {vk::Format::eR8Srgb, Bit8},
    {vk::Format::eR32G32B32Uint, Bit96},
    {vk::Format::eR32G32B32Sint, Bit96},
    {vk::Format::eR32G32B32Sfloat, Bit96},
    {vk::Format::eBc1RgbUnormBlock, Bc1Rgb | Bit64},
    {vk::Format::eBc1RgbSrgbBlock, Bc1Rgb | Bit64},
    {vk::Format::eBc1RgbaUnormBlock, Bc1Rgba | Bit64},
    {vk::Format::eBc1RgbaSrgbBlock, Bc1Rgba | Bit64},
    {vk::Format::eBc2UnormBlock, Bc2 | Bit128},
    {vk::Format::eBc2SrgbBlock, Bc2 | Bit128},
    {vk::Format::eBc3UnormBlock, Bc3 | Bit128},
    {vk::Format::eBc3SrgbBlock, Bc3 | Bit128},
    {vk::Format::eBc4UnormBlock, Bc4 | Bit64},
    {vk::Format::eBc4SnormBlock, Bc4 | Bit64},
    {vk::Format::eBc5UnormBlock, Bc5 | Bit128},
    {vk::Format::eBc5SnormBlock, Bc5 | Bit128},
    {vk::Format::eBc6HUfloatBlock, Bc6H | Bit128},
    {vk::Format::eBc6HSfloatBlock, Bc6H | Bit128},
    {vk::Format::eBc7UnormBlock, Bc7 | Bit128},
    {vk::Format::eBc7SrgbBlock, Bc7 | Bit128},
    {vk::Format::eD16Unorm, D16},
    {vk::Format::eD16UnormS8Uint, D16S8},
    {vk::Format::eX8D24UnormPack32, D24},
    {vk::Format::eD24UnormS8Uint, D24S8},
    {vk::Format::eD32Sfloat, D32},
    {vk::Format::eD32SfloatS8Uint, D32S8},
    {vk::Format::eS8Uint, S8},
}};

} // namespace

// Filled during static initialisation, so initialisers of globals in other source files must not
// count on it being ready. FormatClasses is a compile-time constant and is there in time.
// Afterwards the map is only read, so lookups from several threads do not conflict.
const std::unordered_map<vk::Format, CompatibilityClass> FORMAT_TABLE = [] {
    std::unordered_map<vk::Format, CompatibilityClass> table;
    for (const auto& [format, classes] : FormatClasses) {
        // The first entry for a format wins: emplace would ignore a second row for the same
        // format, even one with other classes.
        table.emplace(format, classes);
    }
    return table;
}();

// The relation goes one way for block-compressed formats. A BC1 RGBA base holds Bc1Rgba and Bit64,
// together 0x880, and an eR32G32Uint view needs 0x80, which is covered. The other way round the
// view needs 0x880 and the base has just 0x80; 0x800 is left over, so the answer is no.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view) {
    if (base == view) {
        // Equal formats are answered before the lookup, so a format missing from the table is
        // still compatible with itself.
        return true;
    }
    // A format that is not listed, such as a multi-planar one, makes at throw std::out_of_range
    // instead of giving the answer no.
    const u32 base_classes = static_cast<u32>(FORMAT_TABLE.at(base));
    const u32 view_classes = static_cast<u32>(FORMAT_TABLE.at(view));
    // What remains are the bits the view has and the base lacks. eBc2UnormBlock and eBc3UnormBlock
    // share Bit128 but differ in their own classes, so neither may view the other; a test for a
    // common bit would let them pass.
    return (view_classes & ~base_classes) == 0;
}

} // namespace VideoCore
