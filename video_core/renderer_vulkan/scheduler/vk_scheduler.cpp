/*
 * Collects GPU commands into one command buffer at a time, submits it with a timeline semaphore
 * value (the tick) to signal, and starts the next buffer straight away. Work that must outlive the
 * GPU's use of something is queued with the tick current at that moment: ordinary operations run
 * on a thread that submits or polls, priority ones on a thread that blocks on the semaphore.
 * Waiting for a tick that is still being recorded submits it first, since it could not be
 * signalled otherwise. Rendering passes are opened lazily and closed before submission.
 */
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/switches.h"
#include "common/thread.h"
#include "common/velmora_stats.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"

namespace Vulkan {

// Static, so one lock covers the schedulers together: Vulkan requires that submissions to one
// queue don't overlap.
std::mutex Scheduler::submit_mutex;

namespace {

// Bits of the runtime's disabled-optimisations mask read here.
constexpr u64 PollRefreshBit = 1ull << 3;

bool OptimizationOff(u64 bit) {
    return (VelmoraRuntime::DisabledOptimizations() & bit) != 0;
}

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// True only when the switch turns the thread off; without a setting the flag defaults to on.
bool RecordThreadSwitchedOff() {
    return !Common::Switches::Flag("VELMORA_VK_RECORD_THREAD", true);
}

} // namespace

// The priority thread starts last, once the members it uses exist and the first command buffer is
// open for recording.
Scheduler::Scheduler(const Instance& instance_, bool allow_recording_thread)
    : instance{instance_}, master_semaphore{instance_}, command_pool{instance_, &master_semaphore},
      recorder{allow_recording_thread && !RecordThreadSwitchedOff()} {
    dynamic_state.dirty = 0;
    BeginCommandBuffer();
    priority_thread =
        std::jthread([this](std::stop_token stop) { PriorityPendingOpsThread(stop); });
}

// Operations still queued are dropped, not run. The priority thread is joined before its queue is
// cleared, so the two can't touch the queue together.
Scheduler::~Scheduler() {
    recorder.SyncRecording();
    priority_thread.request_stop();
    {
        // Taking the mutex once after the stop request means the thread is either already waiting,
        // and gets the notification, or has yet to test the stop state.
        std::scoped_lock lock{priority_mutex};
    }
    priority_cv.notify_all();
    priority_thread.join();
    pending_ops.clear();
    priority_ops.clear();
    pre_submit_hook = {};
    // The command pool and the semaphore go next: the device must be done with every batch
    // submitted. A real wait, since a tick seen by polling does not retire the batch.
    const u64 last_submitted = master_semaphore.CurrentTick() - 1;
    const vk::Semaphore handle = master_semaphore.Handle();
    const vk::SemaphoreWaitInfo wait_info{
        .semaphoreCount = 1,
        .pSemaphores = &handle,
        .pValues = &last_submitted,
    };
    vk::Result result;
    // With no batch submitted and the current tick at 1, this waits for value 0, which a timeline
    // semaphore has always reached. Any result other than a timeout, an error included, ends the
    // loop.
    do {
        result = instance.GetDevice().waitSemaphores(wait_info, std::numeric_limits<u64>::max());
    } while (result == vk::Result::eTimeout);
}

void Scheduler::BeginCommandBuffer() {
    current_cmdbuf = command_pool.Commit();
    recorder.SetCommandBuffer(current_cmdbuf);
    const vk::CommandBufferBeginInfo begin_info{
        .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit,
    };
    Check(current_cmdbuf.begin(begin_info));
    // A new command buffer inherits no dynamic state from the previous one, so the cached values
    // have to be set again.
    dynamic_state.MakeAllDirty();
}

void Scheduler::AllocateWorkerCommandBuffers() {
    BeginCommandBuffer();
}

// There is one hook: setting another replaces it, and an empty one turns it off.
void Scheduler::SetPreSubmitHook(Common::UniqueFunction<void, SubmitInfo&>&& hook) {
    pre_submit_hook = std::move(hook);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

void Scheduler::Flush(SubmitInfo& info) {
    SubmitExecution(info);
}

// Closes the current command buffer, submits it and opens the next, all under the submit lock so
// that ticks reach the queue in the order they were taken.
void Scheduler::SubmitExecution(SubmitInfo& info) {
    if (GpuProfiler* const profiler = GpuProfiler::instance_ptr;
        profiler != nullptr && &profiler->ProfiledScheduler() == this) {
        profiler->Mark(GpuProfiler::SubmissionLabel, "(between submissions: GPU idle)");
    }
    {
        std::scoped_lock lock{submit_mutex};
        const u64 signal_value = master_semaphore.NextTick();
        // Runs before the buffer is closed and before info is read, so the hook can still record
        // commands and add semaphores. It must not submit through a scheduler, as this thread
        // already holds the submit lock.
        if (pre_submit_hook) {
            pre_submit_hook(info);
        }
        // Ending the pass goes through the recorder, so it comes before the sync; the sync comes
        // before end(), which must not overlap recording into the same buffer.
        EndRendering();
        SyncRecording();
        WaitHostCopies();
        Check(current_cmdbuf.end());

        info.AddSignal(master_semaphore.Handle(), signal_value);
        // One stage per wait slot: the first waits before all commands, the second before
        // colour output, any further ones before all commands.
        static constexpr std::array<vk::PipelineStageFlags, SubmitInfo::MaxWaits> wait_stages{
            vk::PipelineStageFlagBits::eAllCommands,
            vk::PipelineStageFlagBits::eColorAttachmentOutput,
            vk::PipelineStageFlagBits::eAllCommands,
            vk::PipelineStageFlagBits::eAllCommands,
        };
        const vk::TimelineSemaphoreSubmitInfo timeline_info{
            .waitSemaphoreValueCount = info.num_wait_semas,
            .pWaitSemaphoreValues = info.wait_ticks.data(),
            .signalSemaphoreValueCount = info.num_signal_semas,
            .pSignalSemaphoreValues = info.signal_ticks.data(),
        };
        const vk::SubmitInfo submit_info{
            .pNext = &timeline_info,
            .waitSemaphoreCount = info.num_wait_semas,
            .pWaitSemaphores = info.wait_semas.data(),
            .pWaitDstStageMask = wait_stages.data(),
            .commandBufferCount = 1,
            .pCommandBuffers = &current_cmdbuf,
            .signalSemaphoreCount = info.num_signal_semas,
            .pSignalSemaphores = info.signal_semas.data(),
        };
        const vk::Result result = instance.GetGraphicsQueue().submit(1, &submit_info, info.fence);
        if (result != vk::Result::eSuccess) {
            // Reported ahead of the assertion, which may not return.
            GpuCheckpoint::ReportLost(instance.GetGraphicsQueue(), "queue submit");
            ASSERT_MSG(false, "Queue submit failed: {}", result);
        }
        // Picks up finished ticks now, so that the deferred operations polled below can run
        // without waiting for a periodic refresh.
        master_semaphore.Refresh();
        BeginCommandBuffer();
    }
    // Outside the submit lock: a deferred operation may submit itself.
    PopPendingOperations();
}

// The tick is read before the flush moves it on. If it is 7, the flush submits 7 and the current
// tick becomes 8, so Wait(7) doesn't submit a second time. The flush time is passed along because
// Wait can't measure it.
void Scheduler::Finish(std::source_location location) {
    const u64 tick = CurrentTick();
    const bool diagnostics = WaitDiagnostics::Enabled();
    const u64 start = diagnostics ? NowNs() : 0;
    Flush();
    Wait(tick, location, diagnostics ? NowNs() - start : 0);
}

// Submits first when the tick belongs to the batch still being recorded. Deferred operations for
// the tick don't run on return; they wait for the next poll or submission.
void Scheduler::Wait(u64 tick, std::source_location location, u64 cpu_submit_ns) {
    const bool diagnostics = WaitDiagnostics::Enabled();
    const u64 before_submit = diagnostics ? NowNs() : 0;
    if (tick >= CurrentTick()) {
        Flush();
    }
    // Read even with diagnostics off, because the wait total below is kept regardless.
    const u64 wait_start = NowNs();
    master_semaphore.Wait(tick);
    const u64 now = NowNs();
    if (diagnostics) {
        const std::string_view file = location.file_name() ? location.file_name() : "";
        WaitDiagnostics::Get().Add(file, location.line(),
                                   cpu_submit_ns + (wait_start - before_submit),
                                   now - wait_start);
    }
    VelmoraStats::tick_wait_ns.fetch_add(now - wait_start, std::memory_order_relaxed);
}

// Waits for the last submitted batch without submitting the current one: at current tick 5 it
// waits for 4, which is below 5, so Wait doesn't flush. Below 2 nothing has been submitted yet.
void Scheduler::WaitSubmitted(std::source_location location) {
    const u64 current = CurrentTick();
    if (current < 2) {
        return;
    }
    Wait(current - 1, location);
}

void Scheduler::DeferOperation(Common::UniqueFunction<void>&& operation) {
    std::scoped_lock lock{pending_mutex};
    // The tick is read under the lock, so entries stay in tick order and the poll needs to test
    // only the front one.
    pending_ops.push_back({std::move(operation), CurrentTick()});
    pending_count.fetch_add(1, std::memory_order_release);
}

// The tick is that of the batch being recorded, so the operation can't run until that batch is
// submitted and finished. It runs on the priority thread, and must not rely on the submitting
// thread's state.
void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void>&& operation) {
    {
        std::scoped_lock lock{priority_mutex};
        priority_ops.push_back({std::move(operation), CurrentTick()});
    }
    priority_cv.notify_one();
}

void Scheduler::PopPendingOperations() {
    // Lets frequent polls with nothing queued return without taking the lock.
    if (pending_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{pending_mutex};
    if (!pending_ops.empty() && !master_semaphore.IsFree(pending_ops.front().tick)) {
        ++poll_counter;
        // While the front entry isn't known to be free, 31 polls return early and the 32nd asks
        // the semaphore for its real value. With the bit set, each such poll asks.
        if (poll_counter % 32 != 0 && !OptimizationOff(PollRefreshBit)) {
            return;
        }
        master_semaphore.Refresh();
    }
    while (!pending_ops.empty() && master_semaphore.IsFree(pending_ops.front().tick)) {
        // Out of the queue before it runs: the operation may poll or submit again.
        auto operation = std::move(pending_ops.front().callback);
        pending_ops.pop_front();
        pending_count.fetch_sub(1, std::memory_order_release);
        // The lock is still held here, so an operation that submits comes back into this function
        // on the same thread while holding it.
        operation();
    }
}

// Takes operations in queue order and blocks on the tick of one before looking at the next. Both
// the wait and the callback happen with the mutex released, so other threads can keep queueing.
void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Tarnix:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        PendingOp op;
        {
            std::unique_lock lock{priority_mutex};
            priority_cv.wait(lock, stop, [this] { return !priority_ops.empty(); });
            if (stop.stop_requested() || priority_ops.empty()) {
                return;
            }
            op = std::move(priority_ops.front());
            priority_ops.pop_front();
        }
        master_semaphore.Wait(op.tick);
        // A stop during the wait discards the operation already taken from the queue.
        if (stop.stop_requested()) {
            return;
        }
        op.callback();
    }
}

