// The GPU library asks for regions on nearly every mirrored access: the per-thread cache must
// answer them well below the cost of the locked table search. Compare the two in one run.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "runtime/core/memory.h"

namespace {

u64 mapped_region() {
    static u64 address = [] {
        runtime_memory_reserve();
        u64 where = 0;
        for (int i = 0; i < 64; ++i) { // a table of realistic size
            where = 0;
            memory::map_flexible(&where, memory::kGranule, 3, 0);
        }
        return where;
    }();
    return address;
}

void RegionQuery(benchmark::State& state) {
    const u64 address = mapped_region();
    runtime_disabled_optimizations = static_cast<u64>(state.range(0));
    u64 start = 0, end = 0;
    int mapped = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runtime_memory_region(address + 64, &start, &end, &mapped));
    }
    runtime_disabled_optimizations = 0;
}
BENCHMARK(RegionQuery)->Arg(0)->Arg(1)->ArgNames({"cache_off"});

void LowHeapAllocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = velmoraport_low_malloc(static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(p);
        velmoraport_low_free(p);
    }
}
BENCHMARK(LowHeapAllocFree)->Arg(64)->Arg(4096);

void HostAllocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(HostAllocFree)->Arg(64)->Arg(4096);

} // namespace
