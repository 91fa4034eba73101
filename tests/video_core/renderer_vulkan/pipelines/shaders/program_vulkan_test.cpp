/*
 * Fills a Program with compiled modules, leaves gaps, replaces one module and lets the program go
 * out of scope, so that both the slot bookkeeping and the release of the modules are exercised.
 */
#include <gtest/gtest.h>

#include "tests/support/spirv_modules.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/pipelines/vk_program.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace {

// The device's teardown (with the validation layer on) reports any module left alive.
TEST(Program, OwnsItsModulesAndSkipsEmptySlots) {
    const vk::Device device = VulkanTest::Device().GetDevice();
    const auto module = [&] { return Vulkan::CompileSPV(TestSupport::EmptyComputeSpirv, device); };
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, 0x1234, {}};
    {
        Vulkan::Program program{device, info};
        EXPECT_EQ(program.info.pgm_hash, 0x1234u);
        program.AddPermut(module(), Shader::StageSpecialization{info, {}, {}, {}});
        // The unified value 2 marks slot 1, so its later replacement shows up as 0.
        program.AddPermut(module(), Shader::StageSpecialization{info, {}, {}, {.unified = 2}});
        // The two added permutations take slots 0 and 1. Inserting at 4 grows the list to five and
        // leaves 2 and 3 without a module, which destruction has to skip.
        program.InsertPermut(module(), Shader::StageSpecialization{info, {}, {}, {}}, 4);
        ASSERT_EQ(program.modules.size(), 5u);
        EXPECT_FALSE(program.modules[2].module);
        EXPECT_FALSE(program.modules[3].module);
        EXPECT_TRUE(program.modules[4].module);
        EXPECT_EQ(program.modules[1].spec.start.unified, 2u);
        // A slot filled again lets its old module go.
        program.InsertPermut(module(), Shader::StageSpecialization{info, {}, {}, {}}, 1);
        EXPECT_EQ(program.modules.size(), 5u);
        EXPECT_EQ(program.modules[1].spec.start.unified, 0u);
    }
    Vulkan::Program empty{device, info};
}

} // namespace
