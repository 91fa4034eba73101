#pragma once

#include <vector>

#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// A back end that joins instance and device creation with extensions of its own.
class ExtensionProvider {
public:
    virtual void AppendInstanceExtensions(std::vector<const char*>& extensions) = 0;
    virtual void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                        std::vector<const char*>& extensions) = 0;
    virtual void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                            vk::Device device) = 0;

protected:
    ~ExtensionProvider() = default;
};

// The process's provider, or null; defined beside the back end (upscaling/vk_dlss.cpp).
ExtensionProvider* InstalledExtensionProvider();

} // namespace Vulkan
