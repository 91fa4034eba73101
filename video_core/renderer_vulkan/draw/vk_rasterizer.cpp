/*
 * Implements the rasterizer's setup and teardown, its guest-memory hooks and fault answers, its
 * buffer fills and copies, and its submission upkeep. Work flows from the command processor's
 * thread (stage A) either straight into the scheduler and runtime, or through the draw pipe to a
 * recording thread (stage B). Methods that touch state shared with stage B first call
 * DrainDrawPipe, so packets already posted take effect before them. The memory side also works
 * without a device: the caches are then null or attached from outside, and handlers answer faults
 * while no buffer cache is set.
 */
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/thread.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/recursive_lock.h"
#include "common/switches.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/draw/vk_constant_ring.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// runtime_disabled_optimizations bit: the draw pipe.
constexpr u64 kNoDrawPipe = u64{1} << 37;
// The size of the GDS buffer.
constexpr u64 kGdsSize = 64 * 1024;

// The room left is compared instead of the sum, which could wrap for a large offset. With offset
// 0xFFF0 and 0x20 bytes, the room is 0x10, so the range is refused. An empty range at exactly
// 0x10000 passes.
bool GdsRangeValid(u64 offset, u64 bytes) {
    return offset <= kGdsSize && bytes <= kGdsSize - offset;
}

} // namespace

// Each cache holds a reference to the other. The buffer cache is built first, so its constructor
// may keep the texture cache's reference but must not use the object behind it. Destruction runs
// the other way, texture cache first.
struct Rasterizer::OwnedCaches {
    OwnedCaches(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                AmdGpu::Corvane* corvane, VideoCore::PageManager& page_manager)
        : buffer{instance, scheduler, runtime, corvane, texture, page_manager},
          texture{instance, scheduler, runtime, corvane, buffer, page_manager} {}

    VideoCore::BufferCache buffer;
    VideoCore::TextureCache texture;
};

// Leaves the scheduler, runtime, caches and command processor null. Methods that dereference these
// without a test, such as CopyBuffer or OnSubmit, need the constructor with a device.
Rasterizer::Rasterizer() : page_manager{this} {
    memory = Core::MemoryManager::Instance();
    memory->SetRasterizer(this);
}

// The initialisers run in the order of the header's declarations. The page manager must exist
// before the caches that take it, and the caches before their plain pointers and before the
// pipeline cache, which asks the buffer cache for its page shift.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Corvane* corvane_)
    : instance{&instance_}, scheduler{&scheduler_}, runtime{&runtime_}, corvane{corvane_},
      page_manager{this},
      owned_caches{std::make_unique<OwnedCaches>(instance_, scheduler_, runtime_, corvane_,
                                                 page_manager)},
      buffer_cache{&owned_caches->buffer}, texture_cache{&owned_caches->texture},
      memory{Core::MemoryManager::Instance()},
      pipeline_cache{std::make_unique<PipelineCache>(instance_, scheduler_, corvane_,
                                                     owned_caches->buffer.PageShift())},
      bind_helper{BindHelperWanted()} {
    host_markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    guest_markers = EmulatorSettingsImpl::IsVkGuestMarkersEnabled();
    draw_preparation = std::make_unique<DrawPreparation>(pipeline_cache.get());
    scene_targets = std::make_unique<SceneTargets>(instance_, scheduler_, runtime_, *texture_cache);
    object_motion = std::make_unique<ObjectMotion>(instance_, scheduler_);
    camera_motion =
        std::make_unique<CameraMotion>(instance_, scheduler_, *texture_cache, runtime_);
    // Linked before the temporal upscaler is built, because that takes the camera motion by
    // reference.
    camera_motion->object_motion = object_motion.get();
    temporal_upscaler = std::make_unique<TemporalUpscaler>(
        instance_, scheduler_, *texture_cache, runtime_, *camera_motion, *scene_targets);
    GpuProfiler::Init(instance_, scheduler_);
    // The register copy and the constant ring are made before the pipe, whose callback gets this
    // object and may need both once packets arrive. Without the pipe all three stay null, and
    // HasDrawPipe tells the two setups apart.
    if (DrawPipeWanted()) {
        stage_b_regs = std::make_unique<AmdGpu::Regs>();
        constant_ring = std::make_unique<ConstantRing>(instance_, scheduler_);
        draw_pipe = std::make_unique<DrawPipe>(&Rasterizer::RunDrawPacket, this,
                                               &Rasterizer::OnPipeIdle);
    }
    runtime->SetBarrierHook(&Rasterizer::JoinBindHelper, this);
    // Runs for each submission: pending barriers are flushed while the command buffer can still
    // take them, then the arena binds are added to the submission's info. It captures this object,
    // so the destructor has to clear it.
    scheduler->SetPreSubmitHook([this](SubmitInfo& info) {
        runtime->FlushBarriers();
        buffer_cache->SubmitPendingArenaBinds(info);
    });
    // Last: from here on the command processor's thread and guest threads reach this object.
    if (corvane != nullptr && !EmulatorSettingsImpl::IsNullGPU()) {
        corvane->SendCommand<true>([this] { corvane->attached_rasterizer = this; });
    }
    memory->SetRasterizer(this);
}

