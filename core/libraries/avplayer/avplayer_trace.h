#pragma once

#include <string_view>

#include "common/types.h"

namespace Libraries::AvPlayer {

// The movie player's anomalies, numbered as the render trace lists them.
enum class MovieAnomaly : u32 {
    VideoOpenFail = 0,
    DemuxFail = 1,
    SwsFail = 2,
    SendPacketFail = 3,
    ReceiveFrameFail = 4,
};

// Both do nothing while the render trace is not linked in.
void RecordAnomaly(MovieAnomaly anomaly, std::string_view detail);
void TraceVideoStart(u32 width, u32 height, std::string_view codec);

} // namespace Libraries::AvPlayer
