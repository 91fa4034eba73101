/*
 * Keeps a window surface and the swapchain built over it, and hands its images out for rendering
 * and presentation. Construction picks a surface format and present mode, then builds the
 * swapchain; later changes of size, VSync or HDR tear it down and build it again. A frame goes
 * through AcquireNextImage, a submission that waits on the acquired semaphore, and Present, in
 * that order. Two indices drive this: frame_index picks the acquire semaphore and its tick,
 * image_index the image and its present semaphore. Recoverable failures set needs_recreation,
 * which leaves the retry to the caller.
 */
#include "video_core/renderer_vulkan/present/vk_swapchain.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.h"
#include "gpu/shim/base/sdl_window.h"
#include "gpu/shim/base/settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// 100,000,000 ns is 100 ms: an acquire that gets no image returns after that time, so the calling
// thread is not blocked for good.
constexpr u64 AcquireTimeoutNs = 100'000'000;

// Callers run this before their assertion, so the checkpoint report is made while the failing site
// is still known.
void ReportDeviceLost(const Instance& instance, const char* site) {
    GpuCheckpoint::ReportLost(instance.GetGraphicsQueue(), site);
}

// Switches on the number rather than the enum, so a mode the headers have no enumerator for can
// still have a case. An unlisted value is printed in hex: 16 gives "invalid ( 10 )".
std::string PresentModeName(vk::PresentModeKHR mode) {
    switch (static_cast<u32>(mode)) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return "Immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return "Mailbox";
    case VK_PRESENT_MODE_FIFO_KHR:
        return "Fifo";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
        return "FifoRelaxed";
    case VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR:
        return "SharedDemandRefresh";
    case VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR:
        return "SharedContinuousRefresh";
    case 1000361000: // VK_PRESENT_MODE_FIFO_LATEST_READY_EXT, newer than these headers
        return "FifoLatestReady";
    default:
        return fmt::format("invalid ( {:x} )", static_cast<u32>(mode));
    }
}

} // namespace

// The surface is made in the initializer list because both Find calls query it, and Create needs
// the format and mode they choose.
Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_,
                     Scheduler& present_scheduler_)
    : instance{instance_}, window{window_}, present_scheduler{present_scheduler_},
      surface{CreateSurface(instance_.GetInstance(), window_.GetWindowInfo())} {
    FindPresentFormat();
    FindPresentMode();
    // A negative size becomes 0 before the cast; -1 would otherwise turn into 4294967295. With 0,
    // Create postpones the swapchain instead of building one.
    Create(static_cast<u32>(std::max(window.GetWidth(), 0)),
           static_cast<u32>(std::max(window.GetHeight(), 0)));
}

// The swapchain goes first: Vulkan requires a surface's swapchains to be destroyed before the
// surface itself.
Swapchain::~Swapchain() {
    Destroy();
    if (surface) {
        instance.GetInstance().destroySurfaceKHR(surface);
        surface = vk::SurfaceKHR{};
    }
}

// Chooses the SDR format and records whether HDR10 is on offer. had_surface tells a window that
// went away, which is tolerated, from a failure on the first surface, which asserts.
void Swapchain::FindPresentFormat(bool had_surface) {
    const auto [result, formats] = instance.GetPhysicalDevice().getSurfaceFormatsKHR(surface);
    if (result == vk::Result::eErrorSurfaceLostKHR && had_surface) {
        // The window system took the window away: its close ends the game, the format stays.
        Frontend::NoteWindowLost();
        return;
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}", result);

    // The comparison covers format and colour space together, so a 10-bit format listed with
    // another colour space does not count as HDR10.
    const bool offers_hdr10 =
        std::find(formats.begin(), formats.end(), SURFACE_FORMAT_HDR) != formats.end();
    // Stored ahead of the early return below, so the flag is also right for a surface without a
    // preferred format. The release store pairs with the acquire load in IsHDRSupported.
    hdr_supported.store(offers_hdr10 && IsHdrAllowed(), std::memory_order_release);

    // A first entry of eUndefined means the surface has no preference, so the format can be chosen
    // freely.
    if (!formats.empty() && formats.front().format == vk::Format::eUndefined) {
        surface_format = vk::SurfaceFormatKHR{
            .format = vk::Format::eR8G8B8A8Unorm,
            .colorSpace = vk::ColorSpaceKHR::eSrgbNonlinear,
        };
        return;
    }
    // The first match in the driver's order wins, along with its colour space. A list of RGBA16F,
    // BGRA8, RGBA8 gives BGRA8.
    const auto found = std::find_if(formats.begin(), formats.end(), [](const auto& entry) {
        return entry.format == vk::Format::eB8G8R8A8Unorm ||
               entry.format == vk::Format::eR8G8B8A8Unorm;
    });
    if (found == formats.end()) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = *found;
}

