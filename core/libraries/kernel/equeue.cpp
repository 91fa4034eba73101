/*
 * Implements the event queues a game waits on. Entry points turn a handle into a shared queue
 * through `kqueues`, then add, remove, trigger or collect events under that queue's own mutex. A
 * trigger only marks a record; a waiter in `Wait` copies marked records to the game's memory and
 * resets them. HR timers below 1.2 ms from `sceKernelAddHRTimerEvent` sit in `small_timers`, which
 * waiters poll; the other timers arm an asio timer whose handler looks the handle up again.
 * Deleting unlinks the handle first, then closes the queue and wakes its waiters.
 */
#include "core/libraries/kernel/equeue.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/rdtsc.h"
#include "common/singleton.h"
#include "core/base/platform.h"
#include "core/libraries/guest_memory.h"
#include "core/libraries/kernel/equeue_table.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Kernel {

using Filter = OmbrelKernelEvent::Filter;
using namespace std::chrono_literals;

// Guards the map alone and is held just for a lookup, insert or erase. It is released before a
// queue's own mutex is taken, so the two locks never nest here.
std::mutex kqueues_mutex;
// Allocated once and never freed, so static destruction at process exit does not pull the map from
// under a thread that still looks up a handle.
std::unordered_map<s64, std::shared_ptr<EqueueInternal>>& kqueues =
    *new std::unordered_map<s64, std::shared_ptr<EqueueInternal>>;

namespace {

std::atomic<u32> next_handle{0x40000};

// Wrapping arithmetic: the game's numbers may be anything.
s64 WrapMul(s64 a, u64 b) {
    return static_cast<s64>(static_cast<u64>(a) * b);
}
s64 WrapAdd(s64 a, s64 b) {
    return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b));
}

u64 IdentOf(int id) {
    // Sign-extends, so id -1 becomes 0xFFFFFFFFFFFFFFFF. Adding, triggering and deleting by int id
    // all go through here and therefore agree on the key; `posix_kevent` passes its 64-bit ident
    // unchanged.
    return static_cast<u64>(static_cast<s64>(id));
}

EqueueInternal::Clock::time_point Later(EqueueInternal::Clock::time_point at,
                                        std::chrono::nanoseconds by) {
    const auto last = EqueueInternal::Clock::time_point::max();
    // Saturates at the clock's last instant. Comparing against `last - by` avoids the overflow
    // that testing `at + by` would itself cause.
    return at > last - by ? last : at + by;
}

// Works from a handle and a copied record, since the queue or the event may be gone when the timer
// fires. A periodic timer is marked first and then armed again; if the event is removed between
// those steps, `ScheduleEvent` finds nothing and arms nothing.
void TimerCallback(s64 handle, const OmbrelKernelEvent& record) {
    const auto queue = GetEqueue(handle);
    if (!queue || !queue->EventExists(record.ident, record.filter)) {
        return;
    }
    queue->TriggerEvent(record.ident, Filter::Timer, nullptr);
    if ((record.flags & OmbrelKernelEvent::OneShot) == 0) {
        queue->ScheduleEvent(record.ident, record.filter, TimerCallback);
    }
}

// Fires once and does not arm itself again. If the event was removed meanwhile, `TriggerEvent`
// matches nothing and the expiry is dropped.
void HrTimerCallback(s64 handle, const OmbrelKernelEvent& record) {
    if (const auto queue = GetEqueue(handle)) {
        queue->TriggerEvent(record.ident, Filter::HrTimer, nullptr);
    }
}

// The POSIX entry points report failure this way, as -1 with the code in errno, while the
// sceKernel ones return the code itself through `KernelError`.
s32 SetErrno(int guest_errno) {
    *__Error() = guest_errno;
    return -1;
}

// Timer times are kept in signed 64-bit nanoseconds.
constexpr s64 MaxTimerSeconds = INT64_MAX / 1'000'000'000 - 1;

