#pragma once

#include <initializer_list>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

// The building blocks of the host's own passes (post-processing, overlay, blits and resamples):
// their graphics pipelines, samplers and image barriers.

namespace Vulkan {

// A host pass's graphics pipeline on dynamic rendering: one vertex and one fragment shader, no
// culling, viewport and scissor set per draw.
struct HostPipelineState {
    vk::ShaderModule vertex{};
    vk::ShaderModule fragment{};
    vk::PipelineLayout layout{};
    // Empty: the vertex shader makes its own positions. Otherwise all read binding 0.
    std::span<const vk::VertexInputAttributeDescription> vertex_attributes{};
    u32 vertex_stride = 0;
    vk::PrimitiveTopology topology = vk::PrimitiveTopology::eTriangleList;
    // The source over the target by the source's alpha, alpha too (a + b * (1 - a)).
    bool blend = false;
    vk::SampleCountFlagBits samples = vk::SampleCountFlagBits::e1;
    // Undefined: no attachment of that kind. Depth is written by every fragment; stencil is
    // replaced by the reference (or the shader's export).
    vk::Format color_format = vk::Format::eUndefined;
    vk::Format depth_format = vk::Format::eUndefined;
    vk::Format stencil_format = vk::Format::eUndefined;
    // The stencil write mask and reference are set per draw.
    bool dynamic_stencil = false;
    // The viewport and scissor counts are set per draw too.
    bool viewport_with_count = false;
};

// A push-descriptor set layout whose binding i holds one descriptor of types[i], seen by `stages`.
vk::ResultValue<vk::DescriptorSetLayout>
CreatePushSetLayout(vk::Device device, vk::ShaderStageFlags stages,
                    std::span<const vk::DescriptorType> types);

vk::ResultValue<vk::Pipeline> CreateHostPipeline(vk::Device device, const HostPipelineState& state);

// One mip level, no anisotropy, no comparison; the same address mode on every axis.
vk::ResultValue<vk::Sampler>
CreateHostSampler(vk::Device device, vk::Filter filter,
                  vk::SamplerAddressMode address = vk::SamplerAddressMode::eClampToEdge);

inline constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// A layout transition of an image on the queue that owns it.
vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                     vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                     vk::ImageSubresourceRange range = ColorRange);

void RecordBarriers(vk::CommandBuffer cmdbuf,
                    std::initializer_list<vk::ImageMemoryBarrier2> barriers);

// Dynamic rendering over all of `extent` into one colour attachment in the colour attachment
// layout, its contents loaded and stored.
void BeginLoadedColorRendering(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent);

} // namespace Vulkan
