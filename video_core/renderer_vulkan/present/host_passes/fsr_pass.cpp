/*
 * Upscales and sharpens an image with FSR 1, as an EASU pass optionally followed by an RCAS pass,
 * each run either as a compute dispatch or as a fullscreen draw. Create builds the sampler,
 * layouts and pipelines once and must come before Render. Render then takes the next image slot of
 * a ring, builds its images if they are out of date, records both passes with the barriers between
 * them and returns the view to show. When neither upscaling nor sharpening applies, or Create gave
 * up, Render hands back its input untouched. The constants for both passes are computed on the CPU
 * and sent as push constants.
 */
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>
#include <tuple>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/host_shaders/fsr_comp_easu.h"
#include "video_core/host_shaders/fsr_comp_rcas.h"
#include "video_core/host_shaders/fsr_frag_easu.h"
#include "video_core/host_shaders/fsr_frag_rcas.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace Vulkan::HostPasses {

namespace {

// Float-to-half tables indexed by sign and exponent (the top 9 bits of a float): the half's
// sign, exponent and implicit bit, and how far the float's mantissa shifts right to fill the
// rest. Too small for a half: signed zero; half subnormals: the implicit bit shifted down;
// beyond the half range (infinity and NaN too): the largest finite half.
struct HalfTables {
    std::array<u16, 512> base{};
    std::array<u8, 512> shift{};
};

// For 1.0 the exponent field is 127, so exponent is 0, base is 15 << 10 = 0x3C00 and shift is 13,
// which keeps the top 10 of the 23 mantissa bits.
constexpr HalfTables MakeHalfTables() {
    constexpr int FloatBias = 127;
    constexpr int HalfBias = 15;
    constexpr int HalfMantissaBits = 10;
    constexpr int FloatMantissaBits = 23;
    HalfTables tables;
    for (int i = 0; i < 256; ++i) {
        const int exponent = i - FloatBias;
        u16 base = 0;
        // A shift of 24 pushes out all 23 mantissa bits, so the base alone is the result. The
        // too-small and too-large ranges both rely on this default.
        int shift = FloatMantissaBits + 1;
        // The bound is -15 - 10 + 1 = -24, the exponent of the smallest half subnormal. That
        // exponent itself still goes to the next branch.
        if (exponent < -HalfBias - HalfMantissaBits + 1) {
            // below half the smallest subnormal
        } else if (exponent < 1 - HalfBias) {
            // Covers exponents -24 to -15. At -15 the implicit bit becomes 0x200 and the mantissa
            // shifts by 14 to fill the 9 bits below it; at -24 the base is 1 and the shift of 23
            // leaves nothing of the mantissa.
            base = static_cast<u16>(0x400 >> (1 - HalfBias - exponent));
            shift = -exponent - 1;
        } else if (exponent <= HalfBias) {
            base = static_cast<u16>((exponent + HalfBias) << HalfMantissaBits);
            shift = FloatMantissaBits - HalfMantissaBits;
        } else {
            // Clamping to 65504 instead of producing infinity also catches exponent field 255, so
            // infinity and NaN come out as a finite number.
            base = 0x7BFF;
        }
        tables.base[i] = base;
        // Bit 8 of the index is the float's sign bit, so the upper half of the table mirrors the
        // lower one with the half's sign bit set.
        tables.base[i | 0x100] = static_cast<u16>(base | 0x8000);
        tables.shift[i] = tables.shift[i | 0x100] = static_cast<u8>(shift);
    }
    return tables;
}

constexpr HalfTables Half = MakeHalfTables();

// Both images of a slot and the fragment pipelines' colour attachment use this one format. With
// dynamic rendering, the pipeline's format and the attachment's must agree.
constexpr vk::Format ImageFormat = vk::Format::eR16G16B16A16Sfloat;

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

} // namespace

