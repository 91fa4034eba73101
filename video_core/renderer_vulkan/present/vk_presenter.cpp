/*
 * Carries pictures from the game to the window through a pool of frame images. PrepareFrame or
 * RecordBlankFrame takes a free frame and fills it; Present copies or blits it into a swapchain
 * image, adds bars and overlay, and returns it to the pool. The semaphore and tick stored in a
 * frame make the present submission wait for the drawing, and the fence present_done keeps a
 * returned frame from being refilled while that submission still reads it. Present also sets the
 * size that later frames are made with.
 */
#include "video_core/renderer_vulkan/present/vk_presenter.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "gpu/shim/base/capture_hooks.h"
#include "gpu/shim/base/sdl_window.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "gpu/shim/overlay/velmoraport_ui.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_readback.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/texture_cache/texture_cache.h"


namespace Vulkan {

namespace {

using Libraries::VideoOut::PixelFormat;

constexpr vk::ImageSubresourceRange AllLayers{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                              VK_REMAINING_ARRAY_LAYERS};
// Alpha reads as 1 whatever the game left in that channel, so it cannot leak into the passes that
// sample the display image.
constexpr vk::ComponentMapping OpaqueMapping{vk::ComponentSwizzle::eIdentity,
                                             vk::ComponentSwizzle::eIdentity,
                                             vk::ComponentSwizzle::eIdentity,
                                             vk::ComponentSwizzle::eOne};

void CountTrace(RenderTrace::Counter counter) {
    RenderTrace::Count(counter, 1);
}

void TraceAnomaly(RenderTrace::Anomaly anomaly, const std::string& detail) {
    RenderTrace::RecordAnomaly(anomaly, detail.c_str(), false);
}

void Notice(const std::string& text) {
    VelmoraOverlay::ShowNotice(text, 3000);
}

bool OverlayVisible() {
    return VelmoraOverlay::Visible();
}

// Accepts letters, digits, '-' and '_' only. The name becomes part of a file name, where a slash
// would point into another folder.
bool PlainName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// The frame image from nothing to a colour attachment.
void FrameToAttachment(vk::CommandBuffer cmdbuf, const Frame& frame, u32 layers) {
    // The undefined old layout discards the frame's previous content. That is fine because each
    // user then writes the whole image: the post-processing draw and the blank frame clear it, and
    // the copy covers its full size.
    RecordBarriers(cmdbuf, {ImageBarrier(frame.image, vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eColorAttachmentOptimal,
                                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                         vk::AccessFlagBits2::eColorAttachmentRead,
                                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                         vk::AccessFlagBits2::eColorAttachmentWrite,
                                         {vk::ImageAspectFlagBits::eColor, 0, 1, 0, layers})});
}

// Clears the plan's bars of the swapchain image, a colour attachment, to black; the picture
// between them stays as the copy or blit left it.
void ClearBars(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent,
               const PresentPlan& plan) {
    BeginLoadedColorRendering(cmdbuf, view, extent);
    const vk::ClearAttachment black{
        .aspectMask = vk::ImageAspectFlagBits::eColor,
        .colorAttachment = 0,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}},
    };
    // PlanPresent makes at most four bars, so four entries are enough. The caller must skip this
    // function when the plan has none, since Vulkan does not allow a clear with zero rectangles.
    std::array<vk::ClearRect, 4> rects{};
    for (u32 i = 0; i < plan.num_bars; ++i) {
        rects[i] = vk::ClearRect{.rect = plan.bars[i], .baseArrayLayer = 0, .layerCount = 1};
    }
    cmdbuf.clearAttachments(black, std::span{rects.data(), plan.num_bars});
    cmdbuf.endRendering();
}

// The upscaler's host display image between the layouts it is drawn and sampled in.
void HostDisplayBarrier(vk::CommandBuffer cmdbuf, vk::Image image,
                        vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                        vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                        vk::ImageLayout new_layout) {
    // The destination stage is all commands, so one helper serves both directions: to the shader
    // that samples the image, and back to whatever uses it in the general layout later.
    RecordBarriers(cmdbuf, {ImageBarrier(image, old_layout, new_layout, src_stage, src_access,
                                         vk::PipelineStageFlagBits2::eAllCommands, dst_access)});
}

void CopyToReadback(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout, u32 width,
                    u32 height, const Readback& readback) {
    // A row length and image height of 0 mean tightly packed rows. The buffer therefore holds
    // exactly width * height texels with no padding, which ScreenshotToRgba8 relies on when it
    // steps through them.
    const vk::BufferImageCopy copy{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = MakeImageSubresourceLayers(),
        .imageOffset = {0, 0, 0},
        .imageExtent = {width, height, 1},
    };
    cmdbuf.copyImageToBuffer(image, layout, readback.buffer, copy);
}

// Appends each chunk libpng produces to the vector set as its io pointer, so the PNG is built in
// memory and no file is touched until the encoding has succeeded.
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<u8>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void PngFlush(png_structp) {}

// libpng reports errors by jumping back to the setjmp below. The function is kept apart from
// EncodePng so that no local object with a destructor is skipped by that jump, and so that the PNG
// structures, owned by the caller, are destroyed on success and failure alike.
bool EncodePngRows(png_structp png, png_infop info, const std::vector<u8>& rgba, u32 width,
                   u32 height, std::vector<u8>& out) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, &out, PngWrite, PngFlush);
    png_set_compression_level(png, 6);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (u32 y = 0; y < height; ++y) {
        // The offset is computed in 64 bits: in u32 it would wrap once a picture passes 4 GiB, for
        // example at 32768x32768 texels of four bytes.
        png_write_row(png, rgba.data() + u64{y} * width * 4);
    }
    png_write_end(png, nullptr);
    return true;
}

bool EncodePng(const std::vector<u8>& rgba, u32 width, u32 height, std::vector<u8>& out) {
    // An empty size or a buffer shorter than four bytes a pixel is refused here, so the row loop
    // cannot read past the end of rgba.
    if (width == 0 || height == 0 || rgba.size() < u64{width} * height * 4) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    const bool encoded = EncodePngRows(png, info, rgba, width, height, out);
    png_destroy_write_struct(&png, &info);
    return encoded;
}

// Alpha is ignored, because ScreenshotToRgba8 sets it to 255 in each pixel. Data without a single
// whole pixel counts as black. The result is only written to the trace log.
bool IsBlack(const std::vector<u8>& rgba) {
    if (rgba.size() < 4) {
        return true;
    }
    for (u64 i = 0; i + 3 < rgba.size(); i += 4) {
        if (rgba[i] != 0 || rgba[i + 1] != 0 || rgba[i + 2] != 0) {
            return false;
        }
    }
    return true;
}

