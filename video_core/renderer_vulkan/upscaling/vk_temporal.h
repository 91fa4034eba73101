#pragma once

// The temporal-upscaling subsystem's objects as the rasterizer owns and notifies them, in their
// inactive form: nothing is redirected, scaled or tracked, and every query answers "off".

#include <array>
#include <unordered_map>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"

namespace VideoCore {
class Image;
class TextureCache;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
struct RenderState;

namespace Motion {

// One draw of a motion pipeline, the key of its history.
struct Draw {
    u64 vertex_hash = 0;
    u64 motion_key = 0;
    u64 index_address = 0;
    u64 index_hash = 0;
    u32 num_indices = 0;
    u32 num_instances = 0;
    u32 instance_offset = 0;
    u32 first_vertex = 0;
    u32 vertex_count = 0;
};

// What the draws of the last two frames hashed of their constants.
struct History {
    struct GateKey {
        u64 vertex_hash = 0;
        u64 motion_key = 0;
        u64 index_address = 0;
        u32 num_indices = 0;
        u32 num_instances = 0;
        u32 instance_offset = 0;
        u32 occurrence = 0;
        bool operator==(const GateKey&) const = default;
    };
    struct GateKeyHash {
        size_t operator()(const GateKey& key) const;
    };

    void NextFrame();
    // Whether a draw's constants changed since the last frame: key takes the number of earlier
    // draws of this frame with the same fields as its occurrence. A key the last frame lacks
    // counts as unchanged; an unchanged draw is counted in gated_draws.
    bool ConstantsChanged(GateKey key, u64 hash);

    // Earlier draws of this frame with the same key (occurrence 0).
    std::unordered_map<GateKey, u32, GateKeyHash> occurrences;
    std::unordered_map<GateKey, u64, GateKeyHash> previous_hashes;
    std::unordered_map<GateKey, u64, GateKeyHash> current_hashes;
    u64 gated_draws = 0;
};

} // namespace Motion

// Object motion vectors.
class ObjectMotion {
public:
    struct IndexRangeKey {
        u64 index_address = 0;
        u32 index_count = 0;
        u32 index_size = 0;
        s32 vertex_offset = 0;
        bool primitive_restart = false;
    };
    struct IndexRange {
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u64 hash = 0;
    };

    ObjectMotion(const Instance& instance, Scheduler& scheduler);

    void OnFrameStart() {}
    IndexRange IndexRangeOf(const IndexRangeKey& key) const;
    // The draw's motion parameter; 0: the draw gets no slot.
    u32 PrepareDraw(const Motion::Draw& draw);
    void Attach(RenderState& state, u32 width, u32 height);

    Motion::History history;
};

// Camera motion vectors.
class CameraMotion {
public:
    CameraMotion(const Instance& instance, Scheduler& scheduler,
                 VideoCore::TextureCache& texture_cache, Runtime& runtime);

    void OnConstants(const float* constants);
    void OnGBufferPass(Common::SlotId depth_image);
    void OnDisplayPass(Common::SlotId color_image);

    bool enabled = false;
    bool debug_view = false;
    bool current_valid = false;
    bool previous_valid = false;
    std::array<f32, 2> current_jitter{};
    std::array<f32, 2> previous_jitter{};
    Common::SlotId gbuffer_depth{};
    ObjectMotion* object_motion = nullptr;
};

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
