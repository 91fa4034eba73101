/* Portable FSR 3.1 upscale and frame-generation interface.
 *
 * Plain records that carry their own size, Vulkan handles and integer results: no kit type
 * crosses this interface. Every record is checked before the kit sees it; the layer owns the
 * intermediate images the kit expects from the application, and all work on one context is
 * serialised by the context's own lock.
 */
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps these functions exported even when the library is built with hidden symbols by default. */
#define FFX_VK_PORTABLE_API __attribute__((visibility("default")))

/* Zero is success and every failure is negative, so a caller can test the sign. MapKitCode and
   MapVulkanResult turn the kit's and Vulkan's own codes into these. */
typedef int32_t FfxVkPortableResult;
#define FFX_VK_PORTABLE_OK 0
#define FFX_VK_PORTABLE_ERROR_NULL_POINTER (-1)
#define FFX_VK_PORTABLE_ERROR_STRUCT_SIZE (-2)
/* The catch-all for Vulkan results: out of memory and unsupported features or formats have codes
   of their own, and whatever else is not VK_SUCCESS ends up here. */
#define FFX_VK_PORTABLE_ERROR_VULKAN (-3)
#define FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT (-4)
#define FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY (-5)
/* Also given when an owned image has a format the layer does not map, when a needed device call
   cannot be loaded, or when no memory type fits. */
#define FFX_VK_PORTABLE_ERROR_UNSUPPORTED (-6)
/* The catch-all for kit codes that MapKitCode does not list by name. */
#define FFX_VK_PORTABLE_ERROR_KIT (-7)

/* One bit per issue; a validator returns their OR, 0 meaning valid. */
typedef uint64_t FfxVkPortableValidationIssue;
/* Issues add up, so one mask can report several: a zero extent and a non-finite value together
   give 0x4 | 0x100 = 0x104. Test single bits rather than comparing the whole mask with one issue. */
#define FFX_VK_PORTABLE_ISSUE_NONE 0x0ull
#define FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE 0x1ull
#define FFX_VK_PORTABLE_ISSUE_NULL_HANDLE 0x2ull
#define FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT 0x4ull
#define FFX_VK_PORTABLE_ISSUE_RENDER_SIZE_EXCEEDS_MAXIMUM 0x8ull
#define FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE_EXCEEDS_MAXIMUM 0x10ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL 0x20ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT_UNDEFINED 0x40ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE 0x80ull
#define FFX_VK_PORTABLE_ISSUE_NON_FINITE_VALUE 0x100ull
#define FFX_VK_PORTABLE_ISSUE_FRAME_TIME 0x200ull
#define FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE 0x400ull
#define FFX_VK_PORTABLE_ISSUE_SHARPNESS 0x800ull
#define FFX_VK_PORTABLE_ISSUE_CAMERA 0x1000ull
#define FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT 0x2000ull
#define FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE 0x4000ull

/* Upscale creation flags; bits 0 to 6 are the kit's own upscaler flags. */
#define FFX_VK_PORTABLE_FLAG_HDR 0x1u
#define FFX_VK_PORTABLE_FLAG_DISPLAY_RESOLUTION_MOTION_VECTORS 0x2u
#define FFX_VK_PORTABLE_FLAG_MOTION_VECTORS_JITTERED 0x4u
#define FFX_VK_PORTABLE_FLAG_DEPTH_INVERTED 0x8u
#define FFX_VK_PORTABLE_FLAG_DEPTH_INFINITE 0x10u
#define FFX_VK_PORTABLE_FLAG_AUTO_EXPOSURE 0x20u
#define FFX_VK_PORTABLE_FLAG_DYNAMIC_RESOLUTION 0x40u
/* Bit 7 lies just past the kit's seven bits, so masking with 0x7F separates the kit's flags from
   this one. */
#define FFX_VK_PORTABLE_FLAG_DEBUG_CHECKING 0x80u

