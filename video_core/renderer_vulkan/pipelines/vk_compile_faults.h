#pragma once

#include <functional>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

// Test seam: failures a test injects into shader compilation and pipeline creation, so that the
// paths that handle a rejected shader or a failed pipeline can be driven. Nothing outside tests
// sets these; while they are empty nothing changes. Set them only while nothing compiles.
struct CompileFaults {
    // Run before a shader is translated, and before its SPIR-V is emitted; a throw is taken as
    // the recompiler rejecting the shader.
    std::function<void(const Shader::Info&)> translate;
    std::function<void(const Shader::Info&)> emit;
    // Run before every pipeline creation attempt; a result other than success stands in for the
    // driver's, and a throw leaves the pipeline's construction.
    std::function<vk::Result()> create;
};
CompileFaults& InjectedFaults();

} // namespace Vulkan
