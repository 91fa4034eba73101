// One tracked write fault (store, fault, unwatch, retried store, re-watch by an upload pass)
// against the bare round trip: a SIGSEGV handler that mprotects the page back and a loop that
// protects it again. The tracked road should cost at most 1.5 times the bare one.
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "gpu/shim/base/runtime_imports.h"
#include "ratio_reporter.h"
#include "runtime/core/memory.h"
#include "tests/support/guest_memory.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

namespace {

constexpr u64 kPage = 4096;

// Guest memory and the fault chain as the runtime sets them up, with a tracker whose write
// fault handler marks the page CPU-modified.
struct TrackedPage {
    Vulkan::Rasterizer rasterizer;
    VideoCore::MemoryTracker tracker{rasterizer.GetPageManager(),
                                     VideoCore::TrackerConfig{TestSupport::SteadyNs, false, false}};
    u64 guest = 0;

    TrackedPage() {
        rasterizer.SetFaultHandlers(
            [this](VAddr address, bool) {
                tracker.MarkRegionAsCpuModified(address & ~(kPage - 1), kPage);
                return true;
            },
            {});
    }
};

TrackedPage& Tracked() {
    static TrackedPage* page = [] {
        TestSupport::StartGuestMemory();
        auto* p = new TrackedPage;
        memory::map_flexible(&p->guest, memory::kGranule, memory::kProtCpuRead |
                                                              memory::kProtCpuWrite, 0);
        return p;
    }();
    return *page;
}

void BM_TrackedWriteFault(benchmark::State& state) {
    TrackedPage& page = Tracked();
    auto* word = reinterpret_cast<volatile u64*>(page.guest);
    u64 value = 0;
    for (auto _ : state) {
        page.tracker.ForEachUploadRange(page.guest, kPage, false, [](VAddr, u64) {}, [] {});
        *word = ++value;
    }
    if (*word != value) {
        state.SkipWithError("the retried store did not land");
    }
}
BENCHMARK(BM_TrackedWriteFault);

void* g_bare_page = nullptr;

void BareHandler(int, siginfo_t*, void*) {
    mprotect(g_bare_page, kPage, PROT_READ | PROT_WRITE);
}

void BM_BareFault(benchmark::State& state) {
    g_bare_page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction bare {};
    struct sigaction previous {};
    bare.sa_sigaction = BareHandler;
    bare.sa_flags = SA_SIGINFO;
    sigemptyset(&bare.sa_mask);
    sigaction(SIGSEGV, &bare, &previous);
    auto* word = static_cast<volatile u64*>(g_bare_page);
    u64 value = 0;
    for (auto _ : state) {
        mprotect(g_bare_page, kPage, PROT_READ);
        *word = ++value;
    }
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(g_bare_page, kPage);
}
BENCHMARK(BM_BareFault);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto ratio = reporter.Ratio("BM_TrackedWriteFault", "BM_BareFault"); ratio.Valid()) {
        std::printf("tracked write fault / bare fault round trip: %s (target <= 1.5x)\n",
                    ratio.Text("%.2f", "x").c_str());
    }
    benchmark::Shutdown();
    return 0;
}
