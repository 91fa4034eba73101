#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog::level {
enum level_enum : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5 };
}

namespace Common::Log {

using Level = spdlog::level::level_enum;

namespace Detail {
// Copy of the threshold for the inline fast path. It stays 0 (everything passes to the slow
// check) until the threshold has been read, so a dropped level costs one load and one compare.
inline std::atomic<int> fast_floor{0};

bool ShouldLogSlow(Level level);

// Log classes are written as tokens at the logging sites; '_' stands for the '.' of a dotted
// class ("Render_Vulkan" logs as "Render.Vulkan").
template <std::size_t N>
struct ClassName {
    char text[N]{};
    consteval ClassName(const char (&token)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = token[i] == '_' ? '.' : token[i];
        }
    }
};

template <ClassName name>
constexpr std::string_view ClassView() {
    return {name.text, sizeof(name.text) - 1};
}
} // namespace Detail

// The process-wide threshold, read once from VELMORA_GPU_LOG on first use.
Level threshold();

inline bool ShouldLog(Level level) {
    if (static_cast<int>(level) < Detail::fast_floor.load(std::memory_order_relaxed)) {
        return false;
    }
    return Detail::ShouldLogSlow(level);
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

#define VELMORA_LOG_CLASS(token)                                                               \
    (::Common::Log::Detail::ClassView<::Common::Log::Detail::ClassName{#token}>())

#define LOG_TRACE(log_class, ...)                                                              \
    VELMORA_LOG(VELMORA_LOG_CLASS(log_class), ::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...)                                                              \
    VELMORA_LOG(VELMORA_LOG_CLASS(log_class), ::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...)                                                               \
    VELMORA_LOG(VELMORA_LOG_CLASS(log_class), ::spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...)                                                            \
    VELMORA_LOG(VELMORA_LOG_CLASS(log_class), ::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(log_class, ...)                                                              \
    VELMORA_LOG(VELMORA_LOG_CLASS(log_class), ::spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...)                                                           \
    VELMORA_LOG(VELMORA_LOG_CLASS(log_class), ::spdlog::level::critical, __VA_ARGS__)
