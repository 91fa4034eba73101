#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/buffer_attribute.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"
#include "video_core/renderer_vulkan/present/vk_movie_bars.h"
#include "video_core/renderer_vulkan/present/vk_presenter_interface.h"
#include "video_core/renderer_vulkan/present/vk_swapchain.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace AmdGpu {
class Corvane;
}
namespace Frontend {
class WindowSDL;
}
namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

// Whether the format's optimal tiling can be a blit destination.
bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format);

vk::ImageSubresourceLayers MakeImageSubresourceLayers();
vk::ImageBlit MakeImageBlit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height,
                            s32 offset_x, s32 offset_y);
vk::ImageBlit MakeImageBlitStretch(s32 frame_width, s32 frame_height, s32 dst_width,
                                   s32 dst_height);
// The largest centred rectangle of the frame's aspect ratio.
vk::ImageBlit MakeImageBlitFit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height);

// How a frame reaches the swapchain image along `blit`: copied texel for texel when it is not
// scaled and the two formats are the same (a blit otherwise), and the bars the fitted picture
// leaves (top and bottom, or left and right, none when it covers the image) cleared black.
struct PresentPlan {
    std::array<vk::Rect2D, 4> bars{};
    u32 num_bars = 0;
    bool copy = false;
    bool operator==(const PresentPlan&) const = default;
};
PresentPlan PlanPresent(const vk::ImageBlit& blit, vk::Extent2D extent, bool same_format);

// How the pipeline cache starts with the presenter.
enum class PipelineStart : u8 {
    OnDemand,
    Background, // the synchronous warm-up follows when the background one cannot be used
    Synchronous,
};
// From the values of VELMORA_PIPELINE_BINARIES, VELMORA_PIPELINE_BINARY_ISOLATED,
// VELMORA_PIPELINE_CAPTURE_ONLY and VELMORA_BACKGROUND_WARMUP (null when unset), the pipeline
// cache switch and whether the device gave a pipeline-binary key.
PipelineStart ChoosePipelineStart(const char* pipeline_binaries, bool pipeline_cache,
                                  const char* binary_isolated, const char* capture_only,
                                  const char* background_warmup, bool has_binary_key);

// The pipeline cache's start entry points.
struct PipelineStarter {
    std::function<void()> start_on_demand;
    std::function<bool()> start_background_warm_up;
    std::function<void(const std::function<void(u32 done, u32 total)>&)> warm_up;
};
// The entry points of the cache, which must outlive the starter.
PipelineStarter MakePipelineStarter(PipelineCache& cache);

// The view format of a display buffer; an unknown pixel format is fatal.
vk::Format GetFrameViewFormat(Libraries::VideoOut::PixelFormat format);
// Whether post-processing decodes the display buffer as sRGB (the 10-bit sRGB format only; the
// 8-bit sRGB views decode in the sampler).
bool IsSrgbInput(Libraries::VideoOut::PixelFormat format);
// RCAS attenuation in stops for a strength of 0 to 100; anything else counts as 75.
f32 SharpeningAttenuation(s32 strength);

// "<serial>_<yyyymmdd>_<hhmmss>_<ms>.png" in local time; a serial that is not a plain name
// (letters, digits, '-' and '_') becomes "velmoraport", so the file stays in its folder.
std::string ScreenshotFileName(std::string_view serial,
                               std::chrono::system_clock::time_point now);
// RGBA from a frame's texels, alpha 255; false for a format other than the 8-bit RGBA and
// BGRA ones.
bool ScreenshotToRgba8(const u8* src, u32 width, u32 height, vk::Format format,
                       std::vector<u8>& out);
// An 8-bit RGBA PNG, rows top to bottom; false when it could not be written whole.
bool WritePng(const std::filesystem::path& path, const std::vector<u8>& rgba, u32 width,
              u32 height);
// The raw dump folder: VELMORA_DUMP_DIR when set and not empty, else "out/dump".
std::string DumpFolder();

// Hands the render trace its configuration line when a setting in it changed.
void UpdateRenderTraceConfig();

