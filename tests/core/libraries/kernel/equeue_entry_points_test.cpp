/*
 * Exercises the calls a game uses on event queues, the sceKernel functions as well as posix kqueue
 * and kevent, and checks return codes, errno and out-parameters. The fixture opens a queue for
 * each test, and the same handle serves both families, cast to int where kevent wants a
 * descriptor. Poll and Wait collect through sceKernelWaitEqueue, while GetEqueue reaches the queue
 * object when a test must see what is registered or hold its mutex. Failing calls are mostly
 * paired with a check that nothing was half done. The last test compares the registered symbols
 * with the generated name table.
 */
#include <chrono>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "tests/core/libraries/kernel/equeue_test_codes.h"
#include "tests/support/guarded_buffer.h"
#include "core/loader/symbols_resolver.h"
#include "tests/equeue_nids.h"

namespace {

using namespace Libraries::Kernel;
using namespace equeue_test;

// Whole periods between two instants. Bounds on a timer's count come from instants taken around
// its add and its collection; a busy service thread may lag by one expiry.
u64 Periods(Clock::time_point from, Clock::time_point to, Clock::duration period) {
    // Division of durations truncates: 50 ms over a 16 ms period gives 3. A reversed pair answers
    // 0, because a negative quotient cast to u64 would become a huge bound that accepts any count.
    return to > from ? static_cast<u64>((to - from) / period) : 0;
}

// gtest builds a new fixture object per test, so each test works on a queue of its own and may
// reuse small event ids such as 1 without meeting another test's events.
class EventQueueCalls : public testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so the start must tolerate being repeated within one process.
        StartKernelService();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with the handle
        // still 0.
        ASSERT_EQ(sceKernelCreateEqueue(&handle, "calls"), 0);
    }

    // Collects without waiting; answers the count.
    int Poll(OmbrelKernelEvent* out, int num = 1) {
        // The -1 survives if the call never writes the count. The result is then expected to be 0,
        // so an error return fails here and not only in the caller.
        int count = -1;
        u32 timeout = 0;
        const s32 result = sceKernelWaitEqueue(handle, out, num, &count, &timeout);
        EXPECT_EQ(result, count == 0 ? kTimedOut : 0);
        return count;
    }

    // The result is dropped, so 0 stands for a timeout and for an error alike; callers assert the
    // count. The timeout is a by-value parameter whose address is passed on, so a write to it
    // would stay in this frame.
    int Wait(OmbrelKernelEvent* out, u32 timeout_us, int num = 1) {
        int count = 0;
        sceKernelWaitEqueue(handle, out, num, &count, &timeout_us);
        return count;
    }

    s64 handle = 0;
};

TEST(EqueueHandles, NamedAndPosixQueuesShareOneCounter) {
    s64 first = 0;
    s64 second = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&first, "first"), 0);
    ASSERT_EQ(sceKernelCreateEqueue(&second, "second"), 0);
    // The exact numbers need a counter that still stands at its first value. 0x40000 is 262144, so
    // after two named queues the kqueue descriptor is 262146, and its generated name carries that
    // number in decimal.
    EXPECT_EQ(first, 0x40000);
    EXPECT_EQ(second, 0x40001);
    const int third = posix_kqueue();
    EXPECT_EQ(third, 262146);
    ASSERT_NE(GetEqueue(third), nullptr);
    EXPECT_EQ(GetEqueue(third)->Name(), "kqueue262146");
    EXPECT_EQ(GetEqueue(first)->Name(), "first");
    // Handles are compared whole: another value with the same low 32 bits names no queue.
    EXPECT_EQ(GetEqueue(first + (s64{1} << 32)), nullptr);
    // A delete that cut the handle to 32 bits would hit the first queue, so the lookup after it
    // proves that queue is still there.
    EXPECT_EQ(sceKernelDeleteEqueue(first + (s64{1} << 32)), KernelError(GuestErrno::BadFile));
    EXPECT_NE(GetEqueue(first), nullptr);
}