// Sets present_mode and, when the query succeeds, the vsync value that UpdateVsync compares with
// the setting. It changes no existing swapchain; the mode takes effect at the next Create.
void Swapchain::FindPresentMode() {
    const auto [result, modes] = instance.GetPhysicalDevice().getSurfacePresentModesKHR(surface);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render, "Failed to query available present modes, falling back to Fifo as "
                          "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        std::printf("Swapchain: present modes unknown (query failed: %s), using Fifo\n",
                    vk::to_string(result).c_str());
    } else {
        std::string names;
        for (const vk::PresentModeKHR mode : modes) {
            if (!names.empty()) {
                names += ", ";
            }
            names += PresentModeName(mode);
        }
        std::printf("Swapchain: present modes supported: %s\n",
                    names.empty() ? "none" : names.c_str());

        vsync = VelmoraSettings::Get()->vsync.load();
        const auto listed = [&modes](vk::PresentModeKHR mode) {
            return std::find(modes.begin(), modes.end(), mode) != modes.end();
        };
        // Fifo needs no lookup, since Vulkan guarantees it. With VSync off, Mailbox comes first
        // because it does not tear, then Immediate, which can. For example, a list of Fifo and
        // Immediate gives Immediate.
        if (vsync) {
            present_mode = vk::PresentModeKHR::eFifo;
        } else if (listed(vk::PresentModeKHR::eMailbox)) {
            present_mode = vk::PresentModeKHR::eMailbox;
        } else if (listed(vk::PresentModeKHR::eImmediate)) {
            present_mode = vk::PresentModeKHR::eImmediate;
        } else {
            present_mode = vk::PresentModeKHR::eFifo;
        }
        std::printf("Swapchain: VSync %s (%s)\n", vsync ? "on" : "off",
                    PresentModeName(present_mode).c_str());
    }
    // Redirected output is usually buffered in blocks, so without the flush these lines could show
    // up late or be lost in a crash.
    std::fflush(stdout);
    RenderTrace::SetPresentMode(PresentModeName(present_mode));
}

