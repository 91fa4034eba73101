/*
 * Runs guest command buffers on one processor thread. Submitting threads wrap each buffer in a
 * coroutine, push it onto a queue and raise pending_tasks; Process resumes the front task of each
 * queue in turn and runs commands from other threads in between. Each queue's lock guards its task
 * list, while wake_mutex guards the command list and the changes that wake the thread. Idleness
 * takes both an empty task count and work_retired, which is set after the rasterizer has drained.
 * The last part applies register packets to a register file and extends a hash with them.
 */
#include "video_core/amdgpu/corvane.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "common/thread.h"
#include "common/velmora_stats.h"
#include "core/base/platform.h"

namespace AmdGpu {

// Static, so all ConstantEngine objects share this one block, which starts out zeroed.
std::array<u8, Corvane::ConstantRamBytes> Corvane::ConstantEngine::constants_heap{};

namespace {

// Off only when VELMORA_WORK_RETIRED begins with '0'.
bool RetiredTestOn() {
    // Read once, at the first call; a later change of the switch has no effect.
    static const bool on = Common::Switches::Flag("VELMORA_WORK_RETIRED", true);
    return on;
}

u32 CurrentTid() {
    // Cached per thread, so the system call is made once for each thread that asks.
    static thread_local const u32 tid = static_cast<u32>(syscall(SYS_gettid));
    return tid;
}

} // namespace

// Steps over a packet. A length equal to what is left gives an empty span; a longer one, such as
// 12 dwords with 10 left, is logged and also gives an empty span, because subspan must not be
// called past the end.
std::span<const u32> NextPacket(std::span<const u32> span, std::size_t dwords) {
    if (dwords <= span.size()) {
        return span.subspan(dwords);
    }
    LOG_ERROR(Lib_GnmDriver,
              ": packet length exceeds remaining submission size. Packet dword count={}, "
              "remaining submission dwords={}",
              dwords, span.size());
    return {};
}

void Corvane::Task::promise_type::unhandled_exception() {
    try {
        // Rethrows the exception in flight, since catching it again by type is the way to reach
        // its text.
        throw;
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    }
}

// The thread starts inside the initializer list and may enter Process at once, so the members it
// uses must be declared ahead of processor_thread.
Corvane::Corvane()
    : guest_markers{EmulatorSettingsImpl::IsVkGuestMarkersEnabled()}, compute_rings{2048},
      processor_thread{[this](std::stop_token stop) { Process(stop); }} {}

// The thread is joined before the handles are destroyed, as it could otherwise resume a coroutine
// whose frame is gone. Tasks still queued were released from their owners at submission, so their
// frames have to be freed here.
Corvane::~Corvane() {
    processor_thread.request_stop();
    if (processor_thread.joinable()) {
        processor_thread.join();
    }
    for (auto& queue : queues) {
        for (const Task::Handle handle : queue.tasks) {
            handle.destroy();
        }
    }
}

// An id of 0 means that the thread has not announced itself yet. The acquire load pairs with the
// release store in Process, so processor_handle is set for whoever sees the id.
bool Corvane::IsProcessorThread() const {
    const u32 tid = processor_tid.load(std::memory_order_acquire);
    return tid != 0 && tid == CurrentTid();
}

void Corvane::Process(std::stop_token stop) {
    Common::SetCurrentThreadName("Tarnix:GpuCommandProcessor");
    processor_handle = pthread_self();
    processor_tid.store(CurrentTid(), std::memory_order_release);

    while (!stop.stop_requested()) {
        const auto idle_start = std::chrono::steady_clock::now();
        {
            std::unique_lock lock{wake_mutex};
            // Returns when one of the conditions holds or a stop is requested, which is why the
            // stop is tested again right after.
            wake_cv.wait(lock, stop, [this] {
                return pending_commands.load() != 0 || pending_tasks.load() != 0 ||
                       frame_done.load();
            });
        }
        VelmoraStats::gpu_idle_ns +=
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - idle_start)
                                 .count());
        if (stop.stop_requested()) {
            return;
        }