// With seconds capped at 9,223,372,035, the largest total is 9,223,372,035,999,999,999 ns, still
// below INT64_MAX, so `sceKernelAddHRTimerEvent` can add up seconds and nanoseconds without
// overflow.
bool TimeInRange(const OmbrelKernelTimespec& time) {
    return time.tv_sec >= 0 && time.tv_sec <= MaxTimerSeconds && time.tv_nsec >= 0 &&
           time.tv_nsec < 1'000'000'000;
}

} // namespace

// The fraction counts units of 2^-64 second. Only its top 32 bits are used, which keeps the
// product with 10^9 inside 64 bits. Half a second is 2^63, so `high` is 2^31 and the result
// 500,000,000 ns. Rounding is downward: 1 ms given to `sceKernelAddHRTimerEvent` comes back as
// 999,999 ns.
s64 PeriodOf(const FixedPointTime& time) {
    const u64 high = time.fraction >> 32;
    return WrapAdd(WrapMul(time.seconds, 1'000'000'000),
                   static_cast<s64>((high * 1'000'000'000) >> 32));
}

EqueueInternal::EqueueInternal(s64 handle_, std::string name_)
    : handle{handle_}, name{std::move(name_)} {}

// The caller must hold `mutex`, and the pointer is good only while it does: adding to or erasing
// from `events` can move the records.
EqueueEvent* EqueueInternal::Find(u64 ident, Filter filter) {
    for (EqueueEvent& held : events) {
        if (held.event.ident == ident && held.event.filter == filter) {
            return &held;
        }
    }
    return nullptr;
}

// Keeps one record per pair of ident and filter. On entry an HR timer's data is the address of a
// `FixedPointTime` that must stay alive during the call, and a timer's data is a count of
// milliseconds; both are turned into a period in nanoseconds before the field is reused.
bool EqueueInternal::AddEvent(EqueueEvent& event) {
    const Filter filter = event.event.filter;
    const u64 ident = event.event.ident;
    {
        std::scoped_lock lock{mutex};
        if (filter == Filter::HrTimer) {
            event.period = PeriodOf(*reinterpret_cast<const FixedPointTime*>(event.event.data));
        } else if (filter == Filter::Timer) {
            event.period = WrapMul(static_cast<s64>(event.event.data), 1'000'000);
        }
        if (closed) {
            // Deleted while the add ran: as if it had been added just before.
            return true;
        }
        // Adding a known event again replaces its period and user data but keeps its triggered
        // state and pending timer. A periodic timer therefore takes up the new period when it is
        // next armed, not at once.
        if (EqueueEvent* held = Find(ident, filter)) {
            held->period = event.period;
            held->event.udata = event.event.udata;
            return true;
        }
        // From here on data belongs to the trigger side, which counts expiries in it or stores a
        // value there, so the period input must not remain.
        event.event.data = 0;
        event.event.flags &= ~OmbrelKernelEvent::Add;
        // Non-user events are reset whenever they are collected. A user event is reset only if it
        // was added with Clear, so one from `sceKernelAddUserEvent` is reported by every wait
        // until it is deleted.
        if (filter != Filter::User) {
            event.event.flags |= OmbrelKernelEvent::Clear;
        }
        events.push_back(std::move(event));
    }
    // Armed outside the block above because `ScheduleEvent` locks the same non-recursive mutex and
    // looks the record up again.
    if (filter == Filter::HrTimer) {
        return ScheduleEvent(ident, filter, HrTimerCallback);
    }
    if (filter == Filter::Timer) {
        return ScheduleEvent(ident, filter, TimerCallback);
    }
    return true;
}

bool EqueueInternal::RemoveEvent(u64 ident, Filter filter) {
    std::scoped_lock lock{mutex};
    const auto it = std::find_if(events.begin(), events.end(), [&](const EqueueEvent& held) {
        return held.event.ident == ident && held.event.filter == filter;
    });
    if (it == events.end()) {
        return false;
    }
    // Destroys the record's asio timer too, which cancels a pending wait. A handler that was
    // already due can still run, and then finds no event.
    events.erase(it);
    return true;
}

// Marks the matching record and updates its payload according to the filter. Repeated triggers
// before a collection merge into one record: a timer that expired three times is reported once
// with data 3, and a user event keeps the last `udata`.
bool EqueueInternal::TriggerEvent(u64 ident, Filter filter, void* data) {
    const u64 value = reinterpret_cast<u64>(data);
    bool matched = false;
    {
        std::scoped_lock lock{mutex};
        for (EqueueEvent& held : events) {
            if (held.event.ident != ident || held.event.filter != filter) {
                continue;
            }
            matched = true;
            held.triggered = true;
            switch (filter) {
            case Filter::User:
                held.event.udata = data;
                break;
            case Filter::VideoOut:
                // Data is rebuilt from three parts: the low 12 bits of the time stamp counter, a
                // 4-bit trigger count in bits 12 to 15, and the value from bit 16 up. The count
                // saturates: 3 becomes 0x4000, while 15 stays 0xF000. If the value's low byte
                // differs from the ident, the event is still marked but its data stays as it was.
                if (value != 0 && (value & 0xFF) == ident && ident != 0xFE) {
                    const u64 count = (held.event.data >> 12) & 0xF;
                    held.event.data = (Common::FencedRDTSC() & 0xFFF) | (value & ~u64{0xFFFF}) |
                                      (count == 15 ? 0xF000 : (count + 1) << 12);
                }
                break;
            case Filter::Timer:
            case Filter::HrTimer:
                ++held.event.data;
                break;
            default:
                held.event.data = value;
                break;
            }
        }
    }
    // Sent after the mutex is released, so the woken waiter can take it at once. A waiter that
    // finds nothing to collect goes back to sleep.
    wait_cv.notify_one();
    return matched;
}

bool EqueueInternal::EventExists(u64 ident, Filter filter) {
    std::scoped_lock lock{mutex};
    return Find(ident, filter) != nullptr;
}

// The caller must hold `mutex`. Copies at most `num` marked records to the game; unmarked ones are
// passed over and keep their place.
int EqueueInternal::GetTriggeredEvents(OmbrelKernelEvent* out, int num) {
    int count = 0;
    for (auto it = events.begin(); it != events.end() && count < num;) {
        if (!it->triggered) {
            ++it;
            continue;
        }
        // The store comes before any reset, so a record that could not be delivered stays marked
        // with its data intact.
        if (!GuestCpuStoreValue(out + count, it->event)) {
            return Gone;
        }
        ++count;
        // Clearing data restarts the expiry and trigger counts, so each collection reports only
        // what happened since the previous one.
        if ((it->event.flags & OmbrelKernelEvent::Clear) != 0) {
            it->triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        // Erasing also destroys the event's timer. The iterator has to come from `erase`, since
        // the old one is invalid afterwards.
        if ((it->event.flags & OmbrelKernelEvent::OneShot) != 0) {
            it = events.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

// A null timeout waits without limit, zero only polls, and anything else is a limit in
// microseconds. The value is read once, so later writes by the game do not change a running wait.
int EqueueInternal::WaitForEvents(OmbrelKernelEvent* out, int num, const u32* timeout_us) {
    if (timeout_us == nullptr) {
        return Wait(out, num, nullptr);
    }
    u32 timeout = 0;
    if (!GuestCpuLoad(reinterpret_cast<u64>(timeout_us), &timeout, sizeof(timeout))) {
        return Gone;
    }
    if (timeout == 0) {
        // A poll never looks at small timers.
        std::scoped_lock lock{mutex};
        return closed ? Deleted : GetTriggeredEvents(out, num);
    }
    // An absolute deadline keeps wakeups that bring no event from extending the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds{timeout};
    return Wait(out, num, &deadline);
}

// Here a timeout of zero means no limit, the opposite of `WaitForEvents`, where zero polls.
int EqueueInternal::WaitForSmallTimer(OmbrelKernelEvent* out, int num, u32 timeout_us) {
    ASSERT(num >= 1);
    if (timeout_us == 0) {
        return Wait(out, num, nullptr);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds{timeout_us};
    return Wait(out, num, &deadline);
}

// Expired small timers first, then triggered events, in one answer. While a small timer is
// pending the waiter polls with a processor yield between looks.
int EqueueInternal::Wait(OmbrelKernelEvent* out, int num, const Clock::time_point* deadline) {
    std::unique_lock lock{mutex};
    for (;;) {
        if (closed) {
            return Deleted;
        }
        // One time reading serves both the small timers and the deadline. Because events are
        // collected before the deadline is tested, an event that is ready when time runs out is
        // still delivered.
        const Clock::time_point now = Clock::now();
        int count = CollectSmallTimers(out, num, now);
        // Triggered events get only the slots the small timers left. A negative count means a
        // store failed, and must not be used as an offset into `out`.
        if (count >= 0) {
            const int triggered = GetTriggeredEvents(out + count, num - count);
            count = triggered < 0 ? triggered : count + triggered;
        }
        if (count != 0) {
            return count;
        }
        if (deadline != nullptr && now >= *deadline) {
            return 0;
        }
        if (!small_timers.empty()) {
            // The mutex is dropped around the yield so that other threads can trigger events,
            // remove the timer or close the queue; the next pass checks `closed` again.
            lock.unlock();
            sched_yield();
            lock.lock();
        } else if (deadline != nullptr) {
            wait_cv.wait_until(lock, *deadline);
        } else {
            wait_cv.wait(lock);
        }
    }
}

// The caller must hold `mutex`. A timer is erased only after its record was stored, so each is
// delivered once and a failed store leaves it pending. With fewer slots than expired timers, the
// rest wait for the next call.
int EqueueInternal::CollectSmallTimers(OmbrelKernelEvent* out, int num, Clock::time_point now) {
    int count = 0;
    for (auto it = small_timers.begin(); it != small_timers.end() && count < num;) {
        if (now - it->second.added_at >= std::chrono::nanoseconds{it->second.period}) {
            if (!GuestCpuStoreValue(out + count, it->second.event)) {
                return Gone;
            }
            ++count;
            it = small_timers.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

// Arms or re-arms the timer of an event already in the queue, and answers false if the event has
// been removed. Takes `mutex` itself, so callers must not hold it.
bool EqueueInternal::ScheduleEvent(u64 ident, Filter filter, ScheduleCallback callback) {
    std::scoped_lock lock{mutex};
    EqueueEvent* held = Find(ident, filter);
    if (held == nullptr) {
        return false;
    }
    ASSERT(filter == Filter::Timer || filter == Filter::HrTimer);
    std::chrono::nanoseconds interval{held->period};
    if (filter == Filter::Timer) {
        // A zero period would fall due again at once after every expiry.
        interval = std::max<std::chrono::nanoseconds>(interval, 1ms);
    }
    if (held->timer) {
        // The next expiry counts from the previous one, not from now, so handler delays do not add
        // up: a 10 ms timer aims at 10, 20 and 30 ms even if its first handler ran at 13.
        held->timer->expires_at(Later(held->timer->expiry(), interval));
    } else {
        held->timer = std::make_unique<boost::asio::steady_timer>(io_context);
        held->timer->expires_at(Later(Clock::now(), interval));
    }
    // Captures the handle and a copy of the record instead of pointers, because the queue and its
    // `events` storage may be gone or moved when the handler runs.
    held->timer->async_wait([queue_handle = handle, record = held->event,
                             callback](const boost::system::error_code& error) {
        if (!error) {
            callback(queue_handle, record);
        } else if (error == boost::asio::error::operation_aborted) {
            LOG_DEBUG(Kernel_Event, "Timer cancelled");
        } else {
            LOG_ERROR(Kernel_Event, "Timer callback error: {}", error.message());
        }
    });
    KernelSignalRequest();
    return true;
}

// Reads the period through the address in the event's data, so that time record must still be
// alive. No asio timer is involved: expiry is noticed only when a waiter looks.
bool EqueueInternal::AddSmallTimer(EqueueEvent& event) {
    SmallTimer timer{event.event, Clock::now(),
                     PeriodOf(*reinterpret_cast<const FixedPointTime*>(event.event.data))};
    // One expiry, like a collected HR timer; the add's time record is gone by then.
    timer.event.data = 1;
    std::scoped_lock lock{mutex};
    if (!closed) {
        // A second add with the same ident replaces the first and restarts its time, unlike
        // `AddEvent`, which leaves a pending timer running.
        small_timers.insert_or_assign(timer.event.ident, timer);
    }
    return true;
}

bool EqueueInternal::HasSmallTimer() {
    std::scoped_lock lock{mutex};
    return !small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{mutex};
    return small_timers.erase(ident) != 0;
}

void EqueueInternal::Close() {
    // Declared outside the locked block so that the records and their timers are destroyed at the
    // end of the function, after the mutex is released and the waiters are notified.
    std::vector<EqueueEvent> dropped;
    {
        std::scoped_lock lock{mutex};
        closed = true;
        dropped.swap(events);
        small_timers.clear();
    }
    // Every waiter has to wake: each sees `closed` at the top of its loop and answers `Deleted`.
    // Their own shared pointers keep the queue alive until they leave.
    wait_cv.notify_all();
}

s64 NextEqueueHandle() {
    // The cast to s32 keeps a handle unchanged when it passes through the int of `posix_kqueue`
    // and `posix_kevent`. Counter value 0x80000000 becomes a negative handle, and widening it back
    // to s64 gives the same key.
    return static_cast<s32>(next_handle.fetch_add(1));
}

// The returned reference keeps the queue valid for the caller even if another thread deletes the
// handle right after the lookup.
std::shared_ptr<EqueueInternal> GetEqueue(s64 handle) {
    std::scoped_lock lock{kqueues_mutex};
    const auto it = kqueues.find(handle);
    return it == kqueues.end() ? nullptr : it->second;
}

namespace {

// A new queue under a fresh handle; name null gives the POSIX name.
std::shared_ptr<EqueueInternal> CreateEqueue(const char* name) {
    // A handle that is still in use is skipped by going round again with the next number. The
    // queue is built before the lock is taken, which keeps the map's mutex held only for the
    // insertion.
    for (;;) {
        const s64 handle = NextEqueueHandle();
        auto queue = std::make_shared<EqueueInternal>(
            handle, name != nullptr ? std::string{name} : fmt::format("kqueue{}", handle));
        std::scoped_lock lock{kqueues_mutex};
        // Only after the counter wrapped can a live queue hold the key.
        if (kqueues.try_emplace(handle, queue).second) {
            return queue;
        }
    }
}

s32 AddResult(bool added) {
    return added ? 0 : KernelError(GuestErrno::NoMemory);
}

s32 RemoveResult(bool removed) {
    return removed ? 0 : KernelError(GuestErrno::NoEntry);
}

EqueueEvent MakeEvent(int id, Filter filter, u16 flags, u64 data, void* udata) {
    EqueueEvent event;
    event.event = OmbrelKernelEvent{IdentOf(id), filter, flags, 0, data, udata};
    return event;
}

s32 AddUserEvent(s64 handle, int id, u16 flags) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return KernelError(GuestErrno::BadFile);
    }
    EqueueEvent event = MakeEvent(id, Filter::User, flags, 0, nullptr);
    return AddResult(queue->AddEvent(event));
}

s32 RemoveEvent(s64 handle, int id, Filter filter) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return KernelError(GuestErrno::BadFile);
    }
    return RemoveResult(queue->RemoveEvent(IdentOf(id), filter));
}

} // namespace

s32 sceKernelCreateEqueue(s64* handle_out, const char* name) {
    if (handle_out == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return KernelError(GuestErrno::Invalid);
    }
    if (name == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return KernelError(GuestErrno::Invalid);
    }
    // The bound is one past the longest name accepted, so a 32-byte name passes and a longer one
    // shows up as more than 32.
    const s64 length = GuestStringLength(name, 33);
    if (length < 0 || !GuestWrites(handle_out)) {
        LOG_ERROR(Kernel_Event, "Event queue name or handle is not in the game's memory!");
        return KernelError(GuestErrno::Fault);
    }
    if (length > 32) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return KernelError(GuestErrno::NameTooLong);
    }
    LOG_INFO(Kernel_Event, "name = {}", name);
    const s64 handle = CreateEqueue(name)->Handle();
    if (!GuestCpuStoreValue(handle_out, handle)) {
        // The game never learns this handle, so the queue is taken down again instead of staying
        // in the map.
        sceKernelDeleteEqueue(handle);
        return KernelError(GuestErrno::Fault);
    }
    return 0;
}

s32 sceKernelDeleteEqueue(s64 handle) {
    std::shared_ptr<EqueueInternal> queue;
    {
        std::scoped_lock lock{kqueues_mutex};
        const auto it = kqueues.find(handle);
        if (it == kqueues.end()) {
            return KernelError(GuestErrno::BadFile);
        }
        // Taking the queue out of the map under the lock lets only one of two concurrent deletes
        // win; the other gets BadFile. The local reference keeps the queue's address valid for
        // `UnregisterOwner` below.
        queue = std::move(it->second);
        kqueues.erase(it);
    }
    queue->Close();
    // The graphics-core events the game added hold the queue in their interrupt handlers.
    Common::Singleton<Platform::IrqController>::Instance()->UnregisterOwner(queue.get());
    return 0;
}

s32 sceKernelWaitEqueue(s64 handle, OmbrelKernelEvent* events, int capacity, int* count_out,
                        const u32* timeout_us) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return KernelError(GuestErrno::BadFile);
    }
    LOG_TRACE(Kernel_Event, "equeue = {} num = {}", queue->Name(), capacity);
    if (events == nullptr) {
        return KernelError(GuestErrno::Fault);
    }
    // The sign is tested first because a negative capacity cast to u64 would become a huge array
    // length. A capacity below 1 is refused further down, after the count has been set to 0.
    if ((capacity > 0 && !GuestWritesArray(events, static_cast<u64>(capacity))) ||
        (count_out != nullptr && !GuestWrites(count_out)) ||
        (timeout_us != nullptr && !GuestReads(timeout_us))) {
        return KernelError(GuestErrno::Fault);
    }
    if (capacity < 1) {
        if (count_out != nullptr && !GuestCpuStoreValue(count_out, 0)) {
            return KernelError(GuestErrno::Fault);
        }
        return KernelError(GuestErrno::Invalid);
    }
    const int written = queue->WaitForEvents(events, capacity, timeout_us);
    // The wait can last as long as the game wants: its outputs may be gone by now.
    if (written == EqueueInternal::Gone ||
        (count_out != nullptr && !GuestCpuStoreValue(count_out, std::max(written, 0)))) {
        return KernelError(GuestErrno::Fault);
    }
    if (written == EqueueInternal::Deleted) {
        return KernelError(GuestErrno::BadFile);
    }
    // Finding no event within the time limit is an error here, with a count of 0 stored, whereas
    // `posix_kevent` returns a plain 0.
    return written == 0 ? KernelError(GuestErrno::TimedOut) : 0;
}

s32 sceKernelAddUserEvent(s64 handle, int id) {
    return AddUserEvent(handle, id, OmbrelKernelEvent::Add);
}

s32 sceKernelAddUserEventEdge(s64 handle, int id) {
    return AddUserEvent(handle, id, OmbrelKernelEvent::Add | OmbrelKernelEvent::Clear);
}

s32 sceKernelTriggerUserEvent(s64 handle, int id, void* udata) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return KernelError(GuestErrno::BadFile);
    }
    const bool matched = queue->TriggerEvent(IdentOf(id), Filter::User, udata);
    return matched ? 0 : KernelError(GuestErrno::NoEntry);
}

s32 sceKernelDeleteUserEvent(s64 handle, int id) {
    return RemoveEvent(handle, id, Filter::User);
}

s32 sceKernelAddTimerEvent(s64 handle, int id, u32 microseconds, void* udata) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return KernelError(GuestErrno::BadFile);
    }
    // Whole milliseconds only: 16,700 microseconds become 16, which `AddEvent` turns into
    // 16,000,000 ns.
    EqueueEvent event =
        MakeEvent(id, Filter::Timer, OmbrelKernelEvent::Add, microseconds / 1000, udata);
    return AddResult(queue->AddEvent(event));
}

s32 sceKernelDeleteTimerEvent(s64 handle, int id) {
    return RemoveEvent(handle, id, Filter::Timer);
}

s32 sceKernelAddHRTimerEvent(s64 handle, int id, const OmbrelKernelTimespec* time,
                              void* udata) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return KernelError(GuestErrno::BadFile);
    }
    if (time == nullptr) {
        return KernelError(GuestErrno::Invalid);
    }
    if (!GuestReads(time)) {
        return KernelError(GuestErrno::Fault);
    }
    OmbrelKernelTimespec given{};
    if (!GuestCpuLoad(reinterpret_cast<u64>(time), &given, sizeof(given))) {
        return KernelError(GuestErrno::Fault);
    }
    if (!TimeInRange(given)) {
        return KernelError(GuestErrno::Invalid);
    }
    // 2^64 / 10^9, rounded down.
    const FixedPointTime fixed{given.tv_sec, static_cast<u64>(given.tv_nsec) * 18'446'744'073u};
    // The event carries the address of the local `fixed`. That works because both `AddEvent` and
    // `AddSmallTimer` read the time before they return and keep only the period.
    EqueueEvent event =
        MakeEvent(id, Filter::HrTimer, OmbrelKernelEvent::Add | OmbrelKernelEvent::OneShot,
                  reinterpret_cast<u64>(&fixed), udata);
    const s64 total = given.tv_sec * 1'000'000'000 + given.tv_nsec;
    // The split is at 1.2 ms: 1,200,000 ns still gets an asio timer, 1,199,999 ns becomes a small
    // timer that waiters poll for, trading processor time for precision.
    if (total >= 1'200'000) {
        return AddResult(queue->AddEvent(event));
    }
    queue->AddSmallTimer(event);
    return 0;
}

