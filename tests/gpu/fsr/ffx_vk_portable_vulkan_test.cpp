#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/fsr/ffx_vk_portable.h"
#include "gpu/fsr/ffx_vk_portable_internal.h"
#include "tests/gpu/fsr/ffx_vk_portable_standin.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"

namespace PortableContextTest {

// Every image and memory object the layer (or the kit) makes through the device functions it
// was handed, counted while alive.
struct Objects {
    int images = 0;
    int memories = 0;
    // These three lists only grow while a test runs, so they show what was made even after it has
    // been destroyed. Entry i of image_infos and of made_images is the same image. The infos are
    // shallow copies, so pointers inside them may be stale by the time a test looks; read plain
    // values only.
    std::vector<VkImageCreateInfo> image_infos;
    std::vector<VkImage> made_images;
    std::vector<std::uint32_t> memory_types;
};
Objects g_objects;

// Looks the function up again on each call instead of caching it, and goes through
// vkGetDeviceProcAddr rather than the counting loader. Using the counting loader here would return
// the counting function itself and recurse without end.
template <typename Fn> Fn Real(VkDevice device, const char* name) {
    return reinterpret_cast<Fn>(vkGetDeviceProcAddr(device, name));
}

VKAPI_ATTR VkResult VKAPI_CALL CountCreateImage(VkDevice device, const VkImageCreateInfo* info,
                                                const VkAllocationCallbacks* allocator,
                                                VkImage* image) {
    const VkResult result =
        Real<PFN_vkCreateImage>(device, "vkCreateImage")(device, info, allocator, image);
    // A failed call makes no object, so it is neither counted nor listed. Counting it would leave
    // the fixture's balance above zero, because nobody destroys an image that was never made.
    if (result == VK_SUCCESS) {
        ++g_objects.images;
        g_objects.image_infos.push_back(*info);
        g_objects.made_images.push_back(*image);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL CountDestroyImage(VkDevice device, VkImage image,
                                             const VkAllocationCallbacks* allocator) {
    // Vulkan allows destroying a null handle as a no-op, and cleanup after a half-finished
    // creation may rely on that. Counting such a call would push the balance below zero and could
    // hide a real leak of one image.
    if (image != VK_NULL_HANDLE) {
        --g_objects.images;
    }
    Real<PFN_vkDestroyImage>(device, "vkDestroyImage")(device, image, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL CountAllocateMemory(VkDevice device,
                                                   const VkMemoryAllocateInfo* info,
                                                   const VkAllocationCallbacks* allocator,
                                                   VkDeviceMemory* memory) {
    const VkResult result =
        Real<PFN_vkAllocateMemory>(device, "vkAllocateMemory")(device, info, allocator, memory);
    if (result == VK_SUCCESS) {
        ++g_objects.memories;
        // Kept in allocation order. The upscale creation test pairs entry i with image i, which
        // holds as long as the layer makes one allocation for each image, in the order of the
        // images.
        g_objects.memory_types.push_back(info->memoryTypeIndex);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL CountFreeMemory(VkDevice device, VkDeviceMemory memory,
                                           const VkAllocationCallbacks* allocator) {
    // Same rule as for images: freeing a null handle is legal and releases nothing, so it must not
    // change the balance.
    if (memory != VK_NULL_HANDLE) {
        --g_objects.memories;
    }
    Real<PFN_vkFreeMemory>(device, "vkFreeMemory")(device, memory, allocator);
}

// The create and destroy functions have to be swapped in pairs. If only one side of a pair were
// swapped, the count would drift and the fixture's check after the test would fail. To count
// another kind of object, add both of its functions here and a balance check in TearDown.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CountingGetDeviceProcAddr(VkDevice device,
                                                                   const char* name) {
    // Copied into a std::string so that the comparisons below look at the characters. Comparing
    // the raw pointers would match only if the caller happened to pass the same literal.
    const std::string n = name;
    if (n == "vkCreateImage") {
        return reinterpret_cast<PFN_vkVoidFunction>(&CountCreateImage);
    }
    if (n == "vkDestroyImage") {
        return reinterpret_cast<PFN_vkVoidFunction>(&CountDestroyImage);
    }
    if (n == "vkAllocateMemory") {
        return reinterpret_cast<PFN_vkVoidFunction>(&CountAllocateMemory);
    }
    if (n == "vkFreeMemory") {
        return reinterpret_cast<PFN_vkVoidFunction>(&CountFreeMemory);
    }
    // Names not swapped above come straight from the driver, so buffers, views, pipelines and the
    // like are not counted and a leak of those would not show in g_objects.
    return vkGetDeviceProcAddr(device, name);
}

// Turns the C++ wrapper's device handle into the plain C handle that both the layer and the direct
// Vulkan calls here take. The device is shared between tests, so nothing here may destroy it.
VkDevice Dev() {
    return static_cast<VkDevice>(VulkanTest::Device().GetDevice());
}

// Describes the shared test device the way a host program would. Fields not set here stay zero
// because of the value initialisation, and a test that wants another value changes its own copy.
FfxVkPortableDeviceInfo DeviceInfo() {
    const Vulkan::Instance& instance = VulkanTest::Device();
    FfxVkPortableDeviceInfo info{};
    info.size = sizeof(info);
    info.instance = static_cast<VkInstance>(instance.GetInstance());
    info.physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    info.device = Dev();
    // This one line is what makes the layer's images and memory visible to the tests. With the
    // plain loader the layer would still work, but the expected counts of three and five images
    // would read zero.
    info.get_device_proc_addr = &CountingGetDeviceProcAddr;
    info.queue = static_cast<VkQueue>(instance.GetGraphicsQueue());
    info.queue_family_index = instance.GetQueueFamilyIndex();
    // The two optional features below follow what the instance reports, turned into 0 or 1, so the
    // layer is not told of a feature the device lacks. The two after them are given as 1 without a
    // lookup.
    info.shader_float16_int8 = instance.GetVk12Features().shaderFloat16 ? 1 : 0;
    info.subgroup_size_control = instance.GetVk13Features().subgroupSizeControl ? 1 : 0;
    info.synchronization2 = 1;
    info.required_features_enabled = 1;
    return info;
}

// An image the test makes itself, outside the counted functions.
class TestImage {
public:
    // Makes a one-level, one-layer 2D image with its own memory. Fields left at zero mean an
    // undefined initial layout and exclusive sharing. Failures are reported with EXPECT because
    // the ASSERT macros return from the function, which a constructor cannot do with them.
    TestImage(VkFormat format, std::uint32_t width, std::uint32_t height, VkImageUsageFlags usage)
        : format_{format}, width_{width}, height_{height}, usage_{usage} {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        EXPECT_EQ(vkCreateImage(Dev(), &info, nullptr, &image_), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(Dev(), image_, &needs);
        // Takes the lowest allowed memory type without asking for device-local memory, which is
        // enough for a test image. With memoryTypeBits 0b1100, bits 0 and 1 are skipped and type 2
        // is chosen. The loop ends because Vulkan guarantees at least one bit is set for an image.
        std::uint32_t type = 0;
        while (!(needs.memoryTypeBits & (1u << type))) {
            ++type;
        }
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                            needs.size, type};
        EXPECT_EQ(vkAllocateMemory(Dev(), &allocate, nullptr, &memory_), VK_SUCCESS);
        EXPECT_EQ(vkBindImageMemory(Dev(), image_, memory_, 0), VK_SUCCESS);
    }
    ~TestImage() {
        // The image goes before the memory it is bound to. Neither may still be in use by the
        // device, so a test has to wait for its submission before the image leaves scope.
        vkDestroyImage(Dev(), image_, nullptr);
        vkFreeMemory(Dev(), memory_, nullptr);
    }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    // Builds the description the layer takes in place of a bare handle. The state is only what the
    // caller claims: no barrier is recorded and the image is not changed, so one image can be
    // described in different states in different calls. The record does not own the image and is
    // useful only while this object lives.
    FfxVkPortableImage Record(std::uint32_t state) const {
        return FfxVkPortableImage{
            .size = sizeof(FfxVkPortableImage),
            .image = image_,
            .format = format_,
            .extent = {width_, height_},
            .mip_levels = 1,
            .array_layers = 1,
            .usage = usage_,
            .aspect = VK_IMAGE_ASPECT_COLOR_BIT,
            .state = state,
        };
    }

private:
    VkFormat format_;
    std::uint32_t width_;
    std::uint32_t height_;
    VkImageUsageFlags usage_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
};

// One command buffer, submitted and waited for; the validation layer must stay silent.
class Commands {
public:
    // Leaves the buffer already recording, so a test can pass Buffer() to the layer at once. An
    // object is good for one recording and one submission; take a new one for more work.
    Commands() {
        // The pool uses the family of the graphics queue because Vulkan lets a buffer be submitted
        // only to a queue of the family its pool was made for. SubmitAndWait uses that same queue.
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0,
                                           VulkanTest::Device().GetQueueFamilyIndex()};
        EXPECT_EQ(vkCreateCommandPool(Dev(), &pool, nullptr, &pool_), VK_SUCCESS);
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                   nullptr, pool_, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                   1};
        EXPECT_EQ(vkAllocateCommandBuffers(Dev(), &allocate, &buffer_), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        EXPECT_EQ(vkBeginCommandBuffer(buffer_, &begin), VK_SUCCESS);
    }
    ~Commands() {
        // Destroying the pool also frees the buffer, so there is no separate free call. This is
        // valid after SubmitAndWait has waited, and also when a failed ASSERT leaves the test
        // before anything was submitted.
        vkDestroyCommandPool(Dev(), pool_, nullptr);
    }
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    VkCommandBuffer Buffer() const {
        return buffer_;
    }

    // Ends, submits and waits while both output streams are captured. The capture starts here, so
    // messages printed earlier, while the layer was recording, are not looked at by the checks
    // below. GoogleTest allows one capture per stream at a time, so a test must close its own
    // captures before calling this.
    void SubmitAndWait() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vkEndCommandBuffer(buffer_), VK_SUCCESS);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &buffer_;
        const auto queue = static_cast<VkQueue>(VulkanTest::Device().GetGraphicsQueue());
        EXPECT_EQ(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        // Waiting for the whole queue takes the place of a fence. After it the command buffer, the
        // test images and the context can be destroyed without the device still using them.
        EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
        // Both captures are closed before any text is checked, so a failing expectation below
        // cannot leave a stream redirected for later tests. The text is printed on failure because
        // the capture has kept it off the console.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(VulkanTest::HasValidationMessage(out)) << out;
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    }

private:
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer buffer_ = VK_NULL_HANDLE;
};

// Returns a std::wstring so that comparing with a literal compares the text. Comparing the
// resource's name directly with a literal would compare addresses.
std::wstring Name(const FfxKit::Resource& resource) {
    return resource.name;
}

// The kit is told through this flag that an image holds nothing worth keeping yet. The dispatch
// tests use it to follow when the layer begins to treat its own images as filled.
bool Undefined(const FfxKit::Resource& resource) {
    return (resource.description.flags & FfxKit::kResourceFlagUndefined) != 0;
}

// Compares raw bytes, so one leftover value in any field is enough to fail, including fields these
// tests do not name. That is how an optional image the caller left out is shown to reach the kit
// as an empty resource.
bool AllZero(const FfxKit::Resource& resource) {
    const FfxKit::Resource zero{};
    return std::memcmp(&resource, &zero, sizeof(zero)) == 0;
}

class PortableFsr3Contexts : public testing::Test {
protected:
    void SetUp() override {
        VulkanTest::Device();
        // Clears the lists as well as the counts, because tests index the lists from zero and
        // compare their sizes. Objects must not be carried over from one test to the next.
        g_objects = {};
    }
    // This also runs after a test body that stopped at a failed ASSERT. Such a test may have
    // skipped its destroy call, so read the first failure before taking a nonzero count here for a
    // leak in the layer.
    void TearDown() override {
        EXPECT_EQ(g_objects.images, 0);
        EXPECT_EQ(g_objects.memories, 0);
    }
};

// Works out each answer a second time from the wrapper's own queries and compares it with what the
// layer reports. Nothing about a particular device is fixed in the plain fields, so they follow
// whatever driver runs the test.
TEST_F(PortableFsr3Contexts, CapabilitiesMatchTheDevice) {
    const Vulkan::Instance& instance = VulkanTest::Device();
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    FfxVkPortableDeviceCapabilities caps{};
    // The caller states the struct size, and the layer checks it before filling anything in. One
    // byte short, 95, gives -2, while 96 is accepted and still stands in the field afterwards.
    caps.size = 95;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(physical, &caps), -2);
    caps.size = 96;
    // Planted so that the later check for 0 or 1 proves the layer wrote the field. Had it been
    // left at zero, a device that is not ready would pass even if nothing were written.
    caps.upscale_ready = 77;
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(physical, &caps), 0);

    // The result is a chain of structs filled by a single call. The references taken below point
    // into properties and features, so both must stay alive until the end of the test.
    const auto properties =
        physical.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupProperties,
                                vk::PhysicalDeviceSubgroupSizeControlProperties,
                                vk::PhysicalDeviceShaderIntegerDotProductProperties>();
    const auto features =
        physical.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan12Features,
                              vk::PhysicalDeviceVulkan13Features>();
    const auto& base = properties.get<vk::PhysicalDeviceProperties2>().properties;
    const auto& subgroup = properties.get<vk::PhysicalDeviceSubgroupProperties>();
    const auto& size_control = properties.get<vk::PhysicalDeviceSubgroupSizeControlProperties>();
    const auto& dot = properties.get<vk::PhysicalDeviceShaderIntegerDotProductProperties>();
    const auto& vk12 = features.get<vk::PhysicalDeviceVulkan12Features>();
    const auto& vk13 = features.get<vk::PhysicalDeviceVulkan13Features>();

    EXPECT_EQ(caps.size, 96u);
    EXPECT_EQ(caps.api_version, base.apiVersion);
    EXPECT_EQ(caps.driver_version, base.driverVersion);
    EXPECT_EQ(caps.vendor_id, base.vendorID);
    EXPECT_EQ(caps.device_id, base.deviceID);
    EXPECT_EQ(caps.subgroup_size, subgroup.subgroupSize);
    EXPECT_EQ(caps.min_subgroup_size, size_control.minSubgroupSize);
    EXPECT_EQ(caps.max_subgroup_size, size_control.maxSubgroupSize);
    EXPECT_EQ(caps.has_compute_queue, 1u); // lavapipe's one family does everything
    // 0x9F is 0x80 + 0x1F: quad, plus basic, vote, arithmetic, ballot and shuffle operations. Bits
    // 0x20 and 0x40, relative shuffle and clustered, are not asked for. Comparing the masked value
    // with the mask requires all the bits, where a plain nonzero test would accept one. Compute
    // shaders must be able to use them too.
    const bool operations = (subgroup.supportedOperations & vk::SubgroupFeatureFlags{0x9F}) ==
                                vk::SubgroupFeatureFlags{0x9F} &&
                            (subgroup.supportedStages & vk::ShaderStageFlagBits::eCompute);
    EXPECT_EQ(caps.subgroup_operations, operations ? 1u : 0u);
    EXPECT_EQ(caps.subgroup_size_control, vk13.subgroupSizeControl);
    EXPECT_EQ(caps.compute_full_subgroups, vk13.computeFullSubgroups);
    EXPECT_EQ(caps.shader_float16, vk12.shaderFloat16);
    EXPECT_EQ(caps.shader_int8, vk12.shaderInt8);
    EXPECT_EQ(caps.storage_buffer_8bit_access, vk12.storageBuffer8BitAccess);
    EXPECT_EQ(caps.uniform_and_storage_buffer_8bit_access, vk12.uniformAndStorageBuffer8BitAccess);
    EXPECT_EQ(caps.shader_integer_dot_product, vk13.shaderIntegerDotProduct);
    EXPECT_EQ(caps.integer_dot_product_8bit_signed_accelerated,
              dot.integerDotProduct8BitSignedAccelerated);
    EXPECT_EQ(caps.timeline_semaphore, vk12.timelineSemaphore);
    EXPECT_EQ(caps.synchronization2, vk13.synchronization2);

    using F = vk::FormatFeatureFlagBits;
    const vk::FormatFeatureFlags all = F::eSampledImage | F::eStorageImage | F::eColorAttachment |
                                       F::eTransferSrc | F::eTransferDst;
    const vk::FormatFeatureFlags copyable =
        F::eSampledImage | F::eStorageImage | F::eTransferSrc | F::eTransferDst;
    // Each format is listed with the uses it must support under optimal tiling. Formats that are
    // only sampled and filled by copies ask for less, and the last one also needs atomic image
    // access. This table has to agree with the layer's own list, so a change there needs the same
    // change here.
    const std::pair<vk::Format, vk::FormatFeatureFlags> needs[] = {
        {vk::Format::eR8Unorm, all},
        {vk::Format::eR8G8Unorm, copyable},
        {vk::Format::eR8G8B8A8Unorm, copyable},
        {vk::Format::eR16Snorm, F::eSampledImage | F::eTransferDst},
        {vk::Format::eR16Sfloat, all},
        {vk::Format::eR16G16Sfloat, all},
        {vk::Format::eR16G16B16A16Sfloat, all},
        {vk::Format::eR16G16Sint, copyable},
        {vk::Format::eR32Sfloat, all},
        {vk::Format::eR32G32Sfloat, F::eSampledImage | F::eTransferDst},
        {vk::Format::eR32G32B32A32Sfloat, copyable},
        {vk::Format::eR32Uint, copyable | F::eStorageImageAtomic},
    };
    bool formats = true;
    for (const auto& [format, need] : needs) {
        // Masking and comparing with need ignores extra features but fails when a single one is
        // missing. Once formats is false it stays false, so one weak format out of the twelve
        // makes the whole answer 0.
        formats =
            formats && (physical.getFormatProperties(format).optimalTilingFeatures & need) == need;
    }
    EXPECT_EQ(caps.formats_supported, formats ? 1u : 0u);
    // Readiness also needs shaders to be able to write storage images without naming a format. A
    // device with all the formats but without this feature must report 0.
    const bool ready =
        operations && formats && physical.getFeatures().shaderStorageImageWriteWithoutFormat;
    EXPECT_EQ(caps.upscale_ready, ready ? 1u : 0u);
    // The && binds tighter than the ?:, so this reads as (ready && timeline) ? 1 : 0. The plain
    // ready value above does not depend on timeline semaphores.
    EXPECT_EQ(caps.upscale_ready_with_timeline, ready && vk12.timelineSemaphore ? 1u : 0u);
    // Rests on the subgroup operations but not on the formats or on ready, so a device can report
    // 8-bit dot products and still not be ready to upscale, or the other way round.
    const bool int8 = operations && vk12.shaderInt8 && vk12.storageBuffer8BitAccess &&
                      vk12.uniformAndStorageBuffer8BitAccess && vk13.shaderIntegerDotProduct &&
                      dot.integerDotProduct8BitSignedAccelerated;
    EXPECT_EQ(caps.int8_dot_product_ready, int8 ? 1u : 0u);
    // The contexts below need an upscale-ready device.
    EXPECT_EQ(caps.upscale_ready, 1u);
}

TEST_F(PortableFsr3Contexts, WithoutKitBothCreationsAreUnsupported) {
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo upscale{
        sizeof(FfxVkPortableUpscaleCreateInfo), 0, {32, 32}, {64, 64}};
    // A made-up nonzero pointer that is never followed. Starting from null would prove nothing;
    // from 0x99, reading null afterwards shows that a failed creation overwrites the caller's
    // variable.
    auto* upscale_context = reinterpret_cast<FfxVkPortableUpscaleContext*>(0x99);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &upscale, &upscale_context), -6);
    EXPECT_EQ(upscale_context, nullptr);

