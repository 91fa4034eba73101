/*
 * Tests locking a run of adjacent locks as one unit. The first test checks that a failed attempt
 * gives back what it took and says which lock was busy. The second has several threads hold
 * overlapping random ranges and compares the guarded counters with each thread's own tally.
 */
#include <array>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/range_lock.h"
#include "common/spin_lock.h"

#ifndef RANGE_LOCK_SUITE
// The name can be defined beforehand, which lets the same tests be built under another suite name.
#define RANGE_LOCK_SUITE RangeLock
#endif

namespace {

TEST(RANGE_LOCK_SUITE, TryLockReleasesWhatItTookWhenOneIsBusy) {
    std::array<Common::SpinLock, 8> locks;
    locks[5].lock();
    // Locks 0 to 4 are taken before 5 turns out busy, so they must be released again. The result
    // points at the busy lock; on success it is the end of the range.
    EXPECT_EQ(Common::TryLockRange(locks.begin(), locks.end()), locks.begin() + 5);
    for (int i = 0; i < 8; ++i) {
        if (i != 5) {
            EXPECT_TRUE(locks[i].try_lock()) << i;
            locks[i].unlock();
        }
    }
    locks[5].unlock();
    EXPECT_EQ(Common::TryLockRange(locks.begin() + 2, locks.begin() + 6), locks.begin() + 6);
    Common::UnlockRange(locks.begin() + 2, locks.begin() + 6);
    // An empty range succeeds at once, its end being its start.
    EXPECT_EQ(Common::TryLockRange(locks.begin() + 3, locks.begin() + 3), locks.begin() + 3);
}

TEST(RANGE_LOCK_SUITE, OverlappingRangesFromSeveralThreadsExcludeEachOther) {
    constexpr int kLocks = 24;
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    std::array<Common::SpinLock, kLocks> locks;
    std::array<long, kLocks> guarded{}; // guarded[i] by locks[i]
    // Each thread writes only its own row, so these tallies need no lock.
    std::array<std::array<long, kLocks>, kThreads> expected{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random{static_cast<unsigned>(t) + 1};
            for (int round = 0; round < kRounds; ++round) {
                const int first = static_cast<int>(random() % (kLocks - 1));
                // A range covers at least two locks: first is at most 22, so last is at least 24,
                // the clamped end.
                const int last = first + 2 + static_cast<int>(random() % 6);
                const int end = last > kLocks ? kLocks : last;
                Common::RangeLockGuard guard{locks.begin() + first, locks.begin() + end};
                for (int i = first; i < end; ++i) {
                    // A read and a later write: a second holder in between loses an update.
                    const long value = guarded[i];
                    // Yielding between the read and the write widens the window in which a broken
                    // lock would lose an update.
                    std::this_thread::yield();
                    guarded[i] = value + 1;
                    ++expected[t][i];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kLocks; ++i) {
        long sum = 0;
        for (int t = 0; t < kThreads; ++t) {
            sum += expected[t][i];
        }
        EXPECT_EQ(guarded[i], sum) << i;
        EXPECT_TRUE(locks[i].try_lock());
    }
}

} // namespace
