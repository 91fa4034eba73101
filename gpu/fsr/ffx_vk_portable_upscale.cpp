/*
 * Creates, queries, records and destroys upscale contexts on top of the installed kit table.
 * Creation checks the caller's records and the device, then builds in dependency order: back-end
 * state over scratch memory, the kit context, and the three images whose descriptions that context
 * supplies. A failure at any stage releases what the earlier stages made. Recording translates one
 * validated dispatch record into the kit's form and marks the context as dispatched on success.
 * Destruction takes the parts down in the order kit context, images, scratch memory.
 */
#include <cstring>
#include <mutex>
#include <new>

#include "common/export.h"
#include "gpu/fsr/ffx_vk_portable_internal.h"

using namespace FfxPortable;

struct FfxVkPortableUpscaleContext {
    // Set to kUpscaleTag at creation and cleared at destruction. Frame-generation contexts have a
    // tag value of their own, so a pointer to one of those is told apart by this field.
    std::uint64_t tag;
    // Copies of the caller's records, so the originals need not outlive the creation call. Later
    // dispatches are validated against the stored create_info.
    FfxVkPortableDeviceInfo device_info;
    FfxVkPortableUpscaleCreateInfo create_info;
    // The table found at creation. All later calls go through it, so a newly installed table does
    // not affect this context.
    const FfxKit::Table* kit;
    BackendState backend;
    FfxKit::Fsr3UpscalerContext kit_context;
    bool kit_context_created;
    // False until a dispatch succeeds. It decides whether the three images below are presented to
    // the kit as undefined.
    bool dispatched;
    OwnedImage dilated_depth;
    OwnedImage dilated_motion_vectors;
    OwnedImage reconstructed_previous_depth;
    // Serialises every call on the context after creation.
    std::mutex mutex;
};

namespace {

using Context = FfxVkPortableUpscaleContext;

// Also runs after a partly failed creation, when some images may still be in the all-zero state
// that means no image.
void DestroyOwnedImages(Context& context) {
    DestroyOwnedImage(context.device_info, context.dilated_depth);
    DestroyOwnedImage(context.device_info, context.dilated_motion_vectors);
    DestroyOwnedImage(context.device_info, context.reconstructed_previous_depth);
}

// Asks the kit context which images it needs and makes them one by one. It stops at the first
// failure and leaves earlier images in place, so the caller must run DestroyOwnedImages on an
// error.
FfxVkPortableResult CreateOwnedImages(Context& context) {
    FfxKit::Fsr3UpscalerSharedResourceDescriptions shared{};
    const FfxKit::ErrorCode code =
        context.kit->Fsr3UpscalerGetSharedResourceDescriptions(&context.kit_context, &shared);
    if (code != FfxKit::kOk) {
        return MapKitCode(code);
    }
    // Holds references into the local `shared` and into the context, so an entry must not outlive
    // this call. Through `image` each result lands directly in its context field.
    struct Entry {
        const FfxKit::ResourceDescription& description;
        const wchar_t* name;
        OwnedImage& image;
    };
    const Entry entries[] = {
        {shared.dilated_depth, L"portable FSR3 dilated depth", context.dilated_depth},
        {shared.dilated_motion_vectors, L"portable FSR3 dilated motion vectors",
         context.dilated_motion_vectors},
        {shared.reconstructed_prev_nearest_depth, L"portable FSR3 reconstructed previous depth",
         context.reconstructed_previous_depth},
    };
    for (const Entry& entry : entries) {
        const FfxVkPortableResult result =
            CreateOwnedImage(entry.description, entry.name, context.device_info, entry.image);
        if (result != FFX_VK_PORTABLE_OK) {
            return result;
        }
    }
    return FFX_VK_PORTABLE_OK;
}

// Dereferences the context at once, so callers rule out null first.
bool Usable(const Context* context) {
    return context->tag == kUpscaleTag && context->kit_context_created;
}

} // namespace

