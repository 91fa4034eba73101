/*
 * Exercises the pool of worker threads that runs compile tasks, the job object that brings one
 * task's result back to a polling caller, and the store of reusable shader pools. Most thread
 * tests first park the workers at a Gate and wait until they have arrived. What is submitted after
 * that stays queued, so counts, order and refusals can be checked without a race. Opening the gate
 * lets the queue drain, and results are read after the pool has been shut down or destroyed, or
 * through polling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shader_recompiler/pools.h"
#include "video_core/renderer_vulkan/pipelines/vk_async_compiler.h"

namespace {

using Vulkan::AsyncCompiler;
using Vulkan::AsyncJob;

// Holds tasks until opened; counts the tasks waiting at it.
class Gate {
public:
    void Wait() {
        std::unique_lock lock{mutex};
        ++waiting;
        // Both kinds of waiter share one condition variable, so an arrival has to wake them all
        // for WaitForWaiters to see the new count.
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    // The count never goes down, so this waits for arrivals in total, not for tasks still held.
    void WaitForWaiters(int count) {
        std::unique_lock lock{mutex};
        changed.wait(lock, [&] { return waiting >= count; });
    }
    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
};

// Gives up after 10000 rounds of at least 1 ms, so about ten seconds or more. An empty result
// means failure or timeout, and the timeout alone also fails the test.
template <typename T>
std::optional<T> PollUntilDone(AsyncJob<T>& job) {
    for (int i = 0; i < 10000; ++i) {
        if (auto value = job.Poll()) {
            return value;
        }
        if (job.Failed()) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "job never finished";
    return std::nullopt;
}

TEST(AsyncCompiler, RefusesTheTaskPastCapacity) {
    Gate gate;
    AsyncCompiler pool{2, 8};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }, false));
    }
    // Until both workers have taken their blocking tasks, those could still occupy two of the
    // eight queue slots and the loop below would be refused early.
    gate.WaitForWaiters(2);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(pool.HasCapacity()) << i;
        EXPECT_TRUE(pool.Submit([] {}, i % 2 == 0)) << i;
    }
    EXPECT_FALSE(pool.HasCapacity());
    // Both kinds of task count against the same capacity: four priority and four normal ones fill
    // it for either kind.
    EXPECT_FALSE(pool.Submit([] {}, true));
    EXPECT_FALSE(pool.Submit([] {}, false));
    EXPECT_EQ(pool.Queued(), 8u);
    gate.Open();
}

TEST(AsyncCompiler, PriorityTasksRunFirstEachQueueInOrder) {
    Gate gate;
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto record = [&](std::string name) {
        // The name is copied into the task because the parameter is gone when the task runs.
        return [&, name] {
            std::scoped_lock lock{order_mutex};
            order.push_back(name);
        };
    };
    {
        // One worker makes the order observable. Leaving this scope destroys the pool, and the
        // check after it relies on the queued tasks having run by then.
        AsyncCompiler pool{1, 8};
        ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }, false));
        // With the worker parked, the four tasks are queued before one of them can run, so the
        // result shows the queues' order and not the timing of the submits.
        gate.WaitForWaiters(1);
        ASSERT_TRUE(pool.Submit(record("n1"), false));
        ASSERT_TRUE(pool.Submit(record("p1"), true));
        ASSERT_TRUE(pool.Submit(record("n2"), false));
        ASSERT_TRUE(pool.Submit(record("p2"), true));
        gate.Open();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "n1", "n2"}));
}

TEST(AsyncCompiler, ShutdownRunsTheQueueThenRefuses) {
    Gate gate;
    std::atomic<int> ran{0};
    AsyncCompiler pool{1, 8};
    ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }, false));
    gate.WaitForWaiters(1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Submit([&] { ++ran; }, i == 1));
    }
    // Shutdown runs the queue before it returns, and the queue cannot move while the gate is
    // closed, so it needs a thread of its own.
    std::thread stopper{[&] { pool.Shutdown(); }};
    // Three tasks in eight slots leave room, so capacity can only vanish here because the shutdown
    // has begun.
    while (pool.HasCapacity()) {
        std::this_thread::yield();
    }
    // Adding 100 makes a wrongly accepted task plain in the total: 103 instead of 3.
    EXPECT_FALSE(pool.Submit([&] { ran += 100; }, false));
    EXPECT_FALSE(pool.Submit([&] { ran += 100; }, true));
    gate.Open();
    stopper.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(pool.Queued(), 0u);
    EXPECT_FALSE(pool.HasCapacity());
}

TEST(AsyncCompiler, WorkersKnowTheirIndexAndWaitsAreTaken) {
    std::mutex seen_mutex;
    std::vector<std::pair<u32, u32>> seen; // callback argument, worker_index
    {
        AsyncCompiler pool{3, 8, [&](u32 index) {
                               std::scoped_lock lock{seen_mutex};
                               seen.emplace_back(index, AsyncCompiler::worker_index);
                           }};
        EXPECT_EQ(pool.NumWorkers(), 3u);
    }
    // Workers start in no fixed order, so the pairs are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{0, 0}, {1, 1}, {2, 2}}));

    Gate gate;
    AsyncCompiler pool{1, 8};
    ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }, false));
    gate.WaitForWaiters(1);
    ASSERT_TRUE(pool.Submit([] {}, false));
    // The second task is already queued and the gate opens after the sleep, so it waits for at
    // least 20 ms, or 20'000'000 ns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.Open();
    pool.Shutdown();
    EXPECT_GE(pool.TakeTotalWait(), 20'000'000u);
    // Taking the total also resets it.
    EXPECT_EQ(pool.TakeTotalWait(), 0u);
}

TEST(AsyncJob, PollReportsAValueOrAFailureOnce) {
    AsyncCompiler pool{2, 8};

    AsyncJob<bool> returns_false;
    EXPECT_FALSE(returns_false.Poll().has_value());
    ASSERT_TRUE(returns_false.Start(pool, [] { return false; }, false));
    const auto value = PollUntilDone(returns_false);
    ASSERT_TRUE(value.has_value());
    // A task that returns false has still succeeded: the optional holds a value, and that value is
    // false.
    EXPECT_FALSE(*value);
    EXPECT_FALSE(returns_false.Failed());
    EXPECT_FALSE(returns_false.Poll().has_value());

    struct Case {
        std::function<bool()> body;
        const char* error;
    };
    const Case cases[] = {
        {[]() -> bool { throw std::runtime_error("bad shader"); }, "bad shader"},
        {[]() -> bool { throw 7; }, "Unknown compiler error"},
    };
    // An exception's own text becomes the error, while a thrown int has none and gets the fixed
    // text. The failure stays readable after further polls, unlike a value, which is handed out
    // once.
    for (const Case& c : cases) {
        AsyncJob<bool> job;
        ASSERT_TRUE(job.Start(pool, c.body, true));
        EXPECT_FALSE(PollUntilDone(job).has_value());
        EXPECT_TRUE(job.Failed());
        EXPECT_EQ(job.Error(), c.error);
        EXPECT_FALSE(job.Poll().has_value());
        EXPECT_TRUE(job.Failed());
    }
}

TEST(AsyncJob, StartsOnceAndKeepsTheFirstTask) {
    Gate gate;
    AsyncCompiler pool{1, 8};
    AsyncJob<int> job;
    ASSERT_TRUE(job.Start(pool, [&] {
        gate.Wait();
        return 1;
    }, false));
    EXPECT_TRUE(job.Started());
    // The refusal holds whether or not the worker has picked up the first task yet. The value 1
    // below shows that the second body did not replace it.
    EXPECT_FALSE(job.Start(pool, [] { return 2; }, true));
    gate.WaitForWaiters(1);
    EXPECT_FALSE(job.Poll().has_value());
    EXPECT_FALSE(job.Failed());
    gate.Open();
    EXPECT_EQ(PollUntilDone(job), 1);

    AsyncCompiler stopped{1, 8};
    stopped.Shutdown();
    AsyncJob<int> refused;
    // A job the pool turned down counts as not started.
    EXPECT_FALSE(refused.Start(stopped, [] { return 3; }, false));
    EXPECT_FALSE(refused.Started());
}

TEST(CompilerPool, KeepsEightEmptiedPools) {
    Vulkan::CompilerPool<Shader::Pools> pool{8};
    std::vector<std::unique_ptr<Shader::Pools>> taken;
    for (int i = 0; i < 9; ++i) {
        auto [pools, reused] = pool.Acquire();
        EXPECT_FALSE(reused) << i;
        // One object more than BlockPoolSize makes each pool grow past its first chunk.
        for (std::size_t n = 0; n < Shader::Pools::BlockPoolSize + 1; ++n) {
            (void)pools->block_pool.Create(pools->inst_pool);
        }
        taken.push_back(std::move(pools));
    }
    for (auto& pools : taken) {
        pool.Recycle(std::move(pools));
    }
    // Nine come back and eight are kept.
    EXPECT_EQ(pool.Retained(), 8u);
    auto [pools, reused] = pool.Acquire();
    EXPECT_TRUE(reused);
    EXPECT_EQ(pool.Retained(), 7u);
    // The reused pool has one chunk of 2 * BlockPoolSize, which has room for the BlockPoolSize + 1
    // objects created above.
    ASSERT_EQ(pools->block_pool.ChunkCount(), 1u);
    EXPECT_EQ(pools->block_pool.ChunkSize(0), 2 * Shader::Pools::BlockPoolSize);
}

} // namespace
