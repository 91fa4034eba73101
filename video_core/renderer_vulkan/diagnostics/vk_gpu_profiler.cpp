/*
 * Measures GPU time per label with timestamp queries and prints averages per frame. Each frame
 * writes its stamps into one slot of the query pool; BeginFrame closes that slot with a final
 * stamp, notes the scheduler tick, and moves to the next slot once the GPU has passed the tick
 * stored there. Collect then adds the slot's times to the totals, which Print reports and clears.
 * The CPU never waits for results: if the next slot is still in flight, labels are dropped
 * instead.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include "common/switches.h"

namespace Vulkan {

GpuProfiler* GpuProfiler::instance_ptr = nullptr;

void GpuProfiler::Init(const Instance& instance, Scheduler& scheduler) {
    if (!Common::Switches::Flag("VELMORA_GPU_PROFILE") || instance_ptr != nullptr) {
        return;
    }
    // Lives for the process: recording code may still hold the pointer at exit.
    instance_ptr = std::make_unique<GpuProfiler>(instance, scheduler).release();
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_, Clock now_)
    : device{instance.GetDevice()}, scheduler{scheduler_}, now{std::move(now_)},
      last_print{now()} {
    auto [result, pool] = device.createQueryPoolUnique({
        .queryType = vk::QueryType::eTimestamp,
        .queryCount = NumSlots * SlotQueries,
    });
    Check<"create timestamp query pool">(result);
    query_pool = std::move(pool);
    // Queries must be reset before their first write; later resets in BeginFrame cover only the
    // queries a slot used.
    device.resetQueryPool(*query_pool, 0, NumSlots * SlotQueries);
    period = static_cast<double>(instance.GetProperties().limits.timestampPeriod);
    for (std::vector<u64>& slot_labels : labels) {
        slot_labels.reserve(SlotQueries);
    }
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", period);
    std::fflush(stdout);
}

// A label's time runs until the next stamp, whatever is recorded in between. Once a slot holds
// MaxLabels, further labels are dropped and their work counts towards the last accepted one.
void GpuProfiler::WriteTimestamp(u64 label) {
    if (skipping || counts[slot] >= MaxLabels) {
        return;
    }
    scheduler.EndRendering();
    const u32 query = slot * SlotQueries + counts[slot]++;
    labels[slot].push_back(label);
    last_label = label;
    // Pool and query are captured by value because slot and counts move on after this call.
    scheduler.Record([pool = *query_pool, query](vk::CommandBuffer cmdbuf) {
        cmdbuf.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
    });
}

void GpuProfiler::BeginFrame() {
    // While skipping, the slot was already closed by an earlier call, so it must not get a second
    // closing stamp.
    if (!skipping && counts[slot] >= 1 && counts[slot] <= MaxLabels) {
        scheduler.EndRendering();
        const u32 query = slot * SlotQueries + counts[slot]++;
        scheduler.Record([pool = *query_pool, query](vk::CommandBuffer cmdbuf) {
            cmdbuf.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
        });
        pending[slot] = true;
        ticks[slot] = scheduler.CurrentTick();
    }
    const u32 next = (slot + 1) % NumSlots;
    if (pending[next]) {
        Semaphore& semaphore = *scheduler.GetMasterSemaphore();
        // The tick is refreshed only when the value already known isn't far enough.
        if (semaphore.KnownGpuTick() < ticks[next]) {
            semaphore.Refresh();
        }
        if (semaphore.KnownGpuTick() < ticks[next]) {
            // slot stays where it is, so the next call tests the same slot again.
            skipping = true;
            Print();
            return;
        }
    }
    skipping = false;
    slot = next;
    if (pending[slot]) {
        Collect(slot);
    }
    // Must follow Collect, since the reset discards the stamps.
    if (counts[slot] != 0) {
        device.resetQueryPool(*query_pool, slot * SlotQueries, counts[slot]);
    }
    counts[slot] = 0;
    labels[slot].clear();
    pending[slot] = false;
    Print();
}

// The closing stamp has no label, so n stamps give n - 1 intervals: stamps 1000, 251000 and 751000
// at 1 ns per tick add 0.25 ms to the first label and 0.5 ms to the second. A failed read leaves
// the frame out of both totals and frames, keeping the averages right.
void GpuProfiler::Collect(u32 s) {
    const u32 n = counts[s];
    std::array<u64, SlotQueries> stamps;
    const vk::Result result =
        n == 0 ? vk::Result::eSuccess
               : device.getQueryPoolResults(*query_pool, s * SlotQueries, n, n * sizeof(u64),
                                            stamps.data(), sizeof(u64),
                                            vk::QueryResultFlagBits::e64);
    if (result != vk::Result::eSuccess) {
        return;
    }
    for (u32 i = 0; i + 1 < n; ++i) {
        Total& total = totals[labels[s][i]];
        total.ms += static_cast<double>(stamps[i + 1] - stamps[i]) * period / 1'000'000.0;
        ++total.count;
    }
    ++frames;
}

void GpuProfiler::Print() {
    const auto time = now();
    // With no frame collected, last_print stays put, so the report comes with the first frame
    // collected after the five seconds.
    if (time - last_print < std::chrono::seconds{5} || frames == 0) {
        return;
    }
    last_print = time;
    std::vector<std::pair<u64, Total>> ranked(totals.begin(), totals.end());
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    // Sums every label, including those past MaxListed that aren't printed.
    double sum = 0.0;
    for (const auto& [label, total] : ranked) {
        sum += total.ms;
    }
    const double per_frame = static_cast<double>(frames);
    std::printf("GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum / per_frame,
                static_cast<unsigned long long>(frames), ranked.size());
    for (std::size_t i = 0; i < std::min(ranked.size(), MaxListed); ++i) {
        const auto& [label, total] = ranked[i];
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", total.ms / per_frame,
                    static_cast<double>(total.count) / per_frame, names[label].c_str());
    }
    std::fflush(stdout);
    // Each report covers only the frames since the previous one.
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