    const FfxVkPortableFrameGenerationCreateInfo frame{
        sizeof(FfxVkPortableFrameGenerationCreateInfo),
        0,
        {32, 32},
        {64, 64},
        VK_FORMAT_R8G8B8A8_UNORM,
        VK_FORMAT_R8G8B8A8_UNORM};
    auto* frame_context = reinterpret_cast<FfxVkPortableFrameGenerationContext*>(0x99);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &frame, &frame_context), -6);
    EXPECT_EQ(frame_context, nullptr);
    // Looks at the lists and not at the live counts. The counts would also be zero if the layer
    // had made images and destroyed them again, while empty lists show that none was made.
    EXPECT_EQ(g_objects.image_infos.size(), 0u);
    EXPECT_EQ(g_objects.memory_types.size(), 0u);
}

// Enough for an image the layer reads, but without storage use. Later tests put this value on an
// output image to get it refused, so adding the storage bit here would break them.
constexpr VkImageUsageFlags kInput = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
constexpr VkImageUsageFlags kOutput =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// Up to 32 by 32 rendered pixels, upscaled to at most 64 by 64. The two sizes differ so that a
// test can tell which one the layer used; the images it owns are expected at 32.
FfxVkPortableUpscaleCreateInfo UpscaleCreate(std::uint32_t flags) {
    return {sizeof(FfxVkPortableUpscaleCreateInfo), flags, {32, 32}, {64, 64}};
}

