#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"

namespace Vulkan {

// Process-wide pipeline-cache counters, read (and some reset) by the statistics reports.

// Capture tasks that got a recycled set of translation pools.
extern std::atomic<u32> g_velmoraport_pool_reuses;

// Graphics pipelines: driver creation time, construction time and pipelines made.
extern std::atomic<u64> g_velmoraport_pipeline_driver_ns;
extern std::atomic<u64> g_velmoraport_pipeline_total_ns;
extern std::atomic<u64> g_velmoraport_pipelines_built;

// Lookups and compilations: time and count of synchronous builds, draws dropped while a
// pipeline or shader was not ready, and where asynchronous work spent its time.
extern std::atomic<u64> g_velmoraport_compile_ns;
extern std::atomic<u32> g_velmoraport_compiles;
extern std::atomic<u32> g_velmoraport_pending_draws;
extern std::atomic<u64> g_velmoraport_compile_wait_ns;
extern std::atomic<u64> g_velmoraport_snapshot_ns;
extern std::atomic<u64> g_velmoraport_guest_wait_ns;
extern std::atomic<u64> g_velmoraport_capture_ns;
extern std::atomic<u64> g_velmoraport_async_ns;

// Nanoseconds from `start` to now, for the counters above.
inline u64 NanosSince(std::chrono::steady_clock::time_point start) {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

} // namespace Vulkan
