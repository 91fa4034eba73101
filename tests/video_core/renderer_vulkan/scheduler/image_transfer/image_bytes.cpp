/*
 * Turns images and buffers into plain byte vectors and back for the transfer tests. AllLevels
 * fixes one packed layout that UploadLevels and DownloadLevels share, so bytes sent up can be
 * compared directly with bytes read back. Uploads are only recorded, whereas both read functions
 * finish the scheduler before they touch mapped memory. The patterns depend on nothing but their
 * arguments, so a test can repeat them.
 */
#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/image_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace TransferTest {

std::vector<vk::BufferImageCopy> AllLevels(const VideoCore::Image& image) {
    const VideoCore::ImageInfo& info = image.info;
    const bool volume = Vulkan::ConvertImageType(info.type) == vk::ImageType::e3D;
    // A combined depth-stencil image yields its depth aspect only, since a Vulkan buffer-image
    // copy may name just one aspect.
    const vk::ImageAspectFlags aspect = info.props.is_depth ? vk::ImageAspectFlagBits::eDepth
                                                            : vk::ImageAspectFlagBits::eColor;
    std::vector<vk::BufferImageCopy> regions;
    u64 offset = 0;
    for (u32 level = 0; level < info.resources.levels; ++level) {
        const vk::BufferImageCopy region{
            .bufferOffset = offset,
            .imageSubresource = {aspect, level, 0, info.resources.layers},
            .imageExtent = {std::max(1u, info.size.width >> level),
                            std::max(1u, info.size.height >> level),
                            volume ? std::max(1u, info.size.depth >> level) : 1},
        };
        regions.push_back(region);
        // For a 16x8 RGBA8 image with 4 levels and 3 layers the levels take 1536, 384, 96 and 24
        // bytes, so they start at 0, 1536, 1920 and 2016 and end at 2040.
        offset += Vulkan::BufferImageCopySize(region, info.pixel_format);
    }
    return regions;
}

u64 RegionsEnd(const std::vector<vk::BufferImageCopy>& regions, vk::Format format) {
    // The regions must be non-empty and in rising offset order, because only the last one is
    // looked at.
    const vk::BufferImageCopy& last = regions.back();
    return last.bufferOffset + Vulkan::BufferImageCopySize(last, format);
}

std::unique_ptr<VideoCore::Buffer> SourceBuffer(const Vulkan::Instance& instance,
                                                const Bytes& data) {
    auto buffer = std::make_unique<VideoCore::Buffer>(instance, 0, data.size(),
                                                      VideoCore::MemoryType::HostUncached, "upload");
    std::memcpy(buffer->MappedData(), data.data(), data.size());
    // Makes the bytes visible to the device even where the memory isn't coherent.
    buffer->Flush(0, data.size());
    return buffer;
}

namespace {

// The GPU's writes to out, visible to the host once the scheduler is finished.
Bytes FinishAndRead(Vulkan::Runtime& runtime, VideoCore::Buffer& out, u64 size) {
    runtime.FlushBarriers();
    Vulkan::Scheduler& scheduler = runtime.GetScheduler();
    // Waiting for the GPU doesn't by itself make its writes visible to the host; this barrier
    // does. It covers copy writes only, so out must have been filled by a copy command.
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    scheduler.Finish();
    // Drops stale cached data before the mapped memory is read, so it has to come after the wait.
    out.Invalidate(0, size);
    Bytes bytes(size);
    std::memcpy(bytes.data(), out.MappedData(), size);
    return bytes;
}

} // namespace

Bytes ReadBuffer(Vulkan::Runtime& runtime, const VideoCore::Buffer& buffer, u64 offset, u64 size) {
    // A local is enough here, as FinishAndRead waits for the GPU before the buffer is destroyed.
    VideoCore::Buffer out{runtime.GetInstance(), 0, size, VideoCore::MemoryType::HostCached,
                          "read back"};
    const vk::BufferCopy region{.srcOffset = offset, .dstOffset = 0, .size = size};
    runtime.CopyBuffer(&buffer, &out, {&region, 1});
    return FinishAndRead(runtime, out, size);
}

std::unique_ptr<VideoCore::Buffer> UploadLevels(Vulkan::Runtime& runtime, VideoCore::Image& image,
                                                const Bytes& data) {
    const auto regions = AllLevels(image);
    // An ASSERT can't be used in a function that returns a value, so a wrong size is reported and
    // the upload still goes ahead.
    EXPECT_EQ(data.size(), RegionsEnd(regions, image.info.pixel_format));
    auto buffer = SourceBuffer(runtime.GetInstance(), data);
    runtime.UploadImage(&image, buffer.get(), regions);
    return buffer;
}

Bytes DownloadLevels(Vulkan::Runtime& runtime, VideoCore::Image& image) {
    const auto regions = AllLevels(image);
    const u64 size = RegionsEnd(regions, image.info.pixel_format);
    VideoCore::Buffer out{runtime.GetInstance(), 0, size, VideoCore::MemoryType::HostCached,
                          "download"};
    runtime.DownloadImage(&image, &out, regions);
    return FinishAndRead(runtime, out, size);
}

Bytes Pattern(u64 size, u32 seed) {
    Bytes bytes(size);
    u32 state = seed * 2654435761u + 1;
    for (u64 i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a few steps.
        // The u32 arithmetic wraps by design.
        bytes[i] = static_cast<u8>(state >> 24);
    }
    return bytes;
}

Bytes DepthPattern(u64 texels, u32 seed) {
    Bytes bytes(texels * sizeof(float));
    for (u64 i = 0; i < texels; ++i) {
        // 37 is odd, so the first 1024 texels all differ; after that the values repeat. Texel 30
        // with seed 4 gives (1110 + 44) % 1024 = 130, or 130/1024, which a float holds exactly.
        const float value = static_cast<float>((i * 37 + seed * 11) % 1024) / 1024.0f;
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    }
    return bytes;
}

} // namespace TransferTest
