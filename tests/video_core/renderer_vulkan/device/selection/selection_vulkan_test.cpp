/*
 * Builds Vulkan::Instance on the machine's own driver and judges it by captured stdout and a few
 * getters. One test makes a full device pick under environment switches; the other builds the
 * short form, which must print nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

// A device index past the list, guest multisampling and the AMD paths switched off.
TEST(DeviceSelection, OutOfRangeIndexAndSwitches) {
    // Both switches are set ahead of the constructor, whose output reports them.
    setenv("VELMORA_NO_MSAA", "1", 1);
    setenv("VELMORA_AMD_PATHS_OFF", "shaderext, mixed", 1);
    testing::internal::CaptureStdout();
    {
        Vulkan::Instance instance{1, false};
        EXPECT_TRUE(AmdGpu::no_msaa);
        EXPECT_FALSE(instance.IsAmdMixedAttachmentSamplesSupported());
        EXPECT_FALSE(instance.IsAmdGcnShaderSupported());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // regex_match must cover the whole text, so an extra, missing or reordered line fails. The
    // list given as "shaderext, mixed" comes back as "mixed shaderext".
    const std::regex expected{
        "GPU 0: llvmpipe[^\n]*\n"
        "GPU: selected GPU 1 is not in the device list; choosing automatically\n"
        "GPU: using llvmpipe[^\n]*\n"
        "GPU: guest multisampling off \\(single-sampled images; VELMORA_NO_MSAA=0 keeps it\\)\n"
        "GPU driver: [^\n]*\\| no_msaa=true\n"
        "GPU: device diagnostic checkpoints unavailable\n"
        "GPU: amd paths off: mixed shaderext\n"
        "GPU: fragment barycentrics: none\n"
        "GPU caps: [^\n]*\n"};
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(DeviceSelection, MinimalHeadlessInstanceListsDevicesOnly) {
    testing::internal::CaptureStdout();
    const Vulkan::Instance instance{false, false};
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(instance.GetInstance());
    EXPECT_FALSE(instance.GetPhysicalDevices().empty());
}

} // namespace