// Second half of CaptureScreenshot, run as a deferred operation once the GPU has filled the
// readback. It takes plain values rather than the Frame, which may have been reused or recreated
// by then. A manual screenshot reports to the user through notices; the other kind reports to the
// render trace.
void FinishScreenshot(const Instance& instance, Readback readback, u32 width, u32 height,
                      vk::Format format, const std::filesystem::path& path, bool manual) {
    // The mapped memory must be invalidated before the CPU reads it, or it could see old cache
    // contents.
    InvalidateReadback(instance, readback);
    std::vector<u8> rgba;
    const bool converted =
        ScreenshotToRgba8(readback.allocation.mapped, width, height, format, rgba);
    // The buffer is destroyed as soon as its pixels are converted and before the first early
    // return, so a failed conversion or a failed write does not leak it.
    instance.GetAllocator().DestroyBuffer(readback.buffer, readback.allocation);
    const std::string utf8 = Common::FS::PathToUTF8String(path);
    if (!converted) {
        LOG_ERROR(Render_Vulkan, "Screenshot: frame format {} is not supported", format);
        TraceAnomaly(RenderTrace::Anomaly::ScreenshotFormat, fmt::format("{}", format));
        return;
    }
    if (path.has_parent_path()) {
        // The error is ignored on purpose of the next step: if the folder could not be made,
        // opening the file fails and WritePng reports it.
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
    }
    if (!WritePng(path, rgba, width, height)) {
        LOG_ERROR(Render_Vulkan, "Screenshot: cannot write {}", utf8);
        TraceAnomaly(RenderTrace::Anomaly::PngWriteFail, utf8);
        if (manual) {
            Notice(VelmoraUi::Tr(VelmoraUi::Phrase("Screenshot failed: cannot write the file")));
        }
        return;
    }
    if (manual) {
        std::printf("Screenshot: %s (%ux%u)\n", utf8.c_str(), width, height);
        std::fflush(stdout);
        Notice(VelmoraUi::Tr(VelmoraUi::Phrase("Screenshot saved: ")) +
               Common::FS::PathToUTF8String(path.filename()));
        return;
    }
    std::printf("Render trace screenshot: %s (%ux%u)\n", utf8.c_str(), width, height);
    std::fflush(stdout);
    RenderTrace::Log("capture.png_written",
                     [&] { return fmt::format("{} black={}", utf8, IsBlack(rgba) ? 1 : 0); });
}

} // namespace

bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format) {
    const vk::FormatProperties properties = physical_device.getFormatProperties(format);
    return static_cast<bool>(properties.optimalTilingFeatures &
                             vk::FormatFeatureFlagBits::eBlitDst);
}

vk::ImageSubresourceLayers MakeImageSubresourceLayers() {
    return vk::ImageSubresourceLayers{
        .aspectMask = vk::ImageAspectFlagBits::eColor,
        .mipLevel = 0,
        .baseArrayLayer = 0,
        .layerCount = 1,
    };
}

// The second offset of each pair is the far corner, just outside the rectangle, and the depth
// range runs from 0 to 1 as a 2D image needs. PlanPresent depends on the source starting at zero,
// because it reads srcOffsets[1] as the source size.
vk::ImageBlit MakeImageBlit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height,
                            s32 offset_x, s32 offset_y) {
    return vk::ImageBlit{
        .srcSubresource = MakeImageSubresourceLayers(),
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{frame_width, frame_height, 1}},
        .dstSubresource = MakeImageSubresourceLayers(),
        .dstOffsets = std::array{vk::Offset3D{offset_x, offset_y, 0},
                                 vk::Offset3D{offset_x + dst_width, offset_y + dst_height, 1}},
    };
}

vk::ImageBlit MakeImageBlitStretch(s32 frame_width, s32 frame_height, s32 dst_width,
                                   s32 dst_height) {
    return MakeImageBlit(frame_width, frame_height, dst_width, dst_height, 0, 0);
}

// Scales the frame to the largest size that fits the target with its proportions kept, and centres
// it. The side that limits the scale keeps the full target length and the other is derived from
// the frame's aspect, truncated to whole pixels. A 1920x1080 frame in a 1280x1024 window is wider
// than the target, so it becomes 1280x720 at y 152. Both heights must be non-zero, as they are
// divisors.
vk::ImageBlit MakeImageBlitFit(s32 frame_width, s32 frame_height, s32 dst_width,
                               s32 dst_height) {
    const f32 frame_aspect = static_cast<f32>(frame_width) / static_cast<f32>(frame_height);
    const f32 dst_aspect = static_cast<f32>(dst_width) / static_cast<f32>(dst_height);
    s32 width = dst_width;
    s32 height = dst_height;
    if (frame_aspect > dst_aspect) {
        height = static_cast<s32>(static_cast<f32>(dst_width) / frame_aspect);
    } else {
        width = static_cast<s32>(static_cast<f32>(dst_height) * frame_aspect);
    }
    // An odd remainder leaves the extra pixel on the right or at the bottom: of 5 spare rows, 2 go
    // above and 3 below.
    const s32 x0 = static_cast<s32>(static_cast<u32>(dst_width - width) >> 1);
    const s32 y0 = static_cast<s32>(static_cast<u32>(dst_height - height) >> 1);
    return MakeImageBlit(frame_width, frame_height, width, height, x0, y0);
}

// Decides between a copy and a blit and lists what the picture leaves uncovered. A copy neither
// scales nor converts, so it needs a target rectangle of the source's size and equal formats. For
// a 1920x1080 frame in a 1920x1200 extent the blit covers y 60 to 1140: the plan is a copy with
// two bars of 1920x60, at y 0 and y 1140.
PresentPlan PlanPresent(const vk::ImageBlit& blit, vk::Extent2D extent, bool same_format) {
    const vk::Offset3D& src = blit.srcOffsets[1];
    const vk::Offset3D& dst0 = blit.dstOffsets[0];
    const vk::Offset3D& dst1 = blit.dstOffsets[1];
    const s32 width = static_cast<s32>(extent.width);
    const s32 height = static_cast<s32>(extent.height);
    // The far corner is clamped between the near corner and the extent, so x1 - x0 and y1 - y0
    // cannot be negative even when the target rectangle lies partly outside.
    const s32 x0 = std::clamp(dst0.x, 0, width);
    const s32 y0 = std::clamp(dst0.y, 0, height);
    const s32 x1 = std::clamp(dst1.x, x0, width);
    const s32 y1 = std::clamp(dst1.y, y0, height);
    PresentPlan plan{.copy = dst1.x - dst0.x == src.x && dst1.y - dst0.y == src.y && same_format};
    const auto bar = [&plan](s32 x, s32 y, s32 w, s32 h) {
        if (w > 0 && h > 0) {
            plan.bars[plan.num_bars++] =
                vk::Rect2D{{x, y}, {static_cast<u32>(w), static_cast<u32>(h)}};
        }
    };
    // The top and bottom bars take the full width, and the side bars only the rows between them,
    // so no two bars overlap. Empty ones are dropped, and a count of 0 therefore means that the
    // picture fills the extent.
    bar(0, 0, width, y0);
    bar(0, y1, width, height - y1);
    bar(0, y0, x0, y1 - y0);
    bar(x1, y0, width - x1, y1 - y0);
    return plan;
}

