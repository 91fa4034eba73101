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

    bool enabled = false;
    bool debug_view = false;
    bool current_valid = false;
    bool previous_valid = false;
    std::array<f32, 2> current_jitter{};
    std::array<f32, 2> previous_jitter{};
    Common::SlotId gbuffer_depth{};
    ObjectMotion* object_motion = nullptr;
};

} // namespace Vulkan
