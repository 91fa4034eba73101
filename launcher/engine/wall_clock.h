#pragma once

// The wall-clock time the launcher stamps its session folders and reports with. The engine reads
// it through one replaceable function, so tests can set the time.

#include <chrono>
#include <functional>
#include <string>

namespace Launcher {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

WallTime systemNow();

// "yyyyMMdd-HHmmss" in the local time zone.
std::string localStamp(WallTime time);

// ISO 8601 in UTC to the second, for example "2026-12-15T23:59:00Z".
std::string utcIso8601(WallTime time);

} // namespace Launcher
