/*
 * Holds the parts that the portable layer's upscaling and frame generation can share. A table of
 * kit functions is installed once for the process; the helpers take such a table, translate
 * states, formats and error codes between Vulkan, the kit and the public interface, and build the
 * images and scratch memory that the layer owns. Creation helpers clear their output first and
 * fill it only on success, so a failed result can be passed to the matching release function. The
 * device capability query and the issue names stand apart and need no kit table.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/export.h"
#include "gpu/fsr/ffx_vk_portable_internal.h"

namespace FfxKit {
namespace {

// Points at the caller's table rather than a copy, so the table must outlive its use. Atomic, so
// that one thread may install while others read.
std::atomic<const Table*> g_table{nullptr};

// Tells whether every function pointer in the table is set, by viewing the record as an array of
// pointers. The entry count follows from the record's size, so a function added to Table is
// checked without an edit here.
bool Complete(const Table& table) {
    // The table is a plain record of function pointers and nothing else.
    using Entry = void (*)();
    static_assert(sizeof(Table) % sizeof(Entry) == 0);
    Entry entries[sizeof(Table) / sizeof(Entry)];
    // Copies the bytes instead of casting the pointer, which would break the language's aliasing
    // rules.
    std::memcpy(entries, &table, sizeof(Table));
    for (const Entry entry : entries) {
        if (entry == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace

// A null table or one with a single gap stores null, which also removes a table installed earlier.
// Readers of Installed can thus call any entry without testing it.
void Install(const Table* table) {
    g_table.store(table != nullptr && Complete(*table) ? table : nullptr);
}

// Null until a complete table is installed, so callers must test the result.
const Table* Installed() {
    return g_table.load();
}

} // namespace FfxKit

namespace FfxPortable {

// Folds the kit's many codes into the public few. Codes not listed, among them
// kIncompleteInterface from trackedCreateBackendContext, become the general kit error, so an
// unknown code is never taken for success.
FfxVkPortableResult MapKitCode(FfxKit::ErrorCode code) {
    switch (code) {
    case FfxKit::kOk:
        return FFX_VK_PORTABLE_OK;
    case FfxKit::kInvalidPointer:
    case FfxKit::kNullDevice:
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    case FfxKit::kInvalidSize:
    case FfxKit::kInvalidEnum:
    case FfxKit::kInvalidArgument:
    case FfxKit::kOutOfRange:
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    case FfxKit::kOutOfMemory:
    case FfxKit::kInsufficientMemory:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_VK_PORTABLE_ERROR_KIT;
    }
}

// Only VK_SUCCESS counts as success: Vulkan's positive status codes, such as VK_INCOMPLETE, fall
// to the default and are reported as errors too.
FfxVkPortableResult MapVulkanResult(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_VK_PORTABLE_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    default:
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
}

// Translates a public image state into the kit's state bits for GetResourceVK.
std::uint32_t KitState(std::uint32_t state) {
    switch (state) {
    case FFX_VK_PORTABLE_STATE_GENERIC_READ:
        // A generic read may be a copy or a shader read, so both bits are set.
        return FfxKit::kStateCopySource | FfxKit::kStateComputeRead;
    case FFX_VK_PORTABLE_STATE_COMPUTE_READ:
        return FfxKit::kStateComputeRead;
    case FFX_VK_PORTABLE_STATE_UNORDERED_ACCESS:
        return FfxKit::kStateUnorderedAccess;
    case FFX_VK_PORTABLE_STATE_COPY_SOURCE:
        return FfxKit::kStateCopySource;
    case FFX_VK_PORTABLE_STATE_COPY_DESTINATION:
        return FfxKit::kStateCopyDestination;
    case FFX_VK_PORTABLE_STATE_COLOR_ATTACHMENT:
        return FfxKit::kStateRenderTarget;
    case FFX_VK_PORTABLE_STATE_DEPTH_ATTACHMENT:
        return FfxKit::kStateDepthAttachment;
    case FFX_VK_PORTABLE_STATE_PRESENT:
        return FfxKit::kStatePresent;
    default:
        // Takes UNDEFINED and any unknown value. For UNDEFINED, ExternalResource also sets a flag
        // on the description, since this state alone does not say that the contents are undefined.
        return FfxKit::kStateCommon;
    }
}

namespace {

// The device-level calls needed to make and release an owned image, looked up afresh each time one
// is constructed.
struct DeviceCalls {
    PFN_vkCreateImage create_image;
    PFN_vkDestroyImage destroy_image;
    PFN_vkGetImageMemoryRequirements memory_requirements;
    PFN_vkAllocateMemory allocate_memory;
    PFN_vkFreeMemory free_memory;
    PFN_vkBindImageMemory bind_image_memory;

    explicit DeviceCalls(const FfxVkPortableDeviceInfo& info) {
        // A name the device does not know yields null, which is why creation asks Complete before
        // using any of them.
        const auto get = [&](const char* name) {
            return info.get_device_proc_addr(info.device, name);
        };
        create_image = reinterpret_cast<PFN_vkCreateImage>(get("vkCreateImage"));
        destroy_image = reinterpret_cast<PFN_vkDestroyImage>(get("vkDestroyImage"));
        memory_requirements =
            reinterpret_cast<PFN_vkGetImageMemoryRequirements>(get("vkGetImageMemoryRequirements"));
        allocate_memory = reinterpret_cast<PFN_vkAllocateMemory>(get("vkAllocateMemory"));
        free_memory = reinterpret_cast<PFN_vkFreeMemory>(get("vkFreeMemory"));
        bind_image_memory = reinterpret_cast<PFN_vkBindImageMemory>(get("vkBindImageMemory"));
    }

    bool Complete() const {
        return create_image && destroy_image && memory_requirements && allocate_memory &&
               free_memory && bind_image_memory;
    }
};

// Covers just the formats accepted for owned images; anything else gives VK_FORMAT_UNDEFINED,
// which CreateOwnedImage reports as unsupported.
VkFormat VulkanFormat(std::uint32_t surface_format) {
    switch (surface_format) {
    case FfxKit::kSurfaceR32Uint:
        return VK_FORMAT_R32_UINT;
    case FfxKit::kSurfaceR16G16Float:
        return VK_FORMAT_R16G16_SFLOAT;
    case FfxKit::kSurfaceR16G16Sint:
        return VK_FORMAT_R16G16_SINT;
    case FfxKit::kSurfaceR32Float:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

constexpr VkMemoryPropertyFlags kDeviceCoherentAmd = 0x40;

} // namespace

// Picks a memory type for an owned image: the first allowed device-local one, else the first
// allowed one, else UINT32_MAX. With type_bits 0b110, where type 1 is host memory and type 2
// device-local, type 1 is remembered and 2 is returned; if neither were device-local the answer
// would be 1.
std::uint32_t OwnedImageMemoryType(const VkPhysicalDeviceMemoryProperties& memory,
                                   std::uint32_t type_bits, bool device_coherent_allowed) {
    std::uint32_t chosen = UINT32_MAX;
    // The bound of 32 keeps the shift below inside the 32-bit mask.
    for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        // A device-coherent type is passed over unless the caller enabled that feature, even when
        // the image would accept it.
        const bool allowed = (type_bits & (1u << i)) != 0 &&
                             (device_coherent_allowed || !(flags & kDeviceCoherentAmd));
        if (!allowed) {
            continue;
        }
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            return i;
        }
        // Remembers the first fallback only; later ones must not replace it, as Vulkan lists
        // faster types first among otherwise equal ones.
        if (chosen == UINT32_MAX) {
            chosen = i;
        }
    }
    return chosen;
}

// Makes an image together with its own memory allocation. Each failure after the image exists
// undoes what was made so far, and out receives the handles only at the very end, so the caller
// never has to clean up after an error.
FfxVkPortableResult CreateOwnedImage(const FfxKit::ResourceDescription& description,
                                     const wchar_t* name, const FfxVkPortableDeviceInfo& device,
                                     OwnedImage& out) {
    out = {};
    const VkFormat format = VulkanFormat(description.format);
    if (format == VK_FORMAT_UNDEFINED) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    const DeviceCalls vk{device};
    if (!vk.Complete()) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    // Every owned image can be cleared or copied into, sampled and written by shaders; rendering
    // to it is added only when the description asks for it.
    VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (description.usage & FfxKit::kResourceUsageRenderTarget) {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = format;
    image_info.extent = VkExtent3D{description.width, description.height, 1};
    image_info.mipLevels = description.mip_count;
    // The image is always two-dimensional, so the description's depth becomes the number of array
    // layers.
    image_info.arrayLayers = description.depth;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = usage;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The contents start out undefined; OwnedResource can tell the kit so through its last
    // argument.
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    VkResult result =
        vk.create_image(device.device, &image_info, device.allocation_callbacks, &image);
    if (result != VK_SUCCESS) {
        return MapVulkanResult(result);
    }

    VkMemoryRequirements requirements{};
    vk.memory_requirements(device.device, image, &requirements);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device.physical_device, &memory);
    const std::uint32_t chosen = OwnedImageMemoryType(memory, requirements.memoryTypeBits,
                                                      device.device_coherent_memory == 1);
    if (chosen == UINT32_MAX) {
        vk.destroy_image(device.device, image, device.allocation_callbacks);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }

    VkMemoryAllocateInfo allocate_info{};

    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;

    // The driver's figure, which can exceed width times height times texel size because of tiling
    // and alignment.
    allocate_info.allocationSize = requirements.size;

    allocate_info.memoryTypeIndex = chosen;
    VkDeviceMemory bound = VK_NULL_HANDLE;
    result = vk.allocate_memory(device.device, &allocate_info, device.allocation_callbacks, &bound);
    if (result == VK_SUCCESS) {
        result = vk.bind_image_memory(device.device, image, bound, 0);
        // Only the memory is released here; the failed result then carries on into the shared
        // branch below, which destroys the image.
        if (result != VK_SUCCESS) {
            vk.free_memory(device.device, bound, device.allocation_callbacks);
        }
    }
    if (result != VK_SUCCESS) {
        vk.destroy_image(device.device, image, device.allocation_callbacks);
        return MapVulkanResult(result);
    }
    // From here on out owns both handles, and DestroyOwnedImage must release them.
    out = OwnedImage{image, bound, description, name};
    return FFX_VK_PORTABLE_OK;
}

// Releases whichever handles are set and clears the record, so an empty image or a second call
// does nothing. The device record must name the device and compatible callbacks used at creation,
// and the GPU must have finished with the image.
void DestroyOwnedImage(const FfxVkPortableDeviceInfo& device, OwnedImage& image) {
    if (image.image != VK_NULL_HANDLE || image.memory != VK_NULL_HANDLE) {
        const DeviceCalls vk{device};
        if (image.image != VK_NULL_HANDLE) {
            // The image goes before the memory it is bound to, so it never refers to freed memory.
            vk.destroy_image(device.device, image.image, device.allocation_callbacks);
        }
        if (image.memory != VK_NULL_HANDLE) {
            vk.free_memory(device.device, image.memory, device.allocation_callbacks);
        }
    }
    image = {};
}

// Describes a caller's image to the kit without taking ownership. The kit works from a creation
// record, which the layer no longer has for such an image, so one is rebuilt from the public
// fields.
FfxKit::Resource ExternalResource(const FfxKit::Table& kit, const FfxVkPortableImage& image,
                                  const wchar_t* name) {
    if (image.image == VK_NULL_HANDLE) {
        // An absent optional image becomes an empty resource, without calling the kit.
        return FfxKit::Resource{};
    }
    VkImageCreateInfo create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    create_info.imageType = VK_IMAGE_TYPE_2D;
    create_info.format = image.format;
    create_info.extent = VkExtent3D{image.extent.width, image.extent.height, 1};
    create_info.mipLevels = image.mip_levels;
    create_info.arrayLayers = image.array_layers;
    create_info.samples = VK_SAMPLE_COUNT_1_BIT;
    create_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    create_info.usage = image.usage;
    FfxKit::ResourceDescription description =
        kit.GetImageResourceDescriptionVK(image.image, create_info);
    // Added after the kit has built the description, since the creation record has no place for
    // it.
    if (image.state == FFX_VK_PORTABLE_STATE_UNDEFINED) {
        description.flags |= FfxKit::kResourceFlagUndefined;
    }
    return kit.GetResourceVK(reinterpret_cast<void*>(image.image), description, name,
                             KitState(image.state));
}

FfxKit::Resource OwnedResource(const FfxKit::Table& kit, const OwnedImage& image, bool undefined) {
    // Works on a copy, so marking the contents undefined for one use does not stick to the image
    // for later ones.
    FfxKit::ResourceDescription description = image.description;
    if (undefined) {
        description.flags |= FfxKit::kResourceFlagUndefined;
    }
    // Owned images are handed over in the unordered-access state, so recorded work has to leave
    // them in that state between uses.
    return kit.GetResourceVK(reinterpret_cast<void*>(image.image), description, image.name,
                             FfxKit::kStateUnorderedAccess);
}

// Allocates the kit's scratch memory and builds its Vulkan interface on top. On success the state
// owns the block and FreeBackendState releases it; on failure nothing is kept.
FfxVkPortableResult CreateBackendState(const FfxKit::Table& kit,
                                       const FfxVkPortableDeviceInfo& device, BackendState& out) {
    out = {};
    // The final 1 has to match the one given to GetInterfaceVK below, because the scratch size
    // depends on it.
    const std::size_t size = kit.GetScratchMemorySizeVK(device.physical_device, 1);
    if (size == 0) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    // The 31 extra bytes leave room to round the start up to 32. A block at 0x1008 is used from
    // 0x1020: 24 bytes are skipped and size bytes still fit. The memory comes zeroed.
    void* const scratch = std::calloc(size + 31, 1);
    if (scratch == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    // The kit wants its scratch memory 32-byte aligned.
    void* const aligned = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(scratch) + 31) &
                                                  ~std::uintptr_t{31});

    FfxKit::VkDeviceContext device_context{
        .device = device.device,
        .physical_device = device.physical_device,
        .get_device_proc_addr = device.get_device_proc_addr,
        .device_coherent_memory = device.device_coherent_memory,
        .shader_float16_int8 = device.shader_float16_int8,
        .subgroup_size_control = device.subgroup_size_control,
        .reserved_flag = device.reserved_flag,
        .synchronization2 = device.synchronization2,
        .buffer_marker = device.buffer_marker,
        .debug_utils = device.debug_utils,
        .descriptor_indexing = device.descriptor_indexing,
        .acceleration_structure = device.acceleration_structure,
    };
    const FfxKit::Device kit_device = kit.GetDeviceVK(&device_context);
    // Preset so that a null device takes the failure branch below and is reported as a null
    // pointer.
    FfxKit::ErrorCode code = FfxKit::kNullDevice;
    if (kit_device != nullptr) {
        code = kit.GetInterfaceVK(&out.interface, kit_device, aligned, size, 1);
    }
    if (code != FfxKit::kOk) {
        std::free(scratch);
        // The interface may have been partly filled before the failure and would point into the
        // freed block.
        out = {};
        return MapKitCode(code);
    }
    // Stores the address calloc returned, not the rounded one, because only that may be given to
    // free.
    out.scratch = scratch;
    out.scratch_size = size;
    return FFX_VK_PORTABLE_OK;
}

// The interface works inside this memory, so anything created through it must be destroyed first.
// A second call is harmless: the pointer is null by then.
void FreeBackendState(BackendState& state) {
    std::free(state.scratch);
    state = {};
}

// The callback below has no argument for the layer's own data, so it finds its tracker here. One
// pointer per thread keeps creations on different threads apart; it must be set on the thread that
// calls the kit.
constinit thread_local BackendCreateTracker* activeBackendCreateTracker = nullptr;

// Stands in for the kit's own context creation: it forwards to the saved function and notes
// success. The note tells whether a backend context came into being even if a later step of the
// creation fails.
FfxKit::ErrorCode trackedCreateBackendContext(FfxKit::Interface* backend_interface,
                                              std::uint32_t* effect_context_id) {
    BackendCreateTracker* const tracker = activeBackendCreateTracker;
    if (tracker == nullptr || tracker->saved == nullptr) {
        return FfxKit::kIncompleteInterface;
    }
    const FfxKit::ErrorCode result = tracker->saved(backend_interface, effect_context_id);
    // The mark is set on success and not cleared on failure, so one context created earlier still
    // counts.
    if (result == FfxKit::kOk) {
        tracker->created = true;
    }
    return result;
}

namespace {

// Wide text to UTF-8 by hand: a wide print would turn standard error wide-oriented, after
// which every narrow print to it is lost.
void AppendUtf8(std::string& out, const wchar_t* text) {
    // Needs a non-null text ending in a zero character.
    for (; *text != L'\0'; ++text) {
        // Going through an unsigned type turns a negative wchar_t into a huge value, which the
        // next test catches.
        auto c = static_cast<std::uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            // Values beyond Unicode and lone surrogates have no valid UTF-8 form, so the standard
            // replacement character takes their place.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: U+20AC gives 0xE2, 0x82, 0xAC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

} // namespace

// Receives the kit's messages and writes each as one line. Any type other than error is labelled a
// warning, and a null message still leaves a line behind.
void KitMessage(std::uint32_t type, const wchar_t* message) {
    std::string line =
        type == FfxKit::kMessageTypeError ? "portable FSR3 error: " : "portable FSR3 warning: ";
    AppendUtf8(line, message != nullptr ? message : L"(no message)");
    line += '\n';
    // The whole line goes out in one call, so messages from several threads do not mix within a
    // line.
    std::fputs(line.c_str(), stderr);
}

} // namespace FfxPortable

using namespace FfxPortable;

// Compares the whole value instead of testing bits, so a caller with a combined mask must ask once
// per set bit: 0x6 gives "unknown", while 0x2 and 0x4 each have a name.
VELMORA_EXPORT const char* ffxVkPortableValidationIssueName(std::uint64_t issue) {
    switch (issue) {
    case FFX_VK_PORTABLE_ISSUE_NONE:
        return "none";
    case FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE:
        return "struct size";
    case FFX_VK_PORTABLE_ISSUE_NULL_HANDLE:
        return "null handle";
    case FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT:
        return "zero extent";
    case FFX_VK_PORTABLE_ISSUE_RENDER_SIZE_EXCEEDS_MAXIMUM:
        return "render size exceeds maximum";
    case FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE_EXCEEDS_MAXIMUM:
        return "output size exceeds maximum";
    case FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL:
        return "resource too small";
    case FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT_UNDEFINED:
        return "resource format undefined";
    case FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE:
        return "resource usage";
    case FFX_VK_PORTABLE_ISSUE_NON_FINITE_VALUE:
        return "non-finite value";
    case FFX_VK_PORTABLE_ISSUE_FRAME_TIME:
        return "frame time";
    case FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE:
        return "pre-exposure";
    case FFX_VK_PORTABLE_ISSUE_SHARPNESS:
        return "sharpness";
    case FFX_VK_PORTABLE_ISSUE_CAMERA:
        return "camera";
    case FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT:
        return "interpolation rectangle";
    case FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE:
        return "luminance range";
    default:
        return "unknown";
    }
}

// Fills the record in two stages: identity, queues and formats for any device, then subgroup and
// feature data for Vulkan 1.2 and later. Missing support shows up as zeros in the record, not as
// an error code.
VELMORA_EXPORT FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(
    VkPhysicalDevice physical_device, FfxVkPortableDeviceCapabilities* capabilities) {
    if (physical_device == VK_NULL_HANDLE || capabilities == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    if (capabilities->size < kCapabilitiesSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    FfxVkPortableDeviceCapabilities& caps = *capabilities;
    // Cleared up front so that the early return for older devices leaves zeros rather than the
    // caller's old data. The size must be read before this line.
    caps = {};
    caps.size = kCapabilitiesSize;

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical_device, &properties);
    caps.api_version = properties.apiVersion;
    caps.driver_version = properties.driverVersion;
    caps.vendor_id = properties.vendorID;
    caps.device_id = properties.deviceID;

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
    // Asks for at least one element, because calloc with a count of zero may return null. If the
    // allocation fails, has_compute_queue stays 0 and so do all the readiness fields.
    auto* const families = static_cast<VkQueueFamilyProperties*>(
        std::calloc(family_count == 0 ? 1 : family_count, sizeof(VkQueueFamilyProperties)));
    if (families != nullptr) {
        vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families);
        for (std::uint32_t i = 0; i < family_count; ++i) {
            if (families[i].queueCount != 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
                caps.has_compute_queue = 1;
            }
        }
        std::free(families);
    }

    // A format with the feature bits it must offer for optimally tiled images.
    struct FormatNeed {
        VkFormat format;
        VkFormatFeatureFlags features;
    };
    static constexpr FormatNeed kFormats[] = {
        {VK_FORMAT_R8_UNORM, 0xC083},
        {VK_FORMAT_R8G8_UNORM, 0xC003},
        {VK_FORMAT_R8G8B8A8_UNORM, 0xC003},
        {VK_FORMAT_R16_SNORM, 0x8001},
        {VK_FORMAT_R16_SFLOAT, 0xC083},
        {VK_FORMAT_R16G16_SFLOAT, 0xC083},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 0xC083},
        {VK_FORMAT_R16G16_SINT, 0xC003},
        {VK_FORMAT_R32_SFLOAT, 0xC083},
        {VK_FORMAT_R32G32_SFLOAT, 0x8001},
        {VK_FORMAT_R32G32B32A32_SFLOAT, 0xC003},
        {VK_FORMAT_R32_UINT, 0xC007},
    };
    caps.formats_supported = 1;
    for (const FormatNeed& need : kFormats) {
        VkFormatProperties format{};
        vkGetPhysicalDeviceFormatProperties(physical_device, need.format, &format);
        // All needed bits have to be present, not just some: with 0xC003 needed and 0x8003
        // offered, the result is 0x8003, which differs, so the format fails.
        if ((format.optimalTilingFeatures & need.features) != need.features) {
            caps.formats_supported = 0;
            break;
        }
    }

    const std::uint32_t major = VK_API_VERSION_MAJOR(properties.apiVersion);
    const std::uint32_t minor = VK_API_VERSION_MINOR(properties.apiVersion);
    // The 1.2 feature record read below requires at least that version: 1.1 stops here, 1.2 goes
    // on. This is still a success, with formats_supported and the queue answer already filled in.
    if (major == 0 || (major == 1 && minor < 2)) {
        return FFX_VK_PORTABLE_OK;
    }

    // Each record points to the one before it, so a single query walks the chain and fills them
    // all. A record the driver does not recognise is skipped and keeps its zeros, which then read
    // as "not supported".
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceSubgroupSizeControlProperties size_control{};
    size_control.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES;
    size_control.pNext = &subgroup;
    VkPhysicalDeviceShaderIntegerDotProductProperties dot_product{};
    dot_product.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES;
    dot_product.pNext = &size_control;
    VkPhysicalDeviceProperties2 properties2{};
    properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties2.pNext = &dot_product;
    vkGetPhysicalDeviceProperties2(physical_device, &properties2);

    // A second chain built the same way, for features instead of properties. It reports what the
    // device can do, not what the caller has enabled.
    VkPhysicalDeviceVulkan12Features vk12{};
    vk12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceSynchronization2Features sync2{};
    sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
    sync2.pNext = &vk12;
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot_features{};
    dot_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES;
    dot_features.pNext = &sync2;
    VkPhysicalDeviceSubgroupSizeControlFeatures size_features{};
    size_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES;
    size_features.pNext = &dot_features;
    VkPhysicalDeviceFeatures2 features2{};
    features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features2.pNext = &size_features;
    vkGetPhysicalDeviceFeatures2(physical_device, &features2);

    // Every bit of this mask must be supported; the comparison below rejects a partial match.
    constexpr VkSubgroupFeatureFlags kNeededOperations = 0x9F;
    caps.subgroup_size = subgroup.subgroupSize;
    caps.min_subgroup_size = size_control.minSubgroupSize;
    caps.max_subgroup_size = size_control.maxSubgroupSize;
    caps.subgroup_operations =
        (subgroup.supportedOperations & kNeededOperations) == kNeededOperations &&
        (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT);
    caps.subgroup_size_control = size_features.subgroupSizeControl;
    caps.compute_full_subgroups = size_features.computeFullSubgroups;
    caps.shader_float16 = vk12.shaderFloat16;
    caps.shader_int8 = vk12.shaderInt8;
    caps.storage_buffer_8bit_access = vk12.storageBuffer8BitAccess;
    caps.uniform_and_storage_buffer_8bit_access = vk12.uniformAndStorageBuffer8BitAccess;
    caps.shader_integer_dot_product = dot_features.shaderIntegerDotProduct;
    caps.integer_dot_product_8bit_signed_accelerated =
        dot_product.integerDotProduct8BitSignedAccelerated;
    caps.timeline_semaphore = vk12.timelineSemaphore;
    caps.synchronization2 = sync2.synchronization2;

    // Without a compute queue the readiness fields keep the zeros from the start.
    if (caps.has_compute_queue == 1) {
        // The optional features, such as 16-bit floats and subgroup size control, are reported
        // above but do not count against readiness.
        caps.upscale_ready = caps.subgroup_operations && caps.formats_supported &&
                             features2.features.shaderStorageImageWriteWithoutFormat;
        caps.upscale_ready_with_timeline = caps.upscale_ready && caps.timeline_semaphore;
        // Independent of formats and storage writes: it gathers only what 8-bit dot-product
        // shaders need, including that the signed form is accelerated and not merely available.
        caps.int8_dot_product_ready =
            caps.subgroup_operations && caps.shader_int8 && caps.storage_buffer_8bit_access &&
            caps.uniform_and_storage_buffer_8bit_access && caps.shader_integer_dot_product &&
            caps.integer_dot_product_8bit_signed_accelerated;
    }
    return FFX_VK_PORTABLE_OK;
}
