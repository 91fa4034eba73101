/*
 * Records the temporal upscale, or native-resolution TAA, of the guest's rendered scene and then
 * sends UI drawing to a separate image at output size. OnFrameStart runs first: it settles the
 * backend, render size and jitter, and clears the per-frame slots that OnColorTarget and
 * OnSceneColor refill. The work is started either by a compute dispatch, where Run merges the
 * result back into the guest's scene color, or by the first UI draw, where RunScaled upscales into
 * the UI image and RunUiOnly stretches the frame when no upscale happened. The flags reset,
 * failed, scene_done and ui_composing tie these paths together, so an early return has to leave
 * them consistent.
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

#include "video_core/host_shaders/taa_comp.h"
#include "video_core/host_shaders/taa_sharpen_comp.h"
#include "video_core/host_shaders/taa_sharpen_ldr_comp.h"
#include "video_core/host_shaders/upscale_merge_comp.h"
#include "video_core/host_shaders/upscale_reactive_comp.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_detail.h"

namespace Vulkan {

using namespace TemporalDetail;

// Publishes which backends the device can run before any frame asks for one, then reads the
// environment switches that fix the trigger shaders and sizes. UseFsr4 later trusts the support
// flags stored in the settings, so they have to be configured here.
TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::TextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_motion_, SceneTargets& scene_targets_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_},
      runtime{runtime_}, camera_motion{camera_motion_}, scene_targets{scene_targets_} {
    const auto& core = instance.GetFeatures();
    const auto& vk12 = instance.GetVk12Features();
    // One missing feature rules FSR 4 out. The 4.1.1 variant builds on the same set and
    // additionally needs mixed float dot products, so fsr411_ok can't be true while fsr4_ok is
    // false.
    const bool fsr4_ok = vk12.shaderFloat16 && vk12.shaderInt8 && core.shaderInt16 &&
                         instance.GetVk13Features().shaderIntegerDotProduct &&
                         core.shaderStorageImageExtendedFormats &&
                         instance.IsComputeShaderDerivativesSupported() &&
                         instance.GetComputeShaderDerivativesFeatures()
                             .computeDerivativeGroupLinear;
    const bool fsr411_ok = fsr4_ok && instance.IsShaderMixedFloatDotProductSupported();
    VelmoraSettings::ConfigureUpscalerSupport(fsr4_ok, fsr411_ok);

    // Created even on devices without FSR 4 support, because UseFsr4 checks the published flags
    // before anything is recorded through it.
    fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);

    if (Dlss* dlss = Dlss::Get()) {
        // Static so that the pointer from c_str() still refers to a live string after the
        // constructor returns.
        static std::string reason;
        reason = dlss->Problem();
        VelmoraSettings::ConfigureDlssSupport(dlss->Available(), reason.c_str());
    } else {
        VelmoraSettings::ConfigureDlssSupport(false, DlssMissing);
    }

    const char* upscaler_env = Common::Switches::Text("VELMORA_UPSCALER");
    // An unset variable leaves upscaling enabled; the exact text "none" turns it off for the
    // lifetime of this object.
    enabled = upscaler_env == nullptr || std::strcmp(upscaler_env, "none") != 0;
    ParseHex(Common::Switches::Text("VELMORA_UPSCALE_BEFORE_CS"), upscale_before_cs);
    ParseHex(Common::Switches::Text("VELMORA_UI_TRIGGER_VS"), ui_trigger_vs);
    ParseSize(Common::Switches::Text("VELMORA_OUTPUT_RES"), output_width, output_height);
    guest_scaled = Common::Switches::Flag("VELMORA_GUEST_SCALED");
    // Without guest_scaled, OnFrameStart replaces both values with the raster size of the scene
    // targets, so what is set here lasts only in guest_scaled mode.
    render_width = 1920;
    render_height = 1080;
    ParseSize(Common::Switches::Text("VELMORA_RENDER_RES"), render_width, render_height);

    const vk::FormatProperties depth_props =
        instance.GetPhysicalDevice().getFormatProperties(vk::Format::eD32SfloatS8Uint);
    const auto blit = vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    // Both bits have to be present: comparing with the whole mask rejects a format that can be a
    // blit source but not a destination.
    depth_blit = (depth_props.optimalTilingFeatures & blit) == blit;

    if (enabled) {
        if (FfxKit::Installed() == nullptr) {
            // Every FSR 3.1 context creation is refused without the kit.
            std::printf("Upscaler: FSR 3.1 unavailable (no FidelityFX kit linked)\n");
        } else if (core.shaderStorageImageWriteWithoutFormat) {
            std::printf("Upscaler: FSR 3.1 available (%s) on scene color before compute shader "
                        "%016llx\n",
                        VelmoraSettings::Get()->upscaler.load() != 0 ? "on" : "off",
                        static_cast<unsigned long long>(upscale_before_cs));
        } else {
            std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
            // Clearing enabled makes Active() false whichever backend is selected. A missing kit,
            // by contrast, leaves it set, so backends that don't need an FSR 3.1 context can still
            // run.
            enabled = false;
        }
    }
}

TemporalUpscaler::~TemporalUpscaler() {
    // The owner may have finished and reset the scheduler's command buffer already: wait for
    // the device rather than submit through it.
    if (created || ui_color.image || ui_depth.image || !displays.empty()) {
        (void)instance.GetDevice().waitIdle();
    }
    // The context goes before the images and views it was given in its dispatches. The wait above
    // has already drained the device when resources had been created.
    if (fsr3_context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    ReleaseResources();
    const vk::Device device = instance.GetDevice();
    // Vulkan ignores the destruction of null handles, so this loop also works when CreatePipelines
    // was never reached.
    for (Compute* c : {&merge, &reactive_pass, &sharpen, &sharpen_ldr, &taa}) {
        device.destroyPipeline(c->pipeline);
        device.destroyPipelineLayout(c->layout);
        device.destroyDescriptorSetLayout(c->set_layout);
    }
    device.destroySampler(sampler);
    DestroyMirrors(ui_mirrors);
    device.destroyImageView(ui_sharpen_view);
    DestroyOwned(ui_color);
    DestroyOwned(ui_depth);
    {
        // The map of display entries is shared under display_mutex, so its views are destroyed and
        // the map emptied while the lock is held.
        std::scoped_lock lock{display_mutex};
        for (auto& [address, entry] : displays) {
            DestroyMirrors(entry.mirrors);
        }
        displays.clear();
    }
    fsr4.reset();
}

// Tables and pure rules.

TemporalUpscaler::Size TemporalUpscaler::ActiveRenderSize(Size out, s32 preset) {
    // Divides the output size by the preset's ratio, clamping the preset to 0..4 so that it stays
    // inside the table.
    const f32 ratio = PresetRatios[std::clamp(preset, 0, 4)];
    const auto side = [ratio](u32 size) {
        // Rounding half the size and doubling it gives an even number, and the lower bound of 1
        // keeps a side at 2 or more. With a ratio of 1.7, 1080 / 1.7 * 0.5 is about 317.6, which
        // rounds to 318 and yields 636.
        const long half = std::lround(static_cast<f32>(size) / ratio * 0.5f);
        return 2 * static_cast<u32>(std::max(1L, half));
    };
    return {side(out.width), side(out.height)};
}

TemporalUpscaler::Size TemporalUpscaler::InactiveRenderSize(const std::string& name,
                                                            const char* render_res) {
    // The size is packed into 64 bits with the width in the low half and the height in the high
    // half. A zero in either half counts as no usable size and moves on to the environment value.
    const u64 packed = VelmoraGraphics::ResolutionSize(name);
    const u32 w = static_cast<u32>(packed);
    const u32 h = static_cast<u32>(packed >> 32);
    // A named size is used when at least one side is below 1920x1080: 2560x720 passes, 2560x1080
    // doesn't. Clearing the lowest bit rounds odd sides down, so 1707 becomes 1706.
    if (w > 0 && h > 0 && !(w >= 1920 && h >= 1080)) {
        return {w & ~1u, h & ~1u};
    }
    u32 env_w = 0;
    u32 env_h = 0;
    // The override follows the same rule as the named size, so neither source can raise the scene
    // to 1920x1080 or beyond in both directions; the fallback is exactly that size.
    if (ParseSize(render_res, env_w, env_h) && (env_w < 1920 || env_h < 1080)) {
        return {env_w & ~1u, env_h & ~1u};
    }
    return {1920, 1080};
}

// The sequence grows with the number of output pixels that one rendered pixel has to cover. A
// ratio of 1.0 gives 8 phases, 1.5 gives 8 * 2.25 = 18 and 2.0 gives 32; the clamp keeps extreme
// ratios at 256.
u32 TemporalUpscaler::JitterPhases(f32 ratio) {
    const f32 count = std::ceil(8.0f * ratio * ratio);
    return static_cast<u32>(std::clamp(count, 8.0f, 256.0f));
}

// Mirrors the digits of index in the given base around the radix point, giving a value in [0, 1).
// For index 3 in base 2, the first pass adds 0.5 and the second 0.25, so the result is 0.75. Index
// 0 skips the loop and returns 0.
f32 TemporalUpscaler::Halton(u32 index, u32 base) {
    f32 f = 1.0f;
    f32 h = 0.0f;
    const f32 b = static_cast<f32>(base);
    while (index > 0) {
        f = f / b;
        h = h + f * static_cast<f32>(index % base);
        index = index / base;
    }
    return h;
}

// An unreadable path gives nullopt, while an empty or malformed file gives a PresetFile with its
// fields unset, so the caller changes nothing in both cases. Parsing stops at the first word that
// isn't a number: "2 x 5" supplies the preset alone.
std::optional<TemporalUpscaler::PresetFile> TemporalUpscaler::ReadPresetFile(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return std::nullopt;
    }
    int values[3] = {};
    const int read = std::fscanf(file, "%d %d %d", &values[0], &values[1], &values[2]);
    std::fclose(file);
    PresetFile result;
    // The cast turns a negative number into a very large one, so a single comparison checks both
    // ends of the range. Fields are judged separately: "9 1 2" drops the preset but keeps the
    // output resolution and the upscaler.
    if (read >= 1 && static_cast<u32>(values[0]) <= 4) {
        result.preset = values[0];
    }
    if (read >= 2 && static_cast<u32>(values[1]) <= 3) {
        result.output_res = values[1];
    }
    if (read == 3 && static_cast<u32>(values[2]) <= 5) {
        result.upscaler = values[2];
    }
    return result;
}

// Queries.

bool TemporalUpscaler::Active() const {
    // Index 0 means off, and 1 to 5 select a backend. The failed flag is set when resources or an
    // FSR 3 dispatch fail, and it holds until OnFrameStart clears it, which avoids retrying a
    // failing setup on every frame.
    const s32 upscaler = VelmoraSettings::Get()->upscaler.load();
    return enabled && !failed && upscaler >= 1 && upscaler <= 5 && !Disabled(UpscalerOff);
}

bool TemporalUpscaler::UseFsr4() const {
    const auto* settings = VelmoraSettings::Get();
    const s32 upscaler = settings->upscaler.load();
    // Set after a fatal error in RecordFsr4. It is tested before the setting, so the rest of the
    // frame can't choose FSR 4 again.
    if (fsr4_failed) {
        return false;
    }
    if (upscaler == UpscalerFsr4) {
        return settings->fsr4_supported.load();
    }
    return upscaler == UpscalerFsr411 && settings->fsr411_supported.load();
}

bool TemporalUpscaler::UseDlss() const {
    const Dlss* dlss = Dlss::Get();
    // The setting alone isn't enough: the runtime object must exist and report itself available,
    // and no earlier RecordDlss may have failed. The null test has to stay ahead of the
    // Available() call.
    return VelmoraSettings::Get()->upscaler.load() == UpscalerDlss && dlss != nullptr &&
           dlss->Available() && !dlss_failed;
}

bool TemporalUpscaler::ReactiveOn() const {
    const auto* settings = VelmoraSettings::Get();
    // The mask is an input of the FSR 3 dispatch alone; RecordFsr4, RecordDlss and RecordTaa are
    // not handed one, so the other backends switch it off.
    return settings->reactive.load() && !Disabled(ReactiveOff) && !UseFsr4() && !UseDlss() &&
           settings->upscaler.load() != UpscalerTaa;
}

bool TemporalUpscaler::Scaled() const {
    // Tells the two entry points apart: OnDispatch refuses scaled frames, while OnDraw runs
    // RunScaled for them.
    return guest_scaled || output_width != 1920 || output_height != 1080;
}

bool TemporalUpscaler::RasterScaling() const {
    const auto& size = scene_targets.raster_size;
    // Reduced rasterisation stops with scene_done, so drawing that follows the scene goes back to
    // full size within the same frame.
    return !guest_scaled && !(size.width == 1920 && size.height == 1080) && !scene_done;
}

bool TemporalUpscaler::ReducedScene(const VideoCore::Image& image) const {
    const auto& size = scene_targets.raster_size;
    // Unlike RasterScaling, this ignores scene_done. When RunScaled fails it has already set that
    // flag, and RunUiOnly must still find the reduced copy that holds the scene's pixels.
    return !guest_scaled && !(size.width == 1920 && size.height == 1080) &&
           scene_targets.EligibleScene(image);
}

TemporalUpscaler::Size TemporalUpscaler::SceneSize(u32 width, u32 height) const {
    if (!guest_scaled) {
        return {render_width, render_height};
    }
    // When the guest scales by itself, the size seen by camera_motion is preferred, with
    // render_width and render_height standing in while it is zero. Limiting it to the image size
    // prevents reads past the edge: a scene width of 1920 in a 1280-wide image gives 1280.
    const u32 scene_w = camera_motion.scene_width != 0 ? camera_motion.scene_width : render_width;
    const u32 scene_h =
        camera_motion.scene_height != 0 ? camera_motion.scene_height : render_height;
    return {std::min(width, scene_w), std::min(height, scene_h)};
}

f32 TemporalUpscaler::SceneMipBias() const {
    if (!Active() || VelmoraSettings::Get()->upscaler.load() == UpscalerTaa) {
        return 0.0f;
    }
    const s32 live = VelmoraSettings::Get()->scene_width.load();
    if (live > 0 && static_cast<u32>(live) < output_width) {
        // The negative bias makes textures sample the mip level that suits the output size rather
        // than the smaller render size. Rendering 960 wide for 1920 gives log2(0.5) = -1, and 1280
        // for 1920 gives about -0.58. Native TAA, and a scene at least as wide as the output, get
        // 0.
        return std::log2(static_cast<f32>(live) / static_cast<f32>(output_width));
    }
    return 0.0f;
}

// Frame flow.

bool TemporalUpscaler::OnFrameStart() {
    // Returns whether a setting that affects the temporal history changed since the last call. The
    // order matters: settings are compared with the last_ values before these are overwritten, and
    // ran_this_frame still describes the previous frame until it is cleared further down.
    auto* settings = VelmoraSettings::Get();
    static const char* const preset_path = Common::Switches::Text("VELMORA_PRESET_FILE");
    if (preset_path != nullptr) {
        ++frame_counter;
        // Reading once in 64 frames keeps file access rare. Values in the file win over changes
        // made elsewhere, since they are stored again at the next read.
        if (frame_counter % 64 == 0) {
            if (const auto file = ReadPresetFile(preset_path)) {
                if (file->preset) {
                    settings->preset.store(*file->preset);
                }
                if (file->output_res) {
                    settings->output_res.store(*file->output_res);
                }
                if (file->upscaler) {
                    settings->upscaler.store(*file->upscaler);
                }
            }
        }
    }

    const s32 preset = VelmoraSettings::RenderPreset();
    const s32 upscaler = settings->upscaler.load();
    // A new preset or switching the upscaler off gives a failed setup another chance; otherwise
    // the failure would hold for the rest of the session at this output size.
    if (preset != last_preset || upscaler == 0) {
        failed = false;
    }
    const bool active = enabled && !failed && upscaler >= 1 && upscaler <= 5 &&
                        !Disabled(UpscalerOff);
    const bool jitter_on = active && settings->jitter.load() && !Disabled(JitterOff);

    const s32 output_index = settings->output_res.load();
    bool changed = false;
    // With guest_scaled the output size stays as the constructor set it, so a different index in
    // the settings is not applied.
    if (guest_scaled || output_index == last_output_index) {
        changed = preset != last_preset || active != last_active || jitter_on != last_jitter ||
                  upscaler != last_upscaler;
    } else {
        const s32 index = std::clamp(output_index, 0, 3);
        output_width = static_cast<u32>(VelmoraSettings::OutputWidths[index]);
        output_height = static_cast<u32>(VelmoraSettings::OutputHeights[index]);
        std::printf("Output resolution: %ux%u (live)\n", output_width, output_height);
        // A new output size means different images and contexts, so earlier failures say nothing
        // about it and both flags are cleared.
        failed = false;
        fsr4_failed = false;
        changed = true;
    }

    if (upscaler != last_upscaler) {
        // Assigning the new object destroys the previous one, whose resources the GPU may still be
        // using, so submitted work has to finish first.
        scheduler.Finish();
        fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);
        if (upscaler == UpscalerFsr4 || upscaler == UpscalerFsr411) {
            settings->upscaler_notice.store(nullptr);
        }
        fsr4_failed = false;
    }

    // The render size comes from the preset's ratio while an upscaler is active, and from the
    // user's plain resolution choice otherwise. In guest_scaled mode the guest decides, so it is
    // left alone.
    if (!guest_scaled) {
        Size size;
        if (active) {
            size = ActiveRenderSize({output_width, output_height}, preset);
        } else {
            const auto names = VelmoraGraphics::ResolutionNames();
            const s32 count = static_cast<s32>(names.size());
            const s32 index = std::clamp(settings->render_resolution.load(), 0, count - 1);
            size = InactiveRenderSize(names[index], Common::Switches::Text("VELMORA_RENDER_RES"));
        }
        scene_targets.SetSize({size.width, size.height});
        // Read back from scene_targets rather than taken from size, so this class and the raster
        // targets agree on one value.
        render_width = scene_targets.raster_size.width;
        render_height = scene_targets.raster_size.height;
    }
    // SceneMipBias reads this published width, so it has to be stored after the render size has
    // been settled.
    settings->scene_width.store(static_cast<s32>(render_width));
    settings->scene_height.store(static_cast<s32>(render_height));

    // History is unusable after a settings change, and equally when the previous frame wasn't
    // upscaled, because the stored result is then older than the previous camera. Only a settings
    // change restarts the jitter sequence.
    if (changed) {
        reset = true;
        jitter_index = 0;
    } else if (!ran_this_frame) {
        reset = true;
    }

    last_preset = preset;
    last_output_index = output_index;
    last_upscaler = upscaler;
    last_active = active;
    last_jitter = jitter_on;
    frame_preset = preset;
    ran_this_frame = false;
    // Keeps the previous frame's redirect state before ui_composing is cleared. Moving the clear
    // above these lines would lose it.
    ui_composed_latch = ui_composing;
    sampled_redirect_armed = ui_composed_latch;
    sampled_redirect_image = ui_target;
    ui_composing = false;
    ui_sampled_barrier = false;
    scene_done = false;
    scene_color_candidate = {};
    scene_color = {};
    opaque_copy_taken = false;
    opaque_copy_valid = false;
    reactive_recorded = false;

    if (jitter_on) {
        u32 phases = 8;
        // Unscaled output is fixed at 1920 wide, so the ratio is taken against that; a 1280-wide
        // raster gives 1.5 and therefore 18 phases. The zero checks avoid a division by zero and
        // leave the count at 8.
        if (!Scaled()) {
            if (scene_targets.raster_size.width != 0) {
                phases = JitterPhases(1920.0f / static_cast<f32>(scene_targets.raster_size.width));
            }
        } else if (output_width != 0 && render_width != 0) {
            phases = JitterPhases(static_cast<f32>(output_width) /
                                  static_cast<f32>(render_width));
        }
        // Cycles through 1..phases: with 8 phases, 7 is followed by 8 and 8 by 1. Index 0 is
        // skipped because it maps to 0 in both bases. Subtracting 0.5 centers the offset on the
        // pixel, so index 1 gives {0, -0.167}.
        jitter_index = (jitter_index % phases) + 1;
        jitter = {Halton(jitter_index, 2) - 0.5f, Halton(jitter_index, 3) - 0.5f};
    } else {
        jitter = {0.0f, 0.0f};
    }
    return changed;
}

// Motion can't be rebuilt without both the current and the previous camera and the G-buffer depth.
// The slots are tested before IsImageLive, and the liveness checks are needed because an image can
// be freed between being noted and being used.
bool TemporalUpscaler::CameraReady() const {
    return scene_color && camera_motion.current.valid && camera_motion.previous.valid &&
           camera_motion.gbuffer_depth_target && texture_cache.IsImageLive(scene_color) &&
           texture_cache.IsImageLive(camera_motion.gbuffer_depth_target);
}

void TemporalUpscaler::OnColorTarget(Common::SlotId id) {
    // The G-buffer slot is this frame's, but the image in it may have gone since.
    if (ui_composing || !camera_motion.gbuffer_depth_target ||
        !texture_cache.IsImageLive(camera_motion.gbuffer_depth_target)) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(id);
    const VideoCore::Image& depth = texture_cache.GetImage(camera_motion.gbuffer_depth_target);
    // The candidate is an 8-bit target of exactly the depth buffer's size. A later match replaces
    // an earlier one, so the last such target bound before the UI starts is the one RunScaled
    // uses.
    if (image.info.pixel_format == vk::Format::eR8G8B8A8Unorm &&
        image.info.size.width == depth.info.size.width &&
        image.info.size.height == depth.info.size.height) {
        scene_color_candidate = id;
    }
}

// Run upscales the image in this slot. OnFrameStart empties it, so it must be set again in the
// same frame before the trigger dispatch, or CameraReady fails and the frame is skipped.
void TemporalUpscaler::OnSceneColor(Common::SlotId id) {
    scene_color = id;
}

void TemporalUpscaler::OnDispatch(u64 cs_hash) {
    if (cs_hash != upscale_before_cs || scene_done || failed || Scaled()) {
        return;
    }
    // Set before the work starts so that a second dispatch of the same shader in this frame is
    // ignored, whether or not the first one succeeded.
    scene_done = true;
    if (CameraReady() && Active()) {
        Run();
    } else {
        // The history misses this frame, so the next upscale must not blend with it.
        reset = true;
    }
}

void TemporalUpscaler::OnDraw(u64 vs_hash, Common::SlotId color_id, Common::SlotId depth_id,
                              bool ui_hint) {
    // At 1920x1080 the UI can be drawn straight into the guest's target. The trigger shader then
    // just marks the end of the scene, which also stops RasterScaling.
    if (!guest_scaled && output_width == 1920 && output_height == 1080) {
        if (vs_hash == ui_trigger_vs) {
            scene_done = true;
        }
        return;
    }
    if (!color_id) {
        return;
    }
    if (ui_composing) {
        // The UI is already redirected, but it has bound another depth buffer. Its contents are
        // brought into the UI depth image, and remembering the slot keeps this from repeating for
        // each draw.
        if (color_id == ui_target && depth_id && depth_id != ui_depth_target) {
            const VideoCore::Image& depth = texture_cache.GetImage(depth_id);
            EnsureUiResources(ui_width, ui_height, ui_color_format, depth.info.pixel_format);
            PrepareUiDepth(depth_id);
            ui_depth_target = depth_id;
        }
        return;
    }
    const bool ui_hash = vs_hash == ui_trigger_vs ||
                         std::find(UiStartHashes.begin(), UiStartHashes.end(), vs_hash) !=
                             UiStartHashes.end();
    // The caller's hint is accepted only in guest_scaled mode; elsewhere the vertex shader has to
    // match a known hash.
    if (!ui_hash && !(ui_hint && guest_scaled)) {
        return;
    }
    const VideoCore::Image& color = texture_cache.GetImage(color_id);
    const vk::Format format = color.info.pixel_format;
    if (format != vk::Format::eR8G8B8A8Srgb && format != vk::Format::eR8G8B8A8Unorm) {
        return;
    }
    const u32 w = color.info.size.width;
    const u32 h = color.info.size.height;
    // Guest-scaled targets may exceed the render size by up to 7 pixels a side, which allows for
    // padding: for 1280x720, widths 1280 to 1287 pass and 1288 doesn't. Otherwise the guest's size
    // has to be exactly 1920x1080.
    const bool size_ok = guest_scaled ? (w >= render_width && h >= render_height &&
                                         w < render_width + 8 && h < render_height + 8)
                                      : (w == 1920 && h == 1080);
    if (!size_ok || FrameCapture::IsDisplayBuffer(color.info.guest_address)) {
        return;
    }
    // Upscaling needs the draw to hit the very image recorded by OnColorTarget; another target of
    // the right size goes to the plain stretch below.
    if (Scaled() && CameraReady() && color_id == scene_color_candidate && Active()) {
        RunScaled();
        // RunScaled returns nothing, so ui_composing tells whether it succeeded. If not, falling
        // through to RunUiOnly still gives the UI a target with the scene beneath it.
        if (ui_composing) {
            return;
        }
    }
    RunUiOnly(color_id, depth_id);
}

f32 TemporalUpscaler::FrameTime() {
    const auto now = std::chrono::steady_clock::now();
    f32 ms = std::chrono::duration<f32, std::milli>(now - last_time).count();
    // The negated comparison also catches a NaN. A zero delta, or one over 200 ms such as after a
    // pause, is replaced with the default so that the backends don't see an extreme step. The
    // method runs once per upscale, so the first value after skipped frames spans the gap.
    if (!(ms > 0.0f) || ms > 200.0f) {
        ms = DefaultFrameMs;
    }
    last_time = now;
    return ms;
}

// Returns color first and depth second, which the callers rely on when they unpack the pair. Both
// come back ready for compute shader reads.
std::array<TemporalUpscaler::Input, 2> TemporalUpscaler::ReadInputs(Common::SlotId color_id,
                                                                     bool proxies) {
    const Common::SlotId depth_id = camera_motion.gbuffer_depth_target;
    VideoCore::Image& color_image = texture_cache.GetImage(color_id);
    VideoCore::Image& depth_image = texture_cache.GetImage(depth_id);
    Input color{color_image.GetImage(), {}, color_image.info.pixel_format, color_image.vk_usage};
    Input depth{depth_image.GetImage(), {}, depth_image.info.pixel_format, depth_image.vk_usage};
    // Neither these barriers nor the compute passes that follow may be recorded inside an active
    // rendering scope.
    scheduler.EndRendering();
    if (proxies) {
        const SceneTargets::Binding c = ReadProxy(scene_targets, texture_cache, color_id,
                                                  ComputeStage, vk::AccessFlagBits2::eShaderRead);
        const SceneTargets::Binding d = ReadProxy(scene_targets, texture_cache, depth_id,
                                                  ComputeStage, vk::AccessFlagBits2::eShaderRead);
        // The handles and views come from the reduced copies, while format and usage are still
        // those of the guest images.
        return {Input{c.image, c.view, color.format, c.usage},
                Input{d.image, d.view, depth.format, d.usage}};
    }
    runtime.Transit(&color_image, vk::ImageLayout::eGeneral, ComputeStage,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(&depth_image, vk::ImageLayout::eGeneral, ComputeStage,
                    vk::AccessFlagBits2::eShaderRead);
    // Transit only queues the transitions as far as the callers are concerned; flushing here puts
    // them ahead of the compute work that reads the inputs.
    runtime.FlushBarriers();
    color.view = CachedView(color_image, color.format, vk::ImageAspectFlagBits::eColor);
    depth.view = CachedView(depth_image, depth.format, vk::ImageAspectFlagBits::eDepth);
    return {color, depth};
}

void TemporalUpscaler::RecordMotionPass(vk::CommandBuffer cmd, vk::ImageView depth, u32 width,
                                        u32 height) {
    // Starting from an undefined layout discards the old pixels, which is fine because both images
    // are written afresh. Waiting on all commands keeps the passes of an earlier frame from still
    // reading them. The output image is prepared here too, so the backends find it in the general
    // layout.
    RecordBarriers(
        cmd, {ImageBarrier(*motion.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                           vk::PipelineStageFlagBits2::eAllCommands, {}, ComputeStage, ShaderRW),
              ImageBarrier(*output.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                           vk::PipelineStageFlagBits2::eAllCommands, {}, ComputeStage, ShaderRW)});
    camera_motion.RecordMotion(cmd, depth, motion.view, width, height);
    // Makes the finished motion vectors visible to whichever backend reads them next.
    MemoryBarrier(cmd, ComputeStage, vk::AccessFlagBits2::eShaderWrite,
                  vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead);
}

// Upscales the HDR scene and merges it back into the guest's own image, so later guest passes see
// the result without knowing about it. Leaving early keeps ran_this_frame false, which makes
// OnFrameStart discard the history at the next frame.
void TemporalUpscaler::Run() {
    const bool use_taa = VelmoraSettings::Get()->upscaler.load() == UpscalerTaa;
    const char* label = use_taa ? "upscaler Run (TAA)" : "upscaler Run (FSR)";
    Profile(scheduler, ProfileLabel(label) ^ 0xF5A00000u, label);

    VideoCore::Image& color_image = texture_cache.GetImage(scene_color);
    VideoCore::Image& depth_image = texture_cache.GetImage(camera_motion.gbuffer_depth_target);
    texture_cache.TouchImage(color_image);
    texture_cache.TouchImage(depth_image);
    // Color and depth have to come from the same kind of source, or their sizes would differ. When
    // one of them has no reduced copy, both are read from the guest images at full size.
    const bool proxies = ReducedScene(color_image) && ReducedScene(depth_image);
    const u32 out_w = color_image.info.size.width;
    const u32 out_h = color_image.info.size.height;
    const u32 rw = proxies ? scene_targets.raster_size.width : out_w;
    const u32 rh = proxies ? scene_targets.raster_size.height : out_h;
    // The merge writes the guest image as storage, hence the usage test, and depth has to line up
    // with color pixel for pixel. A mismatch isn't marked as a failure, so the next frame tries
    // again.
    if (color_image.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(color_image.vk_usage & vk::ImageUsageFlagBits::eStorage) ||
        depth_image.info.size.width != out_w || depth_image.info.size.height != out_h) {
        return;
    }
    if (!EnsureResources(rw, rh, out_w, out_h, true)) {
        failed = true;
        return;
    }

    const auto [color, depth] = ReadInputs(scene_color, proxies);
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    RecordMotionPass(cmd, depth.view, rw, rh);

    // A mask recorded earlier in the frame is reused; RecordReactive runs only when there is none
    // yet.
    const bool reactive_input = reactive_recorded || RecordReactive(color.view);
    const f32 frame_ms = FrameTime();
    const s32 upscaler = VelmoraSettings::Get()->upscaler.load();
    if (upscaler == UpscalerTaa) {
        RecordTaa(cmd, color.view, depth.view);
    } else if (UseFsr4()) {
        // Doesn't set failed: on a fatal error RecordFsr4 has already switched the setting to FSR
        // 3, and setting the flag would block that fallback. RecordDlss below does the same.
        if (!RecordFsr4(cmd, color, depth, rw, rh, out_w, out_h, frame_ms)) {
            return;
        }
    } else if (UseDlss()) {
        if (!RecordDlss(cmd, color, depth, rw, rh, out_w, out_h, frame_ms, true)) {
            return;
        }
    } else {
        const auto usage = vk::ImageUsageFlagBits::eTransferSrc |
                           vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
        if (!RecordFsr3(cmd, color, depth, *output.image, vk::Format::eR16G16B16A16Sfloat, usage,
                        reactive_input, true, frame_ms)) {
            // FSR 3 is what the other backends fall back to, so when it fails there is nothing
            // left to try and upscaling stops until OnFrameStart clears the flag.
            failed = true;
            return;
        }
    }
    // Reached on success only: the history now matches this frame, and the next one may build on
    // it.
    reset = false;
    ran_this_frame = true;
    if (upscaler != UpscalerTaa) {
        ExtraSharpen(cmd, *output.image, false, out_w, out_h);
    }
    // The result may have been written by a compute shader or by a transfer, so both kinds of
    // write are made visible to the merge.
    MemoryBarrier(cmd, vk::PipelineStageFlagBits2::eAllCommands,
                  vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
                  ComputeStage, vk::AccessFlagBits2::eShaderRead);

    // The image was made ready for reading; the merge also writes it, so it needs a new
    // transition. When reduced copies were the inputs, this is where the guest's full-size image
    // is first prepared.
    runtime.Transit(&color_image, vk::ImageLayout::eGeneral, ComputeStage, ShaderRW);
    runtime.FlushBarriers();
    const vk::ImageView scene_view = CachedView(color_image, vk::Format::eR16G16B16A16Sfloat,
                                                vk::ImageAspectFlagBits::eColor);
    const vk::CommandBuffer merge_cmd = scheduler.CommandBuffer();
    RecordMerge(merge_cmd, scene_view, out_w, out_h, reactive_input);
}

// Upscales the tonemapped frame into the UI image and starts redirecting UI draws there. The
// redirect begins only when the last lines are reached, and OnDraw reads ui_composing to see
// whether that happened.
void TemporalUpscaler::RunScaled() {
    const bool use_taa = VelmoraSettings::Get()->upscaler.load() == UpscalerTaa;
    const char* label = use_taa ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)";
    Profile(scheduler, ProfileLabel(label) ^ 0xF5A00000u, label);

    VideoCore::Image& color_image = texture_cache.GetImage(scene_color_candidate);
    VideoCore::Image& depth_image = texture_cache.GetImage(camera_motion.gbuffer_depth_target);
    texture_cache.TouchImage(color_image);
    texture_cache.TouchImage(depth_image);
    u32 rw = render_width;
    u32 rh = render_height;
    if (guest_scaled) {
        const Size size = SceneSize(color_image.info.size.width, color_image.info.size.height);
        rw = size.width;
        rh = size.height;
    }
    // Mismatched inputs and an output smaller than the scene are refused, since these paths don't
    // scale down. OnDraw then falls back to RunUiOnly.
    if (color_image.info.size.width != depth_image.info.size.width ||
        color_image.info.size.height != depth_image.info.size.height || output_width < rw ||
        output_height < rh) {
        return;
    }
    if (!EnsureResources(rw, rh, output_width, output_height, false)) {
        failed = true;
        return;
    }
    EnsureUiResources(output_width, output_height, color_image.info.pixel_format,
                      depth_image.info.pixel_format);
    PrepareUiDepth(camera_motion.gbuffer_depth_target);

    const bool proxies = ReducedScene(color_image) && ReducedScene(depth_image);
    const auto [color, depth] = ReadInputs(scene_color_candidate, proxies);
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image ui_image = *ui_color.image;
    RecordBarriers(
        cmd, {ImageBarrier(ui_image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                           vk::PipelineStageFlagBits2::eAllCommands, {}, ComputeStage, ShaderRW)});
    RecordMotionPass(cmd, depth.view, rw, rh);
    const f32 frame_ms = FrameTime();

    const s32 upscaler = VelmoraSettings::Get()->upscaler.load();
    // Separates two routes to the UI image. FSR 3 writes into it directly, while the other
    // backends write the float output image, which is then blitted across.
    const bool fsr3 = upscaler != UpscalerTaa && !UseFsr4() && !UseDlss();
    if (!fsr3) {
        bool ok = true;
        if (upscaler == UpscalerTaa) {
            RecordTaa(cmd, color.view, depth.view);
        } else if (UseFsr4()) {
            ok = RecordFsr4(cmd, color, depth, rw, rh, output_width, output_height, frame_ms);
        } else {
            ok = RecordDlss(cmd, color, depth, rw, rh, output_width, output_height, frame_ms,
                            false);
        }
        if (!ok) {
            // The scene counts as finished although nothing was upscaled. As ui_composing is still
            // false, OnDraw goes on to RunUiOnly, which fills the UI image.
            scene_done = true;
            return;
        }
        if (upscaler != UpscalerTaa) {
            ExtraSharpen(cmd, *output.image, false, output_width, output_height);
        }
        RecordBarriers(
            cmd,
            {ImageBarrier(*output.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                          vk::PipelineStageFlagBits2::eAllCommands,
                          vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
                          vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead),
             ImageBarrier(ui_image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                          ComputeStage, ShaderRW, vk::PipelineStageFlagBits2::eBlit,
                          vk::AccessFlagBits2::eTransferWrite)});
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                     vk::Offset3D{static_cast<s32>(output_width),
                                                  static_cast<s32>(output_height), 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array{vk::Offset3D{0, 0, 0},
                                     vk::Offset3D{static_cast<s32>(ui_width),
                                                  static_cast<s32>(ui_height), 1}},
        };
        // A blit rather than a copy, because the 16-bit float result has to be converted to the UI
        // image's 8-bit format and Vulkan copies require equal texel sizes.
        cmd.blitImage(*output.image, vk::ImageLayout::eGeneral, ui_image,
                      vk::ImageLayout::eGeneral, region, vk::Filter::eNearest);
        // The UI is drawn on top next, and blending reads what is already there, so both
        // attachment reads and writes wait for the blit.
        RecordBarriers(
            cmd,
            {ImageBarrier(ui_image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                          vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                          vk::AccessFlagBits2::eColorAttachmentRead |
                              vk::AccessFlagBits2::eColorAttachmentWrite)});
    } else {
        // Unlike Run, this doesn't record a mask of its own; it uses one made earlier in the
        // frame, if the setting still asks for it.
        const bool reactive_input = reactive_recorded && ReactiveOn();
        const auto usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                           vk::ImageUsageFlagBits::eColorAttachment;
        if (!RecordFsr3(cmd, color, depth, ui_image, vk::Format::eR8G8B8A8Unorm, usage,
                        reactive_input, false, frame_ms)) {
            failed = true;
            // Orders whatever was written to the UI image before RunUiOnly overwrites it, which is
            // the next step once OnDraw sees that ui_composing is unset.
            RecordBarriers(
                cmd,
                {ImageBarrier(
                    ui_image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                    vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                    vk::PipelineStageFlagBits2::eAllCommands,
                    vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite)});
            scene_done = true;
            return;
        }
        ExtraSharpen(cmd, ui_image, true, output_width, output_height);
        RecordBarriers(cmd,
                       {ImageBarrier(ui_image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                                     vk::PipelineStageFlagBits2::eAllCommands,
                                     vk::AccessFlagBits2::eMemoryWrite,
                                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                     vk::AccessFlagBits2::eColorAttachmentRead |
                                         vk::AccessFlagBits2::eColorAttachmentWrite)});
    }

    reset = false;
    ran_this_frame = true;
    // Dumps are limited to the routes that fill the output image; FSR 3 wrote its result straight
    // into the UI image. A negative index means that no dump is wanted.
    if (!fsr3) {
        const int index = DumpFrame();
        if (index >= 0) {
            std::vector<DumpImage> images{
                {color.image, rw, rh, 4, "input", "rgba", vk::ImageAspectFlagBits::eColor},
                {*motion.image, rw, rh, 4, "motion", "rg16f", vk::ImageAspectFlagBits::eColor},
                {*output.image, output_width, output_height, 8, "output", "rgba16f",
                 vk::ImageAspectFlagBits::eColor},
                {depth.image, rw, rh, 4, "depth", "f32", vk::ImageAspectFlagBits::eDepth},
            };
            if (upscaler == UpscalerTaa && Common::Switches::Flag("VELMORA_TAA_DIAGNOSTICS")) {
                // RecordTaa flipped the index: the history read this frame is the current one.
                images.push_back({*history[history_index].image, output_width, output_height, 16,
                                  "previous_history", "rgba32f",
                                  vk::ImageAspectFlagBits::eColor});
                images.push_back({*opaque_copy.image, output_width, output_height, 8,
                                  "history_sample", "rgba16f", vk::ImageAspectFlagBits::eColor});
            }
            if (const vk::Image objects = camera_motion.ObjectMotionImage(rw, rh)) {
                images.push_back(
                    {objects, rw, rh, 16, "objects", "rgba32f", vk::ImageAspectFlagBits::eColor});
            }
            DumpImages(instance, scheduler, cmd, index, images);
        }
    }
    // Set last, once the UI image holds a complete frame. From here OnDraw treats draws to
    // ui_target as UI and watches ui_depth_target for a change of depth buffer.
    scene_done = true;
    ui_composing = true;
    ui_target = scene_color_candidate;
    ui_depth_target = camera_motion.gbuffer_depth_target;
}

// Fills the UI image by stretching the guest's frame, without temporal data. It serves frames with
// no usable upscale and is also the fallback after RunScaled gives up.
void TemporalUpscaler::RunUiOnly(Common::SlotId color_id, Common::SlotId depth_id) {
    Profile(scheduler, 0xF5A10000u, "upscaler RunUiOnly");
    VideoCore::Image& color_image = texture_cache.GetImage(color_id);
    texture_cache.TouchImage(color_image);
    // A UI draw may have no depth buffer, in which case a default format is used to create the UI
    // depth image.
    const vk::Format depth_format = depth_id
                                        ? texture_cache.GetImage(depth_id).info.pixel_format
                                        : vk::Format::eD32SfloatS8Uint;
    EnsureUiResources(output_width, output_height, color_image.info.pixel_format, depth_format);
    PrepareUiDepth(depth_id);

    vk::Image source = color_image.GetImage();
    vk::ImageLayout source_layout = vk::ImageLayout::eTransferSrcOptimal;
    u32 src_w = color_image.info.size.width;
    u32 src_h = color_image.info.size.height;
    // The scene's pixels are in the reduced copy, so the blit reads that and covers its smaller
    // area instead of the guest image's nominal size.
    if (ReducedScene(color_image)) {
        const SceneTargets::Binding proxy =
            ReadProxy(scene_targets, texture_cache, color_id, vk::PipelineStageFlagBits2::eBlit,
                      vk::AccessFlagBits2::eTransferRead);
        source = proxy.image;
        source_layout = proxy.layout;
        src_w = scene_targets.raster_size.width;
        src_h = scene_targets.raster_size.height;
    } else {
        runtime.Transit(&color_image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
    }
    // Blits aren't allowed inside a rendering scope, so it is closed before they are recorded.
    scheduler.EndRendering();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image ui_image = *ui_color.image;
    RecordBarriers(
        cmd,
        {ImageBarrier(ui_image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                      vk::PipelineStageFlagBits2::eAllCommands, {},
                      vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite)});
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(src_w), static_cast<s32>(src_h),
                                              1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(ui_width),
                                              static_cast<s32>(ui_height), 1}},
    };
    // Linear filtering because source and destination sizes normally differ here.
    cmd.blitImage(source, source_layout, ui_image, vk::ImageLayout::eTransferDstOptimal, region,
                  vk::Filter::eLinear);
    RecordBarriers(cmd, {ImageBarrier(ui_image, vk::ImageLayout::eTransferDstOptimal,
                                      vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eBlit,
                                      vk::AccessFlagBits2::eTransferWrite,
                                      vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                      vk::AccessFlagBits2::eColorAttachmentRead |
                                          vk::AccessFlagBits2::eColorAttachmentWrite)});
    // No backend saw this frame, so its history can't be continued by the next upscale.
    reset = true;
    ui_composing = true;
    scene_done = true;
    ui_target = color_id;
    ui_depth_target = depth_id;
}

// Resources.

TemporalUpscaler::Owned TemporalUpscaler::MakeImage(vk::Format format, u32 width, u32 height,
                                                    vk::ImageUsageFlags usage,
                                                    vk::ImageCreateFlags flags,
                                                    vk::ImageAspectFlags aspect, bool with_view) {
    // Creates a single-level 2D image in an undefined layout, so a barrier has to precede its
    // first use. The caller owns the result and releases it through DestroyOwned.
    Owned owned;
    owned.image =
        std::make_unique<VideoCore::UniqueImage>(instance.GetDevice(), instance.GetAllocator());
    owned.image->Create({
        .flags = flags,
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    if (!with_view) {
        return owned;
    }
    // The view is limited to shader and attachment usage. An image with transfer usage alone would
    // leave this mask empty, which Vulkan forbids, so such an image has to be requested without a
    // view.
    const vk::ImageViewUsageCreateInfo view_usage{
        .usage = usage & ~(vk::ImageUsageFlagBits::eTransferSrc |
                           vk::ImageUsageFlagBits::eTransferDst),
    };
    auto [result, view] = instance.GetDevice().createImageView({
        .pNext = &view_usage,
        .image = *owned.image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    Check<"create upscaler image view">(result);
    owned.view = view;
    return owned;
}

// Destroys at once rather than deferring, so the GPU must be done with the image. The view goes
// before the image it refers to, and clearing the handles makes a repeated call harmless.
void TemporalUpscaler::DestroyOwned(Owned& owned) {
    instance.GetDevice().destroyImageView(owned.view);
    owned.view = vk::ImageView{};
    owned.image.reset();
}

void TemporalUpscaler::DestroyMirrors(std::vector<MirrorView>& list) {
    for (const MirrorView& mirror : list) {
        instance.GetDevice().destroyImageView(mirror.view);
    }
    list.clear();
}

// Callers have to drain the GPU first: the destructor waits for the device and EnsureResources
// finishes the scheduler. The UI images and pipelines are kept, since they don't depend on the
// render size.
void TemporalUpscaler::ReleaseResources() {
    DestroyOwned(motion);
    DestroyOwned(output);
    DestroyOwned(opaque_copy);
    DestroyOwned(reactive);
    DestroyOwned(history[0]);
    DestroyOwned(history[1]);
    DestroyOwned(sharpen_temp);
    const vk::Device device = instance.GetDevice();
    for (CacheEntry& entry : view_cache) {
        device.destroyImageView(entry.view);
        // Emptying the entry prevents CachedView from returning a destroyed view.
        entry = {};
    }
}

// Returns at once while sizes, color range and kind of backend are unchanged, and otherwise
// rebuilds the images and, for FSR 3, the context. On false, callers set failed, and nothing may
// be recorded with these resources.
bool TemporalUpscaler::EnsureResources(u32 render_w, u32 render_h, u32 output_w, u32 output_h,
                                       bool hdr) {
    const bool model = UseFsr4() || UseDlss();
    const bool use_taa = VelmoraSettings::Get()->upscaler.load() == UpscalerTaa;
    // The TAA pass works at one resolution, so a render size that differs from the output can't be
    // served.
    if (use_taa && (render_w != output_w || render_h != output_h)) {
        std::printf("TAA: remove VELMORA_RENDER_RES to use native-resolution TAA\n");
        return false;
    }
    if (created && key_render_w == render_w && key_render_h == render_h &&
        key_output_w == output_w && key_output_h == output_h && key_hdr == hdr &&
        model_backend == model && taa_backend == use_taa) {
        return true;
    }
    // The old context and images may still be in use by submitted work. Clearing created straight
    // afterwards means that a failure below can't be mistaken for a usable setup, even though the
    // new keys are already stored.
    scheduler.Finish();
    created = false;
    if (fsr3_context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    key_render_w = render_w;
    key_render_h = render_h;
    key_output_w = output_w;
    key_output_h = output_h;
    key_hdr = hdr;

    // RecordFsr3 fills in the same structure from the key_ fields for its validation, so a change
    // to the flags or sizes here has to be repeated there.
    const FfxVkPortableUpscaleCreateInfo create{
        .size = sizeof(FfxVkPortableUpscaleCreateInfo),
        .flags = hdr ? FFX_VK_PORTABLE_FLAG_HDR | FFX_VK_PORTABLE_FLAG_AUTO_EXPOSURE : 0u,
        .max_render_size = {render_w, render_h},
        .max_upscale_size = {output_w, output_h},
    };
    // The other backends don't use this context, so they also work when it couldn't be created.
    if (!model && !use_taa) {
        FfxVkPortableDeviceInfo device_info{};
        device_info.size = sizeof(device_info);
        device_info.instance = instance.GetInstance();
        device_info.physical_device = instance.GetPhysicalDevice();
        device_info.device = instance.GetDevice();
        device_info.get_device_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        device_info.allocation_callbacks = nullptr;
        device_info.queue = instance.GetGraphicsQueue();
        device_info.queue_family_index = instance.GetQueueFamilyIndex();
        device_info.shader_float16_int8 = instance.GetVk12Features().shaderFloat16 ? 1 : 0;
        device_info.subgroup_size_control =
            instance.GetVk13Features().subgroupSizeControl ? 1 : 0;
        device_info.synchronization2 = 1;
        device_info.required_features_enabled = 1;
        const u64 issues = ffxVkPortableValidateUpscaleCreateInfo(&create);
        if (issues != 0) {
            PrintIssues("create info", issues);
            return false;
        }
        if (ffxVkPortableUpscaleContextCreate(&device_info, &create, &fsr3_context) !=
            FFX_VK_PORTABLE_OK) {
            fsr3_context = nullptr;
            std::printf("Upscaler: FSR 3 context creation failed\n");
            return false;
        }
    }

    // Done after the context creation, so a failure above leaves the old images in place for a
    // later rebuild or the destructor to release.
    ReleaseResources();
    const auto sampled_storage =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    // Transfer source for the frame dumps.
    motion = MakeImage(vk::Format::eR16G16Sfloat, render_w, render_h,
                       sampled_storage | vk::ImageUsageFlagBits::eTransferSrc);
    output = MakeImage(vk::Format::eR16G16B16A16Sfloat, output_w, output_h,
                       sampled_storage | vk::ImageUsageFlagBits::eTransferSrc);
    // TAA writes its diagnostics here, at the output size (equal to the render size then).
    opaque_copy = MakeImage(vk::Format::eR16G16B16A16Sfloat, render_w, render_h,
                            vk::ImageUsageFlagBits::eTransferSrc |
                                vk::ImageUsageFlagBits::eTransferDst |
                                vk::ImageUsageFlagBits::eStorage);
    // Transfer source: the mask can be read back.
    reactive = MakeImage(vk::Format::eR8Unorm, render_w, render_h,
                         sampled_storage | vk::ImageUsageFlagBits::eTransferSrc);
    // TAA reads one history image while it writes the other, and RecordTaa flips history_index
    // between them. The other backends are not given these images.
    if (use_taa) {
        for (Owned& h : history) {
            h = MakeImage(vk::Format::eR32G32B32A32Sfloat, output_w, output_h,
                          sampled_storage | vk::ImageUsageFlagBits::eTransferSrc);
        }
    }
    history_index = 0;
    CreatePipelines();
    opaque_copy_valid = false;
    // The new images hold no earlier frame, so the first pass must not read them as history.
    reset = true;
    created = true;
    model_backend = model;
    taa_backend = use_taa;

    const char* kind = hdr ? "HDR scene color" : "tonemapped frame";
    if (use_taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", render_w, render_h,
                    output_w, output_h, kind);
    } else if (model) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", render_w, render_h, output_w,
                    output_h);
    } else {
        FfxVkPortableMemoryUsage usage{};
        usage.size = sizeof(usage);
        ffxVkPortableUpscaleContextGetMemoryUsage(fsr3_context, &usage);
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", render_w, render_h,
                    output_w, output_h, kind,
                    static_cast<double>(usage.total_bytes) / 1000000.0);
    }
    return true;
}

void TemporalUpscaler::CreatePipelines() {
    // The TAA pipeline is the last one made, so its presence shows that the whole set was built; a
    // new pipeline belongs before it. They don't depend on image sizes and survive a rebuild of
    // the resources.
    if (taa.pipeline) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    const auto make = [&](Compute& c, std::span<const u32> code,
                          std::initializer_list<vk::DescriptorType> types, u32 push_size) {
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        u32 index = 0;
        // Binding numbers follow the position in the list, so the types passed to make have to be
        // in the order of the shader's bindings. Push descriptors avoid the need for a descriptor
        // pool.
        for (const vk::DescriptorType type : types) {
            bindings.push_back({.binding = index++,
                                .descriptorType = type,
                                .descriptorCount = 1,
                                .stageFlags = vk::ShaderStageFlagBits::eCompute});
        }
        auto [set_result, set_layout] = device.createDescriptorSetLayout({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(bindings.size()),
            .pBindings = bindings.data(),
        });
        Check<"create upscaler descriptor set layout">(set_result);
        c.set_layout = set_layout;
        const vk::PushConstantRange range{
            .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = push_size};
        auto [layout_result, layout] = device.createPipelineLayout({
            .setLayoutCount = 1,
            .pSetLayouts = &c.set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &range,
        });
        Check<"create upscaler pipeline layout">(layout_result);
        c.layout = layout;
        const vk::ShaderModule module = CompileSPV(code, device);
        auto [pipeline_result, pipeline] = device.createComputePipeline(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = module,
                           .pName = "main"},
                 .layout = c.layout});
        // Vulkan doesn't need the module once the pipeline exists, and destroying it before the
        // check covers both outcomes.
        device.destroyShaderModule(module);
        Check<"create upscaler pipeline">(pipeline_result);
        c.pipeline = pipeline;
    };
    using T = vk::DescriptorType;
    make(merge, UPSCALE_MERGE_COMP,
         {T::eStorageImage, T::eStorageImage, T::eStorageImage, T::eSampledImage,
          T::eSampledImage},
         4);
    make(reactive_pass, UPSCALE_REACTIVE_COMP,
         {T::eStorageImage, T::eStorageImage, T::eStorageImage}, 12);
    make(sharpen, TAA_SHARPEN_COMP, {T::eStorageImage, T::eStorageImage}, 4);
    make(sharpen_ldr, TAA_SHARPEN_LDR_COMP, {T::eStorageImage, T::eStorageImage}, 4);
    make(taa, TAA_COMP,
         {T::eCombinedImageSampler, T::eCombinedImageSampler, T::eCombinedImageSampler,
          T::eCombinedImageSampler, T::eStorageImage, T::eStorageImage, T::eStorageImage},
         64);
    auto [sampler_result, made] = CreateHostSampler(device, vk::Filter::eNearest);
    Check<"create upscaler sampler">(sampler_result);
    sampler = made;
}

// Finds or creates a view, and the cache keeps ownership, so callers must not destroy what they
// get.
vk::ImageView TemporalUpscaler::CachedView(const VideoCore::Image& source, vk::Format format,
                                           vk::ImageAspectFlags aspect) {
    const vk::Image image = source.GetImage();
    const u64 uid = source.uid;
    for (CacheEntry& entry : view_cache) {
        // The uid is part of the key because a driver can hand out the same image handle again
        // after an image is destroyed; the handle alone could match a view of the old image.
        if (entry.view && entry.image == image && entry.uid == uid && entry.format == format &&
            entry.aspect == aspect) {
            entry.stamp = ++view_uses;
            return entry.view;
        }
    }
    // Replaces the entry that was used longest ago: stamps come from a growing counter, so the
    // lowest is the oldest. On a tie the earlier slot is kept.
    CacheEntry* victim = &view_cache[0];
    for (CacheEntry& entry : view_cache) {
        if (entry.stamp < victim->stamp) {
            victim = &entry;
        }
    }
    if (victim->view) {
        // Recorded or submitted commands may still refer to the evicted view, so its destruction
        // is handed to the scheduler. The device and view are captured by value because the slot
        // is overwritten right away.
        scheduler.DeferOperation([device = instance.GetDevice(), view = victim->view] {
            device.destroyImageView(view);
        });
    }
    auto [result, view] = instance.GetDevice().createImageView({
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    Check<"create upscaler cached view">(result);
    *victim = {image, uid, format, aspect, view, ++view_uses};
    return view;
}

void TemporalUpscaler::PrintIssues(const char* what, u64 issues) {
    std::printf("Upscaler: %s invalid:", what);
    // Each set bit is one problem, so a value of 5 prints the names for bits 1 and 4.
    for (u32 bit = 0; bit < 64; ++bit) {
        if ((issues >> bit) & 1) {
            std::printf(" %s", ffxVkPortableValidationIssueName(u64{1} << bit));
        }
    }
    std::printf("\n");
}

// Describes the images to the FSR 3 context and records its dispatch into cmd. Sizes are taken
// from the key_ fields, so EnsureResources must have succeeded for the current frame beforehand.
// Returns false without recording anything when validation fails.
bool TemporalUpscaler::RecordFsr3(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                                  vk::Image out_image, vk::Format out_format,
                                  vk::ImageUsageFlags out_usage, bool reactive_input, bool hdr,
                                  f32 frame_time_ms) {
    const auto* settings = VelmoraSettings::Get();
    const auto entry = [](vk::Image image, vk::Format format, u32 w, u32 h,
                          vk::ImageUsageFlags usage, vk::ImageAspectFlags aspect, u32 state) {
        FfxVkPortableImage e{};
        e.size = sizeof(e);
        e.image = image;
        e.format = static_cast<VkFormat>(format);
        e.extent = {w, h};
        e.mip_levels = 1;
        e.array_layers = 1;
        e.usage = static_cast<VkImageUsageFlags>(usage);
        e.aspect = static_cast<VkImageAspectFlags>(aspect);
        e.state = state;
        return e;
    };
    const u32 rw = key_render_w;
    const u32 rh = key_render_h;
    const u32 ow = key_output_w;
    const u32 oh = key_output_h;
    const auto sampled_storage =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    FfxVkPortableUpscaleDispatchInfo info{};
    info.size = sizeof(info);
    info.command_buffer = cmd;
    info.color = entry(color.image, color.format, rw, rh, color.usage,
                       vk::ImageAspectFlagBits::eColor, FFX_VK_PORTABLE_STATE_GENERIC_READ);
    info.depth = entry(depth.image, depth.format, rw, rh, depth.usage,
                       vk::ImageAspectFlagBits::eDepth, FFX_VK_PORTABLE_STATE_GENERIC_READ);
    info.motion_vectors =
        entry(*motion.image, vk::Format::eR16G16Sfloat, rw, rh, sampled_storage,
              vk::ImageAspectFlagBits::eColor, FFX_VK_PORTABLE_STATE_GENERIC_READ);
    // The optional images are left empty, but their size field still has to be filled in. Exposure
    // isn't supplied: HDR contexts are created with the auto-exposure flag instead.
    info.exposure.size = sizeof(FfxVkPortableImage);
    info.reactive.size = sizeof(FfxVkPortableImage);
    if (reactive_input) {
        info.reactive = entry(*reactive.image, vk::Format::eR8Unorm, rw, rh, sampled_storage,
                              vk::ImageAspectFlagBits::eColor, FFX_VK_PORTABLE_STATE_GENERIC_READ);
    }
    info.transparency_composition.size = sizeof(FfxVkPortableImage);
    info.output = entry(out_image, out_format, ow, oh, out_usage, vk::ImageAspectFlagBits::eColor,
                        FFX_VK_PORTABLE_STATE_UNORDERED_ACCESS);
    // The switch reverses the direction of the jitter handed to the backend; the stored offset
    // itself is unchanged.
    const f32 sign = Disabled(JitterFlip) ? -1.0f : 1.0f;
    info.jitter[0] = jitter[0] * sign;
    info.jitter[1] = jitter[1] * sign;
    info.motion_vector_scale[0] = 1.0f;
    info.motion_vector_scale[1] = 1.0f;
    info.render_size = {rw, rh};
    info.upscale_size = {ow, oh};
    info.frame_time_delta = frame_time_ms;
    info.pre_exposure = 1.0f;
    info.camera_near = camera_motion.Near();
    info.camera_far = CameraFar;
    info.camera_fov_vertical = camera_motion.VerticalFov();
    info.view_space_to_meters = 1.0f;
    // Only the upper end is limited: a setting of 1.5 is passed on as 1.0.
    info.sharpness = std::min(1.0f, settings->sharpness.load());
    info.enable_sharpening = settings->sharpen.load() ? 1 : 0;
    info.reset = reset ? 1 : 0;
    info.frame_index = frame_index++;

    const FfxVkPortableUpscaleCreateInfo create{
        .size = sizeof(FfxVkPortableUpscaleCreateInfo),
        .flags = hdr ? FFX_VK_PORTABLE_FLAG_HDR | FFX_VK_PORTABLE_FLAG_AUTO_EXPOSURE : 0u,
        .max_render_size = {rw, rh},
        .max_upscale_size = {ow, oh},
    };
    const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &info);
    if (issues != 0) {
        // The HDR message is printed once per process, while the scaled path prints on every
        // failed validation.
        static bool printed = false;
        if (!hdr) {
            PrintIssues("scaled dispatch", issues);
        } else if (!printed) {
            printed = true;
            PrintIssues("dispatch", issues);
        }
        return false;
    }
    if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &info) != FFX_VK_PORTABLE_OK) {
        std::printf(hdr ? "Upscaler: FSR 3 dispatch failed\n"
                        : "Upscaler: FSR 3 scaled dispatch failed\n");
        return false;
    }
    return true;
}

bool TemporalUpscaler::RecordFsr4(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                                  u32 render_w, u32 render_h, u32 output_w, u32 output_h,
                                  f32 frame_time_ms) {
    auto* settings = VelmoraSettings::Get();
    Fsr4Upscaler::Frame frame;
    const auto image = [](vk::Image handle, vk::ImageView view, u32 w, u32 h) {
        return Fsr4Upscaler::Image{static_cast<VkImage>(handle), static_cast<VkImageView>(view),
                                   w, h};
    };
    frame.command_buffer = static_cast<VkCommandBuffer>(cmd);
    frame.color = image(color.image, color.view, render_w, render_h);
    frame.depth = image(depth.image, depth.view, render_w, render_h);
    frame.motion = image(motion.image->image, motion.view, render_w, render_h);
    frame.output = image(output.image->image, output.view, output_w, output_h);
    frame.render_width = render_w;
    frame.render_height = render_h;
    frame.quality = frame_preset;
    // The setting and the switch cancel each other out: when both or neither are set the sign is
    // +1, and when just one is set it is -1.
    const f32 sign = settings->fsr4_invert_jitter.load() == Disabled(JitterFlip) ? 1.0f : -1.0f;
    frame.jitter[0] = jitter[0] * sign;
    frame.jitter[1] = jitter[1] * sign;
    frame.frame_time_ms = frame_time_ms;
    frame.camera_near = camera_motion.Near();
    frame.camera_far = CameraFar;
    frame.vertical_fov = camera_motion.VerticalFov();
    frame.sharpness = std::min(1.0f, settings->sharpness.load());
    frame.sharpen = settings->sharpen.load();
    frame.reset = reset;
    frame.auto_exposure = settings->fsr4_auto_exposure.load();
    const bool ok = fsr4->Record(frame);

    // The overlay reads the notice on its own thread: a published text is never rewritten
    // until seven newer ones have been published after it.
    static std::array<std::string, 8> notices;
    static u32 next_notice = 0;
    static std::string last_problem;
    const char* problem = fsr4->Problem();
    if (problem != nullptr) {
        // Publishing only when the text changes keeps a problem that repeats every frame from
        // using up the slots, which would shorten the time an older text stays intact.
        if (last_problem != problem) {
            last_problem = problem;
            std::string& slot = notices[next_notice];
            next_notice = (next_notice + 1) % notices.size();
            slot = problem;
            settings->upscaler_notice.store(slot.c_str());
        }
    } else {
        last_problem.clear();
        settings->upscaler_notice.store(nullptr);
    }
    // A fatal error moves the setting to FSR 3. At the next OnFrameStart the changed value
    // replaces the Fsr4Upscaler and clears fsr4_failed, so from then on it is the setting that
    // keeps FSR 4 off. An error that isn't fatal just loses this frame and is tried again.
    if (!ok && fsr4->Fatal()) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        settings->upscaler.store(UpscalerFsr3);
        fsr4_failed = true;
        reset = true;
    }
    return ok;
}

bool TemporalUpscaler::RecordDlss(vk::CommandBuffer cmd, const Input& color, const Input& depth,
                                  u32 render_w, u32 render_h, u32 output_w, u32 output_h,
                                  f32 frame_time_ms, bool hdr) {
    Dlss* dlss = Dlss::Get();
    auto* settings = VelmoraSettings::Get();
    const Dlss::FeatureDesc desc{
        .render_width = render_w,
        .render_height = render_h,
        .output_width = output_w,
        .output_height = output_h,
        .quality = Dlss::QualityForScale(static_cast<f32>(output_w) / static_cast<f32>(render_w)),
        .hdr = hdr,
    };
    bool ok = dlss != nullptr;
    // The feature is tied to sizes, quality and color range. When one of them changes, submitted
    // work that may use the old feature is waited for before its release, and the new one starts
    // without history.
    if (ok && !dlss->HasFeature(desc)) {
        scheduler.WaitSubmitted();
        dlss->ReleaseFeature();
        ok = dlss->CreateFeature(cmd, desc);
        reset = true;
    }
    if (ok) {
        const f32 sign = Disabled(JitterFlip) ? -1.0f : 1.0f;
        Dlss::Frame frame{
            .color = {color.image, color.view, color.format, vk::ImageAspectFlagBits::eColor,
                      render_w, render_h},
            .depth = {depth.image, depth.view, depth.format, vk::ImageAspectFlagBits::eDepth,
                      render_w, render_h},
            .motion = {*motion.image, motion.view, vk::Format::eR16G16Sfloat,
                       vk::ImageAspectFlagBits::eColor, render_w, render_h},
            .output = {*output.image, output.view, vk::Format::eR16G16B16A16Sfloat,
                       vk::ImageAspectFlagBits::eColor, output_w, output_h},
            .jitter = {jitter[0] * sign, jitter[1] * sign},
            .reset = reset,
            .frame_time_ms = frame_time_ms,
            .sharpness =
                settings->sharpen.load() ? std::min(1.0f, settings->sharpness.load()) : 0.0f,
        };
        if (dlss->Evaluate(cmd, frame)) {
            return true;
        }
    }
    // Reached when the runtime is missing, the feature can't be created or the evaluation fails.
    // The setting moves to FSR 3 and dlss_failed keeps UseDlss false, so the caller skips this
    // frame and the next one starts on the other backend with fresh history.
    std::printf("Upscaler: DLSS failed; falling back to FSR 3.1\n");
    settings->upscaler.store(UpscalerFsr3);
    dlss_failed = true;
    reset = true;
    return false;
}

} // namespace Vulkan
