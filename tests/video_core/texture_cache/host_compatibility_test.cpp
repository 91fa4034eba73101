/*
 * Checks which formats an image may be viewed as, and that the table behind this answer knows each
 * format the guest format tables can produce. The two belong together, because asking about two
 * different formats throws when the base is not in the table.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace {

using VideoCore::IsVulkanFormatCompatible;
using F = vk::Format;

TEST(FormatCompatibility, ViewsWithinClassesOnly) {
    struct Case {
        F base;
        F view;
        bool compatible;
    };
    // The relation has a direction. A BC1 image may be viewed as R32G32Uint, whose 64-bit texel is
    // as large as a block, but not the other way round. An undefined view format fits any base,
    // while an undefined base fits only itself. Depth formats match nothing but themselves.
    const Case cases[] = {
        {F::eR8G8B8A8Unorm, F::eB8G8R8A8Srgb, true},
        {F::eR8G8B8A8Unorm, F::eR16G16Sfloat, true},
        {F::eR8G8B8A8Unorm, F::eR16G16B16A16Sfloat, false},
        {F::eBc1RgbaUnormBlock, F::eR32G32Uint, true},
        {F::eR32G32Uint, F::eBc1RgbaUnormBlock, false},
        {F::eBc1RgbUnormBlock, F::eBc1RgbaUnormBlock, false},
        {F::eBc1RgbaUnormBlock, F::eBc1RgbUnormBlock, false},
        {F::eBc1RgbaUnormBlock, F::eBc1RgbaSrgbBlock, true},
        {F::eBc4UnormBlock, F::eR16G16B16A16Unorm, true},
        {F::eBc7UnormBlock, F::eR32G32B32A32Uint, true},
        {F::eBc7UnormBlock, F::eR16G16B16A16Unorm, false},
        {F::eBc7UnormBlock, F::eBc6HUfloatBlock, false},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eR32Sfloat, F::eD32Sfloat, false},
        {F::eD32Sfloat, F::eD32Sfloat, true},
        {F::eD16Unorm, F::eD16UnormS8Uint, false},
        {F::eR8G8B8A8Unorm, F::eUndefined, true},
        {F::eBc3SrgbBlock, F::eUndefined, true},
        {F::eUndefined, F::eR8Unorm, false},
        {F::eUndefined, F::eUndefined, true},
        // Equal formats answer before the table is read.
        {F::eAstc4x4UnormBlock, F::eAstc4x4UnormBlock, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsVulkanFormatCompatible(c.base, c.view), c.compatible)
            << vk::to_string(c.base) << " as " << vk::to_string(c.view);
    }
}

TEST(FormatCompatibility, TableHoldsEveryProducibleFormat) {
    const auto& table = VideoCore::FORMAT_TABLE;
    // Pins the number of rows, so adding or dropping a format has to be done here as well.
    EXPECT_EQ(table.size(), 153u);
    for (const auto& [format, classes] : table) {
        const u32 bits = static_cast<u32>(classes);
        // Block formats carry two classes; every other format one (Undefined none).
        const bool block = vk::to_string(format).find("Block") != std::string::npos;
        // Each class is one bit. A block format has its own class plus that of the uncompressed
        // formats with texels of its block size, hence two.
        EXPECT_EQ(std::popcount(bits), block ? 2 : (format == F::eUndefined ? 0 : 1))
            << vk::to_string(format);
    }
    // A guest format whose host format were absent here would make the compatibility check throw
    // at run time.
    for (const auto& row : Vulkan::CorvaneToVK::SurfaceFormats()) {
        EXPECT_TRUE(table.contains(F(row.vk_format))) << vk::to_string(F(row.vk_format));
    }
    for (const auto& row : Vulkan::CorvaneToVK::DepthFormats()) {
        EXPECT_TRUE(table.contains(F(row.vk_format))) << vk::to_string(F(row.vk_format));
    }
    for (const F format : {F::eR8G8B8A8Srgb, F::eA2B10G10R10UnormPack32,
                           F::eR16G16B16A16Sfloat, F::eD16Unorm, F::eD32Sfloat}) {
        EXPECT_TRUE(table.contains(format)) << vk::to_string(format);
    }
    // The same format passes in the table above when compared with itself, so the exception shows
    // that only unequal pairs reach the lookup.
    EXPECT_THROW(IsVulkanFormatCompatible(F::eAstc4x4UnormBlock, F::eR8Unorm), std::out_of_range);
}

} // namespace