// Pointers the game could hand over that the kernel cannot read: each call answers EFAULT,
// and the next call with good pointers works.
TEST_F(EventQueueCalls, UnreadablePointersAnswerFault) {
    TestSupport::GuardedBuffer guard;
    // No terminator among the four bytes: a scan for the end of the name has to read on into the
    // inaccessible page, although the pointer itself is readable.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    const char* runs_off = reinterpret_cast<const char*>(guard.place(unterminated, 4));
    // One past the placed bytes: the first byte of the inaccessible page.
    auto* unmapped = const_cast<char*>(runs_off + 4);
    OmbrelKernelEvent out{};
    int count = -1;
    u32 poll = 0;
    s64 made = 0;
    struct Case {
        const char* what;
        std::function<s32()> call;
    };
    // The lambdas capture the locals by reference, and the wait cases with a readable timeout pass
    // poll, which is 0, so a wait that got past its pointer check would return at once and not
    // hang the test.
    const Case cases[] = {
        {"name runs into an unmapped page", [&] { return sceKernelCreateEqueue(&made, runs_off); }},
        {"name on an unmapped page", [&] { return sceKernelCreateEqueue(&made, unmapped); }},
        {"handle out on an unmapped page",
         [&] { return sceKernelCreateEqueue(reinterpret_cast<s64*>(unmapped), "q"); }},
        {"events on an unmapped page",
         [&] {
             return sceKernelWaitEqueue(handle, reinterpret_cast<OmbrelKernelEvent*>(unmapped), 1,
                                        &count, &poll);
         }},
        {"events running into an unmapped page",
         [&] {
             // The first record ends exactly where the inaccessible page begins and the second
             // lies on it. Checking only the start of the array would let this case through.
             return sceKernelWaitEqueue(
                 handle, reinterpret_cast<OmbrelKernelEvent*>(unmapped - sizeof(out)), 2, &count,
                 &poll);
         }},
        {"count out on an unmapped page",
         [&] { return sceKernelWaitEqueue(handle, &out, 1, reinterpret_cast<int*>(unmapped), &poll); }},
        {"timeout on an unmapped page",
         [&] { return sceKernelWaitEqueue(handle, &out, 1, &count, reinterpret_cast<u32*>(unmapped)); }},
        {"timer time on an unmapped page",
         [&] {
             return sceKernelAddHRTimerEvent(handle, 1, reinterpret_cast<OmbrelKernelTimespec*>(unmapped),
                                             nullptr);
         }},
        {"events on a read-only page",
         [&] {
             // The read-only cases show that being readable is not enough for an output: a check
             // that only tries a read would accept this page, and the later store would fault.
             return sceKernelWaitEqueue(handle, static_cast<OmbrelKernelEvent*>(guard.read_only()),
                                        1, &count, &poll);
         }},
        {"count out on a read-only page",
         [&] {
             return sceKernelWaitEqueue(handle, &out, 1, static_cast<int*>(guard.read_only()),
                                        &poll);
         }},
        {"handle out on a read-only page",
         [&] { return sceKernelCreateEqueue(static_cast<s64*>(guard.read_only()), "q"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes whatever the failing call logs to stderr out of the test output; the text is
        // discarded, as this test only judges results.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), kFault);
        testing::internal::GetCapturedStderr();
        // A refused create must not have stored a handle.
        EXPECT_EQ(made, 0);
        // The same kind of call with good pointers follows at once, so a lock or half-made queue
        // left behind by the fault would show here, next to the case that caused it.
        EXPECT_EQ(sceKernelCreateEqueue(&made, "next"), 0);
        ASSERT_NE(GetEqueue(made), nullptr);
        EXPECT_EQ(sceKernelDeleteEqueue(made), 0);
        // Back to 0, or the next case's check that nothing was stored would see this round's
        // handle.
        made = 0;
        // The fixture's queue must still answer a plain poll after the fault, with its outputs
        // writable as before.
        EXPECT_EQ(sceKernelWaitEqueue(handle, &out, 1, &count, &poll), kTimedOut);
    }
}

// kevent's lists are checked for their counts before anything is added, and an HR timer's data
// names the game's time record, read through the same check; the event getters answer 0 for an
// event they cannot read.
TEST_F(EventQueueCalls, KeventListsAndTimeRecordsAreChecked) {
    const int kq = static_cast<int>(handle);
    TestSupport::GuardedBuffer guard;
    using E = OmbrelKernelEvent;
    const E add{5, Filter::User, E::Add, 0, 0, nullptr};
    // The single record ends at the page boundary, so a list count of 2 covers one good change and
    // one that cannot be read.
    auto* const tail = reinterpret_cast<const E*>(guard.place(&add, sizeof(add)));
    // The first byte of the inaccessible page.
    auto* const unmapped = const_cast<E*>(tail + 1);
    OmbrelKernelEvent out[1]{};
    const OmbrelKernelTimespec poll{0, 0};
    const FixedPointTime negative{-1, 0};
    const FixedPointTime later{5, 0};
    // For this filter the data field holds the address of a time record as an integer, which is
    // why the valid cases cast a pointer to u64.
    const auto hr = [](u64 data) { return E{6, Filter::HrTimer, E::Add, 0, data, nullptr}; };
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    };
    // 14 is EFAULT and 22 is EINVAL. Data 1 is an address that cannot be read and gives 14; data 0
    // is a null pointer and gives 22, as does a readable record whose time is negative.
    const Case cases[] = {
        {"two changes, one readable", [&] { return posix_kevent(kq, tail, 2, out, 0, nullptr); },
         14},
        {"events on an unmapped page",
         [&] { return posix_kevent(kq, &add, 1, unmapped, 1, &poll); }, 14},
        {"events on a read-only page",
         [&] { return posix_kevent(kq, &add, 1, static_cast<E*>(guard.read_only()), 1, &poll); },
         14},
        {"timeout past its page",
         [&] {
             return posix_kevent(kq, nullptr, 0, out, 1,
                                 reinterpret_cast<const OmbrelKernelTimespec*>(unmapped));
         },
         14},
        {"HR timer data 1",
         [&] {
             const E change = hr(1);
             return posix_kevent(kq, &change, 1, out, 0, nullptr);
         },
         14},
        {"HR timer data 0",
         [&] {
             const E change = hr(0);
             return posix_kevent(kq, &change, 1, out, 0, nullptr);
         },
         22},
        {"HR timer before 0",
         [&] {
             const E c = hr(reinterpret_cast<u64>(&negative));
             return posix_kevent(kq, &c, 1, out, 0, nullptr);
         },
         22},
    };
    for (const Case& c : cases) {
        *__Error() = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        // Errno was set to 0 before the call, so a value left by the previous case cannot satisfy
        // this.
        EXPECT_EQ(*__Error(), c.error) << c.what;
        // Several cases carry a valid add of event 5 next to a bad pointer. Its absence proves
        // that the arguments were checked before the first change was applied.
        EXPECT_FALSE(GetEqueue(handle)->EventExists(5, Filter::User)) << c.what;
    }
    // The counterpart to the refusals: the same change with a readable time of 5 s is accepted and
    // registered under id 6.
    const E timer = hr(reinterpret_cast<u64>(&later));
    EXPECT_EQ(posix_kevent(kq, &timer, 1, out, 0, nullptr), 0);
    EXPECT_TRUE(GetEqueue(handle)->EventExists(6, Filter::HrTimer));

    const E* const unreadable = unmapped;
    EXPECT_EQ(sceKernelGetEventId(unreadable), 0u);
    EXPECT_EQ(sceKernelGetEventFilter(unreadable), 0);
    EXPECT_EQ(sceKernelGetEventData(unreadable), 0u);
    EXPECT_EQ(sceKernelGetEventUserData(unreadable), nullptr);
    EXPECT_EQ(sceKernelGetEventUserData(nullptr), nullptr);

    // The nanosecond part must lie in 0 to 999'999'999, so 1'000'000'000 is the first value
    // refused above the range. INT64_MAX seconds is well formed but overflows 64 bits once
    // converted to a smaller unit, and must be refused too.
    for (const OmbrelKernelTimespec time : {OmbrelKernelTimespec{-1, 0},
                                           OmbrelKernelTimespec{0, -1},
                                           OmbrelKernelTimespec{0, 1'000'000'000},
                                           OmbrelKernelTimespec{INT64_MAX, 0}}) {
        EXPECT_EQ(sceKernelAddHRTimerEvent(handle, 7, &time, nullptr), kInvalid) << time.tv_sec;
    }
}

TEST_F(EventQueueCalls, ErrorCodes) {
    // The two lengths sit on either side of the limit: 32 characters, not counting the terminator,
    // are accepted and kept whole, and 33 are refused.
    const std::string name32(32, 'n');
    const std::string name33(33, 'n');
    s64 made = 0;
    EXPECT_EQ(sceKernelCreateEqueue(&made, name32.c_str()), 0);
    EXPECT_EQ(GetEqueue(made)->Name(), name32);
    made = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceKernelCreateEqueue(&made, name33.c_str()), kNameTooLong);
    EXPECT_EQ(sceKernelCreateEqueue(&made, nullptr), kInvalid);
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "x"), kInvalid);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(made, 0);
    // The messages are only looked for when the variable is unset, since another log threshold
    // could change what reaches stderr. The result codes above are checked either way.
    if (std::getenv("VELMORA_GPU_LOG") == nullptr) {
        EXPECT_NE(log.find("Event queue name exceeds 32 bytes!"), std::string::npos);
        EXPECT_NE(log.find("Event queue name is null!"), std::string::npos);
        EXPECT_NE(log.find("Event queue is null!"), std::string::npos);
    }

    OmbrelKernelEvent out{};
    int count = -1;
    u32 poll = 0;
    // Presetting the count to -1 separates two kinds of refusal: a capacity of 0 still writes a
    // count of 0, while a null event array leaves the count untouched.
    EXPECT_EQ(sceKernelWaitEqueue(handle, &out, 0, &count, &poll), kInvalid);
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(sceKernelWaitEqueue(handle, nullptr, 1, &count, &poll), kFault);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(sceKernelWaitEqueue(handle, &out, 1, &count, &poll), kTimedOut);
    EXPECT_EQ(count, 0);
    // The count pointer is optional; a poll without it times out as usual.
    EXPECT_EQ(sceKernelWaitEqueue(handle, &out, 1, nullptr, &poll), kTimedOut);

    // Missing events.
    EXPECT_EQ(sceKernelTriggerUserEvent(handle, 1, nullptr), kNoEntry);
    // The queue exists but holds no event 1, so the error concerns the event and not the handle.
    EXPECT_EQ(sceKernelDeleteUserEvent(handle, 1), kNoEntry);
    EXPECT_EQ(sceKernelDeleteTimerEvent(handle, 1), kNoEntry);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 1), kNoEntry);
    EXPECT_EQ(sceKernelAddHRTimerEvent(handle, 1, nullptr, nullptr), kInvalid);

    // An unknown handle comes first, before any other check.
    const s64 unknown = handle + 100;
    OmbrelKernelTimespec time{1, 0};
    // Several of these calls also carry arguments that fail on a good handle, such as a wait with
    // a null array and capacity 0. They must still answer kBadHandle, which fixes the order of the
    // checks.
    const s32 results[] = {
        sceKernelDeleteEqueue(unknown),
        sceKernelWaitEqueue(unknown, nullptr, 0, nullptr, nullptr),
        sceKernelAddUserEvent(unknown, 1),
        sceKernelAddUserEventEdge(unknown, 1),
        sceKernelTriggerUserEvent(unknown, 1, nullptr),
        sceKernelDeleteUserEvent(unknown, 1),
        sceKernelAddTimerEvent(unknown, 1, 1000, nullptr),
        sceKernelDeleteTimerEvent(unknown, 1),
        sceKernelAddHRTimerEvent(unknown, 1, &time, nullptr),
        sceKernelAddHRTimerEvent(unknown, 1, nullptr, nullptr),
        sceKernelDeleteHRTimerEvent(unknown, 1),
    };
    for (size_t i = 0; i < std::size(results); ++i) {
        EXPECT_EQ(results[i], kBadHandle) << "call " << i;
    }
}

