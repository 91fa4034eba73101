/*
 * Exercises the guest mutexes, condition variables, semaphores, event flags and reader-writer
 * locks through their return codes and the values they leave in the caller's variables. Tests that
 * need a blocked or holding thread start a std::thread and then wait for a sign of its state: an
 * atomic, the semaphore waiter count, getting the mutex back, or failing those a sleep. The posix_
 * calls answer small positive numbers where their counterparts answer sync_codes values, and 22
 * covers both kInvalid and kNoObject. The later tests turn to stale or foreign handles, to
 * destroys that race with lockers, and to pointers without the needed access.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "runtime/core/guest_pointer.h"
#include "runtime/core/mutex.h"
#include "runtime/core/sync_common.h"
#include "runtime/core/sync_objects.h"

using namespace sync_codes;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a wait cannot upset the bounds
// checked on it.
double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Walks one variable through its states: 0 is not yet created, a value above 2 is a live handle,
// and 2 is what destroy leaves behind. The order matters, since each expectation depends on the
// state the previous calls left.
TEST(GuestMutex, StaticInitialisersAndMisuse) {
    u64 m = 0;
    // Unlock does not create a mutex from a zero variable and neither does destroy, which succeeds
    // and leaves the 0 in place. Only the lock further down turns it into a handle.
    EXPECT_EQ(mutex::mutex_unlock(&m), kNotPermitted);
    EXPECT_EQ(mutex::posix_mutex_unlock(&m), 1);
    EXPECT_EQ(mutex::mutex_destroy(&m), 0);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(mutex::mutex_lock(&m), 0); // created on first use, error-checking
    EXPECT_GT(m, 2u);
    // Relocking by the owner answers at once instead of hanging: kDeadlock from lock, 11 from the
    // posix_ form, and plain kBusy from trylock.
    EXPECT_EQ(mutex::mutex_lock(&m), kDeadlock);
    EXPECT_EQ(mutex::posix_mutex_lock(&m), 11);
    EXPECT_EQ(mutex::mutex_trylock(&m), kBusy);
    EXPECT_EQ(mutex::mutex_destroy(&m), kBusy);
    EXPECT_EQ(mutex::mutex_unlock(&m), 0);
    EXPECT_EQ(mutex::mutex_unlock(&m), kNotPermitted); // not the owner any more
    EXPECT_EQ(mutex::mutex_destroy(&m), 0);
    EXPECT_EQ(m, 2u);
    // The 2 left by destroy is not treated like 0: a lock refuses it instead of creating a new
    // mutex, so a late user of a destroyed mutex gets an error.
    EXPECT_EQ(mutex::mutex_lock(&m), kInvalid);
    EXPECT_EQ(mutex::mutex_unlock(&m), kInvalid);
    EXPECT_EQ(mutex::posix_mutex_lock(nullptr), 22);
}

// The refused setter calls must leave the attribute usable, because the same one is then given
// protocol 2 and type 2 and used to build the mutex.
TEST(GuestMutex, AttributesAndRecursion) {
    s32* attributes = nullptr;
    ASSERT_EQ(mutex::attr_init(&attributes), 0);
    EXPECT_EQ(mutex::attr_type(&attributes, 5), kInvalid);
    EXPECT_EQ(mutex::posix_attr_type(&attributes, 0), 22);
    EXPECT_EQ(mutex::attr_protocol(&attributes, 3), kInvalid);
    EXPECT_EQ(mutex::attr_protocol(&attributes, 2), 0);
    ASSERT_EQ(mutex::attr_type(&attributes, 2), 0);
    u64 m = 0;
    ASSERT_EQ(mutex::mutex_init(&m, &attributes, "recursive"), 0);
    // Type 2 makes the mutex count its locks: two locks need two unlocks, and the third unlock
    // finds no owner and is refused.
    EXPECT_EQ(mutex::mutex_lock(&m), 0);
    EXPECT_EQ(mutex::mutex_lock(&m), 0);
    EXPECT_EQ(mutex::mutex_unlock(&m), 0);
    EXPECT_EQ(mutex::mutex_unlock(&m), 0);
    EXPECT_EQ(mutex::mutex_unlock(&m), kNotPermitted);
    EXPECT_EQ(mutex::attr_destroy(&attributes), 0);
    EXPECT_EQ(attributes, nullptr);
    EXPECT_EQ(mutex::attr_destroy(&attributes), kInvalid);
    // A pointer to a null attribute is an error, unlike a null pointer in the same place, which
    // asks for the defaults.
    EXPECT_EQ(mutex::mutex_init(&m, &attributes, nullptr), kInvalid);
}

// Timeouts are in microseconds: 1500 must take at least 1.4 ms, the slack allowing for clock
// granularity, while 0 must answer without a real wait.
TEST(GuestMutex, TimedLockAgainstARealHolder) {
    u64 m = 0;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        mutex::mutex_lock(&m);
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mutex::mutex_unlock(&m);
    });
    // Without this wait the main thread could take the mutex before the holder does, and the calls
    // expected to time out would succeed.
    while (!held) {
        std::this_thread::yield();
    }
    auto start = Clock::now();
    EXPECT_EQ(mutex::mutex_timedlock(&m, 0), kTimedOut);
    EXPECT_LT(elapsed_ms(start), 50);
    start = Clock::now();
    EXPECT_EQ(mutex::mutex_timedlock(&m, 1500), kTimedOut);
    EXPECT_GE(elapsed_ms(start), 1.4);
    release = true;
    // Five seconds is only an upper bound. The holder sees the release flag within about a
    // millisecond, so the call normally returns as soon as the mutex is handed over.
    EXPECT_EQ(mutex::mutex_timedlock(&m, 5000000), 0);
    holder.join();
    EXPECT_EQ(mutex::mutex_unlock(&m), 0);
}

// Covers refused and expired waits first, then a real signal. The main thread has the mutex on
// return from the expired waits too, which the later wait and unlock rely on.
TEST(GuestCond, WaitsSignalsAndDeadlines) {
    u64 c = 0, m = 0;
    EXPECT_EQ(mutex::cond_wait(&c, &m), kInvalid); // a wait never creates the mutex
    EXPECT_EQ(m, 0u);
    ASSERT_EQ(mutex::mutex_lock(&m), 0);
    EXPECT_EQ(mutex::cond_timedwait(&c, &m, 1000), kTimedOut);
    // The posix_ form takes an absolute time, so one second after the epoch has long passed and
    // the wait ends with 60. The relative form above takes microseconds.
    timespec past{1, 0};
    EXPECT_EQ(mutex::posix_cond_timedwait(&c, &m, &past), 60);
    // Nanoseconds must stay below 1000000000, so this value is just one too large and is refused
    // as malformed, although the time it describes has also passed.
    timespec bad{1, 1000000000};
    EXPECT_EQ(mutex::posix_cond_timedwait(&c, &m, &bad), 22);
    EXPECT_EQ(mutex::posix_cond_timedwait(&c, &m, nullptr), 22);

    // A plain bool is enough because both threads touch it only while holding m.
    bool ready = false;
    // The main thread still holds m here, so the signaller blocks until cond_wait releases it.
    // That is why the signal cannot be sent before anyone is waiting and get lost.
    std::thread signaller([&] {
        mutex::mutex_lock(&m);
        ready = true;
        mutex::cond_signal(&c);
        mutex::mutex_unlock(&m);
    });
    while (!ready) {
        ASSERT_EQ(mutex::cond_wait(&c, &m), 0);
    }
    ASSERT_EQ(mutex::mutex_unlock(&m), 0);
    signaller.join();
    EXPECT_EQ(mutex::cond_destroy(&c), 0);
    // Destroying a condition variable puts its variable back to 0, so a second destroy is
    // harmless. A destroyed mutex leaves 2 instead and a destroyed rwlock leaves 1.
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(mutex::cond_destroy(&c), 0);
}

// The refused creations have one bad argument each: an initial count of 2 over a maximum of 1, a
// null name, attribute 3, and a maximum of 0. The semaphore used afterwards starts at 1 with a
// maximum of 4.
TEST(GuestSemaphore, CreateArgumentsAndPolling) {
    u32 id = 0;
    EXPECT_EQ(sema::sem_create(&id, "s", 0, 2, 1, nullptr), kInvalid);
    EXPECT_EQ(sema::sem_create(&id, nullptr, 0, 0, 1, nullptr), kInvalid);
    EXPECT_EQ(sema::sem_create(&id, "s", 3, 0, 1, nullptr), kInvalid);
    EXPECT_EQ(sema::sem_create(&id, "s", 0, 0, 0, nullptr), kInvalid);
    ASSERT_EQ(sema::sem_create(&id, "s", 1, 1, 4, nullptr), 0);
    u32 timeout = 0;
    // The count is 1 and the need is 2, so the wait cannot be met. It must also leave the count
    // alone, since the later poll for 1 still succeeds.
    EXPECT_EQ(sema::sem_wait(id, 2, &timeout), kTimedOut);
    timeout = 1000;
    const auto start = Clock::now();
    EXPECT_EQ(sema::sem_wait(id, 2, &timeout), kTimedOut);
    EXPECT_GE(elapsed_ms(start), 0.9);
    // The timeout is an in-out value: after a wait that ran out, the remaining time written back
    // is 0.
    EXPECT_EQ(timeout, 0u);
    // A need of 5 can never be met with a maximum of 4, so it is refused at once, even though the
    // null timeout would otherwise mean waiting without a limit.
    EXPECT_EQ(sema::sem_wait(id, 5, nullptr), kInvalid);
    EXPECT_EQ(sema::sem_poll(id, 2), kBusy);
    EXPECT_EQ(sema::sem_poll(id, 1), 0);
    EXPECT_EQ(sema::sem_signal(id, 5), kInvalid); // beyond the maximum
    EXPECT_EQ(sema::sem_signal(id, 0), kInvalid);
    EXPECT_EQ(sema::sem_delete(id), 0);
    EXPECT_EQ(sema::sem_poll(id, 1), kNoObject);
    EXPECT_EQ(sema::sem_wait(id, 1, nullptr), kNoObject);
}

// Blocks until at least count threads are queued on the semaphore. There is no time limit, so
// callers must already have started threads that are certain to wait.
void wait_for_waiters(u32 id, u32 count) {
    while (runtime_sema_waiters(id) < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Shows that a waiter whose need is too large does not hold up those behind it. The older thread
// needs 3 and the younger 1, so a signal of 1 passes over the older and wakes the younger.
TEST(GuestSemaphore, WaitersAreGrantedInQueueOrderWithSkipping) {
    u32 id = 0;
    ASSERT_EQ(sema::sem_create(&id, "order", 0, 0, 8, nullptr), 0);
    std::atomic<s32> big{-1}, small{-1};
    std::thread older([&] { big = sema::sem_wait(id, 3, nullptr); });
    // Starting the second thread only once the first is counted fixes the queue order; otherwise
    // either could be in front.
    wait_for_waiters(id, 1);
    std::thread younger([&] { small = sema::sem_wait(id, 1, nullptr); });
    wait_for_waiters(id, 2);
    ASSERT_EQ(sema::sem_signal(id, 1), 0);
    younger.join();
    EXPECT_EQ(small.load(), 0);
    EXPECT_EQ(big.load(), -1);
    EXPECT_EQ(runtime_sema_waiters(id), 1u);
    // The younger waiter used up the first signal, so the count is 0 here and the full 3 must
    // arrive before the older one can go.
    ASSERT_EQ(sema::sem_signal(id, 3), 0);
    older.join();
    EXPECT_EQ(big.load(), 0);
    EXPECT_EQ(sema::sem_poll(id, 1), kBusy); // both grants took their need
    EXPECT_EQ(sema::sem_delete(id), 0);
}

// The two ways of ending a wait from outside report different codes. The opening poll takes the
// initial 2, so that the threads really block on a count of 0.
TEST(GuestSemaphore, CancelAndDeleteWakeWaitersWithTheirCodes) {
    u32 id = 0;
    ASSERT_EQ(sema::sem_create(&id, "cancel", 0, 2, 8, nullptr), 0);
    ASSERT_EQ(sema::sem_poll(id, 2), 0);
    std::vector<std::thread> threads;
    std::atomic<s32> results[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] { results[i] = sema::sem_wait(id, 1, nullptr); });
    }
    wait_for_waiters(id, 2);
    s32 woken = 0;
    // The second argument is the new count. 9 exceeds the maximum of 8 and is refused, which must
    // leave both waiters queued for the next call to count.
    EXPECT_EQ(sema::sem_cancel(id, 9, &woken), kInvalid);
    // A count of -1 asks for the initial count, here 2, which the poll for 2 after the joins
    // confirms.
    ASSERT_EQ(sema::sem_cancel(id, -1, &woken), 0);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(results[0].load(), kCancelled);
    EXPECT_EQ(results[1].load(), kCancelled);
    EXPECT_EQ(sema::sem_poll(id, 2), 0); // the initial count came back

    std::atomic<s32> deleted_result{-1};
    std::thread waiter([&] { deleted_result = sema::sem_wait(id, 1, nullptr); });
    wait_for_waiters(id, 1);
    ASSERT_EQ(sema::sem_delete(id), 0);
    waiter.join();
    EXPECT_EQ(deleted_result.load(), kDeleted);
    EXPECT_EQ(sema::sem_wait(id, 1, nullptr), kNoObject);
}

// A non-null options pointer ends the process with exit code 21 and a message.
TEST(GuestSemaphoreDeath, OptionsStop) {
    // The threadsafe style runs the binary again for the child process instead of only forking,
    // which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    u32 id = 0;
    int options = 0;
    EXPECT_EXIT(sema::sem_create(&id, "s", 0, 0, 1, &options), ::testing::ExitedWithCode(21),
                "STOP: semaphore options are not implemented");
}

// Follows one flag through a chain of sets, waits and clears, so a changed step shifts the
// patterns expected after it. In the mode, 0x20 clears the requested bits on success and 0x10
// clears the whole pattern.
TEST(GuestEventFlag, ModesClearsAndArguments) {
    EventFlag* flag = nullptr;
    EXPECT_EQ(evf::evf_create(&flag, "0123456789012345678901234567890123", 0, 0, nullptr), kNameTooLong);
    EXPECT_EQ(evf::evf_create(&flag, "f", 0x23, 0, nullptr), kInvalid);
    ASSERT_EQ(evf::evf_create(&flag, "flags", 0x20, 0b100, nullptr), 0);
    u64 pattern = 0;
    struct Case {
        u64 bits;
        // In order: both clear options together, both wait modes together, no bits to wait for,
        // and no wait mode.
        u32 mode;
    } bad[] = {{0b11, 0x30}, {0b11, 3}, {0, 1}, {0b11, 0}};
    for (const Case& c : bad) {
        EXPECT_EQ(evf::evf_wait(flag, c.bits, c.mode, &pattern, nullptr), kInvalid) << c.mode;
    }
    EXPECT_EQ(evf::evf_poll(flag, 0b11, 1, &pattern), kBusy);
    // A poll that fails still reports the current pattern, here the initial 0b100.
    EXPECT_EQ(pattern, 0b100u);
    EXPECT_EQ(evf::evf_poll(flag, 0b11, 2, &pattern), kBusy);

    std::atomic<s32> result{-1};
    std::thread waiter([&] { result = evf::evf_wait(flag, 0b11, 0x21, &pattern, nullptr); });
    // It does not matter whether this runs before or after the waiter starts: 0b101 lacks bit 1,
    // so the wait is unmet either way. The short sleep only gives a wrongly released waiter time
    // to show itself.
    evf::evf_set(flag, 0b01);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(result.load(), -1); // AND needs both bits
    evf::evf_set(flag, 0b10);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // The pattern handed back is the one before clearing: 0b100, 0b01 and 0b10 together give
    // 0b111. Mode 0x21 then removes 0b11, and 0b100 stays in the flag.
    EXPECT_EQ(pattern, 0b111u);
    u64 now = 0;
    evf::evf_poll(flag, 0b100, 2, &now);
    EXPECT_EQ(now, 0b100u); // only the requested bits were cleared

    EXPECT_EQ(evf::evf_set(flag, 0b1111), 0);
    // The argument is a mask of the bits to keep, not of those to remove: 0b1111 with 0b1010
    // leaves 0b1010.
    EXPECT_EQ(evf::evf_clear_bits(flag, 0b1010), 0);
    EXPECT_EQ(evf::evf_poll(flag, 0b1, 2, &now), kBusy);
    EXPECT_EQ(now, 0b1010u);
    EXPECT_EQ(evf::evf_poll(flag, 0b1000, 0x12, &now), 0);
    EXPECT_EQ(evf::evf_poll(flag, 0b1010, 2, &now), kBusy); // 0x10 cleared everything
    u32 timeout = 1000;
    EXPECT_EQ(evf::evf_wait(flag, 0b1, 1, nullptr, &timeout), kTimedOut);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(evf::evf_wait(nullptr, 1, 1, nullptr, nullptr), kNoObject);
    EXPECT_EQ(evf::evf_delete(flag), 0);
}

// Attribute 0x10 admits one waiter and 0x20 admits several. A cancel also supplies the pattern
// that the cancelled waiter receives.
TEST(GuestEventFlag, SingleWaiterCancelAndDelete) {
    EventFlag* flag = nullptr;
    ASSERT_EQ(evf::evf_create(&flag, "single", 0x10, 0, nullptr), 0);
    std::atomic<s32> first{-1};
    u64 first_pattern = 0;
    std::thread waiter([&] { first = evf::evf_wait(flag, 0b1, 1, &first_pattern, nullptr); });
    s32 waiters = 0;
    while (waiters == 0) {
        evf::evf_cancel(flag, 0, &waiters); // probe: cancels nobody until the waiter is in
        if (waiters == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The loop ends only when a probe has reported a waiter, and that same probe cancelled it, so
    // this join needs no further wake-up.
    waiter.join();
    EXPECT_EQ(first.load(), kCancelled);

    std::thread second_waiter([&] { first = evf::evf_wait(flag, 0b1, 1, &first_pattern, nullptr); });
    // Nothing shows a waiter without cancelling it; give a loaded machine time to start the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The second waiter must already be in place, because this call has no timeout and is refused
    // only when another thread is waiting.
    EXPECT_EQ(evf::evf_wait(flag, 0b1, 1, nullptr, nullptr), kNotPermitted);
    ASSERT_EQ(evf::evf_cancel(flag, 5, &waiters), 0);
    second_waiter.join();
    EXPECT_EQ(waiters, 1);
    EXPECT_EQ(first.load(), kCancelled);
    // The waiter never had bit 0 granted; the 5 is the pattern given to the cancel.
    EXPECT_EQ(first_pattern, 5u);

    EventFlag* multi = nullptr;
    ASSERT_EQ(evf::evf_create(&multi, "multi", 0x20, 0, nullptr), 0);
    std::atomic<s32> results[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] { results[i] = evf::evf_wait(multi, 0b1, 1, nullptr, nullptr); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(evf::evf_delete(multi), 0);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(results[0].load(), kDeleted);
    EXPECT_EQ(results[1].load(), kDeleted);
    EXPECT_EQ(evf::evf_delete(flag), 0);
}

// Ownership is tracked per thread: the same thread gets kDeadlock where blocking would mean
// waiting for itself, while the other thread gets busy or a timeout.
TEST(GuestRwLock, RecursionUpgradeAndMisuse) {
    RwLock* lock = nullptr;
    ASSERT_EQ(rwlock::rw_read(&lock), 0); // a zero variable is created on first use
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(rwlock::rw_read(&lock), 0);
    EXPECT_EQ(rwlock::rw_write(&lock), kDeadlock);
    EXPECT_EQ(rwlock::rw_trywrite(&lock), kBusy);
    EXPECT_EQ(rwlock::rw_destroy(&lock), kBusy);
    // Two reads were taken, so two unlocks are needed before the write below can succeed. The
    // refused write attempts must not have changed that count.
    EXPECT_EQ(rwlock::rw_unlock(&lock), 0);
    EXPECT_EQ(rwlock::rw_unlock(&lock), 0);
    EXPECT_EQ(rwlock::rw_unlock(&lock), kNotPermitted);

    ASSERT_EQ(rwlock::rw_write(&lock), 0);
    EXPECT_EQ(rwlock::rw_read(&lock), kDeadlock);
    std::atomic<s32> timed{-1}, tried{-1};
    std::thread other([&] {
        // A deadline already in the past makes the timed read fail without a real wait, so the
        // join below is quick while the main thread keeps the write lock.
        const timespec past{1, 0};
        tried = rwlock::rw_tryread(&lock);
        timed = rwlock::rw_timedread(&lock, &past);
    });
    other.join();
    EXPECT_EQ(tried.load(), kBusy);
    EXPECT_EQ(timed.load(), kTimedOut);
    EXPECT_EQ(rwlock::rw_unlock(&lock), 0);
    EXPECT_EQ(rwlock::rw_destroy(&lock), 0);
    EXPECT_EQ(lock, reinterpret_cast<RwLock*>(1));
    EXPECT_EQ(rwlock::rw_read(&lock), kInvalid);
    EXPECT_EQ(rwlock::rw_unlock(nullptr), kInvalid);

    RwLock* fresh = nullptr;
    void* no_attributes = nullptr;
    // As with mutexes, a pointer to a null attribute is refused while a null pointer selects the
    // defaults.
    EXPECT_EQ(rwlock::rw_init(&fresh, &no_attributes, "x"), kInvalid);
    ASSERT_EQ(rwlock::rw_init(&fresh, nullptr, "x"), 0);
    EXPECT_EQ(rwlock::rw_destroy(&fresh), 0);
}

// Reads the lock and unlock totals back by capturing the printed report, so the format string here
// must match that output. The created count is parsed only to reach the other two.
std::pair<unsigned long, unsigned long> reported_locks() {
    ::testing::internal::CaptureStdout();
    runtime_mutex_report();
    const std::string report = ::testing::internal::GetCapturedStdout();
    unsigned long created = 0, locks = 0, unlocks = 0;
    EXPECT_EQ(std::sscanf(report.c_str(), "Runtime: mutexes created=%lu, locks=%lu, unlocks=%lu", &created, &locks,
                          &unlocks),
              3)
        << report;
    return {locks, unlocks};
}

// Compares two reports instead of absolute totals, since other tests in the same process also lock
// mutexes. Lock, trylock and timed lock succeed once each, giving 3; the busy trylock must not
// count.
TEST(GuestMutex, ReportCountsEverySuccessfulLock) {
    const auto before = reported_locks();
    u64 m = 0;
    ASSERT_EQ(mutex::mutex_lock(&m), 0);
    ASSERT_EQ(mutex::mutex_trylock(&m), kBusy);
    ASSERT_EQ(mutex::mutex_unlock(&m), 0);
    ASSERT_EQ(mutex::mutex_trylock(&m), 0);
    ASSERT_EQ(mutex::mutex_unlock(&m), 0);
    ASSERT_EQ(mutex::mutex_timedlock(&m, 10), 0);
    ASSERT_EQ(mutex::mutex_unlock(&m), 0);
    const auto after = reported_locks();
    EXPECT_EQ(after.first - before.first, 3u);
    EXPECT_EQ(after.second - before.second, 3u);
}

} // namespace

// Handles that name no live record of their kind: a destroyed one, another kind's, or bytes the
// game made up. Each is answered, nothing is freed twice and nothing reads through them.
TEST(GuestHandles, StaleForeignAndMadeUpHandlesAreRefused) {
    // Every object is made before any is destroyed: the heap hands a freed block out again, and
    // a new object at the old address is live.
    u64 held = 0, m = 0, c = 0, live_cond = 0;
    s32* attribute = nullptr;
    u64* cond_attribute = nullptr;
    // This mutex and live_cond are the valid partners in the rows that wait with one bad handle,
    // so the refusal can only come from the other argument.
    ASSERT_EQ(mutex::mutex_lock(&held), 0);
    ASSERT_EQ(mutex::mutex_init(&m, nullptr, "m"), 0);
    ASSERT_EQ(mutex::attr_init(&attribute), 0);
    ASSERT_EQ(mutex::condattr_init(&cond_attribute), 0);
    ASSERT_EQ(mutex::cond_init(&c, nullptr, "c"), 0);
    ASSERT_EQ(mutex::cond_init(&live_cond, nullptr, "live"), 0);
    // Copies are needed because a successful destroy overwrites the caller's variable, which would
    // then no longer hold the old handle.
    u64 stale_mutex = m;
    s32* stale_attribute = attribute;
    u64* stale_cond_attribute = cond_attribute;
    u64 stale_cond = c;
    ASSERT_EQ(mutex::mutex_destroy(&m), 0);
    ASSERT_EQ(mutex::attr_destroy(&attribute), 0);
    ASSERT_EQ(mutex::condattr_destroy(&cond_attribute), 0);
    ASSERT_EQ(mutex::cond_destroy(&c), 0);

    // Addresses inside this array can be read and written, so only a check against the live
    // records can reject them; a test of memory access alone would not.
    static u64 bytes[64];                                    // ours to write, not a record
    u64 made_up = reinterpret_cast<u64>(&bytes[8]);
    u64 foreign = reinterpret_cast<u64>(stale_attribute);    // a freed attribute as a mutex
    s32* made_up_attribute = reinterpret_cast<s32*>(&bytes[16]);
    u64* made_up_cond_attribute = &bytes[24];

    struct Case {
        const char* what;
        std::function<s32()> call;
        s32 code;
    };
    const Case cases[] = {
        {"lock a stale mutex", [&] { return mutex::mutex_lock(&stale_mutex); }, kNoObject},
        {"trylock a stale mutex", [&] { return mutex::mutex_trylock(&stale_mutex); }, kNoObject},
        {"timed lock a stale mutex", [&] { return mutex::mutex_timedlock(&stale_mutex, 10); }, kNoObject},
        {"unlock a stale mutex", [&] { return mutex::mutex_unlock(&stale_mutex); }, kNoObject},
        {"destroy a stale mutex", [&] { return mutex::mutex_destroy(&stale_mutex); }, kNoObject},
        {"lock made-up bytes", [&] { return mutex::mutex_lock(&made_up); }, kNoObject},
        {"lock another kind", [&] { return mutex::mutex_lock(&foreign); }, kNoObject},
        {"POSIX lock of a stale mutex", [&] { return mutex::posix_mutex_lock(&stale_mutex); }, 22},
        {"POSIX destroy of made-up bytes", [&] { return mutex::posix_mutex_destroy(&made_up); }, 22},
        {"wait with a stale mutex", [&] { return mutex::cond_wait(&live_cond, &stale_mutex); }, kNoObject},
        {"signal a stale cond", [&] { return mutex::cond_signal(&stale_cond); }, kNoObject},
        {"broadcast made-up bytes", [&] { return mutex::cond_broadcast(&made_up); }, kNoObject},
        {"wait on a stale cond", [&] { return mutex::cond_wait(&stale_cond, &held); }, kNoObject},
        {"destroy a stale cond", [&] { return mutex::cond_destroy(&stale_cond); }, kNoObject},
        {"POSIX signal of a stale cond", [&] { return mutex::posix_cond_signal(&stale_cond); }, 22},
        {"destroy an attribute twice", [&] { return mutex::attr_destroy(&stale_attribute); }, kNoObject},
        {"set the type of made-up bytes", [&] { return mutex::attr_type(&made_up_attribute, 2); }, kNoObject},
        {"init with a made-up attribute",
         [&] {
             // A zero variable is a valid target for init, which leaves the attribute as the only
             // reason to refuse.
             u64 fresh = 0;
             return mutex::mutex_init(&fresh, &made_up_attribute, "x");
         },
         kNoObject},
        {"POSIX destroy of an attribute twice", [&] { return mutex::posix_attr_destroy(&made_up_attribute); }, 22},
        {"destroy a cond attribute twice", [&] { return mutex::condattr_destroy(&stale_cond_attribute); }, kNoObject},
        {"destroy made-up cond attribute bytes", [&] { return mutex::condattr_destroy(&made_up_cond_attribute); },
         kNoObject},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(row.call(), row.code) << row.what;
    }
    // Success here also shows that the refused wait on the stale condition variable did not give
    // up the mutex.
    EXPECT_EQ(mutex::mutex_unlock(&held), 0);
    EXPECT_EQ(mutex::mutex_destroy(&held), 0);
    EXPECT_EQ(mutex::cond_destroy(&live_cond), 0);
}

// No event flag is created after the delete, so the old address cannot have become a live flag
// again when the calls below use it.
TEST(GuestHandles, EventFlagsDeletedTwiceOrNamedByAnythingElse) {
    EventFlag* flag = nullptr;
    ASSERT_EQ(evf::evf_create(&flag, "once", 0x20, 0, nullptr), 0);
    ASSERT_EQ(evf::evf_delete(flag), 0);
    u32 id = 0;
    ASSERT_EQ(sema::sem_create(&id, "s", 0, 0, 1, nullptr), 0);
    static u64 bytes[32];
    // Four kinds of wrong handle: a deleted flag, a live semaphore's id, readable memory that is
    // no flag, and a low address. Calls must reject them before using what they point to.
    EventFlag* const handles[] = {flag, reinterpret_cast<EventFlag*>(static_cast<u64>(id)),
                                  reinterpret_cast<EventFlag*>(bytes), reinterpret_cast<EventFlag*>(0x1000)};
    for (EventFlag* handle : handles) {
        u64 pattern = 0;
        s32 waiters = 0;
        EXPECT_EQ(evf::evf_delete(handle), kNoObject) << handle;
        EXPECT_EQ(evf::evf_set(handle, 1), kNoObject) << handle;
        EXPECT_EQ(evf::evf_clear_bits(handle, 1), kNoObject) << handle;
        EXPECT_EQ(evf::evf_wait(handle, 1, 1, &pattern, nullptr), kNoObject) << handle;
        EXPECT_EQ(evf::evf_poll(handle, 1, 1, &pattern), kNoObject) << handle;
        EXPECT_EQ(evf::evf_cancel(handle, 0, &waiters), kNoObject) << handle;
    }
    EXPECT_EQ(sema::sem_delete(id), 0);
}

// Separates two moments of a wait. While the waiter is still blocked, destroy answers busy; once
// the broadcast has released it, destroy succeeds even though the thread has not yet returned from
// cond_wait.
TEST(GuestCond, DestroyWhileAThreadWaitsAnswersBusy) {
    u64 c = 0, m = 0;
    ASSERT_EQ(mutex::cond_init(&c, nullptr, "c"), 0);
    std::atomic<bool> waiting{false};
    bool wake = false;
    s32 result = -1;
    std::thread waiter([&] {
        mutex::mutex_lock(&m);
        waiting = true;
        while (!wake) {
            result = mutex::cond_wait(&c, &m);
        }
        mutex::mutex_unlock(&m);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    // The waiter is inside its wait once the mutex can be had again.
    ASSERT_EQ(mutex::mutex_lock(&m), 0);
    EXPECT_EQ(mutex::cond_destroy(&c), kBusy);
    EXPECT_EQ(mutex::posix_cond_destroy(&c), 16);
    // Set under the mutex and before the broadcast, so the waiter leaves its loop when it returns.
    // Otherwise it would wait again on c, which the destroy has by then put back to 0.
    wake = true;
    ASSERT_EQ(mutex::cond_broadcast(&c), 0);
    // Woken but not yet out (it needs the mutex this thread holds): the record waits for it.
    EXPECT_EQ(mutex::cond_destroy(&c), 0);
    EXPECT_EQ(c, 0u);
    ASSERT_EQ(mutex::mutex_unlock(&m), 0);
    waiter.join();
    // The waiter reports a normal wake-up, not an error, although the condition variable was
    // destroyed before it could return.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mutex::mutex_destroy(&m), 0);
}

// Varies the timing between racing threads. The low four bits choose the kind of pause and the
// high bits its length: 0x30000010 sleeps 3 microseconds, while 0x00A00001 spins 5 times. Sleeps
// stay below 16 microseconds and spins below 2048 rounds.
void pause_randomly(std::mt19937& random) {
    const unsigned r = random();
    if ((r & 15) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(r >> 28));
        return;
    }
    for (unsigned i = 0; i < (r >> 21); ++i) {
        // The empty statement with a memory clobber keeps the compiler from removing the loop.
        asm volatile("" ::: "memory");
    }
}

// A thread locks and unlocks in a loop while another destroys the mutex: each lock answers 0,
// the destroyed code or (for its form) busy or timed out; each unlock of a held mutex 0; the
// destroy busy until it answers 0 once.
TEST(GuestMutex, DestroyRacingLockersAnswersCodes) {
    const struct {
        const char* form;
        std::function<s32(u64*)> lock;
        // The one extra answer this form may give while the mutex is still alive; 0 means there is
        // none.
        s32 also;
    } forms[] = {
        {"lock", mutex::mutex_lock, 0},
        {"trylock", mutex::mutex_trylock, kBusy},
        {"timedlock", [](u64* m) { return mutex::mutex_timedlock(m, 100); }, kTimedOut},
    };
    // A fixed seed repeats the same sequence of pauses from run to run, though the scheduling of
    // the threads still differs.
    std::mt19937 random{135};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        for (int round = 0; round < 200; ++round) {
            u64 m = 0;
            ASSERT_EQ(mutex::mutex_init(&m, nullptr, "raced"), 0);
            std::atomic<int> wrong{0};
            // Drawn before the thread starts, because the generator is not synchronised; the
            // locker gets one of its own from this seed.
            const unsigned seed = random();
            std::thread locker([&] {
                std::mt19937 mine{seed};
                for (;;) {
                    const s32 answer = form.lock(&m);
                    // The expected end of the loop: the variable now holds the destroyed marker,
                    // so no further lock can succeed.
                    if (answer == kInvalid) {
                        return;
                    }
                    if (answer == 0) {
                        // About one lock in eight is held a little longer, so that the destroy
                        // meets both held and free mutexes.
                        if ((mine() & 7) == 0) {
                            pause_randomly(mine);
                        }
                        if (mutex::mutex_unlock(&m) != 0) {
                            wrong = 1;
                            return;
                        }
                    } else if (answer != form.also || form.also == 0) {
                        wrong = answer;
                        return;
                    }
                }
            });
            pause_randomly(random);
            s32 destroyed;
            // Retries without a pause so that the destroy can land in the short gap between an
            // unlock and the next lock.
            while ((destroyed = mutex::mutex_destroy(&m)) == kBusy) {
            }
            locker.join();
            ASSERT_EQ(destroyed, 0);
            ASSERT_EQ(wrong.load(), 0);
            // The racing lock calls must not have replaced the destroyed marker or created a fresh
            // mutex in the variable.
            ASSERT_EQ(mutex::mutex_lock(&m), kInvalid);
            ASSERT_EQ(mutex::mutex_unlock(&m), kInvalid);
        }
    }
}

// Timed waiters of a mutex its owner unlocks, destroys and makes again in the same variable
// answer 0 (and unlock) or the destroyed code; the owner's lock of the new mutex never waits for
// one of them for good, and the new mutex can be destroyed.
TEST(GuestMutex, TimedWaitersOfADestroyedMutexNeverTakeTheNextOne) {
    std::mt19937 random{136};
    for (int round = 0; round < 100; ++round) {
        u64 m = 0;
        ASSERT_EQ(mutex::mutex_init(&m, nullptr, "old"), 0);
        ASSERT_EQ(mutex::mutex_lock(&m), 0);
        std::atomic<int> wrong{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                // Two seconds is far longer than a round should take, so a timeout counts as a
                // failure (2) and suggests a waiter that was never woken.
                const s32 answer = mutex::mutex_timedlock(&m, 2000000);
                if (answer == 0) {
                    if (mutex::mutex_unlock(&m) != 0) {
                        wrong = 1;
                    }
                } else if (answer != kInvalid) {
                    wrong = 2;
                }
            });
        }
        pause_randomly(random);
        ASSERT_EQ(mutex::mutex_unlock(&m), 0);
        pause_randomly(random);
        s32 destroyed;
        // A waiter may have taken the old mutex after the unlock; yielding lets it release so that
        // the destroy can go through.
        while ((destroyed = mutex::mutex_destroy(&m)) == kBusy) {
            std::this_thread::yield();
        }
        ASSERT_EQ(destroyed, 0);
        ASSERT_EQ(mutex::mutex_init(&m, nullptr, "new"), 0);
        // The limit of one second turns a new mutex wrongly held by an old waiter into a failed
        // assertion instead of a hang.
        ASSERT_EQ(mutex::mutex_timedlock(&m, 1000000), 0);
        ASSERT_EQ(mutex::mutex_unlock(&m), 0);
        for (std::thread& waiter : waiters) {
            waiter.join();
        }
        ASSERT_EQ(wrong.load(), 0);
        // Done after the joins, so a busy answer here would mean that an old waiter left a trace
        // on the new mutex.
        ASSERT_EQ(mutex::mutex_destroy(&m), 0);
    }
}

// A destroy of the mutex a thread waits with on a condition variable answers busy.
TEST(GuestMutex, DestroyOfTheMutexOfAWaitAnswersBusy) {
    u64 c = 0, m = 0;
    ASSERT_EQ(mutex::cond_init(&c, nullptr, "c"), 0);
    ASSERT_EQ(mutex::mutex_init(&m, nullptr, "m"), 0);
    std::atomic<int> stage{0};
    s32 result = -1;
    std::thread waiter([&] {
        mutex::mutex_lock(&m);
        stage = 1;
        // Stage goes from 0 to 1 when the waiter holds the mutex and to 2 when it may leave. The
        // loop sends it back to waiting after a wake-up that came without the change to 2.
        while (stage.load() == 1) {
            result = mutex::cond_wait(&c, &m);
        }
        mutex::mutex_unlock(&m);
    });
    while (stage.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_EQ(mutex::mutex_lock(&m), 0); // the waiter is inside its wait
    // Released before the destroy, so that the busy answer comes from the waiting thread and not
    // from this thread's own hold.
    ASSERT_EQ(mutex::mutex_unlock(&m), 0);
    EXPECT_EQ(mutex::mutex_destroy(&m), kBusy);
    ASSERT_EQ(mutex::mutex_lock(&m), 0);
    stage = 2;
    ASSERT_EQ(mutex::cond_signal(&c), 0);
    // The signalled waiter needs the mutex back before cond_wait can return, so the join would
    // hang without this unlock.
    ASSERT_EQ(mutex::mutex_unlock(&m), 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mutex::mutex_destroy(&m), 0);
    EXPECT_EQ(mutex::cond_destroy(&c), 0);
}

// Outputs the calls write and handle variables they read or write, on memory the game cannot
// reach or may only read.
TEST(GuestSyncPointers, OutputsAndHandlesAreCheckedForTheirAccess) {
    // This page can be read but not written, so a call that checks its output pointer only for
    // being readable is caught as well.
    void* const page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    void* const low = reinterpret_cast<void*>(0x1000);
    u32 id = 0;
    ASSERT_EQ(sema::sem_create(&id, "s", 0, 0, 1, nullptr), 0);
    EventFlag* flag = nullptr;
    // Bit 0 is set from the start and mode 2 clears nothing, so the waits and polls below are met
    // at once and cannot block, whatever happens to the pointer.
    ASSERT_EQ(evf::evf_create(&flag, "f", 0x20, 1, nullptr), 0);
    struct Case {
        const char* what;
        std::function<s32(void*)> call;
    };
    // Rows leave only the pointer under test invalid. The rwlock rows matter on the read-only page
    // too: it reads as zero, which is a valid uncreated lock, but creating one would mean writing
    // the handle there.
    const Case cases[] = {
        {"semaphore id", [&](void* p) { return sema::sem_create(static_cast<u32*>(p), "s", 0, 0, 1, nullptr); }},
        {"semaphore wait timeout", [&](void* p) { return sema::sem_wait(id, 1, static_cast<u32*>(p)); }},
        {"semaphore cancel waiters", [&](void* p) { return sema::sem_cancel(id, 0, static_cast<s32*>(p)); }},
        {"flag handle", [&](void* p) { return evf::evf_create(static_cast<EventFlag**>(p), "f", 0, 0, nullptr); }},
        {"flag wait pattern", [&](void* p) { return evf::evf_wait(flag, 1, 2, static_cast<u64*>(p), nullptr); }},
        {"flag wait timeout", [&](void* p) { return evf::evf_wait(flag, 1, 2, nullptr, static_cast<u32*>(p)); }},
        {"flag poll pattern", [&](void* p) { return evf::evf_poll(flag, 1, 2, static_cast<u64*>(p)); }},
        {"flag cancel waiters", [&](void* p) { return evf::evf_cancel(flag, 1, static_cast<s32*>(p)); }},
        {"rwlock init", [&](void* p) { return rwlock::rw_init(static_cast<RwLock**>(p), nullptr, "r"); }},
        {"rwlock read", [&](void* p) { return rwlock::rw_read(static_cast<RwLock**>(p)); }},
        {"rwlock try write", [&](void* p) { return rwlock::rw_trywrite(static_cast<RwLock**>(p)); }},
        {"rwlock destroy", [&](void* p) { return rwlock::rw_destroy(static_cast<RwLock**>(p)); }},
        {"rwlock timed deadline",
         [&](void* p) {
             // For the low address the lock variable is a good one, so the fault must come from
             // the deadline pointer.
             RwLock* lock = nullptr;
             return rwlock::rw_timedread(p == low ? &lock : static_cast<RwLock**>(p),
                                         p == low ? static_cast<const timespec*>(p) : nullptr);
         }},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(row.call(low), kGuestFaultCode) << row.what << " at 0x1000";
        if (std::string(row.what) != "rwlock timed deadline") { // a deadline is only read
            EXPECT_EQ(row.call(page), kGuestFaultCode) << row.what << " on a read-only page";
        }
    }
    munmap(page, 4096);
    EXPECT_EQ(evf::evf_delete(flag), 0);
    EXPECT_EQ(sema::sem_delete(id), 0);
}
