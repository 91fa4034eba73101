/*
 * Runs SPIR-V on a Vulkan device for the tests, without a window: compute dispatches over buffers
 * and images, and draws into an offscreen target that is read back. One shared instance holds the
 * device, queue and command pool. If its setup fails, the error text stays in it, and Run and Draw
 * return that text before they touch a handle. A run builds its own objects, records one command
 * buffer, submits it, waits on a fence, copies the results into the caller's containers and
 * destroys what it built. Addressable buffers differ: they live until the instance goes away, so
 * the addresses handed out stay usable.
 */
#include <cstring>
#include <vulkan/vulkan.h>

#include <fmt/format.h>

#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV::TestSupport {

namespace {
// Value-initialises a Vulkan struct and stamps its type. Fields the caller doesn't assign
// afterwards stay zero or null, which the callers rely on for pNext, flags and unused counts.
template <typename T>
T Make(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

// Checks a Vulkan result; the first failure's message stays in `failure`.
auto ResultCheck(std::string& failure) {
    // The lambda holds a reference to the caller's string, so that string has to outlive it. Both
    // users declare the string as a local just before the checker.
    return [&failure](VkResult result, const char* what) {
        // Later failures don't overwrite the text, so the message names the call that went wrong
        // first. The number is the raw VkResult: a fence wait that times out gives
        // "vkWaitForFences failed (2)", as VK_TIMEOUT is 2.
        if (result != VK_SUCCESS && failure.empty()) {
            failure = fmt::format("{} failed ({})", what, static_cast<int>(result));
        }
        return result == VK_SUCCESS;
    };
}

// Frees what a run recorded and submitted; any handle may be null.
void DestroyRun(VkDevice dev, VkCommandPool pool, VkFence fence, VkCommandBuffer cmd,
                VkPipeline pipeline, VkPipelineLayout layout) {
    if (fence) {
        vkDestroyFence(dev, fence, nullptr);
    }
    if (cmd) {
        // The command buffer returns to the shared pool, which outlives the run. Without this the
        // pool would grow by one command buffer with each Run or Draw.
        vkFreeCommandBuffers(dev, pool, 1, &cmd);
    }
    if (pipeline) {
        vkDestroyPipeline(dev, pipeline, nullptr);
    }
    if (layout) {
        vkDestroyPipelineLayout(dev, layout, nullptr);
    }
}

// Any handle may be null.
void DestroyImage(VkDevice dev, VkImageView view, VkImage image, VkDeviceMemory memory) {
    // Objects go from the dependent to what it is built on: the view refers to the image, and the
    // image is bound to the memory.
    if (view) {
        vkDestroyImageView(dev, view, nullptr);
    }
    if (image) {
        vkDestroyImage(dev, image, nullptr);
    }
    if (memory) {
        vkFreeMemory(dev, memory, nullptr);
    }
}
} // Anonymous namespace

// State that lasts as long as the VulkanCompute object. Handles start null, so the destructor can
// tell how far Init got.
struct VulkanCompute::Impl {
    // Empty exactly when Init succeeded: each of its failing paths sets a text before it returns
    // false. The other methods test this string instead of the handles.
    std::string error;
    VkInstance instance{};
    VkPhysicalDevice physical{};
    VkDevice device{};
    VkQueue queue{};
    u32 queue_family = 0;
    u32 subgroup_size = 0;
    VkCommandPool pool{};
    VkPhysicalDeviceMemoryProperties memory{};
    // A buffer whose device address was given to a caller. Its memory stays mapped from creation
    // until the destructor frees it.
    struct Addressable {
        VkBuffer buffer{};
        VkDeviceMemory memory{};
    };
    std::vector<Addressable> addressables;

    // These five structs form a pNext chain that Init links by address, first to query the
    // features and then to enable them. The links point into this object, so it can't be copied or
    // moved between linking and device creation.
    VkPhysicalDeviceFeatures2 features = Make<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    VkPhysicalDeviceVulkan11Features features11 = Make<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    VkPhysicalDeviceVulkan12Features features12 = Make<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    VkPhysicalDeviceVulkan13Features features13 = Make<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float = Make<VkPhysicalDeviceShaderAtomicFloatFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT);

    bool Init();
    s32 FindMemory(u32 type_bits) const;
};

