/*
 * Defines the shared count of pool reuses, which starts at zero.
 */
#include "video_core/renderer_vulkan/vk_pipeline_counters.h"

namespace Vulkan {

std::atomic<u32> g_velmoraport_pool_reuses{0};

} // namespace Vulkan