// The first allowed device-local memory type for an image, else the first allowed one.
std::uint32_t ExpectedMemoryType(VkImage image) {
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(Dev(), image, &needs);
    const auto& memory = VulkanTest::Device().GetMemoryProperties();
    // If types 1 and 3 are allowed and only 3 is device-local, type 1 is remembered in first, and
    // then 3 is returned. If neither is device-local the loop runs out and 1 is returned.
    // UINT32_MAX would mean that no type was allowed, which can match no real allocation.
    std::uint32_t first = UINT32_MAX;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if (!(needs.memoryTypeBits & (1u << i))) {
            continue;
        }
        if (memory.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal) {
            return i;
        }
        first = std::min(first, i);
    }
    return first;
}

TEST_F(PortableFsr3Contexts, UpscaleContextOwnsThreeImagesAndHandsTheDeviceOn) {
    PortableStandIn::Installed standin;
    FfxVkPortableDeviceInfo device = DeviceInfo();
    device.reserved_flag = 1;
    device.debug_utils = 2; // not 1: handed on unchanged all the same
    FfxVkPortableUpscaleContext* context = nullptr;
    const FfxVkPortableUpscaleCreateInfo create = UpscaleCreate(0x21);
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    ASSERT_NE(context, nullptr);

    const std::vector<std::string> calls = {
        "GetScratchMemorySizeVK 1", "GetDeviceVK",
        "GetInterfaceVK",           "Fsr3UpscalerContextCreate",
        "CreateBackendContext",     "Fsr3UpscalerGetSharedResourceDescriptions"};
    // The whole list is compared, so a kit call that is added, dropped or moved fails here. The
    // scratch size and the device must be known before the interface is made, and the interface
    // before the effect.
    EXPECT_EQ(standin.kit.calls, calls);
    const FfxKit::VkDeviceContext& dc = standin.kit.device_context;
    EXPECT_EQ(dc.device, device.device);
    EXPECT_EQ(dc.physical_device, device.physical_device);
    EXPECT_EQ(dc.get_device_proc_addr, device.get_device_proc_addr);
    // The flags are laid out in the same order in both arrays and compared as one block of nine
    // words. A new flag has to be added to both, at the same place. Flags that share a value can
    // be mixed up unnoticed, which is one more use for the odd values 1 and 2 set above.
    const std::uint32_t flags[] = {dc.device_coherent_memory,
                                   dc.shader_float16_int8,
                                   dc.subgroup_size_control,
                                   dc.reserved_flag,
                                   dc.synchronization2,
                                   dc.buffer_marker,
                                   dc.debug_utils,
                                   dc.descriptor_indexing,
                                   dc.acceleration_structure};
    const std::uint32_t given[] = {device.device_coherent_memory,
                                   device.shader_float16_int8,
                                   device.subgroup_size_control,
                                   device.reserved_flag,
                                   device.synchronization2,
                                   device.buffer_marker,
                                   device.debug_utils,
                                   device.descriptor_indexing,
                                   device.acceleration_structure};
    EXPECT_EQ(0, std::memcmp(flags, given, sizeof(flags)));

    ASSERT_EQ(standin.kit.upscale_creates.size(), 1u);
    const auto& description = standin.kit.upscale_creates[0];
    EXPECT_EQ(description.flags, 0x21u);
    // Neither bit of 0x21 is the debug bit, so the flags pass through unchanged and the kit gets
    // no message function. The next test covers the other case.
    EXPECT_EQ(description.message, nullptr);
    EXPECT_EQ(description.max_render_size.width, 32u);
    EXPECT_EQ(description.max_upscale_size.height, 64u);

    // Three images in the kit's formats at the kit's sizes, in the first device-local type.
    ASSERT_EQ(g_objects.image_infos.size(), 3u);
    EXPECT_EQ(g_objects.images, 3);
    EXPECT_EQ(g_objects.memories, 3);
    // Usage 0xE is 2 + 4 + 8: copy destination, sampled and storage. 0x1E adds 0x10, colour
    // attachment, for the middle image. The layer must create them in this order, because the loop
    // matches them by index.
    const std::pair<VkFormat, VkImageUsageFlags> made[] = {
        {VK_FORMAT_R32_SFLOAT, 0xE}, {VK_FORMAT_R16G16_SFLOAT, 0x1E}, {VK_FORMAT_R32_UINT, 0xE}};
    for (std::size_t i = 0; i < 3; ++i) {
        const VkImageCreateInfo& info = g_objects.image_infos[i];
        EXPECT_EQ(info.format, made[i].first) << i;
        EXPECT_EQ(info.usage, made[i].second) << i;
        EXPECT_EQ(info.extent.width, 32u);
        EXPECT_EQ(info.extent.depth, 1u);
        EXPECT_EQ(info.arrayLayers, 1u);
        EXPECT_EQ(info.initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);
        // Asks Vulkan again for the memory needs of the very image that was made, instead of
        // expecting a fixed number, since memory types differ between drivers.
        EXPECT_EQ(g_objects.memory_types[i], ExpectedMemoryType(g_objects.made_images[i])) << i;
    }

    FfxVkPortableMemoryUsage usage{};
    usage.size = sizeof(usage);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), 0);
    EXPECT_EQ(usage.total_bytes, 123456789u);
    EXPECT_EQ(usage.aliasable_bytes, 4096u);
    // The size is checked on this call as well, although the same struct was accepted a moment
    // ago. A caller who reuses the struct must keep its size field intact.
    usage.size = 23;
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), -2);

    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
    EXPECT_EQ(standin.kit.calls.back(), "Fsr3UpscalerContextDestroy");
    EXPECT_EQ(standin.kit.live_effect_contexts, 0);
}

