#pragma once

// The temporal upscaler: chooses the back end and the render size at every frame start, watches
// the rasterizer's hooks for the point where the scene is complete, and records the upscale
// there. At native output the result goes back into the guest's scene image before its
// post-processing; at any other output size the UI is drawn at the output size and the display
// pass lands in a host image that the presenter shows instead of the guest's buffer.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"

struct FfxVkPortableUpscaleContext;

namespace VideoCore {
class TextureCache;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class CameraMotion;
class Fsr4Upscaler;
class Instance;
class Runtime;
class Scheduler;
class SceneTargets;

class TemporalUpscaler {
public:
    // A pass target replaced by an upscaler image; the attachment is in GENERAL layout.
    struct Target {
        vk::ImageView view{};
        bool redirected = false;
        u32 width = 0;
        u32 height = 0;
        bool ui_pass = false;
    };
    // What frame preparation shows instead of a display buffer.
    struct Display {
        vk::Image image{}; // GENERAL, last written as a colour attachment on the draw scheduler
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
    };
    struct MirrorView {
        vk::Format format = vk::Format::eUndefined;
        std::array<u32, 4> components{};
        vk::ImageView view{};
    };
    struct DisplayImage {
        std::unique_ptr<VideoCore::UniqueImage> image;
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
        bool active = false;
        std::vector<MirrorView> mirrors;
    };
    // One entry of a raw dump request.
    struct DumpImage {
        vk::Image image{};
        u32 width = 0;
        u32 height = 0;
        u32 bytes_per_pixel = 0;
        std::string name;
        std::string format_name;
        vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    };
    struct Size {
        u32 width = 0;
        u32 height = 0;
        bool operator==(const Size&) const = default;
    };
    // The preset-file numbers applied to the settings; absent ones stay as they were.
    struct PresetFile {
        std::optional<s32> preset;
        std::optional<s32> output_res;
        std::optional<s32> upscaler;
    };

    static constexpr std::array<f32, 5> PresetRatios{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};

    TemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                     VideoCore::TextureCache& texture_cache, Runtime& runtime,
                     CameraMotion& camera_motion, SceneTargets& scene_targets);
    ~TemporalUpscaler();
    TemporalUpscaler(const TemporalUpscaler&) = delete;
    TemporalUpscaler& operator=(const TemporalUpscaler&) = delete;

    // Render size of an active upscaler: the output size over the preset's ratio, even, >= 2.
    static Size ActiveRenderSize(Size output, s32 preset);
    // Render size of an inactive upscaler from the named resolution and VELMORA_RENDER_RES.
    static Size InactiveRenderSize(const std::string& name, const char* render_res);
    static u32 JitterPhases(f32 ratio);
    static f32 Halton(u32 index, u32 base);
    // Reads "%d %d %d" from the file; null when it does not open.
    static std::optional<PresetFile> ReadPresetFile(const char* path);
    // Index of the frame to dump now, or -1.
    static int DumpFrame();
    static void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                           int index, const std::vector<DumpImage>& images);

    bool Active() const;
    bool UseFsr4() const;
    bool UseDlss() const;
    bool ReactiveOn() const;
    bool Scaled() const;
    bool RasterScaling() const;
    bool ReducedScene(const VideoCore::Image& image) const;
    Size SceneSize(u32 width, u32 height) const;
    f32 SceneMipBias() const;

    bool OnFrameStart();
    void OnColorTarget(Common::SlotId id);
    void OnSceneColor(Common::SlotId id);
    void OnBlendedSceneDraw();
    void OnSceneComposite();
    void OnDraw(u64 vs_hash, Common::SlotId color_id, Common::SlotId depth_id, bool ui_hint);
    void OnDispatch(u64 cs_hash);
    bool RedirectColor(Common::SlotId id, const VideoCore::ImageViewInfo& view_info,
                       Target& target);
    bool RedirectDepth(Common::SlotId id, Target& target);
    bool RedirectSampled(Common::SlotId id, const VideoCore::ImageViewInfo& view_info,
                         vk::ImageView& view, vk::ImageLayout& layout);
    bool DisplayOverride(u64 address, Display& display);

    // A 2D view of mip 0, layer 0 from the six-entry cache; a miss replaces the least recently
    // used entry, whose view goes once the GPU work queued so far is done.
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format,
                             vk::ImageAspectFlags aspect);

    // Configuration, fixed after construction.
    bool enabled = true;
    u64 upscale_before_cs = 0x9a9cf8a9;
    u64 ui_trigger_vs = 0x34e8a281;
    bool guest_scaled = false;
    bool depth_blit = false;

    // Per-frame and choice state.
    u32 output_width = 1920;
    u32 output_height = 1080;
    u32 render_width = 1920;
    u32 render_height = 1080;
    s32 last_preset = -1;
    s32 last_upscaler = -1;
    s32 last_output_index = -1;
    bool last_active = false;
    bool last_jitter = false;
    bool failed = false;
    bool fsr4_failed = false;
    bool dlss_failed = false;
    bool ran_this_frame = false;
    bool scene_done = false;
    Common::SlotId scene_color{};
    Common::SlotId scene_color_candidate{};
    Common::SlotId ui_target{};
    Common::SlotId ui_depth_target{};
    bool ui_composing = false;
    bool ui_composed_latch = false;
    bool ui_sampled_barrier = false;
    // The image whose sampling RedirectSampled replaces while armed (texture sets skip it).
    bool sampled_redirect_armed = false;
    Common::SlotId sampled_redirect_image{};
    bool opaque_copy_taken = false;
    bool opaque_copy_valid = false;
    bool reactive_recorded = false;
    bool reset = true;
    std::array<f32, 2> jitter{};
    u32 jitter_index = 0;
    u64 frame_index = 0;
    std::chrono::steady_clock::time_point last_time{};
    s32 frame_counter = 0;
    s32 frame_preset = 0; // the render preset latched at frame start

    // Output-size UI composition.
    u32 ui_width = 0;
    u32 ui_height = 0;
    vk::Format ui_color_format = vk::Format::eUndefined;
    vk::Format ui_depth_format = vk::Format::eUndefined;

