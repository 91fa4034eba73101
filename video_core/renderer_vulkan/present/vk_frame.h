#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace Vulkan {

// One presentable image of the presenter's pool. Between uses a prepared or presented frame
// image is in the general layout.
struct Frame {
    u32 width = 0; // 0 until the image is first made
    u32 height = 0;
    Allocation allocation{};
    vk::Image image{};
    vk::ImageView image_view{};
    vk::Fence present_done{};      // the last presentation that used the frame has finished
    vk::Semaphore ready_semaphore{}; // timeline of the scheduler that prepared the frame
    u64 ready_tick = 0;
    bool is_hdr = false; // the swapchain's HDR state when the image was made
    u8 id = 0;
    vk::Format format = vk::Format::eUndefined;
};

} // namespace Vulkan
