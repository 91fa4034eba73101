/*
 * Answers the kit's entry points from one table whose functions act on the Kit that Current points
 * to. A test makes an Installed, sets the result codes on its kit member, runs the layer, then
 * reads the recorded descriptions and counters. Creation calls store their descriptions, and the
 * shared-resource queries size their answers from the latest one, so a creation must come before
 * such a query. GetDeviceVK stores the device context that ClearOutput later loads its Vulkan
 * functions from. CreateEffect and DestroyEffect keep the count of live effect contexts for all
 * three effects.
 */
#pragma once

// A stand-in for the FidelityFX kit: it records every call with its arguments, returns the codes
// a test chooses, describes its shared resources in formats the layer maps (or, when asked, one
// it cannot), and records a clear of each dispatch's output into the given command buffer, so
// the recorded work runs on the device.

#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/fsr/ffx_vk_portable_kit.h"

namespace PortableStandIn {

// Holds what one test chose and what the calls left behind. It belongs to one Installed, so the
// lists and counters start empty for each test that makes its own.
struct Kit {
    // Chosen by the test.
    std::size_t scratch_size = 4096;
    // GetDeviceVK then returns null, but it has stored the device context by that time.
    bool null_device = false;
    // Returned only once GetInterfaceVK has accepted its arguments and filled both the scratch
    // memory and the interface, so a failure chosen here still leaves them written.
    FfxKit::ErrorCode interface_result = FfxKit::kOk;
    FfxKit::ErrorCode upscale_create_result = FfxKit::kOk;
    // Read only when a creation is to fail. If true, the failed creation still raises
    // backends_created and live_effect_contexts; if false, both stay as they were.
    bool backend_before_failure = true; // a failing creation has made its back end first
    FfxKit::ErrorCode upscale_dispatch_result = FfxKit::kOk;
    FfxKit::ErrorCode upscale_destroy_result = FfxKit::kOk;
    FfxKit::ErrorCode optical_flow_create_result = FfxKit::kOk;
    FfxKit::ErrorCode interpolation_create_result = FfxKit::kOk;
    FfxKit::ErrorCode optical_flow_dispatch_result = FfxKit::kOk;
    FfxKit::ErrorCode prepare_result = FfxKit::kOk;
    FfxKit::ErrorCode interpolation_dispatch_result = FfxKit::kOk;
    // Affects one image, the upscaler's reconstructed_prev_nearest_depth; the frame interpolation
    // images keep their usual formats.
    bool unmappable_shared_format = false;
    // When set, records the upscale's output in place of the clear.
    std::function<void(VkCommandBuffer, VkImage)> write_output;

    // Recorded.
    std::vector<std::string> calls;
    // Filled by GetDeviceVK. ClearOutput needs the device and the proc-addr function from it, so a
    // dispatch that clears must come after that call.
    FfxKit::VkDeviceContext device_context{};
    // Entries are added before the result is decided, so failed creations are listed too. The last
    // entry gives the size of the shared images.
    std::vector<FfxKit::Fsr3UpscalerContextDescription> upscale_creates;
    std::vector<FfxKit::Fsr3UpscalerDispatchDescription> upscale_dispatches;
    std::vector<FfxKit::OpticalflowContextDescription> optical_flow_creates;
    std::vector<FfxKit::FrameInterpolationContextDescription> interpolation_creates;
    std::vector<FfxKit::OpticalflowDispatchDescription> optical_flow_dispatches;
    std::vector<FfxKit::FrameInterpolationPrepareDescription> prepares;
    std::vector<FfxKit::FrameInterpolationDispatchDescription> interpolation_dispatches;
    // Holds the formats asked for through GetSurfaceFormatVK; describing an image translates its
    // format as well but adds nothing here.
    std::vector<VkFormat> surface_format_queries;
    // Keyed by handle, so describing the same handle again replaces the earlier usage. ClearOutput
    // reads it to see whether a transfer write is allowed.
    std::map<VkImage, VkImageUsageFlags> image_usage; // of every image described
    // Rises once an effect has its back end, even if the creation then reports failure, and falls
    // on each destroy, even one that reports failure. It is back at 0 when each counted creation
    // has been matched by a destroy.
    int live_effect_contexts = 0;
    // Never goes down; its value after each increment is also the id handed out, so ids start at
    // 1.
    int backends_created = 0;
};

// Returns a reference to a function-local static, so all files that include this header share one
// pointer. The table's functions capture nothing and find the test's kit through it.
inline Kit*& Current() {
    static Kit* kit = nullptr;
    return kit;
}

// Dereferences without a check, so it may be used only while an Installed is alive.
inline Kit& K() {
    return *Current();
}

// Serves both the format query and the image descriptions, so the two agree on a format. Formats
// not listed become kSurfaceUnknown.
inline std::uint32_t SurfaceFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R32_UINT:
        return FfxKit::kSurfaceR32Uint;
    case VK_FORMAT_R16G16_SFLOAT:
        return FfxKit::kSurfaceR16G16Float;
    case VK_FORMAT_R16G16_SINT:
        return FfxKit::kSurfaceR16G16Sint;
    case VK_FORMAT_R32_SFLOAT:
        return FfxKit::kSurfaceR32Float;
    case VK_FORMAT_R8G8B8A8_UNORM:
        return 100; // known to the kit, not to the layer's owned images
    default:
        return FfxKit::kSurfaceUnknown;
    }
}

