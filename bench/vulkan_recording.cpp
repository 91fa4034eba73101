// Recording 100,000 small commands through record chunks and the recording thread against
// recording them directly on the calling thread, on the same device.

#include <benchmark/benchmark.h>

#include "bench/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Bench::Device;

constexpr int Commands = 100'000;

void RecordCommands(benchmark::State& state, bool through_chunks) {
    Vulkan::Scheduler scheduler{Device(), through_chunks};
    for (auto _ : state) {
        for (int i = 0; i < Commands; ++i) {
            const float value = static_cast<float>(i & 0xFF) / 255.0f;
            scheduler.Record([value](vk::CommandBuffer cmdbuf) {
                const std::array<float, 4> constants{value, value, value, 1.0f};
                cmdbuf.setBlendConstants(constants.data());
            });
            if ((i & 63) == 63) {
                scheduler.KickRecording(false);
            }
        }
        scheduler.SyncRecording();
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Commands);
}

void BM_RecordThroughChunks(benchmark::State& state) {
    RecordCommands(state, true);
}
BENCHMARK(BM_RecordThroughChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordDirect(benchmark::State& state) {
    RecordCommands(state, false);
}
BENCHMARK(BM_RecordDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
