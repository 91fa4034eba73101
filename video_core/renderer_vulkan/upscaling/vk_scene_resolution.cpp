#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"

#include <algorithm>

#include "video_core/texture_cache/image.h"

namespace Vulkan {

SceneTargets::SceneTargets(const Instance&, Scheduler&, Runtime&, VideoCore::TextureCache&) {}

bool SceneTargets::EligibleScene(const VideoCore::Image&) const {
    return false;
}

bool SceneTargets::Eligible(const VideoCore::Image&) const {
    return false;
}

u64 SceneTargets::ProxySize(const VideoCore::Image& image, u32 mip) const {
    const u64 w = std::max(image.info.size.width >> mip, 1u);
    const u64 h = std::max(image.info.size.height >> mip, 1u);
    return w | (h << 32);
}

SceneTargets::Attachment SceneTargets::AttachmentOf(Common::SlotId,
                                                    const VideoCore::ImageViewInfo&) {
    return {};
}

bool SceneTargets::ProxyCurrent(const VideoCore::Image&, u32, u32) const {
    return false;
}

vk::ImageLayout SceneTargets::PrepareSample(const VideoCore::Image&, u32) {
    return vk::ImageLayout::eShaderReadOnlyOptimal;
}

SceneTargets::Sample SceneTargets::SampleProxy(const VideoCore::Image&,
                                               const VideoCore::ImageViewInfo&) {
    return {};
}

SceneTargets::Binding SceneTargets::Read(Common::SlotId, const VideoCore::ImageViewInfo&,
                                        vk::PipelineStageFlags2, vk::AccessFlags2) {
    return {};
}

void SceneTargets::NativeAccess(const VideoCore::Image&, vk::AccessFlags2) {}

void SceneTargets::SetSize(u32 width_, u32 height_) {
    if (width_ != width || height_ != height) {
        width = width_;
        height = height_;
        ++size_generation;
    }
}

} // namespace Vulkan