// Picks how the pipeline cache is filled at start. On-demand loading needs a binary key, an
// enabled pipeline cache and a binaries switch that is absent or on; it is ruled out when the
// isolated and capture-only switches are both on. Otherwise the warm-up runs in the background
// unless its switch starts with '0'. With all switches absent, the cache enabled and a key
// present, the result is OnDemand; without the key it is Background.
PipelineStart ChoosePipelineStart(const char* pipeline_binaries, bool pipeline_cache,
                                  const char* binary_isolated, const char* capture_only,
                                  const char* background_warmup, bool has_binary_key) {
    // Only the first character counts, so "1", "true" and "yes" are on, while "on" is not.
    const auto on = [](const char* value) {
        return value != nullptr && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
    };
    const bool cache_allowed = (pipeline_binaries == nullptr || on(pipeline_binaries)) &&
                               pipeline_cache;
    const bool on_demand_allowed = !(on(binary_isolated) && on(capture_only));
    if (on_demand_allowed && has_binary_key && cache_allowed) {
        return PipelineStart::OnDemand;
    }
    if (background_warmup == nullptr || background_warmup[0] != '0') {
        return PipelineStart::Background;
    }
    return PipelineStart::Synchronous;
}

// The functions hold a reference to the cache, which must outlive the starter. The result of the
// background function matters: StartPipelineCache falls back to the synchronous warm-up when it is
// false.
PipelineStarter MakePipelineStarter(PipelineCache& cache) {
    return {
        .start_on_demand = [&cache] { cache.StartOnDemand(); },
        .start_background_warm_up = [&cache] { return cache.StartBackgroundWarmUp(); },
        .warm_up = [&cache](const std::function<void(u32, u32)>& progress) {
            cache.WarmUp(progress);
        },
    };
}

vk::Format GetFrameViewFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        return vk::Format::eB8G8R8A8Srgb;
    case PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    // Vulkan has no sRGB variant of the 10-bit format, so these three share one plain view.
    // IsSrgbInput then singles out the sRGB one, and the post-processing shader decodes it.
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return vk::Format::eA2R10G10B10UnormPack32;
    default:
        UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(format));
    }
}

bool IsSrgbInput(PixelFormat format) {
    return format == PixelFormat::A2R10G10B10Srgb;
}

// Turns a strength in percent into RCAS stops, where less attenuation means sharper: 100 gives 0,
// 75 gives 0.5 and 0 gives 2.
f32 SharpeningAttenuation(s32 strength) {
    // The cast turns a negative strength into a huge unsigned value, so one comparison catches
    // both ends of the range and anything outside 0 to 100 becomes 75.
    const u32 s = static_cast<u32>(strength) < 101 ? static_cast<u32>(strength) : 75;
    return 2.0f * (1.0f - static_cast<f32>(s) / 100.0f);
}

// Builds the name from the serial, the local date and time, and the milliseconds, which keep two
// shots within one second apart. A serial that PlainName refuses is replaced by a fixed name.
std::string ScreenshotFileName(std::string_view serial,
                               std::chrono::system_clock::time_point now) {
    const std::string name = PlainName(serial) ? std::string{serial} : "velmoraport";
    const i64 us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::array<char, 96> text{};
    // The last field is the millisecond part alone: 1234567 microseconds are 1234 whole
    // milliseconds, and the remainder by 1000 is 234.
    std::snprintf(text.data(), text.size(), "%s_%04d%02d%02d_%02d%02d%02d_%03d.png",
                  name.c_str(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>((us / 1000) % 1000));
    return text.data();
}

// Rewrites tightly packed 8-bit texels as opaque RGBA. The sRGB and plain formats are handled
// alike, since the stored bytes are what the PNG needs. A format outside the four cases, such as a
// 10-bit HDR one, returns false and leaves out untouched.
bool ScreenshotToRgba8(const u8* src, u32 width, u32 height, vk::Format format,
                       std::vector<u8>& out) {
    std::array<u32, 3> order{};
    switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
        order = {0, 1, 2};
        break;
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        // Blue comes first in memory here, so the bytes 10, 20, 30, 0 become 30, 20, 10, 255.
        order = {2, 1, 0};
        break;
    default:
        return false;
    }
    const u64 pixels = u64{width} * height;
    out.assign(pixels * 4, 0);
    for (u64 i = 0; i < pixels; ++i) {
        const u8* texel = src + i * 4;
        u8* pixel = out.data() + i * 4;
        pixel[0] = texel[order[0]];
        pixel[1] = texel[order[1]];
        pixel[2] = texel[order[2]];
        // Alpha is forced to opaque because the frame's own alpha is not meaningful: a blank
        // frame, for one, is cleared with alpha 0.
        pixel[3] = 255;
    }
    return true;
}