// Builds a swapchain from nothing, or leaves none and sets needs_recreation. The requested size is
// stored even when creation is postponed, because UpdateVsync and SetHDR reuse it.
void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    needs_recreation = false;
    // Must come before SetSurfaceProperties: Destroy zeroes image_count, which that call then
    // fills with the count to request.
    Destroy();

    if (width == 0 || height == 0 || !SetSurfaceProperties()) {
        needs_recreation = true;
        return;
    }

    // The HDR format is chosen here and not written to surface_format, so turning HDR off returns
    // to the SDR format without a new query.
    const vk::SurfaceFormatKHR format = hdr ? SURFACE_FORMAT_HDR : surface_format;
    const u32 queue_family = instance.GetQueueFamilyIndex();
    const vk::SwapchainCreateInfoKHR create_info{
        .surface = surface,
        .minImageCount = image_count,
        .imageFormat = format.format,
        .imageColorSpace = format.colorSpace,
        .imageExtent = extent,
        .imageArrayLayers = 1,
        .imageUsage = vk::ImageUsageFlagBits::eColorAttachment |
                      vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
        .imageSharingMode = vk::SharingMode::eExclusive,
        .queueFamilyIndexCount = 1,
        .pQueueFamilyIndices = &queue_family,
        .preTransform = transform,
        .compositeAlpha = composite_alpha,
        .presentMode = present_mode,
        .clipped = VK_TRUE,
        .oldSwapchain = nullptr,
    };
    const auto [result, handle] = instance.GetDevice().createSwapchainKHR(create_info);
    switch (result) {
    case vk::Result::eSuccess:
        swapchain = handle;
        // The driver may create more images than requested. SetupImages stores the real count, and
        // RefreshSemaphores sizes its arrays by it, so this order matters.
        SetupImages();
        RefreshSemaphores();
        if (RenderTrace::Enabled()) {
            RenderTrace::Log("swapchain.created",
                             fmt::format("{}x{} count={} fmt={} mode={}", extent.width,
                                         extent.height, image_count, format.format,
                                         PresentModeName(present_mode)));
        }
        break;
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorNativeWindowInUseKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorInitializationFailed:
        LOG_WARNING(Render_Vulkan,
                    "Failed to create swapchain ({}), postponing until window is ready", result);
        RenderTrace::RecordAnomaly(RenderTrace::Anomaly::SwapchainCreateFail, vk::to_string(result),
                                   false);
        // Only the request held the count: without a swapchain it is 0.
        image_count = 0;
        // A lost surface cannot carry another swapchain. It is replaced now, but creation is not
        // tried again here; the flag below leaves that to the next Recreate.
        if (result == vk::Result::eErrorSurfaceLostKHR) {
            RecreateSurface();
        }
        needs_recreation = true;
        break;
    default:
        ASSERT_MSG(false, "Failed to create swapchain: {}", result);
    }
}

// Fills extent, image_count, transform and composite_alpha for Create. False means no swapchain
// can be made now, and Create turns that into a pending re-creation.
bool Swapchain::SetSurfaceProperties() {
    const vk::PhysicalDevice physical_device = instance.GetPhysicalDevice();
    auto query = physical_device.getSurfaceCapabilitiesKHR(surface);
    // The surface is replaced and queried once more; a second failure falls through to the general
    // check below, so this cannot loop.
    if (query.result == vk::Result::eErrorSurfaceLostKHR) {
        LOG_WARNING(Render_Vulkan,
                    "Surface lost while querying capabilities; recreating surface...");
        RecreateSurface();
        query = physical_device.getSurfaceCapabilitiesKHR(surface);
    }
    if (query.result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to query surface capabilities: {}", query.result);
        return false;
    }
    const vk::SurfaceCapabilitiesKHR& capabilities = query.value;

    extent = capabilities.currentExtent;
    // This special width means the swapchain decides the surface's size, so the requested size is
    // clamped to the limits. With limits of 1 to 4096, a width of 5000 becomes 4096 and 1280
    // stays.
    if (capabilities.currentExtent.width == 0xFFFFFFFF) {
        extent.width = std::max(std::min(width, capabilities.maxImageExtent.width),
                                capabilities.minImageExtent.width);
        extent.height = std::max(std::min(height, capabilities.maxImageExtent.height),
                                 capabilities.minImageExtent.height);
    }
    if (extent.width == 0 || extent.height == 0) {
        LOG_DEBUG(Render_Vulkan, "Surface extent is 0x0; postponing swapchain creation");
        return false;
    }

    // One image above the minimum lowers the chance of waiting for the driver to release one. A
    // maximum of 0 means no limit: minimum 2 and maximum 0 give 3, minimum 2 and maximum 2 give 2.
    image_count = capabilities.minImageCount + 1;
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < image_count) {
        image_count = capabilities.maxImageCount;
    }
    transform = capabilities.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity
                    ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                    : capabilities.currentTransform;
    composite_alpha =
        capabilities.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque
            ? vk::CompositeAlphaFlagBitsKHR::eOpaque
            : vk::CompositeAlphaFlagBitsKHR::eInherit;
    return true;
}

