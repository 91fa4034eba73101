/*
 * Composes the UI at its own size in host images that stand in for guest targets, and hands
 * finished display images to presentation. While ui_composing is set, RedirectColor and
 * RedirectDepth send draws for the UI targets to ui_color and ui_depth, which EnsureUiResources
 * must have built first. Once ui_composed_latch is set, RedirectSampled makes reads of the UI
 * target use ui_color, and RedirectColor gives display buffers a host image that DisplayOverride
 * later finds by guest address. RecordMerge is a separate compute step over the upscaler output
 * and a scene view.
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_detail.h"

namespace Vulkan {

using namespace TemporalDetail;

// Output-size UI composition and display images.

void TemporalUpscaler::RecordMerge(vk::CommandBuffer cmd, vk::ImageView scene_view, u32 width,
                                   u32 height, bool reactive_input) {
    const s32 debug_view = VelmoraSettings::Get()->debug_view.load();
    u32 mode = 0;
    // Mode 1 reads the reactive mask, so without reactive_input a debug_view of 1 falls back to
    // mode 0. The first test wins: with a mask present, a true Disabled(ReactiveView) gives mode 1
    // even when debug_view is 2.
    if (reactive_input && (debug_view == 1 || Disabled(ReactiveView))) {
        mode = 1;
    } else if (debug_view == 2) {
        mode = 2;
    }
    const vk::ImageView objects = camera_motion.ObjectMotionView();
    const std::array<vk::DescriptorImageInfo, 5> infos{{
        StorageInfo(output.view),
        StorageInfo(scene_view),
        StorageInfo(reactive.view),
        {{}, motion.view, vk::ImageLayout::eGeneral},
        {{}, objects ? objects : motion.view, vk::ImageLayout::eGeneral},
    }};
    const std::array<vk::WriteDescriptorSet, 5> writes{
        Write(0, vk::DescriptorType::eStorageImage, &infos[0]),
        Write(1, vk::DescriptorType::eStorageImage, &infos[1]),
        Write(2, vk::DescriptorType::eStorageImage, &infos[2]),
        Write(3, vk::DescriptorType::eSampledImage, &infos[3]),
        Write(4, vk::DescriptorType::eSampledImage, &infos[4])};
    if (mode != 1) {
        // The mask binding is read only in mode 1; give it a defined layout regardless.
        RecordBarriers(
            cmd, {ImageBarrier(*reactive.image, vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands,
                               {}, ComputeStage, vk::AccessFlagBits2::eShaderRead)});
    }
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, merge.layout, 0, writes);
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, merge.pipeline);
    cmd.pushConstants(merge.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(mode), &mode);
    // Rounding up gives the edge pixels a group too: 1084 rows need 136 groups, where plain
    // division would give 135 and miss the last four rows.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    MemoryBarrier(cmd, ComputeStage, vk::AccessFlagBits2::eShaderWrite,
                  vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryRead);
}

// Color and depth are rebuilt separately on a format change, but they share ui_width and
// ui_height, so a size change rebuilds both.
void TemporalUpscaler::EnsureUiResources(u32 width, u32 height, vk::Format color_format,
                                         vk::Format depth_format) {
    const bool color_ok = ui_color.image && ui_width == width && ui_height == height &&
                          ui_color_format == color_format;
    const bool depth_ok = ui_depth.image && ui_width == width && ui_height == height &&
                          ui_depth_format == depth_format;
    if (color_ok && depth_ok) {
        return;
    }
    // Earlier commands may still use the old images, so outstanding work is finished before
    // anything is destroyed.
    scheduler.Finish();
    ui_width = width;
    ui_height = height;
    if (!color_ok) {
        // The mirrors and the sharpen view refer to the old ui_color image and must go before it.
        // Clearing the handle makes ExtraSharpen create a view of the new image.
        DestroyMirrors(ui_mirrors);
        instance.GetDevice().destroyImageView(ui_sharpen_view);
        ui_sharpen_view = vk::ImageView{};
        DestroyOwned(ui_color);
        // Mutable format lets Mirror create views in other compatible formats, and extended usage
        // allows usage flags that only some of those formats support.
        ui_color = MakeImage(color_format, width, height,
                             vk::ImageUsageFlagBits::eTransferSrc |
                                 vk::ImageUsageFlagBits::eTransferDst |
                                 vk::ImageUsageFlagBits::eSampled |
                                 vk::ImageUsageFlagBits::eStorage |
                                 vk::ImageUsageFlagBits::eColorAttachment,
                             vk::ImageCreateFlagBits::eMutableFormat |
                                 vk::ImageCreateFlagBits::eExtendedUsage,
                             vk::ImageAspectFlagBits::eColor, false);
        ui_color_format = color_format;
    }
    if (!depth_ok) {
        DestroyOwned(ui_depth);
        ui_depth = MakeImage(depth_format, width, height,
                             vk::ImageUsageFlagBits::eTransferDst |
                                 vk::ImageUsageFlagBits::eDepthStencilAttachment,
                             {}, DepthAspect(depth_format));
        ui_depth_format = depth_format;
    }
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n",
                ui_width, ui_height, render_width, render_height);
}

// Clears ui_depth to depth 1.0 and stencil 0, then overlays the given depth image if it can be
// blitted. A null id, an absent image or a format mismatch (Vulkan blits depth only between
// identical formats) leaves just the clear, so the contents are defined in every case.
void TemporalUpscaler::PrepareUiDepth(Common::SlotId depth_id) {
    scheduler.EndRendering();
    VideoCore::Image* depth = depth_id ? &texture_cache.GetImage(depth_id) : nullptr;
    const bool copy = depth != nullptr && depth_blit && depth->HasImage() &&
                      depth->info.pixel_format == ui_depth_format;
    if (copy) {
        runtime.Transit(depth, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
    }
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::ImageAspectFlags aspect = DepthAspect(ui_depth_format);
    const vk::ImageSubresourceRange range{aspect, 0, 1, 0, 1};
    const vk::Image ui_image = *ui_depth.image;
    RecordBarriers(cmd, {ImageBarrier(ui_image, vk::ImageLayout::eUndefined,
                                      vk::ImageLayout::eTransferDstOptimal,
                                      vk::PipelineStageFlagBits2::eAllCommands, {},
                                      vk::PipelineStageFlagBits2::eAllTransfer,
                                      vk::AccessFlagBits2::eTransferWrite, range)});
    const vk::ClearDepthStencilValue clear{1.0f, 0};
    cmd.clearDepthStencilImage(ui_image, vk::ImageLayout::eTransferDstOptimal, clear, range);
    if (copy) {
        // The clear and the blit both write this image. Without this barrier their order is not
        // guaranteed and the clear could land last.
        RecordBarriers(cmd, {ImageBarrier(ui_image, vk::ImageLayout::eTransferDstOptimal,
                                          vk::ImageLayout::eTransferDstOptimal,
                                          vk::PipelineStageFlagBits2::eAllTransfer,
                                          vk::AccessFlagBits2::eTransferWrite,
                                          vk::PipelineStageFlagBits2::eBlit,
                                          vk::AccessFlagBits2::eTransferWrite, range)});
        // Only the depth aspect is copied, so stencil keeps the cleared 0. The blit also scales:
        // from 1920x1080 to 3840x2160 each texel fills a 2x2 block. Nearest is the only filter
        // Vulkan permits for depth.
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
            .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                     vk::Offset3D{static_cast<s32>(depth->info.size.width),
                                                  static_cast<s32>(depth->info.size.height), 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
            .dstOffsets = std::array{vk::Offset3D{0, 0, 0},
                                     vk::Offset3D{static_cast<s32>(ui_width),
                                                  static_cast<s32>(ui_height), 1}},
        };
        cmd.blitImage(depth->GetImage(), vk::ImageLayout::eTransferSrcOptimal, ui_image,
                      vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
    }
    RecordBarriers(
        cmd,
        {ImageBarrier(ui_image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
                      vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                          vk::PipelineStageFlagBits2::eLateFragmentTests,
                      vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                          vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                      range)});
}

// Returns a cached view for this format and swizzle, or creates one and adds it to the list. The
// image is not part of the lookup, so each list must serve a single image and be emptied when that
// image is replaced.
vk::ImageView TemporalUpscaler::Mirror(vk::Image image, std::vector<MirrorView>& list,
                                       vk::Format format, const std::array<u32, 4>& components) {
    for (const MirrorView& mirror : list) {
        if (mirror.format == format && mirror.components == components) {
            return mirror.view;
        }
    }
    // Restricting the view's usage keeps it from inheriting image flags such as storage, which the
    // requested format, an sRGB one for example, may not support.
    const vk::ImageViewUsageCreateInfo usage{
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment,
    };
    auto [result, view] = instance.GetDevice().createImageView({
        .pNext = &usage,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = {static_cast<vk::ComponentSwizzle>(components[0]),
                       static_cast<vk::ComponentSwizzle>(components[1]),
                       static_cast<vk::ComponentSwizzle>(components[2]),
                       static_cast<vk::ComponentSwizzle>(components[3])},
        .subresourceRange = ColorRange,
    });
    Check<"create upscaler mirror view">(result);
    list.push_back({format, components, view});
    return view;
}

// Returns true with target filled when a draw to this image must go to a host image instead. The
// UI target is checked first; other images are redirected only if they are display buffers and the
// UI has been composed.
bool TemporalUpscaler::RedirectColor(Common::SlotId id, const VideoCore::ImageViewInfo& view_info,
                                     Target& target) {
    if (ui_composing && id == ui_target) {
        target = {Mirror(*ui_color.image, ui_mirrors, view_info.format, {}), true, ui_width,
                  ui_height, true};
        return true;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    const u64 address = image.info.guest_address;
    // A draw to an image that is neither the UI target under composition nor a display buffer ends
    // the composed state, so later reads and display draws are not redirected until the latch is
    // set again.
    if (!FrameCapture::IsDisplayBuffer(address)) {
        ui_composed_latch = false;
        sampled_redirect_armed = false;
        return false;
    }
    std::scoped_lock lock{display_mutex};
    DisplayImage& entry = displays[address];
    // Without a composed UI, any earlier host image for this address is marked inactive, which
    // makes DisplayOverride return false for it.
    if (!ui_composed_latch) {
        entry.active = false;
        return false;
    }
    const vk::Format format = image.info.pixel_format;
    if (!entry.image || entry.format != format || entry.width != ui_width ||
        entry.height != ui_height) {
        // Submitted work may still use the old image and its mirrors, hence the wait. The mirrors
        // go first because they are views of that image.
        scheduler.Finish();
        DestroyMirrors(entry.mirrors);
        std::printf("Display: host buffer %ux%u (live)\n", ui_width, ui_height);
        entry.format = format;
        entry.width = ui_width;
        entry.height = ui_height;
        entry.image = MakeImage(format, ui_width, ui_height,
                                vk::ImageUsageFlagBits::eTransferSrc |
                                    vk::ImageUsageFlagBits::eSampled |
                                    vk::ImageUsageFlagBits::eColorAttachment,
                                vk::ImageCreateFlagBits::eMutableFormat,
                                vk::ImageAspectFlagBits::eColor, false)
                          .image;
    }
    scheduler.EndRendering();
    // Starting from eUndefined allows the previous pixels to be discarded at every redirect, so
    // the draws that follow must not rely on them.
    scheduler.Record([display = entry.image->image](vk::CommandBuffer cmd) {
        RecordBarriers(
            cmd, {ImageBarrier(display, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                               vk::PipelineStageFlagBits2::eAllCommands, {},
                               vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentWrite)});
    });
    entry.active = true;
    // Empty components are all zero, which is the identity swizzle that Vulkan requires for
    // attachment views.
    target = {Mirror(entry.image->image, entry.mirrors, view_info.format, {}), true, ui_width,
              ui_height, false};
    return true;
}

// The view is handed out unchecked, so ui_depth must already exist when composition starts.
bool TemporalUpscaler::RedirectDepth(Common::SlotId id, Target& target) {
    if (ui_composing && id == ui_depth_target) {
        target = {ui_depth.view, true, ui_width, ui_height, true};
        return true;
    }
    return false;
}

bool TemporalUpscaler::RedirectSampled(Common::SlotId id,
                                       const VideoCore::ImageViewInfo& view_info,
                                       vk::ImageView& view, vk::ImageLayout& layout) {
    if (!ui_composed_latch || id != ui_target || !ui_color.image) {
        return false;
    }
    // The barrier is recorded only for the first read while the flag is clear, and makes the UI
    // color writes visible to shaders. It is recorded outside rendering, hence EndRendering.
    if (!ui_sampled_barrier) {
        ui_sampled_barrier = true;
        scheduler.EndRendering();
        scheduler.Record([image = ui_color.image->image](vk::CommandBuffer cmd) {
            RecordBarriers(
                cmd, {ImageBarrier(image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                                   vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                   vk::AccessFlagBits2::eColorAttachmentWrite,
                                   vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eShaderRead)});
        });
    }
    const vk::ComponentMapping& m = view_info.mapping;
    view = Mirror(ui_color.image->image, ui_mirrors, view_info.format,
                  {static_cast<u32>(m.r), static_cast<u32>(m.g), static_cast<u32>(m.b),
                   static_cast<u32>(m.a)});
    layout = vk::ImageLayout::eGeneral;
    return true;
}

bool TemporalUpscaler::DisplayOverride(u64 address, Display& display) {
    // RedirectColor changes the same map under this mutex, so an entry cannot be rebuilt halfway
    // through this read.
    std::scoped_lock lock{display_mutex};
    const auto it = displays.find(address);
    if (it == displays.end() || !it->second.active || !it->second.image) {
        return false;
    }
    const DisplayImage& entry = it->second;
    display = {entry.image->image, entry.format, entry.width, entry.height};

    DumpSettings& dumps = Dumps();
    // The trigger file is tested only when no run is active, so one created during a run stays
    // until the run ends. With 3 presents per trigger, this call and the next two that get this
    // far dump an image. next_present is not reset here, so numbering continues across runs.
    if (dumps.present_trigger != nullptr && dumps.presents_left == 0 &&
        RemoveFile(dumps.present_trigger)) {
        dumps.presents_left = dumps.presents_per_trigger;
    }
    if (dumps.presents_left > 0) {
        --dumps.presents_left;
        scheduler.EndRendering();
        const bool bgra = entry.format == vk::Format::eB8G8R8A8Unorm ||
                          entry.format == vk::Format::eB8G8R8A8Srgb;
        DumpImages(instance, scheduler, scheduler.CommandBuffer(), dumps.next_present++,
                   {{entry.image->image, entry.width, entry.height, 4, "present",
                     bgra ? "bgra" : "rgba", vk::ImageAspectFlagBits::eColor}});
    }
    return true;
}

} // namespace Vulkan
