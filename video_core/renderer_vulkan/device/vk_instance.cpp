/*
 * Creates the Vulkan instance, picks a physical device, creates the logical device and records
 * what it offers. The constructors that take a device index end in Construct, whose steps fill
 * members that later steps read: the extension list feeds CreateDevice, CreateDevice settles
 * memory_budget for CollectPhysicalMemoryInfo, and that yields the budget CapabilityLine prints.
 * Afterwards the const format queries answer from a cached table, while the memory usage and
 * budget figures are asked of the driver on each call. Missing mandatory support ends in an
 * assertion, missing optional support in a flag that stays off.
 */
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/switches.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/device/amd_paths_off.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_extension_provider.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

namespace Vulkan {

namespace {

// Writes the text as it is: no newline is added, so callers end the line themselves. The flush
// gets the line out even when the process stops soon after, for instance on an assertion further
// down in Construct.
void PrintLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Gives the size of the largest single device-local heap, not the sum of them. A device without
// such a heap gives 0 and cannot win the size comparison in PhysicalDeviceRanksBefore.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max<u64>(largest, memory.memoryHeaps[i].size);
        }
    }
    return largest;
}

const char* YesNo(bool value) {
    return value ? "Yes" : "No";
}

// The usage or the budget of the heaps the device's memory lives in. Without the extension the
// figures are zero; the structure is not even offered.
u64 SumBudgetHeaps(vk::PhysicalDevice physical_device, bool memory_budget,
                   const std::vector<u64>& valid_heaps, bool budget_not_usage) {
    if (!memory_budget) {
        return 0;
    }
    // Queried anew on every call, since the figures change while this process and others allocate
    // memory.
    const auto chain = physical_device.getMemoryProperties2<
        vk::PhysicalDeviceMemoryProperties2, vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    u64 sum = 0;
    // The entries are indices into the driver's heap array, collected by
    // CollectPhysicalMemoryInfo, so the sum covers the same heaps as total_memory_budget.
    for (const u64 heap : valid_heaps) {
        sum += budget_not_usage ? budget.heapBudget[heap] : budget.heapUsage[heap];
    }
    return sum;
}

} // namespace

// Looks at one criterion at a time and moves on only on a tie: Vulkan 1.3 support, discrete type,
// not being a CPU implementation, then the largest device-local heap. A discrete 1.2 device
// therefore loses to an integrated 1.3 one, because the version decides before the type is looked
// at.
bool PhysicalDeviceRanksBefore(const vk::PhysicalDeviceProperties& a_props,
                               const vk::PhysicalDeviceMemoryProperties& a_memory,
                               const vk::PhysicalDeviceProperties& b_props,
                               const vk::PhysicalDeviceMemoryProperties& b_memory) {
    const bool a_13 = a_props.apiVersion >= VK_API_VERSION_1_3;
    const bool b_13 = b_props.apiVersion >= VK_API_VERSION_1_3;
    if (a_13 != b_13) {
        return a_13;
    }
    const bool a_discrete = a_props.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    const bool b_discrete = b_props.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    // Reached only when both or neither are discrete. It puts a software implementation behind
    // integrated and virtual devices, however much memory it reports.
    const bool a_cpu = a_props.deviceType == vk::PhysicalDeviceType::eCpu;
    const bool b_cpu = b_props.deviceType == vk::PhysicalDeviceType::eCpu;
    if (a_cpu != b_cpu) {
        return !a_cpu;
    }
    // The comparison has to be strict: with >= two equal devices would each rank before the other,
    // which std::sort does not allow.
    return LargestDeviceLocalHeap(a_memory) > LargestDeviceLocalHeap(b_memory);
}

// Turns heap totals into the number of bytes the renderer may plan with. On a device that is not
// integrated, usage and device_local play no part. An integrated one shares its memory with the
// rest of the system, so there the result depends on what is still available.
u64 ComputeMemoryBudget(bool integrated, u64 total, u64 usage, u64 device_local) {
    constexpr u64 GiB = 1ull << 30;
    if (!integrated) {
        // An eighth is held back, but at most 1 GiB: 4 GiB leaves 3.5 GiB, 8 GiB leaves 7 GiB and
        // 24 GiB leaves 23 GiB.
        const u64 reserve = std::min<u64>(total / 8, GiB);
        return total - reserve;
    }
    const u64 available = total - usage;
    // Above 8 GiB available, 8 GiB are left to others unless the device-local size is larger than
    // the rest: 20 GiB available with 2 GiB device-local gives 12 GiB, 9 GiB available with the
    // same 2 GiB gives 2 GiB.
    if (available > 8 * GiB) {
        return static_cast<u64>(
            std::max<s64>(static_cast<s64>(available - 8 * GiB), static_cast<s64>(device_local)));
    }
    // Under 1 GiB available the result is a flat 512 MiB. It meets the formula below without a
    // jump, since half of exactly 1 GiB is 512 MiB too.
    if (available < GiB) {
        return 512ull << 20;
    }
    // From 1 to 8 GiB available, the device-local size is raised to at least 512 MiB and then
    // limited to half of what is available. With 6 GiB available, 256 MiB device-local gives 512
    // MiB and 4 GiB device-local gives 3 GiB.
    return std::min<u64>(std::max<u64>(device_local, 512ull << 20), available / 2);
}

std::string FormatDriverVersion(u32 driver_id, u32 v) {
    switch (driver_id) {
    case VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS:
        return fmt::format("{}.{}", v >> 14, v & 0x3FFF);
    case VK_DRIVER_ID_NVIDIA_PROPRIETARY:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
    // Other drivers are read with the split Vulkan uses for its own versions, 10 bits for the
    // minor and 12 for the patch number: (2 << 22) | 302 prints as 2.0.302.
    default:
        return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
    }
}

// Resets key and returns false on every path, so CreateDevice ends with pipeline_binary false. The
// paths differ only in the reason they log.
bool InitializePipelineBinaryCache(vk::Device /*device*/, bool supported, PipelineBinaryKey& key) {
    key = {};
    if (!Common::Switches::FlagAs(Common::Switches::Rule::NotZero, "VELMORA_PIPELINE_BINARIES",
                                  true)) {
        LOG_INFO(Render_Vulkan,
                 "Pipeline binary cache disabled by settings; using normal compilation");
        return false;
    }
    if (!supported) {
        LOG_INFO(Render_Vulkan, "Pipeline binary cache unsupported; using normal compilation");
        return false;
    }
    // The headers this is built against predate VK_KHR_pipeline_binary, so its entry points
    // are never loaded.
    LOG_WARNING(Render_Vulkan,
                "Pipeline binary cache functions unavailable; using normal compilation");
    return false;
}

