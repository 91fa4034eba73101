#pragma once

// The render trace decides once per process whether it is on and where its log goes, so each
// scenario runs as its own ctest entry (VELMORA_TRACE_SCENARIO names it) and is skipped elsewhere.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "tests/support/temp_dir.h"

namespace TraceScenario {

inline bool Running(std::string_view name) {
    const char* scenario = std::getenv("VELMORA_TRACE_SCENARIO");
    return scenario != nullptr && name == scenario;
}

#define SCENARIO_OR_SKIP(name)                                                                     \
    if (!TraceScenario::Running(name)) {                                                           \
        GTEST_SKIP() << "runs as the ctest entry of scenario " << name;                            \
    }

// The trace's steady clock, moved by the test.
inline std::atomic<u64>& Now() {
    static std::atomic<u64> now{1'000'000'000};
    return now;
}
inline u64 ReadNow() {
    return Now().load();
}
inline void AdvanceMs(u64 ms) {
    Now() += ms * 1'000'000;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Works in a fresh folder, which also holds VELMORA_GPU_USER_DIR, for the test's lifetime.
class Folder {
public:
    Folder() : dir{"render-trace"}, previous{std::filesystem::current_path()} {
        std::filesystem::current_path(dir.path());
        setenv("VELMORA_GPU_USER_DIR", (dir.path() / "gpu_user").c_str(), 1);
    }
    ~Folder() {
        std::filesystem::current_path(previous);
    }
    const std::filesystem::path& path() const {
        return dir.path();
    }
    std::filesystem::path Log() const {
        return dir.path() / "gpu_user" / "render_trace.log";
    }

private:
    TestSupport::TempDir dir;
    std::filesystem::path previous;
};

} // namespace TraceScenario
