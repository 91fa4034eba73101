#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

namespace Vulkan {

CameraMotion::CameraMotion(const Instance&, Scheduler&, VideoCore::TextureCache&, Runtime&) {}

void CameraMotion::OnConstants(const float*) {}

void CameraMotion::OnGBufferPass(Common::SlotId depth_image) {
    gbuffer_depth = depth_image;
}

void CameraMotion::OnDisplayPass(Common::SlotId) {}

} // namespace Vulkan
