#pragma once

// What the pipelines under test reported to the render trace.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/diagnostics/render_trace_refs.h"

namespace Vulkan::RenderTrace {

struct Seen {
    std::vector<std::pair<u32, u64>> counts;
    std::vector<std::tuple<u32, std::string, bool>> anomalies;
};
Seen& Trace();

} // namespace Vulkan::RenderTrace
