#pragma once

#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

namespace Libraries::AvPlayer {

// Reports a movie-player failure to the render trace: counted, and asking for a capture.
void RecordAnomaly(Vulkan::RenderTrace::Anomaly anomaly, std::string_view detail);
void TraceVideoStart(u32 width, u32 height, std::string_view codec);

} // namespace Libraries::AvPlayer
