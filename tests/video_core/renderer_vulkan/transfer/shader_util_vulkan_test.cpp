/*
 * Hands SPIR-V words to CompileSPV and builds a compute pipeline from the resulting module. The
 * pipeline step proves more than a non-null handle would, because it makes the driver look up the
 * entry point "main" and accept the module's code.
 */
#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

// An empty compute shader (local size 1).
constexpr u32 EmptyCompute[] = {
    0x07230203, 0x00010000, 0x0008000b, 0x0000000a, 0x00000000, 0x00020011, 0x00000001,
    0x0006000b, 0x00000001, 0x4c534c47, 0x6474732e, 0x3035342e, 0x00000000, 0x0003000e,
    0x00000000, 0x00000001, 0x0005000f, 0x00000005, 0x00000004, 0x6e69616d, 0x00000000,
    0x00060010, 0x00000004, 0x00000011, 0x00000001, 0x00000001, 0x00000001, 0x00030003,
    0x00000002, 0x000001c2, 0x00040005, 0x00000004, 0x6e69616d, 0x00000000, 0x00040047,
    0x00000009, 0x0000000b, 0x00000019, 0x00020013, 0x00000002, 0x00030021, 0x00000003,
    0x00000002, 0x00040015, 0x00000006, 0x00000020, 0x00000000, 0x00040017, 0x00000007,
    0x00000006, 0x00000003, 0x0004002b, 0x00000006, 0x00000008, 0x00000001, 0x0006002c,
    0x00000007, 0x00000009, 0x00000008, 0x00000008, 0x00000008, 0x00050036, 0x00000002,
    0x00000004, 0x00000000, 0x00000003, 0x000200f8, 0x00000005, 0x000100fd, 0x00010038,
};

TEST(CompileSPV, MakesAModuleThatAPipelineAccepts) {
    const vk::Device device = VulkanTest::Device().GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(EmptyCompute, device);
    // Stops on a null handle, since the pipeline below needs a real module.
    ASSERT_TRUE(module);
    // An empty shader reads no descriptors or push constants, so a default layout fits it.
    const vk::PipelineLayout layout = device.createPipelineLayout({}).value;
    const vk::ComputePipelineCreateInfo info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout,
    };
    const auto [result, pipeline] = device.createComputePipeline({}, info);
    EXPECT_EQ(result, vk::Result::eSuccess);
    // A failed creation yields a null pipeline, which Vulkan allows to be destroyed, so the
    // clean-up also holds after the EXPECT above fails.
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyShaderModule(module);
}

} // namespace
