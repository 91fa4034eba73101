// Recording 100,000 small commands through record chunks and the recording thread against
// recording them directly on the calling thread, on the same device. Two figures each: the
// submitting thread's CPU time (what the caller pays), and the real time end to end, until the
// recording thread has recorded every command.

#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include "bench/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Bench::Device;

// One loop serves both benchmarks, and a flag given to the scheduler picks the path. main then
// runs them with a reporter that is asked for results by benchmark name, and prints the times of
// each followed by the two ratios, leaving out whatever was not measured.
constexpr int Commands = 100'000;

void RecordCommands(benchmark::State& state, bool through_chunks) {
    Vulkan::Scheduler scheduler{Device(), through_chunks};
    for (auto _ : state) {
        for (int i = 0; i < Commands; ++i) {
            // Steps through 256 levels from 0 to 1 and starts again: i = 300 gives 44 / 255, about
            // 0.17.
            const float value = static_cast<float>(i & 0xFF) / 255.0f;
            scheduler.Record([value](vk::CommandBuffer cmdbuf) {
                // The array is built when the command runs, from a value captured by copy, because
                // the loop may have moved on by then.
                const std::array<float, 4> constants{value, value, value, 1.0f};
                cmdbuf.setBlendConstants(constants.data());
            });
            // Kicks after every 64th command: 1562 times in 100,000, which leaves the last 32
            // commands to SyncRecording.
            if ((i & 63) == 63) {
                scheduler.KickRecording(false);
            }
        }
        scheduler.SyncRecording();
        // Finish stays outside the timing, so the figures cover recording only; SyncRecording is
        // inside, or the end-to-end time would miss commands still pending.
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Commands);
}

void BM_RecordThroughChunks(benchmark::State& state) {
    RecordCommands(state, true);
}
// UseRealTime adds /real_time to the benchmark's name, and main looks the results up by that full
// name.
BENCHMARK(BM_RecordThroughChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordDirect(benchmark::State& state) {
    RecordCommands(state, false);
}
BENCHMARK(BM_RecordDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_RecordThroughChunks/real_time", "BM_RecordDirect/real_time"}) {
        const auto end_to_end = reporter.Time(name);
        const auto cpu_times = reporter.cpu_times.find(name);
        // A benchmark left out by a command-line filter has no results here.
        if (!end_to_end.Valid() || cpu_times == reporter.cpu_times.end()) {
            continue;
        }
        std::printf("%s: submitting thread CPU %s; end to end %s\n", name,
                    Bench::Spread::Of(cpu_times->second).Text("%.2f", " ms").c_str(),
                    end_to_end.Text("%.2f", " ms").c_str());
    }
    if (const auto ratio = reporter.CpuRatio("BM_RecordThroughChunks/real_time",
                                             "BM_RecordDirect/real_time");
        ratio.Valid()) {
        std::printf("submitting thread, through chunks / direct: %s\n",
                    ratio.Text("%.2f", "x").c_str());
    }
    if (const auto ratio =
            reporter.Ratio("BM_RecordThroughChunks/real_time", "BM_RecordDirect/real_time");
        ratio.Valid()) {
        std::printf("end to end, through chunks / direct: %s\n", ratio.Text("%.2f", "x").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
