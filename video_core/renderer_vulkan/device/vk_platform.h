#pragma once

#include <string>
#include <vector>

#include "gpu/shim/base/sdl_window.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

constexpr const char* CRASH_DIAGNOSTIC_LAYER_NAME = "VK_LAYER_LUNARG_crash_diagnostic";

// Names VK_DRIVER_FILES after a driver manifest shipped beside the executable, unless the
// environment already names one. Returns the manifest it set, or an empty string.
std::string FindDriverManifest();

// extra_extensions: asked for besides the window system's and the debug ones.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic,
                                  const std::vector<const char*>& extra_extensions = {});

std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils);

std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);

// Whether the layer offers VK_EXT_layer_settings; logs when it does not.
bool GetLayerExtensions(const char* layer_name);

vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

// The caller owns and destroys the surface.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info);

// VELMORA_HDR, read once per process.
bool IsHdrAllowed();

} // namespace Vulkan
