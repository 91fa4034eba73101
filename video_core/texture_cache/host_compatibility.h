#pragma once

#include <unordered_map>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {

// Format compatibility classes as bits. A block-compressed format carries its own class and
// the uncompressed class of its block size.
enum class CompatibilityClass : u32 {
    None = 0,
    Bit128 = 1u << 0,
    Bit16 = 1u << 1,
    Bit192 = 1u << 2,
    Bit24 = 1u << 3,
    Bit256 = 1u << 4,
    Bit32 = 1u << 5,
    Bit48 = 1u << 6,
    Bit64 = 1u << 7,
    Bit8 = 1u << 8,
    Bit96 = 1u << 9,
    Bc1Rgb = 1u << 10,
    Bc1Rgba = 1u << 11,
    Bc2 = 1u << 12,
    Bc3 = 1u << 13,
    Bc4 = 1u << 14,
    Bc5 = 1u << 15,
    Bc6H = 1u << 16,
    Bc7 = 1u << 17,
    D16 = 1u << 18,
    D16S8 = 1u << 19,
    D24 = 1u << 20,
    D24S8 = 1u << 21,
    D32 = 1u << 22,
    D32S8 = 1u << 23,
    S8 = 1u << 24,
};

constexpr CompatibilityClass operator|(CompatibilityClass a, CompatibilityClass b) {
    return static_cast<CompatibilityClass>(static_cast<u32>(a) | static_cast<u32>(b));
}

extern const std::unordered_map<vk::Format, CompatibilityClass> FORMAT_TABLE;

// Whether an image of the base format may be viewed in the view format. Both formats must be
// in FORMAT_TABLE unless they are equal.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view);

} // namespace VideoCore
