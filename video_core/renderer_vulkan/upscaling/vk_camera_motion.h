#pragma once

// Camera motion vectors, in their inactive form: nothing is recognised or recorded.

#include <array>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class ObjectMotion;

// Camera motion vectors.
class CameraMotion {
public:
    CameraMotion(const Instance& instance, Scheduler& scheduler,
                 VideoCore::TextureCache& texture_cache, Runtime& runtime);

    void OnConstants(const float* constants);
    void OnGBufferPass(Common::SlotId depth_image);
    void OnDisplayPass(Common::SlotId color_image);
    void RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion, u32 width,
                      u32 height);
    f32 VerticalFov() const;
    f32 Near() const;
    // Current projection terms, previous projection terms, and the row giving the previous
    // view-space distance of a current view-space position.
    std::array<std::array<f32, 4>, 3> TaaDepthParameters() const;
    vk::ImageView ObjectMotionView() const;
    vk::Image ObjectMotionImage(u32 width, u32 height) const;

    bool enabled = false;
    bool debug_view = false;
    bool current_valid = false;
    bool previous_valid = false;
    std::array<f32, 2> current_jitter{};
    std::array<f32, 2> previous_jitter{};
    Common::SlotId gbuffer_depth{};
    u32 scene_width = 0; // scene render size, 0 x 0 until recognised
    u32 scene_height = 0;
    ObjectMotion* object_motion = nullptr;
};

} // namespace Vulkan
