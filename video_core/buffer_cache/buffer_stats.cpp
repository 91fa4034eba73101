/*
 * Counts buffer traffic per guest region and turns it into a text report of per-second rates.
 * Callers add to the record RegionOf picks, while AccountCall decides when Report runs and passes
 * hot window addresses on to NoteHotWindow. Report empties the region map and the reuse buckets
 * but keeps the page-to-frame map, so a reuse distance can span two reports.
 */
#include "video_core/buffer_cache/buffer_stats.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "common/switches.h"

namespace VideoCore {

namespace {

constexpr u64 kHotWindowKey = 260;
constexpr u64 kHotKeyBit = u64{1} << 40;
constexpr u64 kHotPageBits = 16;
constexpr u64 kReportEvery = 4096;
constexpr double kReportSeconds = 5.0;

// Needs a distance of at least 1, as 0 would wrap around; NoteHotWindow meets this by skipping
// equal frames. A distance of 3 lands in bucket 2, 7 in bucket 4 and 12 in bucket 5.
u64 BucketOf(u64 distance) {
    if (distance <= 4) {
        return distance - 1;
    }
    if (distance <= 8) {
        return 4;
    }
    return distance <= 16 ? 5 : 6;
}

} // namespace

bool BufferStats::Enabled() {
    static const bool enabled = Common::Switches::Flag("VELMORA_BUFFER_STATS");
    return enabled;
}

BufferStats& BufferStats::Get() {
    static BufferStats stats;
    return stats;
}

u64 BufferStats::RegionKey(VAddr address) {
    // 0x1041234567 >> 28 is 260, so its key is 0x10412 with bit 40 set. That bit keeps the two
    // kinds of key apart and lets Report rebuild the base address with the right shift.
    if ((address >> 28) == kHotWindowKey) {
        return (address >> 20) | kHotKeyBit;
    }
    return address >> 28;
}

std::string BufferStats::AccountCall(VAddr address, u64 size, u64 frame, Clock::time_point now) {
    std::string report;
    if (++calls % kReportEvery == 0) {
        const double seconds = std::chrono::duration<double>(now - last_report).count();
        if (seconds >= kReportSeconds) {
            report = Report(seconds);
            last_report = now;
        }
    }
    if ((address >> 28) == kHotWindowKey) {
        NoteHotWindow(address, size, frame);
    }
    return report;
}

void BufferStats::NoteHotWindow(VAddr address, u64 size, u64 frame) {
    const u64 first = address >> kHotPageBits;
    const u64 last = (address + std::max<u64>(size, 1) - 1) >> kHotPageBits;
    for (u64 page = first; page <= last; ++page) {
        const auto it = hot_pages.find(page);
        if (it == hot_pages.end()) {
            hot_pages.emplace(page, frame);
            continue;
        }
        if (it->second != frame) {
            ++reuse[BucketOf(frame - it->second)];
            it.value() = frame;
        }
    }
}

std::string BufferStats::Report(double seconds) {
    std::string text = fmt::sprintf(
        "Buffer stats (%.1f s, per second): region, stream copies/bytes, arena bindings, "
        "re-uploaded bytes\n",
        seconds);
    text += fmt::sprintf("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu "
                         "%llu %llu %llu %llu %llu %llu\n",
                         reuse[0], reuse[1], reuse[2], reuse[3], reuse[4], reuse[5], reuse[6]);
    reuse.fill(0);
    for (const auto& [key, region] : regions) {
        const bool hot = (key & kHotKeyBit) != 0;
        // Over 5 s a hot region needs 5,000,000 streamed and uploaded bytes to be listed; a
        // quieter one is dropped by the clear below.
        if (hot && static_cast<double>(region.stream_bytes + region.upload_bytes) <
                       1'000'000.0 * seconds) {
            continue;
        }
        const u64 base = hot ? (key & ~kHotKeyBit) << 20 : key << 28;
        text += fmt::sprintf(
            "  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB uploads\n",
            base, region.copies / seconds, region.stream_bytes / seconds / 1e6,
            region.arena_bindings / seconds, region.arena_bytes / seconds / 1e6,
            region.upload_bytes / seconds / 1e6);
    }
    regions.clear();
    return text;
}

} // namespace VideoCore