        // The increment below turns -1 into 0, so each round of work starts with the graphics
        // queue.
        current_queue = -1;
        while (pending_tasks.load() != 0 || pending_commands.load() != 0) {
            // A task may wait for a condition that never comes: stopping must not wait for it.
            if (stop.stop_requested()) {
                return;
            }
            // Runs before each task step, so queued commands need not wait for the task lists to
            // empty.
            ProcessCommands();
            // Round robin over the queues in use: with a count of 3 the order is 0, 1, 2, 0. Empty
            // queues are passed over.
            current_queue = static_cast<s32>((current_queue + 1) % active_queue_count.load());
            GpuQueue& queue = queues[current_queue];
            Task::Handle task;
            {
                std::scoped_lock lock{queue.lock};
                if (queue.tasks.empty()) {
                    continue;
                }
                // The handle is copied and the lock released before the task runs, so other
                // threads can submit meanwhile. The task stays at the front, and this thread is
                // the one that pops it.
                task = queue.tasks.front();
            }
            task.resume();
            // A suspended task keeps its place at the front. Tasks within a queue therefore finish
            // in order, while the other queues get their turn.
            if (!task.done()) {
                continue;
            }
            task.destroy();
            {
                std::scoped_lock lock{queue.lock};
                queue.tasks.pop_front();
                pending_tasks.fetch_sub(1);
            }
        }

        // Taken before the end-of-frame work, so a SubmitDone arriving meanwhile stays due.
        if (frame_done.exchange(false) && attached_rasterizer != nullptr) {
            attached_rasterizer->OnSubmit();
            attached_rasterizer->Flush();
        }
        if (attached_rasterizer != nullptr) {
            // Has to precede work_retired below, or the GPU would count as idle while draws are
            // still in the pipe.
            attached_rasterizer->DrainDrawPipe(DrainSubmissionEnd, __LINE__, "Process");
            attached_rasterizer->WaitDeferredSignals();
        }
        {
            std::scoped_lock lock{wake_mutex};
            // Checked again under wake_mutex, where submissions raise the count and clear
            // work_retired. Without this, a submission that arrived during the drain would have
            // its cleared flag overwritten.
            if (pending_tasks.load() == 0) {
                work_retired = true;
            }
        }
        Common::Singleton<Platform::IrqController>::Instance()->Signal(
            Platform::InterruptId::GpuIdle);
    }
}

// Adds the command and raises the count under wake_mutex, so the processor thread cannot miss the
// change between testing its condition and going to sleep.
void Corvane::Queue(Common::UniqueFunction<void>&& command) {
    std::scoped_lock lock{wake_mutex};
    commands.push_back(std::move(command));
    pending_commands.fetch_add(1, std::memory_order_release);
    wake_cv.notify_one();
}

void Corvane::ProcessCommands() {
    if (pending_commands.load(std::memory_order_acquire) == 0) {
        return;
    }
    // Commands come from other subsystems: a packet walk's refusal scope is not theirs.
    StopScope stop;
    // Draws already handed to the pipe are drained first, so the commands run after them.
    if (attached_rasterizer != nullptr) {
        attached_rasterizer->DrainDrawPipe(DrainCommands, __LINE__, "ProcessCommands");
    }
    while (pending_commands.load(std::memory_order_acquire) != 0) {
        Common::UniqueFunction<void> command;
        {
            std::scoped_lock lock{wake_mutex};
            command = std::move(commands.front());
            commands.pop_front();
            // Lowered before the command runs, so a count of 0 says that none is waiting, not that
            // the last one has finished.
            pending_commands.fetch_sub(1, std::memory_order_release);
        }
        // Called without the lock, so a command may itself call Queue; what it adds is run by this
        // same loop.
        command();
    }
}

