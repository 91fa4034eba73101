/*
 * Produces a reactive mask from the scene color before and after blended draws. OnBlendedSceneDraw
 * copies the color into opaque_copy at the first blended draw, OnSceneComposite later obtains a
 * view of the color with blending in it, and RecordReactive runs the compute pass over both. The
 * flags opaque_copy_taken, opaque_copy_valid and reactive_recorded enforce this order and keep a
 * finished step from repeating.
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_detail.h"

namespace Vulkan {

using namespace TemporalDetail;

// Reactive mask.

void TemporalUpscaler::OnBlendedSceneDraw() {
    if (opaque_copy_taken || !scene_color || !Active() || !ReactiveOn()) {
        return;
    }
    // Set before the checks below, so a failed attempt is not retried at a later blended draw,
    // when the color would already contain blending.
    opaque_copy_taken = true;
    VideoCore::Image& scene = texture_cache.GetImage(scene_color);
    const u32 sw = scene.info.size.width;
    const u32 sh = scene.info.size.height;
    bool proxy = false;
    Size render;
    Size out{output_width, output_height};
    bool hdr = false;
    if (guest_scaled) {
        render = SceneSize(sw, sh);
    } else {
        // A reduced scene uses the raster size of its proxy, an unscaled one its full size, and
        // the rest render_width by render_height. For example, an unscaled 1920x1080 scene without
        // a proxy gives 1920x1080 for both render and output, with hdr set.
        proxy = ReducedScene(scene);
        const bool native = !Scaled();
        render = proxy ? Size{scene_targets.raster_size.width, scene_targets.raster_size.height}
                       : (native ? Size{sw, sh} : Size{render_width, render_height});
        if (native) {
            out = {sw, sh};
            hdr = true;
        }
    }
    // Returning here does not set opaque_copy_valid, so this call gives OnSceneComposite no copy
    // to build a mask from.
    if (scene.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(scene.vk_usage & vk::ImageUsageFlagBits::eTransferSrc)) {
        return;
    }
    if (!EnsureResources(render.width, render.height, out.width, out.height, hdr)) {
        // This flag also makes OnSceneComposite return early.
        failed = true;
        return;
    }
    scheduler.EndRendering();
    vk::Image source = scene.GetImage();
    vk::ImageLayout source_layout = vk::ImageLayout::eTransferSrcOptimal;
    // A proxy is read in eGeneral, while the scene image is first moved to the transfer layout.
    // source_layout has to match the path taken, since the copy below names it.
    if (proxy) {
        const SceneTargets::Binding binding =
            ReadProxy(scene_targets, texture_cache, scene_color, vk::PipelineStageFlagBits2::eCopy,
                      vk::AccessFlagBits2::eTransferRead);
        source = binding.image;
        source_layout = vk::ImageLayout::eGeneral;
    } else {
        runtime.Transit(&scene, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
    }
    scheduler.Record([copy = opaque_copy.image->image, source, source_layout, w = render.width,
                      h = render.height](vk::CommandBuffer cmd) {
        // The pass needs nothing from the old contents, so they can be discarded. Waiting on the
        // compute stage keeps the copy from overwriting pixels that an earlier dispatch is still
        // reading.
        RecordBarriers(cmd,
                       {ImageBarrier(copy, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                                     ComputeStage, {}, vk::PipelineStageFlagBits2::eCopy,
                                     vk::AccessFlagBits2::eTransferWrite)});
        const vk::ImageCopy region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .extent = {w, h, 1},
        };
        cmd.copyImage(source, source_layout, copy, vk::ImageLayout::eGeneral, region);
        RecordBarriers(
            cmd,
            {ImageBarrier(copy, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                          vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                          ComputeStage, vk::AccessFlagBits2::eShaderRead)});
    });
    // Set only once the copy has been recorded, because RecordReactive relies on it before binding
    // opaque_copy.
    opaque_copy_valid = true;
}

void TemporalUpscaler::OnSceneComposite() {
    if (!opaque_copy_valid || reactive_recorded || failed || !ReactiveOn() || !scene_color) {
        return;
    }
    VideoCore::Image& scene = texture_cache.GetImage(scene_color);
    const u32 sw = scene.info.size.width;
    const u32 sh = scene.info.size.height;
    Size render;
    bool proxy = false;
    if (guest_scaled) {
        render = SceneSize(sw, sh);
    } else {
        proxy = ReducedScene(scene);
        render = proxy ? Size{scene_targets.raster_size.width, scene_targets.raster_size.height}
                       : (!Scaled() ? Size{sw, sh} : Size{render_width, render_height});
    }
    // The mask pass dispatches over key_render_w by key_render_h, so a scene of another size is
    // skipped. The shader binds the color as a storage image, which needs storage usage on the
    // image.
    if (render.width != key_render_w || render.height != key_render_h ||
        !(scene.vk_usage & vk::ImageUsageFlagBits::eStorage)) {
        return;
    }
    scheduler.EndRendering();
    // temporary is set only for a view created here. The view from ReadProxy is merely borrowed
    // and must not be destroyed below.
    vk::ImageView view{};
    vk::ImageView temporary{};
    if (proxy) {
        view = ReadProxy(scene_targets, texture_cache, scene_color, ComputeStage,
                         vk::AccessFlagBits2::eShaderRead)
                   .view;
    } else {
        auto [result, made] = instance.GetDevice().createImageView({
            .image = scene.GetImage(),
            .viewType = vk::ImageViewType::e2D,
            .format = vk::Format::eR16G16B16A16Sfloat,
            .subresourceRange = ColorRange,
        });
        Check<"create reactive scene view">(result);
        temporary = view = made;
        runtime.Transit(&scene, vk::ImageLayout::eGeneral, ComputeStage,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    }
    reactive_recorded = RecordReactive(view);
    if (temporary) {
        // The recorded dispatch still refers to this view, so its destruction is deferred instead
        // of done at once.
        scheduler.DeferOperation(
            [device = instance.GetDevice(), temporary] { device.destroyImageView(temporary); });
    }
}

bool TemporalUpscaler::RecordReactive(vk::ImageView scene_view) {
    if (!opaque_copy_valid || !ReactiveOn()) {
        return false;
    }
    const auto* settings = VelmoraSettings::Get();
    const std::array<f32, 3> push{settings->reactive_scale.load(), settings->reactive_max.load(),
                                  settings->reactive_threshold.load()};
    // Everything is captured by value, so the recorded commands do not depend on members that may
    // change before they run.
    scheduler.Record([image = reactive.image->image, opaque = opaque_copy.view, scene_view,
                      mask = reactive.view, pipeline = reactive_pass.pipeline,
                      layout = reactive_pass.layout, push, w = key_render_w,
                      h = key_render_h](vk::CommandBuffer cmd) {
        // The dispatch writes the mask anew, so its previous contents can be dropped.
        RecordBarriers(cmd,
                       {ImageBarrier(image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                                     vk::PipelineStageFlagBits2::eAllCommands, {}, ComputeStage,
                                     vk::AccessFlagBits2::eShaderWrite)});
        const std::array<vk::DescriptorImageInfo, 3> infos{
            StorageInfo(opaque), StorageInfo(scene_view), StorageInfo(mask)};
        const std::array<vk::WriteDescriptorSet, 3> writes{
            Write(0, vk::DescriptorType::eStorageImage, &infos[0]),
            Write(1, vk::DescriptorType::eStorageImage, &infos[1]),
            Write(2, vk::DescriptorType::eStorageImage, &infos[2])};
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push),
                          push.data());
        cmd.dispatch((w + 7) / 8, (h + 7) / 8, 1);
        // RecordMerge binds this mask and reads it in mode 1, so the writes must be visible to
        // later shader reads.
        RecordBarriers(cmd,
                       {ImageBarrier(image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                                     ComputeStage, vk::AccessFlagBits2::eShaderWrite,
                                     vk::PipelineStageFlagBits2::eAllCommands,
                                     vk::AccessFlagBits2::eShaderRead)});
    });
    return true;
}

} // namespace Vulkan
