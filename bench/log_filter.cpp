// A log site whose level is filtered out must cost about a load and a compare: compared here with
// the formatting that a passing site would do for the same message.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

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

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    setenv("VELMORA_GPU_LOG", "warning", 1);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto filtered = reporter.times.find("BM_FilteredOutLevel");
    const auto formatted = reporter.times.find("BM_FormattedMessage");
    if (filtered != reporter.times.end() && formatted != reporter.times.end() &&
        filtered->second > 0) {
        std::printf("formatted message / filtered-out level: %.1fx\n",
                    formatted->second / filtered->second);
    }
    benchmark::Shutdown();
    return 0;
}
