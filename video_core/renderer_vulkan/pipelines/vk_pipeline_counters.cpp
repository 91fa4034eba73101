/*
 * Gives the process-wide pipeline statistics their one definition each; all start at zero and are
 * atomic, so threads can add to them without a lock, and reports read each one on its own.
 */
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"

namespace Vulkan {

std::atomic<u32> g_velmoraport_pool_reuses{0};
std::atomic<u64> g_velmoraport_pipeline_driver_ns{0};
std::atomic<u64> g_velmoraport_pipeline_total_ns{0};
std::atomic<u64> g_velmoraport_pipelines_built{0};

std::atomic<u64> g_velmoraport_compile_ns{0};
std::atomic<u32> g_velmoraport_compiles{0};
std::atomic<u32> g_velmoraport_pending_draws{0};
std::atomic<u64> g_velmoraport_compile_wait_ns{0};
std::atomic<u64> g_velmoraport_snapshot_ns{0};
std::atomic<u64> g_velmoraport_guest_wait_ns{0};
std::atomic<u64> g_velmoraport_capture_ns{0};
std::atomic<u64> g_velmoraport_async_ns{0};

} // namespace Vulkan