TEST_F(PortableFsr3Contexts, DebugFlagTurnsOnKitCheckingAndItsMessages) {
    PortableStandIn::Installed standin;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    FfxVkPortableUpscaleContext* context = nullptr;
    // Combines the debug bit 0x80 with an ordinary one, 0x1. The kit must receive 0x101: the debug
    // bit moves to 0x100 and the other stays where it is, so a plain copy of the flags would be
    // wrong.
    const FfxVkPortableUpscaleCreateInfo create = UpscaleCreate(0x80 | 0x1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const FfxVkPortableResult result =
        ffxVkPortableUpscaleContextCreate(&device, &create, &context);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(standin.kit.upscale_creates.at(0).flags, 0x101u);
    EXPECT_NE(standin.kit.upscale_creates.at(0).message, nullptr);
    // Three messages arrive: an error, a warning and one without text, which gets a fixed
    // replacement. The accented letter in the warning must come out as the two UTF-8 bytes C3 A9,
    // so the kit's wide text is converted and not cut down to one byte per character.
    EXPECT_EQ(err, "portable FSR3 error: stand-in error\n"
                   "portable FSR3 warning: stand-in warning \xc3\xa9\n"
                   "portable FSR3 error: (no message)\n");
    EXPECT_EQ(out, "");
    // Standard error still takes narrow text afterwards.
    testing::internal::CaptureStderr();
    // A C stream becomes wide once wide output is written to it, and byte output such as this no
    // longer works on it. This line would be lost if the layer had printed the kit's messages with
    // a wide print function.
    std::fprintf(stderr, "narrow\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "narrow\n");
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
}

// Makes creation fail at different points and checks the result code, that the caller's pointer is
// cleared, and that both the kit's context and the layer's images are gone again.
TEST_F(PortableFsr3Contexts, FailedUpscaleCreationLeavesNothing) {
    struct Case {
        const char* name;
        // The cases below are lambdas that capture nothing, which lets them convert to this plain
        // function pointer. A case that needed a captured value would not compile.
        void (*set)(PortableStandIn::Kit&);
        FfxVkPortableResult result;
        // The kit can fail after it has already made its back end, and then its context must still
        // be destroyed once. If it fails before that, or is never reached, a destroy call would
        // act on something that does not exist. So the rule follows the back end, not the kit's
        // result.
        bool destroys_kit_context;
    };
    const Case cases[] = {
        {"kit fails after making its back end",
         [](PortableStandIn::Kit& k) { k.upscale_create_result = FfxKit::kInsufficientMemory; }, -5,
         true},
        {"kit fails before making its back end",
         [](PortableStandIn::Kit& k) {
             k.upscale_create_result = FfxKit::kInvalidEnum;
             k.backend_before_failure = false;
         },
         -4, false},
        {"kit reports an unknown failure",
         [](PortableStandIn::Kit& k) { k.upscale_create_result = 0x80000001; }, -7, true},
        {"shared resource in a format without an image",
         [](PortableStandIn::Kit& k) { k.unmappable_shared_format = true; }, -6, true},
        {"no kit device", [](PortableStandIn::Kit& k) { k.null_device = true; }, -1, false},
        {"interface fails",
         [](PortableStandIn::Kit& k) { k.interface_result = FfxKit::kOutOfMemory; }, -5, false},
        {"no scratch memory", [](PortableStandIn::Kit& k) { k.scratch_size = 0; }, -5, false},
    };
    for (const Case& c : cases) {
        g_objects = {};
        PortableStandIn::Installed standin;
        c.set(standin.kit);
        const FfxVkPortableDeviceInfo device = DeviceInfo();
        const FfxVkPortableUpscaleCreateInfo create = UpscaleCreate(0);
        auto* context = reinterpret_cast<FfxVkPortableUpscaleContext*>(0x99);
        // EXPECT rather than ASSERT, so that one broken case does not keep the others from
        // running. The case name is printed because the line number is the same for all of them.
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), c.result)
            << c.name;
        EXPECT_EQ(context, nullptr) << c.name;
        const auto& calls = standin.kit.calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Fsr3UpscalerContextDestroy"),
                  c.destroys_kit_context ? 1 : 0)
            << c.name;
        EXPECT_EQ(standin.kit.live_effect_contexts, 0) << c.name;
        EXPECT_EQ(g_objects.images, 0) << c.name;
        EXPECT_EQ(g_objects.memories, 0) << c.name;
    }
    // The shared-format case made two images before the third failed.
    g_objects = {};
    PortableStandIn::Installed standin;
    standin.kit.unmappable_shared_format = true;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo create = UpscaleCreate(0);
    FfxVkPortableUpscaleContext* context = nullptr;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), -6);
    // The loop above shows only that nothing is left alive, which would also hold if no image had
    // been made. Two entries here, with the balance back at zero in TearDown, show that the
    // cleanup had something to undo.
    EXPECT_EQ(g_objects.image_infos.size(), 2u);
}