// Drops the excess mantissa bits without rounding. For 0.75 (0x3F400000) the index is 126, the
// base 0x3800 and the mantissa part 0x400000 >> 13 = 0x200, which gives 0x3A00. The addition
// cannot carry into the exponent, because the shifted mantissa only reaches bits that are clear in
// the base, or is 0.
u16 FloatToHalfTruncate(float value) {
    const u32 bits = Bits(value);
    const u32 index = bits >> 23;
    return static_cast<u16>(Half.base[index] + ((bits & 0x7FFFFF) >> Half.shift[index]));
}

// Floats travel as raw bit patterns because the constants are stored as integers. Going from
// 1280x720 to 2560x1440, the scale is 0.5 and the offset 0.5 * 0.5 - 0.5 = -0.25 on both axes,
// which maps pixel centres onto pixel centres.
FsrConstants EasuConstants(u32 iw, u32 ih, u32 ow, u32 oh, bool square) {
    const float in_w = static_cast<float>(iw);
    const float in_h = static_cast<float>(ih);
    const float rcp_out_w = 1.0f / static_cast<float>(ow);
    const float rcp_out_h = 1.0f / static_cast<float>(oh);
    const float rcp_in_w = 1.0f / in_w;
    const float rcp_in_h = 1.0f / in_h;
    FsrConstants c;
    // Output pixel to input position, then input position to the first gather's coordinate
    // and the steps to the other three.
    c.const0 = {Bits(in_w * rcp_out_w), Bits(in_h * rcp_out_h),
                Bits(0.5f * in_w * rcp_out_w - 0.5f), Bits(0.5f * in_h * rcp_out_h - 0.5f)};
    // From here to const3, offsets counted in input pixels are turned into normalised coordinates
    // by the reciprocal size: (1, -1) for the first gather, then (-1, 2), (1, 2) and (0, 4).
    c.const1 = {Bits(rcp_in_w), Bits(rcp_in_h), Bits(1.0f * rcp_in_w), Bits(-1.0f * rcp_in_h)};
    c.const2 = {Bits(-1.0f * rcp_in_w), Bits(2.0f * rcp_in_h), Bits(1.0f * rcp_in_w),
                Bits(2.0f * rcp_in_h)};
    c.const3 = {Bits(0.0f * rcp_in_w), Bits(4.0f * rcp_in_h), 0, 0};
    c.sample = {square ? 1u : 0u, 0, 0, 0};
    return c;
}

// Attenuation counts in halvings: 0 gives a sharpness of 1.0, 1 gives 0.5 and 2 gives 0.25, so a
// larger value sharpens less.
FsrConstants RcasConstants(float attenuation, bool square) {
    const float sharpness = std::exp2(-attenuation);
    const u32 half = FloatToHalfTruncate(sharpness);
    FsrConstants c;
    // The sharpness is sent as a float and also as a half repeated in both 16-bit lanes. For 0.5
    // the half is 0x3800 and the packed word 0x38003800.
    c.const0 = {Bits(sharpness), half + (half << 16), 0, 0};
    c.sample = {square ? 1u : 0u, 0, 0, 0};
    return c;
}

bool FsrPass::IsSupported(const Instance& instance) {
    return instance.GetVk12Features().shaderFloat16 && instance.GetFeatures().shaderInt16;
}

FsrPass::Stage FsrPass::PreferredStage(const Instance& instance) {
    return instance.GetDriverID() == vk::DriverId::eMesaLlvmpipe ? Stage::Fragment
                                                                 : Stage::Compute;
}

// The stage in which a pass samples its source. Render makes the intermediary image visible to it
// before the RCAS pass, and the input image has to be readable there as well.
vk::PipelineStageFlags2 FsrPass::InputStage() const {
    return stage == Stage::Fragment ? vk::PipelineStageFlagBits2::eFragmentShader
                                    : vk::PipelineStageFlagBits2::eComputeShader;
}

