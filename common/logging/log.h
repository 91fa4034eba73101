#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog::level {
enum level_enum : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5 };
}

namespace Common::Log {

using Level = spdlog::level::level_enum;

// The process-wide threshold, read once from VELMORA_GPU_LOG.
Level Threshold();

inline bool ShouldLog(Level level) {
    static const Level threshold = Threshold();
    return level >= threshold;
}

// Writes one finished line; the caller has already tested the threshold.
void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, std::string&& message);

// Parses a VELMORA_GPU_LOG value; anything unrecognised (or null) means warning.
Level ParseThreshold(const char* value);

const char* LevelName(Level level);

} // namespace Common::Log

#define VELMORA_LOG(log_class, level, ...)                                                     \
    do {                                                                                       \
        if (::Common::Log::ShouldLog(level)) {                                                 \
            ::Common::Log::Write(log_class, level, __FILE__, __LINE__, __func__,               \
                                 ::fmt::format(__VA_ARGS__));                                  \
        }                                                                                      \
    } while (0)

#define LOG_TRACE(log_class, ...) VELMORA_LOG(#log_class, ::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) VELMORA_LOG(#log_class, ::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...) VELMORA_LOG(#log_class, ::spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) VELMORA_LOG(#log_class, ::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) VELMORA_LOG(#log_class, ::spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...)                                                           \
    VELMORA_LOG(#log_class, ::spdlog::level::critical, __VA_ARGS__)
