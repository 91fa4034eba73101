#pragma once

// The temporal upscaler, in its inactive form: nothing is redirected or scaled.

#include <array>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class Image;
class TextureCache;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class CameraMotion;
class SceneTargets;

// The temporal upscaler.
class TemporalUpscaler {
public:
    struct Target {
        vk::ImageView view{};
        u32 layout = 0;
        u32 width = 0;
        u32 height = 0;
        bool flag = false;
    };
    // What frame preparation shows instead of a display buffer.
    struct Display {
        vk::Image image{}; // GENERAL, last written as a colour attachment on the draw scheduler
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
    };

    TemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                     VideoCore::TextureCache& texture_cache, Runtime& runtime,
                     CameraMotion& camera_motion, SceneTargets& scene_targets);

    // Absent (null) until an upscaler back end is linked in.
    static bool DisplayOverride(u64 address, Display& display) __attribute__((weak));

    bool OnFrameStart();
    void OnDraw(u64 vertex_hash, Common::SlotId color0, Common::SlotId depth, bool full_hd_viewport);
    void OnDispatch(u64 compute_hash);
    void OnColorTarget(Common::SlotId image);
    void OnSceneColor(Common::SlotId image);
    void OnBlendedSceneDraw() {}
    void OnSceneComposite() {}
    bool RasterScaling() const;
    f32 SceneMipBias() const;
    bool RedirectColor(Common::SlotId image, const VideoCore::ImageViewInfo& view, Target& target);
    bool RedirectDepth(Common::SlotId image, Target& target);
    bool RedirectSampled(Common::SlotId image, const VideoCore::ImageViewInfo& view,
                         vk::ImageView& image_view, vk::ImageLayout& layout);

    bool active = false;
    std::array<f32, 2> jitter{};
    bool upscaled_this_frame = false;
    u32 ui_color_slot = ~0u;
    u32 ui_depth_slot = ~0u;
    bool ui_composition = false;
    bool previous_ui_composition = false;
    bool sampled_redirect_armed = false;
    Common::SlotId sampled_redirect_image{};

private:
    const SceneTargets& scene_targets;
};

} // namespace Vulkan
