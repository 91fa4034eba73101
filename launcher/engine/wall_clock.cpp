/*
 * Formats wall-clock times by cutting them to whole seconds, splitting them into local or UTC
 * calendar fields and handing those to strftime.
 */
#include "launcher/engine/wall_clock.h"

#include <ctime>

namespace Launcher {

namespace {

std::string format(const std::tm& parts, const char* pattern) {
    char text[64];
    const std::size_t length = std::strftime(text, sizeof(text), pattern, &parts);
    return {text, length};
}

std::time_t seconds(WallTime time) {
    // Floors first because to_time_t may round or truncate: 23:59:59.9 stays 23:59:59.
    return std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(time));
}

} // namespace

WallTime systemNow() {
    return std::chrono::system_clock::now();
}

std::string localStamp(WallTime time) {
    const std::time_t t = seconds(time);
    // localtime_r is not required to read the time zone setting, hence the tzset before it.
    std::tm parts{};
    ::tzset();
    ::localtime_r(&t, &parts);
    return format(parts, "%Y%m%d-%H%M%S");
}

std::string utcIso8601(WallTime time) {
    const std::time_t t = seconds(time);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    return format(parts, "%Y-%m-%dT%H:%M:%SZ");
}

} // namespace Launcher
