#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>

#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/vk_staging_buffer_pool.h"

namespace VideoCore {

// Why pending image readbacks are settled.
enum class ReadbackSource : u8 {
    Unknown,
    BufferObtain,
    BufferForImage,
    BufferUpload,
    CpuWrite,
    CpuRead,
    ImageDownload,
    GpuPartialWrite,
    ImageRefresh,
    CacheCleanup,
    ImageFree,
};
constexpr std::size_t NumReadbackSources = 11;

// "cpu-write" and the others; "unknown" for a value out of range.
const char* ReadbackSourceName(ReadbackSource source);

// Resolves per source, counted while wait diagnostics are on.
class ReadbackSourceStats {
public:
    void Count(ReadbackSource source, u64 bytes, bool waited, u64 wait_ns);
    // Prints the sources with hits and clears every counter.
    void Report(std::FILE* out);

private:
    struct Record {
        std::atomic<u64> hits{0};
        std::atomic<u64> waits{0};
        std::atomic<u64> wait_ns{0};
        std::atomic<u64> max_wait_ns{0};
        std::atomic<u64> bytes{0};
    };
    std::array<Record, NumReadbackSources> records;
};

// Image downloads whose bytes reach guest memory once the GPU passed their tick, oldest first.
struct ReadbackQueue {
    static constexpr u64 MaxEntries = 64;
    static constexpr u64 MaxPendingBytes = u64{64} << 20;
    // Pending readbacks this small may let a CPU write to their pages' other bytes go on.
    static constexpr u64 ByteRuleLimit = 0x10000;

    struct Entry {
        VAddr address = 0;
        u64 size = 0;
        u64 tick = 0;
        Vulkan::StagingBufferRef staging{};
        bool active = true;
        bool watched = true;
    };

    // The entry's range widened to whole 4 KiB pages meets [address, address + size).
    static bool Overlaps(const Entry& entry, VAddr address, u64 size);
    static bool BytesOverlap(const Entry& entry, VAddr address, u64 size);
    // The tick of the last active, watched entry that overlaps the range; 0 for none.
    u64 WaitTick(VAddr address, u64 size) const;
    // Whether a download of size bytes may join the queue without exceeding its budget.
    bool HasRoom(u64 size) const;
    void Push(const Entry& entry);

    // Removes, oldest first, every entry whose tick reached(tick) confirms, stopping at the
    // first it does not; retire(entry) runs for each just before it goes.
    template <typename Reached, typename Retire>
    void RetireDone(Reached&& reached, Retire&& retire) {
        while (!entries.empty() && reached(entries.front().tick)) {
            retire(entries.front());
            pending_bytes -= entries.front().size;
            entries.pop_front();
        }
        has_pending.store(pending_bytes != 0, std::memory_order_release);
    }

    // The byte rule of a CPU write under stale readback: small watched entries that share a
    // page with the write but none of its bytes stop being waited for; unwatch(entry) lifts
    // each one's watch.
    template <typename Unwatch>
    void ReleaseForWrite(VAddr address, u64 size, Unwatch&& unwatch) {
        for (Entry& entry : entries) {
            if (entry.active && entry.watched && entry.size <= ByteRuleLimit &&
                Overlaps(entry, address, size) && !BytesOverlap(entry, address, size)) {
                unwatch(entry);
                entry.watched = false;
                ++byte_rule_writes;
            }
        }
    }

    std::deque<Entry> entries;
    u64 pending_bytes = 0;
    std::atomic<bool> has_pending{false};
    u64 queued = 0;
    u64 completed = 0;
    u64 budget_waits = 0;
    u64 canceled = 0;
    u64 peak_bytes = 0;
    u64 byte_rule_writes = 0;
};

} // namespace VideoCore
