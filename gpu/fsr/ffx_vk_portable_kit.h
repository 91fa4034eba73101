/*
 * Sets out the plain records, numeric codes and function-pointer table through which work passes
 * from the portable layer to the kit. An Interface is built over a device and caller-supplied
 * scratch memory, then copied by value into the description each effect context is created from.
 * Once created, an effect reports the images it needs as ResourceDescription values, and these
 * come back wrapped as Resource values in each dispatch record. Upscaling, optical flow and frame
 * interpolation follow the same pattern with separate context types. The records check nothing
 * themselves, so sizes and ranges must be right before they are filled.
 */
#pragma once

// Our declarations of the FidelityFX kit's records and entry points, limited to what the
// portable layer uses. The layer reaches the kit only through one table of function pointers;
// the library ships none, so without an installed table every context creation is refused.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

namespace FfxKit {

using ErrorCode = std::int32_t;
inline constexpr ErrorCode kOk = 0;
// The failure codes have the top bit set, so as signed 32-bit values they are negative: 0x80000000
// becomes -2147483648. The cast makes that change of sign explicit.
inline constexpr ErrorCode kInvalidPointer = static_cast<ErrorCode>(0x80000000u);
inline constexpr ErrorCode kInvalidSize = static_cast<ErrorCode>(0x80000002u);
inline constexpr ErrorCode kOutOfMemory = static_cast<ErrorCode>(0x80000007u);
inline constexpr ErrorCode kIncompleteInterface = static_cast<ErrorCode>(0x80000008u);
inline constexpr ErrorCode kInvalidEnum = static_cast<ErrorCode>(0x80000009u);
inline constexpr ErrorCode kInvalidArgument = static_cast<ErrorCode>(0x8000000Au);
inline constexpr ErrorCode kOutOfRange = static_cast<ErrorCode>(0x8000000Bu);
inline constexpr ErrorCode kNullDevice = static_cast<ErrorCode>(0x8000000Cu);
inline constexpr ErrorCode kInsufficientMemory = static_cast<ErrorCode>(0x8000000Eu);

using Device = void*;
using CommandList = void*;

enum SurfaceFormat : std::uint32_t {
    // Zero, so a zero-initialised ResourceDescription has an unknown format until one is set.
    kSurfaceUnknown = 0,
    kSurfaceR32Uint = 1,
    kSurfaceR16G16Float = 2,
    kSurfaceR16G16Sint = 3,
    kSurfaceR32Float = 4,
};

// Resource description flags and usage bits.
inline constexpr std::uint32_t kResourceFlagUndefined = 0x2;
inline constexpr std::uint32_t kResourceUsageRenderTarget = 0x1;

// Resource states.
inline constexpr std::uint32_t kStateCommon = 0x1;
// States are single bits, not a running index, so an image state of the portable API has to go
// through KitState before it is stored in a Resource. Bits 0x8 and 0x40 have no name here.
inline constexpr std::uint32_t kStateUnorderedAccess = 0x2;
inline constexpr std::uint32_t kStateComputeRead = 0x4;
inline constexpr std::uint32_t kStateCopySource = 0x10;
inline constexpr std::uint32_t kStateCopyDestination = 0x20;
inline constexpr std::uint32_t kStatePresent = 0x80;
inline constexpr std::uint32_t kStateRenderTarget = 0x100;
inline constexpr std::uint32_t kStateDepthAttachment = 0x200;

struct Dimensions2D {
    std::uint32_t width;
    std::uint32_t height;
};

struct FloatCoords2D {
    float x;
    float y;
};

// All four fields are signed, so an unsigned extent above 2147483647 would turn negative when
// converted.
struct Rect2D {
    std::int32_t left;
    std::int32_t top;
    std::int32_t width;
    std::int32_t height;
};

// Travels both ways: the kit returns it for images the layer must make, and the layer passes it
// back by value when such an image is wrapped as a Resource.
struct ResourceDescription {
    std::uint32_t type;
    std::uint32_t format; // SurfaceFormat
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t depth;
    std::uint32_t mip_count;
    std::uint32_t flags;
    std::uint32_t usage;
};

// Counted in wchar_t elements, not bytes: 128 bytes where wchar_t has two bytes and 256 where it
// has four. The size of Resource, and of each record holding one, therefore differs between
// platforms.
inline constexpr std::size_t kResourceNameSize = 64;

// An all-zero resource is an absent input.
struct Resource {
    void* resource;
    ResourceDescription description;
    std::uint32_t state;
    wchar_t name[kResourceNameSize];
};

// The Vulkan device-context record handed to GetDeviceVK.
struct VkDeviceContext {
    VkDevice device;
    VkPhysicalDevice physical_device;
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
    // Nine four-byte switches follow the three pointer-sized members. On a 64-bit target that
    // makes 24 + 36 = 60 bytes, padded to 64.
    std::uint32_t device_coherent_memory;
    std::uint32_t shader_float16_int8;
    std::uint32_t subgroup_size_control;
    std::uint32_t reserved_flag;
    std::uint32_t synchronization2;
    std::uint32_t buffer_marker;
    std::uint32_t debug_utils;
    std::uint32_t descriptor_indexing;
    std::uint32_t acceleration_structure;
};

// Declared ahead because the function type below takes an Interface pointer while Interface itself
// has a field of that function type.
struct Interface;
using CreateBackendContextFunc = ErrorCode (*)(Interface* backend_interface,
                                               std::uint32_t* effect_context_id);

// Filled by GetInterfaceVK; the kit keeps its own state behind `state`.
struct Interface {
    // TrackedCreate replaces this entry in the Interface it is given. In the upscale half that is
    // the copy inside the context description, so the context's own BackendState keeps the kit's
    // original pointer.
    CreateBackendContextFunc create_backend_context;
    Device device;
    // Supplied by the caller of GetInterfaceVK, not by the kit. It has to stay allocated until the
    // contexts made over this interface are destroyed.
    void* scratch_buffer;
    std::size_t scratch_buffer_size;
    std::size_t max_contexts;
    void* state;
};

using MessageFunc = void (*)(std::uint32_t type, const wchar_t* message);
// Error is zero, so a message type cannot be tested as a flag bit and has to be compared by value.
inline constexpr std::uint32_t kMessageTypeError = 0;
inline constexpr std::uint32_t kMessageTypeWarning = 1;

struct EffectMemoryUsage {
    std::uint64_t total_usage_in_bytes;
    std::uint64_t aliasable_usage_in_bytes;
};

// Effect contexts are opaque storage the kit fills.
struct Fsr3UpscalerContext {
    // The kit receives only the address, so these 256 bytes must be enough for whatever it keeps
    // in place. The alignment of 8 lets it store pointers and 64-bit integers there.
    alignas(8) std::uint8_t data[256];
};
// Same layout as the upscaler's storage but a distinct type, so the compiler rejects an
// optical-flow context passed to an upscaler entry.
struct OpticalflowContext {
    alignas(8) std::uint8_t data[256];
};
struct FrameInterpolationContext {
    alignas(8) std::uint8_t data[256];
};

// Bit 8 lies above what a caller may set, since kMaxCreateFlags is 0xFF. It is reached only by
// translating the portable debug flag.
inline constexpr std::uint32_t kFsr3UpscalerDebugChecking = 0x100;

// The two sizes are upper limits for later dispatches, which may use smaller ones. The interface
// is held by value, so a change to it here leaves the source untouched.
struct Fsr3UpscalerContextDescription {
    std::uint32_t flags;
    Dimensions2D max_render_size;
    Dimensions2D max_upscale_size;
    MessageFunc message;
    Interface backend_interface;
};

// Filled by the kit after context creation. The layer makes one image for each description and
// hands all three to each dispatch.
struct Fsr3UpscalerSharedResourceDescriptions {
    ResourceDescription dilated_depth;
    ResourceDescription dilated_motion_vectors;
    ResourceDescription reconstructed_prev_nearest_depth;
};

// Holds ten Resource values, each with its name inline. With four-byte wchar_t on a 64-bit target
// one Resource takes 304 bytes, so the resources alone come to 3040 bytes, and the record is
// passed by pointer.
struct Fsr3UpscalerDispatchDescription {
    CommandList command_list;
    Resource color;
    Resource depth;
    Resource motion_vectors;
    Resource exposure;
    Resource reactive;
    Resource transparency_and_composition;
    Resource dilated_depth;
    Resource dilated_motion_vectors;
    Resource reconstructed_prev_nearest_depth;
    Resource output;
    FloatCoords2D jitter_offset;
    FloatCoords2D motion_vector_scale;
    Dimensions2D render_size;
    Dimensions2D upscale_size;
    bool enable_sharpening;
    float sharpness;
    float frame_time_delta;
    float pre_exposure;
    bool reset;
    float camera_near;
    float camera_far;
    // In radians: validation keeps it strictly between 0 and pi.
    float camera_fov_angle_vertical;
    float view_space_to_meters_factor;
    std::uint32_t flags;
};

// The interface comes first here but last in the upscaler's description. Designated initialisers
// must follow declaration order, so an initialiser list cannot be carried over from one to the
// other.
struct OpticalflowContextDescription {
    Interface backend_interface;
    std::uint32_t flags;
    Dimensions2D resolution;
};

struct OpticalflowSharedResourceDescriptions {
    ResourceDescription optical_flow_vector;
    ResourceDescription optical_flow_scd;
};

struct OpticalflowDispatchDescription {
    CommandList command_list;
    Resource color;
    Resource optical_flow_vector;
    Resource optical_flow_scd;
    bool reset;
    std::int32_t backbuffer_transfer_function;
    float min_max_luminance[2];
};

struct FrameInterpolationContextDescription {
    Interface backend_interface;
    std::uint32_t flags;
    Dimensions2D max_render_size;
    Dimensions2D display_size;
    // These two hold SurfaceFormat numbers, while the portable creation record holds VkFormat
    // values. GetSurfaceFormatVK translates between them, and the raw numbers are not
    // interchangeable.
    std::uint32_t back_buffer_format;                   // SurfaceFormat
    std::uint32_t previous_interpolation_source_format; // SurfaceFormat
};

struct FrameInterpolationSharedResourceDescriptions {
    ResourceDescription dilated_depth;
    ResourceDescription dilated_motion_vectors;
    ResourceDescription reconstructed_prev_depth;
};

struct FrameInterpolationPrepareDescription {
    std::uint32_t flags;
    CommandList command_list;
    Dimensions2D render_size;
    FloatCoords2D jitter_offset;
    FloatCoords2D motion_vector_scale;
    float frame_time_delta;
    float camera_near;
    float camera_far;
    float view_space_to_meters_factor;
    float camera_fov_angle_vertical;
    Resource depth;
    Resource motion_vectors;
    // The dispatch record carries the same field, so the prepare and dispatch steps of one frame
    // can be matched.
    std::uint64_t frame_id;
    Resource dilated_depth;
    Resource dilated_motion_vectors;
    Resource reconstructed_prev_depth;
    float camera_position[3];
    float camera_up[3];
    float camera_right[3];
    float camera_forward[3];
};

struct FrameInterpolationDispatchDescription {
    std::uint32_t flags;
    CommandList command_list;
    Dimensions2D display_size;
    Dimensions2D render_size;
    Resource current_back_buffer;
    Resource current_back_buffer_hudless;
    Resource output;
    Rect2D interpolation_rect;
    Resource optical_flow_vector;
    Resource optical_flow_scene_change_detection;
    Dimensions2D optical_flow_buffer_size;
    FloatCoords2D optical_flow_scale;
    std::int32_t optical_flow_block_size;
    float camera_near;
    float camera_far;
    float camera_fov_angle_vertical;
    float view_space_to_meters_factor;
    float frame_time_delta;
    bool reset;
    std::int32_t back_buffer_transfer_function;
    float min_max_luminance[2];
    std::uint64_t frame_id;
    Resource dilated_depth;
    Resource dilated_motion_vectors;
    Resource reconstructed_prev_depth;
    Resource distortion_field;
};

// Frame-interpolation creation flags.
inline constexpr std::uint32_t kFiDepthInverted = 0x1;
inline constexpr std::uint32_t kFiDepthInfinite = 0x2;
inline constexpr std::uint32_t kFiHdr = 0x8;
inline constexpr std::uint32_t kFiDisplayResolutionMotionVectors = 0x10;
inline constexpr std::uint32_t kFiJitteredMotionVectors = 0x20;
// Debug checking is 0x80 here but 0x100 for the upscaler, so flags have to be translated for each
// effect and not passed from one to the other.
inline constexpr std::uint32_t kFiDebugChecking = 0x80;

// Every kit entry the layer calls.
struct Table {
    // The size depends on max_contexts, so GetInterfaceVK has to be given the same count along
    // with a buffer of this size.
    std::size_t (*GetScratchMemorySizeVK)(VkPhysicalDevice physical_device,
                                          std::size_t max_contexts);
    Device (*GetDeviceVK)(VkDeviceContext* device_context);
    ErrorCode (*GetInterfaceVK)(Interface* backend_interface, Device device, void* scratch_buffer,
                                std::size_t scratch_buffer_size, std::size_t max_contexts);
    CommandList (*GetCommandListVK)(VkCommandBuffer command_buffer);
    // Needs the creation record as well as the handle, because Vulkan offers no way to read an
    // image's creation parameters back from it.
    ResourceDescription (*GetImageResourceDescriptionVK)(VkImage image,
                                                         const VkImageCreateInfo& create_info);
    // The state is one of the kit state bits above, not a VkImageLayout.
    Resource (*GetResourceVK)(void* vk_resource, ResourceDescription description,
                              const wchar_t* name, std::uint32_t state);
    std::uint32_t (*GetSurfaceFormatVK)(VkFormat format);

