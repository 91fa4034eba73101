#pragma once

#include <atomic>
#include <deque>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

enum ImageFlagBits : u32 {
    MaybeCpuDirty = 1 << 0, // the CPU may have written the guest memory; a hash decides
    CpuDirty = 1 << 1,      // the CPU wrote the guest memory
    GpuDirty = 1 << 2,      // the GPU wrote the guest memory by other means than this image
    GpuModified = 1 << 3,   // rendered or stored into
    Registered = 1 << 6,    // entered in the cache's page table
    Picked = 1 << 7,        // temporary mark of an overlap scan
    Aliased = 1 << 8,       // shares its guest address with other images
};
using ImageFlags = u32;

// Image::binding_bits: how the draw being recorded uses the image; cleared after it.
enum ImageBindingBits : u8 {
    BoundAsTexture = 1 << 0,
    BoundAsTarget = 1 << 1,
    NeedsRebind = 1 << 2,
    ForceGeneral = 1 << 3, // bound both sampled and written: one layout for both
};

// Image::role_bits: every way the image was ever used.
enum ImageRoleBits : u8 {
    UsedAsTexture = 1 << 0,
    UsedAsStorage = 1 << 1,
    UsedAsRenderTarget = 1 << 2,
    UsedAsDepthTarget = 1 << 3,
    UsedAsDisplayBuffer = 1 << 4, // registered with video out
};

// Owner of one allocator-backed Vulkan image.
struct UniqueImage {
    UniqueImage(vk::Device device, Vulkan::MemoryAllocator& allocator);
    ~UniqueImage();
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    void Create(const vk::ImageCreateInfo& image_ci);
    void Destroy();

    operator vk::Image() const {
        return image;
    }

    vk::Device device;
    Vulkan::MemoryAllocator* allocator;
    Vulkan::Allocation allocation{};
    vk::Image image{};
    vk::ImageCreateInfo create_info{};
    u64 allocation_size = 0;
};

using ImageBarriers = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

// The device's answer about one image description; replaced by tests to inject answers.
using ImageFormatQuery = vk::Result (*)(vk::PhysicalDevice device,
                                        const vk::PhysicalDeviceImageFormatInfo2& info,
                                        vk::ImageFormatProperties& properties);
vk::Result QueryImageFormat(vk::PhysicalDevice device,
                            const vk::PhysicalDeviceImageFormatInfo2& info,
                            vk::ImageFormatProperties& properties);
inline ImageFormatQuery image_format_query = QueryImageFormat;

// The texture cache's host copy of one guest image: one or more Vulkan images (backings, one
// per sample count it was used at) with their layout state, and the cache's bookkeeping.
class Image {
public:
    struct State {
        vk::PipelineStageFlags2 stage_mask = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;

        bool operator==(const State&) const = default;
    };

    struct BackingImage {
        BackingImage(UniqueImage&& image_, u32 samples_)
            : image{std::move(image_)}, samples{samples_} {}

        UniqueImage image;
        State state{};
        std::vector<State> sub_states; // layer + level * layers; empty while tracked whole
        boost::container::small_vector<ImageViewInfo, 4> view_infos;
        boost::container::small_vector<Common::SlotId, 4> view_ids;
        u32 last_view = 0;
        u32 samples = 1; // the guest count asked for; the Vulkan image may have fewer

        // The count the Vulkan image really has.
        u32 VkSamples() const {
            return static_cast<u32>(image.create_info.samples);
        }
    };

    static inline std::atomic<u64> global_image_uid{0};

    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
          Common::SlotVector<ImageView>& view_slots, const ImageInfo& info);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&&) noexcept = default;

    // Appends the barriers that bring the current backing (or range of it) to the new use and
    // records it.
    void GetBarriers(ImageBarriers& barriers, vk::ImageLayout dst_layout,
                     vk::AccessFlags2 dst_mask, vk::PipelineStageFlags2 dst_stage,
                     std::optional<SubresourceRange> range = std::nullopt);

    // The view of the current backing for the description, made on first use. Callers that
    // may race with another binding thread go through TextureCache::FindImageView.
    ImageView& FindView(const ImageViewInfo& view_info, bool fit_samples);
    // Makes the current backing's sample count match the image's.
    void FitBackingSamples();

    bool HasImage() const {
        return current_backing != nullptr;
    }
    vk::Image GetImage() const {
        return current_backing ? current_backing->image.image : vk::Image{};
    }

    ImageFlags flags = MaybeCpuDirty | CpuDirty | GpuDirty;
    u8 binding_bits = 0;
    u8 role_bits = 0;
    u64 watched_begin = 0;
    u64 watched_end = 0;
    u64 guest_begin = 0;
    u64 guest_end = 0;
    BackingImage* current_backing = nullptr;
    u64 gc_tick = ~0ull;
    u64 gpu_tick = 0;
    u32 owner_depth_slot = ~0u;
    u64 owner_depth_uid = 0;
    u64 uid = 0;
    u64 content_generation = 0;
    bool scene_proxy = false; // a render-size scene proxy was made for it; never cleared
    ImageInfo info;
    Vulkan::Runtime& runtime;
    Common::SlotVector<ImageView>& view_slots;
    vk::ImageAspectFlags aspects = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags sample_support = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags vk_usage{};
    vk::FormatFeatureFlags2 vk_features{};
    std::deque<BackingImage> backing_images;
    boost::container::small_vector<u64, ImageInfo::MaxLevels> level_hashes;
    u64 lru_node = 0;
    u64 probe_hash = 0;
};

// Format features an image with this usage needs.
vk::FormatFeatureFlags2 FeaturesOfUsage(vk::ImageUsageFlags usage);

} // namespace VideoCore