bool Scheduler::FullBarriers() {
    // The switch is read once, on first use; changing it later has no effect, and the message
    // prints at most once.
    static const bool enabled = [] {
        const bool on = Common::Switches::Flag("VELMORA_FULL_BARRIERS");
        if (on) {
            std::printf("GPU: full barriers on (VELMORA_FULL_BARRIERS=1)\n");
            std::fflush(stdout);
        }
        return on;
    }();
    return enabled;
}

// Makes earlier writes visible to later commands of any kind. Used just before a pass begins and
// just after it ends, so it stays outside rendering.
void Scheduler::RecordFullBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
    };
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{
        .memoryBarrierCount = 1,
        .pMemoryBarriers = &barrier,
    });
}

void Scheduler::BeginRendering(const RenderState& new_state) {
    // An identical state continues the open pass, so its load operations, clears included, don't
    // run again.
    if (is_rendering && render_state == new_state) {
        return;
    }
    EndRendering();
    is_rendering = true;
    render_state = new_state;

    struct Pass {
        std::array<vk::RenderingAttachmentInfo, 8> colors;
        vk::RenderingAttachmentInfo depth;
        vk::RenderingAttachmentInfo stencil;
        vk::RenderingInfo info;
    } pass{};
    for (u32 i = 0; i < new_state.num_colors && i < 8; ++i) {
        const auto& color = new_state.colors[i];
        pass.colors[i] = vk::RenderingAttachmentInfo{
            .imageView = color.image_view,
            .imageLayout = static_cast<vk::ImageLayout>(color.layout),
            .loadOp = color.clear != 0 ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = color.clear_value,
        };
    }
    const auto ds_layout = static_cast<vk::ImageLayout>(new_state.depth_stencil_layout);
    // Depth and stencil share one view and layout but load separately, so one can be cleared while
    // the other keeps its contents. Each clear value fills in just its own half.
    pass.depth = vk::RenderingAttachmentInfo{
        .imageView = new_state.depth_stencil_view,
        .imageLayout = ds_layout,
        .loadOp = new_state.clear_depth ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.depthStencil = {new_state.depth_stencil_clear.depthStencil.depth, 0}},
    };
    pass.stencil = vk::RenderingAttachmentInfo{
        .imageView = new_state.depth_stencil_view,
        .imageLayout = ds_layout,
        .loadOp =
            new_state.clear_stencil ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue =
            vk::ClearValue{.depthStencil = {0.0f, new_state.depth_stencil_clear.depthStencil.stencil}},
    };
    pass.info = vk::RenderingInfo{
        .renderArea = {{0, 0}, {new_state.width, new_state.height}},
        .layerCount = new_state.layers,
        .viewMask = 0,
        .colorAttachmentCount = new_state.num_colors,
    };
    const bool has_depth = new_state.has_depth;
    const bool has_stencil = new_state.has_stencil;
    Record([pass, has_depth, has_stencil](vk::CommandBuffer cmdbuf) mutable {
        // The pointers are set inside the lambda because it holds its own copy of the pass,
        // possibly run after this function has returned; pointers set earlier would lead to the
        // dead local.
        pass.info.pColorAttachments = pass.colors.data();
        pass.info.pDepthAttachment = has_depth ? &pass.depth : nullptr;
        pass.info.pStencilAttachment = has_stencil ? &pass.stencil : nullptr;
        if (FullBarriers()) {
            RecordFullBarrier(cmdbuf);
        }
        cmdbuf.beginRendering(pass.info);
    });
}

void Scheduler::EndRendering() {
    // Makes the call harmless with no pass open, as on submission or before the first pass.
    if (!is_rendering) {
        return;
    }
    is_rendering = false;
    Record([](vk::CommandBuffer cmdbuf) {
        cmdbuf.endRendering();
        if (FullBarriers()) {
            RecordFullBarrier(cmdbuf);
        }
    });
}

vk::CommandBuffer Scheduler::CommandBuffer() {
    // The caller may bind a pipeline of its own.
    dynamic_state.graphics_pipeline = vk::Pipeline{};
    return recorder.CommandBuffer(__builtin_return_address(0));
}

} // namespace Vulkan