// Goes from instance to physical device, features, queue family, extensions, logical device and
// command pool; each step uses handles from the ones before. It stops at the first failure and
// leaves the later handles null.
bool VulkanCompute::Impl::Init() {
    // Version 1.3 is requested because later code uses core 1.3 parts, such as the Vulkan 1.3
    // feature struct and the dynamic rendering in Draw.
    const VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "velmora-tests", 1,
                                nullptr, 0, VK_API_VERSION_1_3};
    // No layers or instance extensions are requested. No surface is needed, since results come
    // back through mapped memory.
    const VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0,
                                             &app, 0, nullptr, 0, nullptr};
    if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) {
        error = "vkCreateInstance failed";
        return false;
    }
    u32 count = 0;
    // Vulkan's two-call pattern: a null array asks for the count, and the second call fills an
    // array of that size. Queue families and extensions below are read the same way.
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (count == 0) {
        error = "no Vulkan device";
        return false;
    }
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // Takes the first device listed, with no ranking, so on a machine with several devices the
    // listing order decides which one runs the tests.
    physical = devices[0];

    VkPhysicalDeviceSubgroupProperties subgroup = Make<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    auto properties =
        Make<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // The subgroup struct must be linked before the query, because the driver fills in the structs
    // it finds on the pNext chain.
    properties.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(physical, &properties);
    subgroup_size = subgroup.subgroupSize;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);

    // Enable every feature the device has, so modules may use whatever the device offers.
    features.pNext = &features11;
    // The links must be in place before the query below: it writes the supported flags into the
    // whole chain, and device creation later reads the same chain as the list of features to
    // enable.
    features11.pNext = &features12;
    features12.pNext = &features13;
    features13.pNext = &atomic_float;
    vkGetPhysicalDeviceFeatures2(physical, &features);
    // Has to come after the query, which would otherwise overwrite it. With this feature off, the
    // device promises no bounds handling for a shader's out-of-range buffer accesses.
    features.features.robustBufferAccess = VK_FALSE;

    u32 family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    bool found = false;
    for (u32 i = 0; i < family_count; ++i) {
        // The first family with compute support wins. If family 0 offers only transfer and family
        // 1 offers compute, queue_family becomes 1 and the search ends.
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            queue_family = i;
            found = true;
            break;
        }
    }
    if (!found) {
        error = "no compute queue";
        return false;
    }
    std::vector<const char*> extensions;
    u32 ext_count = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, nullptr);
    std::vector<VkExtensionProperties> available(ext_count);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, available.data());
    // Extensions are enabled only if the device lists them, since asking for a missing one makes
    // vkCreateDevice fail. A device with neither still gets created, with an empty list.
    for (const char* wanted : {VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME,
                               VK_KHR_SHADER_NON_SEMANTIC_INFO_EXTENSION_NAME}) {
        for (const auto& ext : available) {
            if (std::strcmp(ext.extensionName, wanted) == 0) {
                extensions.push_back(wanted);
            }
        }
    }
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0,
                                             queue_family, 1, &priority};
    // Features are passed through pNext, so the last field, pEnabledFeatures, has to be null:
    // Vulkan forbids using both at once.
    const VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                        &features,
                                        0,
                                        1,
                                        &queue_info,
                                        0,
                                        nullptr,
                                        static_cast<u32>(extensions.size()),
                                        extensions.data(),
                                        nullptr};
    if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) {
        error = "vkCreateDevice failed";
        return false;
    }
    // Index 0 is the one queue requested above. Run and Draw both submit to it.
    vkGetDeviceQueue(device, queue_family, 0, &queue);
    const VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                            VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                            queue_family};
    // The pool is tied to the chosen family, so its command buffers may only go to queues of that
    // family.
    vkCreateCommandPool(device, &pool_info, nullptr, &pool);
    return true;
}

