#pragma once

#include <array>
#include <mutex>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// Profile of the scheduler's waits by call site, printed with the frame statistics.
class WaitDiagnostics {
public:
    struct Entry {
        std::string_view site;
        u32 line = 0;
        u32 calls = 0;
        u64 cpu_submit = 0;
        u64 wait = 0;
        u64 max_wait = 0;
    };
    static constexpr std::size_t NumEntries = 64;

    // VELMORA_PERF_DIAG beginning with '1', read once.
    static bool Enabled();
    static WaitDiagnostics& Get();

    void Add(std::string_view site, u32 line, u64 cpu_submit_ns, u64 wait_ns);
    // Prints and clears the table; nothing when not enabled.
    static void Report();

    // Copies and clears the table (what Report prints, in the same order).
    std::array<Entry, NumEntries> TakeSorted();

private:
    std::mutex mutex;
    std::array<Entry, NumEntries> entries{};
};

} // namespace Vulkan