TEST_F(EventQueueCalls, GettersReadTheRecordAndAnswerZeroForNone) {
    int marker = 0;
    // The ident is -7 written as 64 bits. Its high half is set, so a getter that narrowed the
    // value to 32 bits and widened it without sign would not return it whole.
    const OmbrelKernelEvent event{0xFFFFFFFFFFFFFFF9u, Filter::Timer, 0x20, 0, 77, &marker};
    EXPECT_EQ(sceKernelGetEventId(&event), 0xFFFFFFFFFFFFFFF9u);
    EXPECT_EQ(sceKernelGetEventFilter(&event), -7);
    EXPECT_EQ(sceKernelGetEventData(&event), 77u);
    EXPECT_EQ(sceKernelGetEventUserData(&event), &marker);
    EXPECT_EQ(sceKernelGetEventId(nullptr), 0u);
    EXPECT_EQ(sceKernelGetEventFilter(nullptr), 0);
    EXPECT_EQ(sceKernelGetEventData(nullptr), 0u);
}

TEST_F(EventQueueCalls, LevelUserEventsStayTriggeredEdgeEventsClear) {
    struct Case {
        bool edge;
        u16 flags;
        int second_poll;
    };
    // A level event reports no flags and is answered again by later polls; an edge event reports
    // 0x20, the clear flag, and is gone after one collection.
    const Case cases[] = {{false, 0x0000, 1}, {true, 0x0020, 0}};
    int udata[2] = {};
    for (const Case& c : cases) {
        const int id = c.edge ? -2 : 2; // negative ids are sign-extended
        const s32 added =
            c.edge ? sceKernelAddUserEventEdge(handle, id) : sceKernelAddUserEvent(handle, id);
        ASSERT_EQ(added, 0);
        OmbrelKernelEvent out{};
        EXPECT_EQ(Poll(&out), 0) << "untriggered";
        // The bool indexes the array, so the level case passes the address of element 0 and the
        // edge case that of element 1.
        ASSERT_EQ(sceKernelTriggerUserEvent(handle, id, &udata[c.edge]), 0);
        ASSERT_EQ(Poll(&out), 1);
        // Id -2 must appear as 0xFFFFFFFFFFFFFFFE; a zero-extended 32-bit id would be 0xFFFFFFFE.
        EXPECT_EQ(out.ident, static_cast<u64>(s64{id}));
        EXPECT_EQ(out.filter, Filter::User);
        EXPECT_EQ(out.flags, c.flags);
        EXPECT_EQ(out.udata, &udata[c.edge]);
        EXPECT_EQ(Poll(&out), c.second_poll) << c.edge;
        EXPECT_EQ(Poll(&out), c.second_poll) << c.edge;
        // A second trigger rearms the edge event. The level event is still triggered at this
        // point, so for it the call shows that the newest user data replaces the old, even when it
        // is null.
        ASSERT_EQ(sceKernelTriggerUserEvent(handle, id, nullptr), 0);
        EXPECT_EQ(Poll(&out), 1);
        EXPECT_EQ(out.udata, nullptr);
        // The level event is deleted while still triggered, and the poll that follows must not
        // answer it.
        EXPECT_EQ(sceKernelDeleteUserEvent(handle, id), 0);
        EXPECT_EQ(Poll(&out), 0) << "deleted";
    }
}

