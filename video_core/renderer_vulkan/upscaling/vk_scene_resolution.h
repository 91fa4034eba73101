#pragma once

// Render-size proxies of the guest's scene targets. The guest image stays the texture cache's
// image at its own size; its proxy is rendered into and sampled instead, and the two are brought
// up to date with each other by scaling copies when the other side is used.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

namespace SceneResolution {

struct Size {
    u32 width;
    u32 height;

    bool operator==(const Size&) const = default;
};

} // namespace SceneResolution

class SceneTargets {
public:
    // The image in a texture-cache slot; null when the slot is free or, for a uid other than 0,
    // holds another image.
    using Lookup = std::function<VideoCore::Image*(Common::SlotId slot, u64 uid)>;

    struct Entry {
        Entry(vk::Device device, MemoryAllocator& allocator);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        Common::SlotId slot{};
        u64 image_uid = 0;
        u32 level = 0;
        VideoCore::UniqueImage image;
        std::vector<std::pair<VideoCore::ImageViewInfo, vk::ImageView>> views;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        bool current = false; // holds content at least as new as the guest level
        bool dirty = false;   // holds content the guest level lacks
    };

    struct Binding {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        vk::ImageUsageFlags usage{};
    };

    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                 VideoCore::TextureCache& texture_cache);
    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, Lookup lookup);
    ~SceneTargets();
    SceneTargets(const SceneTargets&) = delete;
    SceneTargets& operator=(const SceneTargets&) = delete;

    // False when the size is unchanged.
    bool SetSize(SceneResolution::Size size);

    bool Eligible(const VideoCore::Image& image) const;
    bool EligibleScene(const VideoCore::Image& image) const;
    vk::Extent2D ProxySize(const VideoCore::Image& image, u32 level) const;
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const;

    Entry& Get(Common::SlotId slot, u32 level);
    vk::ImageView View(Entry& entry, const VideoCore::Image& image,
                       const VideoCore::ImageViewInfo& info);
    Binding Attachment(Common::SlotId slot, const VideoCore::ImageViewInfo& info);
    // The level-0 proxy for a shader read in GENERAL layout.
    Binding Read(Common::SlotId slot, const VideoCore::ImageViewInfo& info,
                 vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    std::optional<Binding> SampleProxy(const VideoCore::Image& image,
                                       const VideoCore::ImageViewInfo& info);
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level);
    // Called before other work touches the guest image with access: newer proxy content is
    // copied back, and a write makes the proxies refill before their next use.
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access);
    void ResolveAll();

    vk::FormatFeatureFlags Features(vk::Format format) const;
    bool Blittable(vk::Format format) const;
    bool ShaderResampled(const VideoCore::Image& image) const;
    // Replaces what the device reports for a format (tests reach paths the device does not take).
    void SetFeaturesForTest(vk::Format format, vk::FormatFeatureFlags features);

    void Copy(Entry& entry, VideoCore::Image& image, bool resolve);
    void Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                    vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    void Resample(vk::Image source, vk::Image destination, const VideoCore::Image& image,
                  vk::Extent2D extent);
    vk::Pipeline ResamplePipeline(vk::Format format, bool stencil);
    void CreateResampleResources();

    bool trace = false; // every copy prints a line
    SceneResolution::Size raster_size{1920, 1080};

    u64 Generation() const {
        return generation;
    }
    size_t EntryCount() const {
        return entries.size();
    }
    // The entry for an image and level, when there is one.
    Entry* Find(const VideoCore::Image& image, u32 level) const;

private:
    bool HalfSizeAllowed() const;
    void DropEntries();

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    Lookup lookup;
    std::unordered_map<u64, std::unique_ptr<Entry>> entries;
    bool copying = false;
    bool stencil_bits = false;
    u64 generation = 0;

    mutable std::array<u32, 256> features{};
    mutable std::array<bool, 256> features_valid{};
    mutable std::unordered_map<vk::Format, vk::FormatFeatureFlags> large_features;

    struct Recent {
        u64 key = 0;
        Entry* entry = nullptr;
    };
    std::array<Recent, 8> recent{};
    u32 recent_counter = 0;

    vk::ShaderModule fs_tri_vert{};
    vk::ShaderModule depth_resample_frag{};
    vk::ShaderModule depth_stencil_resample_frag{};
    vk::ShaderModule depth_stencil_bits_frag{};
    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout pipeline_layout{};
    std::vector<std::pair<std::pair<vk::Format, bool>, vk::Pipeline>> pipelines;
};

} // namespace Vulkan