// Call once before Render. Without half precision it returns early and leaves the slot list empty,
// which is what makes Render pass its input through. The device is already stored by then, so the
// destructor still runs its calls, on null handles that Vulkan ignores.
void FsrPass::Create(vk::Device device_, MemoryAllocator& allocator, u32 num_images_,
                     bool half_precision, Stage stage_) {
    device = device_;
    stage = stage_;
    num_images = num_images_;
    if (!half_precision) {
        LOG_ERROR(Render_Vulkan, "FSR 1 needs 16-bit floats and integers in shaders, which this "
                                 "device lacks; upscaling and sharpening are off");
        return;
    }
    const bool fragment = stage == Stage::Fragment;
    const vk::ShaderStageFlags shader_stage =
        fragment ? vk::ShaderStageFlagBits::eFragment : vk::ShaderStageFlagBits::eCompute;

    vk::Result result;
    // Comes before the descriptor set layout, which embeds this sampler as an immutable one. The
    // sampler therefore has to stay alive as long as the layout is in use.
    std::tie(result, sampler) = CreateHostSampler(device, vk::Filter::eLinear);
    Check<"create upscaling sampler">(result);

    const std::array bindings{
        vk::DescriptorSetLayoutBinding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eSampledImage,
            .descriptorCount = 1,
            .stageFlags = shader_stage,
        },
        vk::DescriptorSetLayoutBinding{
            .binding = 1,
            .descriptorType = vk::DescriptorType::eStorageImage,
            .descriptorCount = 1,
            .stageFlags = shader_stage,
        },
        vk::DescriptorSetLayoutBinding{
            .binding = 2,
            .descriptorType = vk::DescriptorType::eSampler,
            .descriptorCount = 1,
            .stageFlags = shader_stage,
            .pImmutableSamplers = &sampler,
        },
    };
    // With push descriptors there is no pool and no set to allocate or recycle per frame: Draw
    // records the bindings straight into the command buffer.
    std::tie(result, descriptor_set_layout) = device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
    Check<"create fsr descriptor set layout">(result);

    const vk::ShaderModule easu_module =
        CompileSPV(fragment ? std::span<const u32>{FSR_FRAG_EASU} : std::span<const u32>{FSR_COMP_EASU},
                   device);
    ASSERT(easu_module);
    SetObjectName(device, easu_module, fragment ? "fsr.frag [EASU]" : "fsr.comp [EASU]");
    const vk::ShaderModule rcas_module =
        CompileSPV(fragment ? std::span<const u32>{FSR_FRAG_RCAS} : std::span<const u32>{FSR_COMP_RCAS},
                   device);
    ASSERT(rcas_module);
    SetObjectName(device, rcas_module, fragment ? "fsr.frag [RCAS]" : "fsr.comp [RCAS]");

    // Both passes share this range and the pipeline layout. The stage flags have to match those
    // Draw gives to pushConstants.
    const vk::PushConstantRange push_range{
        .stageFlags = shader_stage,
        .offset = 0,
        .size = sizeof(FsrConstants),
    };
    std::tie(result, pipeline_layout) = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &descriptor_set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    Check<"fsp pipeline layout">(result);
    SetObjectName(device, pipeline_layout, "fsr pipeline layout");

    const vk::ShaderModule vertex = fragment ? CompileSPV(FS_TRI_VERT, device) : vk::ShaderModule{};
    if (fragment) {
        ASSERT(vertex);
        SetObjectName(device, vertex, "fs_tri.vert");
    }
    // Both creation paths yield a result and a pipeline, so the callers below unpack them the same
    // way whichever stage was chosen.
    const auto make_pipeline = [&](vk::ShaderModule module) {
        if (fragment) {
            return CreateHostPipeline(device, {.vertex = vertex,
                                               .fragment = module,
                                               .layout = pipeline_layout,
                                               .color_format = ImageFormat});
        }
        return device.createComputePipeline(
            {}, {
                    .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                              .module = module,
                              .pName = "main"},
                    .layout = pipeline_layout,
                });
    };
    std::tie(result, easu_pipeline) = make_pipeline(easu_module);
    Check<"fsp easu compute pipelines">(result);
    SetObjectName(device, easu_pipeline, "fsr easu pipeline");
    std::tie(result, rcas_pipeline) = make_pipeline(rcas_module);
    Check<"fsp rcas compute pipelines">(result);
    SetObjectName(device, rcas_pipeline, "fsr rcas pipeline");

    // A shader module is only needed while pipelines are being created from it, so the modules can
    // go as soon as both exist.
    device.destroyShaderModule(easu_module);
    device.destroyShaderModule(rcas_module);
    // Only the fragment form compiled a vertex shader; in the compute form the handle is null.
    if (vertex) {
        device.destroyShaderModule(vertex);
    }

    // Slots start without images, since the output size is not known yet. Render has CreateImages
    // fill a slot when its turn comes.
    available_imgs.reserve(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        available_imgs.emplace_back(static_cast<u8>(i), device, allocator);
    }
}

