/*
 * Tests a spin lock for mutual exclusion and a shared-lock guard that may be nested by the same
 * thread. The guard tests count the calls that reach the underlying mutex, since nesting should
 * take it once per thread and release it with the outermost guard. The last test drives the
 * counting functions directly to show that unbalanced or mixed use stops the process.
 */
#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/recursive_lock.h"
#include "common/spin_lock.h"

namespace {

TEST(SpinLock, ExcludesOtherThreads) {
    Common::SpinLock lock;
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();

    // A plain long, so the total of 4 x 20000 = 80000 is reached only if the lock lets no
    // increment get lost.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::scoped_lock guard{lock};
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
    EXPECT_TRUE(lock.try_lock());
}

// Offers just the two calls the guard makes on a mutex and counts them, which makes skipped nested
// takes visible.
struct CountingMutex {
    void lock_shared() {
        ++takes;
    }
    void unlock_shared() {
        ++releases;
    }
    int takes = 0;
    int releases = 0;
};

TEST(RecursiveSharedLock, OnlyOutermostHoldTakesAndReleases) {
    CountingMutex a;
    CountingMutex b;
    {
        Common::RecursiveSharedLock outer{a};
        {
            Common::RecursiveSharedLock inner{a};
            Common::RecursiveSharedLock other{b};
            Common::RecursiveSharedLock innermost{a};
            // Three guards hold a by now, yet it was taken once. The guard on b in between shows
            // that each mutex has its own count.
            EXPECT_EQ(a.takes, 1);
            EXPECT_EQ(b.takes, 1);
        }
        EXPECT_EQ(a.releases, 0);
        // Leaving the block ends b's single hold, while outer still holds a.
        EXPECT_EQ(b.releases, 1);
        // Another thread keeps its own count.
        std::thread{[&] { Common::RecursiveSharedLock theirs{a}; }}.join();
        EXPECT_EQ(a.takes, 2);
        EXPECT_EQ(a.releases, 1);
    }
    EXPECT_EQ(a.releases, 2);
    {
        Common::RecursiveSharedLock again{a};
        EXPECT_EQ(a.takes, 3);
    }

    // Works over a real shared mutex while a writer waits elsewhere.
    std::shared_mutex mutex;
    Common::RecursiveSharedLock first{mutex};
    Common::RecursiveSharedLock second{mutex};
    EXPECT_FALSE(mutex.try_lock());
}

TEST(RecursiveSharedLockDeathTest, ImbalanceIsFatal) {
    int lock = 0;
    using Common::Detail::RecursiveLockType;
    auto release_unheld = [&] { Common::Detail::DecrementRecursiveLock(&lock, RecursiveLockType::Shared); };
    auto mixed = [&] {
        Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::Shared);
        Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::None);
    };
    auto release_twice = [&] {
        Common::Detail::IncrementRecursiveLock(&lock, RecursiveLockType::Shared);
        Common::Detail::DecrementRecursiveLock(&lock, RecursiveLockType::Shared);
        Common::Detail::DecrementRecursiveLock(&lock, RecursiveLockType::Shared);
    };
    // Each case runs in its own child process, so the hold that one leaves behind cannot affect
    // the next.
    EXPECT_EXIT(release_unheld(), testing::ExitedWithCode(23), "Assertion Failed!\nSTOP:");
    EXPECT_EXIT(mixed(), testing::ExitedWithCode(23), "Assertion Failed!\nSTOP:");
    EXPECT_EXIT(release_twice(), testing::ExitedWithCode(23), "Assertion Failed!\nSTOP:");
}

} // namespace