// Destroy has to run first, as the swapchain depends on the old surface. Format and mode are
// queried again because they belong to a surface, not to the device.
void Swapchain::RecreateSurface() {
    Destroy();
    instance.GetInstance().destroySurfaceKHR(surface);
    surface = CreateSurface(instance.GetInstance(), window.GetWindowInfo());
    FindPresentFormat(true);
    FindPresentMode();
}

// Waits for the device first, since submitted work may still use the views and semaphores. It is
// harmless when nothing exists, as in the first Create. The surface is kept.
void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    const vk::Result idle = device.waitIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for device to become idle: {}", idle);
    }
    for (const vk::ImageView view : image_views) {
        device.destroyImageView(view);
    }
    image_views.clear();
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = vk::SwapchainKHR{};
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
    acquire_consumed_ticks.clear();
    // The images belong to the swapchain and went with it, so their handles are just dropped.
    images.clear();
    image_count = 0;
    image_index = 0;
    frame_index = 0;
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    auto [result, driver_images] = device.getSwapchainImagesKHR(swapchain);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}", result);
    images = std::move(driver_images);
    image_count = static_cast<u32>(images.size());
    image_views.resize(image_count);

    // Must match the image format that Create chose, as the swapchain is not created with mutable
    // formats.
    const vk::Format view_format =
        hdr ? vk::Format::eA2B10G10R10UnormPack32 : surface_format.format;
    for (u32 i = 0; i < image_count; ++i) {
        if (image_views[i]) {
            device.destroyImageView(image_views[i]);
        }
        const vk::ImageViewCreateInfo view_info{
            .image = images[i],
            .viewType = vk::ImageViewType::e2D,
            .format = view_format,
            .subresourceRange =
                {
                    .aspectMask = vk::ImageAspectFlagBits::eColor,
                    .baseMipLevel = 0,
                    .levelCount = 1,
                    .baseArrayLayer = 0,
                    .layerCount = 1,
                },
        };
        auto [view_result, view] = device.createImageView(view_info);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   view_result);
        image_views[i] = view;
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, image_views[i], "Swapchain ImageView {}", i);
    }
}

// Makes one semaphore of each kind per image. Acquire semaphores go by frame_index because the
// image is unknown until the acquire returns; present semaphores go by image, as getting an image
// back shows that its previous present is over.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    // Tick 0 stands for a semaphore that no submission has waited on yet.
    acquire_consumed_ticks.assign(image_count, 0);

    for (vk::Semaphore& semaphore : image_acquired) {
        auto [result, handle] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Failed to create image acquired semaphore: {}", result);
        semaphore = handle;
    }
    for (vk::Semaphore& semaphore : present_ready) {
        auto [result, handle] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   result);
        semaphore = handle;
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

// May return without a swapchain, for instance at size 0x0, so callers check NeedsRecreation
// rather than assume success.
void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG(Render_Vulkan, "Recreate the swapchain: width={} height={} HDR={}", width_,
              height_, hdr);
    RenderTrace::Count(RenderTrace::Counter::SwapchainRecreates, 1);
    RenderTrace::RecordAnomaly(
        RenderTrace::Anomaly::SwapchainRecreate,
        fmt::format("{}x{} hdr={} fmt={}", width_, height_, hdr ? 1 : 0, surface_format.format),
        false);
    Create(width_, height_);
}