// Describes a resource of depth 1 with a single mip level. Images passed to
// GetImageResourceDescriptionVK go through here too, so their own mip count is not carried over.
inline FfxKit::ResourceDescription Shared(std::uint32_t format, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t usage) {
    return {.type = 2,
            .format = format,
            .width = width,
            .height = height,
            .depth = 1,
            .mip_count = 1,
            .flags = 0,
            .usage = usage};
}

// Stand-in effect contexts keep nothing but a marker.
template <typename Context> void Mark(Context* context, bool live) {
    // Overwrites the whole data array: 0xA5 in each byte once created, zero once destroyed.
    std::memset(context->data, live ? 0xA5 : 0, sizeof(context->data));
}

// Raises the counter before reading it, so the first back end gets id 1 and the second id 2.
inline FfxKit::ErrorCode CreateBackendContext(FfxKit::Interface*, std::uint32_t* id) {
    K().calls.push_back("CreateBackendContext");
    ++K().backends_created;
    *id = static_cast<std::uint32_t>(K().backends_created);
    return FfxKit::kOk;
}

// Makes the back end through the interface, as a kit effect does, then fails if asked to.
inline FfxKit::ErrorCode CreateEffect(FfxKit::Interface& backend, FfxKit::ErrorCode result) {
    // An early failure leaves no trace: no back end is made and the live count does not move.
    if (result != FfxKit::kOk && !K().backend_before_failure) {
        return result;
    }
    std::uint32_t id = 0;
    // Goes through the pointer stored in the interface rather than calling CreateBackendContext
    // directly, so a function the caller has put there in its place is the one that runs.
    const FfxKit::ErrorCode made = backend.create_backend_context(&backend, &id);
    if (made != FfxKit::kOk) {
        return made;
    }
    // Counted before the chosen result is returned. With a failing result and
    // backend_before_failure set, the caller gets an error while the live count is 1, and only a
    // destroy call brings it back to 0.
    ++K().live_effect_contexts;
    return result;
}

// The context counts as gone whatever code is returned, so a destroy that reports failure must not
// be followed by a second one, or the count goes below zero.
inline FfxKit::ErrorCode DestroyEffect(FfxKit::ErrorCode result) {
    --K().live_effect_contexts;
    return result;
}

