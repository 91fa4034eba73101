/*
 * Compares the constants of each draw with those of the matching draw in the previous frame, by
 * hash. NextFrame separates the frames, and ConstantsChanged is asked once per draw in between.
 * The motion and upscaling classes are inactive here: their hooks do next to nothing and the
 * redirect queries answer false.
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal.h"

#include <algorithm>

#include <xxhash.h>

#include "video_core/texture_cache/image.h"

namespace Vulkan {

// Hashes the raw bytes, so equal keys have to be equal byte for byte, including any padding.
size_t Motion::History::GateKeyHash::operator()(const GateKey& key) const {
    return XXH3_64bits(&key, sizeof(key));
}

// Clearing after the move matters, because a moved-from map has unspecified content.
void Motion::History::NextFrame() {
    previous_hashes = std::move(current_hashes);
    current_hashes.clear();
    occurrences.clear();
}

bool Motion::History::ConstantsChanged(GateKey key, u64 hash) {
    // The counter is looked up with occurrence 0, so repeated draws share it: the third gets
    // occurrence 2 and is compared with last frame's third. A draw without a predecessor counts as
    // unchanged.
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
                                   Runtime&, CameraMotion&, SceneTargets& scene_targets_)
    : scene_targets{scene_targets_} {}

bool TemporalUpscaler::OnFrameStart() {
    return false;
}

void TemporalUpscaler::OnDraw(u64, Common::SlotId, Common::SlotId, bool) {}

void TemporalUpscaler::OnDispatch(u64) {}

void TemporalUpscaler::OnColorTarget(Common::SlotId) {}

void TemporalUpscaler::OnSceneColor(Common::SlotId) {}

bool TemporalUpscaler::RasterScaling() const {
    return scene_targets.raster_size != SceneResolution::Size{1920, 1080};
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
