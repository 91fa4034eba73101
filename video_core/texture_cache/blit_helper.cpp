/*
 * Copies image contents by drawing a full-screen triangle whose fragment shader reads the source
 * as its one descriptor and writes the destination as the attachment. Both public copies take the
 * same path: refuse unsupported sample counts, make two temporary views, fill a RenderState, find
 * or build the pipeline for the key, then hand it all to Draw. The shaders and the pipeline layout
 * are made once in the constructor and shared by both kinds of pipeline, which stay cached until
 * the destructor. No image barriers are recorded in this code, so the callers must have moved both
 * images to the expected layouts.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <array>
#include <bit>

#include "common/assert.h"
#include "video_core/host_shaders/color_to_ms_depth_fallback_frag.h"
#include "video_core/host_shaders/color_to_ms_depth_frag.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/host_shaders/ms_image_blit_frag.h"
#include "video_core/host_shaders/ms_image_blit_msaa_frag.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/lighting_test.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace VideoCore {

// Vulkan's sample count bits have the same value as the count they stand for, so a checked number
// can be cast: 4 becomes e4. Zero has no bit set and 6 has two, so both give none; 32 is a single
// bit but lies above the limit of 16.
std::optional<vk::SampleCountFlagBits> ToSampleCount(u32 num_samples) {
    if (!std::has_single_bit(num_samples) || num_samples > 16) {
        return std::nullopt;
    }
    return static_cast<vk::SampleCountFlagBits>(num_samples);
}

namespace {

// Both public copies call this before anything else, because the pipeline builders dereference the
// result of ToSampleCount without a check. After a refusal no view or pipeline is made and the
// destination keeps its contents.
bool RefusesSamples(u32 num_samples) {
    if (ToSampleCount(num_samples)) {
        return false;
    }
    LOG_WARNING(Render_Vulkan, "Multisample blit to {} samples has no Vulkan sample count; "
                               "the copy is skipped",
                num_samples);
    return true;
}

} // namespace

// Pipelines are not built here, since their formats and sample counts are known only when a copy
// is asked for; FindOrCreate builds them on first use.
BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    CreateShaders();
    CreatePipelineLayouts();
}

// Destroys at once rather than through the scheduler, so the GPU must be done with the pipelines
// before this runs. The temporary views are not covered here: their deferred operations free them.
BlitHelper::~BlitHelper() {
    const vk::Device device = instance.GetDevice();
    for (const vk::ShaderModule module :
         {fs_tri_vertex, color_to_ms_depth_frag, src_msaa_copy_frag, src_non_msaa_copy_frag}) {
        device.destroyShaderModule(module);
    }
    for (const auto& [key, pipeline] : color_to_ms_depth_pl) {
        device.destroyPipeline(pipeline);
    }
    for (const auto& [key, pipeline] : ms_image_copy_pl) {
        device.destroyPipeline(pipeline);
    }
    device.destroyPipelineLayout(single_texture_pl_layout);
    device.destroyDescriptorSetLayout(single_texture_descriptor_set_layout);
}

void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    fs_tri_vertex = Vulkan::CompileSPV(FS_TRI_VERT, device);
    // The choice is made once per helper, so a later change of msdepth does not reach it. Both
    // variants have to work with the same vertex shader and the same one-image layout.
    if (Vulkan::LightingTest::Current().msdepth) {
        color_to_ms_depth_frag = Vulkan::CompileSPV(COLOR_TO_MS_DEPTH_FALLBACK_FRAG, device);
    } else {
        color_to_ms_depth_frag = Vulkan::CompileSPV(COLOR_TO_MS_DEPTH_FRAG, device);
    }
    src_msaa_copy_frag = Vulkan::CompileSPV(MS_IMAGE_BLIT_MSAA_FRAG, device);
    src_non_msaa_copy_frag = Vulkan::CompileSPV(MS_IMAGE_BLIT_FRAG, device);
}

void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    // One sampled image and no sampler, so the fragment shaders can fetch texels by coordinate but
    // not filter them.
    constexpr std::array types{vk::DescriptorType::eSampledImage};
    // A push descriptor set is not allocated from a pool: Draw writes the image straight into the
    // command buffer, so there is no set to keep alive or recycle after a copy.
    auto [set_result, set_layout] =
        Vulkan::CreatePushSetLayout(device, vk::ShaderStageFlagBits::eFragment, types);
    ASSERT_MSG(set_result == vk::Result::eSuccess,
               "Failed to create descriptor set layout: {}", set_result);
    // Stored before the next call, which takes the address of this member.
    single_texture_descriptor_set_layout = set_layout;
    auto [layout_result, layout] = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &single_texture_descriptor_set_layout,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", layout_result);
    single_texture_pl_layout = layout;
    Vulkan::SetObjectName(device, single_texture_pl_layout, "Single texture pipeline layout");
}

// The dereference relies on RefusesSamples having turned away the counts for which ToSampleCount
// has no value; the colour variant below relies on it too.
vk::Pipeline BlitHelper::CreateColorToMsDepthPipeline(const MsPipelineKey& key) {
    return CreatePipeline(key, *ToSampleCount(key.num_samples), true);
}

vk::Pipeline BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    return CreatePipeline(key, *ToSampleCount(key.num_samples), false);
}

// Builds either kind of pipeline. The attachment format goes to the colour or the depth slot and
// the other stays eUndefined, so a pipeline has one attachment. src_msaa matters only for colour
// targets, where it picks the shader that fits the source; the rasterisation samples come from the
// key alone and must equal the sample count of the destination.
vk::Pipeline BlitHelper::CreatePipeline(const MsPipelineKey& key,
                                        vk::SampleCountFlagBits samples, bool depth_target) {
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule fragment = depth_target ? color_to_ms_depth_frag
                                      : key.src_msaa ? src_msaa_copy_frag
                                                     : src_non_msaa_copy_frag;
    auto [result, pipeline] = Vulkan::CreateHostPipeline(
        device, {.vertex = fs_tri_vertex,
                 .fragment = fragment,
                 .layout = single_texture_pl_layout,
                 .samples = samples,
                 .color_format = depth_target ? vk::Format::eUndefined : key.attachment_format,
                 .depth_format = depth_target ? key.attachment_format : vk::Format::eUndefined,
                 .viewport_with_count = true});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}", result);
    if (depth_target) {
        Vulkan::SetObjectName(device, pipeline, "Color to MS Depth {}", key.num_samples);
    } else {
        Vulkan::SetObjectName(device, pipeline, "Non MS Image to MS Image {}", key.num_samples);
    }
    return pipeline;
}

// A linear search over a list that grows by one for each distinct key. A key does not say whether
// its format is meant for depth, so list and depth_target must belong together. The returned
// handle is a copy and stays good when the vector grows.
vk::Pipeline BlitHelper::FindOrCreate(PipelineList& list, const MsPipelineKey& key,
                                      bool depth_target) {
    for (const auto& [existing, pipeline] : list) {
        if (existing == key) {
            return pipeline;
        }
    }
    const vk::Pipeline pipeline =
        depth_target ? CreateColorToMsDepthPipeline(key) : CreateMsCopyPipeline(key);
    list.emplace_back(key, pipeline);
    return pipeline;
}

// The usage is narrowed to what the copy needs: a view otherwise inherits the whole usage of its
// image, and the view's format may not support all of it, storage for example. The view covers mip
// level 0 and array layer 0 only.
vk::ImageView BlitHelper::MakeView(vk::Image image, vk::Format format,
                                   vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) const {
    const vk::ImageViewUsageCreateInfo usage_ci{.usage = usage};
    auto [result, view] = instance.GetDevice().createImageView({
        .pNext = &usage_ci,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}", result);
    return view;
}

std::pair<vk::ImageView, vk::ImageView> BlitHelper::TemporaryViews(
    vk::Image source, vk::Format src_format, vk::Image dest, vk::Format dst_format,
    vk::ImageAspectFlags dst_aspect, vk::ImageUsageFlags dst_usage) {
    const vk::ImageView src_view = MakeView(source, src_format, vk::ImageAspectFlagBits::eColor,
                                            vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view = MakeView(dest, dst_format, dst_aspect, dst_usage);
    // The views must live until the GPU has run the draw, so their destruction is queued on the
    // scheduler. The lambda holds copies of the handles and no reference to the helper, so it
    // still works after the helper is gone.
    scheduler.DeferOperation([device = instance.GetDevice(), src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });
    return {src_view, dst_view};
}

void BlitHelper::Draw(Vulkan::RenderState& state, vk::ImageView source_view,
                      vk::Pipeline pipeline, u32 width, u32 height) {
    // The render state takes sizes narrowed to 16 bits, so width and height must be at most 65535;
    // the viewport and scissor below use the values as passed.
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    scheduler.BeginRendering(state);
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::DescriptorImageInfo image_info{
        .imageView = source_view,
        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
    };
    const vk::WriteDescriptorSet write{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eSampledImage,
        .pImageInfo = &image_info,
    };
    // The push names its layout, so it may come before the pipeline is bound. The pipeline was
    // built with that same layout, which keeps the pushed descriptor valid for the draw.
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, single_texture_pl_layout, 0,
                                write);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width),
                                static_cast<float>(height), 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {width, height}};
    // The pipelines are built with viewport_with_count, so the viewport and scissor, counts
    // included, have to be set in the command buffer before the draw.
    cmdbuf.setViewportWithCount(viewport);
    cmdbuf.setScissorWithCount(scissor);
    cmdbuf.draw(3, 1, 0, 0);
    scheduler.EndRendering();
    // The pipeline, viewport and scissor were set directly on the command buffer, past the state
    // tracker. Without this call a later draw could skip state it believes to be current and run
    // with the viewport of this copy.
    scheduler.GetDynamicState().MakeAllDirty();
}

void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format src_pixel_format,
                                           vk::Format dst_pixel_format, vk::Image source,
                                           vk::Image dest) {
    if (RefusesSamples(num_samples)) {
        return;
    }
    const auto [src_view, dst_view] =
        TemporaryViews(source, src_pixel_format, dest, dst_pixel_format,
                       vk::ImageAspectFlagBits::eDepth,
                       vk::ImageUsageFlagBits::eDepthStencilAttachment);
    Vulkan::RenderState state{};
    state.depth_stencil_view = dst_view;
    // The layout the callers move the destination to.
    state.depth_stencil_layout =
        static_cast<u32>(vk::ImageLayout::eDepthStencilAttachmentOptimal);
    state.has_depth = true;
    // The triangle covers the whole target, so the old depth values are cleared rather than
    // loaded.
    state.clear_depth = true;
    // The depth path does not look at src_msaa, so it stays false and equal requests share one
    // pipeline: two copies to 4 samples in the same depth format add one entry to the list.
    const MsPipelineKey key{num_samples, dst_pixel_format, false};
    Draw(state, src_view, FindOrCreate(color_to_ms_depth_pl, key, true), width, height);
}

void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples,
                                     vk::Format pixel_format, bool src_msaa, vk::Image source,
                                     vk::Image dest) {
    if (RefusesSamples(num_samples)) {
        return;
    }
    const auto [src_view, dst_view] =
        TemporaryViews(source, pixel_format, dest, pixel_format, vk::ImageAspectFlagBits::eColor,
                       vk::ImageUsageFlagBits::eColorAttachment);
    Vulkan::RenderState state{};
    state.colors[0].image_view = dst_view;
    state.colors[0].layout = static_cast<u32>(vk::ImageLayout::eColorAttachmentOptimal);
    // As with depth, the old contents are dropped because the draw replaces them all.
    state.colors[0].clear = 1;
    state.num_colors = 1;
    // Here src_msaa is part of the choice. A target of 4 samples in one format, filled once from a
    // multisampled and once from a single-sampled source, makes two entries with different
    // fragment shaders.
    const MsPipelineKey key{num_samples, pixel_format, src_msaa};
    Draw(state, src_view, FindOrCreate(ms_image_copy_pl, key, false), width, height);
}

} // namespace VideoCore
