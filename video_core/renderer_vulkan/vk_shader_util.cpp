/*
 * Wraps the creation of a shader module: the code size is passed in bytes although the span counts
 * 32-bit words, and any result other than success asserts.
 */
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "common/assert.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size_bytes(),
        .pCode = code.data(),
    };
    auto [result, module] = device.createShaderModule(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}", result);
    return module;
}

} // namespace Vulkan
