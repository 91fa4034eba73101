/*
 * Checks when queued copies run, on which thread, and in what order with tasks and callbacks.
 * QueueCopy gathers items in a batch of the calling thread until 256 items or 512 KiB send it to
 * the workers; WaitAsync finishes what is left, and an AfterCopies callback follows the work
 * submitted before it. With zero threads everything runs inside the call. UseThreads must precede
 * a test's first use of the pool, and the shared counters are not reset between tests.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/base/copy_pool.h"

// The ThreadSanitizer build names its suite apart so both binaries list distinct tests.
#ifndef COPY_POOL_SUITE
#define COPY_POOL_SUITE CopyPool
#endif

namespace {

using namespace std::chrono_literals;

// Each test runs in its own process, so the pool is built with the thread count set here.
void UseThreads(const char* count) {
    setenv("VELMORA_COPY_THREADS", count, 1);
}

std::atomic<int> g_ran{0};
std::mutex g_threads_mutex;
std::vector<std::thread::id> g_threads;

void CountItem(const VelmoraCopy::Item&) {
    ++g_ran;
}

void RecordThread(const VelmoraCopy::Item&) {
    // Workers may run items at the same time, and push_back is not safe for that.
    std::scoped_lock lock{g_threads_mutex};
    g_threads.push_back(std::this_thread::get_id());
}

// The size is only a number that counts toward the flush threshold: neither run function here
// reads its item, so the null pointers do no harm.
VelmoraCopy::Item MakeItem(void (*run)(const VelmoraCopy::Item&), u64 size = 16) {
    return VelmoraCopy::Item{run, nullptr, 0, nullptr, size, nullptr};
}

// Polls for about five seconds at least, for results that arrive from workers at no fixed time.
// The condition is tested once more after the last sleep.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

TEST(COPY_POOL_SUITE, ThreadCounts) {
    struct Case {
        const char* setting;
        unsigned hardware;
        u32 expected;
    };
    // A given number is capped at 16, and negative or unreadable text gives 0, which means off.
    // Unset, the hardware decides: 1 thread for up to 4, then 2 for 10, 3 for 15 and 4 for 64.
    const Case cases[] = {
        {"64", 8, 16}, {"3", 64, 3},  {"-2", 8, 0},    {"abc", 8, 0},   {nullptr, 2, 1},
        {nullptr, 3, 1}, {nullptr, 4, 1}, {nullptr, 10, 2}, {nullptr, 15, 3}, {nullptr, 64, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VelmoraCopy::ThreadCountFor(c.setting, c.hardware), c.expected)
            << (c.setting ? c.setting : "unset") << " " << c.hardware;
    }
}

TEST(COPY_POOL_SUITE, OffRunsEverythingInline) {
    UseThreads("0");
    EXPECT_FALSE(VelmoraCopy::Enabled());
    EXPECT_EQ(VelmoraCopy::ThreadCount(), 0u);
    VelmoraCopy::QueueCopy(MakeItem(CountItem));
    EXPECT_EQ(g_ran.load(), 1);
    // Plain locals without a lock are enough, since with the pool off each call finishes its work
    // on this thread.
    bool task_ran = false;
    VelmoraCopy::Async([&] { task_ran = true; });
    EXPECT_TRUE(task_ran);
    bool callback_ran = false;
    VelmoraCopy::AfterCopies([&] { callback_ran = true; });
    EXPECT_TRUE(callback_ran);
    std::vector<u64> order;
    VelmoraCopy::ParallelFor(5, [&](u64 i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<u64>{0, 1, 2, 3, 4}));
}

TEST(COPY_POOL_SUITE, BatchFlushThresholds) {
    UseThreads("2");
    ASSERT_TRUE(VelmoraCopy::Enabled());
    // 255 items of 16 bytes are 4080 bytes, far below the byte limit, so only the item count can
    // trigger this flush.
    for (int i = 0; i < 255; ++i) {
        VelmoraCopy::QueueCopy(MakeItem(CountItem));
    }
    // Gives the workers time to run the items if they had been handed over too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(g_ran.load(), 0); // still in this thread's batch
    VelmoraCopy::QueueCopy(MakeItem(CountItem)); // the 256th flushes
    EXPECT_TRUE(Eventually([] { return g_ran.load() == 256; }));

    VelmoraCopy::QueueCopy(MakeItem(CountItem, 524288)); // one item of 512 KiB flushes
    EXPECT_TRUE(Eventually([] { return g_ran.load() == 257; }));
    // One byte short of the limit, so it waits. The byte total must have started again from zero
    // after the previous flush; the next item completes it and both run, 257 + 2 = 259.
    VelmoraCopy::QueueCopy(MakeItem(CountItem, 524287));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(g_ran.load(), 257);
    VelmoraCopy::QueueCopy(MakeItem(CountItem, 1)); // reaches 512 KiB
    EXPECT_TRUE(Eventually([] { return g_ran.load() == 259; }));
}

TEST(COPY_POOL_SUITE, AfterCopiesOrdering) {
    UseThreads("2");
    bool immediate = false;
    VelmoraCopy::AfterCopies([&] { immediate = true; });
    EXPECT_TRUE(immediate); // nothing pending: runs before returning

    std::mutex mutex;
    std::vector<char> order;
    const auto note = [&](char c) {
        std::scoped_lock lock{mutex};
        order.push_back(c);
    };
    // The gate keeps the first task unfinished while the rest is submitted, so A cannot take the
    // shortcut of running at once. The second worker is free to run T early, which is why T is
    // compared only with B.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    VelmoraCopy::Async([&, opened] {
        opened.wait();
        note('0');
    });
    VelmoraCopy::AfterCopies([&] { note('A'); });
    VelmoraCopy::Async([&] { note('T'); });
    VelmoraCopy::AfterCopies([&] { note('B'); });
    // Has to open before WaitAsync, which would otherwise wait forever for the blocked task.
    gate.set_value();
    VelmoraCopy::WaitAsync();

    ASSERT_EQ(order.size(), 4u);
    const auto at = [&](char c) { return std::find(order.begin(), order.end(), c) - order.begin(); };
    EXPECT_LT(at('0'), at('A'));
    EXPECT_LT(at('A'), at('B'));
    EXPECT_LT(at('T'), at('B'));
}

TEST(COPY_POOL_SUITE, WaitAsyncRunsOwnBatchOnTheCaller) {
    UseThreads("2");
    // Three small items stay below both thresholds, so they are still in this thread's batch when
    // WaitAsync takes them.
    for (int i = 0; i < 3; ++i) {
        VelmoraCopy::QueueCopy(MakeItem(RecordThread));
    }
    VelmoraCopy::WaitAsync();
    ASSERT_EQ(g_threads.size(), 3u);
    for (const auto id : g_threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(COPY_POOL_SUITE, ParallelForCoversEveryIndexOnce) {
    UseThreads("3");
    // Each index has its own counter: a skipped one shows as 0 and a repeated one as 2.
    std::vector<std::atomic<int>> hits(1000);
    VelmoraCopy::ParallelFor(hits.size(), [&](u64 i) { ++hits[i]; });
    for (const auto& hit : hits) {
        EXPECT_EQ(hit.load(), 1);
    }
    std::vector<u64> seen;
    VelmoraCopy::ParallelFor(1, [&](u64 i) { seen.push_back(i); });
    // The offset of 100 would make a run of the empty loop stand out in the result.
    VelmoraCopy::ParallelFor(0, [&](u64 i) { seen.push_back(i + 100); });
    EXPECT_EQ(seen, std::vector<u64>{0});

    // Inside pool work a loop runs serially on that thread, in order.
    std::vector<u64> nested;
    bool same_thread = true;
    VelmoraCopy::Async([&] {
        const auto self = std::this_thread::get_id();
        VelmoraCopy::ParallelFor(4, [&](u64 i) {
            nested.push_back(i);
            same_thread = same_thread && std::this_thread::get_id() == self;
        });
    });
    VelmoraCopy::WaitAsync();
    EXPECT_EQ(nested, (std::vector<u64>{0, 1, 2, 3}));
    EXPECT_TRUE(same_thread);
}

TEST(COPY_POOL_SUITE, ItemsOfAnEndedThreadStillRun) {
    UseThreads("2");
    ASSERT_TRUE(VelmoraCopy::Enabled());
    // The thread ends with five items in its own batch, too few to flush. They must be handed over
    // as it exits, so that WaitAsync on another thread still covers them.
    std::thread{[] {
        for (int i = 0; i < 5; ++i) {
            VelmoraCopy::QueueCopy(MakeItem(CountItem));
        }
    }}.join();
    VelmoraCopy::WaitAsync();
    EXPECT_EQ(g_ran.load(), 5);
}

} // namespace
