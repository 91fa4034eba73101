/*
 * Builds a shader module from SPIR-V and checks that the driver accepts it in a compute pipeline
 * with an empty layout.
 */
#include <gtest/gtest.h>

#include "tests/support/spirv_modules.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace {

TEST(CompileSPV, MakesAModuleThatAPipelineAccepts) {
    const vk::Device device = VulkanTest::Device().GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(TestSupport::EmptyComputeSpirv, device);
    ASSERT_TRUE(module);
    const vk::PipelineLayout layout = device.createPipelineLayout({}).value;
    const vk::ComputePipelineCreateInfo info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout,
    };
    const auto [result, pipeline] = device.createComputePipeline({}, info);
    EXPECT_EQ(result, vk::Result::eSuccess);
    // The device outlives this test, so the pipeline, its layout and the module all have to be
    // destroyed by hand.
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyShaderModule(module);
}

} // namespace
