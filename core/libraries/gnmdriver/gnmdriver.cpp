// Submission to the command processor, compute queues, graphics-core events and the library's
// registration.

#include "core/libraries/gnmdriver/gnmdriver.h"

#include "video_core/amdgpu/corvane.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

std::unique_ptr<AmdGpu::Corvane> corvane;
std::unique_ptr<Vulkan::Presenter> presenter;

namespace Libraries::GnmDriver {

u32 sdk_version = 0;

} // namespace Libraries::GnmDriver