/* The state an image is in when the recorded work starts. */
#define FFX_VK_PORTABLE_STATE_UNDEFINED 0u
/* Stands for two kit states at once, copy source and compute read. */
#define FFX_VK_PORTABLE_STATE_GENERIC_READ 1u
#define FFX_VK_PORTABLE_STATE_COMPUTE_READ 2u
#define FFX_VK_PORTABLE_STATE_UNORDERED_ACCESS 3u
#define FFX_VK_PORTABLE_STATE_COPY_SOURCE 4u
#define FFX_VK_PORTABLE_STATE_COPY_DESTINATION 5u
#define FFX_VK_PORTABLE_STATE_COLOR_ATTACHMENT 6u
#define FFX_VK_PORTABLE_STATE_DEPTH_ATTACHMENT 7u
/* A state value outside this list is treated by KitState as the kit's common state, the same as
   UNDEFINED. */
#define FFX_VK_PORTABLE_STATE_PRESENT 8u

/* Plain width and height in pixels, passed by value inside the other records. */
typedef struct FfxVkPortableExtent2D {
    uint32_t width;
    uint32_t height;
} FfxVkPortableExtent2D;

/* A flag counts as set only when it equals 1. */
typedef struct FfxVkPortableDeviceInfo {
    /* The caller fills in the record's size before the call; it is how the layer tells that both
       sides agree on the layout. */
    uint32_t size;
    uint32_t reserved0;
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    /* Used to look up the image and memory calls by name for this device, both when an owned image
       is created and when it is destroyed. */
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
    /* Passed to the creation and the destruction of owned images alike. Vulkan demands compatible
       callbacks for both, so they must stay valid until the last owned image is gone. Null selects
       the driver's own allocator. */
    const VkAllocationCallbacks* allocation_callbacks;
    VkQueue queue;
    uint32_t queue_family_index;
    /* Must be 1 before owned images may use device-coherent memory types; Vulkan forbids
       allocating from those unless the feature is enabled on the device. */
    uint32_t device_coherent_memory;
    uint32_t shader_float16_int8;
    uint32_t subgroup_size_control;
    uint32_t reserved_flag;
    uint32_t synchronization2;
    uint32_t buffer_marker;
    uint32_t debug_utils;
    uint32_t descriptor_indexing;
    uint32_t acceleration_structure;
    uint32_t required_features_enabled;
    uint32_t reserved1;
} FfxVkPortableDeviceInfo;

/* A null image marks an optional image as absent. */
typedef struct FfxVkPortableImage {
    /* Four bytes of padding follow, because the handle after it needs 8-byte alignment. */
    uint32_t size;
    VkImage image;
    VkFormat format;
    FfxVkPortableExtent2D extent;
    /* The mip and layer counts, format, extent and usage are used to rebuild the Vulkan creation
       record from which the kit derives its description, so they must match how the image was
       really created. */
    uint32_t mip_levels;
    uint32_t array_layers;
    VkImageUsageFlags usage;
    VkImageAspectFlags aspect;
    /* One of the FFX_VK_PORTABLE_STATE values. UNDEFINED also marks the resource as having
       undefined contents for the kit. */
    uint32_t state;
} FfxVkPortableImage;

/* Filled by ffxVkPortableQueryDeviceCapabilities. The yes-or-no fields hold 0 or 1, and a field
   the query could not reach stays 0, so 0 can mean "not known" as well as "not supported". */
typedef struct FfxVkPortableDeviceCapabilities {
    /* Read and then written: the caller gives the size of its record, which must not be below the
       layer's, and the query replaces it with the layer's own. */
    uint32_t size;
    uint32_t api_version;
    uint32_t driver_version;
    uint32_t vendor_id;
    uint32_t device_id;
    /* From here on, the subgroup, shader, synchronisation and readiness fields stay 0 on a device
       below Vulkan 1.2; has_compute_queue and formats_supported are filled on older devices too. */
    uint32_t subgroup_size;
    uint32_t min_subgroup_size;
    uint32_t max_subgroup_size;
    uint32_t has_compute_queue;
    /* Set only when all the needed subgroup operations are present and they work in compute
       shaders. */
    uint32_t subgroup_operations;
    uint32_t subgroup_size_control;
    uint32_t compute_full_subgroups;
    uint32_t shader_float16;
    uint32_t shader_int8;
    uint32_t storage_buffer_8bit_access;
    uint32_t uniform_and_storage_buffer_8bit_access;
    uint32_t shader_integer_dot_product;
    uint32_t integer_dot_product_8bit_signed_accelerated;
    uint32_t timeline_semaphore;
    uint32_t synchronization2;
    /* One answer for the whole format list: a single format lacking a single needed feature makes
       it 0. */
    uint32_t formats_supported;
    /* Needs a compute queue, the subgroup operations, the formats, and storage image writes
       without a declared format. */
    uint32_t upscale_ready;
    /* The same conditions as upscale_ready with timeline semaphores added, so it is never 1 while
       upscale_ready is 0. */
    uint32_t upscale_ready_with_timeline;
    /* Worked out apart from upscale_ready: it does not look at the formats, so either can be 1
       without the other. */
    uint32_t int8_dot_product_ready;
} FfxVkPortableDeviceCapabilities;

