#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

// Draws the prepared game picture into a frame image with one fullscreen triangle: the output
// transfer curve, optional sRGB decode of the input, HDR pass-through and the movie bars.
class PostProcessingPass {
public:
    // Pushed to the fragment shader as they are.
    struct Settings {
        float gamma = 1.0f;  // 1.0 is the standard sRGB curve
        u32 hdr = 0;         // non-zero: the sampled colour is written unchanged
        u32 srgb_input = 0;  // non-zero: the input holds sRGB-encoded values
        u32 padding = 0;
        float picture[4] = {0.0f, 0.0f, 1.0f, 1.0f}; // visible x0, y0, x1, y1; black outside
    };
    static_assert(sizeof(Settings) == 32);

    PostProcessingPass() = default;
    ~PostProcessingPass();
    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    void Create(vk::Device device, vk::Format color_format);

    // The input view must be in SHADER_READ_ONLY_OPTIMAL and visible to fragment shaders, the
    // frame image in COLOR_ATTACHMENT_OPTIMAL, outside any rendering. Leaves the frame image in
    // GENERAL. An input of the frame's size is read texel for texel, a smaller one filtered.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                Frame& frame, Settings settings);

    // True when Render would write every texel of the input unchanged: the standard curve, no
    // HDR and no sRGB decode, no movie bars, and an input of the frame's size read through the
    // sRGB view of the frame's own byte order (the decode and encode then cancel bit for bit).
    static bool IsIdentity(const Settings& settings, vk::Extent2D input_size,
                           vk::Format input_view, const Frame& frame);

    // What Render gives when IsIdentity holds, as a copy: the input image (32 bits a texel, in
    // TRANSFER_SRC_OPTIMAL or GENERAL) into the frame image, under the same layout contract.
    static void Copy(vk::CommandBuffer cmdbuf, vk::Image input, vk::ImageLayout input_layout,
                     Frame& frame);

private:
    vk::Device device{};
    vk::Pipeline pipeline{};
    vk::PipelineLayout pipeline_layout{};
    vk::DescriptorSetLayout desc_set_layout{};
    vk::Sampler sampler{};         // linear, for scaled inputs
    vk::Sampler nearest_sampler{}; // for inputs of the frame's size
};

} // namespace Vulkan::HostPasses
