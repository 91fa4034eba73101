#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/core/vulkan_smoke/vulkan_smoke.h"

namespace {

TEST(VulkanSmoke, FillsAndReadsBackOnLavapipe) {
    // A named driver list turns the manifest search off. The list is the environment's own
    // driver when it names one, so a run without a device fails here.
    const char* named = std::getenv("VK_DRIVER_FILES");
    const std::string driver = named != nullptr ? named : "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    setenv("VK_ICD_FILENAMES", driver.c_str(), 1);
    unsetenv("VK_DRIVER_FILES");
    testing::internal::CaptureStdout();
    const int result = vulkan_smoke();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        out, "Vulkan: llvmpipe[^;]*; command submission \\+ 4096-byte readback PASS\n"))
        << out;
    EXPECT_EQ(std::getenv("VK_DRIVER_FILES"), nullptr);
}

} // namespace
