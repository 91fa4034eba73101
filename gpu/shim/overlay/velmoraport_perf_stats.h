#pragma once

// The figures of the overlay's corner text: a sampler thread publishes the GPU's name twice a
// second; the overlay adds its own frame rate, frame time and upscaler.

#include <string>

#include "common/types.h"

namespace Vulkan {
class Instance;
}

namespace VelmoraPerfStats {

// A negative figure is not available.
struct Sample {
    float fps = 0.0f;
    float frame_ms = 0.0f;
    std::string upscaler_label;
    std::string gpu_name;
    float gpu_percent = 0.0f;
    float cpu_percent = 0.0f;
    double ram_used_gb = 0.0;
    double ram_total_gb = 0.0;
    double vram_used_gb = 0.0;
    double vram_total_gb = 0.0;
};

// Starts the sampler on the first call; later calls do nothing.
void Start(const Vulkan::Instance& instance);
Sample Latest();
// items: bit 0 FPS, 1 frame time, 2 upscaler, 3 GPU, 4 CPU, 5 RAM, 6 VRAM.
std::string Format(const Sample& sample, u32 items, bool one_line);

} // namespace VelmoraPerfStats
