/*
 * Forwards movie-player failures and video starts to the render trace.
 */
#include "core/libraries/avplayer/avplayer_trace.h"

#include <fmt/format.h>

namespace Libraries::AvPlayer {

void RecordAnomaly(Vulkan::RenderTrace::Anomaly anomaly, std::string_view detail) {
    Vulkan::RenderTrace::Count(Vulkan::RenderTrace::Counter::AvplayerError, 1);
    Vulkan::RenderTrace::RecordAnomaly(anomaly, detail, true);
}

void TraceVideoStart(u32 width, u32 height, std::string_view codec) {
    // The text is passed as a callable that yields, for example, "1920x1080 codec=h264".
    Vulkan::RenderTrace::Log("avplayer.video_start",
                             [&] { return fmt::format("{}x{} codec={}", width, height, codec); });
}

} // namespace Libraries::AvPlayer
