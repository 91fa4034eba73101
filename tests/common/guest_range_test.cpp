#include <cstring>
#include <vector>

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

} // namespace