    ErrorCode (*Fsr3UpscalerContextCreate)(Fsr3UpscalerContext* context,
                                           const Fsr3UpscalerContextDescription* description);
    // Comes between creation and the first dispatch: it needs a created context, and the images it
    // describes must exist before that context can be dispatched.
    ErrorCode (*Fsr3UpscalerGetSharedResourceDescriptions)(
        Fsr3UpscalerContext* context, Fsr3UpscalerSharedResourceDescriptions* descriptions);
    ErrorCode (*Fsr3UpscalerContextDispatch)(Fsr3UpscalerContext* context,
                                             const Fsr3UpscalerDispatchDescription* description);
    ErrorCode (*Fsr3UpscalerContextGetGpuMemoryUsage)(Fsr3UpscalerContext* context,
                                                      EffectMemoryUsage* usage);
    ErrorCode (*Fsr3UpscalerContextDestroy)(Fsr3UpscalerContext* context);

    // Takes its description through a non-const pointer, as the frame-interpolation creation does,
    // so the caller needs a modifiable record. The upscaler's creation accepts a const one.
    ErrorCode (*OpticalflowContextCreate)(OpticalflowContext* context,
                                          OpticalflowContextDescription* description);
    ErrorCode (*OpticalflowGetSharedResourceDescriptions)(
        OpticalflowContext* context, OpticalflowSharedResourceDescriptions* descriptions);
    ErrorCode (*OpticalflowContextDispatch)(OpticalflowContext* context,
                                            const OpticalflowDispatchDescription* description);
    ErrorCode (*OpticalflowContextDestroy)(OpticalflowContext* context);

    ErrorCode (*FrameInterpolationContextCreate)(FrameInterpolationContext* context,
                                                 FrameInterpolationContextDescription* description);
    ErrorCode (*FrameInterpolationGetSharedResourceDescriptions)(
        FrameInterpolationContext* context,
        FrameInterpolationSharedResourceDescriptions* descriptions);
    ErrorCode (*FrameInterpolationPrepare)(FrameInterpolationContext* context,
                                           const FrameInterpolationPrepareDescription* description);
    ErrorCode (*FrameInterpolationDispatch)(
        FrameInterpolationContext* context,
        const FrameInterpolationDispatchDescription* description);
    ErrorCode (*FrameInterpolationContextDestroy)(FrameInterpolationContext* context);
};

// The table contexts are made with from now on; null (the shipped state) means no kit. A table
// with any entry missing counts as no kit. Contexts keep the table they were made with.
void Install(const Table* table);
// An upscale context stores this pointer and does not copy the table, so the table must outlive
// each context made with it, even after another one is installed.
const Table* Installed();

} // namespace FfxKit
