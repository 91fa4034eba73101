/*
 * Tracks pass and frame boundaries for the profiling and diagnostic tools, and decides which
 * pipelines a draw runs with. The pass code reduces the bound targets to a small key and acts when
 * that key is new: one path stamps a GPU timestamp, another dumps the images gathered since the
 * last boundary. The frame code passes flips and frame starts on to the profiler and the lag
 * statistics. The scheduler's current state steers both the timestamps and the pipeline binds, so
 * these calls have to come before the draw they describe is recorded.
 */
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

#include "video_core/renderer_vulkan/draw/vk_pass_diag.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/draw/vk_render_targets.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"

namespace Vulkan {

namespace {

using R = AmdGpu::Regs;

// A switch read once from the environment: on when it begins with '1'.
u64 ProgramHash(const GraphicsPipeline& pipeline, Shader::SwStage stage) {
    // The stage array can hold null for a stage the pipeline lacks; it hashes as 0, so a pass
    // without a fragment shader is still keyed and named, with ps shown as sixteen zeros.
    const Shader::Info* info = pipeline.GetStages()[static_cast<u32>(stage)];
    return info != nullptr ? info->pgm_hash : 0;
}

} // Anonymous namespace

// Must run before rendering begins with the new state: once the scheduler is already rendering
// with an equal state, the draw counts as part of the running pass and gets no timestamp.
void Rasterizer::MarkPass(const GraphicsPipeline& pipeline, const RenderState& state) {
    GpuProfiler* const profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr || (scheduler->IsRendering() && scheduler->GetRenderState() == state)) {
        return;
    }
    const RenderTargetState& rt = *targets;
    const auto format_of = [this](VideoCore::ImageId id) {
        VideoCore::Image& image = texture_cache->GetImage(id);
        texture_cache->TouchImage(image);
        return image.info.pixel_format;
    };
    // Zero-filled because the whole array is hashed below, so slots left unset must hold the same
    // value each time for equal passes to share an id.
    std::array<u64, 14> key{};
    key[0] = state.width | (u64{state.height} << 32);
    key[1] = ProgramHash(pipeline, Shader::SwStage::Vertex);
    key[2] = ProgramHash(pipeline, Shader::SwStage::Fragment);
    const bool has_depth = static_cast<bool>(rt.depth_target.image);
    const vk::Format depth_format = has_depth ? format_of(rt.depth_target.image) : vk::Format{};
    key[3] = static_cast<u64>(depth_format);
    // Clamped to the eight slots that the formats array and the key reserve for colors.
    const u32 colors = std::min<u32>(state.num_colors, 8);
    std::array<vk::Format, 8> formats{};
    for (u32 i = 0; i < colors; ++i) {
        const VideoCore::ImageId id = rt.color_targets[i].image;
        if (id) {
            formats[i] = format_of(id);
            // The added 1 keeps a bound target whose format is eUndefined (0) apart from an empty
            // slot, which stays 0.
            key[4 + i] = static_cast<u64>(formats[i]) + 1;
        }
    }
    const u64 pass_id = XXH3_64bits(key.data(), sizeof(key));
    auto& names = profiler->names;
    // The text is built just once per id; later passes with the same key reuse the stored name and
    // cost only the hash and the timestamp.
    if (!names.contains(pass_id)) {
        std::string list;
        for (u32 i = 0; i < colors; ++i) {
            list += rt.color_targets[i].image ? FormatName(formats[i]) : "-";
            list += ' ';
        }
        names.emplace(pass_id, fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}",
                                           state.width, state.height, list,
                                           has_depth ? FormatName(depth_format) : "-", key[1],
                                           key[2]));
    }
    profiler->WriteTimestamp(pass_id);
}

// Compares the color targets in the registers with those of the previous call and, when they
// differ or force is set, closes the pass by dumping its images and clearing the list.
void Rasterizer::DiagPassBoundary(bool force) {
    static const bool enabled = Common::Switches::Flag("VELMORA_DIAG_IMAGES");
    if (!enabled) {
        return;
    }
    const AmdGpu::Regs& regs = RecordingRegs();
    RenderTargetState::PassDiag& diag = targets->pass_diag;
    std::array<u64, 8> signature{};
    for (u32 i = 0; i < R::NumColorBuffers; ++i) {
        const AmdGpu::ColorBuffer& buffer = regs.color_buffers[i];
        // A skipped buffer leaves 0 in its slot, so binding or unbinding a target also changes the
        // signature.
        if (buffer.base_address == 0 || ((buffer.info >> 2) & 0x1F) == 0) {
            continue;
        }
        signature[i] = buffer.Address();
        if (buffer.IsLinearGeneral()) {
            // Folds the low eight view bits into the address, so draws to different views of one
            // linear buffer, say 0 and then 1, count as separate passes.
            signature[i] |= buffer.view & 0xFF;
        }
    }
    if (!force && signature == diag.pass_signature) {
        return;
    }
    // The index advances only when something is dumped, so names run without gaps: index 7 gives
    // "p007". Outside a recording the list is still cleared below, which keeps stale images out of
    // a later capture.
    if (FrameCapture::state.load(std::memory_order_relaxed) == FrameCapture::Recording &&
        !diag.pass_dump_images.empty()) {
        const std::string name = fmt::format("p{:03}", diag.pass_dump_index++);
        for (const VideoCore::ImageId id : diag.pass_dump_images) {
            texture_cache->DiagDumpImage(id, name.c_str());
        }
    }
    diag.pass_dump_images.clear();
    // A forced boundary stores an all-zero signature, so the next draw with a color target starts
    // a new pass even if it uses the same targets as before.
    diag.pass_signature = force ? std::array<u64, 8>{} : signature;
}

void Rasterizer::NoteFlip() {
    // A frame start is noted at every display draw while camera motion is on: the profiler's
    // frame is the flip.
    if (GpuProfiler* const profiler = GpuProfiler::instance_ptr;
        profiler != nullptr && &profiler->ProfiledScheduler() == scheduler) {
        profiler->BeginFrame();
    }
}

void Rasterizer::NoteFrameStart() {
    // fetch_add returns the old value, hence the 1 added to get this frame's number. The counter
    // advances even with the statistics switch off.
    const u64 frame = VelmoraStats::gpu_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    static const bool stats = Common::Switches::Flag("VELMORA_BUFFER_STATS");
    if (!stats) {
        return;
    }
    // Static, so the lag history is shared by all rasterizers in the process.
    static FrameLag lag;
    const std::string report = lag.Note(frame, scheduler->CurrentTick(),
                                        *scheduler->GetMasterSemaphore());
    if (!report.empty()) {
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
}

// Returns the extra pipeline for a draw whose blend result needs squaring, or a null handle when
// the pipeline has none, the switch is off, or the draw writes depth or stencil. Running such a
// draw twice could make the second run test against values the first one changed.
vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline& pipeline) {
    static const bool enabled = Common::Switches::Flag("VELMORA_SQUARE_PASS", true);
    const vk::Pipeline squaring = pipeline.GetSquaringPipeline();
    if (!squaring || !enabled) {
        return {};
    }
    const AmdGpu::Regs& regs = RecordingRegs();
    const u32 depth_control = regs[R::DbDepthControl];
    // Bits 1 and 2 must both be set: a control value of 6 gives 3 and counts as a depth write,
    // while 2 gives 1 and does not. A zero base or zero low format bits mean there is no depth
    // surface to write.
    const bool writes_depth = ((depth_control >> 1) & 3) == 3 && regs[R::DbZReadBase] != 0 &&
                              (regs[R::DbZInfo] & 3) != 0;
    // Bit 0 alone counts as a stencil write; the write masks are not consulted, so the check errs
    // towards leaving the squaring out.
    const bool writes_stencil = (depth_control & 1) != 0;
    if (!writes_depth && !writes_stencil) {
        return squaring;
    }
    static bool warned = false;
    if (!warned) {
        warned = true;
        LOG_WARNING(Render_Vulkan,
                    "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
    }
    return {};
}

Rasterizer::DrawPasses Rasterizer::TakeDrawPasses(const GraphicsPipeline& pipeline) {
    DynamicState& state = scheduler->GetDynamicState();
    DrawPasses draw{};
    draw.passes[0].pipeline = pipeline.Handle();
    draw.passes[1].pipeline = SquarePass(pipeline);
    for (DrawPasses::Pass& pass : draw.passes) {
        // The null test comes first, so the dynamic state is never asked about an absent second
        // pass, whose bind flag stays false.
        pass.bind = pass.pipeline && state.BindsPipeline(pass.pipeline);
    }
    return draw;
}

// Records the draw's bound images with the caller's four values and returns what Record gives
// back, or 0 when checkpoints are off.
u64 Rasterizer::TakeCheckpoint(const char* description, u64 a, u64 b, u64 c, u64 d) {
    if (!GpuCheckpoint::EnabledFlag().load(std::memory_order_relaxed)) {
        return 0;
    }
    std::array<GpuCheckpoint::ImageSlot, GpuCheckpoint::MaxImages> slots{};
    u32 count = 0;
    for (const VideoCore::ImageId id : binding->bound_images) {
        if (!id) {
            continue;
        }
        VideoCore::Image& image = texture_cache->GetImage(id);
        texture_cache->TouchImage(image);
        if (count == slots.size()) {
            // Continues instead of breaking out, so images beyond the slot limit are still touched
            // although they are not recorded.
            continue;
        }
        const bool general = image.current_backing != nullptr &&
                             image.current_backing->state.layout == vk::ImageLayout::eGeneral;
        const bool target = (image.role_bits & VideoCore::UsedAsRenderTarget) != 0;
        // The flags add up from 1 for depth, 2 for render target and 4 for general layout: a color
        // target in general layout gives 6. An image without a current backing never gets the 4.
        slots[count++] = {
            .address = image.info.guest_address,
            .format = static_cast<u32>(image.info.pixel_format),
            .width = static_cast<u16>(image.info.size.width),
            .height = static_cast<u16>(image.info.size.height),
            .levels = static_cast<u8>(image.info.resources.levels),
            .layers = static_cast<u8>(image.info.resources.layers),
            .flags = static_cast<u8>((image.info.props.is_depth ? 1 : 0) | (target ? 2 : 0) |
                                     (general ? 4 : 0)),
        };
    }
    // The span covers just the filled slots and points into a local array, so it is valid only
    // during this call.
    return GpuCheckpoint::Record(description, a, b, c, d, std::span{slots.data(), count});
}

} // namespace Vulkan