// The picture is encoded before the file is opened, so a failed encoding leaves no empty file
// behind.
bool WritePng(const std::filesystem::path& path, const std::vector<u8>& rgba, u32 width,
              u32 height) {
    std::vector<u8> encoded;
    if (!EncodePng(rgba, width, height, encoded)) {
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size();
    // Buffered bytes may only reach the disk when the file is closed, so a failing close counts as
    // a failed write. The file is closed even after a short write.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

std::string DumpFolder() {
    const char* folder = Common::Switches::Text("VELMORA_DUMP_DIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "out/dump";
}

// Publishes the settings as one line for the render trace, but only when one of them has changed,
// because PrepareFrame calls it for each frame. A new setting needs a larger array in both
// declarations, an entry in now and a matching place in the format string.
void UpdateRenderTraceConfig() {
    static std::mutex mutex;
    // The on/off entries are stored as 0 or 1, so the initial -1 cannot match them and the first
    // call publishes a summary.
    static std::array<s32, 11> last{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const auto* settings = VelmoraSettings::Get();
    const std::array<s32, 11> now{
        settings->display_mode.load(),
        settings->vsync.load() ? 1 : 0,
        settings->fps_limit.load(),
        settings->render_resolution.load(),
        settings->fsr1.load() ? 1 : 0,
        settings->rcas.load() ? 1 : 0,
        settings->anisotropy.load(),
        settings->async_shaders.load() ? 1 : 0,
        settings->frames_queued.load(),
        settings->stale_readback.load() ? 1 : 0,
        settings->deferred_readback.load() ? 1 : 0,
    };
    std::string text;
    {
        std::scoped_lock lock{mutex};
        if (now == last) {
            return;
        }
        last = now;
        const char* res = Common::Switches::Text("VELMORA_RENDER_RES");
        const std::string_view res_text = res != nullptr && res[0] != '\0' ? res : "1080p";
        // The switch text is placed between the fourth and fifth values, so from render_res on the
        // placeholders run one ahead of the array index.
        text = fmt::format("mode={} vsync={} fps={} res={} render_res={} fsr1={} rcas={} "
                           "aniso={} async={} queued={} stale_rb={} deferred_rb={}",
                           now[0], now[1], now[2], now[3], res_text, now[4], now[5], now[6],
                           now[7], now[8], now[9], now[10]);
    }
    // Called after the lock is released, with a text that no longer depends on the shared array.
    RenderTrace::SetConfigSummary(text);
}

// Records a copy of the frame into host memory and leaves the PNG work to FinishScreenshot. The
// command buffer must be outside rendering and the frame in TRANSFER_SRC_OPTIMAL. The buffer is
// sized at four bytes a texel. Because the source is the frame image and not the swapchain image,
// neither the bars nor the overlay appear in the picture.
void CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                       const Frame& frame, const std::filesystem::path& path, bool manual) {
    Readback readback;
    if (!CreateReadback(instance, u64{frame.width} * frame.height * 4, readback)) {
        LOG_ERROR(Render_Vulkan, "Screenshot: no memory for the readback");
        TraceAnomaly(RenderTrace::Anomaly::PngNoMemory,
                     fmt::format("{}x{}", frame.width, frame.height));
        return;
    }
    CopyToReadback(cmdbuf, frame.image, vk::ImageLayout::eTransferSrcOptimal, frame.width,
                   frame.height, readback);
    // Makes the copied bytes available to the host. Waiting for the submission alone would not
    // cover the memory access.
    const vk::MemoryBarrier to_host{
        .srcAccessMask = vk::AccessFlagBits::eTransferWrite,
        .dstAccessMask = vk::AccessFlagBits::eHostRead,
    };
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                           vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    // Width, height, format and path are captured by value, since the frame goes back to the pool
    // and may be recreated before this runs. The instance is held by reference and must still
    // exist then.
    scheduler.DeferPriorityOperation([&instance, readback, width = frame.width,
                                      height = frame.height, format = frame.format, path,
                                      manual]() mutable {
        FinishScreenshot(instance, readback, width, height, format, path, manual);
    });
}

void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
             vk::Image image, vk::ImageLayout layout, u32 width, u32 height,
             const std::string& name, int index) {
    std::array<char, 512> path{};
    std::snprintf(path.data(), path.size(), "%s/%s_%03d_%ux%u.raw", DumpFolder().c_str(),
                  name.c_str(), index, width, height);
    DumpImageFile(instance, scheduler, cmdbuf, image, layout, vk::ImageAspectFlagBits::eColor,
                  width, height, 4, path.data());
}

// Builds the devices and passes first and starts the pipeline cache last. Frames get their fence
// and id here, while their images are left to ReadyRenderFrame, which makes them when the size or
// the HDR state does not match.
Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Corvane* corvane_)
    : window{window_},
      instance{window_, EmulatorSettingsImpl::GetGpuId(),
               EmulatorSettingsImpl::IsVkValidationEnabled(), false},
      corvane{corvane_}, draw_scheduler{instance, true}, present_scheduler{instance, false},
      swapchain{instance, window_, present_scheduler}, runtime{instance, draw_scheduler},
      rasterizer{std::make_unique<Rasterizer>(instance, draw_scheduler, runtime, corvane_)},
      texture_cache{*rasterizer->GetTextureCache()} {
    const vk::Device device = instance.GetDevice();
    present_frames.resize(swapchain.GetImageCount());
    for (u32 i = 0; i < present_frames.size(); ++i) {
        Frame& frame = present_frames[i];
        frame.id = static_cast<u8>(i);
        // The fence starts signalled because no presentation has used the frame yet; otherwise the
        // first wait in ReadyRenderFrame would never end.
        auto [result, fence] = device.createFence({.flags = vk::FenceCreateFlagBits::eSignaled});
        Check<"create present done fence">(result);
        frame.present_done = fence;
        // The queue holds pointers into present_frames, so that vector must not be resized after
        // this loop.
        free_queue.push(&frame);
    }
    const u32 frame_count = static_cast<u32>(present_frames.size());
    fsr_pass.Create(device, instance.GetAllocator(), frame_count,
                    HostPasses::FsrPass::IsSupported(instance),
                    HostPasses::FsrPass::PreferredStage(instance));
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    pp_pass.Create(device, format);
    VelmoraOverlay::Init(instance, format, frame_count);
    UpdateRenderTraceConfig();
    // This may present loading frames straight away, which draw the overlay into a swapchain
    // image, so the overlay must have been initialised before.
    StartPipelineCache(MakePipelineStarter(*rasterizer->GetPipelineCache()));
}

Presenter::~Presenter() {
    RenderTrace::WriteSessionSummary();
    // Both schedulers must be idle before anything is destroyed, since submitted work may still
    // use the frame images, their views and the present fences.
    draw_scheduler.Finish();
    present_scheduler.Finish();
    VelmoraOverlay::Shutdown();
    Check(draw_scheduler.CommandBuffer().reset());
    Check(present_scheduler.CommandBuffer().reset());
    const vk::Device device = instance.GetDevice();
    for (Frame& frame : present_frames) {
        // A frame that was never filled has no image. Its view is null too, which Vulkan accepts
        // in the destroy call below.
        if (frame.image) {
            instance.GetAllocator().DestroyImage(frame.image, frame.allocation);
        }
        device.destroyImageView(frame.image_view);
        device.destroyFence(frame.present_done);
    }
}

// Carries out the choice of ChoosePipelineStart, falling back one step at a time. On-demand
// loading without a function for it becomes a background warm-up, and a background warm-up that
// reports false becomes a synchronous one with a loading screen. A starter that lacks either
// warm-up function does nothing.
void Presenter::StartPipelineCache(const PipelineStarter& starter) {
    if (!starter.start_background_warm_up || !starter.warm_up) {
        return;
    }
    const PipelineStart start =
        ChoosePipelineStart(Common::Switches::Text("VELMORA_PIPELINE_BINARIES"),
                            EmulatorSettingsImpl::IsPipelineCacheEnabled(),
                            Common::Switches::Text("VELMORA_PIPELINE_BINARY_ISOLATED"),
                            Common::Switches::Text("VELMORA_PIPELINE_CAPTURE_ONLY"),
                            Common::Switches::Text("VELMORA_BACKGROUND_WARMUP"),
                            instance.GetPipelineBinaryKey().key_size != 0);
    if (start == PipelineStart::OnDemand && starter.start_on_demand) {
        starter.start_on_demand();
        return;
    }
    if (start != PipelineStart::Synchronous && starter.start_background_warm_up()) {
        return;
    }
    const auto set_loading = [](bool on, u32 done, u32 total) {
        VelmoraOverlay::SetLoading(on, done, total);
    };
    set_loading(true, 0, 0);
    // The first loading frame is shown before the warm-up begins, so the window is not left empty
    // until the first progress report gets through.
    PresentLoadingFrame();
    auto last_progress = std::chrono::steady_clock::now();
    starter.warm_up([&](u32 done, u32 total) {
        const auto now = std::chrono::steady_clock::now();
        // Each loading frame waits for the GPU to finish, so at most one is shown per 250 ms to
        // keep the warm-up from being slowed by its own progress display. Reports in between are
        // dropped.
        if (now - last_progress < std::chrono::milliseconds{250}) {
            return;
        }
        last_progress = now;
        set_loading(true, done, total);
        PresentLoadingFrame();
    });
    set_loading(false, 0, 0);
}

// Waits until a frame is free and returns it ready to be filled, or null once preparation has been
// stopped. The stop wins even when free frames are left.
Frame* Presenter::GetRenderFrame() {
    Frame* frame;
    {
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [this] { return !free_queue.empty() || preparation_stopped; });
        if (preparation_stopped) {
            return nullptr;
        }
        LOG_DEBUG(Render_Vulkan, "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.pop();
    }
    // The fence wait and the possible recreation happen with free_mutex released, so ReturnFrame
    // is not held up by them.
    return ReadyRenderFrame(frame);
}

// Does not wait for a free frame, but ReadyRenderFrame can still wait for the last presentation of
// the frame that was taken.
Frame* Presenter::TryGetRenderFrame() {
    Frame* frame;
    {
        std::scoped_lock lock{free_mutex};
        if (free_queue.empty() || preparation_stopped) {
            return nullptr;
        }
        frame = free_queue.front();
        free_queue.pop();
    }
    return ReadyRenderFrame(frame);
}

// Wakes every thread blocked in GetRenderFrame and makes it return null. Nothing here clears the
// flag again.
void Presenter::StopFramePreparation() {
    {
        // Setting the flag under the mutex closes the gap between a waiter's check of the
        // condition and its sleep, in which the notification would be lost.
        std::scoped_lock lock{free_mutex};
        preparation_stopped = true;
    }
    free_cv.notify_all();
}

// Present returns a frame right after submitting it, while the GPU may still be reading its image.
// The fence is therefore waited for here, before the frame is drawn into or its image is
// destroyed.
Frame* Presenter::ReadyRenderFrame(Frame* frame) {
    const vk::Device device = instance.GetDevice();
    while (true) {
        const vk::Result result =
            device.waitForFences(frame->present_done, VK_TRUE, std::numeric_limits<u64>::max());
        if (result == vk::Result::eSuccess) {
            break;
        }
        // A lost device will not signal the fence, so it is reported and stops the program. Other
        // failures go round the loop and wait again.
        if (result == vk::Result::eErrorDeviceLost) {
            GpuCheckpoint::ReportLost(instance.GetGraphicsQueue(), "Presenter::GetRenderFrame");
            ASSERT_MSG(false, "Device lost during waiting for a frame");
        }
    }
    // Size changes reach the frames here, one by one as each is reused, so frames of the old size
    // may still be presented for a while after a resize.
    if (frame->width != expected_width || frame->height != expected_height ||
        frame->is_hdr != swapchain.IsHDR()) {
        RecreateFrame(frame, expected_width, expected_height);
    }
    return frame;
}

// Replaces the image and view of a frame to match the current size and swapchain format. The
// caller must know that the GPU has finished with the old ones; ReadyRenderFrame has waited for
// the fence before it calls this.
void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    MemoryAllocator& allocator = instance.GetAllocator();
    if (frame->image_view) {
        // The view goes before the image it refers to, and the handles are cleared so that a frame
        // without an image can be recognised.
        device.destroyImageView(frame->image_view);
        frame->image_view = vk::ImageView{};
    }
    if (frame->image) {
        allocator.DestroyImage(frame->image, frame->allocation);
        frame->image = vk::Image{};
    }
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    // The transfer destination usage is for PostProcessingPass::Copy, the transfer source for the
    // copy, blit and screenshots in Present, and the colour attachment for drawing and clearing.
    const vk::ImageCreateInfo image_ci{
        .flags = vk::ImageCreateFlagBits::eMutableFormat,
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    vk::Result result = allocator.CreateImage(image_ci, {.usage = MemoryUsage::DeviceLocal},
                                              &frame->image, &frame->allocation);
    if (result != vk::Result::eSuccess) {
        CountTrace(RenderTrace::Counter::VmaFallback);
        TraceAnomaly(RenderTrace::Anomaly::PresenterFallback,
                     fmt::format("{}x{} {}", width, height, result));
        // No budget limit to lift here: the retry asks for memory of its own.
        result = allocator.CreateImage(
            image_ci, {.usage = MemoryUsage::DeviceLocal, .dedicated = true}, &frame->image,
            &frame->allocation);
        if (result != vk::Result::eSuccess) {
            LOG_CRITICAL(Render_Vulkan, "Failed allocating texture with error {}", result);
            UNREACHABLE();
        }
    }
    SetObjectName(device, frame->image, "Frame image #{}", frame->id);
    auto [view_result, view] = device.createImageView({
        .image = frame->image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = ColorRange,
    });
    Check<"create frame image view">(view_result);
    frame->image_view = view;
    // These values are compared in ReadyRenderFrame on the next use, and the format also decides
    // in IsIdentity and PlanPresent whether plain copies are possible.
    frame->width = width;
    frame->height = height;
    frame->is_hdr = swapchain.IsHDR();
    frame->format = format;
}

// Looks the display buffer up in the texture cache with the same description as PrepareFrame and
// marks it as a display buffer. The returned reference belongs to the cache.
VideoCore::Image& Presenter::RegisterVideoOutSurface(
    const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    VideoCore::TextureCache::ImageDesc desc{
        .info = VideoCore::ImageInfo{group, address},
        .view_info = {},
        .type = VideoCore::TextureCache::BindingType::VideoOut,
        .flag = true,
    };
    const VideoCore::ImageId id = texture_cache.FindImage(desc);
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    texture_cache.MarkRole(image, VideoCore::UsedAsDisplayBuffer);
    return image;
}

// Fills a free frame with the display buffer at the address and submits the work on the draw
// scheduler. The picture comes from the upscaler if it holds one for this address, otherwise from
// the texture cache. Returns null once preparation has been stopped. A returned frame must be
// passed to Present, which puts it back in the pool. The static state below has no lock, so calls
// must not overlap.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) {
    rasterizer->NoteFlip();
    static const char* const frame_dump_trigger =
        Common::Switches::Text("VELMORA_FRAME_DUMP_TRIGGER");
    static int frame_dump_index = 0;
    bool dump = false;
    if (frame_dump_trigger != nullptr) {
        std::error_code error;
        // Removing the file is both the test and the reset: it gives true only if the file
        // existed, so each time the file is created one flip is dumped. The error overload keeps a
        // failed removal from throwing.
        dump = std::filesystem::remove(frame_dump_trigger, error);
    }

    TemporalUpscaler::Display display{};
    TemporalUpscaler* const upscaler = rasterizer->GetTemporalUpscaler();
    // When the upscaler supplies the image, the game's own buffer is neither looked up nor
    // updated, and image stays null. Later uses of image are therefore guarded by override_path or
    // by copy, which implies its absence.
    const bool override_path = upscaler != nullptr && upscaler->DisplayOverride(address, display);
    VideoCore::Image* image = nullptr;
    if (!override_path) {
        VideoCore::TextureCache::ImageDesc desc{
            .info = VideoCore::ImageInfo{group, address},
            .view_info = {},
            .type = VideoCore::TextureCache::BindingType::VideoOut,
            .flag = true,
        };
        const VideoCore::ImageId id = texture_cache.FindImage(desc);
        texture_cache.UpdateImage(id);
        image = &texture_cache.GetImage(id);
    }

    Frame* frame = GetRenderFrame();
    if (frame == nullptr) {
        return nullptr;
    }
    // Any open rendering must end first, because the layout changes and image copies below are not
    // allowed inside one.
    draw_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = draw_scheduler.CommandBuffer();
    FrameToAttachment(cmdbuf, *frame, VK_REMAINING_ARRAY_LAYERS);

    const PixelFormat pixel_format = group.attribute.pixelFormat;
    const vk::Format view_format = GetFrameViewFormat(pixel_format);
    vk::ImageView input{};
    u32 game_width = 0;
    u32 game_height = 0;
    if (override_path) {
        const vk::Device device = instance.GetDevice();
        auto [result, view] = device.createImageView({
            .image = display.image,
            .viewType = vk::ImageViewType::e2D,
            .format = view_format,
            .components = OpaqueMapping,
            .subresourceRange = ColorRange,
        });
        Check(result);
        // The view is made for this frame alone. The command buffer uses it until the GPU is done,
        // so its destruction is deferred through the scheduler.
        draw_scheduler.DeferOperation([device, view] { device.destroyImageView(view); });
        HostDisplayBarrier(cmdbuf, display.image, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                           vk::AccessFlagBits2::eColorAttachmentWrite,
                           vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral,
                           vk::ImageLayout::eShaderReadOnlyOptimal);
        input = view;
        game_width = display.width;
        game_height = display.height;
    } else {
        texture_cache.TouchImage(*image);
        game_width = image->info.size.width;
        game_height = image->info.size.height;
        if (dump) {
            // The game image is dumped before any pass reads it. The flush puts the transition
            // into the command buffer ahead of the copy, which is recorded there directly.
            runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferRead);
            runtime.FlushBarriers();
            DumpRaw(instance, draw_scheduler, cmdbuf, image->GetImage(),
                    vk::ImageLayout::eTransferSrcOptimal, game_width, game_height, "display",
                    frame_dump_index);
        }
        VideoCore::ImageViewInfo view_info{};
        view_info.format = view_format;
        view_info.mapping = OpaqueMapping;
        input = texture_cache.FindImageView(*image, view_info, true).image_view;
    }
    // Present uses this aspect to choose the size of the frames that follow.
    game_aspect = static_cast<f32>(game_width) / static_cast<f32>(game_height);

    auto* settings = VelmoraSettings::Get();
    // Read again for each frame, so a change in the settings takes effect at the next flip.
    fsr_settings.enable = settings->fsr1.load();
    fsr_settings.use_rcas = settings->rcas.load();
    fsr_settings.rcas_attenuation = SharpeningAttenuation(settings->rcas_strength.load());
    // A value for display only: sharpening applies at equal sizes, or after upscaling when the
    // game image is smaller in both directions. A 1280x720 image in a 1920x1080 frame counts while
    // upscaling is on; a 2560x1440 one does not.
    const bool sharpening =
        fsr_settings.use_rcas &&
        ((game_width < frame->width && game_height < frame->height && fsr_settings.enable) ||
         (game_width == frame->width && game_height == frame->height));
    settings->game_width.exchange(static_cast<s32>(game_width));
    settings->game_height.exchange(static_cast<s32>(game_height));
    settings->frame_width.exchange(static_cast<s32>(frame->width));
    settings->frame_height.exchange(static_cast<s32>(frame->height));
    settings->rcas_active.exchange(sharpening);

    // The sRGB flag and the movie picture must be set before IsIdentity is asked below, since
    // either can rule out the copy.
    pp_settings.srgb_input = IsSrgbInput(pixel_format) ? 1 : 0;
    const MovieBars::Picture picture = MovieBars::Compute(
        game_width, game_height, MovieBars::NowMs(), MovieBars::Cutscenes().clock.load());
    std::copy(picture.begin(), picture.end(), pp_settings.picture);

    // Most frames change no pixel on the way to the frame image: a copy is far cheaper than the
    // full-screen pass on a software rasterizer.
    const vk::Extent2D game_size{game_width, game_height};
    // The upscaler's image is excluded because it has no cache entry to copy from and follows its
    // own layout changes.
    const bool copy = !override_path &&
                      !HostPasses::FsrPass::Runs(fsr_settings, game_size,
                                                 {frame->width, frame->height}) &&
                      HostPasses::PostProcessingPass::IsIdentity(pp_settings, game_size,
                                                                 view_format, *frame);
    if (!override_path) {
        if (copy) {
            runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferRead);
        } else {
            // The image may be read by the first FSR pass or, when that does not run, directly by
            // the post-processing fragment shader, so the barrier names both stages.
            runtime.Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal,
                            vk::PipelineStageFlagBits2::eFragmentShader |
                                fsr_pass.InputStage(),
                            vk::AccessFlagBits2::eShaderRead);
        }
        runtime.FlushBarriers();
    }
    const vk::ImageView fsr_output =
        copy ? input
             : fsr_pass.Render(cmdbuf, input, game_size, {frame->width, frame->height},
                               fsr_settings, frame->is_hdr);

    struct DisplayState {
        u32 game_width = 0;
        u32 game_height = 0;
        u32 frame_width = 0;
        u32 frame_height = 0;
        bool fsr = false;
        bool sharpening = false;
        bool srgb_input = false;
        // Compute does not return negative coordinates, so the first frame differs from this start
        // value and is reported.
        MovieBars::Picture picture{-1.0f, -1.0f, -1.0f, -1.0f};
        bool operator==(const DisplayState&) const = default;
    };
    static DisplayState last_display;
    const DisplayState display_state{game_width,       game_height,          frame->width,
                                     frame->height,    fsr_settings.enable,  fsr_settings.use_rcas,
                                     pp_settings.srgb_input != 0, picture};
    // The trace is told only about changes, not about every frame.
    if (display_state != last_display) {
        last_display = display_state;
        RenderTrace::SetDisplayInfo(game_width, game_height, frame->width, frame->height,
                                    display_state.fsr, display_state.sharpening,
                                    display_state.srgb_input, picture[0], picture[1], picture[2],
                                    picture[3]);
    }
    UpdateRenderTraceConfig();

    // FsrPass::Render returns its input view when it did not run, so comparing the views tells
    // which size the post-processing pass reads. A 1280x720 game in a 1920x1080 frame gives
    // 1920x1080 after upscaling, read with the nearest filter, and 1280x720 without it, read with
    // the linear one.
    const vk::Extent2D pp_input_size = fsr_output == input
                                           ? vk::Extent2D{game_width, game_height}
                                           : vk::Extent2D{frame->width, frame->height};
    if (copy) {
        HostPasses::PostProcessingPass::Copy(cmdbuf, image->GetImage(),
                                             vk::ImageLayout::eTransferSrcOptimal, *frame);
    } else {
        pp_pass.Render(cmdbuf, fsr_output, pp_input_size, *frame, pp_settings);
    }
    if (override_path) {
        // The host image stays in general layout: a later flip of the same buffer reads it again.
        HostDisplayBarrier(cmdbuf, display.image, vk::PipelineStageFlagBits2::eAllCommands,
                           vk::AccessFlagBits2::eShaderRead,
                           vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                           vk::ImageLayout::eShaderReadOnlyOptimal, vk::ImageLayout::eGeneral);
    }

    if (dump) {
        // The closing barrier of the post-processing draw covers fragment shader reads only, so
        // the dump needs this one to see the finished frame.
        const vk::MemoryBarrier2 to_transfer{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_transfer});
        DumpRaw(instance, draw_scheduler, cmdbuf, frame->image, vk::ImageLayout::eGeneral,
                frame->width, frame->height, "output", frame_dump_index);
        // Advanced after both dumps, so the display and output files of one flip carry the same
        // number.
        ++frame_dump_index;
    }

    // Present waits for this semaphore and tick. The tick is read before the flush, so that it
    // belongs to the submission holding this frame's commands.
    frame->ready_semaphore = draw_scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    SubmitInfo info{};
    draw_scheduler.Flush(info);

    // Limits how many prepared frames the GPU may lag behind. With a limit of 2 and ticks 10 and
    // 11 queued, adding 12 removes 10 and waits for it. A value below 1 turns the limit off and
    // forgets the old ticks.
    const s32 queued = settings->frames_queued.load();
    if (queued < 1) {
        queued_ticks.clear();
    } else {
        queued_ticks.push_back(frame->ready_tick);
        while (queued_ticks.size() > static_cast<u64>(queued)) {
            const u64 tick = queued_ticks.front();
            queued_ticks.pop_front();
            // After the limit has been lowered several ticks are removed at once, and only the
            // last of them is waited for. Ticks of one timeline complete in order, so the earlier
            // ones are then done too.
            if (queued_ticks.size() == static_cast<u64>(queued)) {
                draw_scheduler.Wait(tick);
            }
        }
    }
    return frame;
}

