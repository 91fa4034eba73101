// (a) A draw's buffer lookups: 8 ObtainBuffer calls of uploaded 32-64 KiB ranges against a
// memcpy of their bytes; target at most 0.1 of its time. (b) Re-writing 16 MiB of guest memory
// and obtaining it until the arena holds it, against a memcpy of 16 MiB; target at least 0.3 of
// its throughput.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/shim/base/runtime_imports.h"
#include "ratio_reporter.h"
#include "runtime/core/memory.h"
#include "tests/support/guest_memory.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "vulkan_device.h"

namespace {

// Measures buffer-cache lookups and uploads against plain memcpy of the same amounts of data. One
// Cache, built on first use, serves both cache benchmarks and the draw memcpy; its 32 MiB guest
// arena holds the draw ranges from 4 MiB and the rewritten region from 8 MiB to 24 MiB, so the two
// never touch. Guest memory has to be started before the Cache is made, and the arena mapped
// before its addresses are used. After the run, main prints the two ratios, each only if it is
// valid.
constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 kArena = 32 * MiB;
constexpr u64 kRewrite = 16 * MiB;
// The eight sizes add up to 380 KiB. None may exceed 64 KiB, the size of the memcpy target, or the
// 128 KiB step of DrawRange, or the ranges would overlap.
constexpr u32 kDrawSizes[8] = {32 * KiB, 40 * KiB, 48 * KiB, 56 * KiB,
                               64 * KiB, 36 * KiB, 44 * KiB, 60 * KiB};

// The runtime's guest memory and fault chain with a buffer cache answering the faults; the
// benchmark thread is the GPU-side thread.
struct Cache {
    std::unique_ptr<Vulkan::Rasterizer> rasterizer = std::make_unique<Vulkan::Rasterizer>();
    // Members are built in declaration order: runtime takes the scheduler, and texture_cache takes
    // both.
    Vulkan::Scheduler scheduler{Bench::Device(), true};
    Vulkan::Runtime runtime{Bench::Device(), scheduler};
    VideoCore::TextureCache texture_cache{Bench::Device(), scheduler, runtime, nullptr, nullptr};
    AmdGpu::Corvane corvane;
    std::unique_ptr<VideoCore::BufferCache> cache;
    u64 base = 0;

    // Registers the constructing thread as the GPU-side thread, so the first call of Get must come
    // from the thread that runs the benchmarks.
    Cache() {
        s64 offset = -1;
        // The allocation writes the offset that the mapping below needs, so the two calls cannot
        // change places.
        memory::direct_allocate(0, static_cast<s64>(memory::pool_size()), kArena, 0, 0, &offset);
        memory::direct_map(&base, kArena, memory::kProtCpuRead | memory::kProtCpuWrite, 0, offset,
                           kArena);
        cache = std::make_unique<VideoCore::BufferCache>(
            Bench::Device(), scheduler, runtime, &corvane, texture_cache,
            rasterizer->GetPageManager());
        rasterizer->AttachBufferCache(cache.get(), runtime, scheduler);
        rasterizer->SetGpuSideThreads(std::this_thread::get_id(), {});
    }
};

Cache& Get() {
    static Cache* cache = [] {
        TestSupport::StartGuestMemory();
        // Allocated with new and not deleted, so no destructor of the cache or its Vulkan objects
        // runs at exit.
        return new Cache;
    }();
    return *cache;
}

// For i = 7 the range starts 4 MiB + 896 KiB into the arena and ends 60 KiB later, well below the
// 8 MiB where the rewritten region begins.
VAddr DrawRange(const Cache& c, int i) {
    return c.base + 4 * MiB + static_cast<u64>(i) * 128 * KiB;
}

void BM_DrawLookups(benchmark::State& state) {
    Cache& c = Get();
    // Obtaining the ranges once and finishing that work before timing keeps the first uploads out
    // of the measured lookups.
    for (int i = 0; i < 8; ++i) {
        c.cache->ObtainBuffer(DrawRange(c, i), kDrawSizes[i], false);
    }
    c.scheduler.Finish();
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) {
            benchmark::DoNotOptimize(c.cache->ObtainBuffer(DrawRange(c, i), kDrawSizes[i], false));
        }
    }
    c.scheduler.Finish();
}
BENCHMARK(BM_DrawLookups);

void BM_DrawBytesMemcpy(benchmark::State& state) {
    Cache& c = Get();
    std::vector<u8> target(64 * KiB);
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) {
            std::memcpy(target.data(), reinterpret_cast<const void*>(DrawRange(c, i)),
                        kDrawSizes[i]);
            // The copied bytes are not read, so without this the compiler could drop the copies.
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(BM_DrawBytesMemcpy);

void BM_RewriteAndObtain(benchmark::State& state) {
    Cache& c = Get();
    auto* guest = reinterpret_cast<u8*>(c.base + 8 * MiB);
    u8 value = 0;
    for (auto _ : state) {
        // The fill value changes with each pass; after 255 the u8 wraps to 0, which still differs
        // from the pass before.
        std::memset(guest, ++value, kRewrite);
        c.cache->ObtainBuffer(c.base + 8 * MiB, kRewrite, false);
        // Inside the timed loop, unlike in BM_DrawLookups, so that completing the upload counts
        // towards the result.
        c.scheduler.Finish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRewrite));
}
BENCHMARK(BM_RewriteAndObtain)->Unit(benchmark::kMillisecond);

void BM_RewriteMemcpy(benchmark::State& state) {
    std::vector<u8> source(kRewrite, 1);
    std::vector<u8> target(kRewrite);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kRewrite);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRewrite));
}
BENCHMARK(BM_RewriteMemcpy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto ratio = reporter.Ratio("BM_DrawLookups", "BM_DrawBytesMemcpy"); ratio.Valid()) {
        std::printf("draw lookups / memcpy of their bytes: %s (target <= 0.1x)\n",
                    ratio.Text("%.3f", "x").c_str());
    }
    // The operands are swapped because throughput is the inverse of time: 2 ms for the memcpy and
    // 5 ms for the re-write give 0.40x.
    if (const auto ratio = reporter.Ratio("BM_RewriteMemcpy", "BM_RewriteAndObtain");
        ratio.Valid()) {
        std::printf("16 MiB re-write and obtain throughput / memcpy: %s (target >= 0.3x)\n",
                    ratio.Text("%.2f", "x").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