// A clear of the output, recorded with the device functions the kit was given.
inline void ClearOutput(FfxKit::CommandList list, const FfxKit::Resource& output) {
    const auto& dc = K().device_context;
    auto barrier_fn = reinterpret_cast<PFN_vkCmdPipelineBarrier>(
        dc.get_device_proc_addr(dc.device, "vkCmdPipelineBarrier"));
    auto clear_fn = reinterpret_cast<PFN_vkCmdClearColorImage>(
        dc.get_device_proc_addr(dc.device, "vkCmdClearColorImage"));
    auto* const command_buffer = static_cast<VkCommandBuffer>(list);
    auto* const image = static_cast<VkImage>(output.resource);
    // An output the kit may only write from its shaders keeps its contents.
    const auto usage = K().image_usage.find(image);
    // An image that was never described has no entry and is cleared like one that allows transfer
    // writes.
    if (usage != K().image_usage.end() && !(usage->second & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        return;
    }
    // Covers the first mip level and the first layer only.
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // An undefined old layout lets the barrier work without knowing the image's present layout. It
    // discards the contents, which the clear replaces anyway. The image is left in the general
    // layout.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    // Starting at the top of the pipe with no source access waits for no earlier work; the barrier
    // only makes the layout change finish before the clear.
    barrier_fn(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
               0, nullptr, 0, nullptr, 1, &barrier);
    // The four channels differ, so a reader of the image can tell swapped channels apart. In an
    // 8-bit normalised image, 0.25 is stored as 64 and 0.75 as 191.
    const VkClearColorValue color{{0.25f, 0.5f, 0.75f, 1.0f}};
    clear_fn(command_buffer, image, VK_IMAGE_LAYOUT_GENERAL, &color, 1, &range);
}

inline const FfxKit::Table& Table() {
    // Built once and shared by all tests; what differs between tests comes from K() at the time of
    // each call.
    static const FfxKit::Table table{
        .GetScratchMemorySizeVK = [](VkPhysicalDevice, std::size_t max_contexts) -> std::size_t {
            // The context count becomes part of the recorded text, so asking for one context is
            // recorded as "GetScratchMemorySizeVK 1".
            K().calls.push_back("GetScratchMemorySizeVK " + std::to_string(max_contexts));
            return K().scratch_size;
        },
        .GetDeviceVK = [](FfxKit::VkDeviceContext* context) -> FfxKit::Device {
            K().calls.push_back("GetDeviceVK");
            K().device_context = *context;
            return K().null_device ? nullptr : context->device;
        },
        .GetInterfaceVK = [](FfxKit::Interface* backend, FfxKit::Device device, void* scratch,
                             std::size_t size, std::size_t max_contexts) -> FfxKit::ErrorCode {
            K().calls.push_back("GetInterfaceVK");
            // Demands scratch memory aligned to 32 bytes, exactly the size reported earlier, and
            // one context. An address of 0x1010 leaves a remainder of 16 and is refused, 0x1020
            // passes. A refusal comes before anything is written.
            if (reinterpret_cast<std::uintptr_t>(scratch) % 32 != 0 || size != K().scratch_size ||
                max_contexts != 1) {
                return FfxKit::kInvalidArgument;
            }
            // The kit may use every byte it was promised.
            std::memset(scratch, 0x5A, size);
            *backend = {.create_backend_context = &CreateBackendContext,
                        .device = device,
                        .scratch_buffer = scratch,
                        .scratch_buffer_size = size,
                        .max_contexts = max_contexts,
                        .state = nullptr};
            return K().interface_result;
        },
        .GetCommandListVK = [](VkCommandBuffer command_buffer) -> FfxKit::CommandList {
            // The command list is the command buffer handle itself, which is why the dispatches
            // can cast it straight back.
            return command_buffer;
        },
        .GetImageResourceDescriptionVK =
            [](VkImage image, const VkImageCreateInfo& info) -> FfxKit::ResourceDescription {
            // Kept for ClearOutput; the returned description itself reports a usage of 0 whatever
            // the image allows.
            K().image_usage[image] = info.usage;
            return Shared(SurfaceFormat(info.format), info.extent.width, info.extent.height, 0);
        },
        .GetResourceVK = [](void* resource, FfxKit::ResourceDescription description,
                            const wchar_t* name, std::uint32_t state) -> FfxKit::Resource {
            FfxKit::Resource out{};
            out.resource = resource;
            out.description = description;
            out.state = state;
            // Copies at most one character less than the array holds. The array was zeroed with
            // the rest of the resource, so a name that is too long is cut but still ends in a
            // null.
            std::wcsncpy(out.name, name, FfxKit::kResourceNameSize - 1);
            return out;
        },
        .GetSurfaceFormatVK = [](VkFormat format) -> std::uint32_t {
            K().surface_format_queries.push_back(format);
            return SurfaceFormat(format);
        },
        .Fsr3UpscalerContextCreate =
            [](FfxKit::Fsr3UpscalerContext* context,
               const FfxKit::Fsr3UpscalerContextDescription* description) -> FfxKit::ErrorCode {
            K().calls.push_back("Fsr3UpscalerContextCreate");
            K().upscale_creates.push_back(*description);
            // The callback is optional. When set, it gets an error, a warning with a character
            // outside ASCII, and an error whose text is null, and it has to cope with all three.
            if (description->message) {
                description->message(FfxKit::kMessageTypeError, L"stand-in error");
                description->message(FfxKit::kMessageTypeWarning, L"stand-in warning \u00e9");
                description->message(FfxKit::kMessageTypeError, nullptr);
            }
            // The description is const, so the back end is made through a copy of its interface.
            // The other two effects pass the description's own interface.
            FfxKit::Interface backend = description->backend_interface;
            const FfxKit::ErrorCode result = CreateEffect(backend, K().upscale_create_result);
            // The storage is marked live even when the creation is reported as failed.
            Mark(context, true);
            return result;
        },
        .Fsr3UpscalerGetSharedResourceDescriptions =
            [](FfxKit::Fsr3UpscalerContext*,
               FfxKit::Fsr3UpscalerSharedResourceDescriptions* out) -> FfxKit::ErrorCode {
            K().calls.push_back("Fsr3UpscalerGetSharedResourceDescriptions");
            // Takes the latest creation, so calling this before any creation would read an empty
            // vector.
            const auto& create = K().upscale_creates.back();
            const std::uint32_t w = create.max_render_size.width;
            const std::uint32_t h = create.max_render_size.height;
            out->dilated_depth = Shared(FfxKit::kSurfaceR32Float, w, h, 0);
            out->dilated_motion_vectors =
                Shared(FfxKit::kSurfaceR16G16Float, w, h, FfxKit::kResourceUsageRenderTarget);
            out->reconstructed_prev_nearest_depth =
                Shared(K().unmappable_shared_format ? 77u : FfxKit::kSurfaceR32Uint, w, h, 0);
            return FfxKit::kOk;
        },
        .Fsr3UpscalerContextDispatch =
            [](FfxKit::Fsr3UpscalerContext*,
               const FfxKit::Fsr3UpscalerDispatchDescription* d) -> FfxKit::ErrorCode {
            K().calls.push_back("Fsr3UpscalerContextDispatch");
            K().upscale_dispatches.push_back(*d);
            // A dispatch told to fail is recorded but puts no commands in the command buffer. On
            // success a test's write_output replaces the clear entirely.
            if (K().upscale_dispatch_result == FfxKit::kOk) {
                if (K().write_output) {
                    K().write_output(static_cast<VkCommandBuffer>(d->command_list),
                                     static_cast<VkImage>(d->output.resource));
                } else {
                    ClearOutput(d->command_list, d->output);
                }
            }
            return K().upscale_dispatch_result;
        },
        .Fsr3UpscalerContextGetGpuMemoryUsage =
            [](FfxKit::Fsr3UpscalerContext*,
               FfxKit::EffectMemoryUsage* usage) -> FfxKit::ErrorCode {
            // The two figures reported are fixed and differ, so a test can tell if they were
            // swapped on the way to the caller.
            K().calls.push_back("Fsr3UpscalerContextGetGpuMemoryUsage");
            *usage = {123456789, 4096};
            return FfxKit::kOk;
        },
        .Fsr3UpscalerContextDestroy =
            [](FfxKit::Fsr3UpscalerContext* context) -> FfxKit::ErrorCode {
            K().calls.push_back("Fsr3UpscalerContextDestroy");
            Mark(context, false);
            return DestroyEffect(K().upscale_destroy_result);
        },
        .OpticalflowContextCreate =
            [](FfxKit::OpticalflowContext* context,
               FfxKit::OpticalflowContextDescription* description) -> FfxKit::ErrorCode {
            K().calls.push_back("OpticalflowContextCreate");
            K().optical_flow_creates.push_back(*description);
            Mark(context, true);
            return CreateEffect(description->backend_interface, K().optical_flow_create_result);
        },
        .OpticalflowGetSharedResourceDescriptions =
            [](FfxKit::OpticalflowContext*,
               FfxKit::OpticalflowSharedResourceDescriptions* out) -> FfxKit::ErrorCode {
            const auto& size = K().optical_flow_creates.back().resolution;
            // One vector for each 8 by 8 block, rounded down: a resolution of 1920x1080 gives an
            // image of 240x135.
            out->optical_flow_vector =
                Shared(FfxKit::kSurfaceR16G16Sint, size.width / 8, size.height / 8, 0);
            out->optical_flow_scd = Shared(FfxKit::kSurfaceR32Uint, 3, 1, 0);
            return FfxKit::kOk;
        },
        .OpticalflowContextDispatch =
            [](FfxKit::OpticalflowContext*,
               const FfxKit::OpticalflowDispatchDescription* d) -> FfxKit::ErrorCode {
            K().calls.push_back("OpticalflowContextDispatch");
            K().optical_flow_dispatches.push_back(*d);
            // Records no GPU work even on success, so the optical flow images keep whatever they
            // held.
            return K().optical_flow_dispatch_result;
        },
        .OpticalflowContextDestroy = [](FfxKit::OpticalflowContext* context) -> FfxKit::ErrorCode {
            K().calls.push_back("OpticalflowContextDestroy");
            Mark(context, false);
            return DestroyEffect(FfxKit::kOk);
        },
        .FrameInterpolationContextCreate =
            [](FfxKit::FrameInterpolationContext* context,
               FfxKit::FrameInterpolationContextDescription* description) -> FfxKit::ErrorCode {
            K().calls.push_back("FrameInterpolationContextCreate");
            K().interpolation_creates.push_back(*description);
            Mark(context, true);
            return CreateEffect(description->backend_interface, K().interpolation_create_result);
        },
        .FrameInterpolationGetSharedResourceDescriptions =
            [](FfxKit::FrameInterpolationContext*,
               FfxKit::FrameInterpolationSharedResourceDescriptions* out) -> FfxKit::ErrorCode {
            // Sized from the maximum render size, not from the display size.
            const auto& size = K().interpolation_creates.back().max_render_size;
            out->dilated_depth = Shared(FfxKit::kSurfaceR32Float, size.width, size.height, 0);
            out->dilated_motion_vectors =
                Shared(FfxKit::kSurfaceR16G16Float, size.width, size.height, 0);
            out->reconstructed_prev_depth =
                Shared(FfxKit::kSurfaceR32Uint, size.width, size.height, 0);
            return FfxKit::kOk;
        },
        .FrameInterpolationPrepare =
            [](FfxKit::FrameInterpolationContext*,
               const FfxKit::FrameInterpolationPrepareDescription* d) -> FfxKit::ErrorCode {
            K().calls.push_back("FrameInterpolationPrepare");
            K().prepares.push_back(*d);
            return K().prepare_result;
        },
        .FrameInterpolationDispatch =
            [](FfxKit::FrameInterpolationContext*,
               const FfxKit::FrameInterpolationDispatchDescription* d) -> FfxKit::ErrorCode {
            K().calls.push_back("FrameInterpolationDispatch");
            K().interpolation_dispatches.push_back(*d);
            // Clears the output on success only; write_output is not consulted here, as it belongs
            // to the upscale.
            if (K().interpolation_dispatch_result == FfxKit::kOk) {
                ClearOutput(d->command_list, d->output);
            }
            return K().interpolation_dispatch_result;
        },
        .FrameInterpolationContextDestroy =
            [](FfxKit::FrameInterpolationContext* context) -> FfxKit::ErrorCode {
            K().calls.push_back("FrameInterpolationContextDestroy");
            Mark(context, false);
            // Reports success in all cases; of the three effects, only the upscaler's destroy can
            // be made to fail.
            return DestroyEffect(FfxKit::kOk);
        },
    };
    return table;
}

// Installs a fresh stand-in for one test and takes it away again.
class Installed {
public:
    // The kit pointer is set before the table is installed, so no call can reach the table while
    // K() has nothing to refer to.
    Installed() {
        Current() = &kit;
        FfxKit::Install(&Table());
    }
    // Undoes the constructor in reverse order. Contexts made through the table must be destroyed
    // before this runs, because their destroy calls use K().
    ~Installed() {
        FfxKit::Install(nullptr);
        Current() = nullptr;
    }
    // Current holds the address of this object's own kit, and a copy's destructor would take the
    // table away while the first object still needs it.
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

    Kit kit;
};

} // namespace PortableStandIn
