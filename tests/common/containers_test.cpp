/*
 * Checks the shared containers and ownership helpers by their visible effects: slot indices and
 * capacities, element addresses held across growth, and counts of live objects or shared
 * references. A shared_ptr or an outside counter acts as the probe, so a lost, doubled or missing
 * destructor call shows as a wrong number. Most expected values follow from the exact order of
 * inserts, erases and moves before them, so adding or reordering a step means working them out
 * again. The last test races eight threads on one first request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/chunked_table.h"
#include "common/object_pool.h"
#include "common/singleton.h"
#include "common/slot_vector.h"
#include "common/unique_function.h"

namespace {

using Common::SlotId;

TEST(SlotVector, HandsOutLowestNewIndexAndReusesLastFreed) {
    Common::SlotVector<int> v(4);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(v.insert(static_cast<int>(i * 10)).index, i);
    }
    // Freed slots come back last in, first out: 1 and then 3 are erased, so the next insert gets 3
    // and the one after it 1. Both are used before the vector grows, which is why the capacity is
    // still 4.
    v.erase(SlotId{1});
    v.erase(SlotId{3});
    EXPECT_EQ(v.insert(31).index, 3u);
    EXPECT_EQ(v.insert(11).index, 1u);
    EXPECT_EQ(v.Capacity(), 4u);
    // All four slots are taken again, so this insert doubles the capacity to 8. The new slots 4 to
    // 7 are handed out from the lowest up.
    const SlotId fifth = v.insert(40);
    EXPECT_EQ(fifth.index, 4u);
    EXPECT_EQ(v.Capacity(), 8u);
    EXPECT_EQ(v.insert(50).index, 5u);
    EXPECT_EQ(v[SlotId{0}], 0);
    EXPECT_EQ(v[SlotId{1}], 11);
    EXPECT_EQ(v[SlotId{3}], 31);
    EXPECT_EQ(v[fifth], 40);
    // Four inserts, less two erased, plus four more leave six.
    EXPECT_EQ(v.size(), 6u);
}

TEST(SlotVector, DefaultGrowsByDoubling) {
    Common::SlotVector<u64> v;
    std::vector<std::size_t> capacities;
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(v.insert(i).index, i);
        capacities.push_back(v.Capacity());
    }
    // The third insert grows 2 to 4, the fourth fits, and the fifth grows 4 to 8.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{1, 2, 4, 4, 8}));
}

// Elements that own memory must survive growth (moved, not copied bytewise) and be destroyed
// with the container.
TEST(SlotVector, MovesOwningElementsAndDestroysLiveOnes) {
    auto probe = std::make_shared<int>(5);
    {
        Common::SlotVector<std::shared_ptr<int>> v;
        for (int i = 0; i < 70; ++i) {
            (void)v.insert(probe);
        }
        v.erase(SlotId{64});
        // The probe itself and 70 stored copies make 71 owners; the erase must destroy its element
        // at once, which leaves 70.
        EXPECT_EQ(probe.use_count(), 70);
        EXPECT_EQ(*v[SlotId{69}], 5);
        EXPECT_TRUE(v.is_stored(SlotId{63}));
        EXPECT_FALSE(v.is_stored(SlotId{64}));
        // A default id has index 0xFFFFFFFF, far past the capacity, and must be answered with
        // false.
        EXPECT_FALSE(v.is_stored(SlotId{}));
    }
    EXPECT_EQ(probe.use_count(), 1);
}

// Other threads hold references while a lookup grows the table.
TEST(SlotVector, GrowthNeverMovesALiveElement) {
    Common::SlotVector<std::string> v(3);
    EXPECT_EQ(v.Capacity(), 4u);
    std::vector<std::pair<SlotId, const std::string*>> held;
    for (int i = 0; i < 300; ++i) {
        const SlotId id = v.insert(std::to_string(i));
        held.emplace_back(id, &v[id]);
        // Erases an older element now and then, so that growth meets freed and reused slots: i = 3
        // erases entry 1, i = 10 entry 5, i = 17 entry 8. No entry comes up twice.
        if (i % 7 == 3) {
            v.erase(held[static_cast<std::size_t>(i / 2)].first);
            held[static_cast<std::size_t>(i / 2)].second = nullptr;
        }
    }
    // The 43 erases leave 257 live elements after the last insert, one more than 256 slots hold.
    EXPECT_EQ(v.Capacity(), 512u); // grown seven times
    for (std::size_t i = 0; i < held.size(); ++i) {
        // The slot of an erased entry may hold a later element by now, so is_stored alone can't
        // tell; the null pointer marks such an entry.
        if (held[i].second && v.is_stored(held[i].first)) {
            EXPECT_EQ(&v[held[i].first], held[i].second);
        }
    }
    EXPECT_EQ(v[held.back().first], "299");
}

TEST(SlotId, InvalidAndHash) {
    EXPECT_FALSE(SlotId{});
    EXPECT_EQ(SlotId{}.index, 0xFFFFFFFFu);
    // Index 0 is a real slot, so an id must not convert to bool by its index being nonzero.
    EXPECT_TRUE(SlotId{0});
    EXPECT_LT(SlotId{1}, SlotId{2});
    EXPECT_EQ(std::hash<SlotId>{}(SlotId{7}), std::hash<u32>{}(7));
}

// Keeps an outside count of live objects. The implicit copy constructor doesn't raise it, so a
// pool that copied objects would end below zero.
struct Counted {
    explicit Counted(int* live_) : live{live_} {
        ++*live;
    }
    ~Counted() {
        --*live;
    }
    int* live;
};

TEST(ObjectPool, ReleaseMergesFullChunksIntoOne) {
    struct Case {
        int objects;
        std::size_t chunks_before;
        std::size_t size_after;
    };
    // With chunks of 32, 100 objects need four chunks, which merge into one of 128; 33 need two,
    // which merge into 64. A single chunk keeps its size, even when full.
    const Case cases[] = {{100, 4, 128}, {10, 1, 32}, {32, 1, 32}, {33, 2, 64}};
    for (const auto& c : cases) {
        int live = 0;
        Common::ObjectPool<Counted> pool(32);
        std::vector<Counted*> objects;
        for (int i = 0; i < c.objects; ++i) {
            objects.push_back(pool.Create(&live));
        }
        EXPECT_EQ(live, c.objects);
        EXPECT_EQ(pool.ChunkCount(), c.chunks_before) << c.objects;
        EXPECT_EQ(objects[0]->live, &live); // earlier objects did not move
        pool.ReleaseContents();
        EXPECT_EQ(live, 0);
        EXPECT_EQ(pool.ChunkCount(), 1u) << c.objects;
        EXPECT_EQ(pool.ChunkSize(0), c.size_after) << c.objects;
        // After a merge, the same load fits in the one chunk.
        for (int i = 0; i < c.objects; ++i) {
            (void)pool.Create(&live);
        }
        EXPECT_EQ(pool.ChunkCount(), c.size_after >= static_cast<std::size_t>(c.objects) ? 1u : 2u);
        pool.ReleaseContents();
        EXPECT_EQ(live, 0);
    }
}

TEST(ObjectPool, DestructorDestroysEverything) {
    int live = 0;
    {
        Common::ObjectPool<Counted> pool(4);
        // Nine objects in chunks of 4 leave the third chunk with one object, and only that one may
        // be destroyed there.
        for (int i = 0; i < 9; ++i) {
            (void)pool.Create(&live);
        }
        EXPECT_EQ(live, 9);
    }
    EXPECT_EQ(live, 0);
    Common::ObjectPool<Counted> empty(4);
    empty.ReleaseContents();
    EXPECT_EQ(empty.ChunkCount(), 0u);
}

TEST(ChunkedTable, MakesOnlyTheChunksReachedWithDefaultEntriesThatNeverMove) {
    struct Entry {
        // The default is not zero, so a chunk that was merely zeroed instead of constructed would
        // be noticed.
        u64 generation = ~0ull;
        int value = 0;
    };
    Common::ChunkedTable<Entry, 1024, 64> table;
    EXPECT_EQ(table.ChunksMade(), 0u);
    // Index 1023 lies in the last chunk, entries 960 to 1023, so reaching it must not make the 15
    // chunks before it.
    Entry& last = table[1023];
    EXPECT_EQ(table.ChunksMade(), 1u);
    EXPECT_EQ(last.generation, ~0ull);
    last.value = 7;
    EXPECT_EQ(table[960].generation, ~0ull); // the same chunk
    EXPECT_EQ(table.ChunksMade(), 1u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].value, i == 1023 ? 7 : 0) << i;
    }
    EXPECT_EQ(table.ChunksMade(), 16u);
    EXPECT_EQ(&table[1023], &last);
}

TEST(UniqueFunction, MoveOnlyAndOwnsItsCallable) {
    using Fn = Common::UniqueFunction<int, int>;
    static_assert(!std::is_copy_constructible_v<Fn>);
    static_assert(!std::is_copy_assignable_v<Fn>);
    static_assert(std::is_nothrow_move_constructible_v<Fn>);

    auto owned = std::make_unique<int>(40);
    auto probe = std::make_shared<int>(0);
    Fn add{[owned = std::move(owned), probe](int x) { return *owned + x; }};
    EXPECT_EQ(add(2), 42);
    EXPECT_EQ(probe.use_count(), 2);

    Fn moved{std::move(add)};
    EXPECT_FALSE(add);
    EXPECT_EQ(moved(3), 43);
    Fn target;
    target = std::move(moved);
    EXPECT_EQ(target(-40), 0);

    // A named (lvalue) function object is copied in.
    auto named = [probe](int x) { return x * 2; };
    Fn from_lvalue{named};
    EXPECT_EQ(from_lvalue(4), 8);
    // The four owners are probe, the capture in named, its copy in from_lvalue, and the first
    // lambda, which has moved on into target.
    EXPECT_EQ(probe.use_count(), 4);

    // Assigning an empty function must destroy the callable held before, which lets go of its
    // capture.
    target = Fn{};
    from_lvalue = Fn{};
    EXPECT_EQ(probe.use_count(), 2); // the remaining copy lives in `named`
}

struct SlowToBuild {
    SlowToBuild() {
        // Counted before the sleep, so that a second construction shows even while the first is
        // still under way; the sleep gives the other threads time to arrive during it.
        ++constructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static inline std::atomic<int> constructions{0};
};

TEST(Singleton, ConcurrentFirstRequestsCreateOneInstance) {
    std::atomic<bool> go{false};
    std::vector<SlowToBuild*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            // Spins until the flag is set, so that the threads ask at nearly the same moment and
            // not one by one as they are started.
            while (!go.load()) {
            }
            // Each thread writes its own element of a vector that is never resized, and the main
            // thread reads them only after the joins, so no lock is needed.
            seen[i] = Common::Singleton<SlowToBuild>::Instance();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(SlowToBuild::constructions.load(), 1);
    for (SlowToBuild* p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
    EXPECT_EQ(Common::Singleton<SlowToBuild>::Instance(), seen[0]);
}

} // namespace
