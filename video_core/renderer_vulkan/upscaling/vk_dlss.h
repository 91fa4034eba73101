#pragma once

// The seam through which a DLSS back end would join device creation and the temporal upscaler.
// No back end is built: Get() has no instance, so callers see DLSS as unavailable.

#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_extension_provider.h"

namespace Vulkan {

class Dlss final : public ExtensionProvider {
public:
    struct Resource {
        vk::Image image{};
        vk::ImageView view{};
        vk::Format format = vk::Format::eUndefined;
        vk::ImageAspectFlags aspect{};
        u32 width = 0;
        u32 height = 0;
    };
    struct FeatureDesc {
        u32 render_width = 0;
        u32 render_height = 0;
        u32 output_width = 0;
        u32 output_height = 0;
        u32 quality = 0;
        bool hdr = false;
        bool operator==(const FeatureDesc&) const = default;
    };
    struct Frame {
        Resource color;
        Resource depth;
        Resource motion;
        Resource output;
        f32 jitter[2] = {};
        bool reset = false;
        f32 frame_time_ms = 0.0f;
        f32 sharpness = 0.0f;
    };

    struct Impl;

    Dlss();
    ~Dlss();
    Dlss(const Dlss&) = delete;
    Dlss& operator=(const Dlss&) = delete;

    // The process's back end, or null when none is installed (always, here).
    static Dlss* Get();
    // The back end's quality mode for an output-to-render width ratio.
    static u32 QualityForScale(f32 scale);

    void AppendInstanceExtensions(std::vector<const char*>& extensions) override;
    void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                std::vector<const char*>& extensions) override;
    void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                    vk::Device device) override;
    void Shutdown();
    bool Available() const;
    const std::string& Problem() const;
    bool HasFeature(const FeatureDesc& desc) const;
    bool CreateFeature(vk::CommandBuffer cmd, const FeatureDesc& desc);
    bool Evaluate(vk::CommandBuffer cmd, const Frame& frame);
    void ReleaseFeature();

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
