/*
 * Turns SPIR-V words and lists of descriptor types into the Vulkan objects of a compute pass.
 * CreatePushDescriptorLayout comes first, as CreateComputePipeline needs a pipeline layout; the
 * latter gets its shader module from CompileSPV. Results are checked with ASSERT_MSG, and the
 * caller owns what is returned.
 */
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    // codeSize counts bytes while the span counts words: 5 words give 20.
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size_bytes(),
        .pCode = code.data(),
    };
    auto [result, module] = device.createShaderModule(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}", result);
    return module;
}

void PushDescriptorLayout::Destroy(vk::Device device) {
    // The handles are cleared at the end, so a second Destroy passes null handles, which Vulkan
    // ignores.
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
    pipeline_layout = vk::PipelineLayout{};
    set_layout = vk::DescriptorSetLayout{};
}

PushDescriptorLayout CreatePushDescriptorLayout(vk::Device device,
                                                std::span<const vk::DescriptorType> types,
                                                std::string_view set_layout_failure,
                                                std::string_view pipeline_layout_failure) {
    PushDescriptorLayout layout;
    vk::Result result;
    // The tie writes straight into the struct, because the pipeline layout below takes the address
    // of layout.set_layout.
    std::tie(result, layout.set_layout) =
        CreatePushSetLayout(device, vk::ShaderStageFlagBits::eCompute, types);
    ASSERT_MSG(result == vk::Result::eSuccess, "{}{}", set_layout_failure,
               vk::to_string(result));
    std::tie(result, layout.pipeline_layout) = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &layout.set_layout,
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "{}{}", pipeline_layout_failure,
               vk::to_string(result));
    return layout;
}

vk::Pipeline CreateComputePipeline(vk::Device device, std::span<const u32> code,
                                   vk::PipelineLayout layout,
                                   const vk::SpecializationInfo* specialization,
                                   std::string_view module_name, std::string_view failure) {
    const vk::ShaderModule module = CompileSPV(code, device);
    SetObjectName(device, module, module_name);
    // The entry point must be called main. A null specialization leaves the shader's constants at
    // their defaults.
    const auto [result, pipeline] = device.createComputePipeline(
        {}, {
                .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                          .module = module,
                          .pName = "main",
                          .pSpecializationInfo = specialization},
                .layout = layout,
            });
    ASSERT_MSG(result == vk::Result::eSuccess, "{}{}", failure, vk::to_string(result));
    // A pipeline does not need its module once created, so the module can go here.
    device.destroyShaderModule(module);
    return pipeline;
}

} // namespace Vulkan
