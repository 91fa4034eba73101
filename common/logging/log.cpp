/*
 * Filters log messages by a level taken from the environment and prints the accepted ones to
 * stderr. The threshold is parsed on first use and then stays fixed for the process.
 */
#include "common/logging/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/switches.h"

namespace Common::Log {

namespace {
constexpr const char* kLevelNames[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};
// The position of each keyword is the numeric value of its Level, so the order must follow the
// enum; "error" is at index 4 and becomes level 4.
constexpr const char* kThresholdKeywords[] = {"trace",   "debug", "info",
                                              "warning", "error", "critical"};
} // namespace

Level ParseThreshold(const char* value) {
    if (value == nullptr) {
        return Level::warn;
    }
    for (int i = 0; i < 6; ++i) {
        // The match is exact and case-sensitive: "Info" is not recognised and falls back to warn.
        if (std::strcmp(value, kThresholdKeywords[i]) == 0) {
            return static_cast<Level>(i);
        }
    }
    return Level::warn;
}

Level threshold() {
    static const Level value = [] {
        const Level parsed = ParseThreshold(Common::Switches::Text("VELMORA_GPU_LOG"));
        // The first call also publishes the parsed level to fast_floor, so that variable holds its
        // initial value until threshold has run.
        Detail::fast_floor.store(static_cast<int>(parsed), std::memory_order_relaxed);
        return parsed;
    }();
    return value;
}

bool Detail::ShouldLogSlow(Level level) {
    return level >= threshold();
}

const char* LevelName(Level level) {
    return kLevelNames[static_cast<int>(level)];
}

void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, std::string&& message) {
    const char* slash = std::strrchr(file, '/');
    const char* file_name = slash ? slash + 1 : file;
    // One lock for all callers keeps lines from different threads from mixing.
    static std::mutex writer_mutex;
    std::scoped_lock lock{writer_mutex};
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %s\n", static_cast<int>(log_class.size()),
                 log_class.data(), LevelName(level), file_name, line, function, message.c_str());
}

} // namespace Common::Log