/* The maxima are fixed here for the life of the context, while each dispatch names the sizes it
   really uses. */
typedef struct FfxVkPortableUpscaleCreateInfo {
    uint32_t size;
    uint32_t flags;
    FfxVkPortableExtent2D max_render_size;
    FfxVkPortableExtent2D max_upscale_size;
} FfxVkPortableUpscaleCreateInfo;

/* Images are held by value, so an optional one is left out by zeroing its record's handle, not by
   a null pointer. */
typedef struct FfxVkPortableUpscaleDispatchInfo {
    uint32_t size;
    VkCommandBuffer command_buffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motion_vectors;
    FfxVkPortableImage exposure;
    FfxVkPortableImage reactive;
    FfxVkPortableImage transparency_composition;
    FfxVkPortableImage output;
    float jitter[2];
    float motion_vector_scale[2];
    FfxVkPortableExtent2D render_size;
    FfxVkPortableExtent2D upscale_size;
    float frame_time_delta; /* milliseconds */
    float pre_exposure;
    float camera_near;
    float camera_far;
    float camera_fov_vertical; /* radians */
    float view_space_to_meters;
    float sharpness; /* 0 to 1 */
    uint32_t enable_sharpening;
    uint32_t reset;
    /* Brings the fields before frame_index to 424 bytes, a multiple of 8, so no hidden padding is
       needed in front of it. */
    uint32_t reserved0;
    uint64_t frame_index; /* the caller's; not read */
} FfxVkPortableUpscaleDispatchInfo;

/* The caller provides the record; both totals are 64-bit so that they can pass 4 GiB. */
typedef struct FfxVkPortableMemoryUsage {
    uint32_t size;
    uint32_t reserved0;
    uint64_t total_bytes;
    uint64_t aliasable_bytes;
} FfxVkPortableMemoryUsage;

typedef struct FfxVkPortableFrameGenerationCreateInfo {
    uint32_t size;
    uint32_t flags;
    FfxVkPortableExtent2D max_render_size;
    FfxVkPortableExtent2D display_size;
    VkFormat source_format;
    VkFormat output_format;
} FfxVkPortableFrameGenerationCreateInfo;

/* Transfer functions of the presented image. */
#define FFX_VK_PORTABLE_TRANSFER_SRGB 0u
#define FFX_VK_PORTABLE_TRANSFER_PQ 1u
#define FFX_VK_PORTABLE_TRANSFER_SCRGB 2u

/* Carries the depth, motion and camera data of one frame; the images to interpolate come with the
   later dispatch record, tied to this one by frame_id. */
typedef struct FfxVkPortableFrameGenerationPrepareInfo {
    uint32_t size;
    VkCommandBuffer command_buffer;
    FfxVkPortableImage depth;
    FfxVkPortableImage motion_vectors;
    FfxVkPortableExtent2D render_size;
    float jitter[2];
    float motion_vector_scale[2];
    float frame_time_delta; /* milliseconds */
    float camera_near;
    float camera_far;
    float camera_fov_vertical; /* radians */
    float view_space_to_meters;
    float min_luminance;
    float max_luminance;
    uint32_t transfer_function;
    float camera_position[3];
    float camera_up[3];
    float camera_right[3];
    float camera_forward[3];
    uint32_t reset;
    uint32_t reserved0;
    uint64_t frame_id;
} FfxVkPortableFrameGenerationPrepareInfo;

/* The offset is signed and the size unsigned, so x + width must be worked out in a wider type to
   avoid wrapping. */
typedef struct FfxVkPortableRect {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} FfxVkPortableRect;

/* Repeats the camera, luminance and timing values of the prepare record, so a caller fills both
   from the same frame's data. */
