/*
 * Builds the Vulkan objects for simple draws and records the commands around them, keeping no
 * state between calls. A set layout from CreatePushSetLayout can go into the pipeline layout that
 * CreateHostPipeline takes in its state. While recording, ImageBarrier fills in a transition,
 * RecordBarriers issues it, and BeginLoadedColorRendering opens the pass in which the caller binds
 * the pipeline and draws. The create functions hand back the result code with the handle, so
 * checking the one and destroying the other is up to the caller.
 */
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"

#include <array>

#include <boost/container/static_vector.hpp>

namespace Vulkan {

// The create-info structures are locals linked by pointer, so they must stay alive until the
// createGraphicsPipeline call at the end; Vulkan does not keep the pointers after it returns.
vk::ResultValue<vk::Pipeline> CreateHostPipeline(vk::Device device,
                                                 const HostPipelineState& state) {
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex, .module = state.vertex, .pName = "main"},
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment, .module = state.fragment, .pName = "main"},
    };
    const vk::VertexInputBindingDescription vertex_binding{
        .binding = 0,
        .stride = state.vertex_stride,
        .inputRate = vk::VertexInputRate::eVertex,
    };
    // Without attributes no binding is declared, so a draw needs no vertex buffer and
    // vertex_stride has no effect.
    const bool vertices = !state.vertex_attributes.empty();
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .vertexBindingDescriptionCount = vertices ? 1u : 0u,
        .pVertexBindingDescriptions = vertices ? &vertex_binding : nullptr,
        .vertexAttributeDescriptionCount = static_cast<u32>(state.vertex_attributes.size()),
        .pVertexAttributeDescriptions = state.vertex_attributes.data(),
    };
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{.topology = state.topology};
    // Vulkan requires both static counts to be zero when the counts themselves are dynamic.
    // Otherwise one of each is declared, and the rectangles can stay null because they are dynamic
    // state.
    const u32 viewports = state.viewport_with_count ? 0u : 1u;
    const vk::PipelineViewportStateCreateInfo viewport{
        .viewportCount = viewports,
        .scissorCount = viewports,
    };
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = state.samples,
    };
    // An undefined format switches off the matching test here and the matching attachment in the
    // rendering info below, so the two agree.
    const bool depth = state.depth_format != vk::Format::eUndefined;
    const bool stencil = state.stencil_format != vk::Format::eUndefined;
    // Every outcome replaces the value, so a covered sample gets the reference whatever was there.
    // Without dynamic_stencil that is 0 through the full mask, unless the shader exports its own;
    // with it, the write mask and reference given here are ignored.
    const vk::StencilOpState replace{
        .failOp = vk::StencilOp::eReplace,
        .passOp = vk::StencilOp::eReplace,
        .depthFailOp = vk::StencilOp::eReplace,
        .compareOp = vk::CompareOp::eAlways,
        .compareMask = 0xFF,
        .writeMask = 0xFF,
        .reference = 0,
    };
    // Vulkan writes depth only while the depth test is enabled, so the test is on and set to pass
    // in all cases.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = depth,
        .depthWriteEnable = depth,
        .depthCompareOp = vk::CompareOp::eAlways,
        .stencilTestEnable = stencil,
        .front = stencil ? replace : vk::StencilOpState{},
        .back = stencil ? replace : vk::StencilOpState{},
    };
    const bool color = state.color_format != vk::Format::eUndefined;
    // The source colour is expected without its alpha multiplied in. With blending, a source of
    // 1.0 at alpha 0.25 over a target of 0.2 at alpha 0.5 gives colour 0.25 + 0.2 * 0.75 = 0.4 and
    // alpha 0.25 + 0.5 * 0.75 = 0.625.
    const vk::PipelineColorBlendAttachmentState attachment{
        .blendEnable = state.blend,
        .srcColorBlendFactor = state.blend ? vk::BlendFactor::eSrcAlpha : vk::BlendFactor::eZero,
        .dstColorBlendFactor =
            state.blend ? vk::BlendFactor::eOneMinusSrcAlpha : vk::BlendFactor::eZero,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = state.blend ? vk::BlendFactor::eOne : vk::BlendFactor::eZero,
        .dstAlphaBlendFactor =
            state.blend ? vk::BlendFactor::eOneMinusSrcAlpha : vk::BlendFactor::eZero,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .attachmentCount = color ? 1u : 0u,
        .pAttachments = color ? &attachment : nullptr,
    };
    // The capacity of 4 is exactly the largest case, two viewport states plus two stencil states;
    // another dynamic state needs a larger one.
    boost::container::static_vector<vk::DynamicState, 4> dynamic_states;
    if (state.viewport_with_count) {
        dynamic_states.push_back(vk::DynamicState::eViewportWithCount);
        dynamic_states.push_back(vk::DynamicState::eScissorWithCount);
    } else {
        dynamic_states.push_back(vk::DynamicState::eViewport);
        dynamic_states.push_back(vk::DynamicState::eScissor);
    }
    if (state.dynamic_stencil) {
        dynamic_states.push_back(vk::DynamicState::eStencilWriteMask);
        dynamic_states.push_back(vk::DynamicState::eStencilReference);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    // Takes the place of a render pass. The formats given here must match those of the views bound
    // when rendering begins.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = color ? 1u : 0u,
        .pColorAttachmentFormats = color ? &state.color_format : nullptr,
        .depthAttachmentFormat = state.depth_format,
        .stencilAttachmentFormat = state.stencil_format,
    };
    return device.createGraphicsPipeline(
        {}, {
                .pNext = &rendering,
                .stageCount = static_cast<u32>(stages.size()),
                .pStages = stages.data(),
                .pVertexInputState = &vertex_input,
                .pInputAssemblyState = &input_assembly,
                .pViewportState = &viewport,
                .pRasterizationState = &rasterization,
                .pMultisampleState = &multisample,
                .pDepthStencilState = &depth_stencil,
                .pColorBlendState = &color_blend,
                .pDynamicState = &dynamic,
                .layout = state.layout,
            });
}