// Waits for a free frame like PrepareFrame. Blank frames made on the present thread are not flips
// of the game, so the rasterizer is not told of them.
Frame* Presenter::PrepareBlankFrame(bool on_present_thread) {
    if (!on_present_thread) {
        rasterizer->NoteFlip();
    }
    Frame* frame = GetRenderFrame();
    return frame != nullptr ? RecordBlankFrame(frame, on_present_thread) : nullptr;
}

// For the present thread, which must not wait for a free frame here: it is the one that returns
// frames to the pool, so it could wait for itself.
Frame* Presenter::PrepareBlankFrameIfFree() {
    Frame* frame = TryGetRenderFrame();
    return frame != nullptr ? RecordBlankFrame(frame, true) : nullptr;
}

// Clears the frame to black and leaves it in the general layout, as PrepareFrame does, so Present
// can treat both alike. The present thread records on its own scheduler and does not touch the
// draw scheduler's command buffer.
Frame* Presenter::RecordBlankFrame(Frame* frame, bool on_present_thread) {
    Scheduler& scheduler = on_present_thread ? present_scheduler : draw_scheduler;
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    FrameToAttachment(cmdbuf, *frame, 1);
    const vk::RenderingAttachmentInfo color{
        .imageView = frame->image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}},
    };
    cmdbuf.beginRendering({
        .renderArea = {{0, 0}, {frame->width, frame->height}},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color,
    });
    // Nothing is drawn: the clear when the rendering begins is what fills the image.
    cmdbuf.endRendering();
    RecordBarriers(cmdbuf, {ImageBarrier(frame->image, vk::ImageLayout::eColorAttachmentOptimal,
                                         vk::ImageLayout::eGeneral,
                                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                         vk::AccessFlagBits2::eColorAttachmentWrite,
                                         vk::PipelineStageFlagBits2::eFragmentShader,
                                         vk::AccessFlagBits2::eShaderRead)});
    // The semaphore must come from the scheduler that recorded the clear, because Present waits
    // for whichever one the frame names.
    frame->ready_semaphore = scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return frame;
}

