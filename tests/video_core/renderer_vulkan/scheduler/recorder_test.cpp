/*
 * Runs a Recorder with a recording thread (built with true) and without one (built with false),
 * using commands that ignore their command buffer and write to locals of the test instead.
 * Recorded commands collect in a chunk until a kick, an overflow or a sync hands it to the thread
 * for replay. Most locals are plain variables captured by reference, so a test reads them only
 * after a call that has waited for the replay, such as SyncRecording. Where both threads touch a
 * value at the same time, it is atomic.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_recorder.h"

namespace {

using Vulkan::RecordChunk;
using Vulkan::Recorder;

TEST(Recorder, ReplaysInOrderAcrossChunkOverflow) {
    Recorder recorder{true};
    std::vector<int> order;
    std::atomic<int> foreign_thread{0};
    const auto caller = std::this_thread::get_id();
    constexpr int Count = 600; // about 600 KiB of commands: several chunks
    for (int i = 0; i < Count; ++i) {
        std::array<u8, 1000> payload{};
        // Only the low byte of i is kept, so 599 becomes 87; that is enough to show that the
        // captured bytes travelled with their command.
        payload[0] = static_cast<u8>(i);
        recorder.Record([&order, &foreign_thread, caller, payload, i](vk::CommandBuffer) {
            order.push_back(i);
            EXPECT_EQ(payload[0], static_cast<u8>(i));
            // The comparison adds 0 or 1, so a final sum of 600 means that no command ran on the
            // calling thread.
            foreign_thread += std::this_thread::get_id() != caller;
        });
        if (i % 50 == 0) {
            recorder.KickRecording(false);
        }
    }
    // The vector has no lock of its own, so it may be read only once the replay has ended.
    recorder.SyncRecording();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(order[i], i);
    }
    EXPECT_EQ(foreign_thread.load(), Count);
}

TEST(Recorder, KickHandsOverOnlyFullForcedOrLargeChunks) {
    Recorder recorder{true};
    int runs = 0;
    // The pad is all zeros, so each command adds exactly 1; it is there to give the command its
    // size.
    recorder.Record([&runs, pad = std::array<u8, 80>{}](vk::CommandBuffer) { runs += pad[0] + 1; });
    const u64 small = recorder.CurrentChunkUsed();
    recorder.KickRecording(false);
    EXPECT_EQ(recorder.CurrentChunkUsed(), small); // kept
    for (int i = 0; i < 40; ++i) {
        recorder.Record(
            [&runs, pad = std::array<u8, 1000>{}](vk::CommandBuffer) { runs += pad[0] + 1; });
    }
    // Forty payloads of 1000 bytes pass 32768, the fill at which an unforced kick is expected to
    // hand the chunk over.
    ASSERT_GE(recorder.CurrentChunkUsed(), 32768u);
    recorder.KickRecording(false);
    EXPECT_EQ(recorder.CurrentChunkUsed(), 0u); // handed over
    recorder.SyncRecording();
    EXPECT_EQ(runs, 41);
    recorder.KickRecording(true); // nothing to hand over
    EXPECT_EQ(recorder.CurrentChunkUsed(), 0u);
}

TEST(Recorder, DirectModeKeepsOrder) {
    Recorder recorder{true};
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        recorder.Record([&order, i](vk::CommandBuffer) { order.push_back(i); });
    }
    recorder.CommandBuffer(nullptr);
    EXPECT_TRUE(recorder.IsDirect());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2})); // replayed before the direct caller goes on
    recorder.Record([&order](vk::CommandBuffer) { order.push_back(3); });
    EXPECT_EQ(order.size(), 4u); // at once
    // An unforced kick also ends direct mode, so the next command is queued again and needs
    // SyncRecording before it shows.
    recorder.KickRecording(false);
    EXPECT_FALSE(recorder.IsDirect());
    recorder.Record([&order](vk::CommandBuffer) { order.push_back(4); });
    recorder.SyncRecording();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Recorder, WithoutThreadEverythingRunsAtOnce) {
    Recorder recorder{false};
    int runs = 0;
    recorder.Record([&runs](vk::CommandBuffer) { ++runs; });
    EXPECT_EQ(runs, 1);
    recorder.ReserveRecordData(1 << 20); // ignored
    EXPECT_EQ(recorder.TakeRecordData(64), nullptr);
    recorder.KickRecording(true);
    recorder.SyncRecording();
    bool signalled = false;
    recorder.SignalAfterHostCopies([&signalled] { signalled = true; });
    EXPECT_TRUE(signalled);
}

TEST(Recorder, ReservationAtTheLimit) {
    Recorder recorder{true};
    recorder.Record([](vk::CommandBuffer) {});
    // This is the largest reservation accepted; one byte more is fatal in the death test below.
    // The command before it leaves the chunk partly used, which forces the move.
    recorder.ReserveRecordData(RecordChunk::Size - 1024);
    EXPECT_EQ(recorder.CurrentChunkUsed(), 0u); // moved to a fresh chunk
    void* data = recorder.TakeRecordData(RecordChunk::Size - 1024);
    EXPECT_NE(data, nullptr);
    recorder.SyncRecording();
}

TEST(RecorderDeathTest, ReservationBeyondAChunkIsFatal) {
    EXPECT_EXIT(
        {
            Recorder recorder{true};
            recorder.ReserveRecordData(RecordChunk::Size - 1024 + 1);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(Recorder, HostCopiesAndDeferredSignalsFollowRecordedOrder) {
    Recorder recorder{true};
    std::atomic<int> copies{0};
    std::atomic<bool> gate{false};
    // The first command holds the recording thread until the test opens the gate.
    recorder.Record([&gate](vk::CommandBuffer) {
        while (!gate.load()) {
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 3; ++i) {
        recorder.RecordHostCopy([&copies] { ++copies; });
    }
    // The count rises when a copy is recorded, so it is already 3 while the closed gate keeps them
    // all from running.
    EXPECT_EQ(recorder.HostCopiesRecorded(), 3u);
    std::atomic<int> seen_by_signal{-1};
    recorder.SignalAfterHostCopies([&] { seen_by_signal = copies.load(); });
    EXPECT_EQ(copies.load(), 0);
    gate = true;
    recorder.WaitHostCopies();
    EXPECT_EQ(recorder.HostCopiesDone(), 3u);
    EXPECT_EQ(copies.load(), 3);
    // WaitHostCopies covers the copies alone; the signal may still be pending, and it writes to a
    // local of this test.
    recorder.WaitDeferredSignals();
    EXPECT_EQ(seen_by_signal.load(), 3);
}

} // namespace
