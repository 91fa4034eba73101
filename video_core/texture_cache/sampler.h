#pragma once

#include "common/types.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// The sampler table's key: the S#, the compare flag and the LOD bias, and for a custom border
// colour also the table it is read from.
u64 SamplerKey(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border_color_base,
               bool compare, f32 lod_bias);

// What the device offers a sampler.
struct SamplerLimits {
    bool anisotropy = false;
    f32 max_anisotropy = 1.0f;
    f32 max_lod_bias = 0.0f;
    bool custom_border_color = false;
};

// The Vulkan description of an S# without its custom-border chain. forced_anisotropy is the
// anisotropy setting in effect since start-up.
vk::SamplerCreateInfo MakeSamplerCreateInfo(const AmdGpu::Sampler& sampler, bool compare,
                                            f32 lod_bias, s32 forced_anisotropy,
                                            const SamplerLimits& limits);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            AmdGpu::BorderColorBuffer border_color_base, bool compare, f32 lod_bias);

    vk::Sampler Handle() const {
        return *handle;
    }

    u64 lru_id = 0;

private:
    vk::UniqueSampler handle;
};

} // namespace VideoCore