// On true, the semaphore at frame_index will be signalled and a submission has to wait on it. On
// false no image is held and frame_index has not advanced, so the next try uses the same slot.
bool Swapchain::AcquireNextImage() {
    if (!swapchain || image_acquired.empty()) {
        needs_recreation = true;
        return false;
    }
    if (frame_index >= image_acquired.size()) {
        frame_index = 0;
    }
    // The submission that waited on this semaphore last time must be done before the
    // semaphore is signalled again.
    present_scheduler.Wait(acquire_consumed_ticks[frame_index]);

    const auto [result, index] = instance.GetDevice().acquireNextImageKHR(
        swapchain, AcquireTimeoutNs, image_acquired[frame_index], nullptr);
    switch (result) {
    case vk::Result::eSuccess:
        image_index = index;
        return true;
    // Suboptimal still delivers an image and signals the semaphore, so the frame goes ahead. The
    // flag makes the following Present return false, even if the present itself succeeds.
    case vk::Result::eSuboptimalKHR:
        image_index = index;
        needs_recreation = true;
        return true;
    // No image came free in time, but the swapchain is still valid, so needs_recreation is left
    // alone and the caller can simply try again.
    case vk::Result::eTimeout:
    case vk::Result::eNotReady:
        RenderTrace::NoteAcquireFailure(RenderTrace::AcquireFailure::Timeout,
                                        result == vk::Result::eTimeout ? "Timeout" : "NotReady");
        return false;
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorUnknown: {
        const std::string name = vk::to_string(result);
        RenderTrace::NoteAcquireFailure(RenderTrace::AcquireFailure::Error, name);
        RenderTrace::Log("swapchain.acquire", name);
        needs_recreation = true;
        return false;
    }
    case vk::Result::eErrorDeviceLost:
        RenderTrace::NoteAcquireFailure(RenderTrace::AcquireFailure::Error, "ErrorDeviceLost");
        ReportDeviceLost(instance, "Swapchain::AcquireNextImage");
        ASSERT_MSG(false, "Device lost during Swapchain::AcquireNextImage");
        return false;
    default:
        LOG_CRITICAL(Render_Vulkan, "Swapchain acquire returned unknown result {}", result);
        UNREACHABLE();
    }
}

// Queues the image from the last successful acquire. The submission that signals its present_ready
// semaphore must already be flushed, because the present waits on it.
bool Swapchain::Present() {
    if (!swapchain || present_ready.empty() || image_index >= present_ready.size()) {
        needs_recreation = true;
        return false;
    }
    // The presentation submission, flushed just before this call, waited on the semaphore of
    // this frame_index.
    if (frame_index < acquire_consumed_ticks.size()) {
        // If CurrentTick is 42, the flushed submission has tick 41. That is what AcquireNextImage
        // waits for when this slot comes round again.
        acquire_consumed_ticks[frame_index] = present_scheduler.CurrentTick() - 1;
    }

    const vk::PresentInfoKHR present_info{
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &present_ready[image_index],
        .swapchainCount = 1,
        .pSwapchains = &swapchain,
        .pImageIndices = &image_index,
    };
    const vk::Result result = instance.GetPresentQueue().presentKHR(present_info);
    switch (result) {
    case vk::Result::eSuccess:
        break;
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
        RenderTrace::Log("swapchain.present", vk::to_string(result));
        needs_recreation = true;
        break;
    case vk::Result::eErrorDeviceLost:
        ReportDeviceLost(instance, "Swapchain::Present");
        [[fallthrough]];
    default:
        ASSERT_MSG(false, "Swapchain presentation failed: {}", result);
    }
    // The slot advances even when the swapchain is out of date. With 3 images it runs 0, 1, 2, 0;
    // the zero check avoids a modulo by 0.
    frame_index = image_count == 0 ? 0 : (frame_index + 1) % image_count;
    return !needs_recreation;
}

// The present mode is fixed when a swapchain is created, so a changed setting needs a new one.
// FindPresentMode runs first so that Recreate picks up the new mode, at the size last requested.
void Swapchain::UpdateVsync() {
    if (VelmoraSettings::Get()->vsync.load() == vsync) {
        return;
    }
    const vk::Result idle = instance.GetDevice().waitIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for the device before a VSync change: {}",
                    idle);
    }
    FindPresentMode();
    Recreate(width, height);
}

void Swapchain::SetHDR(bool on) {
    if (on == hdr) {
        return;
    }
    const vk::Result idle = instance.GetDevice().waitIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING(ImGui, "Failed to wait for Vulkan device idle on mode change: {}", idle);
    }
    // Set before Recreate, because Create and SetupImages read it to choose the image and view
    // formats.
    hdr = on;
    Recreate(width, height);
}

} // namespace Vulkan