// Expiries are never early, but a busy service thread may run them late: counts are bounded
// from above by the time that passed, and from below only by the waits that returned them.
TEST_F(EventQueueCalls, PeriodicTimerCountsExpiriesUntilDeleted) {
    int marker = 0;
    const auto before = Clock::now();
    // The period is in microseconds, so 16'000 is 16 ms. Over the 50 ms sleep up to three expiries
    // gather in one event's data; they do not become three events.
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 4, 16'000, &marker), 0);
    std::this_thread::sleep_for(50ms);
    OmbrelKernelEvent out{};
    ASSERT_EQ(Wait(&out, 5'000'000), 1);
    EXPECT_GE(out.data, 1u);
    // The first instant precedes the add and the last follows the collection, so the interval
    // covers the timer's whole life and its whole periods are the most the count can reach.
    EXPECT_LE(out.data, Periods(before, Clock::now(), 16ms)) << "3 after 50 ms";
    EXPECT_EQ(out.flags & OmbrelKernelEvent::Clear, OmbrelKernelEvent::Clear);
    EXPECT_EQ(out.flags & OmbrelKernelEvent::Add, 0);
    EXPECT_EQ(sceKernelGetEventFilter(&out), -7);
    EXPECT_EQ(out.udata, &marker);
    {
        // With the queue locked no expiry lands between two collections.
        const auto queue = GetEqueue(handle);
        // GetTriggeredEvents is called directly here, with the test holding the queue's mutex. The
        // first call drains whatever has expired, be it something or nothing; the second must find
        // nothing, because collecting clears the event.
        std::scoped_lock lock{queue->mutex};
        queue->GetTriggeredEvents(&out, 1);
        EXPECT_EQ(queue->GetTriggeredEvents(&out, 1), 0);
    }
    ASSERT_EQ(Wait(&out, 5'000'000), 1) << "periodic";

    ASSERT_EQ(sceKernelDeleteTimerEvent(handle, 4), 0);
    // 40 ms spans two full 16 ms periods, long enough for a timer that survived its deletion to
    // show itself.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(Poll(&out), 0) << "a removed timer no longer fires";
}