VELMORA_EXPORT FfxVkPortableResult ffxVkPortableUpscaleContextCreate(
    const FfxVkPortableDeviceInfo* device_info, const FfxVkPortableUpscaleCreateInfo* create_info,
    FfxVkPortableUpscaleContext** out_context) {
    // Checked before everything else so that the output can be cleared. From there on each error
    // return leaves the caller with a null context.
    if (out_context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    *out_context = nullptr;
    if (device_info == nullptr || create_info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    // Larger records are accepted, but only the known prefix is copied later: a device record of
    // 112 bytes passes and its first 104 are kept.
    if (device_info->size < kDeviceInfoSize || create_info->size < kUpscaleCreateSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (device_info->physical_device == VK_NULL_HANDLE || device_info->device == VK_NULL_HANDLE ||
        device_info->get_device_proc_addr == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    // The validator looks only at the sizes, so the flag limit is tested here: 0xFF passes and
    // 0x100 is refused.
    if (ffxVkPortableValidateUpscaleCreateInfo(create_info) != 0 ||
        create_info->flags > kMaxCreateFlags) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.size = kCapabilitiesSize;
    const FfxVkPortableResult query =
        ffxVkPortableQueryDeviceCapabilities(device_info->physical_device, &caps);
    if (query != FFX_VK_PORTABLE_OK) {
        return query;
    }
    // Device support alone is not enough. The caller must also confirm with exactly 1 that the
    // features were enabled on this device; any other value is refused.
    if (caps.upscale_ready == 0 || device_info->required_features_enabled != 1) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    // Read once and used for the whole creation, so an Install during this call cannot mix two
    // tables in one context.
    const FfxKit::Table* const kit = FfxKit::Installed();
    if (kit == nullptr) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }

    // The empty braces zero the plain members, which gives the images their "no image" state and
    // both flags false. The nothrow form turns an allocation failure into a result code instead of
    // an exception.
    auto* const context = new (std::nothrow) Context{};
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    context->tag = kUpscaleTag;
    std::memcpy(&context->device_info, device_info, kDeviceInfoSize);
    std::memcpy(&context->create_info, create_info, kUpscaleCreateSize);
    context->kit = kit;

    FfxVkPortableResult result = CreateBackendState(*kit, context->device_info, context->backend);
    if (result != FFX_VK_PORTABLE_OK) {
        delete context;
        return result;
    }

    const std::uint32_t flags = create_info->flags;
    // The low seven bits pass through unchanged, so the bits of 0x05 keep their places. The debug
    // flag has a different value in the kit and is mapped separately; it also decides whether
    // messages are reported.
    FfxKit::Fsr3UpscalerContextDescription description{
        .flags = (flags & 0x7F) |
                 ((flags & FFX_VK_PORTABLE_FLAG_DEBUG_CHECKING) ? FfxKit::kFsr3UpscalerDebugChecking
                                                                : 0),
        .max_render_size = {create_info->max_render_size.width,
                            create_info->max_render_size.height},
        .max_upscale_size = {create_info->max_upscale_size.width,
                             create_info->max_upscale_size.height},
        .message = (flags & FFX_VK_PORTABLE_FLAG_DEBUG_CHECKING) ? &KitMessage : nullptr,
        .backend_interface = context->backend.interface,
    };
    bool backend_created = false;
    const FfxKit::ErrorCode code =
        TrackedCreate(description.backend_interface, backend_created, [&] {
            return kit->Fsr3UpscalerContextCreate(&context->kit_context, &description);
        });
    if (code != FfxKit::kOk) {
        // The kit context is destroyed only if its back-end context was made. Before that point
        // there is nothing for the kit to release, and the storage may not be in a state its
        // destroy call can accept.
        if (backend_created) {
            kit->Fsr3UpscalerContextDestroy(&context->kit_context);
        }
        FreeBackendState(context->backend);
        delete context;
        return MapKitCode(code);
    }
    context->kit_context_created = true;

    result = CreateOwnedImages(*context);
    if (result != FFX_VK_PORTABLE_OK) {
        // The kit context goes first because it works over the scratch memory, which must
        // therefore be freed after it.
        kit->Fsr3UpscalerContextDestroy(&context->kit_context);
        DestroyOwnedImages(*context);
        FreeBackendState(context->backend);
        delete context;
        return result;
    }
    *out_context = context;
    return FFX_VK_PORTABLE_OK;
}

VELMORA_EXPORT FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(
    FfxVkPortableUpscaleContext* context, FfxVkPortableMemoryUsage* usage) {
    if (context == nullptr || usage == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    if (usage->size < kMemoryUsageSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (!Usable(context)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{context->mutex};
    FfxKit::EffectMemoryUsage kit_usage{};
    const FfxKit::ErrorCode code =
        context->kit->Fsr3UpscalerContextGetGpuMemoryUsage(&context->kit_context, &kit_usage);
    // On failure the caller's two byte counts keep their previous values.
    if (code == FfxKit::kOk) {
        usage->total_bytes = kit_usage.total_usage_in_bytes;
        usage->aliasable_bytes = kit_usage.aliasable_usage_in_bytes;
    }
    return MapKitCode(code);
}

VELMORA_EXPORT FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* dispatch_info) {
    if (context == nullptr || dispatch_info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL_POINTER;
    }
    if (dispatch_info->size < kUpscaleDispatchSize) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (!Usable(context) ||
        ffxVkPortableValidateUpscaleDispatchInfo(&context->create_info, dispatch_info) != 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{context->mutex};
    const FfxKit::Table& kit = *context->kit;
    const FfxVkPortableUpscaleDispatchInfo& d = *dispatch_info;
    // A failed dispatch leaves this true for the next attempt, so the images keep being declared
    // undefined until one dispatch has succeeded.
    const bool first = !context->dispatched;
    FfxKit::Fsr3UpscalerDispatchDescription description{
        .command_list = kit.GetCommandListVK(d.command_buffer),
        .color = ExternalResource(kit, d.color, L"portable FSR3 color"),
        .depth = ExternalResource(kit, d.depth, L"portable FSR3 depth"),
        .motion_vectors = ExternalResource(kit, d.motion_vectors, L"portable FSR3 motion vectors"),
        .exposure = ExternalResource(kit, d.exposure, L"portable FSR3 exposure"),
        .reactive = ExternalResource(kit, d.reactive, L"portable FSR3 reactive mask"),
        .transparency_and_composition = ExternalResource(
            kit, d.transparency_composition, L"portable FSR3 transparency and composition mask"),
        .dilated_depth = OwnedResource(kit, context->dilated_depth, first),
        .dilated_motion_vectors = OwnedResource(kit, context->dilated_motion_vectors, first),
        .reconstructed_prev_nearest_depth =
            OwnedResource(kit, context->reconstructed_previous_depth, first),
        .output = ExternalResource(kit, d.output, L"portable FSR3 output"),
        .jitter_offset = {d.jitter[0], d.jitter[1]},
        .motion_vector_scale = {d.motion_vector_scale[0], d.motion_vector_scale[1]},
        .render_size = {d.render_size.width, d.render_size.height},
        .upscale_size = {d.upscale_size.width, d.upscale_size.height},
        .enable_sharpening = d.enable_sharpening != 0,
        .sharpness = d.sharpness,
        .frame_time_delta = d.frame_time_delta,
        .pre_exposure = d.pre_exposure,
        .reset = d.reset != 0,
        .camera_near = d.camera_near,
        .camera_far = d.camera_far,
        .camera_fov_angle_vertical = d.camera_fov_vertical,
        .view_space_to_meters_factor = d.view_space_to_meters,
        .flags = 0,
    };
    // Records into the caller's command buffer; nothing here submits it or waits for it.
    const FfxKit::ErrorCode code =
        kit.Fsr3UpscalerContextDispatch(&context->kit_context, &description);
    if (code == FfxKit::kOk) {
        context->dispatched = true;
    }
    return MapKitCode(code);
}

// GPU work recorded with this context must have finished before the call, because Vulkan does not
// allow an image to be destroyed while pending commands use it.
VELMORA_EXPORT FfxVkPortableResult
ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context) {
    // Null counts as success, as with free, so cleanup code need not test for it.
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (context->tag != kUpscaleTag) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxKit::ErrorCode code = FfxKit::kOk;
    {
        // The inner block ends the lock before the delete below. Destroying a mutex that is still
        // held is undefined behaviour.
        std::scoped_lock lock{context->mutex};
        context->tag = 0;
        if (context->kit_context_created) {
            // A failure is remembered but does not stop the teardown. The context is gone when
            // this function returns, whatever result it reports.
            code = context->kit->Fsr3UpscalerContextDestroy(&context->kit_context);
            context->kit_context_created = false;
        }
        DestroyOwnedImages(*context);
        FreeBackendState(context->backend);
    }
    delete context;
    return MapKitCode(code);
}