private:
    struct CacheEntry {
        vk::Image image{};
        u64 uid = 0;
        vk::Format format = vk::Format::eUndefined;
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 stamp = 0;
    };
    struct Owned {
        std::unique_ptr<VideoCore::UniqueImage> image;
        vk::ImageView view{};
    };
    struct Compute {
        vk::DescriptorSetLayout set_layout{};
        vk::PipelineLayout layout{};
        vk::Pipeline pipeline{};
    };
    struct Input {
        vk::Image image{};
        vk::ImageView view{};
        vk::Format format = vk::Format::eUndefined;
        vk::ImageUsageFlags usage{};
    };

    // The colour and depth of an upscale, readable by compute shaders: the scene proxies when
    // both are reduced, else the images themselves.
    std::array<Input, 2> ReadInputs(Common::SlotId color_id, bool proxies);
    // The camera motion of the render size into the motion image; readies the output image.
    void RecordMotionPass(vk::CommandBuffer cmd, vk::ImageView depth, u32 width, u32 height);
    void Run();
    void RunScaled();
    void RunUiOnly(Common::SlotId color_id, Common::SlotId depth_id);
    bool CameraReady() const;
    bool EnsureResources(u32 render_w, u32 render_h, u32 output_w, u32 output_h, bool hdr);
    void CreatePipelines();
    void PrintIssues(const char* what, u64 issues);
    bool RecordFsr3(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                    vk::Image output, vk::Format output_format, vk::ImageUsageFlags output_usage,
                    bool reactive, bool hdr, f32 frame_time_ms);
    bool RecordFsr4(vk::CommandBuffer cmd, const Input& color, const Input& depth, u32 render_w,
                    u32 render_h, u32 output_w, u32 output_h, f32 frame_time_ms);
    bool RecordDlss(vk::CommandBuffer cmd, const Input& color, const Input& depth, u32 render_w,
                    u32 render_h, u32 output_w, u32 output_h, f32 frame_time_ms, bool hdr);
    void RecordTaa(vk::CommandBuffer cmd, vk::ImageView color_view, vk::ImageView depth_view);
    void ExtraSharpen(vk::CommandBuffer cmd, vk::Image image, bool ldr, u32 width, u32 height);
    bool RecordReactive(vk::ImageView scene_view);
    void RecordMerge(vk::CommandBuffer cmd, vk::ImageView scene_view, u32 width, u32 height,
                     bool reactive_input);
    void EnsureUiResources(u32 width, u32 height, vk::Format color_format,
                           vk::Format depth_format);
    void PrepareUiDepth(Common::SlotId depth_id);
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& list, vk::Format format,
                         const std::array<u32, 4>& components);
    f32 FrameTime();
    Owned MakeImage(vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage,
                    vk::ImageCreateFlags flags = {},
                    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor,
                    bool with_view = true);
    void DestroyOwned(Owned& owned);
    void DestroyMirrors(std::vector<MirrorView>& list);
    void ReleaseResources();

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera_motion;
    SceneTargets& scene_targets;

    std::array<CacheEntry, 6> view_cache{};
    u64 view_uses = 0;

    Owned ui_color;
    Owned ui_depth;
    std::vector<MirrorView> ui_mirrors;
    vk::ImageView ui_sharpen_view{};

    std::mutex display_mutex;
    std::unordered_map<u64, DisplayImage> displays; // guarded by display_mutex

    FfxVkPortableUpscaleContext* fsr3_context = nullptr;
    std::unique_ptr<Fsr4Upscaler> fsr4;

    Owned motion;
    Owned output;
    Owned opaque_copy;
    Owned reactive;
    std::array<Owned, 2> history;
    u32 history_index = 0;
    Owned sharpen_temp;
    u32 sharpen_width = 0;
    u32 sharpen_height = 0;
    vk::Sampler sampler{};
    Compute merge;
    Compute reactive_pass;
    Compute sharpen;
    Compute sharpen_ldr;
    Compute taa;

    // Context key of the resources.
    bool created = false;
    u32 key_render_w = 0;
    u32 key_render_h = 0;
    u32 key_output_w = 0;
    u32 key_output_h = 0;
    bool key_hdr = false;
    bool model_backend = false;
    bool taa_backend = false;
};

} // namespace Vulkan