// May be called ahead of the destructor, which calls it again; the second call finds a null
// pointer and does nothing.
void Rasterizer::DetachCommandProcessor() {
    if (corvane == nullptr) {
        return;
    }
    corvane->SendCommand<true>([this] {
        // Another rasterizer may have attached itself since, and its registration must stay.
        if (corvane->attached_rasterizer == this) {
            corvane->attached_rasterizer = nullptr;
        }
    });
    // Cleared only after the command was sent, because the command reads this member when it runs.
    corvane = nullptr;
}

Rasterizer::~Rasterizer() {
    DetachCommandProcessor();
    // Stage B uses everything below; it finishes the posted packets and stops first.
    draw_pipe.reset();
    // The hooks hold this object and its buffer cache, so they are removed while both still exist.
    // The scheduler and runtime are null when there is only the memory side.
    if (scheduler != nullptr) {
        scheduler->SetPreSubmitHook({});
    }
    if (runtime != nullptr) {
        runtime->SetBarrierHook(nullptr, nullptr);
    }
    // Unregisters only itself; a rasterizer registered later keeps its place.
    if (memory->GetRasterizer() == this) {
        memory->SetRasterizer(nullptr);
    }
}

void Rasterizer::NoteBackingWrite(VAddr address, u64 size) {
    if (texture_cache != nullptr) {
        texture_cache->NoteBackingWrite(address, size);
    }
}

bool Rasterizer::DrawPipeWanted() {
    return DrawPipeWanted(Common::Switches::Text("VELMORA_DRAW_PIPE"),
                          Common::UsableCores());
}

// An unset or empty value leaves the choice to the thread count: 8 turns the pipe on, 7 does not.
// Otherwise only the first character counts, so "1" is on, while "0" and "on" are both off.
bool Rasterizer::DrawPipeWanted(const char* value, u32 hardware_threads) {
    if (value != nullptr && value[0] != '\0') {
        return value[0] == '1';
    }
    return hardware_threads > 7;
}

bool Rasterizer::BindHelperWanted() {
    return Common::Switches::Flag("VELMORA_TEXTURE_HELPER");
}

// Tells only the page manager. IsMapped depends on MapMemory alone, so a range that was just
// registered still counts as unmapped.
void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    page_manager.OnGpuMap(address, size);
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    std::unique_lock lock{mapped_ranges_mutex};
    // The interval set joins ranges that touch. After mapping 0x1000 to 0x2000 and 0x2000 to
    // 0x3000, a query for 0x1000 bytes at 0x1800 succeeds although it crosses both mappings.
    mapped_ranges += boost::icl::interval<VAddr>::right_open(address, address + size);
}

// The caches let go of the range while it still counts as mapped, and it leaves the set last. The
// lock is taken only for that last step, so the cache calls can ask IsMapped without blocking on
// it.
void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "UnmapMemory");
    if (buffer_cache != nullptr) {
        buffer_cache->InvalidateMemory(address, size, false);
    }
    if (texture_cache != nullptr) {
        texture_cache->UnmapMemory(address, size);
    }
    std::unique_lock lock{mapped_ranges_mutex};
    mapped_ranges -= boost::icl::interval<VAddr>::right_open(address, address + size);
}