bool Presenter::WindowVisible() const {
    // The size is tested as well as the minimised state, since a swapchain cannot be made with a
    // width or height of 0.
    return !window.IsMinimized() && window.GetWidth() > 0 && window.GetHeight() > 0;
}

// Acquires the next image, recreating the swapchain beforehand if the window size or the vsync
// state calls for it. If the acquire fails because the swapchain is out of date, it is recreated
// and tried once more. False means that nothing was acquired and the caller must skip this frame.
bool Presenter::AcquireSwapchainImage() {
    const auto recreate = [this] {
        swapchain.Recreate(static_cast<u32>(window.GetWidth()),
                           static_cast<u32>(window.GetHeight()));
    };
    {
        // Recreation happens under submit_mutex here and in QueuePresent, so no submission that
        // takes the same mutex can run alongside it. The block ends before the acquire, which may
        // wait for an image.
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain.UpdateVsync();
        if (swapchain.NeedsRecreation() ||
            swapchain.GetWidth() != static_cast<u32>(window.GetWidth()) ||
            swapchain.GetHeight() != static_cast<u32>(window.GetHeight())) {
            recreate();
        }
    }
    if (swapchain.AcquireNextImage()) {
        return true;
    }
    if (!swapchain.NeedsRecreation()) {
        return false;
    }
    if (WindowVisible()) {
        std::scoped_lock lock{Scheduler::submit_mutex};
        recreate();
    }
    // If the window was not visible the swapchain still needs recreation, and this gives false
    // without another acquire.
    return !swapchain.NeedsRecreation() && swapchain.AcquireNextImage();
}

