#pragma once

// Kernel event queues: the game's user events, timers, GPU interrupts, flips and vblanks, and
// the kernel and POSIX entry points that serve them.
//
// Other libraries reach a queue through GetEqueue and hold the returned pointer only for the
// duration of their call: AddEvent (with owner_data), TriggerEvent and RemoveEvent. A queue the
// game deletes meanwhile stays valid for them and simply holds no events any more.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/enum_names.h"
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

#define KERNEL_EVENT_FILTERS(X)                                                                \
    X(None, 0)                                                                                 \
    X(Read, -1)                                                                                \
    X(Write, -2)                                                                               \
    X(Aio, -3)                                                                                 \
    X(Vnode, -4)                                                                               \
    X(Proc, -5)                                                                                \
    X(Signal, -6)                                                                              \
    X(Timer, -7)                                                                               \
    X(Fs, -9)                                                                                  \
    X(Lio, -10)                                                                                \
    X(User, -11)                                                                               \
    X(Polling, -12)                                                                            \
    X(VideoOut, -13)                                                                           \
    X(GraphicsCore, -14)                                                                       \
    X(HrTimer, -15)

// The console's event record, read and written by the game.
struct OmbrelKernelEvent {
    enum class Filter : s16 {
#define X(name, value) name = value,
        KERNEL_EVENT_FILTERS(X)
#undef X
    };

    enum Flags : u16 {
        Add = 0x0001,
        Delete = 0x0002,
        OneShot = 0x0010,
        Clear = 0x0020,
    };

    // The filter flags of a change that triggers a user event.
    static constexpr u32 UserTrigger = 0x01000000;

    u64 ident;
    Filter filter;
    u16 flags;
    u32 fflags;
    u64 data;
    void* udata;
};
static_assert(sizeof(OmbrelKernelEvent) == 32);
static_assert(offsetof(OmbrelKernelEvent, filter) == 8);
static_assert(offsetof(OmbrelKernelEvent, flags) == 10);
static_assert(offsetof(OmbrelKernelEvent, fflags) == 12);
static_assert(offsetof(OmbrelKernelEvent, data) == 16);
static_assert(offsetof(OmbrelKernelEvent, udata) == 24);

struct OmbrelKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};
static_assert(sizeof(OmbrelKernelTimespec) == 16);
static_assert(offsetof(OmbrelKernelTimespec, tv_nsec) == 8);

// The time an HrTimer event's data word points at while it is added: whole seconds and a
// fraction of a second in units of 2^-64.
struct FixedPointTime {
    s64 seconds;
    u64 fraction;
};

// The empty string for a value without a name.
COMMON_DEFINE_NAME_OF(NameOf, OmbrelKernelEvent::Filter, KERNEL_EVENT_FILTERS)

// HrTimer, GraphicsCore, VideoOut, User and Timer.
constexpr bool SupportedEqueueFilter(OmbrelKernelEvent::Filter filter) {
    const u16 index = static_cast<u16>(static_cast<u16>(filter) + 15);
    return index < 9 && ((0x117u >> index) & 1) != 0;
}

// Nanoseconds of a fixed-point time.
s64 PeriodOf(const FixedPointTime& time);

// An event held by a queue.
struct EqueueEvent {
    OmbrelKernelEvent event{};
    // Attached by the adding library (video output: its port); never read here.
    void* owner_data = nullptr;
    // Nanoseconds between expiries of a Timer or HrTimer event.
    s64 period = 0;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool triggered = false;
};

class EqueueInternal {
public:
    using Filter = OmbrelKernelEvent::Filter;
    using Clock = std::chrono::steady_clock;
    using ScheduleCallback = void (*)(s64 handle, const OmbrelKernelEvent& event);

    // HR timers too short for a host timer, polled by waiting calls.
    struct SmallTimer {
        OmbrelKernelEvent event;
        Clock::time_point added_at;
        s64 period;
    };

    // WaitForEvents' answer when the queue was deleted before or during the wait.
    static constexpr int Deleted = -1;
    // Its answer when the game took the event list, or the timeout, away under the wait.
    static constexpr int Gone = -2;