// A null device means Create was never called and there is nothing to release. Nothing here waits
// for the GPU, so submitted work that uses these objects must have finished before.
FsrPass::~FsrPass() {
    if (!device) {
        return;
    }
    for (Img& img : available_imgs) {
        device.destroyImageView(img.intermediary_image_view);
        device.destroyImageView(img.output_image_view);
        img.intermediary_image.Destroy();
        img.output_image.Destroy();
    }
    device.destroyPipeline(rcas_pipeline);
    device.destroyPipeline(easu_pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroySampler(sampler);
    device.destroyDescriptorSetLayout(descriptor_set_layout);
}

// Upscaling needs both dimensions to grow: 1280x720 to 1920x1080 qualifies, 1280x720 to 1280x1080
// does not. Sharpening alone needs exactly equal sizes and does not depend on settings.enable.
// Shrinking in either dimension runs neither.
bool FsrPass::Runs(Settings settings, vk::Extent2D input_size, vk::Extent2D output_size) {
    const bool upscale = settings.enable && input_size.width < output_size.width &&
                         input_size.height < output_size.height;
    const bool sharpen_only = settings.use_rcas && input_size == output_size;
    return upscale || sharpen_only;
}

// Must be recorded outside a rendering scope, as it issues barriers, dispatches and its own
// beginRendering. The input has to be in the shader read-only layout, and the returned view is in
// that layout too. It belongs to a slot that is overwritten when the ring comes round again.
vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                              vk::Extent2D input_size, vk::Extent2D output_size,
                              Settings settings, bool hdr) {
    // The check for an empty slot list also protects the modulo below from num_images being 0.
    if (!Runs(settings, input_size, output_size) || available_imgs.empty()) {
        return input;
    }
    if (output_size != cur_size) {
        ResizeAndInvalidate(output_size.width, output_size.height);
    }
    Img& img = available_imgs[cur_image];
    // With three slots the order is 0, 1, 2, 0, so an output stays untouched for the next two
    // renders.
    cur_image = (cur_image + 1) % num_images;
    // Only the slot about to be written is rebuilt. After a size change the others keep their old
    // images until the ring reaches them.
    if (img.dirty) {
        CreateImages(img);
    }

    // Read once, at the first call that gets this far. Changing the setting later has no effect
    // until the program restarts.
    static const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(
            {.pLabelName = "Host/FSR", .color = std::array{0.0f, 0.0f, 0.0f, 0.0f}});
    }

    // The slot's last use was the post-processing draw (or, for the intermediary image, the
    // sharpening pass) of an earlier frame, which may still be running: the writes below wait
    // for those reads.
    constexpr vk::PipelineStageFlags2 EarlierReads =
        vk::PipelineStageFlagBits2::eFragmentShader | vk::PipelineStageFlagBits2::eComputeShader;
    const bool fragment = stage == Stage::Fragment;
    // Where a pass writes its target, and how.
    const vk::ImageLayout write_layout =
        fragment ? vk::ImageLayout::eColorAttachmentOptimal : vk::ImageLayout::eGeneral;
    const vk::PipelineStageFlags2 write_stage =
        fragment ? vk::PipelineStageFlagBits2::eColorAttachmentOutput
                 : vk::PipelineStageFlagBits2::eComputeShader;
    const vk::AccessFlags2 write_access = fragment ? vk::AccessFlagBits2::eColorAttachmentWrite
                                                   : vk::AccessFlagBits2::eShaderStorageWrite;

    // Without RCAS the first pass writes straight to the output image, and the intermediary image
    // is left alone.
    const vk::Image easu_target =
        settings.use_rcas ? img.intermediary_image.image : img.output_image.image;
    const vk::ImageView easu_target_view =
        settings.use_rcas ? img.intermediary_image_view : img.output_image_view;
    // Leaving from the undefined layout discards the old contents, which is fine because the pass
    // rewrites the whole image.
    RecordBarriers(cmdbuf, {ImageBarrier(easu_target, vk::ImageLayout::eUndefined, write_layout,
                                         EarlierReads, vk::AccessFlagBits2::eShaderRead,
                                         write_stage, write_access)});

    // Sharpening alone goes through this pass too. At equal sizes the scale is 1 and the offset
    // 0.5 - 0.5 = 0, so output pixels fall exactly on input pixels. The square flag is raised only
    // in the last pass that runs: here when RCAS is off, otherwise in the RCAS call below.
    Draw(cmdbuf, easu_pipeline, input, easu_target_view,
         EasuConstants(input_size.width, input_size.height, output_size.width,
                       output_size.height, hdr && !settings.use_rcas),
         output_size);

    if (settings.use_rcas) {
        // One batch does two things: it makes the EASU result readable for the sharpening pass,
        // and it prepares the output image, which has not been touched yet this frame, for
        // writing.
        RecordBarriers(cmdbuf,
                       {ImageBarrier(img.intermediary_image.image, write_layout,
                                     vk::ImageLayout::eShaderReadOnlyOptimal, write_stage,
                                     write_access, InputStage(), vk::AccessFlagBits2::eShaderRead),
                        ImageBarrier(img.output_image.image, vk::ImageLayout::eUndefined,
                                     write_layout, EarlierReads, vk::AccessFlagBits2::eShaderRead,
                                     write_stage, write_access)});
        Draw(cmdbuf, rcas_pipeline, img.intermediary_image_view, img.output_image_view,
             RcasConstants(settings.rcas_attenuation, hdr), output_size);
    }

    // Waiting at all commands lets the caller sample the output from whichever shader stage it
    // likes.
    RecordBarriers(cmdbuf, {ImageBarrier(img.output_image.image, write_layout,
                                         vk::ImageLayout::eShaderReadOnlyOptimal, write_stage,
                                         write_access, vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eShaderRead)});
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
    return img.output_image_view;
}

