#include "core/libraries/avplayer/avplayer_trace.h"

#include <string>

#include <fmt/format.h>

// Diagnostics of the overlay subsystem; absent until it is linked in.
namespace Vulkan::RenderTrace {
enum class Anomaly : u32;
void RecordAnomaly(Anomaly anomaly, const char* detail, bool capture) __attribute__((weak));
void Log(std::string_view event, std::string_view detail) __attribute__((weak));
} // namespace Vulkan::RenderTrace

namespace Libraries::AvPlayer {

void RecordAnomaly(MovieAnomaly anomaly, std::string_view detail) {
    if (Vulkan::RenderTrace::RecordAnomaly) {
        const std::string text{detail};
        Vulkan::RenderTrace::RecordAnomaly(static_cast<Vulkan::RenderTrace::Anomaly>(anomaly),
                                           text.c_str(), false);
    }
}

void TraceVideoStart(u32 width, u32 height, std::string_view codec) {
    if (Vulkan::RenderTrace::Log) {
        Vulkan::RenderTrace::Log("avplayer.video_start",
                                 fmt::format("{}x{} codec={}", width, height, codec));
    }
}

} // namespace Libraries::AvPlayer
