#pragma once

// Camera motion: the game's scene constants, recognised among the buffers of its G-buffer
// draws, give this and the previous frame's camera; a compute pass reprojects every scene-depth
// pixel into the previous frame. A debug view paints the result over the frame.

#include <array>
#include <memory>
#include <string>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class Buffer;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class ObjectMotion;
class Runtime;
class Scheduler;

// The cameras that the scene constants give, without any device object.
struct SceneCamera {
    using Float4 = std::array<f32, 4>;
    using Float2 = std::array<f32, 2>;

    // The game's scene-constant block: 216 floats.
    static constexpr u64 ConstantsBytes = 864;
    static constexpr f32 FarDistance = 3000.0f;

    struct Camera {
        std::array<Float4, 3> view{};   // world to view
        std::array<Float4, 3> camera{}; // view to world
        Float4 proj{};                  // P00, P11, P22, P23
        bool valid = false;
    };

    // Push constants of the motion pass and the debug view.
    struct Constants {
        std::array<Float4, 3> reproject{}; // current view space to previous view space
        Float4 proj{};
        Float4 prev_proj{};
        Float2 size{};
        Float2 jitter{};
        Float2 previous_jitter{};
        u32 mode = 0; // motion pass: 1 merges object motion; debug view: the view mode
    };
    static_assert(sizeof(Constants) == 108);

    struct TaaDepth {
        Float4 proj;
        Float4 prev_proj;
        Float4 reproject_z; // row R2
    };

    // A copy of a bound 864-byte buffer, offered as scene constants.
    void OnConstants(const f32* constants);
    // Closes the frame's capture: a frame without constants leaves both cameras invalid.
    void EndCapture();

    f32 VerticalFov() const;
    f32 Near() const;
    TaaDepth TaaDepthParameters() const;
    // The previous world-to-view rows times the current view-to-world rows.
    std::array<Float4, 3> Reprojection() const;
    Constants MakeConstants(u32 width, u32 height, u32 mode) const;

    Camera current{};
    Camera previous{};
    bool captured = false;
    Float2 jitter{};
    Float2 previous_jitter{};
    u32 scene_width = 0;
    u32 scene_height = 0;
};

class CameraMotion : public SceneCamera {
public:
    // The debug view's history buffers: one texel for each pixel of a 3840 x 2160 frame.
    static constexpr u64 HistoryTexels = 8294400;

    CameraMotion(const Instance& instance, Scheduler& scheduler,
                 VideoCore::TextureCache& texture_cache, Runtime& runtime);
    ~CameraMotion();
    CameraMotion(const CameraMotion&) = delete;
    CameraMotion& operator=(const CameraMotion&) = delete;

    void OnGBufferPass(Common::SlotId depth_image);
    // Frame boundary: may draw the debug view into the image, then closes the frame's capture.
    void OnDisplayPass(Common::SlotId image);
    void RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion, u32 width,
                      u32 height);

    vk::ImageView ObjectMotionView() const;
    vk::Image ObjectMotionImage(u32 width, u32 height) const;

    // The debug view over the frame image.
    void Overlay(Common::SlotId frame_image);
    // Empty when the view can paint over these images, else the reason (the warning's text).
    static std::string OverlaySkipReason(vk::Format depth, vk::Format frame, bool frame_storage,
                                         u32 depth_width, u32 depth_height, u32 frame_width,
                                         u32 frame_height);
    // The view mode that bits 20 to 23 of the mask select.
    static u32 OverlayMode(u64 disabled_optimizations);
    // Records the debug pass with views in the general layout.
    void RecordOverlay(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView color, u32 width,
                       u32 height, u32 mode);

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    bool debug = false;
    bool enabled = false;
    vk::UniqueDescriptorSetLayout motion_set_layout;
    vk::UniquePipelineLayout motion_layout;
    vk::UniquePipeline motion_pipeline;
    ObjectMotion* object_motion = nullptr;
    Common::SlotId gbuffer_depth_target{};

    vk::UniqueDescriptorSetLayout debug_set_layout;
    vk::UniquePipelineLayout debug_layout;
    vk::UniquePipeline debug_pipeline;
    std::array<std::unique_ptr<VideoCore::Buffer>, 2> history;
    u32 history_index = 0;
};

} // namespace Vulkan
