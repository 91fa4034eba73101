#pragma once

// Pass descriptions for the diagnostics: the census line of a render pass, format names and
// the GPU-lag histogram of frame starts.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// The C++ bindings' name of a format; an unknown value as "invalid ( <hex> )".
std::string FormatName(vk::Format format);

namespace PassCensus {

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

} // namespace PassCensus

// How many recent frame starts the GPU had not finished when a frame started, counted per
// frame and reported every 600 frames.
class FrameLag {
public:
    static constexpr u32 Frames = 16;

    // Frame number n (counted from 1) starts at tick. Semaphore: KnownGpuTick() and Refresh().
    // Returns the report due at this frame, or an empty text.
    template <typename Semaphore>
    std::string Note(u64 n, u64 tick, Semaphore& semaphore) {
        u32 lag = 0;
        if (n >= 2) {
            const u64 count = std::min<u64>(n - 1, Frames - 1);
            for (u64 i = 0; i < count; ++i) {
                const u64 started = frame_ticks[(n - 1 - i) % Frames];
                if (started == 0 || started <= semaphore.KnownGpuTick()) {
                    continue;
                }
                semaphore.Refresh();
                if (started > semaphore.KnownGpuTick()) {
                    lag = static_cast<u32>(i + 1);
                }
            }
        }
        ++histogram[lag];
        frame_ticks[n % Frames] = tick;
        return n % 600 == 0 ? Report() : std::string{};
    }

    const std::array<u64, Frames + 1>& Histogram() const {
        return histogram;
    }

private:
    std::string Report();

    std::array<u64, Frames> frame_ticks{};
    std::array<u64, Frames + 1> histogram{};
};

} // namespace Vulkan
