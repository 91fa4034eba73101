/*
 * Resolves the current color against an accumulated history in a compute pass and optionally
 * sharpens the result. RecordTaa reads one of two history images, writes the other along with
 * output, and swaps their roles at the end, so it should run once per resolved frame. Its own
 * sharpening takes strengths up to 2, while ExtraSharpen is a further pass over an image for the
 * part of the strength above 1. Both record dispatches into the caller's command buffer, which
 * must therefore be outside a render pass.
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_detail.h"

namespace Vulkan {

using namespace TemporalDetail;

// Built-in temporal anti-aliasing and sharpening.

void TemporalUpscaler::RecordTaa(vk::CommandBuffer cmd, vk::ImageView color_view,
                                 vk::ImageView depth_view) {
    const auto* settings = VelmoraSettings::Get();
    MemoryBarrier(cmd, vk::PipelineStageFlagBits2::eAllCommands,
                  vk::AccessFlagBits2::eMemoryWrite, ComputeStage,
                  vk::AccessFlagBits2::eShaderRead);
    // On reset the history contents are dropped, which also covers images that have no defined
    // layout yet. Otherwise both images must already be in eGeneral, and their pixels are kept.
    const vk::ImageLayout from = reset ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral;
    // opaque_copy is reused as binding 6 and may lose its old contents here, so a reactive mask
    // that needs the copy must be recorded before this pass.
    RecordBarriers(
        cmd,
        {ImageBarrier(*history[0].image, from, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                      ComputeStage, ShaderRW),
         ImageBarrier(*history[1].image, from, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                      ComputeStage, ShaderRW),
         ImageBarrier(*opaque_copy.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllCommands, {}, ComputeStage, ShaderRW)});

    // With history_index 0 the pass reads image 1 and writes image 0. After the flip at the end,
    // the next call reads image 0 and writes image 1.
    const Owned& previous = history[history_index ^ 1];
    const Owned& current = history[history_index];
    const std::array<vk::DescriptorImageInfo, 7> infos{{
        {sampler, color_view, vk::ImageLayout::eGeneral},
        {sampler, depth_view, vk::ImageLayout::eGeneral},
        {sampler, motion.view, vk::ImageLayout::eGeneral},
        {sampler, previous.view, vk::ImageLayout::eGeneral},
        StorageInfo(output.view),
        StorageInfo(current.view),
        StorageInfo(opaque_copy.view),
    }};
    std::array<vk::WriteDescriptorSet, 7> writes;
    // Bindings 0 to 3 are sampled inputs and 4 to 6 are storage images, so reordering infos means
    // changing this split as well.
    for (u32 i = 0; i < 7; ++i) {
        writes[i] = Write(i, i < 4 ? vk::DescriptorType::eCombinedImageSampler
                                   : vk::DescriptorType::eStorageImage,
                          &infos[i]);
    }

    u32 diagnostic = 0;
    if (const char* mode = Common::Switches::Text("VELMORA_TAA_DIAGNOSTICS")) {
        // Any text turns diagnostics on: atoi gives 0 for text that is not a number and the clamp
        // lifts it to 1, while 7 becomes 3.
        diagnostic = static_cast<u32>(std::clamp(std::atoi(mode), 1, 3));
    }
    if (diagnostic != 0) {
        // The counter is static, so at most 16 lines are printed however many frames or upscalers
        // run.
        static u32 printed = 0;
        if (printed < 16) {
            ++printed;
            std::printf("TAA diagnostic: reset=%u jitter=%.6f,%.6f mode=%u\n", reset ? 1u : 0u,
                        jitter[0], jitter[1], diagnostic);
        }
    }
    const u32 variant = static_cast<u32>((DisabledBits() >> TaaVariantShift) & 0x1F);
    struct {
        f32 jitter[2];
        u32 reset_history;
        u32 pad;
        std::array<f32, 4> proj;
        std::array<f32, 4> prev_proj;
        std::array<f32, 4> previous_z;
    } push{};
    push.jitter[0] = jitter[0];
    push.jitter[1] = jitter[1];
    push.reset_history = reset ? 1 : 0;
    // Despite its name this field carries data: the diagnostic mode sits in the low byte and the
    // five-bit variant starts at bit 8. Mode 2 with variant 3 gives 0x302.
    push.pad = diagnostic | (variant << 8);
    const auto params = camera_motion.TaaDepthParameters();
    push.proj = params.proj;
    push.prev_proj = params.prev_proj;
    push.previous_z = params.reproject_z;
    // Two jitter floats and two u32 fill the first 16 bytes, and three groups of four floats add
    // 48. The shader reads this block by offset, so both sides must change together.
    static_assert(sizeof(push) == 64);

    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, taa.layout, 0, writes);
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, taa.pipeline);
    cmd.pushConstants(taa.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push), &push);
    cmd.dispatch((key_output_w + 7) / 8, (key_output_h + 7) / 8, 1);

    const f32 amount = std::clamp(settings->sharpness.load(), 0.0f, 2.0f);
    // Sharpening reads the new history image and overwrites output, so the history stays
    // unsharpened and the effect does not build up from frame to frame. Diagnostic output is left
    // as it is.
    if (settings->sharpen.load() && amount > 0.0f && diagnostic == 0) {
        MemoryBarrier(cmd, ComputeStage, vk::AccessFlagBits2::eShaderWrite, ComputeStage,
                      ShaderRW);
        const std::array<vk::DescriptorImageInfo, 2> s_infos{StorageInfo(current.view),
                                                             StorageInfo(output.view)};
        const std::array<vk::WriteDescriptorSet, 2> s_writes{
            Write(0, vk::DescriptorType::eStorageImage, &s_infos[0]),
            Write(1, vk::DescriptorType::eStorageImage, &s_infos[1])};
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, sharpen.layout, 0, s_writes);
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, sharpen.pipeline);
        cmd.pushConstants(sharpen.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(amount),
                          &amount);
        cmd.dispatch((key_output_w + 7) / 8, (key_output_h + 7) / 8, 1);
    }
    history_index ^= 1;
}

void TemporalUpscaler::ExtraSharpen(vk::CommandBuffer cmd, vk::Image image, bool ldr, u32 width,
                                    u32 height) {
    const auto* settings = VelmoraSettings::Get();
    // A sharpness of 1.5 gives 0.5 here, 1 or less gives no pass, and 2 or more gives 1. The
    // negated comparison below also rejects NaN.
    const f32 amount = std::min(settings->sharpness.load(), 2.0f) - 1.0f;
    if (!settings->sharpen.load() || !(amount > 0.0f)) {
        return;
    }
    // The temporary image is kept between calls and rebuilt only when the size changes. Submitted
    // work may still use the old one, hence the wait before destroying it.
    if (width != sharpen_width || height != sharpen_height || !sharpen_temp.image) {
        scheduler.WaitSubmitted();
        DestroyOwned(sharpen_temp);
        sharpen_temp = MakeImage(vk::Format::eR32G32B32A32Sfloat, width, height,
                                 vk::ImageUsageFlagBits::eTransferDst |
                                     vk::ImageUsageFlagBits::eStorage);
        sharpen_width = width;
        sharpen_height = height;
    }
    vk::ImageView target = output.view;
    if (ldr) {
        // The view is cached without checking the image, so ldr calls must pass the image of
        // ui_color; EnsureUiResources drops the view when that image is replaced. Without ldr,
        // image must be the one behind output.view.
        if (!ui_sharpen_view) {
            auto [result, view] = instance.GetDevice().createImageView({
                .image = image,
                .viewType = vk::ImageViewType::e2D,
                .format = vk::Format::eR8G8B8A8Unorm,
                .subresourceRange = ColorRange,
            });
            Check<"create upscaler sharpen view">(result);
            ui_sharpen_view = view;
        }
        target = ui_sharpen_view;
    }
    RecordBarriers(
        cmd,
        {ImageBarrier(image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                      vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead),
         ImageBarrier(*sharpen_temp.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eAllCommands, {},
                      vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite)});
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(width), static_cast<s32>(height),
                                              1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(width), static_cast<s32>(height),
                                              1}},
    };
    // A same-size blit is used instead of a copy because it converts to the float format of
    // sharpen_temp. The shader then has an unchanging source while it writes over image.
    cmd.blitImage(image, vk::ImageLayout::eGeneral, *sharpen_temp.image,
                  vk::ImageLayout::eGeneral, region, vk::Filter::eNearest);
    // The shader may read sharpen_temp only after the blit has filled it, and may write image only
    // after the blit has finished reading it.
    RecordBarriers(
        cmd,
        {ImageBarrier(*sharpen_temp.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                      ComputeStage, vk::AccessFlagBits2::eShaderRead),
         ImageBarrier(image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                      vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead,
                      ComputeStage, vk::AccessFlagBits2::eShaderWrite)});
    const std::array<vk::DescriptorImageInfo, 2> infos{StorageInfo(sharpen_temp.view),
                                                       StorageInfo(target)};
    const std::array<vk::WriteDescriptorSet, 2> writes{
        Write(0, vk::DescriptorType::eStorageImage, &infos[0]),
        Write(1, vk::DescriptorType::eStorageImage, &infos[1])};
    const Compute& pass = ldr ? sharpen_ldr : sharpen;
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pass.layout, 0, writes);
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pass.pipeline);
    cmd.pushConstants(pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(amount), &amount);
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    RecordBarriers(cmd, {ImageBarrier(image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                                      ComputeStage, vk::AccessFlagBits2::eShaderWrite,
                                      vk::PipelineStageFlagBits2::eAllCommands,
                                      vk::AccessFlagBits2::eMemoryRead)});
}

} // namespace Vulkan