typedef struct FfxVkPortableFrameGenerationDispatchInfo {
    uint32_t size;
    VkCommandBuffer command_buffer;
    FfxVkPortableImage present_color;
    FfxVkPortableImage hudless_color;
    FfxVkPortableImage distortion_field;
    FfxVkPortableImage output;
    FfxVkPortableExtent2D display_size;
    FfxVkPortableRect interpolation_rect;
    float frame_time_delta;
    float camera_near;
    float camera_far;
    float camera_fov_vertical;
    float view_space_to_meters;
    float min_luminance;
    float max_luminance;
    uint32_t transfer_function;
    uint32_t reset;
    uint32_t reserved0;
    uint64_t frame_id; /* must equal the prepared frame's */
} FfxVkPortableFrameGenerationDispatchInfo;

/* Both contexts are opaque: callers hold only pointers and give them back to the matching destroy
   function. */
typedef struct FfxVkPortableUpscaleContext FfxVkPortableUpscaleContext;
typedef struct FfxVkPortableFrameGenerationContext FfxVkPortableFrameGenerationContext;

/* Needs only a physical device, so it can be asked before any logical device or context exists. VK
   success here means the query ran, not that upscaling will work; read the readiness fields for
   that. */
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(
    VkPhysicalDevice physical_device, FfxVkPortableDeviceCapabilities* capabilities);

/* Returns an issue mask, not a result code: any value other than 0 means a problem, and none is
   negative. */
FFX_VK_PORTABLE_API uint64_t
ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* create_info);
/* Takes the creation record as well, because the maximum sizes a dispatch is measured against are
   stored there. */
FFX_VK_PORTABLE_API uint64_t
ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* create_info,
                                         const FfxVkPortableUpscaleDispatchInfo* dispatch_info);
/* Static text, never null; a mask of several bits is "unknown". */
FFX_VK_PORTABLE_API const char* ffxVkPortableValidationIssueName(uint64_t issue);

/* The out pointer is null on every failure. */
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableUpscaleContextCreate(
    const FfxVkPortableDeviceInfo* device_info, const FfxVkPortableUpscaleCreateInfo* create_info,
    FfxVkPortableUpscaleContext** out_context);
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(
    FfxVkPortableUpscaleContext* context, FfxVkPortableMemoryUsage* usage);
/* The command buffer comes from the dispatch record, not from the context, so each call can record
   into a different one. */
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* dispatch_info);
FFX_VK_PORTABLE_API FfxVkPortableResult
ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context);

FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create_info);
FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create_info,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare_info);
FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create_info,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch_info);

/* Per frame: prepare once, then record dispatch once with the same frame_id. */
FFX_VK_PORTABLE_API FfxVkPortableResult
ffxVkPortableFrameGenerationContextCreate(const FfxVkPortableDeviceInfo* device_info,
                                          const FfxVkPortableFrameGenerationCreateInfo* create_info,
                                          FfxVkPortableFrameGenerationContext** out_context);
/* The interpolation source is passed beside the record because the prepare record has no field for
   it. */
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableFrameGenerationContextPrepare(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare_info,
    const FfxVkPortableImage* interpolation_source);
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch_info);
FFX_VK_PORTABLE_API FfxVkPortableResult
ffxVkPortableFrameGenerationContextDestroy(FfxVkPortableFrameGenerationContext* context);

#ifdef __cplusplus
} /* extern "C" */

/* The layout is part of the interface, and these checks pin it for C++ builds with 8-byte handles.
   Here 8 bytes of header, 48 of handles and pointers and twelve 4-byte fields make 104. */
static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
/* 4 + 4 of padding + 8 for the handle + 32 for the remaining eight 4-byte values = 48. */
static_assert(sizeof(FfxVkPortableImage) == 48);
static_assert(sizeof(FfxVkPortableDeviceCapabilities) == 96);
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);
/* 16 bytes up to the command buffer, 7 images of 48 = 336, then 80 bytes of parameters: 432.
   Changing FfxVkPortableImage therefore shifts this record and both frame-generation ones. */
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(sizeof(FfxVkPortableFrameGenerationCreateInfo) == 32);
static_assert(sizeof(FfxVkPortableFrameGenerationPrepareInfo) == 232);
static_assert(sizeof(FfxVkPortableFrameGenerationDispatchInfo) == 280);
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);
#endif