TEST_F(EventQueueCalls, ReAddKeepsOneEventAndOneTimer) {
    int first = 0;
    int second = 0;
    const auto before = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 1, 30'000, &first), 0);
    // Same id and period, only the user data differs, so the collected pointer tells which add is
    // in force.
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 1, 30'000, &second), 0);
    std::this_thread::sleep_for(100ms);
    OmbrelKernelEvent out[2]{};
    // There is room for two, so a duplicate registration would come back as a count of 2.
    ASSERT_EQ(Wait(out, 5'000'000, 2), 1);
    // 100 ms holds three whole 30 ms periods. Two timers feeding the same event would bring about
    // six expiries and break the bound.
    EXPECT_LE(out[0].data, Periods(before, Clock::now(), 30ms)) << "a second timer counts twice";
    EXPECT_EQ(out[0].udata, &second);
}

TEST_F(EventQueueCalls, OneShotTimerIsGoneAfterItsCollection) {
    using E = OmbrelKernelEvent;
    const E change{7, Filter::Timer, E::Add | E::OneShot, 0, 5, nullptr};
    OmbrelKernelEvent out{};
    const OmbrelKernelTimespec limit{5, 0};
    // One call both adds the timer and waits for it; the 5 s limit only keeps a timer that never
    // fires from blocking the test.
    ASSERT_EQ(posix_kevent(static_cast<int>(handle), &change, 1, &out, 1, &limit), 1);
    EXPECT_EQ(out.ident, 7u);
    EXPECT_EQ(out.data, 1u);
    // Collecting a one-shot event removes it from the queue, so there is nothing left to delete.
    EXPECT_EQ(sceKernelDeleteTimerEvent(handle, 7), kNoEntry);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Poll(&out), 0);
}

