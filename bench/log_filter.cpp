// A log site whose level is filtered out must cost about a load and a compare: compared here with
// the formatting that a passing site would do for the same message.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "common/logging/log.h"

namespace {

const std::string kName = "texture_cache";

void BM_FilteredOutLevel(benchmark::State& state) {
    int value = 42;
    double size = 3.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        LOG_DEBUG(Render_Vulkan, "image {} size {} name {}", value, size, kName);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FilteredOutLevel);

void BM_FormattedMessage(benchmark::State& state) {
    int value = 42;
    double size = 3.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        std::string message = fmt::format("image {} size {} name {}", value, size, kName);
        benchmark::DoNotOptimize(message);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormattedMessage);

} // namespace

int main(int argc, char** argv) {
    setenv("VELMORA_GPU_LOG", "warning", 1);
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto ratio = reporter.Ratio("BM_FormattedMessage", "BM_FilteredOutLevel");
        ratio.Valid()) {
        std::printf("formatted message / filtered-out level: %s\n",
                    ratio.Text("%.1f", "x").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