s32 sceKernelDeleteHRTimerEvent(s64 handle, int id) {
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return KernelError(GuestErrno::BadFile);
    }
    const u64 ident = IdentOf(id);
    // The timer's length decided where it was stored, and the id does not tell, so the small
    // timers are tried first and the ordinary events next.
    return RemoveResult(queue->RemoveSmallTimer(ident) ||
                        queue->RemoveEvent(ident, Filter::HrTimer));
}

namespace {

// The game's event record, or an empty one when the game cannot reach it.
OmbrelKernelEvent EventRecord(const OmbrelKernelEvent* event) {
    OmbrelKernelEvent copy{};
    if (!GuestReads(event) || !GuestCpuLoad(reinterpret_cast<u64>(event), &copy, sizeof(copy))) {
        return OmbrelKernelEvent{};
    }
    return copy;
}

} // namespace

// The getters answer as for null (0) for an event the game cannot reach.
u64 sceKernelGetEventId(const OmbrelKernelEvent* event) {
    return EventRecord(event).ident;
}

int sceKernelGetEventFilter(const OmbrelKernelEvent* event) {
    return static_cast<int>(EventRecord(event).filter);
}

u64 sceKernelGetEventData(const OmbrelKernelEvent* event) {
    return EventRecord(event).data;
}

