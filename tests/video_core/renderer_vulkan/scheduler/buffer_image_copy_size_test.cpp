/*
 * Checks how many buffer bytes one Vulkan buffer-image copy spans, by building a region from each
 * table row and comparing the computed size with a hand-worked one; no device is needed.
 */
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

namespace {

TEST(BufferImageCopySize, CountsBlocksRowsAndSlices) {
    struct Case {
        const char* name;
        vk::Format format;
        u32 row_length;
        u32 image_height;
        vk::Extent3D extent;
        u32 layers;
        u32 bytes;
    };
    // A row length of 32 texels is 8 BC1 blocks, so a 16x16 copy spans three full rows and a last
    // one of 4 blocks: (3 * 8 + 4) * 8 = 224. Two layers of 4x2 with strides of 8 and 4 end after
    // 5 rows and 4 texels, at byte 176.
    const Case cases[] = {
        {"8-byte 4x4 blocks", vk::Format::eBc1RgbaUnormBlock, 0, 0, {16, 16, 1}, 1, 128},
        {"row length of 32 texels", vk::Format::eBc1RgbaUnormBlock, 32, 0, {16, 16, 1}, 1, 224},
        {"packed depth-stencil", vk::Format::eD32SfloatS8Uint, 0, 0, {4, 4, 1}, 1, 80},
        {"4:2:2 pairs", vk::Format::eG8B8G8R8422Unorm, 0, 0, {16, 4, 1}, 1, 128},
        {"8x5 ASTC blocks", vk::Format::eAstc8x5UnormBlock, 0, 0, {16, 10, 1}, 1, 64},
        {"partial blocks round up", vk::Format::eBc1RgbaUnormBlock, 0, 0, {6, 6, 1}, 1, 32},
        {"layers and slices", vk::Format::eR8G8B8A8Unorm, 0, 0, {4, 4, 2}, 3, 384},
        {"no padding after the last row", vk::Format::eR8G8B8A8Unorm, 8, 4, {4, 2, 1}, 2,
         4 * (4 + 8 * (2 + 4 - 1))},
        {"undefined", vk::Format::eUndefined, 0, 0, {16, 16, 1}, 1, 0},
    };
    for (const Case& c : cases) {
        const vk::BufferImageCopy copy{
            .bufferRowLength = c.row_length,
            .bufferImageHeight = c.image_height,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, c.layers},
            .imageExtent = c.extent,
        };
        EXPECT_EQ(Vulkan::BufferImageCopySize(copy, c.format), c.bytes) << c.name;
    }
}

} // namespace