// Records one pass over the whole target. The caller must already have moved the source to the
// shader read-only layout and the target to the layout of the chosen stage: general for compute,
// colour attachment for fragment.
void FsrPass::Draw(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline, vk::ImageView source,
                   vk::ImageView target, const FsrConstants& constants,
                   vk::Extent2D size) const {
    const bool fragment = stage == Stage::Fragment;
    const vk::PipelineBindPoint bind_point =
        fragment ? vk::PipelineBindPoint::eGraphics : vk::PipelineBindPoint::eCompute;
    cmdbuf.bindPipeline(bind_point, pipeline);
    const vk::DescriptorImageInfo source_info{
        .imageView = source, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::DescriptorImageInfo target_info{.imageView = target,
                                              .imageLayout = vk::ImageLayout::eGeneral};
    // Binding 2 still has to be pushed although its sampler is immutable. Vulkan then takes the
    // sampler from the layout and ignores the one given here.
    const vk::DescriptorImageInfo sampler_info{.sampler = sampler};
    // The storage image is deliberately last, out of binding order, so that the fragment form can
    // leave it out by passing a count of 2. Keep it at the end when adding bindings.
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &source_info},
        vk::WriteDescriptorSet{.dstBinding = 2,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampler,
                               .pImageInfo = &sampler_info},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageImage,
                               .pImageInfo = &target_info},
    };
    // The fragment form writes its target as the colour attachment, not through binding 1.
    cmdbuf.pushDescriptorSetKHR(bind_point, pipeline_layout, 0,
                                vk::ArrayProxy<const vk::WriteDescriptorSet>{
                                    fragment ? 2u : 3u, writes.data()});
    cmdbuf.pushConstants(pipeline_layout,
                         fragment ? vk::ShaderStageFlagBits::eFragment
                                  : vk::ShaderStageFlagBits::eCompute,
                         0, sizeof(FsrConstants), &constants);
    if (!fragment) {
        // One group covers 16x16 pixels, and rounding up keeps partial blocks at the right and
        // bottom edges: 1920x1080 needs 120 x 68 groups, as 1080 / 16 is 67.5.
        cmdbuf.dispatch((size.width + 15) / 16, (size.height + 15) / 16, 1);
        return;
    }
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(size.width),
                                       static_cast<float>(size.height), 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, size});
    const vk::RenderingAttachmentInfo color{
        .imageView = target,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eDontCare,
        .storeOp = vk::AttachmentStoreOp::eStore,
    };
    cmdbuf.beginRendering({
        .renderArea = {{0, 0}, size},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color,
    });
    // A single triangle covers the whole target. No vertex buffer is bound, so the vertex shader
    // has to produce the positions itself.
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();
}

