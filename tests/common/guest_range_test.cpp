#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/guest_range.h"
#include "tests/support/guarded_buffer.h"

namespace {

// A guest memory table that has every address mapped.
int AllMapped(u64 address, u64* start, u64* end, int* mapped) {
    *start = address & ~u64{0xFFF};
    *end = *start + 0x1000;
    *mapped = 1;
    return 1;
}

// A record that knows every page exactly and grants none.
int NoneExactly(u64 address, u64* start, u64* end, int* mapped) {
    *start = address & ~u64{0xFFF};
    *end = *start + 0x1000;
    *mapped = 0;
    return Common::kGuestRegionExact;
}

TEST(GuestRange, ReadableRangesAndStrings) {
    TestSupport::GuardedBuffer guard;
    const char text[6] = {'a', 'b', 'c', '\0', 'x', 'y'};
    const char* placed = reinterpret_cast<const char*>(guard.place(text, sizeof(text)));
    const char* unmapped = placed + sizeof(text);
    const std::vector<u8> heap(5 * 4096 + 7);
    struct Case {
        const char* what;
        const void* pointer;
        u64 size;
        bool readable;
    };
    const Case ranges[] = {
        {"null", nullptr, 1, false},
        {"nothing at null", nullptr, 0, true},
        {"the placed bytes", placed, sizeof(text), true},
        {"one byte too many", placed, sizeof(text) + 1, false},
        {"the unmapped page", unmapped, 1, false},
        {"wrapping round the address space", placed, ~u64{0}, false},
        {"over many pages", heap.data(), heap.size(), true},
    };
    for (const Case& c : ranges) {
        EXPECT_EQ(Common::GuestRangeReadable(c.pointer, c.size, nullptr), c.readable) << c.what;
    }
    // Pages the GPU library watches stay the game's when the table has them mapped.
    EXPECT_TRUE(Common::GuestRangeReadable(unmapped, 1, &AllMapped));

    EXPECT_EQ(Common::GuestStringLength(placed, 32, nullptr), 3);
    EXPECT_EQ(Common::GuestStringLength(placed, 2, nullptr), 2);
    EXPECT_EQ(Common::GuestStringLength(placed + 4, 32, nullptr), -1) << "runs into the unmapped page";
    EXPECT_EQ(Common::GuestStringLength(placed + 4, 2, nullptr), 2) << "stops at max first";
    EXPECT_EQ(Common::GuestStringLength(nullptr, 32, nullptr), -1);
    EXPECT_EQ(Common::GuestStringLength(unmapped, 32, nullptr), -1);
}

// A page the game may only read is not writable, and probing a page changes none of its bytes
// even while another thread keeps writing them.
TEST(GuestRange, WritableRanges) {
    constexpr std::size_t kPage = 4096;
    void* mapped = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* pages = static_cast<u8*>(mapped);
    ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_READ), 0);
    EXPECT_TRUE(Common::GuestRangeWritable(pages, kPage, nullptr));
    EXPECT_FALSE(Common::GuestRangeWritable(pages + kPage - 1, 2, nullptr)) << "ends on the read-only page";
    EXPECT_FALSE(Common::GuestRangeWritable(nullptr, 1, nullptr));
    EXPECT_TRUE(Common::GuestRangeWritable(pages + kPage, 1, &AllMapped)) << "the table has it writable";
    // Memory a record knows is answered by the record alone.
    const u64 probes = Common::GuestRangeProbes();
    EXPECT_TRUE(Common::GuestRangeWritable(pages, 2 * kPage, &AllMapped));
    EXPECT_FALSE(Common::GuestRangeWritable(pages, 1, &NoneExactly));
    EXPECT_FALSE(Common::GuestRangeReadable(pages, 1, &NoneExactly));
    EXPECT_EQ(Common::GuestRangeProbes(), probes) << "the kernel was asked";

    // The writer is the word's only writer: any other value it reads back was put there by a probe.
    std::atomic<bool> stop{false};
    std::atomic<u32> clobbered{0};
    std::thread writer([&] {
        std::atomic_ref<u32> word{*reinterpret_cast<u32*>(pages)};
        for (u32 n = 1; !stop.load(); ++n) {
            word.store(n);
            if (word.load() != n) {
                ++clobbered;
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        EXPECT_TRUE(Common::GuestRangeWritable(pages, 4, nullptr));
    }
    stop = true;
    writer.join();
    EXPECT_EQ(clobbered.load(), 0u) << "a probe put an older value back";
    munmap(mapped, 2 * kPage);
}

// A text that is only shown ends at its NUL, at max, or where the readable memory ends.
TEST(GuestRange, TextCutAtTheEdge) {
    TestSupport::GuardedBuffer guard;
    const char text[5] = {'e', 'd', 'g', 'e', '!'};
    const char* placed = reinterpret_cast<const char*>(guard.place(text, sizeof(text)));
    EXPECT_EQ(Common::GuestTextLength(placed, 100, 1, nullptr), 5u);
    EXPECT_EQ(Common::GuestTextLength(placed, 3, 1, nullptr), 3u);
    EXPECT_EQ(Common::GuestTextLength("abc", 100, 1, nullptr), 3u);
    EXPECT_EQ(Common::GuestTextLength(nullptr, 100, 1, nullptr), 0u);
    const u16 wide[3] = {'a', 'b', 'c'};
    const auto* placed_wide = reinterpret_cast<const u16*>(guard.place(wide, sizeof(wide)));
    EXPECT_EQ(Common::GuestTextLength(placed_wide, 100, 2, nullptr), 3u);
    // A unit that straddles the edge is not read.
    EXPECT_EQ(Common::GuestTextLength(reinterpret_cast<const u8*>(placed_wide) + 1, 100, 2, nullptr), 2u);
    // At the end of the address space no unit wraps round to address 0, even where the table
    // claims everything mapped.
    const auto top = [](u64 below_end) { return reinterpret_cast<const void*>(~u64{0} - below_end); };
    EXPECT_EQ(Common::GuestTextLength(top(1), 100, 2, &AllMapped), 0u);
    EXPECT_EQ(Common::GuestTextLength(top(0), 100, 2, &AllMapped), 0u);
    EXPECT_EQ(Common::GuestTextLength(top(0), 100, 1, &AllMapped), 0u);
    EXPECT_EQ(Common::GuestStringLength(static_cast<const char*>(top(0)), 100, &AllMapped), -1);
}

} // namespace
