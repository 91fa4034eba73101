/*
 * Copies GPU data into mapped host memory and can write an image's raw texels to a file. The order
 * is fixed: create the buffer, record the copy, let the GPU finish, invalidate, read, destroy.
 * DumpImageFile goes through all of it, leaving the part after the copy to a callback on the
 * scheduler.
 */
#include "video_core/renderer_vulkan/scheduler/vk_readback.h"

#include <cstdio>
#include <utility>

#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

bool CreateReadback(const Instance& instance, u64 size, Readback& readback) {
    const vk::BufferCreateInfo buffer_ci{
        .size = size,
        .usage = vk::BufferUsageFlagBits::eTransferDst,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    const AllocationCreateInfo alloc_ci{.usage = MemoryUsage::Download, .dedicated = true};
    const vk::Result result = instance.GetAllocator().CreateBuffer(
        buffer_ci, alloc_ci, &readback.buffer, &readback.allocation);
    // A buffer without a mapping is useless for reading, so it counts as a failure and is
    // destroyed here; after false the caller must not use readback.
    if (result != vk::Result::eSuccess || readback.allocation.mapped == nullptr) {
        if (result == vk::Result::eSuccess) {
            instance.GetAllocator().DestroyBuffer(readback.buffer, readback.allocation);
        }
        return false;
    }
    return true;
}

void InvalidateReadback(const Instance& instance, const Readback& readback) {
    const auto flags =
        instance.GetMemoryProperties().memoryTypes[readback.allocation.memory_type].propertyFlags;
    if (flags & vk::MemoryPropertyFlagBits::eHostCoherent) {
        return;
    }
    // Non-coherent memory needs this before the CPU reads, and after the GPU's copy is done.
    // VK_WHOLE_SIZE runs to the end of the mapping, so the size needs no rounding to the atom
    // size.
    const vk::MappedMemoryRange range{
        .memory = readback.allocation.memory,
        .offset = readback.allocation.offset,
        .size = VK_WHOLE_SIZE,
    };
    Check(instance.GetDevice().invalidateMappedMemoryRanges(range));
}

// The image must already be in layout, one that allows transfer reads, and cmd must be outside
// rendering. True means the copy was recorded; the file is written later.
bool DumpImageFile(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                   vk::Image image, vk::ImageLayout layout, vk::ImageAspectFlags aspect, u32 width,
                   u32 height, u32 bytes_per_texel, std::string path) {
    // Widened before multiplying: 32768 x 32768 at 4 bytes is 2^32, which would wrap to 0 in 32
    // bits.
    const u64 bytes = u64{width} * height * bytes_per_texel;
    Readback readback;
    if (!CreateReadback(instance, bytes, readback)) {
        return false;
    }
    const vk::BufferImageCopy region{
        .imageSubresource = {aspect, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    cmd.copyImageToBuffer(image, layout, readback.buffer, region);
    // The callback owns copies of the handles and path, since the locals are gone when it runs,
    // but refers to instance, which must outlive it. It relies on running after the copy has
    // completed.
    scheduler.DeferPriorityOperation(
        [&instance, readback, bytes, path = std::move(path)]() mutable {
            InvalidateReadback(instance, readback);
            if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                std::fwrite(readback.allocation.mapped, 1, bytes, file);
                std::fclose(file);
            }
            instance.GetAllocator().DestroyBuffer(readback.buffer, readback.allocation);
        });
    return true;
}

} // namespace Vulkan
