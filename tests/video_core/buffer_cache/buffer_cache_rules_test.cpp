/*
 * Checks the buffer cache's size and range rules on plain numbers, without a Vulkan device: memory
 * handles are made from integers and copies are only sorted into batches. Free functions are tried
 * on tables of inputs and expected results. The interval lists and the statistics keep state, so
 * the order of calls in their tests matters and an expectation rests on the calls above it. Ranges
 * are half-open: the end is the first page or byte outside.
 */
#include <gtest/gtest.h>

#include <vector>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"

namespace {

using VideoCore::ArenaBacking;
using VideoCore::Interval;
using VideoCore::IntervalList;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;

// No Vulkan object stands behind the handle; the tests only compare it for identity.
vk::DeviceMemory Memory(u64 id) {
    return vk::DeviceMemory{reinterpret_cast<VkDeviceMemory>(id)};
}

// Pairs compare and print inside EXPECT_EQ. The list's order is kept, so the checks also pin that
// intervals come out sorted by address.
std::vector<std::pair<u64, u64>> Pairs(const IntervalList<Interval>& list) {
    std::vector<std::pair<u64, u64>> pairs;
    for (const Interval& item : list.Items()) {
        pairs.emplace_back(item.first, item.end);
    }
    return pairs;
}

// With sparse binding the expected shift is that of half the largest buffer, rounded down to a
// power of two but not below 30: 6 GiB gives 3 GiB, hence 2 GiB or shift 31. Without it the arena
// is 32 MiB (shift 25), even where the device allows 16 GiB.
TEST(ArenaGeometry, ShiftAndPageFollowTheDevice) {
    struct Case {
        bool sparse;
        u64 max_buffer;
        u64 shift;
    };
    for (const Case& c : std::vector<Case>{{true, 8 * GiB, 32},
                                           {true, 6 * GiB, 31},
                                           {true, 4 * GiB, 31},
                                           {true, 3 * GiB, 30},
                                           {true, 1 * GiB, 30},
                                           {false, 16 * GiB, 25}}) {
        EXPECT_EQ(VideoCore::ArenaShift(c.sparse, c.max_buffer), c.shift) << c.max_buffer;
    }
    EXPECT_EQ(VideoCore::ResidencyPageSize(64 * KiB), 64 * KiB);
    // 16 KiB is the floor, and also the result for 48 KiB, which is above the floor but no power
    // of two.
    EXPECT_EQ(VideoCore::ResidencyPageSize(4 * KiB), 16 * KiB);
    EXPECT_EQ(VideoCore::ResidencyPageSize(16 * KiB), 16 * KiB);
    EXPECT_EQ(VideoCore::ResidencyPageSize(48 * KiB), 16 * KiB);
    // One u64 per page of the 40-bit space: 128 MiB of table needs 64 KiB pages.
    EXPECT_EQ(VideoCore::DirectAccessPageSize(128 * MiB), 64 * KiB);
    // 4 GiB could hold entries for 2 KiB pages, so here the 16 KiB floor decides. 100 MiB is too
    // small for the 128 MiB table of 64 KiB pages, so the page doubles and the table shrinks to 64
    // MiB.
    EXPECT_EQ(VideoCore::DirectAccessPageSize(4 * GiB), 16 * KiB);
    EXPECT_EQ(VideoCore::DirectAccessPageSize(100 * MiB), 128 * KiB);
}

TEST(IntervalList, UnionOfIntervals) {
    IntervalList<Interval> list;
    list.Add({10, 20});
    list.Add({30, 40});
    list.Add({5, 5}); // empty
    EXPECT_EQ(Pairs(list), (std::vector<std::pair<u64, u64>>{{10, 20}, {30, 40}}));
    // Intervals that merely touch must join as well: 20 ends the first and 30 begins the second,
    // so one item remains.
    list.Add({20, 30}); // touches both
    EXPECT_EQ(Pairs(list), (std::vector<std::pair<u64, u64>>{{10, 40}}));
    list.Add({0, 2});
    // Starts inside {10, 40} and ends past it, so that item grows to 50. {0, 2} stays apart
    // because pages 2 to 9 are uncovered.
    list.Add({15, 50});
    EXPECT_EQ(Pairs(list), (std::vector<std::pair<u64, u64>>{{0, 2}, {10, 50}}));
}

TEST(IntervalList, NewestBackingWinsAndContinuingOnesMerge) {
    constexpr u64 page = 16 * KiB;
    IntervalList<ArenaBacking> list{page};
    list.Add({10, 20, Memory(1), 0});
    // Overwrites the middle: the tail keeps block 1 with its offset advanced.
    list.Add({12, 15, Memory(2), 0});
    // The older backing is split in two. Page 15 lies five pages into block 1, so the tail must
    // start at offset 5 * page, or its pages would name the wrong memory.
    ASSERT_EQ(list.Items().size(), 3u);
    EXPECT_EQ(list.Items()[0].end, 12u);
    EXPECT_EQ(list.Items()[1].memory, Memory(2));
    EXPECT_EQ(list.Items()[2].first, 15u);
    EXPECT_EQ(list.Items()[2].memory_offset, 5 * page);
    // Continues block 2 exactly: merges with it.
    list.Add({15, 16, Memory(2), 3 * page});
    ASSERT_EQ(list.Items().size(), 3u);
    // The added page was taken from block 1's tail, which now starts at 16 with its offset one
    // page further on. The count stays at three because block 2 grew instead of gaining a second
    // item.
    EXPECT_EQ(list.Items()[1].end, 16u);
    EXPECT_EQ(list.Items()[2].first, 16u);
    EXPECT_EQ(list.Items()[2].memory_offset, 6 * page);
    // Same block, offset not continuing: stays apart.
    list.Add({20, 22, Memory(1), 0});
    // To continue block 1 at page 20 the offset would have to be 10 * page. Equal memory and
    // adjoining pages are not enough to merge.
    EXPECT_EQ(list.Items().size(), 4u);
}

TEST(IntervalList, MissingPagesAreTheGapsBetweenBackings) {
    constexpr u64 page = 16 * KiB;
    IntervalList<ArenaBacking> backings{page};
    backings.Add({12, 15, Memory(1), 0});
    IntervalList<Interval> missing;
    // The return value counts pages, not gaps: 2 before the backing and 6 after it. The gaps
    // themselves are added to the list passed in.
    EXPECT_EQ(VideoCore::MissingPages(backings, 10, 21, missing), 8u);
    EXPECT_EQ(Pairs(missing), (std::vector<std::pair<u64, u64>>{{10, 12}, {15, 21}}));

    IntervalList<Interval> none;
    EXPECT_EQ(VideoCore::MissingPages(backings, 12, 15, none), 0u);
    EXPECT_TRUE(none.Empty());
}

// The setting is read in KiB, rounded up to a power of two and held between 4 KiB and 1 MiB: "5"
// gives 8 KiB, "3000" gives 1 MiB. Text that is no number, or a negative one, gives the minimum,
// while an unset value gives 256 KiB.
TEST(ReadbackRules, FaultWindowFromTheSetting) {
    struct Case {
        const char* value;
        u64 window;
    };
    for (const Case& c : std::vector<Case>{{nullptr, 256 * KiB},
                                           {"5", 8 * KiB},
                                           {"4", 4 * KiB},
                                           {"1", 4 * KiB},
                                           {"64", 64 * KiB},
                                           {"1024", 1 * MiB},
                                           {"3000", 1 * MiB},
                                           {"many", 4 * KiB},
                                           {"-7", 4 * KiB}}) {
        EXPECT_EQ(VideoCore::FaultWindowFrom(c.value), c.window) << (c.value ? c.value : "unset");
    }
}

// The window starts at the 0x80000 step at or below the address and is at least that long. A
// request that runs past it stretches the end, as the 1 MiB one from A + 0x7FFF0 does, but never
// beyond the buffer.
TEST(ReadbackRules, WindowCoversHalfAMebibyteClampedToTheBuffer) {
    constexpr u64 A = 0x1002000000; // a 32 MiB arena
    constexpr u64 size = 32 * MiB;
    struct Case {
        VAddr address;
        u64 bytes;
        u64 first;
        u64 end;
    };
    for (const Case& c : std::vector<Case>{
             {A + 0x10, 8, A, A + 0x80000},
             {A + 0x7FFF0, MiB, A, A + 0x7FFF0 + MiB},
             {A + 0x90000, 8, A + 0x80000, A + 0x100000},
             {A + size - 8, 8, A + size - 0x80000, A + size},
             {A + size - 0x100, 0x1000, A + size - 0x80000, A + size}, // clamped at the end
         }) {
        const Interval window = VideoCore::ReadbackWindow(A, size, c.address, c.bytes);
        EXPECT_EQ(window.first, c.first) << std::hex << c.address;
        EXPECT_EQ(window.end, c.end) << std::hex << c.address;
    }
    // A merged buffer that starts in the middle of a window.
    const Interval window = VideoCore::ReadbackWindow(A + 0x40000, size, A + 0x40010, 8);
    // The step below the address, A, lies before this buffer, so the window begins at the buffer's
    // first address. It still spans 0x80000 bytes from there instead of stopping at A + 0x80000.
    EXPECT_EQ(window.first, A + 0x40000);
    EXPECT_EQ(window.end, A + 0xC0000);
}

TEST(UploadBatches, LargeUploadsGoOutInBatchesAboveAMebibyte) {
    // 3 MiB as 48 runs of 64 KiB: a batch closes once it holds more than 0xFFFFF bytes.
    std::vector<vk::BufferCopy> copies;
    for (u64 i = 0; i < 48; ++i) {
        copies.push_back({i * 64 * KiB, 0, 64 * KiB});
    }
    // Each entry is the index one past a batch's last copy. Fifteen runs hold 0xF0000 bytes, still
    // within the limit; the sixteenth makes 0x100000 and closes the batch.
    auto ends = VideoCore::UploadBatchEnds(copies);
    EXPECT_EQ(std::vector<std::size_t>(ends.begin(), ends.end()),
              (std::vector<std::size_t>{16, 32, 48}));
    // The remainder goes out last; one run above the limit is one batch.
    copies.resize(20);
    ends = VideoCore::UploadBatchEnds(copies);
    EXPECT_EQ(std::vector<std::size_t>(ends.begin(), ends.end()),
              (std::vector<std::size_t>{16, 20}));
    const vk::BufferCopy big{0, 0, 3 * MiB};
    ends = VideoCore::UploadBatchEnds(std::span{&big, 1});
    EXPECT_EQ(std::vector<std::size_t>(ends.begin(), ends.end()), (std::vector<std::size_t>{1}));
}

// The third argument is the frame number, and a distance is the gap to the previous frame that
// used the same place. One time stamp serves all calls, so the buckets depend on frames alone.
// Distances 2, 12 and 76 land in the buckets for 2, 9-16 and 17+.
TEST(BufferStats, HotWindowReuseDistances) {
    constexpr VAddr hot = VAddr{260} << 28;
    const auto now = VideoCore::BufferStats::Clock::now();
    VideoCore::BufferStats stats{now};
    stats.AccountCall(hot, 4, 10, now);        // first sight: not counted
    stats.AccountCall(hot + 8, 4, 10, now);    // same frame: nowhere
    stats.AccountCall(hot, 4, 12, now);        // 2 frames
    stats.AccountCall(hot, 4, 24, now);        // 12 frames
    stats.AccountCall(hot, 4, 100, now);       // 76 frames
    stats.AccountCall(0x1000000000, 4, 200, now); // outside the window
    EXPECT_EQ(stats.ReuseBuckets(), (std::array<u64, 7>{0, 1, 0, 0, 0, 1, 1}));
    // Inside the hot window a key is the address in MiB with bit 40 set; elsewhere it is the
    // address in units of 256 MiB. The bit keeps the two kinds of key from colliding in one table.
    EXPECT_EQ(VideoCore::BufferStats::RegionKey(hot + 0x300000), (u64{1} << 40) | (hot >> 20) | 3);
    EXPECT_EQ(VideoCore::BufferStats::RegionKey(0x1000000000), 0x100u);

    stats.RegionOf(0x1000000000).copies = 50;
    stats.RegionOf(hot).stream_bytes = 100; // below 1 MB per second: left out
    // Totals are divided by the seconds passed in, so 50 copies over 10 s print as 5.
    const std::string report = stats.Report(10.0);
    EXPECT_EQ(report, "Buffer stats (10.0 s, per second): region, stream copies/bytes, arena "
                      "bindings, re-uploaded bytes\n"
                      "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 0 1 0 0 0 1 "
                      "1\n"
                      "  0x1000000000:        5 copies     0.00 MB,        0 arena     0.00 MB "
                      "bound,     0.00 MB uploads\n");
    // Report also clears the reuse buckets, so each report covers only the calls since the one
    // before.
    EXPECT_EQ(stats.ReuseBuckets(), (std::array<u64, 7>{}));
}

} // namespace
