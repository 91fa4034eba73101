/*
 * Tests a cache order kept by last-use tick, in which inserting or touching moves an item to the
 * end and a walk visits items from the oldest up to a given tick. The checks compare the walk's
 * output after each change, and also cover reuse of freed ids.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/lru_cache.h"

namespace {

using Lru = Common::LeastRecentlyUsedCache<u64, u64>;

// A tick of ~0ull lists everything, oldest first.
std::vector<u64> Below(Lru& lru, u64 tick) {
    std::vector<u64> objects;
    lru.ForEachItemBelow(tick, [&](u64 obj) { objects.push_back(obj); });
    return objects;
}

TEST(LeastRecentlyUsedCache, OrdersByLastTouchAndStopsAtTheTick) {
    Lru lru;
    const u64 a = lru.Insert(10, 0);
    const u64 b = lru.Insert(20, 1);
    const u64 c = lru.Insert(30, 2);
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{10, 20, 30}));
    lru.Touch(a, 3);
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{20, 30, 10}));
    lru.Touch(b, 1); // not newer: stays
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{20, 30, 10}));
    lru.Touch(a, 4); // already last
    EXPECT_EQ(lru.Tick(a), 4u);
    // The ticks are now 1 for b, 2 for c and 4 for a. The bound is inclusive, so 2 still yields
    // c's 30.
    EXPECT_EQ(Below(lru, 2), (std::vector<u64>{20, 30}));
    EXPECT_EQ(Below(lru, 0), (std::vector<u64>{}));
    lru.Touch(c, 5);
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{20, 10, 30}));
}

TEST(LeastRecentlyUsedCache, FreedIdsAreReusedInOrderAndTheWalkMayFree) {
    Lru lru;
    std::vector<u64> ids;
    for (u64 i = 0; i < 5; ++i) {
        ids.push_back(lru.Insert(i, i));
    }
    lru.Free(ids[0]); // first
    lru.Free(ids[4]); // last
    lru.Free(ids[2]); // middle
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{1, 3}));
    // Ids come back in the order they were freed: 0, then 4, with 2 still waiting.
    EXPECT_EQ(lru.Insert(7, 9), ids[0]);
    EXPECT_EQ(lru.Insert(8, 9), ids[4]);
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{1, 3, 7, 8}));

    std::vector<u64> seen;
    lru.ForEachItemBelow(~0ull, [&](u64 obj) {
        seen.push_back(obj);
        // Frees the item being visited, so the walk must not depend on it afterwards. Objects 7
        // and 8 sit in the reused ids 0 and 4.
        lru.Free(obj == 1 ? ids[1] : obj == 3 ? ids[3] : obj == 7 ? ids[0] : ids[4]);
    });
    EXPECT_EQ(seen, (std::vector<u64>{1, 3, 7, 8}));
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{}));
    const u64 again = lru.Insert(1, 0);
    EXPECT_EQ(Below(lru, ~0ull), (std::vector<u64>{1}));
    EXPECT_EQ(lru.Object(again), 1u);
}

} // namespace