bool Rasterizer::IsMapped(VAddr address, u64 size) {
    // An empty range is refused here because the set would report it as contained. A range that
    // wraps is refused too: 0x2000 bytes at 0xFFFFFFFFFFFFF000 would end at 0x1000.
    if (size == 0 || address + size < address) {
        return false;
    }
    Common::RecursiveSharedLock lock{mapped_ranges_mutex};
    return boost::icl::contains(mapped_ranges,
                                boost::icl::interval<VAddr>::right_open(address, address + size));
}

// Readbacks are settled first, while both caches still know the range; then the buffer cache and
// after it the texture cache drop it. An unmapped range leaves the caches alone, though the pipe
// has been drained by then.
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool gpu_side) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "InvalidateMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    if (texture_cache != nullptr) {
        texture_cache->ResolveReadbacks(address, size, gpu_side,
                                        VideoCore::ReadbackSource::CpuWrite);
    }
    if (buffer_cache != nullptr) {
        buffer_cache->InvalidateMemory(address, size, gpu_side);
    }
    if (texture_cache != nullptr) {
        texture_cache->InvalidateMemory(address, size);
    }
    return true;
}

// The page manager only ever takes away rights the game's mapping gives: where the mapping has
// no write right, the game protected the page itself and a retried store faults for ever. Where
// it has one, the page manager took it, maybe a moment ago and already given back by another
// thread's fault. Without the runtime's answer only pages the page manager watches are its own.
bool Rasterizer::WriteFaultIsOurs(VAddr address) const {
    if (const auto writable = VelmoraRuntime::Get().memory_cpu_writable) {
        // A negative answer means the runtime cannot tell, and the page manager decides below.
        // Zero means the game's own mapping forbids the write, so the fault is not handled here.
        if (const int answer = writable(address, 1); answer >= 0) {
            return answer == 1;
        }
    }
    const VideoCore::PageState state = page_manager.GetPageState(address);
    // Read watchers count as well, since a page that has lost its read right faults on stores too.
    return state.write_watchers != 0 || state.read_watchers != 0;
}

// Likewise a read fault is ours only where the game's mapping lets the page be read: a page the
// game protected to none faults again on every retried load.
bool Rasterizer::ReadFaultIsOurs(VAddr address) const {
    if (const auto region = VelmoraRuntime::Get().memory_region) {
        u64 start = 0;
        u64 end = 0;
        int mapped = 0;
        // The answer is used only when the call succeeds and the region it names really holds the
        // address, with the end exclusive. Otherwise the page manager's read watchers decide;
        // write watchers do not matter, as they leave loads working.
        if (region(address, &start, &end, &mapped) != 0 && start <= address && address < end) {
            return mapped != 0;
        }
    }
    return page_manager.GetPageState(address).read_watchers != 0;
}

// False tells the caller that the fault was not resolved here. The texture cache may be absent
// even when a buffer cache is present, because AttachBufferCache sets only the latter.
bool Rasterizer::OnWriteFault(VAddr address, bool gpu_side) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "OnWriteFault");
    DrainDrawPipe(DrainRasterizer, __LINE__, "InvalidateMemory");
    if (!IsMapped(address, 8) || !WriteFaultIsOurs(address)) {
        return false;
    }
    if (buffer_cache == nullptr) {
        // The handler is tested first because calling an empty std::function throws; without one
        // the fault counts as unhandled.
        return write_fault_handler && write_fault_handler(address, gpu_side);
    }
    if (texture_cache != nullptr) {
        texture_cache->ResolveReadbacks(address, 8, gpu_side,
                                        VideoCore::ReadbackSource::CpuWrite);
    }
    // The buffer cache's fault path invalidates and extends the write fault in one step.
    buffer_cache->OnWriteFault(address, gpu_side);
    if (texture_cache != nullptr) {
        texture_cache->InvalidateMemory(address, 8);
    }
    return true;
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool gpu_side) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ReadMemory");
    if (!IsMapped(address, size) || !ReadFaultIsOurs(address)) {
        return false;
    }
    if (buffer_cache == nullptr) {
        return read_handler && read_handler(address, size, gpu_side);
    }
    const bool resolved =
        texture_cache != nullptr &&
        texture_cache->ResolveReadbacks(address, size, gpu_side, VideoCore::ReadbackSource::CpuRead);
    // Resolving the texture readbacks may be enough. The buffer cache is read as well when nothing
    // was resolved, or when it still holds newer GPU data for the range, which the texture cache's
    // answer does not cover.
    if (!resolved || buffer_cache->IsRegionGpuModified(address, size)) {
        buffer_cache->ReadMemory(address, size, false, gpu_side);
    }
    return true;
}