    EqueueInternal(s64 handle, std::string name);

    s64 Handle() const {
        return handle;
    }
    const std::string& Name() const {
        return name;
    }

    // Moves from event. HrTimer data is the address of a host FixedPointTime valid for the call,
    // Timer data the period in milliseconds. Re-adding a held (ident, filter) only refreshes
    // its period and udata.
    bool AddEvent(EqueueEvent& event);
    bool RemoveEvent(u64 ident, Filter filter);
    // data: the interrupt id for GraphicsCore; for VideoOut the ident in bits 0-7 and the
    // argument to report in bits 16-63; the new udata for User.
    bool TriggerEvent(u64 ident, Filter filter, void* data);
    bool EventExists(u64 ident, Filter filter);
    // timeout_us null waits without limit, 0 polls. Answers the records written (0 when the
    // time ran out), Deleted or Gone.
    int WaitForEvents(OmbrelKernelEvent* out, int num, const u32* timeout_us);
    // The caller holds mutex. An event whose record cannot be stored stays triggered: Gone.
    int GetTriggeredEvents(OmbrelKernelEvent* out, int num);
    bool ScheduleEvent(u64 ident, Filter filter, ScheduleCallback callback);

    bool AddSmallTimer(EqueueEvent& event);
    // timeout_us 0 waits without limit.
    int WaitForSmallTimer(OmbrelKernelEvent* out, int num, u32 timeout_us);
    bool HasSmallTimer();
    bool RemoveSmallTimer(u64 ident);

    // Deletion by the game: drops every event and small timer and wakes every waiter.
    void Close();

    std::mutex mutex;

private:
    int Wait(OmbrelKernelEvent* out, int num, const Clock::time_point* deadline);
    int CollectSmallTimers(OmbrelKernelEvent* out, int num, Clock::time_point now);
    EqueueEvent* Find(u64 ident, Filter filter);

    const s64 handle;
    const std::string name;
    std::vector<EqueueEvent> events;                  // guarded by mutex, in order of addition
    std::unordered_map<u64, SmallTimer> small_timers; // guarded by mutex
    bool closed = false;                              // guarded by mutex
    std::condition_variable wait_cv;
};

// The game's queues by their whole handle. Never destroyed: queues may still be referenced at
// process exit.
extern std::mutex kqueues_mutex;
// Guarded by kqueues_mutex.
extern std::unordered_map<s64, std::shared_ptr<EqueueInternal>>& kqueues;

// Handles count up from 0x40000 and are sign-extended 32-bit values.
s64 NextEqueueHandle();
std::shared_ptr<EqueueInternal> GetEqueue(s64 handle);

s32 sceKernelCreateEqueue(s64* handle_out, const char* name);
s32 sceKernelDeleteEqueue(s64 handle);
s32 sceKernelWaitEqueue(s64 handle, OmbrelKernelEvent* events, int capacity, int* count_out,
                        const u32* timeout_us);
s32 sceKernelAddUserEvent(s64 handle, int id);
s32 sceKernelAddUserEventEdge(s64 handle, int id);
s32 sceKernelTriggerUserEvent(s64 handle, int id, void* udata);
s32 sceKernelDeleteUserEvent(s64 handle, int id);
s32 sceKernelAddTimerEvent(s64 handle, int id, u32 microseconds, void* udata);
s32 sceKernelDeleteTimerEvent(s64 handle, int id);
s32 sceKernelAddHRTimerEvent(s64 handle, int id, const OmbrelKernelTimespec* time,
                              void* udata);
s32 sceKernelDeleteHRTimerEvent(s64 handle, int id);
u64 sceKernelGetEventId(const OmbrelKernelEvent* event);
int sceKernelGetEventFilter(const OmbrelKernelEvent* event);
u64 sceKernelGetEventData(const OmbrelKernelEvent* event);
void* sceKernelGetEventUserData(const OmbrelKernelEvent* event);
int posix_kqueue();
int posix_kevent(int handle, const OmbrelKernelEvent* changes, u64 change_count,
                 OmbrelKernelEvent* events, u64 event_capacity,
                 const OmbrelKernelTimespec* timeout);

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