struct UpscaleImages {
    TestImage color{VK_FORMAT_R16G16B16A16_SFLOAT, 32, 32, kInput};
    TestImage depth{VK_FORMAT_R32_SFLOAT, 32, 32, kInput};
    TestImage motion{VK_FORMAT_R16G16_SFLOAT, 32, 32, kInput};
    TestImage exposure{VK_FORMAT_R32G32_SFLOAT, 1, 1, kInput};
    TestImage output{VK_FORMAT_R8G8B8A8_UNORM, 64, 64, kOutput};

    // Fills in a valid dispatch that a test then changes in one place. The inputs are given in
    // different states on purpose, so that a state sent with the wrong image shows up in the
    // checks.
    FfxVkPortableUpscaleDispatchInfo Dispatch(VkCommandBuffer command_buffer) const {
        FfxVkPortableUpscaleDispatchInfo d{};
        d.size = sizeof(d);
        d.command_buffer = command_buffer;
        d.color = color.Record(FFX_VK_PORTABLE_STATE_GENERIC_READ);
        d.depth = depth.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        d.motion_vectors = motion.Record(FFX_VK_PORTABLE_STATE_COLOR_ATTACHMENT);
        d.exposure = exposure.Record(FFX_VK_PORTABLE_STATE_COPY_DESTINATION);
        // The two optional images are left out by giving a record with a valid size and nothing
        // else. The size is still needed, and the kit must then see an empty resource for each.
        d.reactive.size = sizeof(FfxVkPortableImage);
        d.transparency_composition.size = sizeof(FfxVkPortableImage);
        d.output = output.Record(FFX_VK_PORTABLE_STATE_UNDEFINED);
        d.jitter[0] = 0.25f;
        d.motion_vector_scale[0] = 32.0f;
        d.motion_vector_scale[1] = 32.0f;
        d.render_size = {32, 32};
        d.upscale_size = {64, 64};
        d.frame_time_delta = 16.6f;
        d.pre_exposure = 1.0f;
        d.camera_near = 0.1f;
        d.camera_far = 100.0f;
        d.camera_fov_vertical = 1.0f;
        d.view_space_to_meters = 1.0f;
        d.sharpness = 0.8f;
        // Neither 0 nor 1, to check that any nonzero number is taken as true. The kit's field must
        // simply come out true.
        d.enable_sharpening = 5;
        d.reset = 1;
        return d;
    }
};

