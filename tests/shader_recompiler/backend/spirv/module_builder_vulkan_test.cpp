/*
 * Runs the sample loop module on a Vulkan device and checks all 64 results, once validation has
 * passed.
 */
#include <gtest/gtest.h>

#include "support/sample_modules.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

TEST(ModuleBuilderVulkan, LoopWithDeferredPhisRunsOnTheDevice) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    const auto words = TestSupport::BuildLoopSumModule();
    ASSERT_EQ(TestSupport::Validate(words), "");
    std::array buffers{TestSupport::ComputeBuffer::Zeroed<u32>(64)};
    ASSERT_EQ(vk.Run(words, buffers, {}, 8), "");
    const auto out = buffers[0].As<u32>();
    for (u32 n = 0; n < 64; ++n) {
        // n = 4 gives 4 * 3 / 2 + 6 = 12; at n = 0 the wrapped n - 1 is multiplied by zero,
        // leaving 6.
        EXPECT_EQ(out[n], n * (n - 1) / 2 + 6) << "invocation " << n;
    }
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