// Accepts the command processor's thread, the recording thread and the two ids set by
// SetGpuSideThreads. An id that was not set is the default one, which no running thread has.
// Relaxed loads suffice, as only the id itself is compared.
bool Rasterizer::IsGpuSideThread() const {
    if ((corvane != nullptr && corvane->IsProcessorThread()) || DrawPipe::on_stage_b) {
        return true;
    }
    const std::thread::id self = std::this_thread::get_id();
    return self == command_processor_thread.load(std::memory_order_relaxed) ||
           self == draw_recorder_thread.load(std::memory_order_relaxed);
}

// Narrower than IsGpuSideThread: with a draw pipe only the recording thread matches, and without
// one only the command processor's. Zero stands for no thread and matches neither.
bool Rasterizer::IsGpuSideThreadId(u32 tid) const {
    if (draw_pipe != nullptr) {
        return tid != 0 && tid == draw_pipe->ThreadId();
    }
    return corvane != nullptr && tid != 0 &&
           tid == corvane->processor_tid.load(std::memory_order_acquire);
}

pthread_t Rasterizer::GetGpuCommandProcessorThread() const {
    return corvane != nullptr ? corvane->processor_handle : pthread_t{};
}

bool Rasterizer::OnStageA() const {
    return corvane != nullptr && corvane->IsProcessorThread();
}

// The switch bits are read on each call, so the pipe can be bypassed while it exists; HasDrawPipe
// stays true then. Callers that must know whether packets may still be queued need HasDrawPipe,
// not this.
bool Rasterizer::UseDrawPipe() const {
    return HasDrawPipe() && !host_markers &&
           (VelmoraRuntime::DisabledOptimizations() & kNoDrawPipe) == 0;
}

void Rasterizer::SetGpuSideThreads(std::thread::id command_processor,
                                   std::thread::id draw_recorder) {
    command_processor_thread.store(command_processor, std::memory_order_relaxed);
    draw_recorder_thread.store(draw_recorder, std::memory_order_relaxed);
}

// Null removes the pre-submit hook as well as the pointer. The hook keeps the cache pointer and a
// reference to the runtime, so both must outlive it or be detached first.
void Rasterizer::AttachBufferCache(VideoCore::BufferCache* cache, Runtime& runtime_,
                                   Scheduler& scheduler_) {
    buffer_cache = cache;
    if (cache == nullptr) {
        scheduler_.SetPreSubmitHook({});
        return;
    }
    scheduler_.SetPreSubmitHook([cache, &runtime_](SubmitInfo& info) {
        runtime_.FlushBarriers();
        cache->SubmitPendingArenaBinds(info);
    });
}

// The handlers are plain members without a lock, so set them before another thread can fault.
void Rasterizer::SetFaultHandlers(WriteFaultHandler on_write_fault, ReadHandler read_memory) {
    write_fault_handler = std::move(on_write_fault);
    read_handler = std::move(read_memory);
}