Instance::Instance(const Frontend::WindowSDL& window, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic)
    : Instance(window.GetWindowInfo(), physical_device_index, enable_validation,
               enable_crash_diagnostic) {}

Instance::Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic) {
    Construct(window_info, physical_device_index, enable_validation, enable_crash_diagnostic);
}

Instance::Instance(s32 physical_device_index, bool enable_validation) {
    Construct(Frontend::WindowSystemInfo{}, physical_device_index, enable_validation, false);
}

// Creates only the instance and the device list. No physical device is chosen and there is no
// logical device, allocator or format cache, so members that depend on those must not be used on
// such an object.
Instance::Instance(bool enable_validation, bool enable_crash_diagnostic) {
    instance = CreateInstance(Frontend::WindowSystemType::Headless, enable_validation,
                              enable_crash_diagnostic);
    EnumerateDevices();
}

// Takes things down against the order of dependency: the GPU is idle before anything goes, the
// allocator is freed while the device it was made from still exists, and the instance goes last
// because the debug callback and the device belong to it.
Instance::~Instance() {
    // The device is null when the constructor that only lists devices was used.
    if (device) {
        (void)device->waitIdle();
    }
    allocator.reset();
    valid_heaps.clear();
    format_properties.clear();
    available_extensions.clear();
    physical_devices.clear();
    driver_name.clear();
    debug_callback.reset();
    device.reset();
    instance.reset();
}

// Asks for the count, then for the handles. The number of devices can grow between the two calls;
// the second then returns VK_INCOMPLETE and the round starts over with a fresh count.
void Instance::EnumerateDevices() {
    std::vector<VkPhysicalDevice> raw;
    VkResult result;
    do {
        u32 count = 0;
        result = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumeratePhysicalDevices(*instance, &count,
                                                                          nullptr);
        ASSERT_MSG(result == VK_SUCCESS, "Failed to enumerate physical devices: {}",
                   vk::Result(result));
        raw.resize(count);
        result = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumeratePhysicalDevices(*instance, &count,
                                                                          raw.data());
        ASSERT_MSG(result == VK_SUCCESS || result == VK_INCOMPLETE,
                   "Failed to enumerate physical devices: {}", vk::Result(result));
        // The second call may deliver fewer handles than the first one counted, so the null
        // entries left at the end are cut off.
        raw.resize(count);
    } while (result == VK_INCOMPLETE);
    physical_devices.assign(raw.begin(), raw.end());
}

// An index below zero asks for an automatic choice, and one past the end gets the same after a
// printed notice. An index within the list is taken as it is, without ranking it against the other
// devices.
void Instance::Construct(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                         bool enable_validation, bool enable_crash_diagnostic) {
    std::vector<const char*> dlss_extensions;
    // Instance extensions can be given only when the instance is created, so the provider is asked
    // for them first. Its device extensions are collected later, in CreateDevice.
    if (ExtensionProvider* dlss = InstalledExtensionProvider()) {
        dlss->AppendInstanceExtensions(dlss_extensions);
    }
    instance = CreateInstance(window_info.type, enable_validation, enable_crash_diagnostic,
                              dlss_extensions);
    // Has to be set before CreateDevice, which reads it to decide whether the swapchain extension
    // is required.
    presentation = window_info.type != Frontend::WindowSystemType::Headless;
    if (enable_validation) {
        debug_callback = CreateDebugCallback(*instance);
    }
    EnumerateDevices();
    const std::size_t count = physical_devices.size();
    ASSERT_MSG(count > 0, "No physical devices found");
    LOG_INFO(Render_Vulkan, "Found {} physical devices", count);
    // The printed numbers are the ones physical_device_index accepts.
    for (std::size_t i = 0; i < count; ++i) {
        const auto props = physical_devices[i].getProperties();
        PrintLine(fmt::format("GPU {}: {} ({})\n", i, props.deviceName.data(),
                              vk::to_string(props.deviceType)));
    }

    bool automatic = physical_device_index < 0;
    if (physical_device_index >= static_cast<s32>(count)) {
        PrintLine(fmt::format(
            "GPU: selected GPU {} is not in the device list; choosing automatically\n",
            physical_device_index));
        automatic = true;
    }
    if (automatic) {
        struct Ranked {
            // Sorting moves the entries around, so each one remembers its index in
            // physical_devices, which keeps the order printed above.
            std::size_t position;
            vk::PhysicalDeviceProperties2 props;
            vk::PhysicalDeviceMemoryProperties memory;
        };
        std::vector<Ranked> ranked;
        for (std::size_t i = 0; i < count; ++i) {
            ranked.push_back({i, physical_devices[i].getProperties2(),
                              physical_devices[i].getMemoryProperties()});
        }
        std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            return PhysicalDeviceRanksBefore(a.props.properties, a.memory, b.props.properties,
                                             b.memory);
        });
        physical_device = physical_devices[ranked.front().position];
    } else {
        physical_device = physical_devices[static_cast<std::size_t>(physical_device_index)];
    }
    PrintLine(fmt::format("GPU: using {}\n", physical_device.getProperties().deviceName.data()));

    {
        std::vector<VkExtensionProperties> extensions;
        VkResult result;
        // The same count-then-fill round as in EnumerateDevices, but an error does not assert
        // here. It leaves the loop, gets logged, and available_extensions stays empty, which makes
        // CreateDevice return false.
        do {
            u32 ext_count = 0;
            result = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateDeviceExtensionProperties(
                physical_device, nullptr, &ext_count, nullptr);
            if (result != VK_SUCCESS) {
                break;
            }
            extensions.resize(ext_count);
            result = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateDeviceExtensionProperties(
                physical_device, nullptr, &ext_count, extensions.data());
            extensions.resize(ext_count);
        } while (result == VK_INCOMPLETE);
        if (result != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Could not query supported extensions: {}",
                      vk::Result(result));
        } else {
            for (const auto& extension : extensions) {
                available_extensions.emplace_back(extension.extensionName);
            }
        }
    }

    // Needs the chosen physical_device and must come before CollectImageFormatInfo, whose report
    // looks the table formats up in this cache.
    BuildFormatCache();
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    // Runs ahead of the version check, so the log names the device and driver even when the device
    // is then turned down. It reads properties and available_extensions, which are both set by
    // now.
    CollectDeviceParameters();
    // The ranking merely prefers Vulkan 1.3. A machine with only older devices, or an index that
    // names one, gets this far and stops here.
    ASSERT_MSG(properties.apiVersion >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               properties.apiVersion >> 22, (properties.apiVersion >> 12) & 0x3FF);
    ASSERT_MSG(CreateDevice(), "Failed to create Vulkan logical device");
    // Follows CreateDevice because memory_budget, set there, decides whether driver budgets or
    // plain heap sizes are summed. CollectImageFormatInfo comes after it because the capability
    // line prints total_memory_budget.
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