// Presenting uses the queue, which Vulkan requires to be used by one thread at a time, so it
// shares the lock with the submissions. After a failed present the swapchain is rebuilt at once
// unless the window is hidden.
void Presenter::QueuePresent() {
    std::scoped_lock lock{Scheduler::submit_mutex};
    if (!swapchain.Present() && WindowVisible()) {
        swapchain.Recreate(static_cast<u32>(window.GetWidth()),
                           static_cast<u32>(window.GetHeight()));
    }
}

// Skipped frames must come back through here as well; otherwise the pool would drain and
// GetRenderFrame would wait without end.
void Presenter::ReturnFrame(Frame* frame) {
    {
        std::scoped_lock lock{free_mutex};
        free_queue.push(frame);
    }
    free_cv.notify_one();
}

// Shows a prepared frame and gives it back to the pool on each path. Between the two sets of
// barriers the frame is a transfer source: it is copied or blitted into the swapchain image, and
// screenshots are taken from it. Bars and overlay are then drawn on the swapchain image alone.
void Presenter::Present(Frame* frame) {
    if (!WindowVisible()) {
        ReturnFrame(frame);
        return;
    }
    if (!AcquireSwapchainImage()) {
        LOG_WARNING(Render_Vulkan, "Skipping frame!");
        CountTrace(RenderTrace::Counter::PresentSkips);
        TraceAnomaly(RenderTrace::Anomaly::PresentSkip, "acquireNextImageKHR failed");
        // Keeps a caller that presents in a loop from spinning while no image can be acquired.
        std::this_thread::sleep_for(std::chrono::milliseconds{16});
        ReturnFrame(frame);
        return;
    }
    const vk::Device device = instance.GetDevice();
    // Reset only now that the frame is certain to be submitted. A skipped frame keeps its
    // signalled fence; reset any earlier, it would make the next ReadyRenderFrame wait for a
    // signal that never comes.
    if (const vk::Result result = device.resetFences(frame->present_done);
        result != vk::Result::eSuccess) {
        ASSERT_MSG(false, "Unexpected error resetting present done fence: {}", result);
    }
    const vk::Image swapchain_image = swapchain.GetImage();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    static const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(
            {.pLabelName = "Present", .color = std::array{0.0f, 0.0f, 0.0f, 0.0f}});
    }

    const vk::Extent2D extent = swapchain.GetExtent();
    // Later frames are made at the largest size of the game's aspect that fits the window. For a
    // 16:9 game in a 1920x1200 window that is 1920x1080, which can then be copied texel for texel
    // instead of scaled. An empty extent leaves the last size in place.
    if (extent.width > 0 && extent.height > 0) {
        expected_width = extent.width;
        expected_height = extent.height;
        const f32 w = static_cast<f32>(extent.width);
        const f32 h = static_cast<f32>(extent.height);
        if (w / h > game_aspect) {
            expected_width = static_cast<u32>(game_aspect * h);
        } else {
            expected_height = static_cast<u32>(w / game_aspect);
        }
    }

    // The swapchain image's old content is discarded, because the picture and the bars together
    // cover all of it.
    RecordBarriers(
        cmdbuf,
        {ImageBarrier(
             swapchain_image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
             vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone,
             vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite, AllLayers),
         ImageBarrier(frame->image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal,
                      vk::PipelineStageFlagBits2::eAllCommands,
                      vk::AccessFlagBits2::eColorAttachmentWrite,
                      vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                      AllLayers)});
    const vk::ImageBlit blit =
        MakeImageBlitFit(static_cast<s32>(frame->width), static_cast<s32>(frame->height),
                         static_cast<s32>(extent.width), static_cast<s32>(extent.height));
    // HDR on either side rules out the copy, as does a frame made for an older surface format; the
    // blit handles those cases.
    const PresentPlan plan =
        PlanPresent(blit, extent, !frame->is_hdr && !swapchain.IsHDR() &&
                                      frame->format == swapchain.GetSurfaceFormat().format);
    if (plan.copy) {
        const vk::ImageCopy region{
            .srcSubresource = blit.srcSubresource,
            .dstSubresource = blit.dstSubresource,
            .dstOffset = blit.dstOffsets[0],
            .extent = {frame->width, frame->height, 1},
        };
        cmdbuf.copyImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, swapchain_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    } else {
        cmdbuf.blitImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, swapchain_image,
                         vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
    }

    // Both kinds of screenshot are recorded here because the frame image is still a transfer
    // source; the barriers below end that.
    if (VideoCore::ConsumeGameOnlyScreenshotRequests() != 0) {
        const std::filesystem::path& folder =
            Common::FS::GetUserPath(Common::FS::PathType::ScreenshotsDir);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        const std::string name = ScreenshotFileName(
            Common::Singleton<Common::ElfInfo>::Instance()->GameSerial(),
            std::chrono::system_clock::now());
        CaptureScreenshot(instance, present_scheduler, cmdbuf, *frame, folder / name, true);
    }
    if (const std::string path = FrameCapture::ConsumeTraceScreenshotPath(); !path.empty()) {
        CaptureScreenshot(instance, present_scheduler, cmdbuf, *frame, path, false);
    }
    if (std::string text; FrameCapture::ConsumeCompletedNotice(text)) {
        Notice(text);
    }

    // Asked once and kept. The visibility may change meanwhile, and the layout chosen here must
    // agree with the drawing and the final barrier further down.
    const bool overlay = OverlayVisible();
    const bool attachment = overlay || plan.num_bars != 0;
    // Without bars or overlay the image goes straight to the present layout. Otherwise it becomes
    // a colour attachment first and reaches the present layout at the end.
    const vk::ImageMemoryBarrier2 swapchain_after_blit =
        attachment
            ? ImageBarrier(
                  swapchain_image, vk::ImageLayout::eTransferDstOptimal,
                  vk::ImageLayout::eColorAttachmentOptimal, vk::PipelineStageFlagBits2::eTransfer,
                  vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllCommands,
                  vk::AccessFlagBits2::eColorAttachmentRead |
                      vk::AccessFlagBits2::eColorAttachmentWrite,
                  AllLayers)
            : ImageBarrier(swapchain_image, vk::ImageLayout::eTransferDstOptimal,
                           vk::ImageLayout::ePresentSrcKHR, vk::PipelineStageFlagBits2::eTransfer,
                           vk::AccessFlagBits2::eTransferWrite,
                           vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone,
                           AllLayers);
    RecordBarriers(
        cmdbuf,
        {swapchain_after_blit,
         ImageBarrier(frame->image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                      vk::PipelineStageFlagBits2::eAllCommands,
                      vk::AccessFlagBits2::eColorAttachmentWrite, AllLayers)});
    if (plan.num_bars != 0) {
        ClearBars(cmdbuf, swapchain.GetImageView(), extent, plan);
    }
    if (overlay && plan.num_bars != 0) {
        // Bars and overlay are separate renderings to the same image, so the overlay must be made
        // to wait for the bars and see their result.
        const vk::MemoryBarrier2 bars_done{
            .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentRead |
                             vk::AccessFlagBits2::eColorAttachmentWrite,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &bars_done});
    }
    if (overlay) {
        VelmoraOverlay::Render(cmdbuf, swapchain.GetImageView(), extent);
    }
    if (attachment) {
        RecordBarriers(cmdbuf,
                       {ImageBarrier(swapchain_image, vk::ImageLayout::eColorAttachmentOptimal,
                                     vk::ImageLayout::ePresentSrcKHR,
                                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                     vk::AccessFlagBits2::eColorAttachmentWrite,
                                     vk::PipelineStageFlagBits2::eBottomOfPipe,
                                     vk::AccessFlagBits2::eNone, AllLayers)});
    }
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }

    // The submission waits for the acquired image and for the work that filled the frame, which
    // may come from another scheduler. It signals the semaphore for the present and the frame's
    // fence. The value 1 has no meaning for the swapchain's binary semaphores; the frame's
    // timeline needs its real tick.
    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1);
    info.AddWait(frame->ready_semaphore, frame->ready_tick);
    info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
    info.fence = frame->present_done;
    present_scheduler.Flush(info);
    QueuePresent();
    CountTrace(RenderTrace::Counter::Presented);
    // Returned only after the submission that signals the fence. Any earlier, another thread could
    // take the frame while its fence was reset and still in use here.
    ReturnFrame(frame);
}

