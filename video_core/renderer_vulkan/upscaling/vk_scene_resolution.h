#pragma once

// Render targets at the chosen render size, in their inactive form: every query answers "off".

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class Image;
class TextureCache;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

// Render targets at the chosen render size.
class SceneTargets {
public:
    struct Attachment {
        u64 proxy_uid = 0;
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        u32 value = 0;
    };
    struct Sample {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eShaderReadOnlyOptimal;
        u32 value = 0;
        bool present = false;
    };

    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                 VideoCore::TextureCache& texture_cache);

    bool EligibleScene(const VideoCore::Image& image) const;
    bool Eligible(const VideoCore::Image& image) const;
    // Width in the low 32 bits, height in the high 32 bits; at least 1 x 1.
    u64 ProxySize(const VideoCore::Image& image, u32 mip) const;
    Attachment AttachmentOf(Common::SlotId image, const VideoCore::ImageViewInfo& view);
    bool ProxyCurrent(const VideoCore::Image& image, u32 base_level, u32 levels) const;
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 base_level);
    Sample SampleProxy(const VideoCore::Image& image, const VideoCore::ImageViewInfo& view);
    void NativeAccess(const VideoCore::Image& image, vk::AccessFlags2 access);
    void SetSize(u32 width, u32 height);

    // A proxy bound for a shader read in GENERAL layout.
    struct Binding {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eGeneral;
        vk::ImageUsageFlags usage{};
    };
    Binding Read(Common::SlotId image, const VideoCore::ImageViewInfo& view,
                 vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);

    bool off = true;
    u32 width = 1920;
    u32 height = 1080;
    u64 size_generation = 0;
    bool debug = false;
};

} // namespace Vulkan
