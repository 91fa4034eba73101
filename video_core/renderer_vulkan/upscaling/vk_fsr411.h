#pragma once

// FSR 4.1.1 as a replay of its 29 captured compute passes, bound by binding name and recorded
// with push descriptors into the caller's command buffer. Eight frames may be in flight; the
// caller waits for the oldest before recording a ninth.

#include <functional>
#include <memory>
#include <string>

#include <vulkan/vulkan.h>

#include "common/types.h"

namespace Vulkan {
class MemoryAllocator;
}

namespace Fsr411 {

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    u32 width = 0;
    u32 height = 0;
};

// The images are in the GENERAL layout; `output`'s size is the output size.
struct Frame {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    Image color;
    Image depth;
    Image motion;
    Image output;
    u32 render_width = 0;
    u32 render_height = 0;
    bool ultra_performance = false;
    float jitter[2] = {};
    float motion_vector_scale[2] = {1.0f, 1.0f};
    float pre_exposure = 1.0f;
    float sharpness = 0.0f;
    bool sharpen = false;
    bool reset = false;
    bool auto_exposure = false;
};

inline constexpr u32 kPassCount = 29;
const char* PassName(u32 pass);

struct Groups {
    u32 x;
    u32 y;
};
// Work groups of a pass for output W x H and render w x h; `local_x` is its local size x.
Groups PassGroups(u32 pass, u32 W, u32 H, u32 w, u32 h, u32 local_x);

// The three constant blocks of one frame, as the captured passes read them.
struct ConstantBlocks {
    u32 mlsr[26];
    u32 spd[8];
    u32 rcas[8];
};
ConstantBlocks MakeConstantBlocks(const Frame& frame, float previous_pre_exposure);

// Nearest half-precision value, ties to even; below the smallest normal a signed zero.
u16 FloatToHalfNearestEven(float value);

class Upscaler {
public:
    // `before_release` runs before objects that recorded frames may use are destroyed; it waits
    // until the GPU is done with them. The images and buffers come from `allocator`, which
    // outlives the upscaler.
    Upscaler(VkPhysicalDevice physical_device, VkDevice device,
             Vulkan::MemoryAllocator& allocator, std::string dir,
             std::function<void()> before_release = {});
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    bool Record(const Frame& frame);
    const std::string& Error() const;
    std::string Describe() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Fsr411