void Corvane::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        // From here on the spans refer to the copy. This must come first, because both the
        // preparation and the coroutine below are given these spans.
        std::tie(dcb, ccb) = CopyCmdBuffers(dcb, ccb);
    }
    std::shared_ptr<Vulkan::PreparedSubmission> record;
    if (attached_rasterizer != nullptr && attached_rasterizer->HasDrawPreparation()) {
        record = attached_rasterizer->BuildPrepared(dcb);
    }
    GpuQueue& queue = queues[0];
    {
        // Numbering, enqueueing the prepared record and pushing the task share one lock, so
        // submission numbers rise in the order in which the tasks run. Without a record the task
        // carries NoSubmission.
        std::scoped_lock lock{queue.lock};
        u64 number = NoSubmission;
        if (record) {
            number = submission_counter++;
            attached_rasterizer->EnqueuePrepared(number, std::move(record));
        }
        queue.tasks.push_back(ProcessGraphics(dcb, ccb, number).Release());
    }
    std::scoped_lock lock{wake_mutex};
    // Counted after the push, so a thread woken by this count finds the task in its queue.
    pending_tasks.fetch_add(1);
    work_retired = false;
    wake_cv.notify_one();
}

// Appends both buffers to the graphics queue's copy areas and returns spans into them. With 100
// dwords used, a 50-dword buffer lands at 100 to 149 and the used count becomes 150.
std::pair<std::span<const u32>, std::span<const u32>>
Corvane::CopyCmdBuffers(std::span<const u32> dcb, std::span<const u32> ccb) {
    GpuQueue& queue = queues[0];
    const u32 dcb_used = queue.dcb_copy_used.load();
    const u32 ccb_used = queue.ccb_copy_used.load();
    // Spans from earlier submissions point into these areas, so growing must stay within the
    // reserved capacity: a reallocation would leave them dangling.
    ASSERT_MSG(queue.dcb_copy.capacity() >= dcb_used + dcb.size(),
               "dcb copy buffer out of reserved space");
    ASSERT_MSG(queue.ccb_copy.capacity() >= ccb_used + ccb.size(),
               "ccb copy buffer out of reserved space");
    const auto copy = [](std::vector<u32>& area, std::atomic<u32>& used,
                         std::span<const u32> source) -> std::span<const u32> {
        if (source.empty()) {
            return {};
        }
        const u32 start = used.load();
        if (area.size() < start + source.size()) {
            area.resize(start + source.size());
        }
        std::copy(source.begin(), source.end(), area.begin() + start);
        used.store(start + static_cast<u32>(source.size()));
        return {area.data() + start, source.size()};
    };
    const auto dcb_copy = copy(queue.dcb_copy, queue.dcb_copy_used, dcb);
    const auto ccb_copy = copy(queue.ccb_copy, queue.ccb_copy_used, ccb);
    return {dcb_copy, ccb_copy};
}

// Has to run before the first copied submission, since CopyCmdBuffers asserts on capacity and does
// not reserve any. An area that is already large enough is left alone.
void Corvane::ReserveCopyBufferSpace() {
    GpuQueue& queue = queues[0];
    std::scoped_lock lock{queue.lock};
    for (auto* area : {&queue.ccb_copy, &queue.dcb_copy}) {
        if (area->capacity() * sizeof(u32) < CopyAreaBytes) {
            area->reserve(CopyAreaBytes / sizeof(u32));
        }
    }
}

void Corvane::SubmitAsc(u32 vqid, std::span<const u32> acb) {
    // Queue 0 belongs to graphics, so compute queues start at 1 and vqid - 1 is the index handed
    // to ProcessCompute.
    ASSERT_MSG(vqid >= 1 && vqid < NumQueues, "Invalid virtual ASC queue index");
    GpuQueue& queue = queues[vqid];
    {
        std::scoped_lock lock{queue.lock};
        queue.tasks.push_back(ProcessCompute<false>(acb, vqid - 1).Release());
    }
    std::scoped_lock lock{wake_mutex};
    // Grows and does not shrink: a first submission to queue 3 raises it to 4, and Process then
    // visits queues 0 to 3.
    active_queue_count.store(std::max(active_queue_count.load(), vqid + 1));
    pending_tasks.fetch_add(1);
    work_retired = false;
    wake_cv.notify_one();
}