TEST_F(EventQueueCalls, ZeroPeriodTimerFiresAtMostEveryMillisecond) {
    const auto before = Clock::now();
    // 999 microseconds is less than one whole millisecond. The period must not shrink to nothing:
    // after 30 ms about 30 expiries are the most allowed, where a timer without a pause could
    // count far more.
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 1, 999, nullptr), 0);
    std::this_thread::sleep_for(30ms);
    OmbrelKernelEvent out{};
    ASSERT_EQ(Wait(&out, 5'000'000), 1);
    EXPECT_LE(out.data, Periods(before, Clock::now(), 1ms));
    ASSERT_EQ(sceKernelDeleteTimerEvent(handle, 1), 0);
}

TEST_F(EventQueueCalls, HrTimerFiresOnceAfterItsTime) {
    OmbrelKernelTimespec time{0, 600'000'000};
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 8, &time, nullptr), 0);
    OmbrelKernelEvent out{};
    ASSERT_EQ(Wait(&out, 10'000'000), 1);
    const auto waited = Clock::now() - start;
    // The lower bound leaves 10 ms of slack below the requested 600 ms, and the upper one leaves
    // room for a loaded machine.
    EXPECT_GE(waited, 590ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(out.filter, Filter::HrTimer);
    EXPECT_EQ(out.data, 1u);
    EXPECT_EQ(out.flags, OmbrelKernelEvent::OneShot | OmbrelKernelEvent::Clear);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 8), kNoEntry) << "one-shot";
}

