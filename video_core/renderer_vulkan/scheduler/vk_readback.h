#pragma once

// Copies from the GPU into host memory: a mapped buffer a copy lands in, and an image's texels
// written to a file once the work that copied them has run.

#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct Readback {
    vk::Buffer buffer{};
    Allocation allocation{};
};

// A mapped download buffer of `size` bytes in memory of its own (so all of it can be
// invalidated); false when there is none.
bool CreateReadback(const Instance& instance, u64 size, Readback& readback);
// Makes the device's writes visible to the host; nothing on coherent memory.
void InvalidateReadback(const Instance& instance, const Readback& readback);

// Records a copy of mip 0, layer 0 of the image (in `layout`, width x height texels of
// bytes_per_texel bytes) and writes the bytes to `path` among the scheduler's priority
// operations. False, with nothing recorded, when no memory is free.
bool DumpImageFile(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                   vk::Image image, vk::ImageLayout layout, vk::ImageAspectFlags aspect, u32 width,
                   u32 height, u32 bytes_per_texel, std::string path);

} // namespace Vulkan