// Copies the frame image (TRANSFER_SRC_OPTIMAL) into host memory and writes the PNG on the
// scheduler's priority thread once the copy is done.
void CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                       const Frame& frame, const std::filesystem::path& path, bool manual);
// The same for a raw file of the image's texels as stored.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
             vk::Image image, vk::ImageLayout layout, u32 width, u32 height,
             const std::string& name, int index);

// The root of the GPU back end: owns the device, the schedulers, the swapchain, the rasterizer
// and the host passes, prepares frames from guest display buffers and presents them.
class Presenter final : public PresenterInterface {
public:
    Presenter(Frontend::WindowSDL& window, AmdGpu::Corvane* corvane);
    ~Presenter() override;
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                        VAddr address) override;
    Frame* PrepareBlankFrame(bool on_present_thread) override;
    Frame* PrepareBlankFrameIfFree() override;
    VideoCore::Image& RegisterVideoOutSurface(
        const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address);
    void RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) override {
        RegisterVideoOutSurface(group, address);
    }

    void Present(Frame* frame) override;
    // A frame of nothing but the overlay, presented synchronously.
    void PresentLoadingFrame();

    // Starts the pipeline cache by the start policy; the synchronous warm-up presents loading
    // frames, at most one per 250 ms.
    void StartPipelineCache(const PipelineStarter& starter);

    // Takes a free frame, blocking until one is returned, with its image at the expected size;
    // null once frame preparation has stopped.
    Frame* GetRenderFrame();
    // Null when no frame is free at once.
    Frame* TryGetRenderFrame();
    // At exit, after video output's threads: the frames its queued flips hold never come back,
    // so from now on no frame is handed out and the waits for one end (the preparations return
    // null), which lets the command processor stop.
    void StopFramePreparation();

    bool IsHDRSupported() const override {
        return swapchain.IsHDRSupported();
    }
    void SetHDR(bool enable) override {
        swapchain.SetHDR(enable);
    }
    HostPasses::PostProcessingPass::Settings& PostProcessingSettings() override {
        return pp_settings;
    }

    const Instance& GetInstance() const {
        return instance;
    }
    Swapchain& GetSwapchain() {
        return swapchain;
    }
    Rasterizer& GetRasterizer() {
        return *rasterizer;
    }
    VideoCore::TextureCache& GetTextureCache() {
        return texture_cache;
    }
    Runtime& GetRuntime() {
        return runtime;
    }
    Scheduler& GetDrawScheduler() {
        return draw_scheduler;
    }
    Scheduler& GetPresentScheduler() {
        return present_scheduler;
    }
    u32 ExpectedWidth() const {
        return expected_width;
    }
    u32 ExpectedHeight() const {
        return expected_height;
    }
    u32 FrameCount() const {
        return static_cast<u32>(present_frames.size());
    }

private:
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    // Waits for the frame's last presentation and brings its image to the expected size.
    Frame* ReadyRenderFrame(Frame* frame);
    Frame* RecordBlankFrame(Frame* frame, bool on_present_thread);
    // The frame goes back to the free queue, waking one waiter.
    void ReturnFrame(Frame* frame);
    bool WindowVisible() const;
    // VSync and size brought up to date, then an image acquired, with one more re-creation when
    // the acquire asks for it; false when none was acquired.
    bool AcquireSwapchainImage();
    // Queues the acquired image; a failed present re-creates the swapchain of a visible window.
    void QueuePresent();

    f32 game_aspect = 16.0f / 9.0f;
    u32 expected_width = 1920;
    u32 expected_height = 1080;
    Frontend::WindowSDL& window;
    Instance instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings{};
    HostPasses::PostProcessingPass::Settings pp_settings{};
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Corvane* corvane;
    Scheduler draw_scheduler;
    std::deque<u64> queued_ticks; // command-processor thread only
    Scheduler present_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    VideoCore::TextureCache& texture_cache; // the rasterizer's
    std::vector<Frame> present_frames;
    std::queue<Frame*> free_queue; // guarded by free_mutex
    bool preparation_stopped = false; // guarded by free_mutex
    std::mutex free_mutex;
    std::condition_variable free_cv;
};

} // namespace Vulkan