TEST_F(EventQueueCalls, ShortHrTimersStayOffTheHostTimers) {
    // The two times sit on either side of the limit: 1'199'999 ns becomes a small timer, which
    // EventExists does not report, and 1'200'000 ns becomes an ordinary event in the queue.
    OmbrelKernelTimespec below{0, 1'199'999};
    OmbrelKernelTimespec at{0, 1'200'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 1, &below, nullptr), 0);
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 2, &at, nullptr), 0);
    const auto queue = GetEqueue(handle);
    EXPECT_TRUE(queue->HasSmallTimer());
    EXPECT_FALSE(queue->EventExists(1, Filter::HrTimer));
    EXPECT_TRUE(queue->EventExists(2, Filter::HrTimer));
    // The host-timer event is found while the small timer is pending.
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 2), 0);
    EXPECT_FALSE(queue->EventExists(2, Filter::HrTimer));
    // The same delete call also finds small timers, and removing the only one leaves none pending.
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(handle, 1), 0);
    EXPECT_FALSE(queue->HasSmallTimer());
}

TEST_F(EventQueueCalls, KeventChangeLists) {
    if (std::getenv("VELMORA_GPU_LOG") != nullptr) {
        GTEST_SKIP() << "reads the log at the default threshold";
    }
    const int kq = static_cast<int>(handle);
    int marker = 0;
    OmbrelKernelEvent out[2]{};
    const OmbrelKernelTimespec poll{0, 999};
    using E = OmbrelKernelEvent;

    const E add{3, Filter::User, E::Add, 0, 0, nullptr};
    // With an event capacity of 0 the call applies the changes and returns, even though a null
    // timeout would otherwise mean waiting without limit.
    EXPECT_EQ(posix_kevent(kq, &add, 1, out, 0, nullptr), 0) << "no room: no wait";
    EXPECT_TRUE(GetEqueue(handle)->EventExists(3, Filter::User));

    // No Add flag: the change only triggers the event registered above and hands over its user
    // data.
    const E trigger{3, Filter::User, 0, E::UserTrigger, 0, &marker};
    ASSERT_EQ(posix_kevent(kq, &trigger, 1, out, 1, &poll), 1);
    EXPECT_EQ(out[0].ident, 3u);
    EXPECT_EQ(out[0].udata, &marker);

    // An unsupported filter is logged and skipped, unknown filter flags are logged, and the
    // wait still happens; {0 s, 999 ns} polls.
    const E mixed[] = {{3, Filter::Read, E::Add, 0, 0, nullptr},
                       {4, Filter::User, E::Add, 0x2, 0, nullptr}};
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    // Event 3 was collected before but is level-triggered, so it is answered again. Event 4 is
    // added by this call and not triggered, so the count stays at 1.
    EXPECT_EQ(posix_kevent(kq, mixed, 2, out, 2, &poll), 1) << "the level event 3";
    EXPECT_LT(Clock::now() - start, 1s);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unsupported event filter Read"), std::string::npos) << log;
    EXPECT_NE(log.find("Unhandled fflags 0x2 for event filter User"), std::string::npos) << log;
    EXPECT_TRUE(GetEqueue(handle)->EventExists(4, Filter::User));
    EXPECT_FALSE(GetEqueue(handle)->EventExists(3, Filter::Read));

    // Delete, then failures that stop the list at once with their errno.
    const E remove{3, Filter::User, E::Delete, 0, 0, nullptr};
    // Event 3 was still triggered, so a count of 0 shows that the deletion was applied before the
    // collection.
    EXPECT_EQ(posix_kevent(kq, &remove, 1, out, 1, &poll), 0);
    struct Case {
        int queue;
        E change;
        int error;
    };
    // Errno 2 is ENOENT, for deleting event 3 a second time and for triggering 9, which was never
    // added; 9 is EBADF for an unknown queue; 22 is EINVAL for an HR timer whose data is null.
    const Case cases[] = {
        {kq, {3, Filter::User, E::Delete, 0, 0, nullptr}, 2},
        {kq, {9, Filter::User, 0, E::UserTrigger, 0, nullptr}, 2},
        {kq + 100, add, 9},
        {kq, {5, Filter::HrTimer, E::Add, 0, 0, nullptr}, 22},
    };
    for (const Case& c : cases) {
        *__Error() = 0;
        // The second entry is a valid add of event 6. If the list went on after its first entry
        // failed, that event would exist afterwards.
        const E list[] = {c.change, {6, Filter::User, E::Add, 0, 0, nullptr}};
        EXPECT_EQ(posix_kevent(c.queue, list, 2, out, 1, &poll), -1) << c.error;
        EXPECT_EQ(*__Error(), c.error);
        EXPECT_FALSE(GetEqueue(handle)->EventExists(6, Filter::User)) << "list stopped";
    }
    // Missing arrays are refused, and so is an event list shorter than its capacity.
    *__Error() = 0;
    EXPECT_EQ(posix_kevent(kq, nullptr, 1, out, 1, &poll), -1);
    EXPECT_EQ(*__Error(), 14);
    *__Error() = 0;
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, nullptr, 1, &poll), -1);
    EXPECT_EQ(*__Error(), 14);
    *__Error() = 0;
    // Cut to 32 bits this capacity would be 0 and the call would succeed as having no room. It has
    // to be judged at full width, where the array cannot hold that many records.
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, out, u64{1} << 32, nullptr), -1);
    EXPECT_EQ(*__Error(), 14);
}

