#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

using BorderColorValue = std::array<f32, 4>;

// The sampler table's key: the S#, the compare flag, the LOD bias, the image's least level of
// detail and, for a custom border colour, the colour the table holds now.
u64 SamplerKey(const AmdGpu::Sampler& sampler, const BorderColorValue& border_color, bool compare,
               f32 lod_bias, f32 image_min_lod);

// What the device offers a sampler.
struct SamplerLimits {
    bool anisotropy = false;
    f32 max_anisotropy = 1.0f;
    f32 max_lod_bias = 0.0f;
    bool custom_border_color = false;
};

// The Vulkan description of an S# without its custom-border chain. forced_anisotropy is the
// anisotropy setting in effect since start-up; image_min_lod is the T#'s least level of detail
// above its base level, which the sampler's LOD range takes in.
vk::SamplerCreateInfo MakeSamplerCreateInfo(const AmdGpu::Sampler& sampler, bool compare,
                                            f32 lod_bias, s32 forced_anisotropy,
                                            const SamplerLimits& limits, f32 image_min_lod = 0.0f);

// The T#'s least level of detail above its base level (0 when it lies at or below the base).
f32 ImageMinLod(const AmdGpu::Image& image);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            const BorderColorValue& border_color, bool compare, f32 lod_bias, f32 image_min_lod);

    vk::Sampler Handle() const {
        return *handle;
    }

    u64 lru_id = 0;

private:
    vk::UniqueSampler handle;
};

} // namespace VideoCore