// Marks the end of a frame. The copy areas are used from their start again, and frame_done wakes
// the processor thread even when no task is pending.
void Corvane::SubmitDone() {
    std::scoped_lock lock{wake_mutex};
    queues[0].ccb_copy_used = 0;
    queues[0].dcb_copy_used = 0;
    frame_done = true;
    wake_cv.notify_one();
}

// The task count reaches 0 before the rasterizer has drained, so work_retired must hold as well.
// With the switch off, the count alone decides.
bool Corvane::IsGpuIdle() const {
    return pending_tasks.load() == 0 && (work_retired.load() || !RetiredTestOn());
}

Common::SlotId Corvane::MapComputeRing(const AscQueueInfo& ring) {
    std::scoped_lock lock{compute_rings_mutex};
    return compute_rings.insert(ring);
}

void Corvane::UnmapComputeRing(Common::SlotId id) {
    std::scoped_lock lock{compute_rings_mutex};
    compute_rings.erase(id);
}

bool Corvane::IsComputeRingMapped(u32 index) const {
    std::scoped_lock lock{compute_rings_mutex};
    return compute_rings.is_stored(Common::SlotId{index});
}

namespace {

// The SH offsets of the compute registers (and the one after them), which a graphics-ring
// SET_SH_REG hands to the queue's ComputeProgram instead of the file.
constexpr u32 ComputeShFirst = 0x200;
constexpr u32 ComputeShLast = 0x250;

// A null pointer means that the caller does not track changes.
void MarkDirty(RegDirty* dirty, std::initializer_list<u32> registers) {
    if (dirty) {
        for (const u32 index : registers) {
            dirty->MarkRegister(index);
        }
    }
}

// Values at or past the end of the file are dropped.
void SetRegisters(Regs& regs, u32 base, const PM4CmdSetData& packet, RegDirty* dirty) {
    const u32 first = base + packet.reg_offset();
    const u32 count = packet.num_values();
    if (count == 0 || first >= Regs::NumRegs) {
        return;
    }
    // Cuts a run that crosses the end of the file. first is already known to lie inside, so at
    // least one value is copied.
    const u32 end = std::min(first + count, Regs::NumRegs);
    std::copy_n(packet.values(), end - first, regs.reg_array.begin() + first);
    if (dirty) {
        dirty->MarkRange(first, end);
    }
}

} // namespace

