/*
 * Tests the queue object beneath the kernel calls: which filters it accepts, how triggers build an
 * event's data, in what order events are collected, and how waits, small timers and deletion
 * interact. The fixture creates a queue through the public call and then keeps the object itself,
 * so tests can add and trigger events of any supported filter directly. Events go through add,
 * trigger and collection, and whether one survives its collection depends on its clear behaviour.
 * Some tests go back to the kernel calls, since those add the error codes.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "tests/core/libraries/kernel/equeue_test_codes.h"

namespace {

using namespace Libraries::Kernel;
using namespace equeue_test;

// Holds shared ownership of the queue besides its handle, so the object outlives
// sceKernelDeleteEqueue and can still be examined after the handle has become invalid.
class EventQueue : public testing::Test {
protected:
    void SetUp() override {
        StartKernelService();
        ASSERT_EQ(sceKernelCreateEqueue(&handle, "test"), 0);
        queue = GetEqueue(handle);
        ASSERT_NE(queue, nullptr);
    }

    void Add(u64 ident, Filter filter, u16 flags = OmbrelKernelEvent::Add, u64 data = 0) {
        EqueueEvent event;
        event.event = OmbrelKernelEvent{ident, filter, flags, 0, data, nullptr};
        // A fatal assertion in a helper returns only from the helper; the calling test records the
        // failure and goes on.
        ASSERT_TRUE(queue->AddEvent(event));
    }

    // Collects without waiting.
    int Poll(OmbrelKernelEvent* out, int num = 1) {
        const u32 poll = 0;
        return queue->WaitForEvents(out, num, &poll);
    }

    s64 handle = 0;
    std::shared_ptr<EqueueInternal> queue;
};

TEST(EqueueFilters, SupportedSetAndNames) {
    // The range runs past the named filters on both sides, so values such as 0, 1 and the unnamed
    // -8 must be refused too.
    for (int value = -16; value <= 1; ++value) {
        const auto filter = static_cast<Filter>(value);
        const bool expected = filter == Filter::Timer || filter == Filter::User ||
                              filter == Filter::VideoOut || filter == Filter::GraphicsCore ||
                              filter == Filter::HrTimer;
        EXPECT_EQ(SupportedEqueueFilter(filter), expected) << value;
    }
    EXPECT_EQ(NameOf(Filter::Read), "Read");
    EXPECT_EQ(NameOf(Filter::HrTimer), "HrTimer");
    EXPECT_EQ(NameOf(static_cast<Filter>(-8)), "");
}

TEST(EqueueFilters, FixedPointPeriodRoundTrip) {
    for (const s64 ns : {0ll, 1ll, 999'999'999ll, 600'000'000ll}) {
        // The fraction counts in units of 2^-64 s, and 18'446'744'073 is 2^64 / 10^9 rounded down.
        // The product therefore falls slightly short, and converting back may lose one nanosecond:
        // 600'000'000 may return as 599'999'999, hence the lower bound.
        const s64 period = PeriodOf({2, static_cast<u64>(ns) * 18'446'744'073u});
        EXPECT_GE(period, 2'000'000'000 + ns - 1) << ns;
        EXPECT_LE(period, 2'000'000'000 + ns) << ns;
    }
}

TEST_F(EventQueue, VideoOutCounterSaturatesAndForeignHintsLeaveData) {
    struct Case {
        int triggers;
        u64 hint;
        bool updates;
        u64 counter;
    };
    // The low part of a hint names the ident and the bits from 16 up carry a value. Two triggers
    // with 0x12340006 leave 0x1234 above bit 16 and the counter 2 in bits 12 to 15. That counter
    // has four bits, so 20 triggers stop at 15 and do not spill into the value.
    const Case cases[] = {
        {1, (u64{0xABCD} << 16) | 6, true, 1},
        {2, (u64{0x1234} << 16) | 6, true, 2},
        {15, (u64{7} << 16) | 6, true, 15},
        {20, (u64{7} << 16) | 6, true, 15},
        {1, (u64{7} << 16) | 7, false, 0}, // a hint for another ident
        {1, 0, false, 0},
    };
    for (const Case& c : cases) {
        // Added anew each round and removed at its end, so the counter starts from nothing for the
        // next case.
        Add(6, Filter::VideoOut);
        for (int i = 0; i < c.triggers; ++i) {
            // A hint for another ident still triggers the event; only its data stays 0.
            EXPECT_TRUE(queue->TriggerEvent(6, Filter::VideoOut, reinterpret_cast<void*>(c.hint)));
        }
        OmbrelKernelEvent out{};
        ASSERT_EQ(Poll(&out), 1) << c.triggers;
        EXPECT_EQ((out.data >> 12) & 0xF, c.counter) << c.triggers;
        EXPECT_EQ(out.data >> 16, c.updates ? c.hint >> 16 : 0) << c.triggers;
        if (!c.updates) {
            EXPECT_EQ(out.data, 0u);
        }
        EXPECT_EQ(Poll(&out), 0) << "a clear event";
        EXPECT_TRUE(queue->RemoveEvent(6, Filter::VideoOut));
    }
    // Ident 0xFE and idents above 255 never take a hint's data.
    for (const u64 ident : {u64{0xFE}, u64{0x106}}) {
        Add(ident, Filter::VideoOut);
        // The hint is built from the very ident it is sent to, so the data stays 0 because of the
        // ident itself and not through a mismatch.
        const u64 hint = (u64{9} << 16) | ident;
        queue->TriggerEvent(ident, Filter::VideoOut, reinterpret_cast<void*>(hint));
        OmbrelKernelEvent out{};
        ASSERT_EQ(Poll(&out), 1);
        EXPECT_EQ(out.data, 0u) << ident;
    }
}

TEST_F(EventQueue, GraphicsCoreDataIsTheLastTrigger) {
    Add(0x40, Filter::GraphicsCore);
    // Triggering an ident that was never added reports false, and event 0x40 is not affected.
    EXPECT_FALSE(queue->TriggerEvent(0x41, Filter::GraphicsCore, reinterpret_cast<void*>(3)));
    queue->TriggerEvent(0x40, Filter::GraphicsCore, reinterpret_cast<void*>(4));
    // The second trigger overwrites the first before anything is collected: one event comes back,
    // with 5, and the 4 is lost.
    queue->TriggerEvent(0x40, Filter::GraphicsCore, reinterpret_cast<void*>(5));
    OmbrelKernelEvent out[2]{};
    ASSERT_EQ(Poll(out, 2), 1);
    EXPECT_EQ(out[0].data, 5u);
    EXPECT_EQ(sceKernelGetEventFilter(&out[0]), -14);
    EXPECT_EQ(out[0].flags, OmbrelKernelEvent::Clear);
    EXPECT_EQ(Poll(out), 0);
}

TEST_F(EventQueue, CollectionWalksInOrderUpToTheCapacity) {
    Add(1, Filter::GraphicsCore);
    Add(2, Filter::GraphicsCore);
    Add(3, Filter::GraphicsCore);
    // Triggered as 3, 1, 2 but collected as 1, 2, 3: the walk follows the queue's own order and
    // not that of the triggers.
    for (const u64 ident : {3, 1, 2}) {
        queue->TriggerEvent(ident, Filter::GraphicsCore, reinterpret_cast<void*>(ident));
    }
    OmbrelKernelEvent out[3]{};
    {
        std::scoped_lock lock{queue->mutex};
        // A capacity of 0 collects nothing and must leave the events triggered, or the next call
        // would not find two.
        EXPECT_EQ(queue->GetTriggeredEvents(out, 0), 0);
        ASSERT_EQ(queue->GetTriggeredEvents(out, 2), 2);
    }
    EXPECT_EQ(out[0].ident, 1u);
    EXPECT_EQ(out[1].ident, 2u);
    // Event 3 did not fit before and is still pending, while 1 and 2 were cleared when they were
    // collected.
    ASSERT_EQ(Poll(out, 3), 1);
    EXPECT_EQ(out[0].ident, 3u);
}

TEST_F(EventQueue, TimedWaitRunsOutAfterItsTime) {
    OmbrelKernelEvent out{};
    int count = -1;
    u32 timeout = 1000;
    const auto start = Clock::now();
    EXPECT_EQ(sceKernelWaitEqueue(handle, &out, 1, &count, &timeout), kTimedOut);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(count, 0);
    EXPECT_GE(waited, 1ms);
    EXPECT_LT(waited, 2s);
}

TEST_F(EventQueue, WaiterWakesAtATrigger) {
    Add(9, Filter::User);
    // A null timeout waits without limit, so only the trigger can end this wait. The lambda
    // answers the user data, or null if the result or the count was wrong.
    auto waiter = std::async(std::launch::async, [&] {
        OmbrelKernelEvent out{};
        int count = 0;
        const s32 result = sceKernelWaitEqueue(handle, &out, 1, &count, nullptr);
        return result == 0 && count == 1 ? out.udata : nullptr;
    });
    std::this_thread::sleep_for(10ms);
    int marker = 0;
    EXPECT_EQ(sceKernelTriggerUserEvent(handle, 9, &marker), 0);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), &marker);
}

// Deleting a queue wakes its waiters with the handle's error; holders of the queue and timer
// callbacks that come later find nothing to act on.
TEST_F(EventQueue, DeletionWakesWaitersAndLeavesHoldersSafe) {
    sceKernelAddTimerEvent(handle, 1, 1000, nullptr);
    Add(2, Filter::User);
    std::promise<s32> kernel_result;
    std::promise<int> posix_errno;
    // The periodic timer keeps answering the waiters until the queue goes.
    std::thread kernel_waiter{[&] {
        OmbrelKernelEvent out{};
        int count = -1;
        s32 result = 0;
        while (result == 0) {
            // Reset before each wait, so the last value belongs to the call that failed. A bad
            // handle reported together with an event is turned into 0 and fails the check below.
            count = 0;
            result = sceKernelWaitEqueue(handle, &out, 1, &count, nullptr);
        }
        kernel_result.set_value(count == 0 ? result : 0);
    }};
    std::thread posix_waiter{[&] {
        OmbrelKernelEvent out{};
        int result = 1;
        while (result > 0) {
            result = posix_kevent(static_cast<int>(handle), nullptr, 0, &out, 1, nullptr);
        }
        posix_errno.set_value(result == -1 ? *__Error() : 0);
    }};
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
    auto kernel_done = kernel_result.get_future();
    auto posix_done = posix_errno.get_future();
    const bool woke = kernel_done.wait_for(10s) == std::future_status::ready &&
                      posix_done.wait_for(10s) == std::future_status::ready;
    if (!woke) {
        kernel_waiter.detach();
        posix_waiter.detach();
        FAIL() << "a waiter stayed blocked on the deleted queue";
    }
    kernel_waiter.join();
    posix_waiter.join();
    EXPECT_EQ(kernel_done.get(), kBadHandle);
    // 9 is EBADF, the posix side's form of the same bad handle error.
    EXPECT_EQ(posix_done.get(), 9);

    EXPECT_EQ(GetEqueue(handle), nullptr);
    // The handle no longer resolves, but the fixture's pointer keeps the object valid: triggers
    // find no event, and a wait answers Deleted where a live queue would give a count.
    EXPECT_FALSE(queue->TriggerEvent(2, Filter::User, nullptr));
    EXPECT_FALSE(queue->EventExists(1, Filter::Timer));
    OmbrelKernelEvent out{};
    EXPECT_EQ(Poll(&out), EqueueInternal::Deleted);
    std::this_thread::sleep_for(20ms); // a timer expiry already queued finds the queue gone
    EXPECT_EQ(sceKernelDeleteEqueue(handle), kBadHandle);
}

TEST_F(EventQueue, WaitReturnsTriggeredEventsBesideSmallTimers) {
    OmbrelKernelTimespec short_time{0, 1'199'999};
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 1, &short_time, nullptr), 0);
    Add(5, Filter::User);
    ASSERT_EQ(sceKernelTriggerUserEvent(handle, 5, nullptr), 0);

    // A triggered event is answered while the small timer is still pending.
    OmbrelKernelEvent out[2]{};
    int count = 0;
    u32 timeout = 100;
    ASSERT_EQ(sceKernelWaitEqueue(handle, out, 2, &count, &timeout), 0);
    ASSERT_GE(count, 1);
    // Expired small timers are placed before triggered events, so the user event is last whether
    // the timer had already run out (count 2) or not (count 1).
    EXPECT_EQ(out[count - 1].ident, 5u);
    EXPECT_EQ(out[count - 1].filter, Filter::User);

    // An expired small timer and a triggered event come in the same answer.
    if (count == 1) {
        // 5 ms is well past the 1.2 ms timer. The user event is level-triggered, so it is still
        // there to be answered beside the timer.
        std::this_thread::sleep_for(5ms);
        timeout = 100'000;
        ASSERT_EQ(sceKernelWaitEqueue(handle, out, 2, &count, &timeout), 0);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(out[0].filter, Filter::HrTimer);
        EXPECT_EQ(out[1].filter, Filter::User);
    }
    EXPECT_FALSE(queue->HasSmallTimer());
}

TEST_F(EventQueue, SmallTimersAreSeenByWaitsNotPolls) {
    int marker = 0;
    OmbrelKernelTimespec time{0, 1000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 3, &time, &marker), 0);
    std::this_thread::sleep_for(5ms);
    OmbrelKernelEvent out{};
    int count = -1;
    u32 timeout = 0;
    // The 1000 ns timer expired long ago, yet a timeout of 0 does not report it. It stays pending,
    // and the wait below, with a timeout above 0, collects it.
    EXPECT_EQ(sceKernelWaitEqueue(handle, &out, 1, &count, &timeout), kTimedOut);
    EXPECT_EQ(count, 0);
    timeout = 100'000;
    ASSERT_EQ(sceKernelWaitEqueue(handle, &out, 1, &count, &timeout), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(out.ident, 3u);
    EXPECT_EQ(out.filter, Filter::HrTimer);
    EXPECT_EQ(out.udata, &marker);
    EXPECT_EQ(out.data, 1u) << "one expiry, not the add's time record";
    EXPECT_FALSE(queue->HasSmallTimer());
}

} // namespace
