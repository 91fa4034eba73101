/*
 * Runs buffers and stream rings on a real Vulkan device. A ring hands out regions in order and
 * records, in watches, how far each scheduler tick has used it; after a wrap it waits on those
 * watches before reusing space. Map prepares a region that Commit then takes, while Reserve and
 * Copy do both at once. The tests drive ticks by flushing the scheduler, so where a Flush stands
 * decides which watch covers which bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using VideoCore::MemoryType;
using VideoCore::StreamBuffer;

TEST(Buffer, MappingFollowsTheMemoryType) {
    auto& instance = VulkanTest::Device();
    VideoCore::Buffer device_local{instance, 0x1000, 0x2000, MemoryType::DeviceLocal, {}};
    EXPECT_EQ(device_local.MappedData(), nullptr);
    EXPECT_EQ(device_local.MappedSize(), 0u);
    // Both calls must accept a buffer without a mapping, so callers need not ask for the memory
    // type first.
    device_local.Flush(0, 0x100); // nothing to do
    device_local.Invalidate(0, 0x100);
    EXPECT_NE(device_local.BufferDeviceAddress(), 0u);
    EXPECT_EQ(device_local.CpuAddr(), 0x1000u);

    for (MemoryType type : {MemoryType::HostUncached, MemoryType::HostCached, MemoryType::Stream}) {
        VideoCore::Buffer mapped{instance, 0, 4096, type, "named"};
        // ASSERT, not EXPECT: the memset below would write through a null pointer if the test went
        // on.
        ASSERT_NE(mapped.MappedData(), nullptr) << VideoCore::BufferTypeName(type);
        EXPECT_EQ(mapped.MappedSize(), 4096u);
        EXPECT_TRUE(mapped.IsCoherent()); // lavapipe
        std::memset(mapped.MappedData(), 0xAB, 4096);
        mapped.Flush(0, 4096);
    }
}

// gtest builds a new fixture for each test, so ticks start afresh. The rings are locals of the
// test bodies and are destroyed before the scheduler they refer to.
struct StreamFixture : testing::Test {
    Vulkan::Scheduler scheduler{VulkanTest::Device(), false};
};

TEST_F(StreamFixture, OneWatchPerTick) {
    StreamBuffer ring{VulkanTest::Device(), scheduler, MemoryType::HostUncached, 4096};
    const u32 words[4] = {1, 2, 3, 4};
    const u64 first = ring.Copy(words, sizeof(words));
    const u64 second = ring.Copy(words, sizeof(words), 64);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 64u);
    EXPECT_EQ(std::memcmp(ring.MappedData() + second, words, sizeof(words)), 0);
    // Both copies fall in the same tick, so they share a watch whose bound moves up to the end of
    // the second: 64 + 16 = 80.
    ASSERT_EQ(ring.WatchCount(), 1u);
    EXPECT_EQ(ring.CurrentWatch(0).upper_bound, 80u);
    EXPECT_EQ(ring.CurrentWatch(0).tick, scheduler.CurrentTick());

    // Flushing starts a new tick, so the next region needs a watch of its own. An alignment of 0
    // leaves the offset at 80.
    scheduler.Flush();
    const auto [offset, reserved] = ring.Reserve(32, 0);
    EXPECT_TRUE(reserved);
    EXPECT_EQ(offset, 80u);
    ASSERT_EQ(ring.WatchCount(), 2u);
    EXPECT_EQ(ring.CurrentWatch(1).upper_bound, 112u);
    EXPECT_EQ(ring.LastTick(), scheduler.CurrentTick());
    scheduler.Finish();
}

TEST_F(StreamFixture, WrapWaitsForExactlyTheWatchesTheRegionNeeds) {
    StreamBuffer ring{VulkanTest::Device(), scheduler, MemoryType::HostUncached, 1024};
    // Lap one: three ticks, 256 bytes each; the last one is never submitted.
    for (int i = 0; i < 3; ++i) {
        if (i != 0) {
            scheduler.Flush();
        }
        // The watches end at 256, 512 and 768. No Flush follows the last one, so its tick is still
        // open.
        ASSERT_TRUE(ring.Reserve(256, 0).second);
    }
    const u64 unsubmitted = scheduler.CurrentTick();
    // 768 + 512 exceeds 1024, so the ring wraps to 0. Bytes 0 to 512 belong to the first two
    // watches, and only those are waited for; the cursor then points at the third.
    auto [pointer, offset] = ring.Map(512, 0, true);
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_TRUE(ring.Wrapped());
    EXPECT_EQ(ring.WaitCursor(), 2u);
    EXPECT_EQ(scheduler.CurrentTick(), unsubmitted); // its watch was not waited for
    EXPECT_GE(scheduler.GetMasterSemaphore()->KnownGpuTick(), unsubmitted - 1);
    ring.Commit();

    // The rest of the ring needs the unsubmitted tick: without waiting, no region.
    const auto [none, none_offset] = ring.Map(256, 0, false);
    // A refusal changes nothing: bytes 512 to 768 stay under the third watch, and the ring can be
    // asked again from the same position.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(none_offset, 0u);
    EXPECT_EQ(ring.Offset(), 512u); // as prepared
    EXPECT_EQ(ring.WaitCursor(), 2u);
    EXPECT_EQ(scheduler.CurrentTick(), unsubmitted);
    // Allowed to wait, it submits that tick.
    EXPECT_NE(ring.Map(256, 0, true).first, nullptr);
    EXPECT_GT(scheduler.CurrentTick(), unsubmitted);
    scheduler.Finish();
}

TEST_F(StreamFixture, UnmappedRingsAndOversizedRequests) {
    // Device-local memory has no mapping, so the pointer is null even for a granted region. The
    // second offset proves the first was taken: 100 rounded up to 16 is 112.
    StreamBuffer ring{VulkanTest::Device(), scheduler, MemoryType::DeviceLocal, 1024};
    const auto [pointer, offset] = ring.Map(100, 16, true);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(offset, 0u);
    ring.Commit();
    EXPECT_EQ(ring.Map(100, 16, true).second, 112u);
    ring.Commit();

    // A request larger than the ring is turned down before any wrap, so the position stays at 112
    // + 100 = 212.
    EXPECT_EQ(ring.Map(1025, 0, true), std::make_pair(static_cast<u8*>(nullptr), u64{0}));
    EXPECT_FALSE(ring.Reserve(1025, 0).second);
    EXPECT_FALSE(ring.Wrapped());
    EXPECT_EQ(ring.Offset(), 212u);
}

// A Flush after each reservation gives every one its own tick and watch. 256 regions of 16 bytes
// fill just 4 KiB of the ring, so no wrap interferes.
TEST_F(StreamFixture, The256thWatchGrowsTheArray) {
    StreamBuffer ring{VulkanTest::Device(), scheduler, MemoryType::HostUncached, 1 << 20};
    const u64 first_tick = scheduler.CurrentTick();
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(ring.Reserve(16, 0).second);
        scheduler.Flush();
    }
    EXPECT_EQ(ring.WatchCount(), 255u);
    EXPECT_EQ(ring.WatchCapacity(), 256u);
    ASSERT_TRUE(ring.Reserve(16, 0).second);
    EXPECT_EQ(ring.WatchCount(), 256u);
    // The array doubles when the new count reaches the capacity, not when it would exceed it.
    EXPECT_EQ(ring.WatchCapacity(), 512u);
    // Growing must carry over the earlier watches unchanged and in order, since later waits rely
    // on them.
    for (u64 i = 0; i < 256; ++i) {
        EXPECT_EQ(ring.CurrentWatch(i).tick, first_tick + i);
        EXPECT_EQ(ring.CurrentWatch(i).upper_bound, (i + 1) * 16);
    }
    scheduler.Finish();
}

// EXPECT_EXIT runs the copy in a child process and matches its exit code and error output; 512
// bytes is the 0x200 in the message. The suite has its own name because gtest runs suites ending
// in DeathTest first.
TEST(StreamBufferDeathTest, CopyLargerThanTheRingIsFatal) {
    Vulkan::Scheduler scheduler{VulkanTest::Device(), false};
    StreamBuffer ring{VulkanTest::Device(), scheduler, MemoryType::HostUncached, 256};
    std::vector<u8> bytes(512);
    EXPECT_EXIT(ring.Copy(bytes.data(), bytes.size()), testing::ExitedWithCode(23),
                "Failed to copy 0x200 bytes");
}

} // namespace
