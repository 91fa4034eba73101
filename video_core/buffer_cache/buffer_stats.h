#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>

#include <tsl/robin_map.h>

#include "common/types.h"

namespace VideoCore {

// Where the buffer cache's traffic goes, per guest region (VELMORA_BUFFER_STATS).
class BufferStats {
public:
    using Clock = std::chrono::steady_clock;

    struct Region {
        u64 copies = 0;
        u64 stream_bytes = 0;
        u64 arena_bindings = 0;
        u64 arena_bytes = 0;
        u64 upload_bytes = 0;
    };

    // VELMORA_BUFFER_STATS whose first character is '1', read once.
    static bool Enabled();
    // The process's statistics, made on first use.
    static BufferStats& Get();

    // 256 MiB regions, 1 MiB ones (bit 40 set) inside the hot window.
    static u64 RegionKey(VAddr address);

    explicit BufferStats(Clock::time_point start = Clock::now()) : last_report{start} {}

    // One ObtainBuffer call: the report text when one is due (every 4096th call, 5 s apart),
    // and the hot window's reuse distances of the range's 64 KiB pages.
    std::string AccountCall(VAddr address, u64 size, u64 frame, Clock::time_point now);
    Region& RegionOf(VAddr address) {
        return regions[RegionKey(address)];
    }
    const std::array<u64, 7>& ReuseBuckets() const {
        return reuse;
    }
    std::string Report(double seconds);

private:
    void NoteHotWindow(VAddr address, u64 size, u64 frame);

    std::map<u64, Region> regions;
    tsl::robin_map<u64, u64> hot_pages; // 64 KiB page -> frame of its last use
    std::array<u64, 7> reuse{};
    Clock::time_point last_report;
    u64 calls = 0;
};

} // namespace VideoCore
