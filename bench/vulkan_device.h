#pragma once

#include <cstdio>
#include <memory>

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Bench {

// One device per benchmark program, made on first use, without validation.
inline Vulkan::Instance& Device() {
    static const auto instance = [] {
        // The device report is not part of the measurement.
        std::FILE* saved = stdout;
        stdout = std::fopen("/dev/null", "w");
        auto created = std::make_unique<Vulkan::Instance>(-1, false);
        std::fclose(stdout);
        stdout = saved;
        return created;
    }();
    return *instance;
}

} // namespace Bench
