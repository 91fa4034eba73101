#include "video_core/renderer_vulkan/upscaling/vk_temporal.h"

#include <algorithm>

#include <xxhash.h>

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

void SceneTargets::NativeAccess(const VideoCore::Image&, vk::AccessFlags2) {}

void SceneTargets::SetSize(u32 width_, u32 height_) {
    if (width_ != width || height_ != height) {
        width = width_;
        height = height_;
        ++size_generation;
    }
}

size_t Motion::History::GateKeyHash::operator()(const GateKey& key) const {
    return XXH3_64bits(&key, sizeof(key));
}

void Motion::History::NextFrame() {
    previous_hashes = std::move(current_hashes);
    current_hashes.clear();
    occurrences.clear();
}

bool Motion::History::ConstantsChanged(GateKey key, u64 hash) {
    key.occurrence = 0;
    key.occurrence = occurrences[key]++;
    const auto previous = previous_hashes.find(key);
    const bool changed = previous != previous_hashes.end() && previous->second != hash;
    current_hashes.try_emplace(key, hash);
    if (!changed) {
        ++gated_draws;
    }
    return changed;
}

ObjectMotion::ObjectMotion(const Instance&, Scheduler&) {}

ObjectMotion::IndexRange ObjectMotion::IndexRangeOf(const IndexRangeKey&) const {
    return {};
}

u32 ObjectMotion::PrepareDraw(const Motion::Draw&) {
    return 0;
}

void ObjectMotion::Attach(RenderState&, u32, u32) {}

CameraMotion::CameraMotion(const Instance&, Scheduler&, VideoCore::TextureCache&, Runtime&) {}

void CameraMotion::OnConstants(const float*) {}

void CameraMotion::OnGBufferPass(Common::SlotId depth_image) {
    gbuffer_depth = depth_image;
}

void CameraMotion::OnDisplayPass(Common::SlotId) {}

TemporalUpscaler::TemporalUpscaler(const Instance&, Scheduler&, VideoCore::TextureCache&,
                                   Runtime&, CameraMotion&, SceneTargets&) {}

bool TemporalUpscaler::OnFrameStart() {
    return false;
}

void TemporalUpscaler::OnDraw(u64, Common::SlotId, Common::SlotId, bool) {}

void TemporalUpscaler::OnDispatch(u64) {}

void TemporalUpscaler::OnColorTarget(Common::SlotId) {}

void TemporalUpscaler::OnSceneColor(Common::SlotId) {}

bool TemporalUpscaler::RasterScaling() const {
    return false;
}

f32 TemporalUpscaler::SceneMipBias() const {
    return 0.0f;
}

bool TemporalUpscaler::RedirectColor(Common::SlotId, const VideoCore::ImageViewInfo&, Target&) {
    return false;
}

bool TemporalUpscaler::RedirectDepth(Common::SlotId, Target&) {
    return false;
}

bool TemporalUpscaler::RedirectSampled(Common::SlotId, const VideoCore::ImageViewInfo&,
                                       vk::ImageView&, vk::ImageLayout&) {
    return false;
}

} // namespace Vulkan
