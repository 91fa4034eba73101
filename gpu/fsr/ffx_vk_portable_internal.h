#pragma once

// Routines the upscale and frame-generation halves of the portable layer share.

#include <cstddef>
#include <cstdint>

#include "gpu/fsr/ffx_vk_portable.h"
#include "gpu/fsr/ffx_vk_portable_kit.h"

namespace FfxPortable {

inline constexpr std::uint64_t kUpscaleTag = 0x46535233564B4354ull;         // FSR3VKCT
inline constexpr std::uint64_t kFrameGenerationTag = 0x4653523346474354ull; // FSR3FGCT

inline constexpr std::uint32_t kDeviceInfoSize = 104;
inline constexpr std::uint32_t kImageSize = 48;
inline constexpr std::uint32_t kCapabilitiesSize = 96;
inline constexpr std::uint32_t kUpscaleCreateSize = 24;
inline constexpr std::uint32_t kUpscaleDispatchSize = 432;
inline constexpr std::uint32_t kMemoryUsageSize = 24;
inline constexpr std::uint32_t kFrameGenerationCreateSize = 32;
inline constexpr std::uint32_t kFrameGenerationPrepareSize = 232;
inline constexpr std::uint32_t kFrameGenerationDispatchSize = 280;

FfxVkPortableResult MapKitCode(FfxKit::ErrorCode code);
FfxVkPortableResult MapVulkanResult(VkResult result);

// The kit resource state of an image state; states above 8 never pass validation.
std::uint32_t KitState(std::uint32_t state);

// An image the layer makes for the kit. All zero: no image.
struct OwnedImage {
    VkImage image;
    VkDeviceMemory memory;
    FfxKit::ResourceDescription description;
    const wchar_t* name;
};

// The first allowed device-local type, else the first allowed one; UINT32_MAX when none is.
// Device-coherent types are allowed only when the device enabled them.
std::uint32_t OwnedImageMemoryType(const VkPhysicalDeviceMemoryProperties& memory,
                                   std::uint32_t type_bits, bool device_coherent_allowed);
FfxVkPortableResult CreateOwnedImage(const FfxKit::ResourceDescription& description,
                                     const wchar_t* name, const FfxVkPortableDeviceInfo& device,
                                     OwnedImage& out);
void DestroyOwnedImage(const FfxVkPortableDeviceInfo& device, OwnedImage& image);

FfxKit::Resource ExternalResource(const FfxKit::Table& kit, const FfxVkPortableImage& image,
                                  const wchar_t* name);
FfxKit::Resource OwnedResource(const FfxKit::Table& kit, const OwnedImage& image, bool undefined);

// Kit scratch memory and the interface over it.
struct BackendState {
    void* scratch;
    std::size_t scratch_size;
    FfxKit::Interface interface;
};

FfxVkPortableResult CreateBackendState(const FfxKit::Table& kit,
                                       const FfxVkPortableDeviceInfo& device, BackendState& out);
void FreeBackendState(BackendState& state);

// Tells whether a kit context creation got as far as making its back-end context.
struct BackendCreateTracker {
    FfxKit::CreateBackendContextFunc saved;
    bool created;
};
extern constinit thread_local BackendCreateTracker* activeBackendCreateTracker;
FfxKit::ErrorCode trackedCreateBackendContext(FfxKit::Interface* backend_interface,
                                              std::uint32_t* effect_context_id);

// Runs `create` with the interface's back-end creation entry wrapped; `created` reports
// whether the kit made its back-end context, whatever the result.
template <typename Create>
FfxKit::ErrorCode TrackedCreate(FfxKit::Interface& interface, bool& created, Create&& create) {
    BackendCreateTracker tracker{interface.create_backend_context, false};
    interface.create_backend_context = &trackedCreateBackendContext;
    BackendCreateTracker* const previous = activeBackendCreateTracker;
    activeBackendCreateTracker = &tracker;
    const FfxKit::ErrorCode result = create();
    activeBackendCreateTracker = previous;
    created = tracker.created;
    return result;
}

// The kit's message callback: "portable FSR3 error: " or "portable FSR3 warning: " and the
// message on standard error.
void KitMessage(std::uint32_t type, const wchar_t* message);

// The upscale creation flags the layer accepts.
inline constexpr std::uint32_t kMaxCreateFlags = 0xFF;

} // namespace FfxPortable
