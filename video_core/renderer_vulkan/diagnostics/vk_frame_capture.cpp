#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

#include <algorithm>

namespace Vulkan::FrameCapture {

std::mutex display_mutex;
std::array<u64, DisplayListSize> display_list{};
std::atomic<u32> display_count{0};
std::vector<u64> display_buffers;

void AddDisplayBuffer(u64 address) {
    std::scoped_lock lock{display_mutex};
    if (std::find(display_buffers.begin(), display_buffers.end(), address) !=
        display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 count = display_count.load(std::memory_order_relaxed);
    if (count < DisplayListSize) {
        display_list[count] = address;
        display_count.store(count + 1, std::memory_order_release);
    }
}

bool IsDisplayBuffer(u64 address) {
    const u32 count = display_count.load(std::memory_order_acquire);
    if (std::find(display_list.begin(), display_list.begin() + count, address) !=
        display_list.begin() + count) {
        return true;
    }
    if (count < DisplayListSize) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return std::find(display_buffers.begin(), display_buffers.end(), address) !=
           display_buffers.end();
}

} // namespace Vulkan::FrameCapture
