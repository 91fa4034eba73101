#pragma once

#include <atomic>

#include "common/types.h"

namespace Vulkan {

// Process-wide pipeline-cache counters, read (and some reset) by the statistics reports.

// Capture tasks that got a recycled set of translation pools.
extern std::atomic<u32> g_velmoraport_pool_reuses;

} // namespace Vulkan
