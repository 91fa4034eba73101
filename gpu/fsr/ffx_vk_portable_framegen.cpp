/*
 * Generates in-between frames on Vulkan by driving two kit contexts, optical flow and frame
 * interpolation, through a function table. Creation validates its input, builds each context on
 * its own backend and allocates the images they share. For a frame, the caller first records a
 * prepare, which runs optical flow on the source image and hands depth and motion vectors to
 * interpolation, then a dispatch, which produces the output from those results. The shared images
 * carry data between the two steps, and a small frame record lets dispatch refuse input that does
 * not match the last successful prepare.
 */
#include <cstring>
#include <mutex>
#include <new>

#include "common/export.h"
#include "gpu/fsr/ffx_vk_portable_internal.h"

using namespace FfxPortable;

namespace {

// Indices into the context's owned array. The entries table in CreateOwnedImages is positional, so
// its rows must stay in this order; kOwnedCount must stay last because it sizes both arrays.
enum Owned : std::size_t {
    kOpticalFlowVector,
    kOpticalFlowSceneChange,
    kDilatedDepth,
    kDilatedMotionVectors,
    kReconstructedPreviousDepth,
    kOwnedCount,
};

// What dispatch needs to know about the last successful prepare. It is overwritten as a whole, so
// its fields always belong to the same frame.
struct PreparedFrame {
    std::uint64_t frame_id;
    FfxVkPortableExtent2D render_size;
    // Kept only to compare handles at dispatch; the image still belongs to the caller.
    VkImage source;
    // Remembered so that a reset requested at prepare also reaches the dispatch of that frame.
    std::uint32_t reset;
};

} // namespace

struct FfxVkPortableFrameGenerationContext {
    // Holds kFrameGenerationTag while the context is usable and 0 once destruction has begun; the
    // entry points check it before using the rest.
    std::uint64_t tag;
    FfxVkPortableDeviceInfo device_info;
    FfxVkPortableFrameGenerationCreateInfo create_info;
    // Table found at creation and kept by pointer, so later calls and teardown go through the same
    // one.
    const FfxKit::Table* kit;
    // Each kit context is created from the interface of its own backend state, so both states must
    // outlive the contexts and are freed after them.
    BackendState optical_flow_backend;
    BackendState interpolation_backend;
    FfxKit::OpticalflowContext optical_flow;
    FfxKit::FrameInterpolationContext interpolation;
    // These two flags tell Release which kit contexts need destroying. They can be true even
    // though the matching create call failed.
    bool optical_flow_created;
    bool interpolation_created;
    // Becomes true at the first successful prepare and stays true. Until then the owned images are
    // passed to the kit as undefined.
    bool history_valid;
    bool prepared;
    // Set by a successful dispatch and cleared by the next successful prepare, which limits each
    // prepare to one successful dispatch.
    bool dispatched;
    PreparedFrame frame;
    OwnedImage owned[kOwnedCount];
    // Serialises prepare, dispatch and destruction.
    std::mutex mutex;
};