TEST_F(PortableFsr3Contexts, UpscaleDispatchesHandOwnedImagesOverUndefinedUntilOneSucceeds) {
    PortableStandIn::Installed standin;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    FfxVkPortableUpscaleContext* context = nullptr;
    const FfxVkPortableUpscaleCreateInfo create = UpscaleCreate(0);
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    {
        // The images are declared before the commands, so they are destroyed after them. The inner
        // block ends before the context is destroyed, at which point no command buffer refers to
        // its images.
        UpscaleImages images;
        Commands commands;
        FfxVkPortableUpscaleDispatchInfo dispatch = images.Dispatch(commands.Buffer());

        // Refused before the kit sees anything.
        FfxVkPortableUpscaleDispatchInfo bad = dispatch;
        // The output loses its storage use and can no longer be written by a compute shader, so it
        // is refused with -4. The wrong size below gets -2, the same code the other structs give
        // for it.
        bad.output.usage = kInput;
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &bad), -4);
        bad = dispatch;
        bad.size = 431;
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &bad), -2);
        EXPECT_TRUE(standin.kit.upscale_dispatches.empty());

        // A failed dispatch leaves the owned images undefined for the next one.
        standin.kit.upscale_dispatch_result = FfxKit::kOutOfRange;
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch), -4);
        standin.kit.upscale_dispatch_result = FfxKit::kOk;
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch), 0);
        dispatch.reset = 0;
        dispatch.enable_sharpening = 0;
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch), 0);
        commands.SubmitAndWait();

        const auto& sent = standin.kit.upscale_dispatches;
        ASSERT_EQ(sent.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // Dispatch 0 failed and dispatch 1 is the first to succeed, so both must get the
            // images as undefined. Dispatch 2 may rely on what 1 wrote. Clearing the flag already
            // after the failure would let the kit read images that were never filled.
            const bool undefined = i < 2;
            for (const FfxKit::Resource* owned :
                 {&sent[i].dilated_depth, &sent[i].dilated_motion_vectors,
                  &sent[i].reconstructed_prev_nearest_depth}) {
                EXPECT_EQ(Undefined(*owned), undefined) << i;
                EXPECT_EQ(owned->state, FfxKit::kStateUnorderedAccess);
                EXPECT_NE(owned->resource, nullptr);
            }
        }
        const auto& first = sent[1];
        EXPECT_EQ(first.command_list, commands.Buffer());
        EXPECT_EQ(Name(first.dilated_depth), L"portable FSR3 dilated depth");
        EXPECT_EQ(Name(first.dilated_motion_vectors), L"portable FSR3 dilated motion vectors");
        EXPECT_EQ(Name(first.reconstructed_prev_nearest_depth),
                  L"portable FSR3 reconstructed previous depth");
        EXPECT_EQ(first.dilated_motion_vectors.description.format, FfxKit::kSurfaceR16G16Float);

        // Holds references into the recorded dispatches. Recording another dispatch while these
        // rows are in use could move the records and leave the references dangling.
        struct External {
            const FfxKit::Resource& resource;
            const wchar_t* name;
            std::uint32_t state;
            bool undefined;
        };
        // Pairs each state given in UpscaleImages with the kit's value: for instance compute read
        // becomes 0x4 and copy destination 0x20. The undefined state has no value of its own here;
        // it becomes the common state plus the undefined flag.
        const External externals[] = {
            {first.color, L"portable FSR3 color", 0x14, false},
            {first.depth, L"portable FSR3 depth", 0x4, false},
            {first.motion_vectors, L"portable FSR3 motion vectors", 0x100, false},
            {first.exposure, L"portable FSR3 exposure", 0x20, false},
            {first.output, L"portable FSR3 output", FfxKit::kStateCommon, true},
        };
        for (const External& e : externals) {
            EXPECT_EQ(Name(e.resource), e.name);
            EXPECT_EQ(e.resource.state, e.state) << Name(e.resource).size();
            EXPECT_EQ(Undefined(e.resource), e.undefined);
        }
        EXPECT_EQ(first.output.description.width, 64u);
        EXPECT_EQ(first.output.resource, reinterpret_cast<void*>(dispatch.output.image));
        // The image records had a size but no image, and that size must not leak into the kit's
        // resource.
        EXPECT_TRUE(AllZero(first.reactive));
        EXPECT_TRUE(AllZero(first.transparency_and_composition));
        EXPECT_TRUE(first.enable_sharpening);
        EXPECT_TRUE(first.reset);
        EXPECT_FALSE(sent[2].enable_sharpening);
        EXPECT_FALSE(sent[2].reset);
        EXPECT_FLOAT_EQ(first.jitter_offset.x, 0.25f);
        EXPECT_FLOAT_EQ(first.sharpness, 0.8f);
        EXPECT_EQ(first.flags, 0u);
    }
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
}

TEST_F(PortableFsr3Contexts, WrongTagOnDestroyTouchesNothing) {
    PortableStandIn::Installed standin;
    // Stands for a pointer that was never a context. It is aligned and much larger than a tag, so
    // that looking at its start reads valid memory, and the copy below is there to show that
    // nothing was written to it.
    alignas(16) unsigned char bogus[512];
    std::memset(bogus, 0x3C, sizeof(bogus));
    unsigned char copy[sizeof(bogus)];
    std::memcpy(copy, bogus, sizeof(bogus));
    EXPECT_EQ(
        ffxVkPortableUpscaleContextDestroy(reinterpret_cast<FfxVkPortableUpscaleContext*>(bogus)),
        -4);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(
                  reinterpret_cast<FfxVkPortableFrameGenerationContext*>(bogus)),
              -4);
    EXPECT_EQ(std::memcmp(bogus, copy, sizeof(bogus)), 0);

    // A context of the other kind is refused too and stays usable.
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    FfxVkPortableUpscaleContext* context = nullptr;
    const FfxVkPortableUpscaleCreateInfo create = UpscaleCreate(0);
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    const std::size_t calls = standin.kit.calls.size();
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(
                  reinterpret_cast<FfxVkPortableFrameGenerationContext*>(context)),
              -4);
    // A refused destroy must stop before the kit and before the layer's images. The context is
    // still whole afterwards, as the memory query below confirms.
    EXPECT_EQ(standin.kit.calls.size(), calls);
    EXPECT_EQ(g_objects.images, 3);
    FfxVkPortableMemoryUsage usage{};
    usage.size = sizeof(usage);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), 0);
    // The kit's failure is reported as -1, but the layer's images have to be freed all the same.
    // TearDown checks that, since it expects no live image after this test.
    standin.kit.upscale_destroy_result = FfxKit::kInvalidPointer;
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), -1);
}

// ---- Frame generation ----

constexpr std::uint32_t kDisplay = 64;
// Half the display size, so a field filled with the wrong one of the two is noticed. The display
// size is also a multiple of the optical-flow block of 8, which gives a whole number of blocks.
constexpr std::uint32_t kRender = 32;

// Both formats are the same here, the output's and the interpolation source's. The creation test
// replaces the output format to see an unsupported one refused.
FfxVkPortableFrameGenerationCreateInfo FrameCreate(std::uint32_t flags) {
    return {sizeof(FfxVkPortableFrameGenerationCreateInfo),
            flags,
            {kRender, kRender},
            {kDisplay, kDisplay},
            VK_FORMAT_R8G8B8A8_UNORM,
            VK_FORMAT_R8G8B8A8_UNORM};
}

struct FrameImages {
    TestImage present{VK_FORMAT_R8G8B8A8_UNORM, kDisplay, kDisplay, kInput};
    TestImage hudless{VK_FORMAT_R8G8B8A8_UNORM, kDisplay, kDisplay, kInput};
    TestImage depth{VK_FORMAT_R32_SFLOAT, kRender, kRender, kInput};
    TestImage motion{VK_FORMAT_R16G16_SFLOAT, kRender, kRender, kInput};
    TestImage output{VK_FORMAT_R8G8B8A8_UNORM, kDisplay, kDisplay, kOutput};

    // Describes the first half of a frame: depth, motion and camera. The frame number given here
    // must be repeated in the dispatch, which is refused otherwise. The image to interpolate from
    // is not part of it and is passed to the prepare call separately.
    FfxVkPortableFrameGenerationPrepareInfo Prepare(VkCommandBuffer command_buffer,
                                                    std::uint64_t frame_id) const {
        FfxVkPortableFrameGenerationPrepareInfo p{};
        p.size = sizeof(p);
        p.command_buffer = command_buffer;
        p.depth = depth.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        p.motion_vectors = motion.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        p.render_size = {kRender, kRender};
        p.frame_time_delta = 16.6f;
        p.camera_near = 0.1f;
        p.camera_far = 100.0f;
        p.camera_fov_vertical = 1.0f;
        p.view_space_to_meters = 1.0f;
        p.max_luminance = 1.0f;
        p.transfer_function = FFX_VK_PORTABLE_TRANSFER_PQ;
        p.camera_forward[2] = 1.0f;
        p.frame_id = frame_id;
        return p;
    }

