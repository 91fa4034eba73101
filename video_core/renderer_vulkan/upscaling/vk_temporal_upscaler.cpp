#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"

namespace Vulkan {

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