void* sceKernelGetEventUserData(const OmbrelKernelEvent* event) {
    return EventRecord(event).udata;
}

int posix_kqueue() {
    const auto queue = CreateEqueue(nullptr);
    LOG_INFO(Kernel_Event, "kqueue created with name {}", queue->Name());
    return static_cast<int>(queue->Handle());
}

int posix_kevent(int handle, const OmbrelKernelEvent* changes, u64 change_count,
                 OmbrelKernelEvent* events, u64 event_capacity,
                 const OmbrelKernelTimespec* timeout) {
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", handle, change_count,
             event_capacity);
    const auto queue = GetEqueue(handle);
    if (!queue) {
        return SetErrno(GuestErrno::BadFile);
    }
    if (change_count != 0 && !GuestReadsArray(changes, change_count)) {
        return SetErrno(GuestErrno::Fault);
    }
    if (event_capacity != 0 && !GuestWritesArray(events, event_capacity)) {
        return SetErrno(GuestErrno::Fault);
    }
    if (timeout != nullptr && !GuestReads(timeout)) {
        return SetErrno(GuestErrno::Fault);
    }
    // Changes are applied in order and the first failure ends the call, leaving the earlier ones
    // in force. An unsupported filter is only logged and skipped.
    for (u64 i = 0; i < change_count; ++i) {
        OmbrelKernelEvent change{};
        if (!GuestCpuLoad(reinterpret_cast<u64>(changes + i), &change, sizeof(change))) {
            return SetErrno(GuestErrno::Fault);
        }
        if (!SupportedEqueueFilter(change.filter)) {
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", NameOf(change.filter));
            continue;
        }
        if ((change.flags & OmbrelKernelEvent::Add) != 0) {
            EqueueEvent event;
            event.event = change;
            // Lives in the same block as the `AddEvent` call, which reads it through the address
            // placed in the event's data. The host copy also means the game cannot alter the time
            // after it was checked.
            FixedPointTime time{};
            if (change.filter == Filter::HrTimer) {
                // The change's data names the game's time record.
                const auto* given = reinterpret_cast<const FixedPointTime*>(change.data);
                if (given == nullptr) {
                    return SetErrno(GuestErrno::Invalid);
                }
                if (!GuestReads(given) ||
                    !GuestCpuLoad(reinterpret_cast<u64>(given), &time, sizeof(time))) {
                    return SetErrno(GuestErrno::Fault);
                }
                if (time.seconds < 0 || time.seconds > MaxTimerSeconds) {
                    return SetErrno(GuestErrno::Invalid);
                }
                event.event.data = reinterpret_cast<u64>(&time);
            }
            if (!queue->AddEvent(event)) {
                return SetErrno(GuestErrno::NoMemory);
            }
        }
        if ((change.flags & OmbrelKernelEvent::Delete) != 0 &&
            !queue->RemoveEvent(change.ident, change.filter)) {
            return SetErrno(GuestErrno::NoEntry);
        }
        // Tested after the add, so a single change can both create a user event and trigger it.
        // The flags must equal UserTrigger exactly.
        if (change.filter == Filter::User && change.fflags == OmbrelKernelEvent::UserTrigger) {
            if (!queue->TriggerEvent(change.ident, Filter::User, change.udata)) {
                return SetErrno(GuestErrno::NoEntry);
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      NameOf(change.filter));
        }
    }
    // Without room for events the call only applies changes and never waits.
    if (event_capacity == 0) {
        return 0;
    }
    u32 limit = 0;
    if (timeout != nullptr) {
        OmbrelKernelTimespec given{};
        if (!GuestCpuLoad(reinterpret_cast<u64>(timeout), &given, sizeof(given))) {
            return SetErrno(GuestErrno::Fault);
        }
        // Converts to whole microseconds: 1 s and 500,000,000 ns give 1,500,000, while 999 ns give
        // 0 and so turn the wait into a poll.
        limit = static_cast<u32>(static_cast<u64>(given.tv_sec) * 1'000'000 +
                                 static_cast<u64>(given.tv_nsec / 1000));
    }
    const int capacity = static_cast<int>(std::min<u64>(event_capacity, INT_MAX));
    const int written =
        queue->WaitForEvents(events, capacity, timeout != nullptr ? &limit : nullptr);
    if (written == EqueueInternal::Gone) {
        return SetErrno(GuestErrno::Fault);
    }
    if (written == EqueueInternal::Deleted) {
        return SetErrno(GuestErrno::BadFile);
    }
    return written;
}

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const char* library;
        u64 address;
    };
// Reorders each table entry from name, nid, library into the field order of `Row`, and takes the
// function's address from its name.
#define X(name, nid, library) {nid, library, reinterpret_cast<u64>(&name)},
    const Row rows[] = {EQUEUE_ROWS(X)};
#undef X
    for (const Row& row : rows) {
        sym->AddSymbol(row.nid, row.library, "libkernel", Core::Loader::SymbolType::Function,
                       row.address);
    }
}

} // namespace Libraries::Kernel