// Needs driver_id and properties, so CollectDeviceParameters stores the driver id before it calls
// this.
std::string Instance::GetDriverVersionName() const {
    return FormatDriverVersion(static_cast<u32>(driver_id), properties.driverVersion);
}

void Instance::CollectDeviceParameters() {
    const auto chain =
        physical_device
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceDriverProperties>();
    const auto& driver = chain.get<vk::PhysicalDeviceDriverProperties>();
    driver_id = driver.driverID;
    driver_name = driver.driverName.data();

    const char* no_msaa_env = Common::Switches::Text("VELMORA_NO_MSAA");
    bool no_msaa;
    // A non-empty value overrides the choice by driver, and only its first character counts: 1
    // turns multisampling off, anything else, such as 0, keeps it on. An unset or empty variable
    // leaves the choice to the driver id.
    if (no_msaa_env != nullptr && no_msaa_env[0] != '\0') {
        no_msaa = no_msaa_env[0] == '1';
    } else {
        no_msaa = driver_id == vk::DriverId::eAmdProprietary ||
                  driver_id == vk::DriverId::eIntelProprietaryWindows;
    }
    // Kept in the AmdGpu namespace and not in this object, so a later Instance overwrites the
    // choice of an earlier one.
    AmdGpu::no_msaa = no_msaa;
    PrintLine(fmt::format("GPU: guest multisampling {}\n",
                          no_msaa ? "off (single-sampled images; VELMORA_NO_MSAA=0 keeps it)"
                                  : "on"));

    const std::string device_name{properties.deviceName.data()};
    const bool integrated = properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    const std::string driver_text = fmt::format("{} {}", driver_name, GetDriverVersionName());
    const u32 api = properties.apiVersion;
    // The minor number sits in bits 12 to 21 and the patch number in the low 12: (1 << 22) | (3 <<
    // 12) | 250 prints as 1.3.250.
    const std::string version_text =
        fmt::format("{}.{}.{}", api >> 22, (api >> 12) & 0x3FF, api & 0xFFF);
    LOG_INFO(Render_Vulkan, "GPU_Vendor: {}", driver_name);
    LOG_INFO(Render_Vulkan, "GPU_Model: {}", device_name);
    LOG_INFO(Render_Vulkan, "GPU_Integrated: {}", YesNo(integrated));
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Driver: {}", driver_text);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Version: {}", version_text);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));

    // There are only two labels, so a virtual or CPU device prints as dGPU as well.
    const std::string device_line =
        fmt::format("{} | {} ({}) | Vulkan {} | {} | no_msaa={}", driver_name, device_name,
                    integrated ? "iGPU" : "dGPU", version_text, GetDriverVersionName(),
                    no_msaa ? "true" : "false");
    PrintLine(fmt::format("GPU driver: {}\n", device_line));
    // The second argument is left empty because the capability line depends on flags CreateDevice
    // has yet to set; CollectImageFormatInfo supplies it later.
    RenderTrace::SetGpuInfo(device_line, {});
}

