/*
 * Checks how the staging pool hands out upload and readback memory. Small short-lived requests
 * share 16 MiB ring blocks, while held or larger ones get a dedicated buffer that can be reused
 * after its release once the GPU has passed that point. Calling TickFrame drives the trimming of
 * idle memory, and Finish on the shared scheduler lets the GPU catch up. The amount to keep comes
 * from an environment variable, which has to be set before a pool is created.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_staging_buffer_pool.h"

namespace {

using Vulkan::StagingBufferPool;
using VideoCore::MemoryType;

constexpr u64 MiB = 1ull << 20;

struct Staging : testing::Test {
    void TearDown() override {
        scheduler.Finish();
        unsetenv("VELMORA_STAGING_KEEP_MB");
    }
    // Null removes the variable, so a value from the surrounding environment cannot change the
    // defaults under test.
    std::unique_ptr<StagingBufferPool> MakePool(const char* keep_mb) {
        if (keep_mb != nullptr) {
            setenv("VELMORA_STAGING_KEEP_MB", keep_mb, 1);
        } else {
            unsetenv("VELMORA_STAGING_KEEP_MB");
        }
        return std::make_unique<StagingBufferPool>(VulkanTest::Device(), scheduler);
    }

    Vulkan::Scheduler scheduler{VulkanTest::Device(), false};
};

TEST_F(Staging, KeepCountFromTheEnvironment) {
    const struct {
        const char* value;
        // The number of 16 MiB blocks that fit, rounded down: 100 gives 6 and 8 gives 0. Parsing
        // stops at the first character that is not a digit, so 48MiB gives 3.
        u64 keep;
    } cases[] = {{nullptr, 32}, {"8", 0}, {"0", 0}, {"100", 6}, {"512", 32}, {"", 0}, {"x5", 0},
                 {"48MiB", 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(StagingBufferPool::KeepCountFrom(c.value), c.keep) << (c.value ? c.value : "unset");
    }
    EXPECT_EQ(MakePool("100")->KeepCount(), 6u);
}

TEST_F(Staging, RingsServeUpTo16MiBAndDedicatedBuffersTheRest) {
    auto pool = MakePool(nullptr);
    EXPECT_EQ(pool->RingBlocks(MemoryType::HostUncached), 8u);
    const struct {
        u64 size;
        MemoryType type;
        // A held request gets a dedicated buffer whatever its size; buffer_size is the size of the
        // whole buffer behind the allocation.
        bool held;
        bool dedicated;
        u64 buffer_size;
    } cases[] = {
        {16 * MiB, MemoryType::HostUncached, false, false, 16 * MiB},
        {16 * MiB + 1, MemoryType::HostUncached, false, true, 20 * MiB},
        {4096, MemoryType::HostCached, true, true, 64 * 1024},
        {1000000, MemoryType::DeviceLocal, true, true, 1048576},
        {256, MemoryType::DeviceLocal, false, false, 16 * MiB},
    };
    for (const auto& c : cases) {
        // Earlier cases leave their dedicated buffers in the pool, so only the difference counts.
        const u64 large_before = pool->LargeBuffers(c.type);
        const auto ref = pool->Request(c.size, c.type, 0, c.held);
        ASSERT_NE(ref.buffer, nullptr);
        EXPECT_EQ(ref.size, c.size);
        EXPECT_EQ(ref.type, static_cast<u8>(c.type));
        EXPECT_EQ(pool->LargeBuffers(c.type) - large_before, c.dedicated ? 1u : 0u) << c.size;
        EXPECT_EQ(ref.buffer->SizeBytes(), c.buffer_size) << c.size;
        if (c.dedicated) {
            EXPECT_EQ(ref.offset, 0u);
        }
        EXPECT_EQ(ref.mapped_data == nullptr, c.type == MemoryType::DeviceLocal) << c.size;
    }
    // A full ring block is skipped without waiting; when all are busy a new one is added.
    for (int i = 0; i < 8; ++i) {
        // The first case already filled one of the 8 blocks. Seven of these requests fill the rest
        // and the eighth needs a ninth block.
        pool->Request(16 * MiB, MemoryType::HostUncached);
    }
    EXPECT_EQ(pool->RingBlocks(MemoryType::HostUncached), 9u);
}

TEST_F(Staging, DedicatedBuffersAreReusedBySizeOnceReleasedAndDone) {
    auto pool = MakePool(nullptr);
    const auto small = pool->Request(4096, MemoryType::HostUncached, 0, true);
    EXPECT_EQ(small.buffer->SizeBytes(), 64u * 1024);
    // Held: another buffer.
    const auto other = pool->Request(60 * 1024, MemoryType::HostUncached, 0, true);
    // The first buffer has 64 KiB and would fit 60 KiB, but it is still held.
    EXPECT_NE(other.buffer, small.buffer);
    pool->FreeDeferred(other);
    pool->FreeDeferred(small);
    // Released but the GPU has not passed the release tick.
    const auto early = pool->Request(60 * 1024, MemoryType::HostUncached, 0, true);
    EXPECT_EQ(pool->LargeBuffers(MemoryType::HostUncached), 3u);
    // Moves the GPU past the release tick, so both freed buffers become available; early is still
    // held and must not be handed out.
    scheduler.Finish();
    const auto reused = pool->Request(60 * 1024, MemoryType::HostUncached, 0, true);
    EXPECT_TRUE(reused.buffer == small.buffer || reused.buffer == other.buffer);
    EXPECT_NE(reused.buffer, early.buffer);

    const auto big = pool->Request(1000000, MemoryType::HostCached, 0, true);
    EXPECT_EQ(big.buffer->SizeBytes(), 1048576u);
    pool->FreeDeferred(big);
    scheduler.Finish();
    // A free buffer that is far larger than needed is left alone: the 1048576-byte one is refused
    // for 800000 bytes but taken for 900000.
    const auto too_small = pool->Request(800000, MemoryType::HostCached, 0, true);
    EXPECT_NE(too_small.buffer, big.buffer);
    const auto fits = pool->Request(900000, MemoryType::HostCached, 0, true);
    EXPECT_EQ(fits.buffer, big.buffer);
}

// Frame numbers decide everything here. Memory last used in frame 0 goes in frame 3000, and memory
// last used in frame 10 goes in frame 3010.
TEST_F(Staging, TrimmingWaits3000FramesAndKeepsItsCount) {
    auto none_kept = MakePool("0");
    auto default_kept = MakePool(nullptr);
    for (int i = 0; i < 10; ++i) {
        none_kept->TickFrame();
        default_kept->TickFrame();
    }
    none_kept->Request(1024, MemoryType::HostUncached); // a block used in frame 10
    const auto held = none_kept->Request(1024, MemoryType::HostCached, 0, true);
    const auto released = none_kept->Request(1024, MemoryType::DeviceLocal, 0, true);
    none_kept->FreeDeferred(released);
    // Leaves nothing in use by the GPU, so from here on only age and the keep count decide what is
    // trimmed.
    scheduler.Finish();
    while (none_kept->Frame() < 2999) {
        none_kept->TickFrame();
        default_kept->TickFrame();
    }
    EXPECT_EQ(none_kept->RingBlocks(MemoryType::HostUncached), 8u);
    none_kept->TickFrame(); // frame 3000: the blocks last used in frame 0 go
    default_kept->TickFrame();
    // Seven blocks were idle since frame 0; the one used in frame 10 stays.
    EXPECT_EQ(none_kept->RingBlocks(MemoryType::HostUncached), 1u);
    EXPECT_EQ(default_kept->RingBlocks(MemoryType::HostUncached), 8u); // below the keep count
    while (none_kept->Frame() < 3009) {
        none_kept->TickFrame();
    }
    EXPECT_EQ(none_kept->RingBlocks(MemoryType::HostUncached), 1u);
    EXPECT_EQ(none_kept->LargeBuffers(MemoryType::DeviceLocal), 1u);
    none_kept->TickFrame(); // frame 3010
    EXPECT_EQ(none_kept->RingBlocks(MemoryType::HostUncached), 0u);
    EXPECT_EQ(none_kept->LargeBuffers(MemoryType::DeviceLocal), 0u);
    EXPECT_EQ(none_kept->LargeBuffers(MemoryType::HostCached), 1u); // held
    // An emptied ring grows again on demand.
    EXPECT_NE(none_kept->Request(64, MemoryType::HostUncached).mapped_data, nullptr);
    none_kept->FreeDeferred(held);
}

// Age alone is not enough: the seven unused blocks go at frame 3000, but the used one stays until
// its tick has been submitted and passed.
TEST_F(Staging, BusyRingBlocksAreNotTrimmed) {
    auto pool = MakePool("0");
    pool->Request(1024, MemoryType::HostUncached); // tick never submitted
    while (pool->Frame() < 3000) {
        pool->TickFrame();
    }
    EXPECT_EQ(pool->RingBlocks(MemoryType::HostUncached), 1u);
    scheduler.Finish();
    pool->TickFrame();
    EXPECT_EQ(pool->RingBlocks(MemoryType::HostUncached), 0u);
}

using StagingDeathTest = Staging;

// Each EXPECT_EXIT statement runs in a child process, so the pool in this process is unchanged by
// it. The second check covers a ring allocation, which was never held at all.
TEST_F(StagingDeathTest, FreeingTwiceIsFatal) {
    auto pool = MakePool(nullptr);
    const auto ref = pool->Request(4096, MemoryType::HostUncached, 0, true);
    pool->FreeDeferred(ref);
    EXPECT_EXIT(pool->FreeDeferred(ref), testing::ExitedWithCode(23),
                "FreeDeferred on an allocation that is not held");
    const auto ring = pool->Request(4096, MemoryType::HostUncached);
    EXPECT_EXIT(pool->FreeDeferred(ring), testing::ExitedWithCode(23),
                "FreeDeferred on an allocation that is not held");
}

} // namespace
