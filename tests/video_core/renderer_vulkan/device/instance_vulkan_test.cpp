/*
 * Checks the Vulkan instance and device that the tests share through VulkanTest::Device(),
 * together with the text captured while they were created. The expected values describe Mesa's
 * llvmpipe software driver, so another driver fails the report and several capability checks. Log
 * checks capture stderr around the calls they test and then search the text. The last test sends
 * messages through the real debug messenger to follow them into the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace {

TEST(VulkanInstance, CreatesDeviceAndReportsIt) {
    // The device is fetched first, because State() is read for the output of its creation.
    auto& instance = VulkanTest::Device();
    const auto& state = VulkanTest::State();
    const std::string& out = state.creation_stdout;
    EXPECT_FALSE(VulkanTest::HasValidationMessage(state.creation_stderr))
        << state.creation_stderr;
    EXPECT_FALSE(VulkanTest::HasValidationMessage(out)) << out;

    // The standard-output lines of a full construction, in order.
    const std::regex report{
        "GPU 0: llvmpipe[^\n]* \\(Cpu\\)\n"
        "GPU: using llvmpipe[^\n]*\n"
        "GPU: guest multisampling on\n"
        "GPU driver: llvmpipe \\| llvmpipe [^\n]* \\(dGPU\\) \\| Vulkan 1\\.3\\.\\d+ \\| "
        "\\d+\\.\\d+\\.\\d+ \\| no_msaa=false\n"
        "GPU: device diagnostic checkpoints unavailable\n"
        "GPU caps: mixed_depth=0 mixed_any=0 stencil_export=1 depth_clip=1 "
        "depth_unrestricted=[01] dyn_state3=[01] dyn_cwrite=[01] vtx_dyn=1 feedback_loop=0 "
        "sparse=0 block_texel=[01] img2d_of_3d=[01] min_lod=[01] pipeline_bin=0 maint8=0 "
        "budget_mb=\\d+\n"};
    // regex_match must consume the whole output, so an extra, missing or reordered line fails. The
    // [01] and digit patterns leave open what may differ between driver builds and machines.
    EXPECT_TRUE(std::regex_match(out, report)) << out;

    EXPECT_TRUE(instance.GetDevice());
    EXPECT_TRUE(instance.GetGraphicsQueue());
    // One queue serves graphics, presentation and binding on this device, so work for all three
    // has to share it.
    EXPECT_EQ(instance.GetGraphicsQueue(), instance.GetPresentQueue());
    EXPECT_EQ(instance.GetBindQueue(), instance.GetGraphicsQueue());
    EXPECT_EQ(instance.GetDriverID(), vk::DriverId::eMesaLlvmpipe);
    EXPECT_TRUE(instance.GetVk12Features().timelineSemaphore);
    EXPECT_TRUE(instance.GetVk13Features().dynamicRendering);
    EXPECT_FALSE(instance.IsSparseBufferArenasSupported());
    EXPECT_FALSE(instance.IsMemoryBudgetSupported());
    EXPECT_FALSE(instance.IsPipelineBinarySupported());
    EXPECT_EQ(instance.GetPipelineBinaryKey().key_size, 0u);
    EXPECT_GE(instance.GetPushDescriptorProperties().maxPushDescriptors, 32u);

    // One 2 GiB heap without the budget extension: an eighth is held back.
    ASSERT_EQ(instance.GetValidHeaps().size(), 1u);
    const u64 heap = instance.GetMemoryProperties().memoryHeaps[0].size;
    // For 2 GiB an eighth is 256 MiB, which leaves 1792 MiB. The 1 GiB cap only takes effect for
    // heaps above 8 GiB.
    EXPECT_EQ(instance.GetTotalMemoryBudget(), heap - std::min<u64>(heap / 8, 1ull << 30));
    // Without the budget extension there are no live figures, and both queries answer 0. Callers
    // must not take that as an exhausted heap.
    EXPECT_EQ(instance.GetDeviceMemoryUsage(), 0u);
    EXPECT_EQ(instance.GetDeviceMemoryBudgetNow(), 0u);
}

TEST(VulkanInstance, FormatCache) {
    auto& instance = VulkanTest::Device();
    using F = vk::Format;
    using Feat = vk::FormatFeatureFlagBits2;
    // eUndefined counts as supported and is returned unchanged, so callers can pass it through
    // without a special case.
    EXPECT_TRUE(instance.IsFormatSupported(F::eUndefined, Feat::eStorageImage));
    EXPECT_EQ(instance.GetSupportedFormat(F::eUndefined, Feat::eStorageImage), F::eUndefined);
    EXPECT_TRUE(instance.IsFormatSupported(F::eR8G8B8A8Unorm,
                                           Feat::eSampledImage | Feat::eColorAttachment));
    // R8Srgb cannot be stored to here; R8Unorm can.
    ASSERT_FALSE(instance.IsFormatSupported(F::eR8Srgb, Feat::eStorageImage));
    EXPECT_EQ(instance.GetSupportedFormat(F::eR8Srgb, Feat::eStorageImage), F::eR8Unorm);
    // Nothing can stand in for a feature no substitute has.
    EXPECT_EQ(instance.GetSupportedFormat(F::eR8Srgb, Feat::eVideoDecodeOutputKHR), F::eR8Srgb);
    // The requested format is expected to be missing on this driver. Either substitute will do,
    // since both keep a depth and a stencil part.
    const F depth = instance.GetSupportedFormat(F::eD16UnormS8Uint, Feat::eDepthStencilAttachment);
    EXPECT_TRUE(depth == F::eD24UnormS8Uint || depth == F::eD32SfloatS8Uint);
    EXPECT_TRUE(instance.IsFormatSupported(depth, Feat::eDepthStencilAttachment));

    // Features are known only for formats queried beforehand. Asking for another one ends the
    // process, so the call runs in the child that EXPECT_EXIT starts.
    EXPECT_EXIT(instance.GetFormatFeatureFlags(F::eR64Uint), testing::ExitedWithCode(23),
                "Properties of format R64Uint have not been queried.");
}

TEST(VulkanInstance, InstanceExtensionAndLayerLists) {
    VulkanTest::Device();
    using T = Frontend::WindowSystemType;
    // Copies the names into strings, because comparing vectors of const char* would compare
    // addresses and not text.
    const auto names = [](const std::vector<const char*>& list) {
        std::vector<std::string> out;
        for (const char* name : list) {
            out.emplace_back(name);
        }
        return out;
    };
    // A headless window system adds no surface extension, and the flag decides whether the debug
    // utilities extension is included.
    EXPECT_EQ(names(Vulkan::GetInstanceExtensions(T::Headless, true)),
              (std::vector<std::string>{"VK_KHR_portability_enumeration", "VK_EXT_debug_utils"}));
    EXPECT_EQ(names(Vulkan::GetInstanceExtensions(T::X11, false)),
              (std::vector<std::string>{"VK_KHR_xlib_surface", "VK_KHR_surface",
                                        "VK_KHR_portability_enumeration"}));

    testing::internal::CaptureStderr();
    // Both layers are requested but only one is installed. The missing one is logged as an error
    // and left out, and the rest of the list is still returned.
    const auto layers = names(Vulkan::GetInstanceLayers(true, true));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(layers, (std::vector<std::string>{"VK_LAYER_KHRONOS_validation"}));
    EXPECT_NE(err.find("<Error>"), std::string::npos);
    EXPECT_NE(err.find("Requested layer VK_LAYER_LUNARG_crash_diagnostic is not available"),
              std::string::npos);

    // The layer's own extension list: this validation layer predates layer settings, and a
    // missing layer fails its query; both lines name the function that lists the extensions.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Vulkan::GetLayerExtensions("VK_LAYER_KHRONOS_validation"));
    // A missing layer produces two lines, the failed query and then the unavailable settings,
    // while the installed layer produces only the second kind.
    EXPECT_FALSE(Vulkan::GetLayerExtensions("VK_LAYER_none"));
    const std::string settings = testing::internal::GetCapturedStderr();
    for (const char* line :
         {"<Error> vk_platform.cpp:[0-9]+ GetLayerExtensions: Settings for layer "
          "VK_LAYER_KHRONOS_validation not available\\.\n",
          "<Error> vk_platform.cpp:[0-9]+ GetLayerExtensions: Failed to query extension "
          "properties of VK_LAYER_none: ErrorLayerNotPresent\n",
          "<Error> vk_platform.cpp:[0-9]+ GetLayerExtensions: Settings for layer VK_LAYER_none "
          "not available\\.\n"}) {
        // ContainsRegex searches anywhere in the text, and the [0-9]+ in each pattern lets the
        // logging statement move within its source file.
        EXPECT_THAT(settings, testing::ContainsRegex(line));
    }
}

TEST(VulkanInstance, DebugMessagesReachTheLog) {
    auto& instance = VulkanTest::Device();
    // submitDebugUtilsMessageEXT calls the messenger before it returns, so the text is already in
    // the captured stderr when the capture ends.
    const auto send = [&](vk::DebugUtilsMessageSeverityFlagBitsEXT severity, const char* id,
                          const char* text) {
        const vk::DebugUtilsMessengerCallbackDataEXT data{.pMessageIdName = id, .pMessage = text};
        instance.GetInstance().submitDebugUtilsMessageEXT(
            severity, vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral, data);
    };
    testing::internal::CaptureStderr();
    // A message without an id must not be printed through a null pointer; the log shows <null> in
    // its place.
    send(vk::DebugUtilsMessageSeverityFlagBitsEXT::eError, nullptr, "broken thing");
    send(vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning, "W-1", "a warning");
    const std::string err = testing::internal::GetCapturedStderr();
    // Errors log at error level; warnings at info, below the default threshold.
    EXPECT_NE(err.find("[Render.Vulkan] <Error>"), std::string::npos) << err;
    EXPECT_NE(err.find("<null>: broken thing"), std::string::npos) << err;
    EXPECT_EQ(err.find("a warning"), std::string::npos) << err;
}

} // namespace