// For GDS the address is a byte offset into its buffer. Guest memory is filled by the CPU when the
// GPU holds nothing newer there, and by a recorded fill otherwise, so GPU data is not overwritten
// out of order.
void Rasterizer::FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "FillBuffer");
    if ((address % 4) != 0 || (bytes % 4) != 0) {
        LOG_ERROR(Render_Vulkan, "FillBuffer address and size must be a multiple of 4 bytes");
        return;
    }
    if (is_gds) {
        if (!GdsRangeValid(address, bytes)) {
            LOG_ERROR(Render_Vulkan, "GDS fill of {:#x} bytes at {:#x} is outside the GDS buffer",
                      bytes, address);
            return;
        }
        runtime->FillBuffer(&buffer_cache->GetGdsBuffer(), address, bytes, value);
        return;
    }
    // Noted ahead of the choice between CPU and GPU, so a metadata clear is seen whichever of them
    // does the fill.
    NoteCmaskFill(address, value);
    if (!buffer_cache->IsRegionGpuModified(address, bytes)) {
        if (!IsMapped(address, bytes)) {
            LOG_ERROR(Render_Vulkan, "FillBuffer of {:#x} bytes at {:#x}: memory is not mapped",
                      bytes, address);
            return;
        }
        auto* words = reinterpret_cast<u32*>(address);
        for (u32 i = 0; i < bytes / 4; ++i) {
            words[i] = value;
        }
        return;
    }
    const auto [buffer, offset] = buffer_cache->ObtainBuffer(address, bytes, true);
    if (buffer == nullptr) {
        return;
    }
    runtime->FillBuffer(buffer, offset, bytes, value);
}

void Rasterizer::CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                            bool source_is_gds) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "CopyBuffer");
    if ((destination_is_gds && !GdsRangeValid(destination, bytes)) ||
        (source_is_gds && !GdsRangeValid(source, bytes))) {
        LOG_ERROR(Render_Vulkan, "GDS copy of {:#x} bytes from {:#x} to {:#x} is outside the GDS "
                  "buffer", bytes, source, destination);
        return;
    }
    // Each GDS test stands before the lookups for its side, so a GDS offset is not looked up as a
    // guest address. A cached image over the source also rules out the CPU copy, since the image's
    // contents may be newer than guest memory.
    const bool cpu_copy = !destination_is_gds &&
                          !buffer_cache->IsRegionGpuModified(destination, bytes) &&
                          !source_is_gds && !buffer_cache->IsRegionGpuModified(source, bytes) &&
                          !texture_cache->FindImageFromRange(source, bytes, true);
    if (cpu_copy) {
        if (!IsMapped(destination, bytes) || !IsMapped(source, bytes)) {
            LOG_ERROR(Render_Vulkan,
                      "CopyBuffer of {:#x} bytes from {:#x} to {:#x}: memory is not mapped",
                      bytes, source, destination);
            return;
        }
        // Source and destination may overlap, which memcpy would not allow.
        std::memmove(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source),
                     bytes);
        return;
    }
    if (!destination_is_gds) {
        // Images over the destination would otherwise keep showing what was there before the copy.
        // GDS is skipped because its address is only an offset.
        texture_cache->InvalidateMemoryFromGPU(destination, bytes);
    }
    VideoCore::Buffer* src = nullptr;
    // For GDS the given address already is the buffer offset. For guest memory ObtainBuffer
    // replaces it with the offset inside the buffer it returns.
    u64 src_offset = source;
    if (source_is_gds) {
        src = &buffer_cache->GetGdsBuffer();
    } else {
        std::tie(src, src_offset) = buffer_cache->ObtainBuffer(source, bytes, false, true);
    }
    VideoCore::Buffer* dst = nullptr;
    u64 dst_offset = destination;
    if (destination_is_gds) {
        dst = &buffer_cache->GetGdsBuffer();
    } else {
        std::tie(dst, dst_offset) = buffer_cache->ObtainBuffer(destination, bytes, true, true);
    }
    // ObtainBuffer may yield no buffer for either side; the copy is then dropped without a log
    // line.
    if (src == nullptr || dst == nullptr) {
        return;
    }
    const vk::BufferCopy region{src_offset, dst_offset, bytes};
    runtime->CopyBuffer(src, dst, std::span{&region, 1});
}

