#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
struct RenderState;
} // namespace Vulkan

namespace VideoCore {

// The Vulkan sample count of the same value; none for counts other than 1, 2, 4, 8 and 16.
std::optional<vk::SampleCountFlagBits> ToSampleCount(u32 num_samples);

// Copies that Vulkan copy commands cannot do, drawn as one full-screen triangle: colour values
// into the samples of a multisampled depth image, and colour images across sample counts.
class BlitHelper {
public:
    struct MsPipelineKey {
        u32 num_samples;
        vk::Format attachment_format;
        bool src_msaa;

        bool operator==(const MsPipelineKey&) const = default;
    };

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();
    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // Sample i of each destination pixel gets component i of the source texel. Expects the
    // source in shader-read-only and the destination in depth-stencil-attachment layout.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                   vk::Format src_pixel_format, vk::Format dst_pixel_format,
                                   vk::Image source, vk::Image dest);
    // Expects the source in shader-read-only and the destination in colour-attachment layout.
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format pixel_format,
                             bool src_msaa, vk::Image source, vk::Image dest);

    size_t ColorToMsDepthPipelines() const {
        return color_to_ms_depth_pl.size();
    }
    size_t MsCopyPipelines() const {
        return ms_image_copy_pl.size();
    }

private:
    using PipelineList = std::vector<std::pair<MsPipelineKey, vk::Pipeline>>;

    void CreateShaders();
    void CreatePipelineLayouts();
    vk::Pipeline CreateColorToMsDepthPipeline(const MsPipelineKey& key);
    vk::Pipeline CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::Pipeline CreatePipeline(const MsPipelineKey& key, vk::SampleCountFlagBits samples,
                                bool depth_target);
    vk::Pipeline FindOrCreate(PipelineList& list, const MsPipelineKey& key, bool depth_target);
    vk::ImageView MakeView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                           vk::ImageUsageFlags usage) const;
    std::pair<vk::ImageView, vk::ImageView> TemporaryViews(vk::Image source,
                                                           vk::Format src_format, vk::Image dest,
                                                           vk::Format dst_format,
                                                           vk::ImageAspectFlags dst_aspect,
                                                           vk::ImageUsageFlags dst_usage);
    // Begins rendering into the state's target and draws the source over all of it.
    void Draw(Vulkan::RenderState& state, vk::ImageView source_view, vk::Pipeline pipeline,
              u32 width, u32 height);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::DescriptorSetLayout single_texture_descriptor_set_layout{};
    vk::PipelineLayout single_texture_pl_layout{};
    vk::ShaderModule fs_tri_vertex{};
    vk::ShaderModule color_to_ms_depth_frag{};
    vk::ShaderModule src_msaa_copy_frag{};
    vk::ShaderModule src_non_msaa_copy_frag{};
    PipelineList color_to_ms_depth_pl;
    PipelineList ms_image_copy_pl;
};

} // namespace VideoCore
