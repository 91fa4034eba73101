#pragma once

// The FSR 4 upscaler front: runs the INT8 v0.7 model through its Vulkan back end and provider,
// or the FSR 4.1.1 pass replay when the upscaler setting asks for it. It paces the back end's
// frame slots against scheduler ticks and reports every failure as one text and a sticky fatal
// flag.

#include <memory>

#include <vulkan/vulkan.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"

namespace Vulkan {

class Instance;
class Scheduler;

class Fsr4Upscaler {
public:
    using Image = Fsr411::Image;

    // All four images are in the GENERAL layout, as last used by compute shaders.
    struct Frame {
        VkCommandBuffer command_buffer = VK_NULL_HANDLE;
        Image color;  // render size
        Image depth;  // one 32-bit float channel
        Image motion; // two 16-bit float channels
        Image output; // four 16-bit float channels; its size is the output size
        u32 render_width = 0;
        u32 render_height = 0;
        s32 quality = 0; // 0 native .. 4 ultra performance
        float jitter[2] = {};
        float frame_time_ms = 0.0f;
        float camera_near = 0.0f;
        float camera_far = 0.0f;
        float vertical_fov = 0.0f;
        float sharpness = 0.0f;
        bool sharpen = false;
        bool reset = false;
        bool auto_exposure = false;
    };

    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler);
    ~Fsr4Upscaler();
    Fsr4Upscaler(const Fsr4Upscaler&) = delete;
    Fsr4Upscaler& operator=(const Fsr4Upscaler&) = delete;

    // True when an upscale was recorded into the frame's command buffer.
    bool Record(const Frame& frame);
    // The last failure, or null after a frame that succeeded.
    const char* Problem() const;
    bool Fatal() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