u32 Rasterizer::ReadDataFromGds(u32 byte_offset) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ReadDataFromGds");
    if (!GdsRangeValid(byte_offset, 4)) {
        LOG_ERROR(Render_Vulkan, "GDS read at {:#x} is outside the GDS buffer", byte_offset);
        return 0;
    }
    u32 value = 0;
    // Read bytewise because the offset need not be aligned. The last offset accepted is 0xFFFC; at
    // 0xFFFD only 3 bytes remain, and the method answers 0.
    std::memcpy(&value, buffer_cache->GetGdsBuffer().MappedData() + byte_offset, sizeof(value));
    return value;
}

void Rasterizer::ProcessDownloadImages() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ProcessDownloadImages");
    texture_cache->ProcessDownloadImages();
}

// True means the callback was posted and runs later on the recording thread, after the packets
// before it. False means it has already run here, because the pipe is off, a bit in mask is
// disabled, or the caller is not on stage A. A posted callback must not rely on the caller's
// stack.
bool Rasterizer::RunInOrder(InOrderCallback callback, const void* payload, u32 bytes, u64 mask) {
    if (!UseDrawPipe() || (mask & VelmoraRuntime::DisabledOptimizations()) != 0 || !OnStageA()) {
        DrainDrawPipe(DrainRasterizer, __LINE__, "RunInOrder");
        callback(*this, static_cast<const u8*>(payload));
        return false;
    }
    // The packet's size is worked out once, as BeginPacket and Commit must agree on it.
    const u32 size = CallbackPacketSize(bytes);
    WriteCallbackPacket(BeginPacket(*draw_pipe, pending_writes, size),
                        reinterpret_cast<u64>(callback), payload, bytes);
    draw_pipe->Commit(size);
    return true;
}

bool Rasterizer::HasDrawPipe() const {
    return draw_pipe != nullptr;
}

// Without a pipe both positions are 0, so a caller comparing them finds nothing outstanding.
u64 Rasterizer::PipeWritePosition() const {
    return draw_pipe != nullptr ? draw_pipe->WritePosition() : 0;
}

u64 Rasterizer::PipeConsumedPosition() const {
    return draw_pipe != nullptr ? draw_pipe->ReadPosition() : 0;
}

bool Rasterizer::OnRecordingThread() const {
    return DrawPipe::on_stage_b;
}

void Rasterizer::OnSubmit() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "OnSubmit");
    if (fault_buffer_pending) {
        // Cleared before the processing, so a request raised during it is kept for the next
        // submission.
        fault_buffer_pending = false;
        buffer_cache->ProcessFaultBuffer();
    }
    // Downloads are handled before the garbage collector runs, so that images they need are not
    // collected first.
    texture_cache->ProcessDownloadImages();
    texture_cache->RunGarbageCollector();
    runtime->TickFrame();
}

void Rasterizer::Flush() {
    FlushTick();
}

u64 Rasterizer::FlushTick() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "Flush");
    // Taken before the flush, so it names the work being submitted, which now includes the drained
    // packets. A caller can wait on this tick for that work.
    const u64 tick = scheduler->CurrentTick();
    SubmitInfo info{};
    scheduler->Flush(info);
    return tick;
}

void Rasterizer::Finish() {
    DrainDrawPipe(DrainRasterizer, __LINE__, "Finish");
    scheduler->Finish();
}

// Keeps the current submission's record alive while packets in the pipe may point into it. With
// the write position at 500 and the read position at 300, the record is stored under 500, and a
// later call releases it once the read position reaches 500.
void Rasterizer::RetireSubmission() {
    if (!HasDrawPipe() || !OnStageA()) {
        return;
    }
    const u64 consumed = draw_pipe->ReadPosition();
    // Write positions only grow, so the oldest entries are in front and the loop can stop at the
    // first one still in use.
    while (!retired_submissions.empty() && retired_submissions.front().first <= consumed) {
        retired_submissions.pop_front();
    }
    // When the pipe has consumed everything, no packet can refer to the record and nothing is
    // stored.
    if (consumed != draw_pipe->WritePosition()) {
        retired_submissions.emplace_back(draw_pipe->WritePosition(), CurrentSubmission());
    }
}

