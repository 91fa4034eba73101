// (a) Filling a 16 MiB staging request and recording its copy, against memcpy of 16 MiB between
// host buffers: the staging path should keep at least 0.8 of memcpy's throughput.
// (b) A draw's barrier bookkeeping (8 AccessBuffer and 8 IsBufferAccessed calls over 4 buffers,
// 10,000 draws per flush) against the same on one interval set per buffer and access kind: the
// runtime should take at most half the time.

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/icl/interval_set.hpp>

#include "bench/ratio_reporter.h"
#include "bench/vulkan_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Bench::Device;
using VideoCore::MemoryType;

constexpr u64 UploadSize = 16ull << 20;
constexpr int Draws = 10'000;

void BM_StagedUpload16M(benchmark::State& state) {
    Vulkan::Scheduler scheduler{Device(), true};
    Vulkan::Runtime runtime{Device(), scheduler};
    VideoCore::Buffer destination{Device(), 0, UploadSize, MemoryType::DeviceLocal, "upload"};
    std::vector<u8> source(UploadSize, 0x5A);
    auto& staging = runtime.GetStagingBufferPool();
    int pending = 0;
    for (auto _ : state) {
        const auto ref = staging.Request(UploadSize, MemoryType::HostUncached);
        std::memcpy(ref.mapped_data, source.data(), UploadSize);
        const vk::BufferCopy region{ref.offset, 0, UploadSize};
        runtime.CopyBuffer(ref.buffer, &destination, {&region, 1});
        if (++pending == 8) {
            // Let the GPU catch up outside the measurement, so the rings do not grow.
            state.PauseTiming();
            runtime.FlushBarriers();
            scheduler.Finish();
            pending = 0;
            state.ResumeTiming();
        }
    }
    runtime.FlushBarriers();
    scheduler.Finish();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(UploadSize));
}
BENCHMARK(BM_StagedUpload16M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy16M(benchmark::State& state) {
    std::vector<u8> source(UploadSize, 0x5A);
    std::vector<u8> destination(UploadSize, 0);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), UploadSize);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(UploadSize));
}
BENCHMARK(BM_Memcpy16M)->Unit(benchmark::kMillisecond)->UseRealTime();

// One draw. Consecutive draws mostly bind what the draw before bound: a mesh's vertex and index
// ranges, its constants and its two storage writes change every 16 draws, the per-frame constants
// and the shadow map never; a per-draw constant ring read advances with every draw. The second
// variant also advances one storage write with every draw: 10,000 adjacent written ranges, which
// the tracker keeps apart and an interval set joins into one.
struct DrawAccess {
    u32 buffer;
    u64 offset;
    u64 size;
    bool write;
};

std::array<DrawAccess, 8> DrawAccesses(int draw, bool advancing_write) {
    const u64 d = static_cast<u64>(draw);
    const u64 mesh = (d / 16) % 256;
    return {{
        {0, mesh * 49152, 49152, false},
        {1, mesh * 12288, 12288, false},
        {2, 0, 512, false},
        {2, 4096 + mesh * 256, 256, false},
        {2, (1ull << 20) + (d * 256) % (4ull << 20), 256, false},
        {3, 0, 4ull << 20, false},
        {3, (8ull << 20) + (advancing_write ? (d * 64) % (4ull << 20) : mesh * 64), 64, true},
        {1, (8ull << 20) + mesh * 1024, 1024, true},
    }};
}

void BM_DrawBookkeepingRuntime(benchmark::State& state) {
    Vulkan::Scheduler scheduler{Device(), false};
    Vulkan::Runtime runtime{Device(), scheduler};
    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(std::make_unique<VideoCore::Buffer>(Device(), 0, 16ull << 20,
                                                              MemoryType::DeviceLocal, "draw"));
    }
    u64 hits = 0;
    for (auto _ : state) {
        for (int draw = 0; draw < Draws; ++draw) {
            const auto accesses = DrawAccesses(draw, state.range(0) != 0);
            for (const DrawAccess& a : accesses) {
                hits += runtime.IsBufferAccessed(buffers[a.buffer].get(), a.offset, a.size,
                                                 a.write);
            }
            // As the rasterizer notes a draw's bindings: in one batch.
            const Vulkan::Runtime::AccessBatch batch{runtime};
            for (const DrawAccess& a : accesses) {
                runtime.AccessBuffer(buffers[a.buffer].get(), a.offset, a.size,
                                     vk::PipelineStageFlagBits2::eAllGraphics,
                                     a.write ? vk::AccessFlagBits2::eShaderWrite
                                             : vk::AccessFlagBits2::eShaderRead);
            }
        }
        runtime.FlushBarriers();
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * Draws);
}
// Bookkeeping runs on the calling thread alone: its CPU time is the measure that a loaded
// machine disturbs least.
BENCHMARK(BM_DrawBookkeepingRuntime)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DrawBookkeepingIntervalSets(benchmark::State& state) {
    using Set = boost::icl::interval_set<u64>;
    using Interval = Set::interval_type;
    std::array<Set, 8> sets; // per buffer: reads, writes
    u64 hits = 0;
    for (auto _ : state) {
        for (int draw = 0; draw < Draws; ++draw) {
            const auto accesses = DrawAccesses(draw, state.range(0) != 0);
            for (const DrawAccess& a : accesses) {
                const auto interval = Interval::right_open(a.offset, a.offset + a.size);
                bool hit = boost::icl::intersects(sets[a.buffer * 2 + 1], interval);
                if (a.write && !hit) {
                    hit = boost::icl::intersects(sets[a.buffer * 2], interval);
                }
                hits += hit;
            }
            for (const DrawAccess& a : accesses) {
                sets[a.buffer * 2 + (a.write ? 1 : 0)] +=
                    Interval::right_open(a.offset, a.offset + a.size);
            }
        }
        for (Set& set : sets) {
            set.clear();
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * Draws);
}
BENCHMARK(BM_DrawBookkeepingIntervalSets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto r = reporter.Ratio("BM_Memcpy16M/real_time", "BM_StagedUpload16M/real_time");
        r.Valid()) {
        std::printf("staged upload throughput / memcpy throughput: %s (target >= 0.8)\n",
                    r.Text().c_str());
    }
    for (const char* variant : {"0", "1"}) {
        const std::string suffix = std::string{"/"} + variant;
        if (const auto r = reporter.CpuRatio("BM_DrawBookkeepingRuntime" + suffix,
                                             "BM_DrawBookkeepingIntervalSets" + suffix);
            r.Valid()) {
            std::printf("runtime bookkeeping time / interval sets time%s: %s (target <= 0.5)\n",
                        variant[0] == '1' ? ", a write advancing per draw" : "", r.Text().c_str());
        }
    }
    benchmark::Shutdown();
    return 0;
}
