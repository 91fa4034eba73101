/*
 * Draws or copies the game picture into a frame image and leaves that image in the general layout.
 * Create builds one pipeline, its push descriptor layout and two samplers; Render then records a
 * single fullscreen triangle that reads the input through one of those samplers. IsIdentity tells
 * a caller when that draw would change nothing, and Copy is the replacement for that case. The
 * caller asks IsIdentity first, brings the input into the layout the chosen path needs, and
 * records either Render or Copy outside any rendering.
 */
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"

#include <array>
#include <tuple>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/host_shaders/post_process_frag.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace Vulkan::HostPasses {

// The colour format is baked into the pipeline, so it must be the format of the frame images
// passed to Render. The presenter takes both from the swapchain's surface format.
void PostProcessingPass::Create(vk::Device device_, vk::Format color_format) {
    device = device_;
    constexpr std::array types{vk::DescriptorType::eCombinedImageSampler};
    vk::Result result;
    std::tie(result, desc_set_layout) =
        CreatePushSetLayout(device, vk::ShaderStageFlagBits::eFragment, types);
    Check<"create pp descriptor set layout">(result);

    const vk::ShaderModule vertex = CompileSPV(FS_TRI_VERT, device);
    ASSERT(vertex);
    SetObjectName(device, vertex, "fs_tri.vert");
    const vk::ShaderModule fragment = CompileSPV(POST_PROCESS_FRAG, device);
    ASSERT(fragment);
    SetObjectName(device, fragment, "post_process.frag");

    // The range covers the whole Settings block from offset 0, and Render pushes exactly these
    // bytes. A field added to Settings must be added to the shader's block as well.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = sizeof(Settings),
    };
    std::tie(result, pipeline_layout) = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &desc_set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    Check<"create pp pipeline layout">(result);

    std::tie(result, pipeline) = CreateHostPipeline(device, {.vertex = vertex,
                                                             .fragment = fragment,
                                                             .layout = pipeline_layout,
                                                             .color_format = color_format});
    Check<"create post process pipeline">(result);
    // The pipeline keeps what it needs from the modules, so they can go as soon as it is created.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);

    // The linear filter of some drivers mixes a sliver of the neighbour into a pixel read at
    // its own centre, so an unscaled input is read with the nearest filter.
    for (const auto& [target, filter] : {std::pair{&sampler, vk::Filter::eLinear},
                                         std::pair{&nearest_sampler, vk::Filter::eNearest}}) {
        std::tie(result, *target) = CreateHostSampler(device, filter);
        Check<"create pp sampler">(result);
    }
}

// A null device means Create never ran and there is nothing to release. Otherwise the GPU must
// have finished with the pipeline: the presenter waits for its schedulers in its destructor body,
// before its members are destroyed.
PostProcessingPass::~PostProcessingPass() {
    if (!device) {
        return;
    }
    device.destroySampler(sampler);
    device.destroySampler(nearest_sampler);
    device.destroyDescriptorSetLayout(desc_set_layout);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyPipeline(pipeline);
}

void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                                vk::Extent2D input_size, Frame& frame, Settings settings) {
    // Read once per process, so a later change of the setting has no effect here. The same flag
    // guards the begin and the end of the label, which keeps them paired.
    static const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(
            {.pLabelName = "Host/Post processing", .color = std::array{0.0f, 0.0f, 0.0f, 0.0f}});
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    const vk::Extent2D extent{frame.width, frame.height};
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(frame.width),
                                       static_cast<float>(frame.height), 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, extent});
    const vk::DescriptorImageInfo image_info{
        .sampler = input_size == extent ? nearest_sampler : sampler,
        .imageView = input,
        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
    };
    // The descriptor is pushed into the command buffer itself, so no descriptor set has to be
    // allocated or kept alive for the frame.
    const vk::WriteDescriptorSet write{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .pImageInfo = &image_info,
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline_layout, 0, write);
    cmdbuf.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0,
                         sizeof(Settings), &settings);
    // The clear means the frame's old content never shows, which is why its image may arrive from
    // an undefined layout.
    const vk::RenderingAttachmentInfo color{
        .imageView = frame.image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}},
    };
    cmdbuf.beginRendering({
        .renderArea = {{0, 0}, extent},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color,
    });
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();
    // Only fragment shader reads are made visible here. A transfer that reads the frame in the
    // same command buffer needs a barrier of its own, as the dump in PrepareFrame records.
    RecordBarriers(cmdbuf, {ImageBarrier(frame.image, vk::ImageLayout::eColorAttachmentOptimal,
                                         vk::ImageLayout::eGeneral,
                                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                         vk::AccessFlagBits2::eColorAttachmentWrite,
                                         vk::PipelineStageFlagBits2::eFragmentShader,
                                         vk::AccessFlagBits2::eShaderRead)});
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
}

bool PostProcessingPass::IsIdentity(const Settings& settings, vk::Extent2D input_size,
                                    vk::Format input_view, const Frame& frame) {
    // Maps an sRGB view to the plain format with the same byte order. A B8G8R8A8Srgb view matches
    // a B8G8R8A8Unorm frame, while an R8G8B8A8Srgb view does not, as a raw copy would swap red and
    // blue. Other views give eUndefined, which the caller must reject separately so that it cannot
    // equal an undefined frame format.
    const auto byte_order = [](vk::Format view) {
        switch (view) {
        case vk::Format::eB8G8R8A8Srgb:
            return vk::Format::eB8G8R8A8Unorm;
        case vk::Format::eR8G8B8A8Srgb:
            return vk::Format::eR8G8B8A8Unorm;
        default:
            return vk::Format::eUndefined;
        }
    };
    const float* picture = settings.picture;
    const bool whole = picture[0] <= 0.0f && picture[1] <= 0.0f && picture[2] >= 1.0f &&
                       picture[3] >= 1.0f;
    return settings.gamma == 1.0f && settings.hdr == 0 && settings.srgb_input == 0 && whole &&
           !frame.is_hdr && input_size == vk::Extent2D{frame.width, frame.height} &&
           byte_order(input_view) != vk::Format::eUndefined &&
           byte_order(input_view) == frame.format;
}

void PostProcessingPass::Copy(vk::CommandBuffer cmdbuf, vk::Image input,
                              vk::ImageLayout input_layout, Frame& frame) {
    // The frame arrives as a colour attachment, just as it does for Render, so callers prepare it
    // the same way for both paths.
    RecordBarriers(cmdbuf, {ImageBarrier(frame.image, vk::ImageLayout::eColorAttachmentOptimal,
                                         vk::ImageLayout::eTransferDstOptimal,
                                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                         vk::AccessFlagBits2::eColorAttachmentWrite,
                                         vk::PipelineStageFlagBits2::eTransfer,
                                         vk::AccessFlagBits2::eTransferWrite)});
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const vk::ImageCopy region{
        .srcSubresource = layers,
        .dstSubresource = layers,
        .extent = {frame.width, frame.height, 1},
    };
    // An image copy moves the texel bits without conversion, so the sRGB-encoded bytes of the
    // input land unchanged in the frame. The region is the frame's size, which IsIdentity has
    // matched to the input.
    cmdbuf.copyImage(input, input_layout, frame.image, vk::ImageLayout::eTransferDstOptimal,
                     region);
    RecordBarriers(
        cmdbuf,
        {ImageBarrier(frame.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                      vk::PipelineStageFlagBits2::eFragmentShader |
                          vk::PipelineStageFlagBits2::eTransfer,
                      vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eTransferRead)});
}

} // namespace Vulkan::HostPasses