// Works in three passes: read the features the device reports, request extensions by name and
// remember which were granted, then build a feature chain from the granted ones and create the
// device. Returns false, after logging, when there are no extensions, no queue families or no
// graphics queue, or when the driver refuses creation. A missing mandatory extension or robustness
// feature asserts instead.
bool Instance::CreateDevice() {
    // Reported features.
    vk::StructureChain<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan11Features,
                       vk::PhysicalDeviceVulkan12Features, vk::PhysicalDeviceVulkan13Features,
                       vk::PhysicalDeviceRobustness2FeaturesEXT,
                       vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT,
                       vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT,
                       vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT,
                       vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR,
                       vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT,
                       vk::PhysicalDeviceShaderClockFeaturesKHR,
                       vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR>
        reported;
    // One call fills the whole chain. The optional extension structures are copied into members
    // further down only once their extension was granted; otherwise the member keeps its initial
    // value.
    physical_device.getFeatures2(&reported.get<vk::PhysicalDeviceFeatures2>());
    features = reported.get<vk::PhysicalDeviceFeatures2>().features;
    const auto& vk11 = reported.get<vk::PhysicalDeviceVulkan11Features>();
    vk12_features = reported.get<vk::PhysicalDeviceVulkan12Features>();
    vk13_features = reported.get<vk::PhysicalDeviceVulkan13Features>();
    // The copies would otherwise keep pointers into the local chain, which is gone when this
    // function returns. The same reset follows the other feature copies below.
    vk12_features.pNext = nullptr;
    vk13_features.pNext = nullptr;
    const auto& robustness2 = reported.get<vk::PhysicalDeviceRobustness2FeaturesEXT>();

    {
        auto props = physical_device.getProperties2<
            vk::PhysicalDeviceProperties2, vk::PhysicalDeviceVulkan11Properties,
            vk::PhysicalDeviceVulkan12Properties, vk::PhysicalDeviceVulkan13Properties,
            vk::PhysicalDevicePushDescriptorPropertiesKHR>();
        vk11_props = props.get<vk::PhysicalDeviceVulkan11Properties>();
        vk12_props = props.get<vk::PhysicalDeviceVulkan12Properties>();
        vk13_props = props.get<vk::PhysicalDeviceVulkan13Properties>();
        push_descriptor_props = props.get<vk::PhysicalDevicePushDescriptorPropertiesKHR>();
        vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext =
            nullptr;
    }
    LOG_INFO(Render_Vulkan, "Physical device subgroup size {}", vk11_props.subgroupSize);

    // A failed extension query in Construct ends here too, as it leaves the list empty.
    if (available_extensions.empty()) {
        LOG_CRITICAL(Render_Vulkan, "No extensions supported by device.");
        return false;
    }

    // Holds pointers and not copies, so every name must stay alive until createDeviceUnique. That
    // covers the strings an extension provider appends as well as the literals used here.
    std::array<const char*, 64> enabled{};
    std::size_t enabled_count = 0;
    // Extensions newer than the headers are never requested: their structures are unknown.
    const auto request = [&](const char* name, bool headers_know = true) {
        // With headers_know false the answer is false even if the driver lists the extension, so a
        // flag assigned from such a request ends up off.
        const bool available =
            headers_know && std::find(available_extensions.begin(), available_extensions.end(),
                                      name) != available_extensions.end();
        if (!available) {
            LOG_WARNING(Render_Vulkan, "Extension {} unavailable.", name);
            return false;
        }
        LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
        // With 64 names stored the next granted request asserts here, before it could write past
        // the array.
        ASSERT(enabled_count < enabled.size());
        enabled[enabled_count++] = name;
        return true;
    };
    const auto require = [&](const char* name) {
        ASSERT_MSG(request(name), "Required Vulkan extension unavailable: {}", name);
    };

    // Vulkan demands that this extension be enabled wherever a device lists it, as implementations
    // layered over another API do. Elsewhere only the warning is logged, and the result is not
    // needed.
    request("VK_KHR_portability_subset");
    // A headless instance has no VK_KHR_surface, which the swapchain extension depends on.
    if (presentation) {
        require(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    }
    require(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    require(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
    require(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
    // The feature chain below sets these three to true without consulting the reported values, and
    // the driver would refuse the device if one were missing. Checking here names the missing
    // feature.
    ASSERT_MSG(robustness2.robustBufferAccess2,
               "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(robustness2.robustImageAccess2,
               "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(robustness2.nullDescriptor, "Required Vulkan feature unavailable: nullDescriptor");
    maintenance5 = request("VK_KHR_maintenance5", false);
    // VK_KHR_pipeline_binary depends on VK_KHR_maintenance5, so it is not asked for without it.
    if (maintenance5 && Common::Switches::FlagAs(Common::Switches::Rule::NotZero,
                                                 "VELMORA_PIPELINE_BINARIES", true)) {
        pipeline_binary = request("VK_KHR_pipeline_binary", false);
    }
    maintenance8 = request("VK_KHR_maintenance8", false);
    attachment_feedback_loop = request(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME);
    // The layout extension is kept only together with the dynamic-state one, so the flag ends as
    // the second answer. When that is a refusal, the layout extension is still the last entry in
    // enabled, because a refused request adds nothing, and lowering the count drops it.
    if (attachment_feedback_loop) {
        attachment_feedback_loop =
            request("VK_EXT_attachment_feedback_loop_dynamic_state", false);
        if (!attachment_feedback_loop) {
            --enabled_count;
        }
    }
    depth_range_unrestricted = request(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
    const bool checkpoints = request(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
    // Stored for both outcomes, so a true left by an earlier device does not carry over to one
    // without the extension.
    GpuCheckpoint::EnabledFlag().exchange(checkpoints);
    PrintLine(fmt::format("GPU: device diagnostic checkpoints {}\n",
                          checkpoints ? "on" : "unavailable"));
    extended_dynamic_state3 = request(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    // An extension can be present while some of its feature bits are off, so the reported bits are
    // kept beside the flag. Of these, enable_eds3 later passes on only the colour write mask bit.
    if (extended_dynamic_state3) {
        dynamic_state3_features =
            reported.get<vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT>();
        dynamic_state3_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- extendedDynamicState3ColorWriteMask: {}",
                 u32(dynamic_state3_features.extendedDynamicState3ColorWriteMask));
    }
    custom_border_color = request(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    depth_clip_control = request(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    depth_clip_enable = request(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME);
    vertex_input_dynamic_state = request(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    list_restart = request(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
    if (list_restart) {
        list_restart_features =
            reported.get<vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT>();
        list_restart_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- primitiveTopologyListRestart: {}",
                 u32(list_restart_features.primitiveTopologyListRestart));
        LOG_INFO(Render_Vulkan, "- primitiveTopologyPatchListRestart: {}",
                 u32(list_restart_features.primitiveTopologyPatchListRestart));
    }
    // shaderext holds back the explicit vertex parameter, GCN shader and trinary minmax
    // extensions; mixed holds back the mixed attachment samples one.
    const AmdPathsOff::Flags amd_off = AmdPathsOff::Current();
    if (!amd_off.shaderext) {
        amd_shader_explicit_vertex_parameter =
            request(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
    }
    // The KHR barycentric extension is the fallback: it is requested when the AMD one was held
    // back or refused, and left alone when that one was granted.
    if (amd_off.shaderext || !amd_shader_explicit_vertex_parameter) {
        fragment_shader_barycentric = request(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
        if (amd_off.shaderext) {
            PrintLine(fmt::format("GPU: fragment barycentrics: {}\n",
                                  fragment_shader_barycentric
                                      ? VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME
                                      : "none"));
        }
    }
    provoking_vertex = request(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    shader_stencil_export = request(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    image_load_store_lod = request(VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME);
    if (!amd_off.shaderext) {
        amd_gcn_shader = request(VK_AMD_GCN_SHADER_EXTENSION_NAME);
        amd_shader_trinary_minmax = request(VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME);
    }
    nv_framebuffer_mixed_samples = request(VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME);
    if (!amd_off.mixed) {
        amd_mixed_attachment_samples = request(VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME);
    }
    shader_atomic_float = request(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    shader_atomic_float2 = request(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    if (shader_atomic_float2) {
        shader_atomic_float2_features =
            reported.get<vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT>();
        shader_atomic_float2_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- shaderBufferFloat32AtomicMinMax: {}",
                 u32(shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax));
        LOG_INFO(Render_Vulkan, "- shaderImageFloat32AtomicMinMax: {}",
                 u32(shader_atomic_float2_features.shaderImageFloat32AtomicMinMax));
    }
    workgroup_memory_explicit_layout =
        request(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    if (workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features =
            reported.get<vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR>();
        workgroup_memory_explicit_layout_features.pNext = nullptr;
        const auto& w = workgroup_memory_explicit_layout_features;
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout: {}",
                 u32(w.workgroupMemoryExplicitLayout));
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 u32(w.workgroupMemoryExplicitLayoutScalarBlockLayout));
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 u32(w.workgroupMemoryExplicitLayout16BitAccess));
    }
    image_2d_view_of_3d = request(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
    if (image_2d_view_of_3d) {
        image_2d_view_of_3d_features =
            reported.get<vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT>();
        image_2d_view_of_3d_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- image2DViewOf3D: {}",
                 u32(image_2d_view_of_3d_features.image2DViewOf3D));
        LOG_INFO(Render_Vulkan, "- sampler2DViewOf3D: {}",
                 u32(image_2d_view_of_3d_features.sampler2DViewOf3D));
    }
    image_view_min_lod = request(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME);
    // Decides whether CollectPhysicalMemoryInfo and the usage and budget queries may put the
    // budget structure into their calls.
    memory_budget = request(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    compute_shader_derivatives = request("VK_KHR_compute_shader_derivatives", false);
    shader_clock = request(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    if (shader_clock) {
        shader_clock_features = reported.get<vk::PhysicalDeviceShaderClockFeaturesKHR>();
        shader_clock_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- shaderSubgroupClock: {}",
                 u32(shader_clock_features.shaderSubgroupClock));
    }
    // Both extensions are requested only under this switch, and the AMD shader info one only after
    // the executable properties were granted.
    if (Common::Switches::Flag("VELMORA_WAVE_STATS")) {
        pipeline_executable_properties =
            request(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
        if (pipeline_executable_properties) {
            pipeline_executable_properties_features =
                reported.get<vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR>();
            pipeline_executable_properties_features.pNext = nullptr;
            amd_shader_info = request(VK_AMD_SHADER_INFO_EXTENSION_NAME);
        }
    }

    // Queue families.
    const auto families = physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        LOG_CRITICAL(Render_Vulkan, "Physical device reported no queues.");
        return false;
    }
    bool found_graphics = false;
    // The loop does not stop at the first match, so with several graphics families the last one is
    // kept.
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            queue_family_index = i;
            found_graphics = true;
        }
    }
    if (!found_graphics) {
        LOG_CRITICAL(Render_Vulkan, "Unable to find graphics and/or present queues.");
        return false;
    }
    // Sparse binding stays on the graphics family when that supports it; otherwise the first
    // family that does and has a queue is taken. If there is none, bind_family still names the
    // graphics family, so bind_queue can be fetched in any case.
    u32 bind_family = queue_family_index;
    bool found_sparse =
        static_cast<bool>(families[queue_family_index].queueFlags &
                          vk::QueueFlagBits::eSparseBinding);
    if (!found_sparse) {
        for (u32 i = 0; i < families.size(); ++i) {
            if (families[i].queueCount > 0 &&
                (families[i].queueFlags & vk::QueueFlagBits::eSparseBinding)) {
                bind_family = i;
                found_sparse = true;
                break;
            }
        }
    }
    if (!found_sparse) {
        LOG_WARNING(Render_Vulkan,
                    "Device has no sparse binding queue; using non-sparse buffer arenas.");
    }
    // Sparse arenas need a queue to bind on and both feature bits. If one of the three is missing
    // the flag is off and device creation goes on.
    sparse_buffer_arenas = found_sparse && features.sparseBinding && features.sparseResidencyBuffer;
    if (!sparse_buffer_arenas) {
        LOG_WARNING(Render_Vulkan,
                    "Sparse buffer residency unavailable (queue={}, sparseBinding={}, "
                    "sparseResidencyBuffer={}); using non-sparse buffer arenas.",
                    found_sparse, bool(features.sparseBinding),
                    bool(features.sparseResidencyBuffer));
    }
    const float priority = 1.0f;
    // Vulkan wants a queue family named only once in the create info. The second entry is
    // therefore counted only when the families differ; with one family for both,
    // queueCreateInfoCount below is 1.
    const std::array<vk::DeviceQueueCreateInfo, 2> queue_infos{{
        {.queueFamilyIndex = queue_family_index, .queueCount = 1, .pQueuePriorities = &priority},
        {.queueFamilyIndex = bind_family, .queueCount = 1, .pQueuePriorities = &priority},
    }};

    // Enabled features: the reported values of the ones the renderer uses, everything else off.
    vk::PhysicalDeviceFeatures core{};
// Copies the reported value where true might seem simpler: asking for a feature the device lacks
// makes device creation fail, whereas a copied false just leaves it off.
#define COPY_FEATURE(name) core.name = features.name
    COPY_FEATURE(robustBufferAccess);
    COPY_FEATURE(imageCubeArray);
    COPY_FEATURE(independentBlend);
    COPY_FEATURE(geometryShader);
    COPY_FEATURE(tessellationShader);
    COPY_FEATURE(sampleRateShading);
    COPY_FEATURE(dualSrcBlend);
    COPY_FEATURE(logicOp);
    COPY_FEATURE(multiDrawIndirect);
    COPY_FEATURE(depthClamp);
    COPY_FEATURE(depthBiasClamp);
    COPY_FEATURE(fillModeNonSolid);
    COPY_FEATURE(depthBounds);
    COPY_FEATURE(wideLines);
    COPY_FEATURE(multiViewport);
    COPY_FEATURE(samplerAnisotropy);
    COPY_FEATURE(vertexPipelineStoresAndAtomics);
    COPY_FEATURE(fragmentStoresAndAtomics);
    COPY_FEATURE(shaderImageGatherExtended);
    COPY_FEATURE(shaderStorageImageExtendedFormats);
    COPY_FEATURE(shaderStorageImageMultisample);
    COPY_FEATURE(shaderStorageImageWriteWithoutFormat);
    COPY_FEATURE(shaderClipDistance);
    COPY_FEATURE(shaderFloat64);
    COPY_FEATURE(shaderInt64);
    COPY_FEATURE(shaderInt16);
    COPY_FEATURE(sparseBinding);
    COPY_FEATURE(sparseResidencyBuffer);
#undef COPY_FEATURE

    // The core features travel on the pNext chain, so pEnabledFeatures in the create info stays
    // null, as Vulkan requires in that case.
    vk::PhysicalDeviceFeatures2 features2{.features = core};
    vk::PhysicalDeviceVulkan11Features enable11{
        .storageBuffer16BitAccess = vk11.storageBuffer16BitAccess,
        .shaderDrawParameters = vk11.shaderDrawParameters,
    };
    const auto& r12 = vk12_features;
    vk::PhysicalDeviceVulkan12Features enable12{
        .samplerMirrorClampToEdge = r12.samplerMirrorClampToEdge,
        .drawIndirectCount = r12.drawIndirectCount,
        .storageBuffer8BitAccess = r12.storageBuffer8BitAccess,
        .shaderBufferInt64Atomics = r12.shaderBufferInt64Atomics,
        .shaderSharedInt64Atomics = r12.shaderSharedInt64Atomics,
        .shaderFloat16 = r12.shaderFloat16,
        .shaderInt8 = r12.shaderInt8,
        .scalarBlockLayout = r12.scalarBlockLayout,
        .uniformBufferStandardLayout = r12.uniformBufferStandardLayout,
        .separateDepthStencilLayouts = r12.separateDepthStencilLayouts,
        .hostQueryReset = r12.hostQueryReset,
        .timelineSemaphore = r12.timelineSemaphore,
        .bufferDeviceAddress = r12.bufferDeviceAddress,
        .shaderOutputLayer = r12.shaderOutputLayer,
    };
    const auto& r13 = vk13_features;
    vk::PhysicalDeviceVulkan13Features enable13{
        .robustImageAccess = r13.robustImageAccess,
        .shaderDemoteToHelperInvocation = r13.shaderDemoteToHelperInvocation,
        .subgroupSizeControl = r13.subgroupSizeControl,
        .synchronization2 = r13.synchronization2,
        .dynamicRendering = r13.dynamicRendering,
        .shaderIntegerDotProduct = r13.shaderIntegerDotProduct,
        .maintenance4 = r13.maintenance4,
    };
    // From here on structures are prepared whether or not their extension was granted. The link
    // calls below decide which of them reach the driver, since a structure of an extension that is
    // not enabled does not belong on the chain.
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT enable_border{
        .customBorderColors = true, .customBorderColorWithoutFormat = true};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT enable_eds3{
        .extendedDynamicState3ColorWriteMask =
            dynamic_state3_features.extendedDynamicState3ColorWriteMask};
    vk::PhysicalDeviceDepthClipControlFeaturesEXT enable_clip_control{.depthClipControl = true};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT enable_clip_enable{.depthClipEnable = true};
    vk::PhysicalDeviceRobustness2FeaturesEXT enable_robustness2{
        .robustBufferAccess2 = true, .robustImageAccess2 = true, .nullDescriptor = true};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT enable_vertex_input{
        .vertexInputDynamicState = true};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT enable_list_restart{
        .primitiveTopologyListRestart = list_restart_features.primitiveTopologyListRestart,
        .primitiveTopologyPatchListRestart =
            list_restart_features.primitiveTopologyPatchListRestart};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR enable_barycentric{
        .fragmentShaderBarycentric = true};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT enable_provoking{.provokingVertexLast = true};
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT enable_divisor{
        .vertexAttributeInstanceRateDivisor = true};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT enable_atomic_float2{
        .shaderBufferFloat32AtomicMinMax =
            shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax,
        .shaderImageFloat32AtomicMinMax =
            shader_atomic_float2_features.shaderImageFloat32AtomicMinMax};
    const auto& wml = workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR enable_workgroup{
        .workgroupMemoryExplicitLayout = wml.workgroupMemoryExplicitLayout,
        .workgroupMemoryExplicitLayoutScalarBlockLayout =
            wml.workgroupMemoryExplicitLayoutScalarBlockLayout,
        .workgroupMemoryExplicitLayout16BitAccess = wml.workgroupMemoryExplicitLayout16BitAccess};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT enable_2d_of_3d{
        .image2DViewOf3D = image_2d_view_of_3d_features.image2DViewOf3D,
        .sampler2DViewOf3D = image_2d_view_of_3d_features.sampler2DViewOf3D};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT enable_min_lod{.minLod = true};
    vk::PhysicalDeviceShaderClockFeaturesKHR enable_clock{
        .shaderSubgroupClock = shader_clock_features.shaderSubgroupClock};
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR enable_exec_props{
        .pipelineExecutableInfo = pipeline_executable_properties_features.pipelineExecutableInfo};

    // tail points at the pNext slot to fill next. link writes the structure's address there and
    // moves tail into that structure, so an unwanted one leaves no gap: with border colour
    // granted, dynamic state 3 refused and clip control granted, the chain runs enable13,
    // enable_border, enable_clip_control. The chain consists of addresses of locals, so they must
    // stay in scope until createDeviceUnique.
    void** tail = &enable13.pNext;
    const auto link = [&tail](auto& structure, bool wanted) {
        if (wanted) {
            *tail = &structure;
            tail = &structure.pNext;
        }
    };
    // The fixed head of the chain. enable13.pNext is not assigned here because it is the first
    // slot link fills.
    features2.pNext = &enable11;
    enable11.pNext = &enable12;
    enable12.pNext = &enable13;
    link(enable_border, custom_border_color);
    link(enable_eds3, extended_dynamic_state3);
    link(enable_clip_control, depth_clip_control);
    link(enable_clip_enable, depth_clip_enable);
    link(enable_robustness2, true);
    link(enable_vertex_input, vertex_input_dynamic_state);
    link(enable_list_restart, list_restart);
    // The provider's names go through request as well, so one the device does not list is dropped
    // with a warning. Names have to be added before create_info reads enabled_count.
    if (ExtensionProvider* dlss = InstalledExtensionProvider()) {
        std::vector<const char*> dlss_extensions;
        dlss->AppendDeviceExtensions(*instance, physical_device, dlss_extensions);
        for (const char* name : dlss_extensions) {
            request(name);
        }
    }

    link(enable_barycentric, fragment_shader_barycentric);
    link(enable_provoking, provoking_vertex);
    link(enable_divisor, true);
    link(enable_atomic_float2, shader_atomic_float2);
    link(enable_workgroup, workgroup_memory_explicit_layout);
    link(enable_2d_of_3d, image_2d_view_of_3d);
    link(enable_min_lod, image_view_min_lod);
    link(enable_clock, shader_clock);
    link(enable_exec_props, pipeline_executable_properties);

    const vk::DeviceCreateInfo create_info{
        .pNext = &features2,
        .queueCreateInfoCount = bind_family == queue_family_index ? 1u : 2u,
        .pQueueCreateInfos = queue_infos.data(),
        .enabledExtensionCount = static_cast<u32>(enabled_count),
        .ppEnabledExtensionNames = enabled.data(),
    };
    // With exceptions turned off in vk_common.h the call hands back its result beside the handle,
    // so the handle is moved into device only after the check.
    auto [result, created] = physical_device.createDeviceUnique(create_info);
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(Render_Vulkan, "Failed to create device: {}", result);
        return false;
    }
    device = std::move(created);
    // Loads the entry points for this device into the process-wide dispatcher. The getQueue calls
    // below go through it, so this has to come first.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
    pipeline_binary = InitializePipelineBinaryCache(*device, pipeline_binary, pipeline_binary_key);
    // present_queue is the same queue as graphics_queue, and so is bind_queue when the families
    // match. Vulkan leaves the locking of a queue to the caller, so code that submits through
    // these members must treat equal handles as one queue.
    graphics_queue = device->getQueue(queue_family_index, 0);
    bind_queue = device->getQueue(bind_family, 0);
    present_queue = device->getQueue(queue_family_index, 0);
    CreateAllocator();
    // Comes after the dispatcher, the queues and the allocator, so the provider is handed a device
    // that is fully set up.
    if (ExtensionProvider* dlss = InstalledExtensionProvider()) {
        dlss->Initialize(*instance, physical_device, *device);
    }
    return true;
}

void Instance::CreateAllocator() {
    // enable12 turned bufferDeviceAddress on with this same reported value, so the allocator is
    // told what the device was created with.
    allocator = std::make_unique<MemoryAllocator>(physical_device, *device,
                                                  static_cast<bool>(vk12_features.bufferDeviceAddress));
}

// Asks the driver once for each host format the guest tables name and keeps the answer, so later
// format checks need no driver call. Several guest rows can share a host format; add skips the
// repeats.
void Instance::BuildFormatCache() {
    std::unordered_map<vk::Format, vk::FormatProperties3> cache;
    const auto add = [&](vk::Format format) {
        if (cache.contains(format)) {
            return;
        }
        vk::StructureChain<vk::FormatProperties2, vk::FormatProperties3> chain;
        // FormatProperties3 is chained in because it carries the 64-bit feature flags, the width
        // the table rows use.
        physical_device.getFormatProperties2(format, &chain.get<vk::FormatProperties2>());
        auto props = chain.get<vk::FormatProperties3>();
        props.pNext = nullptr;
        cache.emplace(format, props);
    };
    for (const auto& row : CorvaneToVK::SurfaceFormats()) {
        add(vk::Format(row.vk_format));
    }
    for (const auto& row : CorvaneToVK::DepthFormats()) {
        add(vk::Format(row.vk_format));
    }
    // These are looked up whether or not a table row names them. eD24UnormS8Uint, for one, is the
    // first replacement GetSupportedFormat tries for eD16UnormS8Uint, and a lookup outside the
    // cache asserts.
    for (const vk::Format format : {vk::Format::eA2R10G10B10UnormPack32,
                                    vk::Format::eB8G8R8A8Unorm, vk::Format::eB8G8R8A8Srgb,
                                    vk::Format::eD24UnormS8Uint}) {
        add(format);
    }
    format_properties = std::move(cache);
}

// Joins the optimal-tiling and the buffer features and leaves linear tiling out, so a flag counts
// as present when either of the two offers it. A format outside the cache asserts; one that is
// newly used has to be in the guest tables or in the extra list of BuildFormatCache.
vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    ASSERT_MSG(it != format_properties.end(), "Properties of format {} have not been queried.",
               format);
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    // Answered before the lookup, so an undefined format counts as supported whatever the flags.
    if (format == vk::Format::eUndefined) {
        return true;
    }
    // All requested bits must be there, not just one: asking for 0b0110 of a format that offers
    // 0b0011 leaves 0b0010, which is not equal to the request.
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

// Returns the format itself when it has the features, otherwise the first candidate that has them.
// For a format without candidates, or when none fits, the original comes back, so the return value
// alone does not prove support.
vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined || IsFormatSupported(format, flags)) {
        return format;
    }
    static constexpr std::array<vk::Format, 1> r8{vk::Format::eR8Unorm};
    static constexpr std::array<vk::Format, 1> r8g8{vk::Format::eR8G8Unorm};
    static constexpr std::array<vk::Format, 2> d16s8{vk::Format::eD24UnormS8Uint,
                                                     vk::Format::eD32SfloatS8Uint};
    std::span<const vk::Format> candidates;
    switch (format) {
    // The replacement for an sRGB format has the same channels and size, so texel data keeps its
    // layout, but the hardware no longer converts between sRGB and linear values.
    case vk::Format::eR8Srgb:
        candidates = r8;
        break;
    case vk::Format::eR8G8Srgb:
        candidates = r8g8;
        break;
    // Tried in the order of the array: 24-bit depth first, then 32-bit float, both with the 8-bit
    // stencil part kept.
    case vk::Format::eD16UnormS8Uint:
        candidates = d16s8;
        break;
    default:
        break;
    }
    for (const vk::Format candidate : candidates) {
        if (IsFormatSupported(candidate, flags)) {
            return candidate;
        }
    }
    return format;
}

// Prints flags as 0 or 1 and the budget in MiB, so 7 GiB shows as 7168. Entries that need an
// extension and its feature bits show 1 only when both are there. The line is meaningful once the
// device, the memory budget and the block texel probe are done.
std::string Instance::CapabilityLine() const {
    return fmt::format(
        "mixed_depth={} mixed_any={} stencil_export={} depth_clip={} depth_unrestricted={} "
        "dyn_state3={} dyn_cwrite={} vtx_dyn={} feedback_loop={} sparse={} block_texel={} "
        "img2d_of_3d={} min_lod={} pipeline_bin={} maint8={} budget_mb={}",
        u32(IsMixedDepthSamplesSupported()), u32(amd_mixed_attachment_samples),
        u32(shader_stencil_export), u32(depth_clip_control), u32(depth_range_unrestricted),
        u32(extended_dynamic_state3),
        u32(extended_dynamic_state3 &&
            dynamic_state3_features.extendedDynamicState3ColorWriteMask),
        u32(vertex_input_dynamic_state), u32(attachment_feedback_loop),
        u32(sparse_buffer_arenas), u32(block_texel_view),
        u32(image_2d_view_of_3d && image_2d_view_of_3d_features.image2DViewOf3D &&
            image_2d_view_of_3d_features.sampler2DViewOf3D),
        u32(image_view_min_lod), u32(pipeline_binary), u32(maintenance8),
        total_memory_budget >> 20);
}

// Finds out whether compressed images can be viewed texel block by texel block, using one BC1
// sampled 2D image as the sample case, then reports the guest formats the device covers only in
// part.
void Instance::CollectImageFormatInfo() {
    const vk::PhysicalDeviceImageFormatInfo2 probe{
        .format = vk::Format::eBc1RgbaUnormBlock,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
        .flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible,
    };
    VkImageFormatProperties2 probe_props{};
    probe_props.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    // Only the status matters: the driver answers a combination it cannot create with an error
    // code, and probe_props is not read afterwards.
    block_texel_view =
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceImageFormatProperties2(
            physical_device, reinterpret_cast<const VkPhysicalDeviceImageFormatInfo2*>(&probe),
            &probe_props) == VK_SUCCESS;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}", YesNo(block_texel_view));

    // Logs a guest format whose host format lacks features the guest needs of it.
    const auto report_missing = [this](u32 vk_format, u64 flags, std::string_view what,
                                       std::string_view trace_what, u32 first, u32 second) {
        const auto format = static_cast<vk::Format>(vk_format);
        if (format == vk::Format::eUndefined) {
            return;
        }
        const vk::FormatFeatureFlags2 required{flags};
        // The required bits the format does not offer: 0b0110 required and 0b0011 offered leaves
        // 0b0100. An empty rest means there is nothing to report.
        const vk::FormatFeatureFlags2 missing = required & ~GetFormatFeatureFlags(format);
        if (!missing) {
            return;
        }
        // The patterns arrive as run-time strings, so fmt::runtime is needed to get past the
        // compile-time check, and each pattern has to suit the two numbers passed with it. The
        // finding is only logged and traced; the format stays in use.
        LOG_WARNING(Render_Vulkan, "{} is not fully supported (vk_format={}, missing features={})",
                    fmt::format(fmt::runtime(what), first, second), format, missing);
        RenderTrace::AddUnsupportedFormat(
            fmt::format("{} vk={} missing={}", fmt::format(fmt::runtime(trace_what), first, second),
                        format, missing));
    };
    for (const auto& row : CorvaneToVK::SurfaceFormats()) {
        report_missing(row.vk_format, row.flags, "Surface format data_format={}, number_format={}",
                       "surface dfmt={} nfmt={}", row.data_format, row.number_format);
    }
    for (const auto& row : CorvaneToVK::DepthFormats()) {
        report_missing(row.vk_format, row.flags, "Depth format z_format={}, stencil_format={}",
                       "depth z={} st={}", row.z_format, row.stencil_format);
    }
    const std::string caps = CapabilityLine();
    PrintLine(fmt::format("GPU caps: {}\n", caps));
    // The device line was already handed over by CollectDeviceParameters, so only the capability
    // text is passed here.
    RenderTrace::SetGpuInfo({}, caps);
}

// Chooses the heaps that count as the device's memory, keeps their indices for the later usage
// queries and sums them up for ComputeMemoryBudget.
void Instance::CollectPhysicalMemoryInfo() {
    vk::StructureChain<vk::PhysicalDeviceMemoryProperties2,
                       vk::PhysicalDeviceMemoryBudgetPropertiesEXT>
        chain;
    // The budget structure belongs in the query only with its extension enabled, so it is taken
    // off the chain otherwise. Its storage remains, and the loop reads it only under
    // memory_budget.
    if (!memory_budget) {
        chain.unlink<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    }
    physical_device.getMemoryProperties2(&chain.get<vk::PhysicalDeviceMemoryProperties2>());
    const auto& memory = chain.get<vk::PhysicalDeviceMemoryProperties2>().memoryProperties;
    const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    const bool integrated = properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    valid_heaps.clear();
    u64 total = 0;
    u64 usage = 0;
    u64 device_local = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        const bool local =
            static_cast<bool>(memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal);
        // A device that is not integrated counts only its own heaps. On an integrated one system
        // memory is usable as well, so every heap counts, while device_local still sums just the
        // local ones.
        if (!integrated && !local) {
            continue;
        }
        valid_heaps.push_back(i);
        if (local) {
            device_local += memory.memoryHeaps[i].size;
        }
        // Driver budgets take the place of heap sizes when they can be had; otherwise usage stays
        // 0. For a discrete card with an 8 GiB local and a 16 GiB system heap and no extension,
        // total is 8 GiB and the final budget 7 GiB.
        if (memory_budget) {
            usage += budget.heapUsage[i];
            total += budget.heapBudget[i];
        } else {
            total += memory.memoryHeaps[i].size;
        }
    }
    total_memory_budget = ComputeMemoryBudget(integrated, total, usage, device_local);
}

// A result of 0 can also mean that the budget extension is not enabled, so callers cannot take it
// as proof that no memory is in use.
u64 Instance::GetDeviceMemoryUsage() const {
    return SumBudgetHeaps(physical_device, memory_budget, valid_heaps, false);
}

// This is the driver's present figure without any reserve taken off, unlike total_memory_budget,
// which ComputeMemoryBudget worked out once during construction.
u64 Instance::GetDeviceMemoryBudgetNow() const {
    return SumBudgetHeaps(physical_device, memory_budget, valid_heaps, true);
}

// Only writes to the log: a failed query or an empty list changes nothing for the device. The two
// drivers tested first are left out before any tool query is made.
void Instance::CollectToolingInfo() const {
    if (driver_id == vk::DriverId::eAmdProprietary ||
        driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    std::vector<VkPhysicalDeviceToolProperties> tools;
    VkResult result;
    do {
        u32 count = 0;
        result = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceToolProperties(physical_device,
                                                                                 &count, nullptr);
        if (result != VK_SUCCESS) {
            break;
        }
        VkPhysicalDeviceToolProperties blank{};
        blank.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES;
        // Vulkan needs sType set in each element before the call that fills them. assign rewrites
        // the whole list, so a repeated round does not start from what the last one left behind.
        tools.assign(count, blank);
        result = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceToolProperties(
            physical_device, &count, tools.data());
        tools.resize(count);
    } while (result == VK_INCOMPLETE);
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Could not get Vulkan tool properties: {}", vk::Result(result));
        return;
    }
    for (const auto& tool : tools) {
        // The length limit keeps the scan inside the fixed-size name array.
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}",
                 std::string_view{tool.name, strnlen(tool.name, VK_MAX_EXTENSION_NAME_SIZE)});
    }
}

} // namespace Vulkan
