/*
 * Checks the barrier tracker's answers against a plain list of ranges that is scanned in full,
 * then pins down edge cases by hand. The random test feeds each insert to both sides and compares
 * their yes or no answers, so the tracker may merge nodes as it likes as long as no hit is lost or
 * invented. The other tests also watch the pool size, which shows when an insert took a new node
 * and when a cleared one was reused. Buffer identities are picked by the tree they hash to, so
 * that different buffers meet in one tree.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

namespace {

using Vulkan::Access;
using Vulkan::AddressRange;
using Vulkan::BarrierTracker;

// Every range ever inserted since the last clear: a query hits when it overlaps one of them.
struct Model {
    struct Entry {
        AddressRange range;
        Access access;
    };
    std::vector<Entry> entries;

    bool Find(const AddressRange& q, Access access) const {
        for (const Entry& e : entries) {
            // Both ends are inclusive: 100-199 and 199-210 overlap, while 100-199 and 200-209 do
            // not.
            if (e.access == access && e.range.buffer == q.buffer && e.range.last >= q.first &&
                e.range.first <= q.last) {
                return true;
            }
        }
        return false;
    }
};

// Two identities that hash to the same tree, and one that does not.
std::vector<u64> Identities() {
    const u64 first = 0x7f0000001000;
    std::vector<u64> ids{first};
    for (u64 id = first + 0x40; ids.size() < 2; id += 0x40) {
        if (BarrierTracker::TreeOf(id, Access::Read) == BarrierTracker::TreeOf(first, Access::Read)) {
            ids.push_back(id);
        }
    }
    // Starts over from the first identity and ends only at the break, so it relies on some
    // identity hashing to another tree.
    for (u64 id = first + 0x40;; id += 0x40) {
        if (BarrierTracker::TreeOf(id, Access::Read) != BarrierTracker::TreeOf(first, Access::Read)) {
            ids.push_back(id);
            break;
        }
    }
    return ids;
}

TEST(BarrierTracker, MatchesIntervalModelOnRandomSequences) {
    const std::vector<u64> ids = Identities();
    // The identities were matched on their read trees only; this makes sure the pair shares a
    // write tree too.
    ASSERT_EQ(BarrierTracker::TreeOf(ids[0], Access::Write),
              BarrierTracker::TreeOf(ids[1], Access::Write));
    BarrierTracker tracker;
    // The fixed seed repeats the same sequence on every run, so a reported round and step can be
    // reached again.
    std::mt19937_64 rng{12345};
    u64 pool_after_first_round = 0;
    for (int round = 0; round < 12; ++round) {
        Model model;
        for (int step = 0; step < 3000; ++step) {
            const u64 buffer = ids[rng() % ids.size()];
            const Access access = rng() % 3 == 0 ? Access::Write : Access::Read;
            // Mostly short ranges over a small span, so that merges (often of several nodes,
            // black ones among them) are frequent; sometimes a wide one.
            const u64 first = rng() % 20000;
            // The length is at least 1, so last never falls below first: first 500 with length 1
            // gives 500-500.
            const u64 length = rng() % 8 == 0 ? 1 + rng() % 3000 : 1 + rng() % 40;
            const AddressRange range{buffer, first, first + length - 1};
            tracker.InsertRange(range, access);
            model.entries.push_back({range, access});
            for (int q = 0; q < 4; ++q) {
                const u64 qb = ids[rng() % ids.size()];
                const Access qa = rng() % 2 == 0 ? Access::Write : Access::Read;
                // Queries can start past 19999, the highest insert start, where only the tail of a
                // range can still be hit.
                const u64 qf = rng() % 21000;
                const AddressRange query{qb, qf, qf + rng() % 60};
                ASSERT_EQ(tracker.FindRange(query, qa), model.Find(query, qa))
                    << "round " << round << " step " << step;
            }
        }
        tracker.Clear();
        for (u64 id : ids) {
            EXPECT_FALSE(tracker.FindRange({id, 0, ~u64{0}}, Access::Read));
            EXPECT_FALSE(tracker.FindRange({id, 0, ~u64{0}}, Access::Write));
        }
        if (round == 0) {
            // Taken after Clear, which keeps the pool's size. Later rounds draw other sequences
            // and may need somewhat more nodes, hence a bound of twice this rather than equality.
            pool_after_first_round = tracker.PoolSize();
        }
    }
    // Later rounds reuse the nodes of the first.
    EXPECT_LT(tracker.PoolSize(), pool_after_first_round * 2);
}

TEST(BarrierTracker, KeepsKindsBuffersAndAdjacentRangesApart) {
    const std::vector<u64> ids = Identities();
    BarrierTracker tracker;
    EXPECT_FALSE(tracker.FindRange({ids[0], 0, 100}, Access::Read)); // never used

    tracker.InsertRange({ids[0], 100, 199}, Access::Read);
    EXPECT_TRUE(tracker.FindRange({ids[0], 150, 150}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({ids[0], 150, 150}, Access::Write));

    // Same tree, other buffer: no merge, no false hit.
    tracker.InsertRange({ids[1], 150, 249}, Access::Read);
    // Only the other buffer covers 200-249, so a merge across buffers would show up here as a hit.
    EXPECT_FALSE(tracker.FindRange({ids[0], 200, 249}, Access::Read));
    EXPECT_TRUE(tracker.FindRange({ids[1], 150, 150}, Access::Read));

    const u64 pool = tracker.PoolSize();
    tracker.InsertRange({ids[0], 120, 130}, Access::Read); // inside: nothing changes
    EXPECT_EQ(tracker.PoolSize(), pool);
    tracker.InsertRange({ids[0], 200, 209}, Access::Read); // adjacent: a node of its own
    EXPECT_EQ(tracker.PoolSize(), pool + 1);
    EXPECT_FALSE(tracker.FindRange({ids[0], 210, 300}, Access::Read));

    tracker.Clear();
    EXPECT_FALSE(tracker.FindRange({ids[0], 0, ~u64{0}}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({ids[1], 0, ~u64{0}}, Access::Read));
    tracker.InsertRange({ids[0], 0, 9}, Access::Write);
    tracker.InsertRange({ids[0], 20, 29}, Access::Write);
    // Three nodes were in use before Clear and two are needed now, so the pool does not grow.
    // Without reuse it would stand at pool + 3.
    EXPECT_EQ(tracker.PoolSize(), pool + 1); // the cleared nodes came back
}

TEST(BarrierTrackerDeathTest, StopsAtTheNodeIndexLimit) {
    BarrierTracker tracker;
    u64 offset = 0;
    while (tracker.HasRoomFor(1)) {
        // Doubling the offset leaves a gap between the one-unit ranges, so none merge and each
        // insert takes a new node. The 256 buffers repeat in turn: offset 256 is back at 0x1000
        // with range 512-512.
        tracker.InsertRange({0x1000 + (offset & 0xFF) * 0x40, offset * 2, offset * 2},
                            Access::Write);
        ++offset;
    }
    EXPECT_EQ(tracker.PoolSize(), BarrierTracker::MaxNodes);
    EXPECT_TRUE(tracker.FindRange({0x1000, 0, 0}, Access::Write));
    // The statement runs in a child process, so the exit leaves this tracker intact for the steps
    // below. The range lies beyond all the inserted ones and therefore needs a node of its own.
    EXPECT_EXIT(tracker.InsertRange({0x1000, offset * 2 + 10, offset * 2 + 10}, Access::Write),
                testing::ExitedWithCode(23), "Barrier tracker out of node indices");
    tracker.Clear();
    // Room has to count the cleared nodes, since the pool itself stays at its maximum size.
    EXPECT_TRUE(tracker.HasRoomFor(1));
    tracker.InsertRange({0x1000, 0, 0}, Access::Write);
    EXPECT_EQ(tracker.PoolSize(), BarrierTracker::MaxNodes);
}

} // namespace
