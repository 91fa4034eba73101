#pragma once

// Reads what code under test reported to the process-wide render trace since a mark.

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

namespace RenderTraceReader {

using Vulkan::RenderTrace::Anomaly;
using Vulkan::RenderTrace::Counter;

inline std::deque<std::string> RecentEntries() {
    auto& state = Vulkan::RenderTrace::detail::GetState();
    std::scoped_lock lock{state.mutex};
    return state.recent_anomalies;
}

// Whether the anomaly holds the detail among its distinct details.
inline bool Recorded(Anomaly anomaly, const std::string& detail) {
    auto& state = Vulkan::RenderTrace::detail::GetState();
    std::scoped_lock lock{state.mutex};
    return state.anomaly_details[static_cast<std::size_t>(anomaly)].contains(detail);
}

// A stored descriptive text, read under the trace's lock.
inline std::string Stored(std::string Vulkan::RenderTrace::detail::State::*field) {
    auto& state = Vulkan::RenderTrace::detail::GetState();
    std::scoped_lock lock{state.mutex};
    return state.*field;
}

using Line = std::pair<std::string, std::string>;

// The log's lines from byte offset on, as (key, value); empty when no log is written.
inline std::vector<Line> LogLines(u64 offset = 0) {
    std::ifstream file{Vulkan::RenderTrace::detail::ResolveLogPath(), std::ios::binary};
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    std::vector<Line> lines;
    std::size_t at = offset;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t key_at = line.find(" ms] ");
        if (line.empty() || line[0] != '[' || key_at == std::string::npos) {
            continue;
        }
        const std::size_t value_at = line.find(' ', key_at + 5);
        lines.emplace_back(line.substr(key_at + 5, value_at - key_at - 5),
                           value_at == std::string::npos ? "" : line.substr(value_at + 1));
    }
    return lines;
}

class Mark {
public:
    Mark() {
        Reset();
    }

    void Reset() {
        auto& counters = Vulkan::RenderTrace::detail::GetState().counters;
        for (std::size_t i = 0; i < counters.size(); ++i) {
            base[i] = counters[i].load();
        }
        seen = RecentEntries();
        // The file's size rather than the trace's byte count: death-test children share the
        // open log and append to it too.
        std::error_code error;
        const auto size =
            std::filesystem::file_size(Vulkan::RenderTrace::detail::ResolveLogPath(), error);
        log_offset = error ? 0 : size;
    }

    // Log lines written since the mark.
    std::vector<Line> Lines() const {
        return LogLines(log_offset);
    }

    u64 Counted(Counter counter) const {
        const auto i = static_cast<std::size_t>(counter);
        return Vulkan::RenderTrace::detail::GetState().counters[i].load() - base[i];
    }

    // Counters that moved since the mark, in counter order, with the amount added.
    std::vector<std::pair<Counter, u64>> Counts() const {
        std::vector<std::pair<Counter, u64>> moved;
        for (std::size_t i = 0; i < base.size(); ++i) {
            const u64 amount = Counted(static_cast<Counter>(i));
            if (amount != 0) {
                moved.emplace_back(static_cast<Counter>(i), amount);
            }
        }
        return moved;
    }

    // Distinct anomaly entries that appeared since the mark, oldest first.
    std::vector<std::pair<Anomaly, std::string>> Anomalies() const {
        std::vector<std::pair<Anomaly, std::string>> fresh;
        for (const std::string& entry : RecentEntries()) {
            if (std::find(seen.begin(), seen.end(), entry) != seen.end()) {
                continue;
            }
            // "[HH:MM:SS] name detail"
            const std::size_t name_at = entry.find("] ") + 2;
            const std::size_t detail_at = entry.find(' ', name_at);
            const std::string name = entry.substr(name_at, detail_at - name_at);
            for (std::size_t i = 0; i < Vulkan::RenderTrace::AnomalyInfos.size(); ++i) {
                if (Vulkan::RenderTrace::AnomalyInfos[i].name == name) {
                    fresh.emplace_back(static_cast<Anomaly>(i), entry.substr(detail_at + 1));
                }
            }
        }
        return fresh;
    }

private:
    std::array<u64, Vulkan::RenderTrace::CounterCount> base{};
    std::deque<std::string> seen;
    u64 log_offset = 0;
};

// The mark a test suite resets in its set-up.
inline Mark& Since() {
    static Mark mark;
    return mark;
}

} // namespace RenderTraceReader