// Shows the overlay on black without taking a frame from the pool, so it works before the first
// picture exists. It is used by the synchronous warm-up. A hidden window or a failed acquire just
// skips the picture.
void Presenter::PresentLoadingFrame() {
    if (!WindowVisible()) {
        return;
    }
    if (!AcquireSwapchainImage()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{16});
        return;
    }
    const vk::Image image = swapchain.GetImage();
    const vk::ImageView view = swapchain.GetImageView();
    const vk::Extent2D extent = swapchain.GetExtent();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    // Both sides name all commands. That is broader than needed, but these frames are rare and no
    // other work runs beside them in this command buffer.
    const auto barrier = [&](vk::AccessFlags2 src, vk::AccessFlags2 dst, vk::ImageLayout from,
                             vk::ImageLayout to) {
        RecordBarriers(cmdbuf,
                       {ImageBarrier(image, from, to, vk::PipelineStageFlagBits2::eAllCommands, src,
                                     vk::PipelineStageFlagBits2::eAllCommands, dst, AllLayers)});
    };
    barrier({}, vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
            vk::ImageLayout::eTransferDstOptimal);
    cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                           vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, AllLayers);
    barrier(vk::AccessFlagBits2::eTransferWrite, vk::AccessFlagBits2::eColorAttachmentWrite,
            vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eColorAttachmentOptimal);
    VelmoraOverlay::Render(cmdbuf, view, extent);
    barrier(vk::AccessFlagBits2::eColorAttachmentWrite, {},
            vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::ePresentSrcKHR);
    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1);
    info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
    present_scheduler.Flush(info);
    QueuePresent();
    // Waits for the GPU, so each loading frame is complete before the warm-up goes on and no fence
    // is needed to track it.
    present_scheduler.Finish();
}

} // namespace Vulkan