namespace {

using Context = FfxVkPortableFrameGenerationContext;

// Translates this interface's create flags to the kit's bit positions. HDR and the two motion
// vector flags move up three bits, the two depth flags move down three, and debug checking keeps
// its place. For example, a flag at bit n in the first group lands at bit n + 3. Flags outside
// these groups are dropped, and the shifts rely on the numeric values of both flag sets, so
// renumbering either one breaks the mapping.
std::uint32_t InterpolationFlags(std::uint32_t flags) {
    std::uint32_t out = 0;
    out |= (flags &
            (FFX_VK_PORTABLE_FLAG_HDR | FFX_VK_PORTABLE_FLAG_DISPLAY_RESOLUTION_MOTION_VECTORS |
             FFX_VK_PORTABLE_FLAG_MOTION_VECTORS_JITTERED))
           << 3;
    out |=
        (flags & (FFX_VK_PORTABLE_FLAG_DEPTH_INVERTED | FFX_VK_PORTABLE_FLAG_DEPTH_INFINITE)) >> 3;
    out |= flags & FFX_VK_PORTABLE_FLAG_DEBUG_CHECKING;
    return out;
}

// PQ and scRGB are passed on by number, which requires this interface and the kit to agree on
// those two values. Every other input becomes 0.
std::int32_t KitTransferFunction(std::uint32_t transfer_function) {
    return transfer_function == FFX_VK_PORTABLE_TRANSFER_PQ ||
                   transfer_function == FFX_VK_PORTABLE_TRANSFER_SCRGB
               ? static_cast<std::int32_t>(transfer_function)
               : 0;
}

// Tears down whatever a context holds; used by failed creation and by destruction.
FfxKit::ErrorCode Release(Context& context) {
    // Both error codes are kept so that a failure in one destroy call does not stop the rest of
    // the teardown. If both fail, the interpolation error is the one returned.
    FfxKit::ErrorCode interpolation = FfxKit::kOk;
    FfxKit::ErrorCode optical_flow = FfxKit::kOk;
    // The flags make this work on a half-built context: what was never created is skipped.
    // Clearing each flag afterwards prevents a second destroy of the same kit context.
    if (context.interpolation_created) {
        interpolation = context.kit->FrameInterpolationContextDestroy(&context.interpolation);
        context.interpolation_created = false;
    }
    if (context.optical_flow_created) {
        optical_flow = context.kit->OpticalflowContextDestroy(&context.optical_flow);
        context.optical_flow_created = false;
    }
    for (OwnedImage& image : context.owned) {
        DestroyOwnedImage(context.device_info, image);
    }
    // Freed last, because the destroy calls above belong to contexts that were created on these
    // backends.
    FreeBackendState(context.optical_flow_backend);
    FreeBackendState(context.interpolation_backend);
    return interpolation != FfxKit::kOk ? interpolation : optical_flow;
}

// Returns the error that stopped creation and ignores any error from the teardown, so the caller
// sees the original cause. The context pointer is dead after this call.
FfxVkPortableResult FailCreation(Context* context, FfxVkPortableResult result) {
    Release(*context);
    delete context;
    return result;
}

// Asks the kit which images it wants instead of computing sizes here, so both kit contexts must
// already exist. On failure, images made so far stay in the context's owned array, and the caller
// must run Release to destroy them.
FfxVkPortableResult CreateOwnedImages(Context& context) {
    const FfxKit::Table& kit = *context.kit;
    FfxKit::OpticalflowSharedResourceDescriptions flow{};
    FfxKit::ErrorCode code =
        kit.OpticalflowGetSharedResourceDescriptions(&context.optical_flow, &flow);
    if (code != FfxKit::kOk) {
        return MapKitCode(code);
    }
    FfxKit::FrameInterpolationSharedResourceDescriptions interpolation{};
    code =
        kit.FrameInterpolationGetSharedResourceDescriptions(&context.interpolation, &interpolation);
    if (code != FfxKit::kOk) {
        return MapKitCode(code);
    }
    // Holds a reference into the two local description structs, so entries must not outlive this
    // function.
    struct Entry {
        const FfxKit::ResourceDescription& description;
        const wchar_t* name;
    };
    const Entry entries[kOwnedCount] = {
        {flow.optical_flow_vector, L"portable FSR3 optical-flow vector"},
        {flow.optical_flow_scd, L"portable FSR3 optical-flow scene change"},
        {interpolation.dilated_depth, L"portable FSR3 FI dilated depth"},
        {interpolation.dilated_motion_vectors, L"portable FSR3 FI dilated motion vectors"},
        {interpolation.reconstructed_prev_depth, L"portable FSR3 FI reconstructed previous depth"},
    };
    for (std::size_t i = 0; i < kOwnedCount; ++i) {
        const FfxVkPortableResult result = CreateOwnedImage(entries[i].description, entries[i].name,
                                                            context.device_info, context.owned[i]);
        if (result != FFX_VK_PORTABLE_OK) {
            return result;
        }
    }
    return FFX_VK_PORTABLE_OK;
}

// Accepts an image that is at least as large as the extent, has the exact format, one array layer,
// at least one mip level and all requested usage bits. With an extent of 1920x1080, a 2048x1080
// image passes and a 1919x1080 one fails. Extra usage bits do no harm.
bool PassesImage(const FfxVkPortableImage& image, const FfxVkPortableExtent2D& extent,
                 VkFormat format, VkImageUsageFlags usage) {
    return image.size >= kImageSize && image.image != VK_NULL_HANDLE && image.format == format &&
           image.extent.width >= extent.width && image.extent.height >= extent.height &&
           image.mip_levels != 0 && image.array_layers == 1 && (image.usage & usage) == usage;
}

// validFrameGenerationSource
bool ValidSource(const FfxVkPortableImage& image, const FfxVkPortableExtent2D& extent,
                 VkFormat format) {
    return PassesImage(image, extent, format,
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
}

// validFrameGenerationOutput
bool ValidOutput(const FfxVkPortableImage& image, const FfxVkPortableExtent2D& extent,
                 VkFormat format) {
    return PassesImage(image, extent, format,
                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
}

} // namespace

VELMORA_EXPORT FfxVkPortableResult
ffxVkPortableFrameGenerationContextCreate(const FfxVkPortableDeviceInfo* device_info,
                                          const FfxVkPortableFrameGenerationCreateInfo* create_info,
                                          FfxVkPortableFrameGenerationContext** out_context) {
    // Checked on its own first, so that the output can be set to null before any other check;
    // after a later failure the caller then holds null rather than a stale pointer.
    if (out_context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    *out_context = nullptr;
    if (device_info == nullptr || create_info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    // The declared sizes are checked before the other fields are read, because a shorter struct
    // may not contain them. Larger sizes are accepted.
    if (device_info->size < kDeviceInfoSize || create_info->size < kFrameGenerationCreateSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (device_info->physical_device == VK_NULL_HANDLE || device_info->device == VK_NULL_HANDLE ||
        device_info->get_device_proc_addr == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    if (ffxVkPortableValidateFrameGenerationCreateInfo(create_info) != 0 ||
        create_info->flags > kMaxCreateFlags) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    // The format check is the first kit call.
    const FfxKit::Table* const kit = FfxKit::Installed();
    if (kit == nullptr) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    // Both formats must have a kit equivalent. The translated values are reused below to describe
    // the interpolation context.
    const std::uint32_t output_format = kit->GetSurfaceFormatVK(create_info->output_format);
    const std::uint32_t source_format = kit->GetSurfaceFormatVK(create_info->source_format);
    if (output_format == FfxKit::kSurfaceUnknown || source_format == FfxKit::kSurfaceUnknown) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.size = kCapabilitiesSize;
    const FfxVkPortableResult query =
        ffxVkPortableQueryDeviceCapabilities(device_info->physical_device, &caps);
    if (query != FFX_VK_PORTABLE_OK) {
        return query;
    }
    if (caps.upscale_ready == 0) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }

    // Up to here a plain return is enough, since nothing has been allocated. From here on,
    // failures must go through FailCreation. The empty braces zero the flags and handles, which
    // lets Release run at any later point.
    auto* const context = new (std::nothrow) Context{};
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    context->tag = kFrameGenerationTag;
    // Copies a fixed number of bytes whatever larger size the caller declared, so the context does
    // not depend on the caller's structs staying alive.
    std::memcpy(&context->device_info, device_info, kDeviceInfoSize);
    std::memcpy(&context->create_info, create_info, kFrameGenerationCreateSize);
    context->kit = kit;

    FfxVkPortableResult result =
        CreateBackendState(*kit, context->device_info, context->optical_flow_backend);
    if (result == FFX_VK_PORTABLE_OK) {
        result = CreateBackendState(*kit, context->device_info, context->interpolation_backend);
    }
    if (result != FFX_VK_PORTABLE_OK) {
        return FailCreation(context, result);
    }

    // Optical flow works at display size, while interpolation below is given both the maximum
    // render size and the display size.
    const FfxVkPortableExtent2D display = create_info->display_size;
    FfxKit::OpticalflowContextDescription flow{
        .backend_interface = context->optical_flow_backend.interface,
        .flags = 0,
        .resolution = {display.width, display.height},
    };
    bool backend_created = false;
    FfxKit::ErrorCode code = TrackedCreate(flow.backend_interface, backend_created, [&] {
        return kit->OpticalflowContextCreate(&context->optical_flow, &flow);
    });
    // A failed create can still leave a backend behind. Counting the context as created in that
    // case makes Release call its destroy function; testing the error code alone would skip that.
    context->optical_flow_created = code == FfxKit::kOk || backend_created;
    if (code != FfxKit::kOk) {
        return FailCreation(context, MapKitCode(code));
    }

    FfxKit::FrameInterpolationContextDescription interpolation{
        .backend_interface = context->interpolation_backend.interface,
        .flags = InterpolationFlags(create_info->flags),
        .max_render_size = {create_info->max_render_size.width,
                            create_info->max_render_size.height},
        .display_size = {display.width, display.height},
        .back_buffer_format = output_format,
        .previous_interpolation_source_format = source_format,
    };
    code = TrackedCreate(interpolation.backend_interface, backend_created, [&] {
        return kit->FrameInterpolationContextCreate(&context->interpolation, &interpolation);
    });
    context->interpolation_created = code == FfxKit::kOk || backend_created;
    if (code != FfxKit::kOk) {
        return FailCreation(context, MapKitCode(code));
    }

    // Must come after both kit contexts, which supply the image descriptions.
    result = CreateOwnedImages(*context);
    if (result != FFX_VK_PORTABLE_OK) {
        return FailCreation(context, result);
    }
    *out_context = context;
    return FFX_VK_PORTABLE_OK;
}

VELMORA_EXPORT FfxVkPortableResult ffxVkPortableFrameGenerationContextPrepare(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare_info,
    const FfxVkPortableImage* interpolation_source) {
    if (context == nullptr || prepare_info == nullptr || interpolation_source == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    // The source is checked against the display size and source format stored at creation, not
    // against the render size of this frame.
    if (context->tag != kFrameGenerationTag || !context->optical_flow_created ||
        !context->interpolation_created ||
        ffxVkPortableValidateFrameGenerationPrepareInfo(&context->create_info, prepare_info) != 0 ||
        !ValidSource(*interpolation_source, context->create_info.display_size,
                     context->create_info.source_format)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{context->mutex};
    const FfxKit::Table& kit = *context->kit;
    const FfxVkPortableFrameGenerationPrepareInfo& p = *prepare_info;
    // Read once before any work, so all five owned images are described the same way throughout
    // this prepare.
    const bool undefined = !context->history_valid;
    const FfxKit::CommandList command_list = kit.GetCommandListVK(p.command_buffer);

    const FfxKit::OpticalflowDispatchDescription flow{
        .command_list = command_list,
        .color =
            ExternalResource(kit, *interpolation_source, L"portable FSR3 FI interpolation source"),
        .optical_flow_vector = OwnedResource(kit, context->owned[kOpticalFlowVector], undefined),
        .optical_flow_scd = OwnedResource(kit, context->owned[kOpticalFlowSceneChange], undefined),
        .reset = p.reset != 0,
        .backbuffer_transfer_function = KitTransferFunction(p.transfer_function),
        .min_max_luminance = {p.min_luminance, p.max_luminance},
    };
    // Recorded before the interpolation prepare and into the same command list. If it fails, the
    // interpolation step is not attempted and the frame record stays as it was.
    FfxKit::ErrorCode code = kit.OpticalflowContextDispatch(&context->optical_flow, &flow);
    if (code != FfxKit::kOk) {
        return MapKitCode(code);
    }

    FfxKit::FrameInterpolationPrepareDescription prepare{
        .flags = 0,
        .command_list = command_list,
        .render_size = {p.render_size.width, p.render_size.height},
        .jitter_offset = {p.jitter[0], p.jitter[1]},
        .motion_vector_scale = {p.motion_vector_scale[0], p.motion_vector_scale[1]},
        .frame_time_delta = p.frame_time_delta,
        .camera_near = p.camera_near,
        .camera_far = p.camera_far,
        .view_space_to_meters_factor = p.view_space_to_meters,
        .camera_fov_angle_vertical = p.camera_fov_vertical,
        .depth = ExternalResource(kit, p.depth, L"portable FSR3 FI depth"),
        .motion_vectors =
            ExternalResource(kit, p.motion_vectors, L"portable FSR3 FI motion vectors"),
        .frame_id = p.frame_id,
        .dilated_depth = OwnedResource(kit, context->owned[kDilatedDepth], undefined),
        .dilated_motion_vectors =
            OwnedResource(kit, context->owned[kDilatedMotionVectors], undefined),
        .reconstructed_prev_depth =
            OwnedResource(kit, context->owned[kReconstructedPreviousDepth], undefined),
        .camera_position = {},
        .camera_up = {},
        .camera_right = {},
        .camera_forward = {},
    };
    // The camera vectors are arrays, which cannot be initialised from other arrays in the braces
    // above, so they start at zero and are copied here. The destination sets the byte count.
    std::memcpy(prepare.camera_position, p.camera_position, sizeof(prepare.camera_position));
    std::memcpy(prepare.camera_up, p.camera_up, sizeof(prepare.camera_up));
    std::memcpy(prepare.camera_right, p.camera_right, sizeof(prepare.camera_right));
    std::memcpy(prepare.camera_forward, p.camera_forward, sizeof(prepare.camera_forward));
    code = kit.FrameInterpolationPrepare(&context->interpolation, &prepare);
    // State changes only when both kit calls have succeeded. Clearing dispatched here is what
    // permits the next dispatch, even if the frame id is the same as before.
    if (code == FfxKit::kOk) {
        context->history_valid = true;
        context->prepared = true;
        context->dispatched = false;
        context->frame = {p.frame_id, p.render_size, interpolation_source->image, p.reset};
    }
    return MapKitCode(code);
}

VELMORA_EXPORT FfxVkPortableResult ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch_info) {
    if (context == nullptr || dispatch_info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    if (context->tag != kFrameGenerationTag || !context->interpolation_created ||
        ffxVkPortableValidateFrameGenerationDispatchInfo(&context->create_info, dispatch_info) !=
            0) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{context->mutex};
    const FfxVkPortableFrameGenerationDispatchInfo& d = *dispatch_info;
    const FfxVkPortableFrameGenerationCreateInfo& create = context->create_info;
    // The source must be the image that prepare ran optical flow on: the HUD-less colour when one
    // is given, otherwise the present colour. Passing a HUD-less image now after preparing with
    // the present colour fails the handle comparison below.
    const bool has_hudless = d.hudless_color.image != VK_NULL_HANDLE;
    const FfxVkPortableImage& source = has_hudless ? d.hudless_color : d.present_color;
    // Enforces the order of calls. After preparing frame 7, a dispatch for frame 8 is refused, the
    // first for frame 7 goes through, and a second for frame 7 is refused until another prepare
    // succeeds. The present colour is validated separately because it is also read when a HUD-less
    // image is the source.
    if (!context->prepared || context->dispatched || d.frame_id != context->frame.frame_id ||
        !ValidSource(source, create.display_size, create.source_format) ||
        source.image != context->frame.source ||
        !ValidSource(d.present_color, create.display_size, create.source_format) ||
        !ValidOutput(d.output, create.display_size, create.output_format)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }

    const FfxKit::Table& kit = *context->kit;
    // The flow buffer size comes from the description stored with the image, so it follows what
    // the kit asked for at creation.
    const FfxKit::ResourceDescription& flow_vectors =
        context->owned[kOpticalFlowVector].description;
    const FfxVkPortableRect& rect = d.interpolation_rect;
    // Owned images are passed as defined, since the prepared check guarantees that a prepare has
    // filled them. The render size comes from that prepare, and reset applies if either call asked
    // for it. The optical flow scale is the reciprocal of the display size: 1920x1080 gives about
    // 0.00052 and 0.00093.
    const FfxKit::FrameInterpolationDispatchDescription description{
        .flags = 0,
        .command_list = kit.GetCommandListVK(d.command_buffer),
        .display_size = {d.display_size.width, d.display_size.height},
        .render_size = {context->frame.render_size.width, context->frame.render_size.height},
        .current_back_buffer =
            ExternalResource(kit, d.present_color, L"portable FSR3 FI present color"),
        .current_back_buffer_hudless =
            ExternalResource(kit, d.hudless_color, L"portable FSR3 FI HUDless color"),
        .output = ExternalResource(kit, d.output, L"portable FSR3 FI output"),
        .interpolation_rect = {rect.x, rect.y, static_cast<std::int32_t>(rect.width),
                               static_cast<std::int32_t>(rect.height)},
        .optical_flow_vector = OwnedResource(kit, context->owned[kOpticalFlowVector], false),
        .optical_flow_scene_change_detection =
            OwnedResource(kit, context->owned[kOpticalFlowSceneChange], false),
        .optical_flow_buffer_size = {flow_vectors.width, flow_vectors.height},
        .optical_flow_scale = {1.0f / static_cast<float>(d.display_size.width),
                               1.0f / static_cast<float>(d.display_size.height)},
        .optical_flow_block_size = 8,
        .camera_near = d.camera_near,
        .camera_far = d.camera_far,
        .camera_fov_angle_vertical = d.camera_fov_vertical,
        .view_space_to_meters_factor = d.view_space_to_meters,
        .frame_time_delta = d.frame_time_delta,
        .reset = d.reset != 0 || context->frame.reset != 0,
        .back_buffer_transfer_function = KitTransferFunction(d.transfer_function),
        .min_max_luminance = {d.min_luminance, d.max_luminance},
        .frame_id = d.frame_id,
        .dilated_depth = OwnedResource(kit, context->owned[kDilatedDepth], false),
        .dilated_motion_vectors = OwnedResource(kit, context->owned[kDilatedMotionVectors], false),
        .reconstructed_prev_depth =
            OwnedResource(kit, context->owned[kReconstructedPreviousDepth], false),
        .distortion_field =
            ExternalResource(kit, d.distortion_field, L"portable FSR3 FI distortion field"),
    };
    const FfxKit::ErrorCode code =
        kit.FrameInterpolationDispatch(&context->interpolation, &description);
    // A failed dispatch leaves the flag clear, so the caller may try the same frame again without
    // another prepare.
    if (code == FfxKit::kOk) {
        context->dispatched = true;
    }
    return MapKitCode(code);
}

VELMORA_EXPORT FfxVkPortableResult
ffxVkPortableFrameGenerationContextDestroy(FfxVkPortableFrameGenerationContext* context) {
    // Destroying null succeeds and does nothing.
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (context->tag != kFrameGenerationTag) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxKit::ErrorCode code = FfxKit::kOk;
    {
        // The inner block releases the lock before the context is deleted. The mutex is a member
        // of the context, and destroying it while locked is undefined behaviour.
        std::scoped_lock lock{context->mutex};
        context->tag = 0;
        code = Release(*context);
    }
    // The context is deleted even when Release reported an error. The returned code is therefore
    // only information, and the pointer must not be used again.
    delete context;
    return MapKitCode(code);
}
