#pragma once

#include <atomic>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;
class Scheduler;

constexpr vk::SurfaceFormatKHR SURFACE_FORMAT_HDR{
    .format = vk::Format::eA2B10G10R10UnormPack32,
    .colorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT,
};

// The game window's surface and the swapchain over it. Creation is postponed while the window
// has no drawable area or the driver refuses it for a recoverable reason; NeedsRecreation then
// stays set until a Recreate succeeds. No lock of its own: one thread at a time calls it, and
// Recreate, Present, UpdateVsync and SetHDR run under Scheduler::submit_mutex.
class Swapchain {
public:
    // present_scheduler is the scheduler whose submissions wait on the image-acquired
    // semaphores; an acquire waits for the one that consumed its semaphore last time.
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window,
              Scheduler& present_scheduler);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Recreate(u32 width, u32 height);

    // True when an image was acquired; its index is then GetImageIndex.
    bool AcquireNextImage();
    // True when the image went to the queue and no re-creation is pending.
    bool Present();
    // Re-creates when the player's VSync setting changed.
    void UpdateVsync();
    void SetHDR(bool on);

    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    u32 GetWidth() const {
        return width;
    }
    u32 GetHeight() const {
        return height;
    }
    u32 GetImageCount() const {
        return image_count;
    }
    u32 GetImageIndex() const {
        return image_index;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }
    vk::Image GetImage() const {
        return image_index < images.size() ? images[image_index] : vk::Image{};
    }
    vk::ImageView GetImageView() const {
        return image_index < image_views.size() ? image_views[image_index] : vk::ImageView{};
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return frame_index < image_acquired.size() ? image_acquired[frame_index]
                                                    : vk::Semaphore{};
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return image_index < present_ready.size() ? present_ready[image_index] : vk::Semaphore{};
    }
    bool NeedsRecreation() const {
        return needs_recreation;
    }
    bool IsHDR() const {
        return hdr;
    }
    // Also read on guest threads.
    bool IsHDRSupported() const {
        return hdr_supported.load(std::memory_order_acquire);
    }

private:
    void Create(u32 width, u32 height);
    // Once the window had a surface, losing it means the window system took the window away.
    void FindPresentFormat(bool had_surface = false);
    void FindPresentMode();
    bool SetSurfaceProperties();
    void RecreateSurface();
    void Destroy();
    void SetupImages();
    void RefreshSemaphores();

    const Instance& instance;
    const Frontend::WindowSDL& window;
    Scheduler& present_scheduler;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{
        .format = vk::Format::eUndefined,
        .colorSpace = vk::ColorSpaceKHR::eSrgbNonlinear,
    };
    vk::PresentModeKHR present_mode{vk::PresentModeKHR::eFifo};
    bool vsync = true;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform{vk::SurfaceTransformFlagBitsKHR::eIdentity};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{vk::CompositeAlphaFlagBitsKHR::eOpaque};
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    // Per image_acquired entry: the present scheduler's tick of the submission that waited on
    // it. A binary semaphore goes to a new acquire only once that wait has completed.
    std::vector<u64> acquire_consumed_ticks;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool hdr = false;
    std::atomic<bool> hdr_supported{false};
};

} // namespace Vulkan
