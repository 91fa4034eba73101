#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/video_core/texture_cache/cache/cache_fixture.h"

namespace {

using namespace CacheTest;
using VideoCore::Image;
using Format = vk::Format;

constexpr VAddr Base = GuestArena::Base;

struct Concurrency : CacheFixture {
    ImageId Find(const ImageInfo& info) {
        auto desc = Request(info);
        return cache.FindImage(desc);
    }
};

// Lookups on two threads while a third writes guest memory; the image table grows past its
// first chunk meanwhile, and references taken before stay valid.
TEST_F(Concurrency, LookupsAndInvalidationsOnThreeThreads) {
    constexpr u64 Spacing = 0x600;
    constexpr u64 PerThread = 2 * MiB / Spacing; // two threads' images outgrow the first chunk
    const ImageId anchor = Find(LinearInfo(Base + 6 * MiB, 16, 16, Format::eR8G8B8A8Unorm));
    Image* const anchor_address = &cache.GetImage(anchor);
    std::atomic<bool> stop{false};
    const auto looker = [&](VAddr begin) {
        for (int round = 0; round < 2; ++round) {
            for (u64 i = 0; i < PerThread; ++i) {
                auto desc = Request(RangeInfo(begin + i * Spacing, 0x400));
                const ImageId id = cache.FindImage(desc);
                EXPECT_TRUE(id);
            }
        }
    };
    std::thread writer{[&] {
        for (u64 i = 0; !stop.load(); ++i) {
            cache.InvalidateMemory(Base + (i * 0x3100) % (4 * MiB), 0x1800);
            cache.InvalidateMemoryFromGPU(Base + (i * 0x600) % (4 * MiB), 0x400);
            cache.UpdateImage(anchor);
        }
    }};
    std::thread first{looker, Base};
    std::thread second{looker, Base + 2 * MiB};
    first.join();
    second.join();
    stop = true;
    writer.join();
    EXPECT_EQ(&cache.GetImage(anchor), anchor_address);
    EXPECT_GT(cache.UsedMemory(), 2048u * 0x400);
}

} // namespace
