/*
 * Reports a failed vk::Result, with the caller's label when there is one, and never returns to
 * Check.
 */
#include "video_core/renderer_vulkan/device/vk_check.h"

#include "common/assert.h"

namespace Vulkan {

void CheckFailed(vk::Result result) {
    ASSERT_MSG(false, "vk::Result={}", result);
    UNREACHABLE();
}

void CheckFailed(std::string_view label, vk::Result result) {
    ASSERT_MSG(false, "Failed to {}: vk::Result={}", label, result);
    UNREACHABLE();
}

} // namespace Vulkan