std::shared_ptr<void> Rasterizer::CurrentSubmission() const {
    if (draw_preparation == nullptr) {
        return {};
    }
    return draw_preparation->Current();
}

void Rasterizer::WaitHostCopies() {
    scheduler->WaitHostCopies();
}

void Rasterizer::WaitDeferredSignals() {
    scheduler->WaitDeferredSignals();
}

void Rasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> function) {
    // A lambda that owned a move-only function could not be copied. The shared pointer makes it
    // copyable, and all copies run the same function.
    auto shared = std::make_shared<Common::UniqueFunction<void>>(std::move(function));
    scheduler->SignalAfterHostCopies([shared] { (*shared)(); });
}

bool Rasterizer::MarkersEnabled() const {
    return host_markers;
}

// Does not drain the pipe itself; its callers do so first, so the label lands after the draws
// already posted. Vulkan reads the name up to a zero byte, so the view must be null-terminated.
void Rasterizer::InsertLabel(std::string_view label, const std::array<f32, 4>& color,
                             bool from_guest) {
    if (!(from_guest ? guest_markers : host_markers)) {
        return;
    }
    scheduler->CommandBuffer().insertDebugUtilsLabelEXT(
        {.pLabelName = label.data(), .color = color});
}

// Pair each begin with an end using the same from_guest value. Both test the same switch, fixed at
// construction, so a pair is either recorded whole or skipped whole.
void Rasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopeMarkerBegin");
    if (!(from_guest ? guest_markers : host_markers)) {
        return;
    }
    scheduler->CommandBuffer().beginDebugUtilsLabelEXT(
        {.pLabelName = label.data(), .color = std::array{0.0f, 0.0f, 0.0f, 0.0f}});
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopeMarkerEnd");
    if (!(from_guest ? guest_markers : host_markers)) {
        return;
    }
    scheduler->CommandBuffer().endDebugUtilsLabelEXT();
}

void Rasterizer::ScopedMarkerInsert(std::string_view label, bool from_guest) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopedMarkerInsert");
    InsertLabel(label, {0.0f, 0.0f, 0.0f, 0.0f}, from_guest);
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) {
    DrainDrawPipe(DrainRasterizer, __LINE__, "ScopedMarkerInsertColor");
    const auto channel = [color](u32 shift) {
        return static_cast<f32>((color >> shift) & 0xFF) / 255.0f;
    };
    // The colour is packed as alpha, red, green, blue from the top byte down, while Vulkan wants
    // red first. 0x80FF0000 becomes red 1.0, green 0, blue 0 and alpha 128/255, about 0.5.
    InsertLabel(label, {channel(16), channel(8), channel(0), channel(24)}, from_guest);
}

// The preparation object exists with any device but may have no workers; it then counts as absent.
bool Rasterizer::HasDrawPreparation() const {
    return draw_preparation != nullptr && draw_preparation->NumWorkers() != 0;
}

std::shared_ptr<Vulkan::PreparedSubmission> Rasterizer::BuildPrepared(std::span<const u32> dcb) {
    return draw_preparation ? draw_preparation->Build(dcb) : nullptr;
}

void Rasterizer::EnqueuePrepared(u64 number, std::shared_ptr<Vulkan::PreparedSubmission> record) {
    if (draw_preparation) {
        draw_preparation->Enqueue(number, std::move(record));
    }
}

void Rasterizer::BeginSubmission(u64 number, const AmdGpu::Regs& regs, u64 register_state_hash) {
    if (draw_preparation) {
        draw_preparation->BeginSubmission(number, regs, register_state_hash);
    }
}

// Null means that no prepared draw is at hand, so the caller must be able to draw without one. A
// draw that is returned still has to be checked for Ready before its fields are read.
const Vulkan::PreparedDraw* Rasterizer::NextDraw() {
    return draw_preparation ? draw_preparation->NextDraw() : nullptr;
}

void Rasterizer::EndSubmission() {
    if (draw_preparation) {
        draw_preparation->EndSubmission();
    }
}

} // namespace Vulkan
