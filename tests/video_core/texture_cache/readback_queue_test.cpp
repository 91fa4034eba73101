/*
 * Checks a queue of pending readbacks and the counters kept per readback source. Entries go in
 * through Push with an address, a size and a tick; the tests then ask which tick to wait for,
 * retire finished entries from the front, and drop watches on behalf of writes. Ticks are plain
 * numbers and completion is a lambda, so no GPU work is needed. Some tests edit flags and byte
 * totals directly to reach a state in one step.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/readback_queue.h"

namespace {

using VideoCore::ReadbackQueue;
using VideoCore::ReadbackSource;

constexpr VAddr kPage = 0x7000100000;

// Leaves the flags alone: the tests rely on a pushed entry being both active and watched.
ReadbackQueue::Entry At(VAddr address, u64 size, u64 tick) {
    return {.address = address, .size = size, .tick = tick};
}

TEST(ReadbackQueue, OverlapIsByWholePagesAndNeverForAnEmptyRequest) {
    const ReadbackQueue::Entry entry = At(kPage + 0x100, 0x200, 1);
    struct Case {
        VAddr address;
        u64 size;
        bool overlaps;
        bool bytes;
    };
    // The entry covers bytes 0x100 to 0x2FF of one 0x1000-byte page. A request at 0xFF8 shares
    // that page but no byte, while 16 bytes at 0x2F8 share the last 8.
    const Case cases[] = {
        {kPage + 0x100, 0, false, false},     {kPage, 8, true, false},
        {kPage + 0xFF8, 8, true, false},      {kPage + 0x1000, 8, false, false},
        {kPage - 8, 8, false, false},         {kPage + 0x2F8, 16, true, true},
        {kPage - 0x1000, 0x3000, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadbackQueue::Overlaps(entry, c.address, c.size), c.overlaps)
            << std::hex << c.address << " " << c.size;
        EXPECT_EQ(ReadbackQueue::BytesOverlap(entry, c.address, c.size), c.bytes)
            << std::hex << c.address << " " << c.size;
    }
}

TEST(ReadbackQueue, WaitsForTheLastWatchedActiveOverlap) {
    ReadbackQueue queue;
    queue.Push(At(kPage, 0x1000, 3));
    queue.Push(At(kPage + 0x800, 0x1000, 5));
    queue.Push(At(kPage + 0x10000, 0x1000, 9));
    // Entry 1 starts at 0x800, past the requested bytes 8 to 15, but shares their page, so its
    // tick 5 wins over 3.
    EXPECT_EQ(queue.WaitTick(kPage + 8, 8), 5u);
    queue.entries[1].watched = false;
    EXPECT_EQ(queue.WaitTick(kPage + 8, 8), 3u);
    queue.entries[0].active = false;
    EXPECT_EQ(queue.WaitTick(kPage + 8, 8), 0u);
    // The entry at this address is still watched and active with tick 9; only the zero size makes
    // the answer 0.
    EXPECT_EQ(queue.WaitTick(kPage + 0x10000, 0), 0u);
}

TEST(ReadbackQueue, RetiresInOrderAndStopsAtTheFirstUnfinished) {
    ReadbackQueue queue;
    queue.Push(At(kPage, 0x1000, 2));
    queue.Push(At(kPage + 0x1000, 0x2000, 7));
    queue.Push(At(kPage + 0x3000, 0x1000, 4)); // done, but behind tick 7
    EXPECT_TRUE(queue.has_pending);
    EXPECT_EQ(queue.pending_bytes, 0x4000u);

    std::vector<u64> retired;
    const auto retire = [&](const ReadbackQueue::Entry& e) { retired.push_back(e.tick); };
    queue.RetireDone([](u64 tick) { return tick <= 5; }, retire);
    EXPECT_EQ(retired, std::vector<u64>{2});
    EXPECT_EQ(queue.pending_bytes, 0x3000u);
    EXPECT_TRUE(queue.has_pending);

    // A canceled entry still holds its bytes until it retires.
    queue.entries.front().active = false;
    // The canceled entry still reaches the callback, so tick 7 is listed between 2 and 4.
    queue.RetireDone([](u64 tick) { return tick <= 9; }, retire);
    EXPECT_EQ(retired, (std::vector<u64>{2, 7, 4}));
    EXPECT_EQ(queue.pending_bytes, 0u);
    EXPECT_FALSE(queue.has_pending);
    EXPECT_EQ(queue.queued, 3u);
    EXPECT_EQ(queue.peak_bytes, 0x4000u);
}

TEST(ReadbackQueue, ByteRuleReleasesOnlySmallEntriesSharingJustAPage) {
    ReadbackQueue queue;
    queue.Push(At(kPage + 8, 0x10000, 1));       // 65536 bytes: released
    queue.Push(At(kPage + 0x20000, 0x10001, 1)); // 65537 bytes: kept
    queue.Push(At(kPage + 0x40000, 0x100, 1));   // the write's own bytes: kept
    std::vector<VAddr> unwatched;
    const auto unwatch = [&](const ReadbackQueue::Entry& e) { unwatched.push_back(e.address); };
    // Entry 0 ends at 0x10008, so this write at 0x10010 shares page 0x10000 with it but none of
    // its bytes.
    queue.ReleaseForWrite(kPage + 0x10010, 8, unwatch); // the entry's last page, past its end
    queue.ReleaseForWrite(kPage + 0x30008, 8, unwatch); // the page of the 65537th byte
    queue.ReleaseForWrite(kPage + 0x40080, 8, unwatch);
    EXPECT_EQ(unwatched, std::vector<VAddr>{kPage + 8});
    EXPECT_EQ(queue.byte_rule_writes, 1u);
    EXPECT_FALSE(queue.entries[0].watched);
    // Only the watch is dropped; the readback itself stays active.
    EXPECT_TRUE(queue.entries[0].active);
    EXPECT_TRUE(queue.entries[1].watched);
    EXPECT_TRUE(queue.entries[2].watched);
}

TEST(ReadbackQueue, BudgetOf64EntriesAnd64MiB) {
    ReadbackQueue queue;
    EXPECT_TRUE(queue.HasRoom(ReadbackQueue::MaxPendingBytes));
    EXPECT_FALSE(queue.HasRoom(ReadbackQueue::MaxPendingBytes + 1));
    for (u64 i = 0; i < 63; ++i) {
        queue.Push(At(kPage + i * 0x1000, 0x1000, 1));
    }
    EXPECT_TRUE(queue.HasRoom(0x1000));
    queue.Push(At(kPage + 63 * 0x1000, 0x1000, 1));
    // 64 pages are just 256 KiB, so it is the entry count that refuses even one byte.
    EXPECT_FALSE(queue.HasRoom(1));
    // One entry is left and the total is set by hand, so only the byte limit can decide now. A
    // request that lands exactly on it still fits.
    queue.entries.resize(1);
    queue.pending_bytes = ReadbackQueue::MaxPendingBytes - 0x1000;
    EXPECT_TRUE(queue.HasRoom(0x1000));
    EXPECT_FALSE(queue.HasRoom(0x1001));
}

TEST(ReadbackSourceStats, ReportsSourcesWithHitsAndClears) {
    VideoCore::ReadbackSourceStats stats;
    // Times are in nanoseconds: 3'000'000 and 1'000'000 add up to the 4.000 ms in the report, with
    // 3.000 ms as the maximum.
    stats.Count(ReadbackSource::CpuRead, 2 * 1048576, true, 3'000'000);
    stats.Count(ReadbackSource::CpuRead, 0, true, 1'000'000);
    stats.Count(static_cast<ReadbackSource>(200), 1048576, false, 0); // counted as unknown
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    stats.Report(out);
    stats.Report(out); // cleared: prints nothing
    // A stream must be repositioned between writing and reading, and the read has to start at the
    // first byte.
    std::rewind(out);
    std::string text(256, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    EXPECT_EQ(text, "Readback source unknown: hits 1, waits 0, wait 0.000 ms, max 0.000 ms, 1.00 MiB\n"
                    "Readback source cpu-read: hits 2, waits 2, wait 4.000 ms, max 3.000 ms, "
                    "2.00 MiB\n");
}

} // namespace