    // Describes the second half of a frame. It has no render size and leaves reset at zero, so
    // whatever the kit receives for those must come from the prepare call with the same frame
    // number.
    FfxVkPortableFrameGenerationDispatchInfo Dispatch(VkCommandBuffer command_buffer,
                                                      std::uint64_t frame_id) const {
        FfxVkPortableFrameGenerationDispatchInfo d{};
        d.size = sizeof(d);
        d.command_buffer = command_buffer;
        d.present_color = present.Record(FFX_VK_PORTABLE_STATE_COPY_SOURCE);
        d.hudless_color.size = sizeof(FfxVkPortableImage);
        d.distortion_field.size = sizeof(FfxVkPortableImage);
        d.output = output.Record(FFX_VK_PORTABLE_STATE_UNDEFINED);
        d.display_size = {kDisplay, kDisplay};
        d.interpolation_rect = {0, 0, kDisplay, kDisplay};
        d.frame_time_delta = 16.6f;
        d.camera_near = 0.1f;
        d.camera_far = 100.0f;
        d.camera_fov_vertical = 1.0f;
        d.view_space_to_meters = 1.0f;
        d.max_luminance = 1.0f;
        d.frame_id = frame_id;
        return d;
    }
};

TEST_F(PortableFsr3Contexts, FrameGenerationFlagsAreRemapped) {
    // Each pair is the flag given to the layer and the value the kit must see. 0x20 and 0x40 have
    // no counterpart and are dropped. With 0xFF the rest add up: 0x08 + 0x10 + 0x20 + 0x01 + 0x02
    // + 0x80 = 0xBB, which shows that the bits are moved one by one and do not disturb each other.
    const std::pair<std::uint32_t, std::uint32_t> flags[] = {
        {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x08, 0x01}, {0x10, 0x02},
        {0x20, 0x00}, {0x40, 0x00}, {0x80, 0x80}, {0xFF, 0xBB},
    };
    for (const auto& [given, kit] : flags) {
        PortableStandIn::Installed standin;
        const FfxVkPortableDeviceInfo device = DeviceInfo();
        const FfxVkPortableFrameGenerationCreateInfo create = FrameCreate(given);
        FfxVkPortableFrameGenerationContext* context = nullptr;
        ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &create, &context), 0);
        EXPECT_EQ(standin.kit.interpolation_creates.at(0).flags, kit) << given;
        // The flags belong to the interpolation effect alone. The optical-flow effect gets none of
        // them, whatever the caller gave.
        EXPECT_EQ(standin.kit.optical_flow_creates.at(0).flags, 0u);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), 0);
    }
}

TEST_F(PortableFsr3Contexts, FrameGenerationContextCreation) {
    PortableStandIn::Installed standin;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    FfxVkPortableFrameGenerationCreateInfo create = FrameCreate(0);
    FfxVkPortableFrameGenerationContext* context = nullptr;

    // A format the kit cannot map is an invalid argument.
    create.output_format = VK_FORMAT_B8G8R8A8_SRGB;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &create, &context), -4);
    EXPECT_EQ(g_objects.images, 0);

    create = FrameCreate(0);
    ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &create, &context), 0);
    const auto& flow = standin.kit.optical_flow_creates.at(0);
    EXPECT_EQ(flow.resolution.width, kDisplay);
    const auto& interpolation = standin.kit.interpolation_creates.at(0);
    EXPECT_EQ(interpolation.back_buffer_format, 100u);
    EXPECT_EQ(interpolation.previous_interpolation_source_format, 100u);
    EXPECT_EQ(interpolation.max_render_size.width, kRender);
    EXPECT_EQ(interpolation.display_size.height, kDisplay);
    // Two back-end states, each with its own scratch and interface.
    EXPECT_EQ(std::count(standin.kit.calls.begin(), standin.kit.calls.end(), "GetInterfaceVK"), 2);
    // The two effects exist side by side. With one shared scratch buffer the second back end would
    // overwrite the state of the first.
    EXPECT_NE(flow.backend_interface.scratch_buffer,
              interpolation.backend_interface.scratch_buffer);
    EXPECT_EQ(g_objects.images, 5);
    // Listed in the order of creation: the two optical-flow images first, then three with the same
    // formats, in the same order, as those of an upscale context.
    const VkFormat formats[] = {VK_FORMAT_R16G16_SINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SFLOAT,
                                VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R32_UINT};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g_objects.image_infos.at(i).format, formats[i]) << i;
    }
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), 0);
    EXPECT_EQ(standin.kit.live_effect_contexts, 0);

    // The interpolation effect fails after making its back end: both effects go.
    g_objects = {};
    standin.kit.interpolation_create_result = FfxKit::kOutOfMemory;
    // Forgets the calls of the first context, whose destruction recorded the same two names.
    // Without this an attempt that cleaned up nothing and recorded little could be judged by old
    // entries.
    standin.kit.calls.clear();
    context = reinterpret_cast<FfxVkPortableFrameGenerationContext*>(0x99);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &create, &context), -5);
    EXPECT_EQ(context, nullptr);
    // The interpolation effect goes first and the optical-flow effect after it. The calls that
    // made them come earlier in the list and are not compared.
    const std::vector<std::string> tail = {"FrameInterpolationContextDestroy",
                                           "OpticalflowContextDestroy"};
    // An ASSERT, since the next line steps back two entries from the end, which is invalid on a
    // shorter list.
    ASSERT_GE(standin.kit.calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(standin.kit.calls.end() - 2, standin.kit.calls.end()), tail);
    EXPECT_EQ(standin.kit.live_effect_contexts, 0);
}

