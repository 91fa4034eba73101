#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

namespace Vulkan {

CameraMotion::CameraMotion(const Instance&, Scheduler&, VideoCore::TextureCache&, Runtime&) {}

void CameraMotion::OnConstants(const float*) {}

void CameraMotion::OnGBufferPass(Common::SlotId depth_image) {
    gbuffer_depth = depth_image;
}

void CameraMotion::OnDisplayPass(Common::SlotId) {}

void CameraMotion::RecordMotion(vk::CommandBuffer, vk::ImageView, vk::ImageView, u32, u32) {}

// No camera is recognised yet: a plain 60-degree camera with a 0.1 near plane.
f32 CameraMotion::VerticalFov() const {
    return 1.0471976f;
}

f32 CameraMotion::Near() const {
    return 0.1f;
}

std::array<std::array<f32, 4>, 3> CameraMotion::TaaDepthParameters() const {
    return {};
}

vk::ImageView CameraMotion::ObjectMotionView() const {
    return {};
}

vk::Image CameraMotion::ObjectMotionImage(u32, u32) const {
    return {};
}

} // namespace Vulkan
