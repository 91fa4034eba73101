/*
 * Answers callers that ask for DLSS when there is nothing to run: queries and work requests report
 * false, and the extension and device hooks leave their arguments untouched.
 */
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"

namespace Vulkan {

// Empty, yet it must be complete before the destructor below, where unique_ptr deletes it.
struct Dlss::Impl {};

ExtensionProvider* InstalledExtensionProvider() {
    return Dlss::Get();
}

Dlss::Dlss() = default;
Dlss::~Dlss() = default;

Dlss* Dlss::Get() {
    return nullptr;
}

u32 Dlss::QualityForScale(f32 scale) {
    // Tested from the largest ratio down, so 2.0 misses 2.9 and yields 3.
    if (scale >= 2.9f) {
        return 4;
    }
    if (scale >= 1.95f) {
        return 3;
    }
    if (scale >= 1.65f) {
        return 2;
    }
    return scale > 1.01f ? 1 : 0;
}

void Dlss::AppendInstanceExtensions(std::vector<const char*>&) {}

void Dlss::AppendDeviceExtensions(vk::Instance, vk::PhysicalDevice, std::vector<const char*>&) {}

void Dlss::Initialize(vk::Instance, vk::PhysicalDevice, vk::Device) {}

void Dlss::Shutdown() {}

bool Dlss::Available() const {
    return false;
}

const std::string& Dlss::Problem() const {
    static const std::string none;
    return none;
}

bool Dlss::HasFeature(const FeatureDesc&) const {
    return false;
}

bool Dlss::CreateFeature(vk::CommandBuffer, const FeatureDesc&) {
    return false;
}

bool Dlss::Evaluate(vk::CommandBuffer, const Frame&) {
    return false;
}

void Dlss::ReleaseFeature() {}

} // namespace Vulkan