// Returns the lowest memory type that the resource allows and that is both host-visible and
// host-coherent, or -1 if there is none. Coherent memory lets the callers use plain memcpy without
// flushing or invalidating mapped ranges. With type_bits 6 (binary 110), type 0 is skipped
// whatever its flags; if type 1 is device-local only and type 2 has both wanted flags, the result
// is 2.
s32 VulkanCompute::Impl::FindMemory(u32 type_bits) const {
    constexpr VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        // Both wanted flags must be present, hence the comparison with the mask: a type that is
        // visible but not coherent would pass a plain non-zero test.
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

// The result of Init is not looked at here, as a failure is already kept in the error string.
// Construction therefore succeeds without a device, and the caller learns of it through Error, Run
// or Draw.
VulkanCompute::VulkanCompute() : impl{new Impl} {
    impl->Init();
}

VulkanCompute::~VulkanCompute() {
    // Null when Init stopped before creating the device. In that case no addressable buffer or
    // command pool exists either, since both need the device.
    if (impl->device) {
        // Objects still used by submitted work may not be destroyed, so the device has to be idle
        // first.
        vkDeviceWaitIdle(impl->device);
        for (const auto& a : impl->addressables) {
            vkDestroyBuffer(impl->device, a.buffer, nullptr);
            // Freeing memory also ends its mapping, so no unmap call is needed. Host pointers from
            // AllocateAddressable are dead from here on.
            vkFreeMemory(impl->device, a.memory, nullptr);
        }
        vkDestroyCommandPool(impl->device, impl->pool, nullptr);
        // Everything made from the device has to be gone before the device, and the device before
        // the instance.
        vkDestroyDevice(impl->device, nullptr);
    }
    if (impl->instance) {
        vkDestroyInstance(impl->instance, nullptr);
    }
    delete impl;
}

VulkanCompute& VulkanCompute::Get() {
    // Built on the first call and reused after that, so the device is set up once per process. The
    // queue and command pool are shared too, and Vulkan wants access to them synchronised by the
    // caller, so Run and Draw must not overlap between threads.
    static VulkanCompute instance;
    return instance;
}

const std::string& VulkanCompute::Error() const {
    return impl->error;
}

// Stays 0 if Init failed before it queried the device properties.
u32 VulkanCompute::SubgroupSize() const {
    return impl->subgroup_size;
}

std::string VulkanCompute::Run(std::span<const u32> spirv, std::span<ComputeBuffer> buffers,
                               std::span<const u8> push_data, u32 groups_x, u32 groups_y,
                               u32 groups_z) {
    // The empty image list and zero samplers leave just the buffers as bindings, numbered from 0
    // in the order given.
    return RunWith(spirv, buffers, {}, 0, push_data, groups_x, groups_y, groups_z);
}

std::string VulkanCompute::Run(std::span<const u32> spirv, std::span<ComputeBuffer> buffers,
                               std::span<ComputeImage> images, u32 samplers,
                               std::span<const u8> push_data, u32 groups_x) {
    // Image runs spread their work groups along x only.
    return RunWith(spirv, buffers, images, samplers, push_data, groups_x, 1, 1);
}

// Applies to both Run and Draw. On the shared instance the setting stays in force until the next
// call, so a test that turns it off also affects the tests after it.
void VulkanCompute::SetValidation(bool on) {
    validate = on;
}

// Does the work of both Run overloads. Returns an empty string on success, else the first
// failure's message. Buffers and storage images are updated in place, and only after the fence
// wait succeeded, so a failed run leaves the caller's data as it was.
std::string VulkanCompute::RunWith(std::span<const u32> spirv, std::span<ComputeBuffer> buffers,
                                   std::span<ComputeImage> images, u32 num_samplers,
                                   std::span<const u8> push_data, u32 groups_x, u32 groups_y,
                                   u32 groups_z) {
    if (!impl->error.empty()) {
        return impl->error;
    }
    // Validation comes before any Vulkan object is created, so this early return has nothing to
    // release. With validation off the text is empty and the module goes straight to the driver.
    if (const std::string invalid = validate ? Validate(spirv) : ""; !invalid.empty()) {
        return "spirv-val: " + invalid;
    }
    const VkDevice dev = impl->device;
    std::string failure;
    // The mapping made for the upload is kept, and the readback after the dispatch uses the same
    // pointer.
    struct Bound {
        VkBuffer buffer{};
        VkDeviceMemory memory{};
        void* mapped{};
    };
    std::vector<Bound> bound(buffers.size());
    struct BoundImage {
        VkImage image{};
        VkDeviceMemory memory{};
        VkImageView view{};
        // Pitch and offset are noted at upload because the readback needs the same layout to find
        // each row.
        VkDeviceSize row_pitch{};
        VkDeviceSize offset{};
    };
    // Sized up front with null handles, one entry per image. If creation stops halfway, the
    // cleanup can still walk the whole list and skip what was never made.
    std::vector<BoundImage> bound_images(images.size());
    std::vector<VkSampler> samplers(num_samplers);
    VkShaderModule module{};
    VkDescriptorSetLayout set_layout{};
    VkPipelineLayout layout{};
    VkPipeline pipeline{};
    VkDescriptorPool descriptor_pool{};
    VkCommandBuffer cmd{};
    VkFence fence{};

    const auto check = ResultCheck(failure);

    // A loop that runs once, so that break jumps to the cleanup below from any step. Inside the
    // nested for loops break leaves only that inner loop, so the code after them looks at the
    // failure text again.
    do {
        for (size_t i = 0; i < buffers.size(); ++i) {
            // Vulkan rejects buffers of size 0, so an empty input still gets 16 bytes. A 4-byte
            // input also gets 16, with bytes 4 to 15 zeroed below.
            const VkDeviceSize size = std::max<size_t>(buffers[i].data.size(), 16);
            const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                          VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
            if (!check(vkCreateBuffer(dev, &info, nullptr, &bound[i].buffer), "vkCreateBuffer")) {
                break;
            }
            VkMemoryRequirements req;
            vkGetBufferMemoryRequirements(dev, bound[i].buffer, &req);
            const s32 type = impl->FindMemory(req.memoryTypeBits);
            const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                             req.size, static_cast<u32>(type)};
            // The index is tested first, so the -1 cast to u32 in the struct above never reaches
            // vkAllocateMemory.
            if (type < 0 || !check(vkAllocateMemory(dev, &alloc, nullptr, &bound[i].memory),
                                   "vkAllocateMemory")) {
                // Two cases meet here. If the allocation failed, the checker has already written a
                // message, which is kept; if no memory type fitted, the text is still empty and is
                // set now.
                failure = failure.empty() ? "no host-visible memory" : failure;
                break;
            }
            vkBindBufferMemory(dev, bound[i].buffer, bound[i].memory, 0);
            vkMapMemory(dev, bound[i].memory, 0, VK_WHOLE_SIZE, 0, &bound[i].mapped);
            // Clears the padded size first, so bytes beyond the caller's data read as zero in the
            // shader instead of whatever the memory held.
            std::memset(bound[i].mapped, 0, size);
            std::memcpy(bound[i].mapped, buffers[i].data.data(), buffers[i].data.size());
        }
        // The failure test in the condition skips the images if a buffer failed, and also ends
        // this loop once an image step has recorded a failure.
        for (size_t i = 0; i < images.size() && failure.empty(); ++i) {
            const ComputeImage& src = images[i];
            // Both formats use 4 bytes per texel, which is why the row copies can use width * 4
            // for either.
            const VkFormat format =
                src.r32 ? VK_FORMAT_R32_UINT : VK_FORMAT_R8G8B8A8_UNORM;
            auto info = Make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = format;
            info.extent = {src.width, src.height, 1};
            info.mipLevels = 1;
            info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            // Linear tiling gives the texels a row layout the host can query and address directly.
            // Optimal tiling is opaque and would need a staging copy.
            info.tiling = VK_IMAGE_TILING_LINEAR;
            info.usage = src.storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT;
            // Keeps the texels written by the host before the first transition. Starting from the
            // undefined layout would allow the driver to discard them.
            info.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
            BoundImage& b = bound_images[i];
            if (!check(vkCreateImage(dev, &info, nullptr, &b.image), "vkCreateImage")) {
                break;
            }
            VkMemoryRequirements req;
            vkGetImageMemoryRequirements(dev, b.image, &req);
            const s32 type = impl->FindMemory(req.memoryTypeBits);
            const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                             req.size, static_cast<u32>(type)};
            if (type < 0 || !check(vkAllocateMemory(dev, &alloc, nullptr, &b.memory),
                                   "vkAllocateMemory")) {
                break;
            }
            vkBindImageMemory(dev, b.image, b.memory, 0);
            const VkImageSubresource sub{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
            VkSubresourceLayout sub_layout;
            // The driver chooses where the first row starts and how far apart rows are, so both
            // values have to be queried rather than derived from the width.
            vkGetImageSubresourceLayout(dev, b.image, &sub, &sub_layout);
            b.row_pitch = sub_layout.rowPitch;
            b.offset = sub_layout.offset;
            void* mapped = nullptr;
            vkMapMemory(dev, b.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
            // Copies row by row because the image's rows may be padded while the caller's are
            // tight. With width 3 and a pitch of 16, row 2 comes from texel 6 and goes to offset +
            // 32, and 12 bytes are copied.
            for (u32 y = 0; y < src.height; ++y) {
                std::memcpy(static_cast<u8*>(mapped) + b.offset + y * b.row_pitch,
                            src.texels.data() + y * src.width, src.width * 4);
            }
            vkUnmapMemory(dev, b.memory);
            auto view_info = Make<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
            view_info.image = b.image;
            view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view_info.format = format;
            view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            // Needs no break: a failure is recorded in the text, and the loop condition stops on
            // it.
            check(vkCreateImageView(dev, &view_info, nullptr, &b.view), "vkCreateImageView");
        }
        for (u32 i = 0; i < num_samplers && failure.empty(); ++i) {
            auto info = Make<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
            // Nearest filtering returns stored texels without blending neighbours, so a test can
            // compare exact values. Coordinates outside the image take the edge texel.
            info.magFilter = VK_FILTER_NEAREST;
            info.minFilter = VK_FILTER_NEAREST;
            info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            check(vkCreateSampler(dev, &info, nullptr, &samplers[i]), "vkCreateSampler");
        }
        // Catches failures recorded in the loops above, whose own break statements ended only
        // those loops.
        if (!failure.empty()) {
            break;
        }
        // The code size is given in bytes, not words, hence size_bytes.
        const VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                                   nullptr, 0, spirv.size_bytes(), spirv.data()};
        if (!check(vkCreateShaderModule(dev, &module_info, nullptr, &module),
                   "vkCreateShaderModule")) {
            break;
        }
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (u32 i = 0; i < buffers.size(); ++i) {
            bindings.push_back({i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        }
        // Bindings are numbered without gaps: buffers, then images, then samplers. With 2 buffers,
        // 1 image and 1 sampler they are 0 and 1, then 2, then 3. The module has to use the same
        // numbers, in descriptor set 0.
        const u32 first_image = static_cast<u32>(buffers.size());
        const u32 first_sampler = first_image + static_cast<u32>(images.size());
        for (u32 i = 0; i < images.size(); ++i) {
            bindings.push_back({first_image + i,
                                images[i].storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                  : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        }
        for (u32 i = 0; i < num_samplers; ++i) {
            bindings.push_back({first_sampler + i, VK_DESCRIPTOR_TYPE_SAMPLER, 1,
                                VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        }
        const VkDescriptorSetLayoutCreateInfo set_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
            static_cast<u32>(bindings.size()), bindings.data()};
        if (!check(vkCreateDescriptorSetLayout(dev, &set_info, nullptr, &set_layout),
                   "vkCreateDescriptorSetLayout")) {
            break;
        }
        // The range is a fixed 128 bytes, the least that every Vulkan device must support,
        // whatever amount the caller passes.
        const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
        const VkPipelineLayoutCreateInfo layout_info{
            VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 1, &range};
        if (!check(vkCreatePipelineLayout(dev, &layout_info, nullptr, &layout),
                   "vkCreatePipelineLayout")) {
            break;
        }
        // The entry point must be called "main". The null base pipeline and index -1 mean the
        // pipeline isn't derived from another.
        const VkComputePipelineCreateInfo pipeline_info{
            VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
            nullptr,
            0,
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
             VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr},
            layout,
            VK_NULL_HANDLE,
            -1};
        if (!check(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                            &pipeline),
                   "vkCreateComputePipelines")) {
            break;
        }
        VkDescriptorSet set{};
        // A shader without resources needs no set: the pool is skipped and the handle stays null,
        // which the bind step below tests. The layout is still created, with zero bindings.
        if (!bindings.empty()) {
            // These counts cap a single run, since the pool is made anew each time: 64 storage
            // buffers, and 16 each of storage images, sampled images and samplers. Raise them here
            // if a test needs more.
            const std::array<VkDescriptorPoolSize, 4> pool_sizes{{
                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64},
                {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 16},
                {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16},
                {VK_DESCRIPTOR_TYPE_SAMPLER, 16},
            }};
            const VkDescriptorPoolCreateInfo pool_info{
                VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1,
                static_cast<u32>(pool_sizes.size()), pool_sizes.data()};
            if (!check(vkCreateDescriptorPool(dev, &pool_info, nullptr, &descriptor_pool),
                       "vkCreateDescriptorPool")) {
                break;
            }
            const VkDescriptorSetAllocateInfo set_alloc{
                VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, descriptor_pool, 1,
                &set_layout};
            if (!check(vkAllocateDescriptorSets(dev, &set_alloc, &set),
                       "vkAllocateDescriptorSets")) {
                break;
            }
            // Sized once and never grown, because the write entries hold pointers to the elements.
            // A reallocation before vkUpdateDescriptorSets would leave those pointers dangling.
            std::vector<VkDescriptorBufferInfo> infos(buffers.size());
            std::vector<VkWriteDescriptorSet> writes(buffers.size());
            for (u32 i = 0; i < buffers.size(); ++i) {
                // Binds the whole buffer including padding, so a shader that asks for a runtime
                // array's length sees at least 16 bytes, even for smaller inputs.
                infos[i] = {bound[i].buffer, 0, VK_WHOLE_SIZE};
                writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                             nullptr,
                             set,
                             i,
                             0,
                             1,
                             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                             nullptr,
                             &infos[i],
                             nullptr};
            }
            // Shared by images and samplers, images first, and also given its full size at once to
            // keep the element addresses stable. With 2 images, sampler 0 uses element 2.
            std::vector<VkDescriptorImageInfo> image_infos(images.size() + num_samplers);
            for (u32 i = 0; i < images.size(); ++i) {
                // The layout named here must be the one the image has when the shader runs; the
                // barrier before the dispatch moves it to GENERAL.
                image_infos[i] = {VK_NULL_HANDLE, bound_images[i].view, VK_IMAGE_LAYOUT_GENERAL};
                writes.push_back({VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set,
                                  first_image + i, 0, 1,
                                  images[i].storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                    : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                  &image_infos[i], nullptr, nullptr});
            }
            for (u32 i = 0; i < num_samplers; ++i) {
                auto& info = image_infos[images.size() + i];
                info = {samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
                writes.push_back({VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set,
                                  first_sampler + i, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLER, &info,
                                  nullptr, nullptr});
            }
            vkUpdateDescriptorSets(dev, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);
        }
        const VkCommandBufferAllocateInfo cmd_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                   nullptr, impl->pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        if (!check(vkAllocateCommandBuffers(dev, &cmd_info, &cmd), "vkAllocateCommandBuffers")) {
            break;
        }
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        vkBeginCommandBuffer(cmd, &begin);
        // Makes the host's texel writes visible to the shader and moves the image out of its
        // preinitialized layout in the same step. One barrier serves both kinds of image, so it
        // allows shader reads and writes.
        for (const BoundImage& b : bound_images) {
            auto barrier = Make<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
            barrier.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
            barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = b.image;
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                                 1, &barrier);
        }
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        // Binding a null set isn't allowed, so a shader without resources skips this call.
        if (set) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                                    nullptr);
        }
        // Shorter push data is padded with zeros and longer data is cut at 128 bytes. With 8 bytes
        // given, the shader sees bytes 8 to 127 as zero.
        std::array<u8, 128> push{};
        if (!push_data.empty()) {
            std::memcpy(push.data(), push_data.data(), std::min<size_t>(push_data.size(), 128));
        }
        // Pushed even when the caller passed nothing, so the shader reads zeros and not undefined
        // values.
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 128, push.data());
        vkCmdDispatch(cmd, groups_x, groups_y, groups_z);
        // The fence alone doesn't make shader writes visible to the host. This dependency does,
        // and it is needed even for coherent memory. Being a global barrier, it covers buffers and
        // storage images at once.
        const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                      VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
        vkEndCommandBuffer(cmd);
        const VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        vkCreateFence(dev, &fence_info, nullptr, &fence);
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1,
                                  &cmd, 0, nullptr};
        if (!check(vkQueueSubmit(impl->queue, 1, &submit, fence), "vkQueueSubmit")) {
            break;
        }
        // The timeout is in nanoseconds, so this waits up to 10 seconds. A timeout is not
        // VK_SUCCESS and is reported as a failure, with the readback skipped.
        if (!check(vkWaitForFences(dev, 1, &fence, VK_TRUE, 10'000'000'000ULL),
                   "vkWaitForFences")) {
            break;
        }
        // Copies back the caller's original size, not the padded one, so the container's length
        // doesn't change. Buffers the shader only read are copied too.
        for (size_t i = 0; i < buffers.size(); ++i) {
            std::memcpy(buffers[i].data.data(), bound[i].mapped, buffers[i].data.size());
        }
        for (size_t i = 0; i < images.size(); ++i) {
            // Sampled images can't be written by the shader, so the caller's texels are already
            // right.
            if (!images[i].storage) {
                continue;
            }
            void* mapped = nullptr;
            vkMapMemory(dev, bound_images[i].memory, 0, VK_WHOLE_SIZE, 0, &mapped);
            // The upload loop in reverse: skips the padding at the end of each row and packs the
            // rows tightly again.
            for (u32 y = 0; y < images[i].height; ++y) {
                std::memcpy(images[i].texels.data() + y * images[i].width,
                            static_cast<const u8*>(mapped) + bound_images[i].offset +
                                y * bound_images[i].row_pitch,
                            images[i].width * 4);
            }
            vkUnmapMemory(dev, bound_images[i].memory);
        }
    } while (false);

    // Reached on success and on failure alike. Handles that were never created are null and are
    // skipped.
    DestroyRun(dev, impl->pool, fence, cmd, pipeline, layout);
    if (descriptor_pool) {
        // Destroying the pool also frees the descriptor set taken from it, so the set has no call
        // of its own.
        vkDestroyDescriptorPool(dev, descriptor_pool, nullptr);
    }
    if (set_layout) {
        vkDestroyDescriptorSetLayout(dev, set_layout, nullptr);
    }
    if (module) {
        vkDestroyShaderModule(dev, module, nullptr);
    }
    for (const VkSampler sampler : samplers) {
        if (sampler) {
            vkDestroySampler(dev, sampler, nullptr);
        }
    }
    for (const BoundImage& b : bound_images) {
        DestroyImage(dev, b.view, b.image, b.memory);
    }
    for (const Bound& b : bound) {
        if (b.memory) {
            // The mapping is made right after a successful allocation, so memory that exists is
            // also mapped here.
            vkUnmapMemory(dev, b.memory);
            vkFreeMemory(dev, b.memory, nullptr);
        }
        if (b.buffer) {
            vkDestroyBuffer(dev, b.buffer, nullptr);
        }
    }
    return failure;
}

} // namespace Shader::Backend::SPIRV::TestSupport

