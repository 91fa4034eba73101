/*
 * Checks how the device's memory allocator places buffers and images: small ones are carved out of
 * shared blocks, and a large image gets a memory object of its own. The allocator belongs to the
 * device shared by the tests, so its counters need not start at zero. The tests therefore take
 * GetStats() first and compare differences, and they destroy what they create to bring usage back
 * to that start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"

namespace {

using Vulkan::Allocation;
using Vulkan::MemoryUsage;

// Keeps a handle with its memory. Nothing is released on destruction, so each filled entry must go
// through DestroyBuffer.
struct TestBuffer {
    vk::Buffer buffer;
    Allocation allocation;
};

vk::BufferCreateInfo BufferInfo(vk::DeviceSize size) {
    // The device address usage is required for the getBufferAddress call in the first test.
    return {.size = size,
            .usage = vk::BufferUsageFlagBits::eStorageBuffer |
                     vk::BufferUsageFlagBits::eTransferDst |
                     vk::BufferUsageFlagBits::eShaderDeviceAddress};
}

TEST(MemoryAllocator, SmallBuffersShareBlocksAndFreeingReturnsSpace) {
    auto& allocator = VulkanTest::Device().GetAllocator();
    const auto before = allocator.GetStats();
    std::vector<TestBuffer> buffers(64);
    for (auto& b : buffers) {
        ASSERT_EQ(allocator.CreateBuffer(BufferInfo(64 << 10), {.usage = MemoryUsage::Upload},
                                         &b.buffer, &b.allocation),
                  vk::Result::eSuccess);
        // Upload memory comes back already mapped, so callers write through this pointer without
        // mapping it themselves.
        ASSERT_NE(b.allocation.mapped, nullptr);
        EXPECT_FALSE(b.allocation.dedicated);
    }
    const auto during = allocator.GetStats();
    // At most one new block may appear, and none if an existing block still has room for the 64
    // buffers.
    EXPECT_LE(during.block_count - before.block_count, 1u);
    EXPECT_EQ(during.dedicated_count, before.dedicated_count);
    // 64 buffers of 64 KiB are exactly 4 MiB, so no padding may be counted as used.
    EXPECT_EQ(during.used_bytes - before.used_bytes, 64u * (64 << 10));

    // Sub-allocations of one memory object never overlap.
    std::vector<std::pair<vk::DeviceSize, vk::DeviceSize>> ranges;
    for (const auto& b : buffers) {
        EXPECT_EQ(b.allocation.memory, buffers[0].allocation.memory);
        ranges.emplace_back(b.allocation.offset, b.allocation.offset + b.allocation.size);
        // Writes each range to its full size, which shows that the mapping covers the end of the
        // allocation too.
        std::memset(b.allocation.mapped, 0xAB, b.allocation.size);
    }
    // Once sorted by start offset, only neighbours need comparing. One range may end exactly where
    // the next begins.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        EXPECT_LE(ranges[i - 1].second, ranges[i].first);
    }

    // Buffers have device addresses.
    const vk::Device device = VulkanTest::Device().GetDevice();
    EXPECT_NE(device.getBufferAddress({.buffer = buffers[1].buffer}), 0u);

    for (auto& b : buffers) {
        allocator.DestroyBuffer(b.buffer, b.allocation);
        // DestroyBuffer also clears the caller's Allocation, so a stale one can be recognised by
        // testing it.
        EXPECT_FALSE(b.allocation);
    }
    const auto after = allocator.GetStats();
    // Only used bytes and allocations must return to the start; a block may stay behind for reuse.
    EXPECT_EQ(after.used_bytes, before.used_bytes);
    EXPECT_EQ(after.allocation_count, before.allocation_count);

    // The freed space is used again without a new block.
    TestBuffer again;
    // 1 MiB is larger than any single freed piece of 64 KiB, so it fits without a new block only
    // if neighbouring free pieces are merged or an unused stretch is long enough.
    ASSERT_EQ(allocator.CreateBuffer(BufferInfo(1 << 20), {.usage = MemoryUsage::Upload},
                                     &again.buffer, &again.allocation),
              vk::Result::eSuccess);
    EXPECT_EQ(allocator.GetStats().block_count, after.block_count);
    allocator.DestroyBuffer(again.buffer, again.allocation);
}

TEST(MemoryAllocator, LargeImageGetsDedicatedMemory) {
    auto& allocator = VulkanTest::Device().GetAllocator();
    const auto before = allocator.GetStats();
    const vk::ImageCreateInfo info{
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .extent = {4096, 4096, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
    };
    vk::Image image;
    Allocation allocation;
    ASSERT_EQ(allocator.CreateImage(info, {}, &image, &allocation), vk::Result::eSuccess);
    // 4096 x 4096 x 4 bytes is 64 MiB, enough for a separate memory object, which the image then
    // occupies from offset 0.
    EXPECT_TRUE(allocation.dedicated);
    EXPECT_EQ(allocation.offset, 0u);
    // The driver may ask for more than the bare pixel data, so this is only a lower bound.
    EXPECT_GE(allocation.size, 4096u * 4096u * 4u);
    EXPECT_EQ(allocator.GetStats().dedicated_count, before.dedicated_count + 1);

    // A small image sits in a block of its own kind.
    vk::Image small;
    Allocation small_allocation;
    vk::ImageCreateInfo small_info = info;
    // 64 x 64 x 4 bytes is 16 KiB, which is left to a shared block.
    small_info.extent = vk::Extent3D{64, 64, 1};
    ASSERT_EQ(allocator.CreateImage(small_info, {}, &small, &small_allocation),
              vk::Result::eSuccess);
    EXPECT_FALSE(small_allocation.dedicated);

    allocator.DestroyImage(image, allocation);
    allocator.DestroyImage(small, small_allocation);
    EXPECT_EQ(allocator.GetStats().dedicated_count, before.dedicated_count);
    EXPECT_EQ(allocator.GetStats().used_bytes, before.used_bytes);
}

TEST(MemoryAllocator, AllocationThatCannotFitFailsCleanly) {
    auto& allocator = VulkanTest::Device().GetAllocator();
    const auto before = allocator.GetStats();
    const u64 heap = VulkanTest::Device().GetMemoryProperties().memoryHeaps[0].size;
    vk::Buffer buffer;
    Allocation allocation;
    // The size exceeds the whole heap by 256 MiB, so no block or dedicated memory can hold it. The
    // error comes back as a result code, and both outputs must stay empty.
    EXPECT_EQ(allocator.CreateBuffer({.size = heap + (256ull << 20),
                                      .usage = vk::BufferUsageFlagBits::eTransferDst},
                                     {}, &buffer, &allocation),
              vk::Result::eErrorOutOfDeviceMemory);
    EXPECT_FALSE(buffer);
    EXPECT_FALSE(allocation);
    const auto after = allocator.GetStats();
    // A failed creation must leave no allocation or block behind.
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.block_count, before.block_count);
}

TEST(MemoryAllocator, ChoosesMemoryTypeByUsage) {
    const auto& instance = VulkanTest::Device();
    auto& allocator = instance.GetAllocator();
    const auto& props = instance.GetMemoryProperties();
    // Sets one bit per memory type, for example 0b111 for three, so only the usage narrows the
    // choice.
    const u32 all = (1u << props.memoryTypeCount) - 1;
    for (const auto usage : {MemoryUsage::Upload, MemoryUsage::Download, MemoryUsage::Stream}) {
        const s32 type = allocator.FindMemoryType(all, usage);
        // Stops the test on -1, because the value indexes memoryTypes next.
        ASSERT_GE(type, 0);
        EXPECT_TRUE(props.memoryTypes[type].propertyFlags &
                    vk::MemoryPropertyFlagBits::eHostVisible);
    }
    // An empty mask permits no type, and -1 reports that.
    EXPECT_EQ(allocator.FindMemoryType(0, MemoryUsage::DeviceLocal), -1);
}

} // namespace