TEST_F(PortableFsr3Contexts, FrameGenerationPrepareThenDispatchOncePerFrame) {
    PortableStandIn::Installed standin;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableFrameGenerationCreateInfo create = FrameCreate(0);
    FfxVkPortableFrameGenerationContext* context = nullptr;
    ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &create, &context), 0);
    {
        FrameImages images;
        Commands commands;
        const VkCommandBuffer cb = commands.Buffer();
        const FfxVkPortableImage present = images.present.Record(FFX_VK_PORTABLE_STATE_COPY_SOURCE);

        // Nothing prepared yet.
        FfxVkPortableFrameGenerationDispatchInfo dispatch = images.Dispatch(cb, 7);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &dispatch), -4);
        EXPECT_TRUE(standin.kit.interpolation_dispatches.empty());

        // A source that fails the source check is refused.
        FfxVkPortableFrameGenerationPrepareInfo prepare = images.Prepare(cb, 7);
        FfxVkPortableImage small = present;
        // 63 pixels where the context was made for 64: a source one pixel too narrow is already
        // refused with -4. A missing source gets -1 instead.
        small.extent.width = kDisplay - 1;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare, &small), -4);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare, nullptr), -1);

        // Set on the prepare call only; the dispatch for this frame leaves it at zero. The checks
        // at the end look for it in both the optical flow and the interpolation.
        prepare.reset = 1;
        ASSERT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare, &present), 0);
        // Another frame identifier, then the right one, then the same frame again.
        dispatch.frame_id = 8;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &dispatch), -4);
        dispatch.frame_id = 7;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &dispatch), 0);
        // A successful dispatch uses up the prepared frame, so repeating it is refused until the
        // next prepare. The wrong number 8 before it did not use the frame up, or the call in
        // between would have failed.
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &dispatch), -4);

        // Second frame: a HUD-less image must be the prepared source.
        prepare = images.Prepare(cb, 8);
        ASSERT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare, &present), 0);
        dispatch = images.Dispatch(cb, 8);
        dispatch.hudless_color = images.hudless.Record(FFX_VK_PORTABLE_STATE_COPY_SOURCE);
        // The frame was prepared from the presented image, but this dispatch brings a HUD-less
        // one. The optical flow would then belong to another picture, so it is refused. Preparing
        // the same frame number again with the HUD-less image replaces the earlier source.
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &dispatch), -4);
        ASSERT_EQ(
            ffxVkPortableFrameGenerationContextPrepare(context, &prepare, &dispatch.hudless_color),
            0);
        // ... and the presented colour must still pass the source check.
        FfxVkPortableFrameGenerationDispatchInfo no_present = dispatch;
        // Without copy-source use the presented image fails the check, even though the HUD-less
        // one is the source here. The refusal leaves the prepared frame in place, which is why the
        // unchanged dispatch below still succeeds.
        no_present.present_color.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &no_present), -4);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &dispatch), 0);
        commands.SubmitAndWait();

        // Only the first prepare hands the owned images over as undefined.
        const auto& flows = standin.kit.optical_flow_dispatches;
        const auto& prepares = standin.kit.prepares;
        // Three prepares reach the kit: frame 7, frame 8 from the presented image, and frame 8
        // again from the HUD-less one. The two refused attempts at the start are not among them.
        ASSERT_EQ(flows.size(), 3u);
        ASSERT_EQ(prepares.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // Counted per context and not per frame: frame 8 is new, but the images already hold
            // the results of frame 7, and the kit is told to keep them.
            const bool undefined = i == 0;
            EXPECT_EQ(Undefined(flows[i].optical_flow_vector), undefined) << i;
            EXPECT_EQ(Undefined(flows[i].optical_flow_scd), undefined) << i;
            EXPECT_EQ(Undefined(prepares[i].dilated_depth), undefined) << i;
            EXPECT_EQ(Undefined(prepares[i].dilated_motion_vectors), undefined) << i;
            EXPECT_EQ(Undefined(prepares[i].reconstructed_prev_depth), undefined) << i;
        }
        EXPECT_EQ(Name(flows[0].color), L"portable FSR3 FI interpolation source");
        EXPECT_EQ(Name(flows[0].optical_flow_vector), L"portable FSR3 optical-flow vector");
        EXPECT_EQ(Name(flows[0].optical_flow_scd), L"portable FSR3 optical-flow scene change");
        EXPECT_TRUE(flows[0].reset);
        EXPECT_EQ(flows[0].backbuffer_transfer_function, 1);
        EXPECT_EQ(Name(prepares[0].depth), L"portable FSR3 FI depth");
        EXPECT_EQ(Name(prepares[0].motion_vectors), L"portable FSR3 FI motion vectors");
        EXPECT_EQ(Name(prepares[0].dilated_depth), L"portable FSR3 FI dilated depth");
        EXPECT_EQ(Name(prepares[0].dilated_motion_vectors),
                  L"portable FSR3 FI dilated motion vectors");
        EXPECT_EQ(Name(prepares[0].reconstructed_prev_depth),
                  L"portable FSR3 FI reconstructed previous depth");
        EXPECT_EQ(prepares[0].frame_id, 7u);
        EXPECT_FLOAT_EQ(prepares[0].camera_forward[2], 1.0f);

        const auto& sent = standin.kit.interpolation_dispatches;
        // Only the two successful dispatches arrive. The five refused ones stopped inside the
        // layer.
        ASSERT_EQ(sent.size(), 2u);
        for (const auto& d : sent) {
            EXPECT_FALSE(Undefined(d.optical_flow_vector));
            EXPECT_FALSE(Undefined(d.optical_flow_scene_change_detection));
            EXPECT_FALSE(Undefined(d.dilated_depth));
            EXPECT_FALSE(Undefined(d.dilated_motion_vectors));
            EXPECT_FALSE(Undefined(d.reconstructed_prev_depth));
            // These follow from the display size of 64 and a block of 8: the vector image is 64 /
            // 8 = 8 blocks wide, and the scale is 1 / 64. The render size of 32 further down was
            // given only to the prepare call, so the layer must have kept it.
            EXPECT_EQ(d.optical_flow_buffer_size.width, kDisplay / 8);
            EXPECT_FLOAT_EQ(d.optical_flow_scale.x, 1.0f / kDisplay);
            EXPECT_EQ(d.optical_flow_block_size, 8);
            EXPECT_EQ(d.render_size.width, kRender);
            EXPECT_EQ(Name(d.output), L"portable FSR3 FI output");
            EXPECT_TRUE(AllZero(d.distortion_field));
        }
        // The prepared reset carries over to the dispatch.
        EXPECT_TRUE(sent[0].reset);
        EXPECT_FALSE(sent[1].reset);
        EXPECT_TRUE(AllZero(sent[0].current_back_buffer_hudless));
        EXPECT_EQ(Name(sent[1].current_back_buffer_hudless), L"portable FSR3 FI HUDless color");
        EXPECT_EQ(Name(sent[1].current_back_buffer), L"portable FSR3 FI present color");
        EXPECT_EQ(sent[1].frame_id, 8u);
    }
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), 0);
    EXPECT_EQ(standin.kit.live_effect_contexts, 0);
}

TEST_F(PortableFsr3Contexts, FailedPrepareKeepsThePreviousFrame) {
    PortableStandIn::Installed standin;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableFrameGenerationCreateInfo create = FrameCreate(0);
    FfxVkPortableFrameGenerationContext* context = nullptr;
    ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &create, &context), 0);
    {
        FrameImages images;
        Commands commands;
        const FfxVkPortableImage present = images.present.Record(FFX_VK_PORTABLE_STATE_COPY_SOURCE);
        FfxVkPortableFrameGenerationPrepareInfo prepare = images.Prepare(commands.Buffer(), 1);
        ASSERT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare, &present), 0);
        // Makes the kit refuse the interpolation prepare for frame 2. The setting is not taken
        // back, so it is still active in the next attempt.
        standin.kit.prepare_result = FfxKit::kInvalidArgument;
        prepare.frame_id = 2;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare, &present), -4);
        // Now both steps would fail, and the answer is -5, the optical flow's error, not -4. So
        // the optical flow runs first and its failure ends the prepare.
        standin.kit.optical_flow_dispatch_result = FfxKit::kOutOfMemory;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare, &present), -5);
        const FfxVkPortableFrameGenerationDispatchInfo dispatch =
            images.Dispatch(commands.Buffer(), 1);
        // Frame 1 can still be dispatched after two failed attempts at frame 2. The layer
        // therefore replaces the prepared frame only once both steps have succeeded; doing it
        // earlier would lose a good frame to a bad one.
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &dispatch), 0);
        commands.SubmitAndWait();
    }
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), 0);
}

} // namespace PortableContextTest