// The position in types is the binding number: a sampled image followed by a sampler gives
// bindings 0 and 1, which the shaders must use. At most eight types fit the fixed-capacity vector.
// The push flag means descriptors are written into the command buffer, and no set may be allocated
// from a pool with this layout.
vk::ResultValue<vk::DescriptorSetLayout>
CreatePushSetLayout(vk::Device device, vk::ShaderStageFlags stages,
                    std::span<const vk::DescriptorType> types) {
    boost::container::static_vector<vk::DescriptorSetLayoutBinding, 8> bindings;
    for (u32 i = 0; i < types.size(); ++i) {
        bindings.push_back({
            .binding = i,
            .descriptorType = types[i],
            .descriptorCount = 1,
            .stageFlags = stages,
        });
    }
    return device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
}

// With maxLod at 0 sampling stays on the view's first level. The transparent black border matters
// only when address is a clamp-to-border mode.
vk::ResultValue<vk::Sampler> CreateHostSampler(vk::Device device, vk::Filter filter,
                                               vk::SamplerAddressMode address) {
    return device.createSampler({
        .magFilter = filter,
        .minFilter = filter,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = address,
        .addressModeV = address,
        .addressModeW = address,
        .mipLodBias = 0.0f,
        .anisotropyEnable = false,
        .maxAnisotropy = 1.0f,
        .compareEnable = false,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = false,
    });
}

// Only fills in the structure; nothing happens until it is recorded. Ignored queue families mean
// no ownership transfer. Passing eUndefined as the old layout lets the driver discard the
// contents, so an image whose pixels are still needed must name its real layout.
vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                     vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                     vk::ImageSubresourceRange range) {
    return {
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = range,
    };
}

// All barriers go into one dependency and have no order among themselves, so two successive
// transitions of the same subresource need two calls. The list's storage has to last just for this
// call, as recording consumes it.
void RecordBarriers(vk::CommandBuffer cmdbuf,
                    std::initializer_list<vk::ImageMemoryBarrier2> barriers) {
    cmdbuf.pipelineBarrier2({
        .imageMemoryBarrierCount = static_cast<u32>(barriers.size()),
        .pImageMemoryBarriers = barriers.begin(),
    });
}

// Makes no layout transition, so a barrier must come first, and its destination access must
// include colour attachment reads because the old contents are loaded. Rendering is left open: the
// caller sets viewport and scissor, draws and calls endRendering.
void BeginLoadedColorRendering(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent) {
    const vk::RenderingAttachmentInfo color{
        .imageView = view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
    };
    cmdbuf.beginRendering({
        .renderArea = {{0, 0}, extent},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color,
    });
}

} // namespace Vulkan
