#pragma once

// Pass descriptions for the diagnostics: the census line of a render pass.

#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan::PassCensus {

struct State {
    std::vector<u8> color_samples;
    u8 depth_samples = 0;
    u8 raster_samples = 0;
    u8 sample_mode = 0; // 0 equal, 1 mixed-amd, 2 mixed-nv, 3 forced-equal
    u8 sample_shading = 0;
    u8 stencil_test = 0;
    u8 stencil_write = 0;
    u8 stencil_clear = 0;
    u8 depth_clear = 0; // 0 none, 1 register
    std::string depth_layout;
    u8 feedback = 0;
    u32 area_width = 0;
    u32 area_height = 0;
    u32 depth_width = 0;
    u32 depth_height = 0;
};

std::string Format(const State& state);

} // namespace Vulkan::PassCensus
