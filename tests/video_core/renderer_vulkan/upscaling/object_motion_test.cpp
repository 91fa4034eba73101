/*
 * Tests the processor side of object motion: the hash map, the history that pairs a draw with its
 * counterpart in the previous frame, and the cache that measures which vertices an index buffer
 * uses. The measured vertex range and index hash have matching fields in a Draw, whose positions
 * the history places in one of two halves of a buffer, alternating by frame. Base 0 means no place
 * or no counterpart throughout, which is why real bases start at 1. No device is needed, and
 * frames are advanced by hand through NextFrame or a frame number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace {

using Vulkan::Motion::Draw;
using Vulkan::Motion::FlatMap;
using Vulkan::Motion::History;
using Vulkan::Motion::IndexRangeCache;

// Few buckets: long probe runs and wrap-around.
struct CrowdedHash {
    // Keys 3, 10 and 17 all hash to 3, so a lookup has to compare keys and walk on.
    u64 operator()(u64 key) const {
        return key % 7;
    }
};
using SmallMap = FlatMap<u64, u32, CrowdedHash>;

TEST(FlatMap, MatchesStandardMapOnRandomSequences) {
    // The fixed seed makes a failing sequence repeat on the next run.
    std::mt19937_64 random{92};
    for (int run = 0; run < 20; ++run) {
        SmallMap map;
        std::unordered_map<u64, u32> model;
        for (int step = 0; step < 4000; ++step) {
            // 300 keys are few enough to repeat often, yet enough to push the map past its growth
            // at 33 keys between two clears.
            const u64 key = random() % 300;
            switch (random() % 8) {
            case 0:
                // About one step in 128 clears both maps, so slots used before a clear get filled
                // again.
                if (random() % 16 == 0) {
                    map.Clear();
                    model.clear();
                }
                break;
            case 1:
            case 2:
            case 3: {
                const auto [slot, inserted] = map.Insert(key);
                // Must come before the model is changed below, since model[key] adds the key.
                EXPECT_EQ(inserted, !model.contains(key));
                // Matches the model only if a new slot starts at 0, including one that held a
                // value before a clear.
                slot->value += 1;
                model[key] += 1;
                break;
            }
            default: {
                const u32* value = map.find(key);
                const auto it = model.find(key);
                ASSERT_EQ(value != nullptr, it != model.end()) << key;
                if (value != nullptr) {
                    EXPECT_EQ(*value, it->second);
                }
            }
            }
            ASSERT_EQ(map.count, model.size());
        }
        // The random lookups may miss a lost key, so every key left in the model is looked up at
        // the end.
        for (const auto& [key, value] : model) {
            ASSERT_NE(map.find(key), nullptr);
            EXPECT_EQ(*map.find(key), value);
        }
    }
}

TEST(FlatMap, GrowsAtTheThirtyThirdKey) {
    SmallMap map;
    for (u64 key = 0; key < 32; ++key) {
        map.Insert(key).first->value = static_cast<u32>(key * 10);
    }
    // 32 keys in 64 slots is half full, the most the map takes before it doubles. The loop after
    // the next insert shows that all keys and values survive the move.
    EXPECT_EQ(map.slots.size(), 64u);
    map.Insert(32).first->value = 320;
    EXPECT_EQ(map.slots.size(), 128u);
    EXPECT_EQ(map.count, 33u);
    for (u64 key = 0; key <= 32; ++key) {
        ASSERT_NE(map.find(key), nullptr);
        EXPECT_EQ(*map.find(key), key * 10);
    }
}

TEST(FlatMap, GenerationWrapForgetsEveryKey) {
    SmallMap map;
    // Empty it until the generation is about to wrap; the stamps of the keys then equal the
    // last generation, and a plain increment would make every free slot look occupied.
    map.generation = 0xFFFFFFFFu;
    for (u64 key = 0; key < 10; ++key) {
        map.Insert(key);
    }
    // A plain increment would wrap to 0, so the generation goes to 1 instead. The old stamps of
    // 0xFFFFFFFF don't match it, and the ten keys are gone.
    map.Clear();
    EXPECT_EQ(map.generation, 1u);
    EXPECT_EQ(map.count, 0u);
    for (u64 key = 0; key < 10; ++key) {
        EXPECT_EQ(map.find(key), nullptr) << key;
    }
    EXPECT_TRUE(map.Insert(3).second);
    EXPECT_EQ(map.count, 1u);
}

// Draws made here differ only in vertex hash and counts. The motion key is the same for all, so it
// can't be what tells two draws apart.
Draw MakeDraw(u64 vertex_hash, u32 vertices, u32 instances = 1) {
    return {.vertex_hash = vertex_hash,
            .motion_key = 0xABC,
            .index_address = 0,
            .index_hash = 0,
            .num_indices = vertices,
            .num_instances = instances,
            .instance_offset = 0,
            .first_vertex = 0,
            .vertex_count = vertices};
}

TEST(MotionHistory, MatchesDrawsByOccurrence) {
    // The budget is 1000 positions for each half: the even half starts at base 1, the odd one at
    // 1001.
    History history{1000};
    const Draw a = MakeDraw(1, 10);
    const Draw b = MakeDraw(2, 5, 3);

    // First frame: nothing to match; positions go to the even half.
    const History::Placement a0 = history.Prepare(a);
    const History::Placement a1 = history.Prepare(a);
    const History::Placement b0 = history.Prepare(b);
    // A draw takes vertices times instances. Each a takes 10, giving bases 1 and 11; b takes 5 * 3
    // = 15 from base 21, which brings the use to 35.
    EXPECT_EQ(a0.current_base, 1u);
    EXPECT_EQ(a1.current_base, 11u);
    EXPECT_EQ(b0.current_base, 21u);
    EXPECT_EQ(a0.previous_base + a1.previous_base + b0.previous_base, 0u);
    EXPECT_EQ(history.unmatched, 3u);
    EXPECT_EQ(history.used, 35u);

    // Next frame: the odd half; occurrence 0 and 1 of a find their own slots, in any order of
    // other draws.
    history.NextFrame();
    const History::Placement b1 = history.Prepare(b);
    const History::Placement a2 = history.Prepare(a);
    const History::Placement a3 = history.Prepare(a);
    const History::Placement a4 = history.Prepare(a);
    EXPECT_EQ(b1.previous_base, 21u);
    EXPECT_EQ(a2.previous_base, 1u);
    EXPECT_EQ(a3.previous_base, 11u);
    EXPECT_EQ(a4.previous_base, 0u); // a third a had no counterpart
    EXPECT_EQ(b1.current_base, 1001u);
    // b was placed first this time and took 15 positions, so a follows at 1001 + 15 = 1016.
    EXPECT_EQ(a2.current_base, 1016u);
    EXPECT_EQ(b1.instance_count, 3u);
    EXPECT_EQ(history.with_history, 3u);
    // The counters run on over frames: three from the first frame and the third a of this one.
    EXPECT_EQ(history.unmatched, 4u);

    // A reset: two frame changes forget everything.
    history.NextFrame();
    // The first change makes the second frame the previous one; the next puts an empty frame in
    // its place.
    history.NextFrame();
    EXPECT_EQ(history.Prepare(a).previous_base, 0u);
    EXPECT_EQ(history.previous_draws.count, 0u);
}

TEST(MotionHistory, RefusesInvalidAndOversizedDraws) {
    struct Case {
        const char* name;
        u32 instances;
        u32 instance_offset;
        u32 first_vertex;
        u32 vertex_count;
        bool invalid;
        bool stored;
    };
    // The vertex limit is on the last vertex used: 0x7FFFFFFE with 2 vertices ends at 0x7FFFFFFF
    // and is stored, one higher is invalid. Instances are added in 64 bits' worth of range:
    // 0xFFFFFFFF + 1 is refused, not taken as 0. Two instances of 600 vertices need 1200
    // positions, which is valid but over the budget of 1000.
    const Case cases[] = {
        {"no instances", 0, 0, 0, 10, true, false},
        {"no vertices", 1, 0, 0, 0, true, false},
        {"range ends past 2^31 - 1", 1, 0, 0x7FFFFFFFu, 2, true, false},
        {"range ends at 2^31 - 1", 1, 0, 0x7FFFFFFEu, 2, false, true},
        {"instances reach 2^32", 1, 0xFFFFFFFFu, 0, 4, true, false},
        {"over the budget", 2, 0, 0, 600, false, false},
        // 65537 x 65536 wraps to 65536 in 32 bits, which would fit.
        {"product wraps 32 bits", 65537, 0, 0, 65536, false, false},
        {"fits", 3, 0, 0, 300, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new history for each case, so that exactly one of the three counters below becomes 1.
        History history{1000};
        Draw draw = MakeDraw(7, c.vertex_count, c.instances);
        draw.instance_offset = c.instance_offset;
        draw.first_vertex = c.first_vertex;
        const History::Placement p = history.Prepare(draw);
        EXPECT_EQ(history.invalid, c.invalid ? 1u : 0u);
        EXPECT_EQ(history.stored, c.stored ? 1u : 0u);
        EXPECT_EQ(history.capacity_skips, !c.invalid && !c.stored ? 1u : 0u);
        EXPECT_EQ(p.current_base, c.stored ? 1u : 0u);
        EXPECT_EQ(history.used, c.stored ? c.instances * c.vertex_count : 0u);
    }
}

TEST(MotionHistory, KeepsAFullFrameOfRecords) {
    // 8192 draws of 4 vertices need 32,768 of about four million positions, so this tests the
    // number of records, not the space.
    History history{1u << 22};
    for (int frame = 0; frame < 2; ++frame) {
        for (u32 i = 0; i < 8192; ++i) {
            const History::Placement p = history.Prepare(MakeDraw(i, 4));
            // Draw 2, for example, gets base 9 in the first frame; in the second it gets 4,194,313
            // and finds 9 as its previous base.
            ASSERT_EQ(p.current_base, (frame == 0 ? 1u : (1u << 22) + 1) + i * 4);
            ASSERT_EQ(p.previous_base, frame == 0 ? 0u : 1 + i * 4);
        }
        history.NextFrame();
    }
    EXPECT_EQ(history.with_history, 8192u);
}

// Index data in raw bytes, as the cache reads it, with a count of how often a test handed it out
// for a scan.
struct IndexBuffer {
    std::vector<u8> bytes;
    u32 size = 2;
    u32 count = 0;
    int scans = 0;

    // The element type sets the index size, 2 bytes for u16 and 4 for u32. An empty list skips the
    // copy, as its data pointer may be null.
    template <typename T>
    static IndexBuffer Of(std::initializer_list<T> indices) {
        IndexBuffer buffer;
        buffer.size = sizeof(T);
        buffer.count = static_cast<u32>(indices.size());
        buffer.bytes.resize(indices.size() * sizeof(T));
        if (!buffer.bytes.empty()) {
            std::memcpy(buffer.bytes.data(), std::data(indices), buffer.bytes.size());
        }
        return buffer;
    }
    // The view points into bytes, so it is good only while this object lives and the vector isn't
    // resized.
    IndexRangeCache::Indices View(s32 base, bool restart) const {
        return {bytes.data(), size, count, base, restart, bytes.size()};
    }
};

TEST(IndexRange, MeasuresTheIndices) {
    struct Case {
        const char* name;
        IndexBuffer indices;
        s32 base;
        bool restart;
        u32 first;
        u32 count;
    };
    // The range is lowest to highest index, moved by the base: 5 to 9 with base 10 gives first 15
    // and count 5. With restart off, 0xFFFF is an ordinary index and the count is 65535 - 5 + 1 =
    // 65531. A last vertex of 2^31 or a first one of -1 gives 0 and 0, the same as no indices, and
    // the history refuses a draw with no vertices.
    const Case cases[] = {
        {"restart skipped", IndexBuffer::Of<u16>({0xFFFF, 5, 9, 0xFFFF}), 10, true, 15, 5},
        {"restart counted", IndexBuffer::Of<u16>({0xFFFF, 5, 9, 0xFFFF}), 10, false, 15, 65531},
        {"32-bit", IndexBuffer::Of<u32>({7, 3, 0x10000}), 0, true, 3, 0x10000 - 3 + 1},
        {"end at 2^31", IndexBuffer::Of<u32>({0, 0x7FFFFFF0u}), 0x10, false, 0, 0},
        {"end below 2^31", IndexBuffer::Of<u32>({0, 0x7FFFFFF0u}), 0xF, false, 0xF, 0x7FFFFFF1u},
        {"negative first vertex", IndexBuffer::Of<u16>({4, 8}), -5, false, 0, 0},
        {"only restarts", IndexBuffer::Of<u16>({0xFFFF, 0xFFFF}), 0, true, 0, 0},
        {"no indices", IndexBuffer::Of<u16>({}), 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IndexRangeCache::Result r =
            IndexRangeCache::Measure(c.indices.View(c.base, c.restart));
        EXPECT_EQ(r.first_vertex, c.first);
        EXPECT_EQ(r.vertex_count, c.count);
    }
}

TEST(IndexRange, RescansEveryThirtyTwoFramesAndAges) {
    IndexBuffer buffer = IndexBuffer::Of<u16>({1, 2, 3});
    const IndexRangeCache::Key key{.index_address = 0x1000,
                                   .index_count = 3,
                                   .index_size = 2,
                                   .base_vertex = 0,
                                   .primitive_restart = false};
    IndexRangeCache cache;
    // The cache calls this only when it really needs the indices, so the counter shows scans and
    // not lookups.
    const auto scan = [&] {
        ++buffer.scans;
        return buffer.View(0, false);
    };
    const IndexRangeCache::Result first = cache.Find(key, 100, scan);
    EXPECT_EQ(first.first_vertex, 1u);
    EXPECT_EQ(first.vertex_count, 3u);
    EXPECT_NE(first.index_hash, 0u);

    // New indices stay unseen until the rescan 32 frames later, which counts them as changed.
    const u16 changed[3] = {4, 5, 9};
    // Changes the bytes in place under the same key, so the cache can notice only by reading them
    // again.
    std::memcpy(buffer.bytes.data(), changed, sizeof(changed));
    // Frames 101 to 131 are the 31 reuses counted below; frame 132 is 32 after the first scan.
    for (u64 frame = 101; frame < 132; ++frame) {
        EXPECT_EQ(cache.Find(key, frame, scan).vertex_count, 3u);
    }
    EXPECT_EQ(buffer.scans, 1);
    const IndexRangeCache::Result second = cache.Find(key, 132, scan);
    EXPECT_EQ(buffer.scans, 2);
    // The new indices run from 4 to 9, so the count is 6 although there are three of them.
    EXPECT_EQ(second.first_vertex, 4u);
    EXPECT_EQ(second.vertex_count, 6u);
    EXPECT_NE(second.index_hash, first.index_hash);
    EXPECT_EQ(cache.changed, 1u);
    EXPECT_EQ(cache.reused, 31u);
    EXPECT_EQ(cache.scanned, 2u);

    // Last used at 600: kept at 1200 (600 frames back), dropped at 1800; only multiples of 600
    // age at all.
    cache.Find(key, 600, scan);
    cache.Age(1200);
    EXPECT_EQ(cache.entries.size(), 1u);
    cache.Age(1799);
    EXPECT_EQ(cache.entries.size(), 1u);
    cache.Age(1800);
    EXPECT_TRUE(cache.entries.empty());
}

} // namespace
