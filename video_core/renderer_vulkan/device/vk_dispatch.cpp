#include "video_core/renderer_vulkan/device/vk_common.h"

// The process-wide dispatcher of the C++ bindings, filled by instance and device creation.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE
