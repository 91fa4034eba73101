/*
 * Turns guest draws and compute dispatches into host Vulkan commands. The four entry points look
 * up a pipeline and then either post the work to the draw pipe with PostDraw or drain that pipe
 * and record at once through the matching Record method. Draws that the registers mark as clears,
 * resolves or depth copies are carried out or dropped by FilterDraw instead. A Record method binds
 * resources, resolves buffers, flushes barriers, issues descriptors and push data, and hands the
 * scheduler a lambda with the commands. The steps share the binding state, the render targets and
 * the barriers_pending flag, so their order matters.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <vulkan/vulkan_format_traits.hpp>
#include <xxhash.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/draw/vk_render_targets.h"
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_hle.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using VideoCore::TextureCache;
using ImageDesc = TextureCache::ImageDesc;
using R = AmdGpu::Regs;

// Registers read here besides the named ones of AmdGpu::Regs.
constexpr u32 DbDepthView = 0xA002;
// Holds an address in units of 256 bytes: DepthStencilCopy shifts it left by 8 before use.
constexpr u32 DbHtileDataBase = 0xA005;
constexpr u32 DbZWriteBase = 0xA014;
constexpr u32 DbStencilWriteBase = 0xA015;
constexpr u32 VgtIndxOffset = 0xA102;
// Viewport scale registers hold half the extent as raw float bits, and the sign may be negative;
// FullHdViewport doubles them and takes the absolute value.
constexpr u32 PaClVportXscale = 0xA10F;
constexpr u32 PaClVportYscale = 0xA111;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
constexpr u32 CbColor1Base = 0xA327;
// Low part of the vertex program's address; the high part is read from the register right after
// it.
constexpr u32 SpiShaderPgmLoVs = 0x2C48;

// CB_COLOR_CONTROL MODE values of the passes.
constexpr u32 ModeDisable = 0;
// Compared with bits 4 to 6 of CB_COLOR_CONTROL, as ClassifyDraw extracts them.
constexpr u32 ModeEliminateFastClear = 2;
constexpr u32 ModeResolve = 3;
constexpr u32 ModeFmaskDecompress = 5;

// runtime_disabled_optimizations bits that keep work off the draw pipe.
constexpr u64 DispatchesOnStageA = u64{1} << 40;
// When set, PipeAllowed refuses the pipe for special passes, so Draw drains it and lets FilterDraw
// run the pass on the calling thread.
constexpr u64 SpecialDrawsOnStageA = u64{1} << 42;
constexpr u64 IndirectOnStageA = u64{1} << 46;

// True in every state but Idle, which is wider than the Recording test DispatchRecord makes before
// it dumps images. The load is relaxed because the answer only decides whether diagnostics are
// written.
bool Capturing() {
    return FrameCapture::state.load(std::memory_order_relaxed) != FrameCapture::Idle;
}

void Skip(const char* reason, u64 hash, u64 pixel_hash) {
    FrameCapture::Skip(reason, hash, pixel_hash);
}

// The draw's or dispatch's push data and descriptors; a test's observer sees them first.
void IssueBindings(const Pipeline& pipeline, BindingState& state) {
    // The observer gets the same writes and push data that are bound right after it, so everything
    // that edits them, such as ScaleViewport and the motion parameter, has to run before this
    // call.
    if (state.write_observer != nullptr) {
        state.write_observer(state.write_observer_context, pipeline, state.set_writes,
                             state.push_data);
    }
    pipeline.BindResources(state.set_writes, state.push_data);
}

void CaptureNote(const char* text) {
    FrameCapture::Note(text);
}

// The hash in the binary information behind a shader's code; 0 when there is none.
u64 ProgramHash(u32 lo, u32 hi) {
    const u64 address = AmdGpu::ShaderCodeAddress(lo, hi);
    if (address == 0) {
        return 0;
    }
    const AmdGpu::BinaryInfo* info = AmdGpu::SearchBinaryInfo(reinterpret_cast<const u32*>(address));
    return info != nullptr ? info->Hash() : 0;
}

// Leaves before hashing when no capture is active, so a dropped draw costs no search for binary
// information in normal running.
void SkipGraphics(const char* reason, const AmdGpu::Regs& regs) {
    if (!Capturing()) {
        return;
    }
    Skip(reason, ProgramHash(regs[SpiShaderPgmLoVs], regs[SpiShaderPgmLoVs + 1]),
         ProgramHash(regs[R::SpiShaderPgmLo], regs[R::SpiShaderPgmLo + 1]));
}

// The address of a colour buffer as the passes' labels print it.
u64 ColorBufferAddress(const AmdGpu::ColorBuffer& buffer) {
    // The low eight view bits are merged in for linear general buffers only: address 0x10000 with
    // view 0x40 gives 0x10040. NoteDisplayDraw compares this same value with the display buffers,
    // so a change here affects frame detection as well as labels.
    return buffer.Address() | (buffer.IsLinearGeneral() ? (buffer.view & 0xFF) : 0);
}

// The format sits in bits 2 to 6 of the info word. Zero there means that no usable target is set:
// info 0x28 gives format 10, while info 0x3 gives 0 although the word itself is not zero.
bool HasFormat(const AmdGpu::ColorBuffer& buffer) {
    return ((buffer.info >> 2) & 0x1F) != 0;
}

// Needs both override bits, a read surface with a format, and a write address that differs from
// the read address. Equal addresses would mean copying a surface onto itself, so such a draw is
// left to the other rules of ClassifyDraw.
bool DepthOverrideCopy(const AmdGpu::Regs& regs) {
    const u32 render_override = regs[R::DbRenderOverride];
    return (render_override & (1u << 27)) != 0 && (render_override & (1u << 29)) != 0 &&
           regs[R::DbZReadBase] != 0 && (regs[R::DbZInfo] & 0x3) != 0 &&
           regs[DbZWriteBase] != 0 && regs[DbZWriteBase] != regs[R::DbZReadBase];
}

// Stencil twin of DepthOverrideCopy, with the next higher override bits, 28 and 30. Either of the
// two is enough to make ClassifyDraw choose the copy.
bool StencilOverrideCopy(const AmdGpu::Regs& regs) {
    const u32 render_override = regs[R::DbRenderOverride];
    return (render_override & (1u << 28)) != 0 && (render_override & (1u << 30)) != 0 &&
           regs[R::DbStencilReadBase] != 0 && (regs[R::DbStencilInfo] & 0x1) != 0 &&
           regs[DbStencilWriteBase] != 0 && regs[DbStencilWriteBase] != regs[R::DbStencilReadBase];
}

// Copies consecutive registers starting at DbZInfo straight into the struct, so the field order
// and size of DepthBuffer must match the register order.
AmdGpu::DepthBuffer DepthBufferOf(const AmdGpu::Regs& regs) {
    AmdGpu::DepthBuffer buffer;
    std::memcpy(&buffer, &regs.reg_array[R::DbZInfo], sizeof(buffer));
    return buffer;
}

// An id of 0 means no checkpoint was taken. Other ids travel in the marker pointer itself; the
// driver hands that pointer back as an opaque value and does not read through it.
void SetCheckpoint(vk::CommandBuffer cmdbuf, u64 id) {
    if (id != 0) {
        cmdbuf.setCheckpointNV(reinterpret_cast<const void*>(static_cast<uintptr_t>(id)));
    }
}

// A stage the pipeline lacks has a null entry and yields 0, as with a draw that has no fragment
// shader.
u64 StageHash(const Pipeline& pipeline, Shader::SwStage stage) {
    const Shader::Info* info = pipeline.GetStages()[static_cast<u32>(stage)];
    return info != nullptr ? info->pgm_hash : 0;
}

f32 RegFloat(const AmdGpu::Regs& regs, u32 index) {
    return std::bit_cast<f32>(regs[index]);
}

// Viewport 0 spans 1920 x 1080.
bool FullHdViewport(const AmdGpu::Regs& regs) {
    // The registers hold half extents, so 960 and -540 pass: doubled and made positive they are
    // 1920 and 1080. The half-pixel tolerance absorbs rounding in the guest's floats.
    return std::abs(std::abs(2.0f * RegFloat(regs, PaClVportXscale)) - 1920.0f) < 0.5f &&
           std::abs(std::abs(2.0f * RegFloat(regs, PaClVportYscale)) - 1080.0f) < 0.5f;
}

// Works in place, so it must run once per draw, before IssueBindings hands the push data over; a
// second call would scale again. With a scale of 0.5 an offset of 960 becomes 480.
void ScaleViewport(Shader::PushData& push, const std::array<f32, 2>& scale) {
    push.xoffset *= scale[0];
    push.yoffset *= scale[1];
    push.xscale *= scale[0];
    push.yscale *= scale[1];
}

void CountBindFalse() {
    RenderTrace::Count(RenderTrace::Counter::BindFalse, 1);
}

// VELMORA_OBJECT_MOTION_ALL beginning with '1'.
bool ObjectMotionAll() {
    // The switch is read on the first call and kept for the rest of the process, so later changes
    // have no effect. DiagImages and SceneDebugPath work the same way.
    static const bool all = Common::Switches::Flag("VELMORA_OBJECT_MOTION_ALL");
    return all;
}

// VELMORA_DIAG_IMAGES beginning with '1'.
bool DiagImages() {
    static const bool on = Common::Switches::Flag("VELMORA_DIAG_IMAGES");
    return on;
}

// VELMORA_SCENE_DEBUG: the path of the trigger file, or null.
const char* SceneDebugPath() {
    static const char* const path = Common::Switches::Text("VELMORA_SCENE_DEBUG");
    return path;
}

// The vertex stage's constants hashed for the motion gate; forced when a large constant buffer
// makes the draw take part whatever it held.
struct MotionConstants {
    u64 hash = 0;
    bool forced = false;
};

// Folds the vertex stage's eligible constant buffers into one hash, using the running hash as the
// next seed, so the order of the buffers matters too. With no eligible buffer the hash stays 0,
// and the gate then sees an unchanging draw.
MotionConstants HashMotionConstants(const Shader::Info& vs) {
    MotionConstants result;
    for (const Shader::BufferResource& resource : vs.buffers) {
        if (resource.buffer_kind != Shader::BufferType::Guest) {
            continue;
        }
        const auto sharp = AmdGpu::Buffer::FromWords(resource.GetSharp(vs));
        // Accepts only buffers of 16-byte elements whose second word has its top two bits clear;
        // the rest do not take part in the hash.
        if (sharp.stride() != 16 || (sharp.raw[1] >> 62) != 0) {
            continue;
        }
        // The size in bytes decides the buffer's role: 6 records of 16 bytes are 96, the smallest
        // size that is hashed.
        const u32 size = sharp.stride() * sharp.num_records();
        switch (Rasterizer::ClassifyMotionConstants(size)) {
        case Rasterizer::MotionConstantUse::Skip:
            continue;
        case Rasterizer::MotionConstantUse::Force:
            // One such buffer settles the outcome, so the remaining buffers are not looked at and
            // the partly built hash is of no use to the caller.
            result.forced = true;
            return result;
        case Rasterizer::MotionConstantUse::Hash:
            break;
        }
        const VAddr base = sharp.base_address();
        // The hash reads guest memory directly, so the whole range has to be mapped. A buffer that
        // is mapped only in part is passed over and leaves the hash as it was.
        if (Core::MemoryManager::Instance()->ClampRangeSize(base, size) == size) {
            result.hash =
                XXH3_64bits_withSeed(reinterpret_cast<const void*>(base), size, result.hash);
        }
    }
    return result;
}

} // Anonymous namespace

// Compares a draw's constants with those of the same draw in the previous frame. Identical draws
// within a frame are told apart by a running occurrence number: the third one gets 2 and is
// compared with the third of the frame before.
bool Rasterizer::MotionConstantsChanged(Motion::History& history, Motion::History::GateKey key,
                                        u64 hash) {
    // The key must arrive with occurrence 0, because the counter is looked up under that form. The
    // old count is then written into the key, which from here on names this one draw.
    key.occurrence = history.gate_occurrences.Insert(key).first->value++;
    const u64* previous = history.previous_gates.find(key);
    // A draw without an entry in the previous frame counts as unchanged, since there is nothing to
    // measure its motion against. Its hash is still stored below, so the next frame can compare.
    const bool changed = previous != nullptr && *previous != hash;
    const auto [slot, inserted] = history.current_gates.Insert(key);
    if (inserted) {
        slot->value = hash;
    }
    if (!changed) {
        ++history.still;
    }
    return changed;
}

// Sorts a draw by registers alone, with no side effects. The order is part of the result: the
// colour mode is tested first, so a resolve with primitive type 0 is still a resolve. For example,
// register value 0x30 gives mode 3, Resolve.
Rasterizer::DrawKind Rasterizer::ClassifyDraw(const AmdGpu::Regs& regs) {
    const u32 mode = (regs[CbColorControl] >> 4) & 0x7;
    if (mode == ModeFmaskDecompress) {
        return DrawKind::FmaskDecompress;
    }
    if (mode == ModeResolve) {
        return DrawKind::Resolve;
    }
    if (mode == ModeEliminateFastClear) {
        return DrawKind::EliminateFastClear;
    }
    if (regs[R::VgtPrimitiveType] == 0) {
        return DrawKind::PrimitiveNone;
    }
    // Mode 0 alone is not special: a depth-only pass uses it too. It becomes a copy only when the
    // override bits and addresses also ask for one.
    if (mode == ModeDisable && (DepthOverrideCopy(regs) || StencilOverrideCopy(regs))) {
        return DrawKind::DepthStencilCopy;
    }
    return DrawKind::Ordinary;
}

// Vulkan wants a stride that is a multiple of 4 and no smaller than one argument record, 20 bytes
// indexed or 16 otherwise. A stride of 16 thus passes for plain draws and fails for indexed ones.
// With at most one record and no count buffer the stride is not used, so any value passes.
bool Rasterizer::IndirectStrideUsable(bool indexed, u32 stride, u32 max_count, bool has_count) {
    if (max_count <= 1 && !has_count) {
        return true;
    }
    const u32 record = indexed ? sizeof(VkDrawIndexedIndirectCommand)
                               : sizeof(VkDrawIndirectCommand);
    return stride % 4 == 0 && stride >= record;
}

// The order of the tests matters: 864 is excluded before the range from 640 to 16384 forces a draw
// in. Below 640, only multiples of 48 from 96 up are hashed, so 144 and 624 are hashed while 48
// and 100 are skipped.
Rasterizer::MotionConstantUse Rasterizer::ClassifyMotionConstants(u32 size) {
    if (size == 864 || size > 16384) {
        return MotionConstantUse::Skip;
    }
    if (size >= 640) {
        return MotionConstantUse::Force;
    }
    if (size < 96 || size % 48 != 0) {
        return MotionConstantUse::Skip;
    }
    return MotionConstantUse::Hash;
}

// The recorded extent is a plain value of the same size as CbDbExtent, which the bit cast
// requires; the bits are reinterpreted, not converted.
AmdGpu::CbDbExtent Rasterizer::ColorExtent(u32 index) const {
    return std::bit_cast<AmdGpu::CbDbExtent>(RecordingColorExtent(index));
}

AmdGpu::CbDbExtent Rasterizer::DepthExtent() const {
    return std::bit_cast<AmdGpu::CbDbExtent>(RecordingDepthExtent());
}

// Entry points.

bool Rasterizer::PipeAllowed(u64 stage_a_bit) const {
    // Both conditions are needed: the pipe must be in use, and the runtime must not have set the
    // bit that keeps this kind of work off it.
    return UseDrawPipe() && (VelmoraRuntime::DisabledOptimizations() & stage_a_bit) == 0;
}

// An ordinary draw goes to the pipe when it is in use and is recorded here otherwise. A special
// pass is posted without a pipeline if allowed; if not, it is run by FilterDraw after a drain.
void Rasterizer::Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) {
    VelmoraStats::draws.fetch_add(1, std::memory_order_relaxed);
    const bool pipe = UseDrawPipe();
    const bool special = !FilterDrawPasses();
    if (special && PipeAllowed(SpecialDrawsOnStageA)) {
        // No pipeline is looked up for a special pass, since the registers alone say what it does.
        // The null pipeline is what marks the posted item.
        PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr);
        return;
    }
    if (!pipe || special) {
        // Work already queued must be recorded first, or the pass run by FilterDraw would overtake
        // earlier draws it may depend on.
        DrainDrawPipe(DrainDraw, __LINE__, "Draw");
        FrameCapture::Poll();
        scheduler->PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline({}, prepared);
    // Read after the lookup, because the cache reports which preparation it really used. That one,
    // not the argument, is passed on to recording.
    const PreparedDraw* used = pipeline_cache->CurrentPrepared();
    if (prepared != nullptr && draw_preparation) {
        // A preparation counts as a hit only if it was ready, led to a pipeline, and was made for
        // the register state of this very draw. A stale hash means that the registers changed
        // after it was prepared.
        draw_preparation->Count(pipeline != nullptr && prepared->Status() == PreparedDraw::Ready &&
                                prepared->regs_hash == corvane->register_state_hash);
    }
    if (pipeline == nullptr) {
        SkipGraphics("NullGraphicsPipeline", RecordingRegs());
        return;
    }
    if (pipe) {
        PostDraw(pipeline, used, indexed, index_offset, nullptr, nullptr);
    } else {
        DrawRecord(pipeline, used, indexed, index_offset);
    }
}

// Special passes are not posted from here: whatever is not an ordinary draw takes the drained
// path, where FilterDraw carries it out or drops it.
void Rasterizer::DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                              u64 count_address, u16 base_vertex_location,
                              u16 start_instance_location) {
    const bool post = PipeAllowed(IndirectOnStageA) && FilterDrawPasses();
    if (!post) {
        DrainDrawPipe(DrainRasterizer, __LINE__, "DrawIndirect");
        scheduler->PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    // Checked before the pipeline lookup, so a refused draw leaves no work behind. Vulkan does not
    // allow a multi-record draw with such a stride.
    if (!IndirectStrideUsable(indexed, stride, max_count, count_address != 0)) {
        LOG_ERROR(Render_Vulkan,
                  "Indirect draw refused: stride {} cannot hold {} {}argument records", stride,
                  count_address != 0 ? "counted" : "several", indexed ? "indexed " : "");
        return;
    }
    const GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(
        {.base_vertex_reg = base_vertex_location, .start_instance_reg = start_instance_location},
        nullptr);
    if (pipeline == nullptr) {
        SkipGraphics("NullIndirectPipeline", RecordingRegs());
        return;
    }
    // From here on the arguments are named by their absolute guest address, the base plus the
    // offset.
    const IndirectDraw indirect{base + offset, count_address, stride, max_count};
    if (post) {
        PostDraw(pipeline, nullptr, indexed, 0, nullptr, &indirect);
    } else {
        DrawIndirectRecord(pipeline, indexed, indirect);
    }
}

// Dispatches do not pass through FilterDraw, because the special passes are defined by draw
// registers. If the pipe may not take the dispatch, it is drained first so that the dispatch stays
// behind the earlier draws.
void Rasterizer::DispatchDirect() {
    VelmoraStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    const bool post = PipeAllowed(DispatchesOnStageA);
    if (!post) {
        DrainDrawPipe(DrainRasterizer, __LINE__, "DispatchDirect");
    }
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        if (Capturing()) {
            const AmdGpu::ComputeProgram& program = RecordingComputeProgram();
            Skip("NullComputePipeline", ProgramHash(program.address_lo, program.address_hi), 0);
        }
        return;
    }
    if (post) {
        PostDraw(pipeline, nullptr, false, 0, &RecordingComputeProgram(), nullptr);
    } else {
        DispatchRecord(pipeline);
    }
}

void Rasterizer::DispatchIndirect(u64 base, u32 offset, u32 size) {
    const bool post = PipeAllowed(IndirectOnStageA);
    if (!post) {
        DrainDrawPipe(DrainRasterizer, __LINE__, "DispatchIndirect");
    }
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        if (Capturing()) {
            const AmdGpu::ComputeProgram& program = RecordingComputeProgram();
            Skip("NullIndirectCompute", ProgramHash(program.address_lo, program.address_hi), 0);
        }
        return;
    }
    if (post) {
        // A dispatch reuses the indirect draw record: there is no count address, the stride field
        // carries the size of the arguments, and there is one record.
        const IndirectDraw indirect{base + offset, 0, size, 1};
        PostDraw(pipeline, nullptr, false, 0, &RecordingComputeProgram(), &indirect);
    } else {
        DispatchIndirectRecord(pipeline, base + offset, size);
    }
}

// Special passes.

bool Rasterizer::FilterDrawPasses() const {
    // Asks the question without acting on it, so it can be called before the pipe is drained.
    // FilterDraw performs the pass as well and needs the drain first.
    return ClassifyDraw(RecordingRegs()) == DrawKind::Ordinary;
}

// Returns true only if the caller should go on with a normal draw. For the other kinds the pass
// has been carried out or dropped by the time it returns false, and the caller must not record it
// again.
bool Rasterizer::FilterDraw() {
    switch (ClassifyDraw(RecordingRegs())) {
    case DrawKind::Ordinary:
        return true;
    case DrawKind::FmaskDecompress:
        LOG_TRACE(Render_Vulkan, "FMask decompression pass skipped");
        ScopedMarkerInsert("FmaskDecompress", false);
        if (Capturing()) {
            Skip("FmaskDecompress", 0, 0);
        }
        return false;
    case DrawKind::Resolve:
        LOG_TRACE(Render_Vulkan, "Resolve pass");
        if (Capturing()) {
            Skip("Resolve", 0, 0);
        }
        Resolve();
        return false;
    case DrawKind::EliminateFastClear:
        if (Capturing()) {
            Skip("EliminateFastClear", 0, 0);
        }
        EliminateFastClear();
        return false;
    case DrawKind::PrimitiveNone:
        LOG_TRACE(Render_Vulkan, "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone", false);
        if (Capturing()) {
            Skip("PrimitiveTypeNone", 0, 0);
        }
        return false;
    case DrawKind::DepthStencilCopy:
        LOG_TRACE(Render_Vulkan, "Performing depth-stencil override copy");
        if (Capturing()) {
            Skip("DepthStencilCopy", 0, 0);
        }
        DepthStencilCopy();
        return false;
    }
    // Reached only by a value outside the enumeration; such a draw is dropped.
    return false;
}

namespace {

// FindImage needs an address and a layout.
bool Findable(const VideoCore::ImageInfo& info) {
    // A size of 0 stands for a layout that could not be worked out. Resolve and DepthStencilCopy
    // test both images before any lookup, so a bad second target does not leave the first one
    // touched.
    return info.guest_address != 0 && info.guest_size != 0;
}

bool SrgbFormat(vk::Format format) {
    // Compares text, not pointers, thanks to the string view. Looking at the first component is
    // enough for colour formats, and a format without components gives an empty name and so false.
    return vk::componentNumericFormat(format, 0) == std::string_view{"SRGB"};
}

f32 SrgbToLinear(f32 value) {
    // The standard sRGB decoding curve, with a linear part near black: 0.5 becomes about 0.214.
    return value <= 0.04045f ? value / 12.92f : std::pow((value + 0.055f) / 1.055f, 2.4f);
}

ImageDesc ColorTargetDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent) {
    ImageDesc desc{};
    desc.info = VideoCore::ImageInfo{buffer, extent};
    desc.view_info = VideoCore::ImageViewInfo{buffer};
    desc.type = TextureCache::BindingType::RenderTarget;
    desc.flag = true;
    return desc;
}

} // Anonymous namespace

// Writes the register's clear colour into layers that are still marked as fast-cleared in the
// metadata of the colour mask. If the mask is unknown, or the first layer's bit is clear, the
// image already holds its contents and clearing would destroy them.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::ColorBuffer& buffer = RecordingRegs().color_buffers[0];
    if (buffer.base_address == 0 || !buffer.FastClearEnabled() || !HasFormat(buffer)) {
        return;
    }
    ImageDesc desc = ColorTargetDesc(buffer, ColorExtent(0));
    const ImageId id = texture_cache->FindImage(desc, false);
    if (!id) {
        return;
    }
    NoteColorMeta(buffer);
    const VideoCore::ImageView& view = texture_cache->FindRenderTarget(id, desc);
    const VideoCore::SubresourceRange range = view.info.range;
    // The register counts in units of 256 bytes, while the metadata table is keyed by byte
    // address.
    const VAddr cmask = u64{buffer.cmask_base_address} << 8;
    auto& metas = texture_cache->MetaTable();
    const auto it = metas.find(cmask);
    if (it == metas.end()) {
        return;
    }
    u32 mask = it->second.clear_mask;
    // The bit of the first layer decides for the whole range. Bits are taken modulo 32, so layer
    // 33 shares bit 1.
    const u32 first = range.base.layer;
    if (((mask >> (first % 32)) & 1) == 0) {
        return;
    }
    for (u32 slice = first; slice < first + range.extent.layers; ++slice) {
        // Drops the mark of every layer in the view, so that a later pass does not clear them
        // again over new contents. For layers 2 to 4 a mask of 0x1C becomes 0.
        mask &= ~(1u << (slice % 32));
    }
    it.value().clear_mask = mask;
    VideoCore::Image& image = texture_cache->GetImage(id);
    texture_cache->TouchImage(image);
    vk::ClearValue clear = CorvaneToVK::ColorBufferClearValue(buffer);
    if (SrgbFormat(image.info.pixel_format) && !SrgbFormat(view.info.format)) {
        // The image clear encodes into the image's sRGB format; the target's own bytes are wanted.
        for (u32 c = 0; c < 3; ++c) {
            // With a clear value of 0.5 the image receives 0.214, which its sRGB encoding stores
            // as 0.5 again. Alpha is not sRGB encoded, so the loop stops after three channels.
            clear.color.float32[c] = SrgbToLinear(clear.color.float32[c]);
        }
    }
    // Read once, so the begin and end markers stay paired even if the setting changes in between.
    const bool label = host_markers;
    if (label) {
        const std::string text = fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}",
                                             ColorBufferAddress(buffer), cmask);
        ScopeMarkerBegin(text, false);
    }
    runtime->ClearImage(&image, range, clear);
    if (label) {
        ScopeMarkerEnd(false);
    }
}

// Resolves colour buffer 0 into colour buffer 1. Both lookups must succeed before the runtime is
// called; a missing image ends the pass without GPU work.
void Rasterizer::Resolve() {
    const AmdGpu::Regs& regs = RecordingRegs();
    const AmdGpu::ColorBuffer& source = regs.color_buffers[0];
    const AmdGpu::ColorBuffer& destination = regs.color_buffers[1];
    ImageDesc source_desc = ColorTargetDesc(source, ColorExtent(0));
    ImageDesc destination_desc = ColorTargetDesc(destination, ColorExtent(1));
    if (!Findable(source_desc.info) || !Findable(destination_desc.info)) {
        // The index printed is that of the failing buffer: a usable source means the destination,
        // number 1, was at fault. If both fail, 0 is reported.
        LOG_WARNING(Render_Vulkan, "Resolve skipped: colour buffer {} has no address or layout",
                    Findable(source_desc.info) ? 1 : 0);
        return;
    }
    const ImageId source_id = texture_cache->FindImage(source_desc, true);
    if (!source_id) {
        return;
    }
    // A source written by the CPU is brought up to date before the GPU reads it.
    texture_cache->UpdateImage(source_id);
    VideoCore::Image& source_image = texture_cache->GetImage(source_id);
    texture_cache->TouchImage(source_image);
    const ImageId destination_id = texture_cache->FindImage(destination_desc, true);
    if (!destination_id) {
        return;
    }
    // Written like any render target: marked GPU-modified and, when linear, read back.
    texture_cache->FindRenderTarget(destination_id, destination_desc);
    VideoCore::Image& destination_image = texture_cache->GetImage(destination_id);
    texture_cache->TouchImage(destination_image);
    const bool label = host_markers;
    if (label) {
        const std::string text = fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}",
                                             ColorBufferAddress(source),
                                             ColorBufferAddress(destination));
        ScopeMarkerBegin(text, false);
    }
    runtime->ResolveImage(&source_image, &destination_image, source_desc.view_info.range,
                          destination_desc.view_info.range);
    if (label) {
        ScopeMarkerEnd(false);
    }
}

// Copies depth and stencil from the read surface to the write surface described by one set of
// registers. The two descriptions differ in the last constructor argument, which selects the read
// or the write address.
void Rasterizer::DepthStencilCopy() {
    const AmdGpu::Regs& regs = RecordingRegs();
    const AmdGpu::DepthBuffer buffer = DepthBufferOf(regs);
    const AmdGpu::DepthView depth_view{regs[DbDepthView]};
    const u32 first_slice = depth_view.SliceStart();
    const u32 last_slice = depth_view.SliceMax();
    const VAddr htile = u64{regs[DbHtileDataBase]} << 8;
    ImageDesc source_desc{};
    // The image needs enough layers to contain the last slice, even if the view starts later: for
    // slices 2 to 5 it is described with 6 layers.
    source_desc.info = VideoCore::ImageInfo{buffer, last_slice + 1, htile, DepthExtent(), false};
    source_desc.view_info =
        VideoCore::ImageViewInfo{buffer, depth_view, AmdGpu::DepthControl{regs[R::DbDepthControl]}};
    source_desc.type = TextureCache::BindingType::DepthTarget;
    source_desc.flag = true;
    ImageDesc destination_desc = source_desc;
    destination_desc.info = VideoCore::ImageInfo{buffer, last_slice + 1, htile, DepthExtent(), true};
    if (!Findable(source_desc.info) || !Findable(destination_desc.info)) {
        LOG_WARNING(Render_Vulkan,
                    "Depth-stencil copy skipped: the depth {} target has no address or layout",
                    Findable(source_desc.info) ? "write" : "read");
        return;
    }
    // The layer count below is an unsigned subtraction and would wrap to a huge number for a
    // reversed range.
    if (last_slice < first_slice) {
        LOG_WARNING(Render_Vulkan, "Depth-stencil copy skipped: slices {} to {}", first_slice,
                    last_slice);
        return;
    }
    const ImageId source_id = texture_cache->FindImage(source_desc, false);
    if (!source_id) {
        return;
    }
    // The source may hold newer data in guest memory, so it is brought up to date before the GPU
    // copies from it.
    texture_cache->UpdateImage(source_id);
    VideoCore::Image& source = texture_cache->GetImage(source_id);
    texture_cache->TouchImage(source);
    const ImageId destination_id = texture_cache->FindImage(destination_desc, false);
    if (!destination_id) {
        return;
    }
    VideoCore::Image& destination = texture_cache->GetImage(destination_id);
    texture_cache->TouchImage(destination);
    // Mip level 0 and the slices of the view: slices 2 to 5 give base layer 2 and 4 layers.
    const VideoCore::SubresourceRange range{
        .base = {.level = 0, .layer = first_slice},
        .extent = {.levels = 1, .layers = last_slice - first_slice + 1},
    };
    const bool label = host_markers;
    if (label) {
        const std::string text = fmt::format(
            "DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}", buffer.DepthAddress(false),
            buffer.StencilAddress(false), buffer.DepthAddress(true), buffer.StencilAddress(true));
        ScopeMarkerBegin(text, false);
    }
    runtime->CopyDepthStencil(&source, &destination, range);
    if (label) {
        ScopeMarkerEnd(false);
    }
}

// Recording.

void Rasterizer::NoteDisplayDraw() {
    // Uses a draw into a display buffer as the sign of a new frame. Draws to other targets, or
    // with no usable first colour target, leave the frame state alone.
    const AmdGpu::ColorBuffer& buffer = RecordingRegs().color_buffers[0];
    if (buffer.base_address == 0 || !HasFormat(buffer)) {
        return;
    }
    const VAddr address = ColorBufferAddress(buffer);
    if (!FrameCapture::IsDisplayBuffer(address)) {
        return;
    }
    // Without camera motion a frame starts when the display address changes, so several draws into
    // the same display buffer count as one frame.
    if (!camera_motion->enabled && !camera_motion->debug) {
        if (address != last_display_address) {
            last_display_address = address;
            NoteFrameStart();
        }
        return;
    }
    scene_redirect = false;
    camera_motion->OnDisplayPass(targets->color_targets[0].image);
    // When the upscaler reports a reset, old motion data must not be used. The history holds a
    // current and a previous set, so it is advanced twice, and both camera states are marked
    // invalid.
    if (temporal_upscaler->OnFrameStart()) {
        object_motion->history.NextFrame();
        object_motion->history.NextFrame();
        camera_motion->current.valid = false;
        camera_motion->previous.valid = false;
    }
    // The old jitter has to be saved before the next statement replaces it. The new one is zero if
    // the upscaler already ran this frame, in line with DrawRecord, which then applies no offset.
    camera_motion->previous_jitter = camera_motion->jitter;
    camera_motion->jitter = temporal_upscaler->ran_this_frame
                                        ? std::array<f32, 2>{}
                                        : temporal_upscaler->jitter;
    object_motion->OnFrameStart();
    NoteFrameStart();
    if (const char* path = SceneDebugPath()) {
        // Deleting the trigger file succeeds only if it existed, so creating it turns tracing on
        // at one display pass, and the next pass turns it off unless the file is there again.
        scene_debug = std::remove(path) == 0;
        scene_targets->trace = scene_debug;
    }
}

// Gives the first vertex and first instance. A non-zero index offset register wins; otherwise the
// vertex offset comes from the user data register named by the fetch shader. With offset 0,
// register 5 and user_data[5] equal to 100, the draw starts at vertex 100.
std::pair<u32, u32> Rasterizer::DrawOffsets(const GraphicsPipeline& pipeline) const {
    const AmdGpu::Regs& regs = RecordingRegs();
    const u32 index_offset = regs[VgtIndxOffset];
    const auto& fetch = pipeline.GetFetchShader();
    const Shader::Info* vs = pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
    if (!fetch || vs == nullptr) {
        return {index_offset, 0};
    }
    const std::span<const u32> user_data = vs->ActiveUserData();
    const auto read = [&](u8 reg) -> u32 {
        // 0xFF says the fetch shader uses no such register. That case, and an index past the
        // active user data, both read as 0.
        return reg != 0xFF && reg < user_data.size() ? user_data[reg] : 0;
    };
    const u32 vertex_offset = index_offset != 0 ? index_offset : read(fetch->vertex_offset_reg);
    return {vertex_offset, read(fetch->instance_offset_reg)};
}

// Builds the description of this draw for motion vectors and returns the value for the push data;
// 0 means that the draw takes no part. DrawRecord calls it only if the pipeline outputs motion and
// a motion key was found.
u32 Rasterizer::PrepareMotion(const GraphicsPipeline& pipeline, bool indexed, u32 index_offset,
                              u32 vertex_offset, u32 first_instance) {
    const Shader::Info* vs = pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
    if (vs == nullptr) {
        return 0;
    }
    const AmdGpu::Regs& regs = RecordingRegs();
    const u32 index_size = (regs[R::VgtDmaIndexType] & 0x3) != 0 ? 4 : 2;
    // Joins 8 high and 32 low bits into a 40-bit address and drops bit 0, as indices are at least
    // two bytes wide. An index offset of 6 then adds 12 bytes with 16-bit indices, or 24 with
    // 32-bit ones.
    const u64 index_base = (u64{regs[R::VgtDmaBaseHi] & 0xFF} << 32) | (regs[R::VgtDmaBase] & ~1u);
    const u64 index_address = indexed ? index_base + u64{index_offset} * index_size : 0;
    const u32 num_indices = regs[R::VgtNumIndices];
    const u32 num_instances = std::max(1u, regs[R::VgtNumInstances]);

    const MotionConstants constants = HashMotionConstants(*vs);
    // The tests stop at the first that applies, so a forced draw, or the switch for all draws,
    // skips the gate and leaves its occurrence and still counters untouched.
    if (!constants.forced && !ObjectMotionAll() &&
        !MotionConstantsChanged(object_motion->history,
                                {vs->pgm_hash, motion_key, index_address, num_indices,
                                 num_instances, first_instance, 0},
                                constants.hash)) {
        return 0;
    }

    Motion::Draw draw{.vertex_hash = vs->pgm_hash,
                      .motion_key = motion_key,
                      .index_address = index_address,
                      .num_indices = num_indices,
                      .num_instances = num_instances,
                      .instance_offset = first_instance};
    if (indexed) {
        const u64 bytes = u64{index_size} * num_indices;
        // The indices are read from guest memory, so the address must fit in 40 bits and the whole
        // range must be mapped. If not, the vertex range and index hash keep their defaults and
        // the draw is still passed to PrepareDraw.
        if (index_address >= 1 && index_address <= 0xFF'FFFF'FFFFull &&
            memory->ClampRangeSize(index_address, bytes) == bytes) {
            // Holds everything in the registers that changes the vertex range, including the base
            // vertex and restart setting, because a restart marker is not a vertex. Leave one out
            // and two different draws could share a cached range.
            const Motion::IndexRangeCache::Key range_key{
                .index_address = index_address,
                .index_count = num_indices,
                .index_size = index_size,
                .base_vertex = static_cast<s32>(vertex_offset),
                .primitive_restart = regs[VgtMultiPrimIbResetEn] != 0};
            const Motion::IndexRangeCache::Result range =
                object_motion->IndexRange(range_key, [&range_key, bytes] {
                    return Motion::IndexRangeCache::Indices{
                        .data = reinterpret_cast<const void*>(range_key.index_address),
                        .index_size = range_key.index_size,
                        .count = range_key.index_count,
                        .base_vertex = range_key.base_vertex,
                        .primitive_restart = range_key.primitive_restart,
                        .bytes = bytes};
                });
            draw.first_vertex = range.first_vertex;
            draw.vertex_count = range.vertex_count;
            draw.index_hash = range.index_hash;
        }
    } else {
        // Without indices the vertices are consecutive, so the range follows directly from the
        // offset and count.
        draw.first_vertex = vertex_offset;
        draw.vertex_count = num_indices;
    }
    return object_motion->PrepareDraw(draw);
}

// Closes a recording once binding has succeeded, also when a later step gives up, so that the
// bindings of this draw or dispatch do not leak into the next.
void Rasterizer::FinishRecord(bool compute) {
    ResetBindings(compute);
    scheduler->KickRecording(false);
}

// Records one ordinary draw. Resources are bound first, then vertex and index buffers are
// resolved, and barriers are flushed only after that, as resolving may ask for more. Push data
// must be complete before IssueBindings, and dynamic state is set before rendering begins.
void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                            bool indexed, u32 index_offset) {
    if (OnRecordingThread()) {
        FrameCapture::Poll();
        scheduler->PopPendingOperations();
    }
    DiagPassBoundary(false);
    NoteDisplayDraw();

    const AmdGpu::Regs& regs = RecordingRegs();
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    // Valid for render state preparation and binding only; it is cleared right after BindResources
    // so that later steps cannot pick up a preparation meant for this draw.
    current_prepared = prepared;
    motion_draw = key.motion_vector_output != 0;
    // Reset here and tested after binding, so a draw that finds no key of its own does not inherit
    // the one before.
    motion_key = 0;
    PrepareRenderState(pipeline);
    const u64 vertex_hash = StageHash(*pipeline, Shader::SwStage::Vertex);
    // A count of 1 restricts this to draws that write exactly one colour target.
    if (temporal_upscaler->enabled && std::popcount(key.ps_color_mask) == 1) {
        temporal_upscaler->OnDraw(vertex_hash, targets->color_targets[0].image,
                                  targets->depth_target.image, FullHdViewport(regs));
    }

    last_draw.pipeline = pipeline;
    last_draw.prepared = prepared;
    last_draw.index_offset = index_offset;
    last_draw.indexed = indexed;
    // Opens a window during BindResources in which the vertex and index buffers can be resolved
    // ahead of time from the fields above. All of them must therefore be filled in before binding
    // starts.
    last_draw.open = true;
    // Must be cleared for each draw: a leftover true would skip resolving below and emit the
    // buffers of an earlier draw.
    last_draw.early_resolved.store(false, std::memory_order_relaxed);
    const bool bound = BindResources(pipeline);
    current_prepared = nullptr;
    // The acquire load makes the buffers resolved by whoever set the flag visible here before the
    // emit calls read them.
    const bool early_resolved = last_draw.early_resolved.load(std::memory_order_acquire);
    last_draw.open = false;
    const u64 fragment_hash = StageHash(*pipeline, Shader::SwStage::Fragment);
    if (!bound) {
        CountBindFalse();
        if (Capturing()) {
            Skip("BindResourcesFalse", vertex_hash, fragment_hash);
        }
        return;
    }

    const RenderState render_state = BeginRendering(pipeline);
    // Buffers resolved early only need emitting. Otherwise they are resolved now, and a vertex
    // buffer that cannot be resolved ends the draw through FinishRecord.
    if (early_resolved) {
        EmitVertexBuffers();
        if (indexed) {
            EmitIndexBuffer();
        }
    } else {
        if (!ResolveVertexBuffers(*pipeline, prepared)) {
            FinishRecord(false);
            return;
        }
        if (indexed) {
            ResolveIndexBuffer(index_offset);
        }
        EmitVertexBuffers();
        if (indexed) {
            EmitIndexBuffer();
        }
    }
    // Comes after the last resolve, so one flush covers all of them, and before rendering begins,
    // since Vulkan restricts barriers inside a rendering scope.
    if (barriers_pending) {
        runtime->FlushBarriers();
    }

    Shader::PushData& push = binding->push_data;
    ScaleViewport(push, render_scale);

    const auto [vertex_offset, first_instance] = DrawOffsets(*pipeline);
    const u32 num_indices = regs[R::VgtNumIndices];
    const u32 num_instances = std::max(1u, regs[R::VgtNumInstances]);
    // Cleared first, so a draw that takes no part in motion does not send a stale value to the
    // shader.
    push.motion_param = 0;
    if (motion_draw && motion_key != 0) {
        push.motion_param =
            PrepareMotion(*pipeline, indexed, index_offset, vertex_offset, first_instance);
    }
    IssueBindings(*pipeline, *binding);

    render_offset = {};
    // Jitter is applied to draws into the G-buffer's depth target, except for single draws of up
    // to 6 indices, such as a full-screen triangle or quad. Once the upscaler has run in this
    // frame, later draws stay unshifted.
    if (temporal_upscaler->enabled && targets->depth_target.image != ImageId{} &&
        targets->depth_target.image == camera_motion->gbuffer_depth_target && (num_indices > 6 || num_instances >= 2)) {
        if (!temporal_upscaler->ran_this_frame) {
            render_offset = temporal_upscaler->jitter;
        }
    }
    UpdateDynamicState(*pipeline, indexed);
    MarkPass(*pipeline, render_state);
    scheduler->BeginRendering(render_state);

    const DrawPasses passes = TakeDrawPasses(*pipeline);
    const u64 checkpoint =
        TakeCheckpoint("draw", vertex_hash, fragment_hash, num_indices, num_instances);
    // Captures values and nothing of the rasterizer, so the commands do not depend on state that
    // the next draw overwrites.
    scheduler->Record([checkpoint, indexed, num_indices, num_instances, vertex_offset,
                       first_instance, passes](vk::CommandBuffer cmdbuf) {
        SetCheckpoint(cmdbuf, checkpoint);
        for (const DrawPasses::Pass& pass : passes.passes) {
            // Slots of the pass list may be empty. A pass without the bind flag draws with the
            // pipeline that is already bound.
            if (!pass.pipeline) {
                continue;
            }
            if (pass.bind) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pass.pipeline);
            }
            if (indexed) {
                // The first index is 0 because ResolveIndexBuffer already took the index offset
                // into account. The vertex offset is signed in Vulkan, so 0xFFFFFFFF from a
                // register means -1.
                cmdbuf.drawIndexed(num_indices, num_instances, 0, static_cast<s32>(vertex_offset),
                                   first_instance);
            } else {
                cmdbuf.draw(num_indices, num_instances, vertex_offset, first_instance);
            }
        }
    });

    if (Capturing()) {
        FrameCapture::Draw(vertex_hash, fragment_hash, num_indices, num_instances);
        const u32 blend = regs[R::CbBlend0Control];
        const AmdGpu::ColorBuffer& cb0 = regs.color_buffers[0];
        // Adds a capture note when the blend enable bit of target 0 is set. A control value of
        // 0x40000504 prints source 4, destination 5 and function 0.
        if ((blend & (1u << 30)) != 0 && cb0.base_address != 0 && HasFormat(cb0)) {
            const u32 depth_control = regs[R::DbDepthControl];
            char text[128];
            std::snprintf(text, sizeof(text), "\n  blend ps %08x idx %u: src %u dst %u func %u z %u%u",
                          static_cast<u32>(fragment_hash), num_indices, blend & 0x1F,
                          (blend >> 8) & 0x1F, (blend >> 5) & 0x7, (depth_control >> 1) & 1,
                          (depth_control >> 2) & 1);
            CaptureNote(text);
        }
    }
    FinishRecord(false);
}

// Like DrawRecord, but the counts live in GPU memory: motion vectors are switched off, and the
// buffers are resolved here without an early path. Argument and count buffers are obtained before
// the barrier flush, so that earlier GPU writes to them are waited for.
void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed,
                                    const IndirectDraw& indirect) {
    if (OnRecordingThread()) {
        FrameCapture::Poll();
        scheduler->PopPendingOperations();
    }
    motion_draw = false;
    motion_key = 0;
    const AmdGpu::Regs& regs = RecordingRegs();
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    PrepareRenderState(pipeline);
    const u64 vertex_hash = StageHash(*pipeline, Shader::SwStage::Vertex);
    const u64 fragment_hash = StageHash(*pipeline, Shader::SwStage::Fragment);
    if (temporal_upscaler->enabled && std::popcount(key.ps_color_mask) == 1) {
        temporal_upscaler->OnDraw(vertex_hash, targets->color_targets[0].image,
                                  targets->depth_target.image, FullHdViewport(regs));
    }
    if (!BindResources(pipeline)) {
        CountBindFalse();
        if (Capturing()) {
            Skip("IndirectBindFalse", vertex_hash, fragment_hash);
        }
        return;
    }
    const RenderState render_state = BeginRendering(pipeline);
    if (!ResolveVertexBuffers(*pipeline, nullptr)) {
        FinishRecord(false);
        return;
    }
    EmitVertexBuffers();
    // A missing index buffer is only remembered here; it is reported further down together with
    // missing argument and count buffers.
    const bool index_bound = !indexed || BindIndirectIndexBuffer();

    // Multiplied in 64 bits and capped below, as the buffer lookup takes 32. 64 records of 20
    // bytes ask for 1280 bytes, and a maximum of 0 still asks for one record.
    const u64 argument_bytes = u64{indirect.stride} * std::max(indirect.max_count, 1u);
    const auto [arguments, argument_offset] = buffer_cache->ObtainBuffer(
        indirect.argument_address, static_cast<u32>(std::min<u64>(argument_bytes, ~u32{0})),
        false, false);
    VideoCore::Buffer* count_buffer = nullptr;
    u64 count_offset = 0;
    if (arguments != nullptr) {
        // Joins the flag instead of setting it, so barriers requested while binding are not lost.
        barriers_pending |=
            runtime->IsBufferAccessed(arguments, argument_offset, argument_bytes, false);
    }
    if (indirect.count_address != 0) {
        std::tie(count_buffer, count_offset) =
            buffer_cache->ObtainBuffer(indirect.count_address, 4, false, false);
        if (count_buffer != nullptr) {
            barriers_pending |= runtime->IsBufferAccessed(count_buffer, count_offset, 4, false);
        }
    }
    if (barriers_pending) {
        runtime->FlushBarriers();
    }
    Shader::PushData& push = binding->push_data;
    ScaleViewport(push, render_scale);
    IssueBindings(*pipeline, *binding);

    render_offset = {};
    // There is no exception for small draws as in DrawRecord, because the index and instance
    // counts are not known on the CPU.
    if (temporal_upscaler->enabled && targets->depth_target.image != ImageId{} &&
        targets->depth_target.image == camera_motion->gbuffer_depth_target &&
        !temporal_upscaler->ran_this_frame) {
        render_offset = temporal_upscaler->jitter;
    }
    UpdateDynamicState(*pipeline, indexed);
    MarkPass(*pipeline, render_state);
    scheduler->BeginRendering(render_state);

    // A count address without a buffer must not fall back to drawing max_count records, so it is
    // refused like a missing argument buffer.
    if (arguments == nullptr || (indirect.count_address != 0 && count_buffer == nullptr) ||
        !index_bound) {
        LOG_WARNING(Render_Vulkan, "Indirect draw at {:#x} not recorded: its {} buffer is not bound",
                    indirect.argument_address,
                    arguments == nullptr ? "argument" : !index_bound ? "index" : "count");
        FinishRecord(false);
        return;
    }
    const DrawPasses passes = TakeDrawPasses(*pipeline);
    const u64 checkpoint = TakeCheckpoint("draw-indir", vertex_hash, fragment_hash,
                                          indirect.max_count, indexed ? 1 : 0);
    scheduler->Record([checkpoint, passes, indexed,
                       count = count_buffer != nullptr ? count_buffer->Handle() : vk::Buffer{},
                       argument = arguments->Handle(), argument_offset = argument_offset,
                       count_offset, max_count = indirect.max_count,
                       stride = indirect.stride](vk::CommandBuffer cmdbuf) {
        SetCheckpoint(cmdbuf, checkpoint);
        for (const DrawPasses::Pass& pass : passes.passes) {
            if (!pass.pipeline) {
                continue;
            }
            if (pass.bind) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pass.pipeline);
            }
            if (count) {
                if (indexed) {
                    cmdbuf.drawIndexedIndirectCount(argument, argument_offset, count, count_offset,
                                                    max_count, stride);
                } else {
                    cmdbuf.drawIndirectCount(argument, argument_offset, count, count_offset,
                                             max_count, stride);
                }
            } else if (indexed) {
                cmdbuf.drawIndexedIndirect(argument, argument_offset, max_count, stride);
            } else {
                cmdbuf.drawIndirect(argument, argument_offset, max_count, stride);
            }
        }
    });
    if (Capturing()) {
        FrameCapture::Draw(vertex_hash, fragment_hash, indirect.max_count, 1);
        CaptureNote(" indirect");
    }
    FinishRecord(false);
}

// Records a direct dispatch unless a host replacement for the shader takes over. That is tried
// before binding, so a replaced shader needs no descriptors.
void Rasterizer::DispatchRecord(const ComputePipeline* pipeline) {
    FrameCapture::Poll();
    gbuffer_pass = false;
    scheduler->PopPendingOperations();
    DiagPassBoundary(true);
    const AmdGpu::ComputeProgram& program = RecordingComputeProgram();
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    const u64 hash = info.pgm_hash;
    if (temporal_upscaler->enabled) {
        temporal_upscaler->OnDispatch(hash);
    }
    if (ExecuteShaderHLE(info, program.dim_x, *runtime, *buffer_cache)) {
        if (Capturing()) {
            Skip("ComputeShaderHLE", hash, 0);
        }
        return;
    }
    if (!BindResources(pipeline)) {
        if (Capturing()) {
            Skip("ComputeImageHLE", hash, 0);
        }
        return;
    }
    if (barriers_pending) {
        runtime->FlushBarriers();
    }
    // Vulkan does not allow a dispatch inside a rendering scope, so one left open by earlier draws
    // is closed here.
    scheduler->EndRendering();
    if (GpuProfiler* const profiler = GpuProfiler::instance_ptr) {
        // The altered hash keeps the label apart from the plain shader hash. The name is stored at
        // first use, so it shows the group counts of the first dispatch even if later ones differ.
        const u64 label = hash ^ 0xD15A;
        if (!profiler->names.contains(label)) {
            profiler->names.emplace(label, fmt::format("dispatch cs {:016x} ({}x{}x{} groups)",
                                                       hash, program.dim_x, program.dim_y,
                                                       program.dim_z));
        }
        profiler->WriteTimestamp(label);
    }
    IssueBindings(*pipeline, *binding);
    const u32 x = program.dim_x;
    const u32 y = program.dim_y;
    const u32 z = program.dim_z;
    if (Capturing()) {
        FrameCapture::Dispatch(hash, x, y, z);
    }
    const u64 checkpoint = TakeCheckpoint("dispatch", hash, x, y, z);
    scheduler->Record([checkpoint, handle = pipeline->Handle(), x, y, z](vk::CommandBuffer cmdbuf) {
        SetCheckpoint(cmdbuf, checkpoint);
        const bool full_barriers = Scheduler::FullBarriers();
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatch(x, y, z);
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
    // Runs before FinishRecord, which resets the bindings. The list is copied so that the loop
    // does not depend on the binding state while images are dumped.
    if (DiagImages() && FrameCapture::state.load(std::memory_order_relaxed) ==
                            FrameCapture::Recording) {
        char name[32];
        std::snprintf(name, sizeof(name), "cs%08x", static_cast<u32>(hash));
        const auto images = binding->bound_images;
        for (const ImageId id : images) {
            texture_cache->DiagDumpImage(id, name);
        }
    }
    FinishRecord(true);
}

// Variant of DispatchRecord whose group counts come from a buffer: no host replacement is tried
// and no profiler label is written. The argument read is included in the barrier flush, since a
// preceding dispatch may have produced the counts.
void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size) {
    scheduler->PopPendingOperations();
    const u64 hash = pipeline->GetStage(Shader::SwStage::Compute).pgm_hash;
    if (!BindResources(pipeline)) {
        if (Capturing()) {
            Skip("IndirectComputeImageHLE", hash, 0);
        }
        return;
    }
    const auto [arguments, offset] = buffer_cache->ObtainBuffer(address, size, false, false);
    if (arguments != nullptr) {
        barriers_pending |= runtime->IsBufferAccessed(arguments, offset, size, false);
    }
    if (barriers_pending) {
        runtime->FlushBarriers();
    }
    scheduler->EndRendering();
    IssueBindings(*pipeline, *binding);
    if (Capturing()) {
        // The group counts are unknown on the CPU, so the capture shows zeros, with a note to tell
        // this from an empty dispatch.
        FrameCapture::Dispatch(hash, 0, 0, 0);
        CaptureNote(" indirect");
    }
    // Descriptors have already been issued here, so the way out still goes through FinishRecord to
    // reset them.
    if (arguments == nullptr) {
        LOG_WARNING(Render_Vulkan,
                    "Indirect dispatch at {:#x} not recorded: its argument buffer is not bound",
                    address);
        FinishRecord(true);
        return;
    }
    scheduler->Record([handle = pipeline->Handle(), argument = arguments->Handle(),
                       offset](vk::CommandBuffer cmdbuf) {
        // Decided when the commands are recorded; one result serves both barriers, so they are
        // emitted as a pair around the dispatch or not at all.
        const bool full_barriers = Scheduler::FullBarriers();
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatchIndirect(argument, offset);
        if (full_barriers) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
    FinishRecord(true);
}

} // namespace Vulkan