// Applies a packet that changes graphics registers and extends the hash with all its words, header
// included. The early returns, taken for other opcodes and for bodies that are too short, leave
// both registers and hash as they were.
void Corvane::ApplyGraphicsRegisterPacket(Regs& regs, const PM4Header* header, u64& hash,
                                          RegDirty* dirty) {
    const u32 words = header->NumWords();
    // A count field of 0x3FFF wraps to a lone header: nothing of the body belongs to it.
    if (words != header->count() + 2) {
        return;
    }
    const u32* body = reinterpret_cast<const u32*>(header) + 1;
    // words counts the header, hence n + 1. The check above already guarantees one body dword, so
    // cases that read just body[0] need no test of their own.
    const auto body_at_least = [words](u32 n) { return words >= n + 1; };
    const auto* set = reinterpret_cast<const PM4CmdSetData*>(header);

    switch (header->opcode()) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        if (dirty) {
            dirty->MarkAll();
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        // The size bounds the indices of the indirect draws after it, which the direct draws'
        // counts in VGT_NUM_INDICES do not overwrite.
        regs[Regs::VgtNumIndices] = body[0];
        regs[Regs::VgtDmaMaxSize] = body[0];
        MarkDirty(dirty, {Regs::VgtNumIndices, Regs::VgtDmaMaxSize});
        break;
    case PM4ItOpcode::IndexBase:
        if (!body_at_least(2)) {
            return;
        }
        regs[Regs::VgtDmaBase] = body[0];
        // Replaces the low 8 bits and keeps the rest: 0x1200 with a body value of 0x34 becomes
        // 0x1234.
        regs[Regs::VgtDmaBaseHi] = (regs[Regs::VgtDmaBaseHi] & ~0xFFu) | (body[1] & 0xFF);
        MarkDirty(dirty, {Regs::VgtDmaBase});
        break;
    case PM4ItOpcode::DrawIndex2:
        if (!body_at_least(5)) {
            return;
        }
        regs[Regs::VgtDmaMaxSize] = body[0];
        regs[Regs::VgtDmaBase] = body[1];
        regs[Regs::VgtDmaBaseHi] = (regs[Regs::VgtDmaBaseHi] & ~0xFFu) | (body[2] & 0xFF);
        regs[Regs::VgtNumIndices] = body[3];
        regs[Regs::VgtDrawInitiator] = body[4];
        MarkDirty(dirty, {Regs::VgtDrawInitiator, Regs::VgtDmaMaxSize, Regs::VgtNumIndices});
        break;
    case PM4ItOpcode::IndexType:
        regs[Regs::VgtDmaIndexType] = body[0];
        MarkDirty(dirty, {Regs::VgtDmaIndexType});
        break;
    case PM4ItOpcode::DrawIndexAuto:
        if (!body_at_least(2)) {
            return;
        }
        regs[Regs::VgtNumIndices] = body[0];
        regs[Regs::VgtDrawInitiator] = body[1];
        MarkDirty(dirty, {Regs::VgtNumIndices, Regs::VgtDrawInitiator});
        break;
    case PM4ItOpcode::NumInstances:
        regs[Regs::VgtNumInstances] = body[0];
        MarkDirty(dirty, {Regs::VgtNumInstances});
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        if (!body_at_least(4)) {
            return;
        }
        // body[1] is skipped, as this packet's second dword is not stored in a register here.
        regs[Regs::VgtDmaMaxSize] = body[0];
        regs[Regs::VgtNumIndices] = body[2];
        regs[Regs::VgtDrawInitiator] = body[3];
        MarkDirty(dirty, {Regs::VgtNumIndices, Regs::VgtDrawInitiator, Regs::VgtDmaMaxSize});
        break;
    case PM4ItOpcode::EventWrite: {
        const auto* event = reinterpret_cast<const PM4CmdEventWrite*>(header);
        // Other events change no register in this model, so they must not alter the hash either.
        if (event->event_control.event_type() != EventType::SoVgtStreamoutFlush) {
            return;
        }
        regs[Regs::CpStrmoutCntl] |= 1;
        MarkDirty(dirty, {Regs::CpStrmoutCntl});
        break;
    }
    case PM4ItOpcode::SetConfigReg:
        SetRegisters(regs, ConfigRegBase, *set, dirty);
        break;
    case PM4ItOpcode::SetContextReg:
        SetRegisters(regs, ContextRegBase, *set, dirty);
        break;
    case PM4ItOpcode::SetShReg:
        if (set->reg_offset() < ComputeShFirst || set->reg_offset() > ComputeShLast) {
            SetRegisters(regs, ShRegBase, *set, dirty);
        }
        break;
    case PM4ItOpcode::SetUconfigReg:
        SetRegisters(regs, UconfigRegBase, *set, dirty);
        break;
    default:
        return;
    }
    // Reached by the cases that break, which includes a SET_SH_REG in the compute range even
    // though it leaves the register file unchanged.
    hash = HashRegisterPacket(hash, reinterpret_cast<const u32*>(header), words);
}

} // namespace AmdGpu
