/*
 * Gathers what start-up learns about the graphics driver into one long-lived object that other
 * code reads through const methods. Private steps fill the members: the physical device has to be
 * known before its formats can be queried, and both it and the logical device before the memory
 * allocator can be built. After that the getters return borrowed handles and references, so the
 * object must outlive whatever uses them. Each capability is a plain bool that starts as false,
 * and for some of them a full feature struct sits beside it for finer questions. Three of the free
 * functions take only plain values and so need no live device.
 */
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "gpu/shim/base/sdl_window.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace Vulkan {

// The driver's global pipeline-binary key; size 0 when none was obtained.
struct PipelineBinaryKey {
    // Number of leading bytes of key that are in use; the rest of the array carries no meaning.
    u32 key_size = 0;
    // 32 bytes is Vulkan's own upper limit for a pipeline binary key, so a key of any permitted
    // size fits.
    std::array<u8, 32> key{};
};

// Fills key and answers whether driver pipeline binaries can be used.
bool InitializePipelineBinaryCache(vk::Device device, bool supported, PipelineBinaryKey& key);

// Rank order of the automatic physical-device choice: true when a comes before b.
bool PhysicalDeviceRanksBefore(const vk::PhysicalDeviceProperties& a_props,
                               const vk::PhysicalDeviceMemoryProperties& a_memory,
                               const vk::PhysicalDeviceProperties& b_props,
                               const vk::PhysicalDeviceMemoryProperties& b_memory);

// Start-up budget from the heaps counted (integrated: every heap; else device-local only).
u64 ComputeMemoryBudget(bool integrated, u64 total, u64 usage, u64 device_local);

// Driver version text by driver id.
std::string FormatDriverVersion(u32 driver_id, u32 driver_version);

