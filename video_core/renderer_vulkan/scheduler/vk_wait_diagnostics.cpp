/*
 * Adds up the time spent in scheduler waits per call site, in a fixed table guarded by a mutex.
 * Add files a wait under its site and line; Report takes the table, which empties it, and prints
 * the used entries with the costliest first.
 */
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"

#include <algorithm>
#include <cstdio>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/switches.h"

namespace Vulkan {

bool WaitDiagnostics::Enabled() {
    static const bool enabled = Common::Switches::Flag("VELMORA_PERF_DIAG");
    return enabled;
}

WaitDiagnostics& WaitDiagnostics::Get() {
    static WaitDiagnostics instance;
    return instance;
}

void WaitDiagnostics::Add(std::string_view site, u32 line, u64 cpu_submit_ns, u64 wait_ns) {
    std::scoped_lock lock{mutex};
    Entry* entry = nullptr;
    // Slots fill from the front, so the first one with no calls ends the search. The last of the
    // 64 collects the waits of further sites once 63 are taken.
    for (std::size_t i = 0; i + 1 < NumEntries; ++i) {
        Entry& candidate = entries[i];
        if (candidate.calls == 0 || (candidate.site == site && candidate.line == line)) {
            entry = &candidate;
            // The view is stored, not a copy of its text, so the text must outlive the table.
            entry->site = site;
            entry->line = line;
            break;
        }
    }
    if (entry == nullptr) {
        entry = &entries.back();
        entry->site = "other wait sites";
    }
    ++entry->calls;
    entry->cpu_submit += cpu_submit_ns;
    entry->wait += wait_ns;
    entry->max_wait = std::max(entry->max_wait, wait_ns);
}

std::array<WaitDiagnostics::Entry, WaitDiagnostics::NumEntries> WaitDiagnostics::TakeSorted() {
    std::array<Entry, NumEntries> copy;
    {
        // The lock covers the copy and the clearing but not the sort, which would hold up Add.
        std::scoped_lock lock{mutex};
        copy = entries;
        entries = {};
    }
    std::stable_sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) {
        return a.cpu_submit + a.wait > b.cpu_submit + b.wait;
    });
    return copy;
}

void WaitDiagnostics::Report() {
    if (!Enabled()) {
        return;
    }
    for (const Entry& entry : Get().TakeSorted()) {
        if (entry.calls == 0) {
            continue;
        }
        std::string_view file = entry.site;
        if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
            file.remove_prefix(slash + 1);
        }
        // A string_view need not end in a null, hence the explicit length. Times are kept in
        // nanoseconds; 1e6 makes them milliseconds.
        std::printf("Wait profile: %.*s:%u; %u calls, CPU submit %.3f ms, semaphore wait %.3f "
                    "ms, max wait %.3f ms\n",
                    static_cast<int>(file.size()), file.data(), entry.line, entry.calls,
                    static_cast<double>(entry.cpu_submit) / 1e6,
                    static_cast<double>(entry.wait) / 1e6,
                    static_cast<double>(entry.max_wait) / 1e6);
    }
    std::fflush(stdout);
}

} // namespace Vulkan