// Only marks the slots and destroys nothing. Each one is replaced by CreateImages when Render next
// selects it.
void FsrPass::ResizeAndInvalidate(u32 width, u32 height) {
    cur_size = vk::Extent2D{width, height};
    for (Img& img : available_imgs) {
        img.dirty = true;
    }
}

// Builds a slot at cur_size, so ResizeAndInvalidate must have stored the new size first. Old views
// are destroyed before the images they refer to; on a slot's first use they are null and skipped.
void FsrPass::CreateImages(Img& img) const {
    img.dirty = false;
    if (img.intermediary_image_view) {
        device.destroyImageView(img.intermediary_image_view);
        img.intermediary_image_view = nullptr;
    }
    if (img.output_image_view) {
        device.destroyImageView(img.output_image_view);
        img.output_image_view = nullptr;
    }
    img.intermediary_image.Destroy();
    img.output_image.Destroy();

    // The intermediary image is created even when RCAS is off, so switching sharpening on later
    // needs no rebuild. It is written as a storage image or colour attachment and then sampled by
    // RCAS.
    vk::ImageCreateInfo image_info{
        .imageType = vk::ImageType::e2D,
        .format = ImageFormat,
        .extent = {cur_size.width, cur_size.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled |
                 (stage == Stage::Fragment ? vk::ImageUsageFlagBits::eColorAttachment
                                           : vk::ImageUsageFlags{}),
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    img.intermediary_image.Create(image_info);
    SetObjectName(device, img.intermediary_image.image, "FSR Intermediary Image #{}", u32{img.id});
    // The same create info serves the output image with only the usage replaced. Colour attachment
    // and transfer source are allowed here whichever stage the pass uses.
    image_info.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                       vk::ImageUsageFlagBits::eStorage |
                       vk::ImageUsageFlagBits::eColorAttachment;
    img.output_image.Create(image_info);
    SetObjectName(device, img.output_image.image, "FSR Output Image #{}", u32{img.id});

    vk::ImageViewCreateInfo view_info{
        .image = img.intermediary_image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = ImageFormat,
        .subresourceRange = ColorRange,
    };
    vk::Result result;
    std::tie(result, img.intermediary_image_view) = device.createImageView(view_info);
    Check<"create fsr intermediary image view">(result);
    SetObjectName(device, img.intermediary_image_view, "FSR Intermediary ImageView #{}", u32{img.id});
    // Only the image changes, so both views share format, type and range.
    view_info.image = img.output_image.image;
    std::tie(result, img.output_image_view) = device.createImageView(view_info);
    Check<"create fsr output image view">(result);
    SetObjectName(device, img.output_image_view, "FSR Output ImageView #{}", u32{img.id});
}

} // namespace Vulkan::HostPasses