namespace Shader::Backend::SPIRV::TestSupport {

// Creates a zeroed storage buffer that shaders reach through its 64-bit address instead of a
// binding. Returns the host pointer and the device address of the same memory, or null and 0 on
// failure, without a message. The caller doesn't free it: both values last until the destructor
// runs.
std::pair<u8*, u64> VulkanCompute::AllocateAddressable(size_t size) {
    if (!impl->error.empty()) {
        return {nullptr, 0};
    }
    const VkDevice dev = impl->device;
    Impl::Addressable a;
    const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                  VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                      VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                  VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    if (vkCreateBuffer(dev, &info, nullptr, &a.buffer) != VK_SUCCESS) {
        return {nullptr, 0};
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, a.buffer, &req);
    auto flags = Make<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
    // Memory bound to a buffer with device-address usage has to be allocated with this flag, which
    // is why the flags struct is chained into the allocation.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags, req.size,
                                     static_cast<u32>(impl->FindMemory(req.memoryTypeBits))};
    if (vkAllocateMemory(dev, &alloc, nullptr, &a.memory) != VK_SUCCESS) {
        // The struct isn't in the list yet, so the destructor wouldn't find this buffer; it has to
        // be destroyed here.
        vkDestroyBuffer(dev, a.buffer, nullptr);
        return {nullptr, 0};
    }
    vkBindBufferMemory(dev, a.buffer, a.memory, 0);
    void* mapped = nullptr;
    vkMapMemory(dev, a.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    std::memset(mapped, 0, size);
    auto address_info = Make<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
    address_info.buffer = a.buffer;
    // The address may only be asked for once memory is bound to the buffer, so this can't move
    // above vkBindBufferMemory.
    const u64 address = vkGetBufferDeviceAddress(dev, &address_info);
    // Hands ownership to the instance. The memory is left mapped, so a test can fill or read it
    // through the returned pointer around its runs.
    impl->addressables.push_back(a);
    return {static_cast<u8*>(mapped), address};
}

// Draws the job's vertices once into a square colour and depth target and returns both as tightly
// packed arrays in the job. Returns an empty string on success, else the first failure's message;
// the job's outputs are written only after the fence wait succeeded.
std::string VulkanCompute::Draw(GraphicsJob& job) {
    if (!impl->error.empty()) {
        return impl->error;
    }
    const VkDevice dev = impl->device;
    std::string failure;
    const auto check = ResultCheck(failure);
    struct Image {
        VkImage image{};
        VkDeviceMemory memory{};
        VkImageView view{};
    };
    struct Buffer {
        VkBuffer buffer{};
        VkDeviceMemory memory{};
        void* mapped{};
    };
    Image color, depth;
    Buffer vertices, color_out, depth_out;
    std::vector<VkShaderModule> modules;
    VkPipelineLayout layout{};
    VkPipeline pipeline{};
    VkCommandBuffer cmd{};
    VkFence fence{};
    const u32 n = GraphicsSize;

    // On failure the handles made so far stay in the passed struct, where the cleanup at the end
    // finds them. On success the buffer is left mapped.
    const auto make_buffer = [&](Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
        const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage,
                                      VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        if (!check(vkCreateBuffer(dev, &info, nullptr, &b.buffer), "vkCreateBuffer")) {
            return false;
        }
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(dev, b.buffer, &req);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                         static_cast<u32>(impl->FindMemory(req.memoryTypeBits))};
        if (!check(vkAllocateMemory(dev, &alloc, nullptr, &b.memory), "vkAllocateMemory")) {
            return false;
        }
        vkBindBufferMemory(dev, b.buffer, b.memory, 0);
        vkMapMemory(dev, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
        return true;
    };
    // Creates image, memory and view in one go. As with the buffers, a partly built image is left
    // in the struct for the cleanup.
    const auto make_image = [&](Image& img, VkFormat format, VkImageUsageFlags usage,
                                VkImageAspectFlags aspect) {
        auto info = Make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {n, n, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // The host can't read this tiling directly, so the results are copied into a buffer on the
        // device first. That is why transfer-source usage is added to whatever the caller asks
        // for.
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (!check(vkCreateImage(dev, &info, nullptr, &img.image), "vkCreateImage")) {
            return false;
        }
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(dev, img.image, &req);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                         static_cast<u32>(impl->FindMemory(req.memoryTypeBits))};
        if (!check(vkAllocateMemory(dev, &alloc, nullptr, &img.memory), "vkAllocateMemory")) {
            return false;
        }
        vkBindImageMemory(dev, img.image, img.memory, 0);
        auto view = Make<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view.image = img.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {aspect, 0, 1, 0, 1};
        return check(vkCreateImageView(dev, &view, nullptr, &img.view), "vkCreateImageView");
    };

    do {
        // Evaluation stops at the first helper that fails, so later resources stay null. The
        // vertex buffer gets at least 16 bytes, because an empty vertex list would ask for a
        // buffer of size 0. The two output buffers hold 4 bytes per pixel, which fits both
        // formats.
        if (!make_image(color, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                        VK_IMAGE_ASPECT_COLOR_BIT) ||
            !make_image(depth, VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                        VK_IMAGE_ASPECT_DEPTH_BIT) ||
            !make_buffer(vertices, std::max<size_t>(job.vertices.size() * 4, 16),
                         VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
            !make_buffer(color_out, n * n * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT) ||
            !make_buffer(depth_out, n * n * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT)) {
            break;
        }
        std::memcpy(vertices.mapped, job.vertices.data(), job.vertices.size() * 4);

        std::vector<VkPipelineShaderStageCreateInfo> stages;
        // Adds one shader stage to the pipeline. Empty code means the job doesn't use that stage,
        // which counts as success, so a job without tessellation just leaves those two lists
        // empty.
        const auto add_stage = [&](const std::vector<u32>& words, VkShaderStageFlagBits stage) {
            if (words.empty()) {
                return true;
            }
            if (const std::string invalid = validate ? Validate(words) : ""; !invalid.empty()) {
                // Written directly rather than through the checker, since the validator gives a
                // text and no VkResult.
                failure = "spirv-val: " + invalid;
                return false;
            }
            const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                                nullptr, 0, words.size() * 4, words.data()};
            VkShaderModule module{};
            if (!check(vkCreateShaderModule(dev, &info, nullptr, &module), "vkCreateShaderModule")) {
                return false;
            }
            // Kept in a list because the stage entries refer to the module until the pipeline is
            // created. The cleanup destroys the modules afterwards.
            modules.push_back(module);
            stages.push_back({VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                              stage, module, "main", nullptr});
            return true;
        };
        if (!add_stage(job.vertex, VK_SHADER_STAGE_VERTEX_BIT) ||
            !add_stage(job.tess_control, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT) ||
            !add_stage(job.tess_eval, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT) ||
            !add_stage(job.fragment, VK_SHADER_STAGE_FRAGMENT_BIT)) {
            break;
        }
        // The same 128 bytes are visible to all graphics stages. No descriptor set layout is
        // given, so these shaders get their data from vertex attributes and push constants.
        const VkPushConstantRange push_range{VK_SHADER_STAGE_ALL_GRAPHICS, 0, 128};
        const VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                     nullptr, 0, 0, nullptr, 1, &push_range};
        if (!check(vkCreatePipelineLayout(dev, &layout_info, nullptr, &layout),
                   "vkCreatePipelineLayout")) {
            break;
        }
        // The control shader alone decides whether this is a tessellated draw; it selects the
        // topology and whether the tessellation state is passed.
        const bool tess = !job.tess_control.empty();
        // A vertex is 32 bytes: four floats at offset 0 for location 0, then an attribute at
        // offset 16 for location 1 whose format the job picks.
        const VkVertexInputBindingDescription binding{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
        const std::array<VkVertexInputAttributeDescription, 2> attributes{{
            {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
            {1, 0, job.colour_format, 16},
        }};
        auto vertex_input = Make<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        vertex_input.vertexBindingDescriptionCount = 1;
        vertex_input.pVertexBindingDescriptions = &binding;
        vertex_input.vertexAttributeDescriptionCount = 2;
        vertex_input.pVertexAttributeDescriptions = attributes.data();
        auto assembly = Make<VkPipelineInputAssemblyStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
        // With tessellation the vertices are grouped into patches of patch_vertices control
        // points; otherwise every three make a triangle.
        assembly.topology = tess ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        auto tessellation = Make<VkPipelineTessellationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO);
        tessellation.patchControlPoints = job.patch_vertices;
        // Covers the whole target with depth 0 to 1. There is no vertical flip, so clip-space y =
        // -1 lands on row 0 of the output.
        const VkViewport viewport{0, 0, static_cast<f32>(n), static_cast<f32>(n), 0, 1};
        const VkRect2D scissor{{0, 0}, {n, n}};
        auto viewport_state = Make<VkPipelineViewportStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
        viewport_state.viewportCount = 1;
        viewport_state.pViewports = &viewport;
        viewport_state.scissorCount = 1;
        viewport_state.pScissors = &scissor;
        auto raster = Make<VkPipelineRasterizationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // Nothing is culled, so a test needn't care about the winding of its triangles.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1.0f;
        auto multisample = Make<VkPipelineMultisampleStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        auto depth_state = Make<VkPipelineDepthStencilStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
        // Vulkan writes depth only while the depth test is enabled, so the two switches go
        // together. The ALWAYS comparison lets each fragment pass, so the last one drawn to a
        // pixel sets its depth.
        depth_state.depthTestEnable = job.depth_write;
        depth_state.depthWriteEnable = job.depth_write;
        depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
        VkPipelineColorBlendAttachmentState blend{};
        // Enables writes to all four channels. Blending itself stays off from the zeroed struct,
        // so the fragment output replaces the pixel.
        blend.colorWriteMask = 0xF;
        auto blend_state = Make<VkPipelineColorBlendStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
        blend_state.attachmentCount = 1;
        blend_state.pAttachments = &blend;
        const VkFormat color_format = VK_FORMAT_R8G8B8A8_UNORM;
        // Stands in for a render pass object. The formats given here must match the views attached
        // when rendering begins.
        auto rendering = Make<VkPipelineRenderingCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &color_format;
        rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
        auto info = Make<VkGraphicsPipelineCreateInfo>(
            VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
        info.pNext = &rendering;
        info.stageCount = static_cast<u32>(stages.size());
        info.pStages = stages.data();
        info.pVertexInputState = &vertex_input;
        info.pInputAssemblyState = &assembly;
        // The state is passed only when tessellation stages are present; patch_vertices has no
        // effect on a plain triangle draw.
        info.pTessellationState = tess ? &tessellation : nullptr;
        info.pViewportState = &viewport_state;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depth_state;
        info.pColorBlendState = &blend_state;
        info.layout = layout;
        if (!check(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
                   "vkCreateGraphicsPipelines")) {
            break;
        }

        const VkCommandBufferAllocateInfo cmd_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                   nullptr, impl->pool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        if (!check(vkAllocateCommandBuffers(dev, &cmd_info, &cmd), "vkAllocateCommandBuffers")) {
            break;
        }
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        vkBeginCommandBuffer(cmd, &begin);
        // Changes an image's layout with a full barrier: earlier writes from any stage finish
        // before later work touches the image. The wide masks let one helper serve both the step
        // before the draw and the one after it.
        const auto transition = [&](VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                                    VkImageLayout to) {
            auto barrier = Make<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
            barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            barrier.oldLayout = from;
            barrier.newLayout = to;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            barrier.subresourceRange = {aspect, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
        };
        // Starting from UNDEFINED drops the old contents, which is fine here because both
        // attachments are cleared when rendering begins.
        transition(color.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        transition(depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
        auto color_attachment = Make<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        color_attachment.imageView = color.view;
        color_attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The clear value isn't assigned, so it stays zero from Make: pixels no triangle covers
        // read back as 0 in all four channels.
        color_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        color_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        auto depth_attachment = Make<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        depth_attachment.imageView = depth.view;
        depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        depth_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Pixels that weren't drawn, or were drawn without depth writes, read back as depth 1.0.
        depth_attachment.clearValue.depthStencil = {1.0f, 0};
        auto rendering_info = Make<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        rendering_info.renderArea = scissor;
        rendering_info.layerCount = 1;
        rendering_info.colorAttachmentCount = 1;
        rendering_info.pColorAttachments = &color_attachment;
        rendering_info.pDepthAttachment = &depth_attachment;
        vkCmdBeginRendering(cmd, &rendering_info);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // Reads a full 128 bytes from the job, so its push data must be at least that long.
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL_GRAPHICS, 0, 128, job.push_data.data());
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &offset);
        // A vertex takes 8 words of the list (32 bytes), so 24 words make 3 vertices, one
        // triangle. Leftover words that don't fill a vertex are dropped by the division.
        vkCmdDraw(cmd, static_cast<u32>(job.vertices.size() / 8), 1, 0, 0);
        vkCmdEndRendering(cmd);
        // Besides the layout change, this makes the copy below wait until the attachment writes
        // are finished.
        transition(color.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        transition(depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // A zero row length and image height in this struct mean tightly packed rows, so pixel (x,
        // y) ends up at element y * n + x of the output.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {n, n, 1};
        vkCmdCopyImageToBuffer(cmd, color.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               color_out.buffer, 1, &copy);
        // The same region is reused for depth with only the aspect changed. The depth aspect of
        // D32 copies as one 32-bit float per pixel.
        copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        vkCmdCopyImageToBuffer(cmd, depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               depth_out.buffer, 1, &copy);
        // Makes the copied bytes visible to the host before it reads the mapped buffers; waiting
        // on the fence doesn't do that by itself.
        const VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &host, 0, nullptr, 0, nullptr);
        vkEndCommandBuffer(cmd);
        const VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        vkCreateFence(dev, &fence_info, nullptr, &fence);
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1,
                                  &cmd, 0, nullptr};
        // If the submission fails, the wait is skipped, as the fence would never be signalled. The
        // wait lasts up to 10 seconds, and a timeout counts as a failure.
        if (!check(vkQueueSubmit(impl->queue, 1, &submit, fence), "vkQueueSubmit") ||
            !check(vkWaitForFences(dev, 1, &fence, VK_TRUE, 10'000'000'000ULL), "vkWaitForFences")) {
            break;
        }
        // The outputs are resized here, so the caller needn't prepare them and anything from an
        // earlier draw is replaced.
        job.color.resize(n * n);
        job.depth.resize(n * n);
        std::memcpy(job.color.data(), color_out.mapped, n * n * 4);
        std::memcpy(job.depth.data(), depth_out.mapped, n * n * 4);
    } while (false);

    DestroyRun(dev, impl->pool, fence, cmd, pipeline, layout);
    for (const VkShaderModule module : modules) {
        vkDestroyShaderModule(dev, module, nullptr);
    }
    for (const Image* img : {&color, &depth}) {
        DestroyImage(dev, img->view, img->image, img->memory);
    }
    for (Buffer* b : {&vertices, &color_out, &depth_out}) {
        if (b->buffer) {
            // These buffers are still mapped at this point. Freeing the memory ends the mapping,
            // so there is no unmap call.
            vkDestroyBuffer(dev, b->buffer, nullptr);
        }
        if (b->memory) {
            vkFreeMemory(dev, b->memory, nullptr);
        }
    }
    return failure;
}

} // namespace Shader::Backend::SPIRV::TestSupport