// The Vulkan instance, the chosen physical device, the logical device with its queues, the
// capability facts, the format cache and the memory allocator. Read-only after construction.
class Instance {
public:
    // The overloads are told apart by argument types alone. (0, true) matches the s32 constructor
    // exactly and (true, false) the one that stops at the device list, while an unsigned index as
    // first of two arguments converts equally well to both and does not compile. Keep indices as
    // s32.
    Instance(const Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
             bool enable_crash_diagnostic);
    Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
             bool enable_validation, bool enable_crash_diagnostic);
    // Headless, with a device.
    Instance(s32 physical_device_index, bool enable_validation);
    // Headless instance and device list only.
    Instance(bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();
    // The unique handles below have one owner. Deleting the copy operations also suppresses the
    // implicit moves, so an Instance stays at one address and references from the getters hold for
    // its whole life.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Dereferencing a unique handle yields the raw handle without giving up ownership; callers
    // must not destroy it.
    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    // Borrowed like the instance handle. Where no logical device was created this reads as a null
    // handle, so check it before passing it to Vulkan.
    vk::Device GetDevice() const {
        return *device;
    }
    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    vk::Queue GetBindQueue() const {
        return bind_queue;
    }
    // One family index is kept beside the three queue handles; there is no separate index for
    // present or bind.
    u32 GetQueueFamilyIndex() const {
        return queue_family_index;
    }
    // Call this only once the allocator exists: with an empty unique_ptr the dereference is
    // undefined, unlike the null handle from GetDevice. The method is const yet returns a mutable
    // reference, because a unique_ptr does not pass its constness on, so holders of a const
    // Instance can still allocate.
    MemoryAllocator& GetAllocator() const {
        return *allocator;
    }
    const vk::PhysicalDeviceProperties& GetProperties() const {
        return properties;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    const vk::PhysicalDeviceVulkan11Properties& GetVk11Properties() const {
        return vk11_props;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const {
        return vk12_props;
    }
    const vk::PhysicalDeviceVulkan13Properties& GetVk13Properties() const {
        return vk13_props;
    }
    const vk::PhysicalDevicePushDescriptorPropertiesKHR& GetPushDescriptorProperties() const {
        return push_descriptor_props;
    }
    // The feature structs answer per-bit questions. Where a matching Is...Supported method exists,
    // that one gives a single yes or no for the whole capability.
    const vk::PhysicalDeviceFeatures& GetFeatures() const {
        return features;
    }
    const vk::PhysicalDeviceVulkan12Features& GetVk12Features() const {
        return vk12_features;
    }
    const vk::PhysicalDeviceVulkan13Features& GetVk13Features() const {
        return vk13_features;
    }
    // Holds one bit per dynamic state, so IsExtendedDynamicState3Supported alone does not tell
    // which individual states may be set dynamically.
    const vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT& GetDynamicState3Features() const {
        return dynamic_state3_features;
    }
    const vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT& GetShaderAtomicFloat2Features() const {
        return shader_atomic_float2_features;
    }
    const vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR&
    GetWorkgroupMemoryExplicitLayoutFeatures() const {
        return workgroup_memory_explicit_layout_features;
    }
    const vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT& GetImage2DViewOf3DFeatures() const {
        return image_2d_view_of_3d_features;
    }
    const vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT&
    GetListRestartFeatures() const {
        return list_restart_features;
    }
    const vk::PhysicalDeviceShaderClockFeaturesKHR& GetShaderClockFeatures() const {
        return shader_clock_features;
    }
    const vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV&
    GetComputeShaderDerivativesFeatures() const {
        return compute_shader_derivatives_features;
    }
    const vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR&
    GetPipelineExecutablePropertiesFeatures() const {
        return pipeline_executable_properties_features;
    }
    vk::DriverId GetDriverID() const {
        return driver_id;
    }
    const std::string& GetDriverName() const {
        return driver_name;
    }
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const {
        return physical_devices;
    }
    const std::vector<std::string>& GetAvailableExtensions() const {
        return available_extensions;
    }
    const PipelineBinaryKey& GetPipelineBinaryKey() const {
        return pipeline_binary_key;
    }
    // Returns a stored number that does not move with memory pressure; GetDeviceMemoryBudgetNow is
    // the live counterpart.
    u64 GetTotalMemoryBudget() const {
        return total_memory_budget;
    }
    const std::vector<u64>& GetValidHeaps() const {
        return valid_heaps;
    }

// Pastes Name into the method name: (DepthClipEnable, depth_clip_enable) becomes
// IsDepthClipEnableSupported() returning depth_clip_enable. The members may be declared further
// down because method bodies are compiled against the complete class.
#define VELMORA_VK_FLAG_ACCESSOR(Name, member)                                                 \
    bool Is##Name##Supported() const {                                                         \
        return member;                                                                         \
    }
    // A new capability needs a bool member with a false default and one line in this list. A
    // misspelt member name fails to compile; a misspelt Name just makes a differently named
    // method.
    VELMORA_VK_FLAG_ACCESSOR(CustomBorderColor, custom_border_color)
    VELMORA_VK_FLAG_ACCESSOR(FragmentShaderBarycentric, fragment_shader_barycentric)
    VELMORA_VK_FLAG_ACCESSOR(AmdShaderExplicitVertexParameter,
                             amd_shader_explicit_vertex_parameter)
    VELMORA_VK_FLAG_ACCESSOR(DepthClipControl, depth_clip_control)
    VELMORA_VK_FLAG_ACCESSOR(DepthClipEnable, depth_clip_enable)
    VELMORA_VK_FLAG_ACCESSOR(ExtendedDynamicState3, extended_dynamic_state3)
    VELMORA_VK_FLAG_ACCESSOR(DepthRangeUnrestricted, depth_range_unrestricted)
    VELMORA_VK_FLAG_ACCESSOR(VertexInputDynamicState, vertex_input_dynamic_state)
    VELMORA_VK_FLAG_ACCESSOR(ListRestart, list_restart)
    VELMORA_VK_FLAG_ACCESSOR(ProvokingVertex, provoking_vertex)
    VELMORA_VK_FLAG_ACCESSOR(ShaderStencilExport, shader_stencil_export)
    VELMORA_VK_FLAG_ACCESSOR(ImageLoadStoreLod, image_load_store_lod)
    VELMORA_VK_FLAG_ACCESSOR(AmdGcnShader, amd_gcn_shader)
    VELMORA_VK_FLAG_ACCESSOR(AmdShaderTrinaryMinmax, amd_shader_trinary_minmax)
    VELMORA_VK_FLAG_ACCESSOR(NvFramebufferMixedSamples, nv_framebuffer_mixed_samples)
    VELMORA_VK_FLAG_ACCESSOR(AmdMixedAttachmentSamples, amd_mixed_attachment_samples)
    VELMORA_VK_FLAG_ACCESSOR(ShaderAtomicFloat, shader_atomic_float)
    VELMORA_VK_FLAG_ACCESSOR(ShaderAtomicFloat2, shader_atomic_float2)
    VELMORA_VK_FLAG_ACCESSOR(WorkgroupMemoryExplicitLayout, workgroup_memory_explicit_layout)
    VELMORA_VK_FLAG_ACCESSOR(Maintenance5, maintenance5)
    VELMORA_VK_FLAG_ACCESSOR(PipelineBinary, pipeline_binary)
    VELMORA_VK_FLAG_ACCESSOR(Maintenance8, maintenance8)
    VELMORA_VK_FLAG_ACCESSOR(AttachmentFeedbackLoop, attachment_feedback_loop)
    VELMORA_VK_FLAG_ACCESSOR(Image2DViewOf3D, image_2d_view_of_3d)
    VELMORA_VK_FLAG_ACCESSOR(ImageViewMinLod, image_view_min_lod)
    VELMORA_VK_FLAG_ACCESSOR(ShaderClock, shader_clock)
    VELMORA_VK_FLAG_ACCESSOR(PipelineExecutableProperties, pipeline_executable_properties)
    VELMORA_VK_FLAG_ACCESSOR(AmdShaderInfo, amd_shader_info)
    VELMORA_VK_FLAG_ACCESSOR(ComputeShaderDerivatives, compute_shader_derivatives)
    VELMORA_VK_FLAG_ACCESSOR(ShaderMixedFloatDotProduct, shader_mixed_float_dot_product)
    VELMORA_VK_FLAG_ACCESSOR(MemoryBudget, memory_budget)
    VELMORA_VK_FLAG_ACCESSOR(SparseBufferArenas, sparse_buffer_arenas)
    VELMORA_VK_FLAG_ACCESSOR(BlockTexelView, block_texel_view)
#undef VELMORA_VK_FLAG_ACCESSOR

    bool IsMixedDepthSamplesSupported() const {
        // Either extension is enough here. With the NV flag true and the AMD flag false this
        // answers true while IsMixedAnySamplesSupported answers false.
        return nv_framebuffer_mixed_samples || amd_mixed_attachment_samples;
    }
    // Stricter than the depth variant: the NV extension alone does not count.
    bool IsMixedAnySamplesSupported() const {
        return amd_mixed_attachment_samples;
    }

    // Format cache: optimal-tiling and buffer features of a format the tables can produce.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    // This and the other format queries are const, so they can read the cached format table but
    // cannot add an entry to it.
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    // The answer is a format, not a yes or no, so callers must carry on with the returned value
    // instead of the one they passed in.
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;

    // Live figures summed over the counted heaps; 0 without the budget extension.
    u64 GetDeviceMemoryUsage() const;
    // Can differ from one call to the next, so take one reading when several decisions must agree
    // with each other.
    u64 GetDeviceMemoryBudgetNow() const;

    // Drivers pack the version number in their own ways, which is why turning it into text takes
    // the driver id as well as the number.
    std::string GetDriverVersionName() const;
    // The "GPU caps:" text.
    std::string CapabilityLine() const;

private:
    void Construct(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic);
    void EnumerateDevices();
    // Format properties belong to a physical device, so the choice of device must be made first;
    // the logical device is not needed for them.
    void BuildFormatCache();
    void CollectDeviceParameters();
    // The one set-up step that reports its outcome through a return value; steps that use the
    // logical device depend on that answer.
    bool CreateDevice();
    // Must follow CreateDevice: the MemoryAllocator constructor takes both device handles and
    // reads the physical device's memory properties at once.
    void CreateAllocator();
    void CollectPhysicalMemoryInfo();
    void CollectImageFormatInfo();
    // Const, so unlike the steps above it cannot record anything in the members.
    void CollectToolingInfo() const;

    // Declaration order matters from here on. Members are destroyed in reverse, so the allocator
    // goes before the device, and the debug messenger and the device go before the instance they
    // were made from. Keep the instance first.
    vk::UniqueInstance instance;
    // A plain handle because Vulkan physical devices belong to the instance and are never
    // destroyed by the application.
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};
    vk::PhysicalDeviceVulkan11Properties vk11_props{};
    vk::PhysicalDeviceVulkan12Properties vk12_props{};
    vk::PhysicalDeviceVulkan13Properties vk13_props{};
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props{};
    vk::PhysicalDeviceFeatures features{};
    vk::PhysicalDeviceVulkan12Features vk12_features{};
    vk::PhysicalDeviceVulkan13Features vk13_features{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3_features{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features{};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV compute_shader_derivatives_features{};
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR
        pipeline_executable_properties_features{};
    // Zero until filled in, which matches no driver since Vulkan's driver ids start at 1.
    vk::DriverId driver_id{};
    // Created from the instance, so it has to stay below it in this list.
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string driver_name;
    // Frees its shared blocks through the device in its destructor, so it must stay declared after
    // device.
    std::unique_ptr<MemoryAllocator> allocator;
    // Queues are owned by the logical device; these handles are null until fetched and need no
    // destruction.
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue bind_queue;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    // An entry holds separate 64-bit feature masks for linear tiling, optimal tiling and buffers
    // of one format.
    std::unordered_map<vk::Format, vk::FormatProperties3> format_properties;
    // Zero is also a valid family index, so the default cannot be told apart from a real choice.
    u32 queue_family_index = 0;
    bool presentation = false; // the instance can make surfaces

    // False is the cautious default for every flag below: a capability that was not detected reads
    // as unsupported, and callers take their fallback path.
    bool custom_border_color = false;
    bool fragment_shader_barycentric = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool extended_dynamic_state3 = false;
    bool depth_range_unrestricted = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool maintenance5 = false;
    bool pipeline_binary = false;
    bool maintenance8 = false;
    bool attachment_feedback_loop = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool shader_clock = false;
    bool pipeline_executable_properties = false;
    bool amd_shader_info = false;
    bool compute_shader_derivatives = false;
    bool shader_mixed_float_dot_product = false;
    bool memory_budget = false;

    PipelineBinaryKey pipeline_binary_key{};
    bool block_texel_view = false;
    bool sparse_buffer_arenas = false;
    u64 total_memory_budget = 0;
    std::vector<u64> valid_heaps;
};

} // namespace Vulkan