TEST_F(EventQueueCalls, KeventTimeoutsInMicroseconds) {
    const int kq = static_cast<int>(handle);
    OmbrelKernelEvent out{};
    // 2'000'000 ns is 2000 microseconds, or 2 ms. The lower bound has no slack, because a wait may
    // run late but must not end early.
    const OmbrelKernelTimespec two_ms{0, 2'000'000};
    const auto start = Clock::now();
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, &out, 1, &two_ms), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 2ms);
    EXPECT_LT(waited, 2s);
}

TEST(EqueueRegistration, RowsCarryTheNidsOfTheirNames) {
    Core::Loader::SymbolsResolver resolver;
    RegisterEventQueue(&resolver);
    ASSERT_EQ(Core::Loader::SymbolCount(), 17u);
    struct Row {
        const char* name;
        u64 address;
    };
    // The functions have different signatures, so a generic lambda turns each pointer into a plain
    // integer that fits one table.
    const auto at = [](auto* function) { return reinterpret_cast<u64>(function); };
    // The order matters: the loop below pairs these rows by index with the generated ones, so a
    // new entry needs the same position in both and a new symbol count above.
    const Row rows[] = {
        {"kqueue", at(&posix_kqueue)},
        {"kevent", at(&posix_kevent)},
        {"sceKernelCreateEqueue", at(&sceKernelCreateEqueue)},
        {"sceKernelDeleteEqueue", at(&sceKernelDeleteEqueue)},
        {"sceKernelWaitEqueue", at(&sceKernelWaitEqueue)},
        {"sceKernelGetEventUserData", at(&sceKernelGetEventUserData)},
        {"sceKernelAddUserEvent", at(&sceKernelAddUserEvent)},
        {"sceKernelAddUserEventEdge", at(&sceKernelAddUserEventEdge)},
        {"sceKernelAddHRTimerEvent", at(&sceKernelAddHRTimerEvent)},
        {"sceKernelDeleteHRTimerEvent", at(&sceKernelDeleteHRTimerEvent)},
        {"sceKernelAddTimerEvent", at(&sceKernelAddTimerEvent)},
        {"sceKernelDeleteTimerEvent", at(&sceKernelDeleteTimerEvent)},
        {"sceKernelTriggerUserEvent", at(&sceKernelTriggerUserEvent)},
        {"sceKernelDeleteUserEvent", at(&sceKernelDeleteUserEvent)},
        {"sceKernelGetEventId", at(&sceKernelGetEventId)},
        {"sceKernelGetEventFilter", at(&sceKernelGetEventFilter)},
        {"sceKernelGetEventData", at(&sceKernelGetEventData)},
    };
    struct Generated {
        const char* library;
        const char* name;
        const char* nid;
    };
// Expands each row of the generated list into an initializer, so the table is built from that list
// and not copied by hand.
#define X(library, name, nid) Generated{library, name, nid},
    const Generated generated[] = {NID_ROWS(X)};
#undef X
    // Fatal on purpose, as the loop indexes both arrays with the bound of one.
    ASSERT_EQ(std::size(generated), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_STREQ(generated[i].name, rows[i].name);
        // An import is looked up as the id, a '#' and the library name: id "abc" in library "lib"
        // gives "abc#lib". It must resolve to the address of the very function named in the row.
        const std::string import = std::string{generated[i].nid} + "#" + generated[i].library;
        EXPECT_EQ(Core::Loader::ResolveImport(import), rows[i].address) << rows[i].name;
    }
}

} // namespace
