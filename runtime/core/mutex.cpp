#include "runtime/core/mutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/sync_common.h"

namespace mutex {
namespace {

using namespace sync_codes;

constexpr const char* kStop = "STOP: unmapped host pthread error";
// Stored by mutex_destroy so that a later lock is refused. A 0 there would look like a static
// initialiser and the next lock would create a new mutex.
constexpr u64 kDestroyed = 2;

std::mutex static_init; // makes lazy creation of statically initialised objects happen once

// A host mutex and the calls that hold it. A call holds the record from its read of the guest
// variable to its end, through the record's counts or, for a lock, trylock or unlock, through its
// thread's mark (see `enter`), so a destroy never frees what another thread is about to lock; a
// destroy while a call is at the host object or a thread owns the mutex answers busy. A destroyed
// record goes back to `spare` when its last holder leaves and is only ever reused as another
// mutex record, so a thread that read its address before the destroy finds it marked gone, never
// other memory.
struct MutexRecord {
    pthread_mutex_t host;     // first: the guest variable holds its address
    std::atomic<u64> state;   // kGone | kDestroying | calls at the host object << 32 | holders
};
constexpr u64 kHolder = 1;
constexpr u64 kInside = u64{1} << 32;
constexpr u64 kHolders = 0xFFFFFFFF;
constexpr u64 kInsides = 0x3FFFFFFF00000000;
constexpr u64 kDestroying = u64{1} << 62;
constexpr u64 kGone = u64{1} << 63;
constexpr s32 kUnset = 1; // the variable holds a static initialiser

std::mutex spare_lock; // guards `spare`
std::vector<MutexRecord*> spare;

// The live records of each kind; a handle that names none of them is refused.
LiveSet live_mutexes;
LiveSet live_conds;
LiveSet live_mutex_attributes;
LiveSet live_cond_attributes;

// A host condition variable and who waits on it. The host's destroy waits for the waiters, so a
// destroy that would strand one answers busy instead; one whose waiters were all woken leaves the
// record to the last of them.
struct CondRecord {
    pthread_cond_t host; // first: the guest variable holds its address
    s32 waiters;         // inside a wait
    // Stays between 0 and waiters. When it is below waiters, somebody still sleeps with no wakeup
    // on the way, which is what cond_destroy tests.
    s32 woken;           // of those, woken by a signal or broadcast and not yet out
    u32 destroyed;
};
std::mutex cond_lock; // guards every CondRecord's counts and the destroy decision

std::atomic<u64> created{0};

// Lock statistics in slots of their own cache line, one slot to a thread while it lives (a
// thread that ends leaves its counts for the next): one shared pair of counters would make every
// uncontended lock and unlock write a line that all threads pass around. Threads past the slot
// count add to the last slot, atomically.
struct alignas(64) LockCounts {
    std::atomic<u64> locks{0};
    std::atomic<u64> unlocks{0};
    std::atomic<MutexRecord*> at{nullptr}; // the record the thread's lock or unlock call is at
    // The record the thread last found in the live set: records are never freed, so the state
    // alone says whether it still is a live mutex.
    const MutexRecord* known = nullptr;
};
constexpr u32 kCountSlots = 256;
LockCounts lock_counts[kCountSlots];
std::mutex count_slot_lock; // guards the two below
u32 free_count_slots[kCountSlots - 1];
u32 free_count_slot_count = 0;
u32 next_count_slot = 0;

LockCounts* const shared_counts = &lock_counts[kCountSlots - 1];

// Gives the thread's slot back when the thread ends.
struct CountSlot {
    LockCounts* counts = nullptr;
    ~CountSlot() {
        if (counts != nullptr && counts != shared_counts) {
            std::lock_guard guard{count_slot_lock};
            free_count_slots[free_count_slot_count++] = static_cast<u32>(counts - lock_counts);
        }
    }
};
thread_local CountSlot count_slot;
thread_local LockCounts* my_counts = nullptr; // plain, so that the lock path needs no TLS set-up

LockCounts* claim_counts() {
    std::lock_guard guard{count_slot_lock};
    if (free_count_slot_count > 0) {
        count_slot.counts = &lock_counts[free_count_slots[--free_count_slot_count]];
    } else if (next_count_slot < kCountSlots - 1) {
        count_slot.counts = &lock_counts[next_count_slot++];
    } else {
        count_slot.counts = shared_counts;
    }
    return count_slot.counts;
}

// The thread's own slot, or null for a thread that shares the last one.
LockCounts* own_slot() {
    LockCounts* counts = my_counts;
    if (counts == nullptr) {
        counts = my_counts = claim_counts();
    }
    return counts == shared_counts ? nullptr : counts;
}

// Counts into the thread's own slot, or into the shared one when `own` is null.
void count(std::atomic<u64> LockCounts::*field, LockCounts* own) {
    if (own == nullptr) {
        (shared_counts->*field).fetch_add(1, std::memory_order_relaxed);
    } else {
        std::atomic<u64>& counter = own->*field;
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

u64 sum_of(std::atomic<u64> LockCounts::*field) {
    u64 total = 0;
    for (const LockCounts& slot : lock_counts) {
        total += (slot.*field).load(std::memory_order_relaxed);
    }
    return total;
}

// A lock or unlock marks its thread at the record, then reads the record's state; a destroy
// marks the state, then reads the marks. The process-wide barrier of the destroy orders the two
// sides, so the lock path itself needs no fence: either the destroy sees the mark, or the call
// sees the destroy. Without that barrier both sides fence.
bool register_barrier() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
const bool process_barrier = register_barrier();

void caller_fence() {
    if (process_barrier) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void destroyer_fence() {
    if (!process_barrier || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// Whether a thread is marked at the record; after `destroyer_fence`.
bool marked_at(const MutexRecord* record) {
    for (const LockCounts& slot : lock_counts) {
        if (slot.at.load(std::memory_order_acquire) == record) {
            return true;
        }
    }
    return false;
}

std::atomic<u64> conds{0};
std::atomic<u64> waits{0};
std::atomic<u64> wakeups{0};

s32 code_of(int host_error) {
    return host_error == 0 ? 0 : kernel_code(guest_sync_error(host_error, kStop));
}

// Keeps the error number of a kernel code: 0x80020016 becomes 0x16, which is 22. Success stays 0.
s32 low16(s32 code) {
    return code & 0xFFFF;
}

// The POSIX forms answer a handle that names no live object with EINVAL.
s32 posix_of(s32 code) {
    return code == kNoObject ? 22 : low16(code);
}

CondRecord* cond_record(u64* variable) {
    return reinterpret_cast<CondRecord*>(*variable);
}

// Adds to the record's counts unless it is destroyed; waits out a destroy in progress, which
// either fails (the record lives on) or destroys it.
bool take(MutexRecord* record, u64 amount) {
    u64 state = record->state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & kGone) != 0) {
            return false;
        }
        if ((state & kDestroying) != 0) {
            sched_yield();
            state = record->state.load(std::memory_order_acquire);
            continue;
        }
        if (record->state.compare_exchange_weak(state, state + amount, std::memory_order_acquire,
                                                std::memory_order_acquire)) {
            return true;
        }
    }
}

// The last holder of a destroyed record hands it back for reuse.
void drop(MutexRecord* record, u64 amount) {
    const u64 before = record->state.fetch_sub(amount, std::memory_order_acq_rel);
    if ((amount & kHolders) != 0 && (before & kGone) != 0 && (before & kHolders) == (amount & kHolders)) {
        std::lock_guard guard{spare_lock};
        spare.push_back(record);
    }
}

// Holds the record the variable names for one call: 0, kUnset for a static initialiser, or the
// refusal. The variable is read again once the record is held, so the record is the one it names.
s32 hold(u64* variable, u64 amount, MutexRecord*& record) {
    for (;;) {
        const u64 value = __atomic_load_n(variable, __ATOMIC_ACQUIRE);
        if (value == kDestroyed) {
            return kInvalid;
        }
        if (value <= 1) {
            return kUnset;
        }
        if (!live_mutexes.contains(reinterpret_cast<void*>(value))) {
            if (__atomic_load_n(variable, __ATOMIC_ACQUIRE) != value) {
                continue; // destroyed or made again since the read
            }
            return kNoObject;
        }
        record = reinterpret_cast<MutexRecord*>(value);
        if (!take(record, amount)) {
            return kInvalid; // destroyed since the read
        }
        if (__atomic_load_n(variable, __ATOMIC_ACQUIRE) == value) {
            return 0;
        }
        drop(record, amount);
    }
}

// As `hold`, through the thread's mark instead of the record's counts; `leave` ends it.
s32 enter(u64* variable, LockCounts* slot, MutexRecord*& held) {
    for (;;) {
        const u64 value = __atomic_load_n(variable, __ATOMIC_ACQUIRE);
        if (value == kDestroyed) {
            return kInvalid;
        }
        if (value <= 1) {
            return kUnset;
        }
        auto* const record = reinterpret_cast<MutexRecord*>(value);
        if (record != slot->known) {
            if (!live_mutexes.contains(record)) {
                if (__atomic_load_n(variable, __ATOMIC_ACQUIRE) != value) {
                    continue;
                }
                return kNoObject;
            }
            slot->known = record;
        }
        slot->at.store(record, std::memory_order_relaxed);
        caller_fence();
        const u64 state = record->state.load(std::memory_order_acquire);
        if ((state & (kGone | kDestroying)) == 0 && __atomic_load_n(variable, __ATOMIC_ACQUIRE) == value) {
            held = record;
            return 0;
        }
        slot->at.store(nullptr, std::memory_order_release);
        if ((state & kDestroying) != 0) {
            sched_yield(); // wait out the destroy's outcome
        } else if ((state & kGone) != 0 && __atomic_load_n(variable, __ATOMIC_ACQUIRE) == value) {
            return kInvalid;
        }
    }
}

void leave(LockCounts* slot) {
    slot->at.store(nullptr, std::memory_order_release);
}

// The short way of `enter` for the record the thread used last, which needs no live-set lookup,
// with the process-wide barrier: the marked record, or null where the long way must decide.
MutexRecord* enter_known(u64* variable, LockCounts* slot) {
    const u64 value = __atomic_load_n(variable, __ATOMIC_ACQUIRE);
    auto* const record = reinterpret_cast<MutexRecord*>(value);
    if (record != slot->known || value <= kDestroyed) {
        return nullptr;
    }
    slot->at.store(record, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if ((record->state.load(std::memory_order_acquire) & (kGone | kDestroying)) == 0 &&
        __atomic_load_n(variable, __ATOMIC_ACQUIRE) == value) {
        return record;
    }
    leave(slot);
    return nullptr;
}

// Runs `operation` on the host mutex of the record the thread used last, when the variable still
// names it: the call's answer, or -1 where the long way must take the call.
template <typename Operation>
s32 on_known(u64* variable, std::atomic<u64> LockCounts::*field, Operation&& operation) {
    LockCounts* const slot = my_counts;
    if (slot == nullptr || slot == shared_counts || !process_barrier) {
        return -1;
    }
    MutexRecord* const record = enter_known(variable, slot);
    if (record == nullptr) {
        return -1;
    }
    const int host_result = operation(&record->host);
    leave(slot);
    if (host_result != 0) {
        return code_of(host_result);
    }
    std::atomic<u64>& counter = slot->*field;
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 0;
}

MutexRecord* new_record() {
    {
        std::lock_guard guard{spare_lock};
        if (!spare.empty()) {
            MutexRecord* record = spare.back();
            spare.pop_back();
            return record;
        }
    }
    auto* record = static_cast<MutexRecord*>(velmoraport_low_malloc(sizeof(MutexRecord)));
    if (record != nullptr) {
        new (&record->state) std::atomic<u64>{kGone};
    }
    return record;
}

void give_back(MutexRecord* record) {
    std::lock_guard guard{spare_lock};
    spare.push_back(record);
}

// Creates a host mutex of the guest type and stores it in the variable.
s32 create_mutex(u64* variable, s32 guest_type) {
    MutexRecord* record = new_record();
    if (record == nullptr) {
        return kNoMemory;
    }
    pthread_mutex_t* object = &record->host;
    int host_type = PTHREAD_MUTEX_ERRORCHECK;
    if (guest_type == 2) {
        host_type = PTHREAD_MUTEX_RECURSIVE;
    } else if (guest_type == 3) {
        host_type = PTHREAD_MUTEX_NORMAL;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, host_type);
    const int result = pthread_mutex_init(object, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) {
        give_back(record);
        return code_of(result);
    }
    record->state.store(0, std::memory_order_release);
    if (!live_mutexes.add(record)) {
        record->state.store(kGone, std::memory_order_release);
        pthread_mutex_destroy(object);
        give_back(record);
        return kNoMemory;
    }
    __atomic_store_n(variable, reinterpret_cast<u64>(object), __ATOMIC_RELEASE);
    created.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// How a lock, trylock or unlock holds its record: by its thread's mark where the thread has a
// slot of its own, else by the record's counts.
struct CallHold {
    LockCounts* slot = own_slot();
    MutexRecord* record = nullptr;

    s32 take(u64* variable) {
        return slot != nullptr ? enter(variable, slot, record) : hold(variable, kHolder | kInside, record);
    }
    void release() {
        if (slot != nullptr) {
            leave(slot);
        } else {
            drop(record, kHolder | kInside);
        }
    }
};

// Holds the mutex a lock call names with `hold_once`, creating a statically initialised one first.
template <typename Hold>
s32 ready_mutex(u64* variable, Hold&& hold_once) {
    if (variable == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(variable)) {
        return kGuestFaultCode;
    }
    for (;;) {
        const s32 result = hold_once();
        if (result != kUnset) {
            return result;
        }
        if (!guest_writes(variable)) {
            return kGuestFaultCode;
        }
        std::lock_guard guard{static_init};
        if (*variable <= 1) {
            if (const s32 created_result = create_mutex(variable, 1); created_result != 0) {
                return created_result;
            }
        }
    }
}

// Creates a condition variable and stores it in the variable.
s32 create_cond(u64* variable) {
    // Zeroed memory gives the record no waiters, no wakeups and a clear destroyed mark.
    auto* object = static_cast<CondRecord*>(velmoraport_low_calloc(1, sizeof(CondRecord)));
    if (object == nullptr) {
        return kNoMemory;
    }
    pthread_cond_init(&object->host, nullptr);
    if (!live_conds.add(object)) {
        pthread_cond_destroy(&object->host);
        velmoraport_low_free(object);
        return kNoMemory;
    }
    __atomic_store_n(variable, reinterpret_cast<u64>(object), __ATOMIC_RELEASE);
    conds.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Makes sure the variable names a live condition variable, creating one for 0 or 1. Signal and
// broadcast come through here too, so either may be the first use. There is no destroyed value to
// test, as cond_destroy writes 0 back.
s32 ensure_cond(u64* variable) {
    if (variable == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(variable)) {
        return kGuestFaultCode;
    }
    if (const u64 value = __atomic_load_n(variable, __ATOMIC_ACQUIRE); value > 1) {
        return live_conds.contains(reinterpret_cast<void*>(value)) ? 0 : kNoObject;
    }
    if (!guest_writes(variable)) {
        return kGuestFaultCode;
    }
    std::lock_guard guard{static_init};
    // Another thread may have created the record while this one waited for static_init; its record
    // is kept.
    if (*variable > 1) {
        return 0;
    }
    return create_cond(variable);
}

s32 wait_on(u64* cond, u64* mutex, const timespec* deadline) {
    if (const s32 result = ensure_cond(cond); result != 0) {
        return result;
    }
    if (mutex == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(mutex)) {
        return kGuestFaultCode;
    }
    // The mutex is held for the whole wait: a destroy during it answers busy.
    MutexRecord* held;
    if (const s32 refusal = hold(mutex, kHolder | kInside, held); refusal != 0) {
        return refusal == kUnset ? kInvalid : refusal;
    }
    CondRecord* record = cond_record(cond);
    {
        std::lock_guard guard{cond_lock};
        if (!live_conds.contains(record)) {
            drop(held, kHolder | kInside);
            return kNoObject; // destroyed since the check
        }
        ++record->waiters;
    }
    waits.fetch_add(1, std::memory_order_relaxed);
    const int result = deadline != nullptr ? pthread_cond_timedwait(&record->host, &held->host, deadline)
                                           : pthread_cond_wait(&record->host, &held->host);
    drop(held, kHolder | kInside);
    bool last_of_destroyed;
    {
        std::lock_guard guard{cond_lock};
        --record->waiters;
        const s32 woken = result == ETIMEDOUT ? record->woken : record->woken - 1;
        record->woken = std::min(std::max(woken, 0), record->waiters);
        last_of_destroyed = record->destroyed != 0 && record->waiters == 0;
        if (last_of_destroyed) {
            pthread_cond_destroy(&record->host);
        }
    }
    if (last_of_destroyed) {
        velmoraport_low_free(record);
    }
    return code_of(result);
}

} // namespace

s32 attr_init(s32** attribute) {
    if (attribute == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(attribute)) {
        return kGuestFaultCode;
    }
    // The attribute object is a single number, the guest mutex type, and 1 is the default.
    auto* object = static_cast<s32*>(velmoraport_low_malloc(sizeof(s32)));
    if (object == nullptr) {
        return kNoMemory;
    }
    *object = 1;
    // An object the set cannot record would be refused by every later call, so it is freed and the
    // variable is left as it was.
    if (!live_mutex_attributes.add(object)) {
        velmoraport_low_free(object);
        return kNoMemory;
    }
    *attribute = object;
    return 0;
}

// Sets the type that later mutex_init calls will read. Mutexes already created keep the type they
// were made with.
s32 attr_type(s32** attribute, s32 type) {
    if (!guest_readable_or_null(attribute)) {
        return kGuestFaultCode;
    }
    if (attribute == nullptr || *attribute == nullptr || type < 1 || type > 4) {
        return kInvalid;
    }
    if (!live_mutex_attributes.contains(*attribute)) {
        return kNoObject;
    }
    **attribute = type;
    return 0;
}

// Checks the value, 0 to 2, and the handle, but stores nothing: create_mutex receives only the
// type.
s32 attr_protocol(s32** attribute, s32 protocol) {
    if (!guest_readable_or_null(attribute)) {
        return kGuestFaultCode;
    }
    if (attribute == nullptr || *attribute == nullptr || protocol < 0 || protocol > 2) {
        return kInvalid;
    }
    return live_mutex_attributes.contains(*attribute) ? 0 : kNoObject;
}

s32 attr_destroy(s32** attribute) {
    if (!guest_writable_or_null(attribute)) {
        return kGuestFaultCode;
    }
    if (attribute == nullptr || *attribute == nullptr) {
        return kInvalid;
    }
    // Removal from the set decides who frees. Of two threads destroying the same attribute only
    // one gets past this line.
    if (!live_mutex_attributes.remove(*attribute)) {
        return kNoObject;
    }
    velmoraport_low_free(*attribute);
    *attribute = nullptr;
    return 0;
}

// The attribute variable is optional and its absence means type 1, but a variable that holds null
// is invalid. The name is ignored.
s32 mutex_init(u64* mutex, s32** attribute, const char*) {
    if (mutex == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(mutex) || !guest_readable_or_null(attribute)) {
        return kGuestFaultCode;
    }
    s32 type = 1;
    if (attribute != nullptr) {
        if (*attribute == nullptr) {
            return kInvalid;
        }
        if (!live_mutex_attributes.contains(*attribute)) {
            return kNoObject;
        }
        // The type is read back from the attribute object, so its range is checked again before it
        // selects a host type.
        if (**attribute < 1 || **attribute > 4) {
            return kInvalid;
        }
        type = **attribute;
    }
    return create_mutex(mutex, type);
}

namespace {
// The lock or trylock the long way: the live-set lookup, a statically initialised mutex, or a
// thread without a slot of its own.
template <typename Operation>
[[gnu::noinline]] s32 lock_long(u64* mutex, Operation&& operation) {
    CallHold call;
    if (const s32 result = ready_mutex(mutex, [&] { return call.take(mutex); }); result != 0) {
        return result;
    }
    const s32 result = code_of(operation(&call.record->host));
    call.release();
    if (result == 0) {
        count(&LockCounts::locks, call.slot);
    }
    return result;
}

template <typename Operation>
s32 lock_with(u64* mutex, Operation&& operation) {
    if (mutex != nullptr && guest_reads(mutex)) {
        if (const s32 result = on_known(mutex, &LockCounts::locks, operation); result != -1) {
            return result;
        }
    }
    return lock_long(mutex, operation);
}
} // namespace

s32 mutex_lock(u64* mutex) {
    return lock_with(mutex, pthread_mutex_lock);
}

s32 mutex_trylock(u64* mutex) {
    return lock_with(mutex, pthread_mutex_trylock);
}

// Between its tries a timed lock only holds the record, so the mutex can be destroyed under it:
// the waiter then answers the destroyed code at its next try.
s32 mutex_timedlock(u64* mutex, u32 microseconds) {
    MutexRecord* record;
    if (const s32 result = ready_mutex(mutex, [&] { return hold(mutex, kHolder, record); }); result != 0) {
        return result;
    }
    const timespec deadline = deadline_after(microseconds);
    s32 result;
    for (;;) {
        if (!take(record, kInside)) {
            result = kInvalid;
            break;
        }
        const int tried = pthread_mutex_trylock(&record->host);
        if (tried == 0) {
            result = 0;
            break;
        }
        drop(record, kInside);
        if (tried != EBUSY) {
            result = code_of(tried);
            break;
        }
        if (!nap_before(deadline)) {
            result = code_of(ETIMEDOUT);
            break;
        }
    }
    if (result != 0) {
        drop(record, kHolder);
    } else {
        drop(record, kHolder | kInside);
        count(&LockCounts::locks, own_slot());
    }
    return result;
}

int compat_mutex_timedlock(void* object, const timespec* deadline) {
    // Checked before the first attempt, so a malformed deadline is refused even when the mutex is
    // free.
    if (deadline->tv_nsec > 999999999) {
        return EINVAL;
    }
    auto* host = static_cast<pthread_mutex_t*>(object);
    for (;;) {
        // The attempt comes before the look at the clock, so a free mutex is taken even if the
        // deadline has passed. Only EBUSY keeps the loop going. Unless the mutex is recursive, one
        // held by the caller itself counts as busy too and ends in ETIMEDOUT.
        const int result = pthread_mutex_trylock(host);
        if (result != EBUSY) {
            return result;
        }
        if (!nap_before(*deadline)) {
            return ETIMEDOUT;
        }
    }
}

namespace {
[[gnu::noinline]] s32 mutex_unlock_long(u64* mutex) {
    CallHold call;
    if (const s32 refusal = call.take(mutex); refusal != 0) {
        return refusal == kUnset ? kNotPermitted : refusal;
    }
    const s32 result = code_of(pthread_mutex_unlock(&call.record->host));
    call.release();
    if (result == 0) {
        count(&LockCounts::unlocks, call.slot);
    }
    return result;
}
} // namespace

s32 mutex_unlock(u64* mutex) {
    if (mutex == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(mutex)) {
        return kGuestFaultCode;
    }
    if (const s32 result = on_known(mutex, &LockCounts::unlocks, pthread_mutex_unlock); result != -1) {
        return result;
    }
    return mutex_unlock_long(mutex);
}

s32 mutex_destroy(u64* mutex) {
    if (mutex == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(mutex)) {
        return kGuestFaultCode;
    }
    MutexRecord* record;
    if (const s32 refusal = hold(mutex, kHolder, record); refusal != 0) {
        return refusal == kUnset ? 0 : refusal;
    }
    // Only one destroy at a time gets past this, and only while no call is at the host object;
    // calls arriving meanwhile wait for its outcome.
    u64 state = record->state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & kInsides) != 0) {
            drop(record, kHolder);
            return kBusy;
        }
        if (record->state.compare_exchange_weak(state, state | kDestroying, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
            break;
        }
    }
    destroyer_fence();
    // A thread at the host object, or one that owns the mutex (the host's count of its owners,
    // which changes only during a call that holds the record), keeps it.
    if (marked_at(record) || __atomic_load_n(&record->host.__data.__nusers, __ATOMIC_ACQUIRE) != 0) {
        record->state.fetch_and(~kDestroying, std::memory_order_acq_rel);
        drop(record, kHolder);
        return kBusy;
    }
    const int result = pthread_mutex_destroy(&record->host);
    if (result != 0) {
        record->state.fetch_and(~kDestroying, std::memory_order_acq_rel);
        drop(record, kHolder);
        return code_of(result);
    }
    // A call that read the address before this finds the record gone, never missing.
    __atomic_store_n(mutex, kDestroyed, __ATOMIC_RELEASE);
    record->state.fetch_xor(kDestroying | kGone, std::memory_order_acq_rel);
    live_mutexes.remove(record);
    drop(record, kHolder);
    return 0;
}

s32 posix_attr_init(s32** attribute) {
    return posix_of(attr_init(attribute));
}
s32 posix_attr_type(s32** attribute, s32 type) {
    return posix_of(attr_type(attribute, type));
}
s32 posix_attr_destroy(s32** attribute) {
    return posix_of(attr_destroy(attribute));
}
s32 posix_mutex_init(u64* mutex, s32** attribute) {
    return posix_of(mutex_init(mutex, attribute, nullptr));
}
s32 posix_mutex_lock(u64* mutex) {
    return posix_of(mutex_lock(mutex));
}
s32 posix_mutex_trylock(u64* mutex) {
    return posix_of(mutex_trylock(mutex));
}
s32 posix_mutex_unlock(u64* mutex) {
    return posix_of(mutex_unlock(mutex));
}
s32 posix_mutex_destroy(u64* mutex) {
    return posix_of(mutex_destroy(mutex));
}

s32 condattr_init(u64** attribute) {
    if (attribute == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(attribute)) {
        return kGuestFaultCode;
    }
    // Two zeroed words serve as the handle's object. cond_init ignores its attribute argument, so
    // they influence no condition variable.
    auto* object = static_cast<u64*>(velmoraport_low_calloc(2, sizeof(u64)));
    if (object == nullptr) {
        return kNoMemory;
    }
    if (!live_cond_attributes.add(object)) {
        velmoraport_low_free(object);
        return kNoMemory;
    }
    *attribute = object;
    return 0;
}

s32 condattr_destroy(u64** attribute) {
    if (!guest_writable_or_null(attribute)) {
        return kGuestFaultCode;
    }
    if (attribute == nullptr || *attribute == nullptr) {
        return kInvalid;
    }
    if (!live_cond_attributes.remove(*attribute)) {
        return kNoObject;
    }
    velmoraport_low_free(*attribute);
    *attribute = nullptr;
    return 0;
}

// Always makes a new record and does not read what the variable held, so the variable may be
// uninitialised. The attribute and the name are ignored.
s32 cond_init(u64* cond, const void*, const char*) {
    if (cond == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(cond)) {
        return kGuestFaultCode;
    }
    return create_cond(cond);
}

s32 cond_wait(u64* cond, u64* mutex) {
    return wait_on(cond, mutex, nullptr);
}

// The time limit starts counting here, before the handles are checked.
s32 cond_timedwait(u64* cond, u64* mutex, u32 microseconds) {
    const timespec deadline = deadline_after(microseconds);
    return wait_on(cond, mutex, &deadline);
}

s32 cond_signal(u64* cond) {
    if (const s32 result = ensure_cond(cond); result != 0) {
        return result;
    }
    wakeups.fetch_add(1, std::memory_order_relaxed);
    CondRecord* record = cond_record(cond);
    // Held through the host signal, so cond_destroy cannot remove and free the record between the
    // check and the call.
    std::lock_guard guard{cond_lock};
    if (!live_conds.contains(record)) {
        return kNoObject; // destroyed since the check
    }
    // The cap means a signal with nobody waiting leaves no credit for a later waiter. With three
    // waiters and woken at 1 it goes to 2, and a destroy would still be busy.
    if (record->woken < record->waiters) {
        ++record->woken;
    }
    return code_of(pthread_cond_signal(&record->host));
}

s32 cond_broadcast(u64* cond) {
    if (const s32 result = ensure_cond(cond); result != 0) {
        return result;
    }
    wakeups.fetch_add(1, std::memory_order_relaxed);
    CondRecord* record = cond_record(cond);
    std::lock_guard guard{cond_lock};
    if (!live_conds.contains(record)) {
        return kNoObject; // destroyed since the check
    }
    // Everyone inside a wait is now on the way out, so a destroy may follow at once, before they
    // have returned.
    record->woken = record->waiters;
    return code_of(pthread_cond_broadcast(&record->host));
}

// Destroys at once when nobody waits, hands the record to its last waiter when all have been
// woken, and otherwise answers busy. With two waiters, woken at 1 gives kBusy and woken at 2
// succeeds.
s32 cond_destroy(u64* cond) {
    if (cond == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(cond)) {
        return kGuestFaultCode;
    }
    if (*cond < 2) {
        return 0;
    }
    CondRecord* record = cond_record(cond);
    bool free_now;
    {
        std::lock_guard guard{cond_lock};
        if (!live_conds.contains(record)) {
            return kNoObject;
        }
        if (record->woken < record->waiters) {
            return kBusy;
        }
        // From here new waits and signals are refused, while the threads already woken can still
        // finish with the record.
        live_conds.remove(record);
        record->destroyed = 1;
        free_now = record->waiters == 0;
        if (free_now) {
            const int result = pthread_cond_destroy(&record->host);
            // A refusal by the host undoes both steps above, still under cond_lock, so other
            // callers never see the half-destroyed state.
            if (result != 0) {
                live_conds.add(record);
                record->destroyed = 0;
                return code_of(result);
            }
        }
    }
    // Decided under the lock: if waiters remain, wait_on frees the record, and touching it here
    // could race with that.
    if (free_now) {
        velmoraport_low_free(record);
    }
    *cond = 0;
    return 0;
}

s32 posix_cond_init(u64* cond, const void* attribute) {
    return posix_of(cond_init(cond, attribute, nullptr));
}
s32 posix_cond_wait(u64* cond, u64* mutex) {
    return posix_of(cond_wait(cond, mutex));
}
// The deadline is passed on as an absolute time. The condition variable has default attributes, so
// the host measures it on the real-time clock.
s32 posix_cond_timedwait(u64* cond, u64* mutex, const timespec* deadline) {
    if (deadline == nullptr) {
        return 22;
    }
    if (!guest_reads(deadline)) {
        return kGuestFault;
    }
    // The value 22 is EINVAL, returned directly because posix_of only converts kernel codes.
    if (deadline->tv_nsec > 999999999) {
        return 22;
    }
    return posix_of(wait_on(cond, mutex, deadline));
}
s32 posix_cond_signal(u64* cond) {
    return posix_of(cond_signal(cond));
}
s32 posix_cond_broadcast(u64* cond) {
    return posix_of(cond_broadcast(cond));
}
s32 posix_cond_destroy(u64* cond) {
    return posix_of(cond_destroy(cond));
}

} // namespace mutex

namespace {

using namespace mutex;

// Most operations appear twice under different strings, so the string the guest imports decides
// whether it gets kernel codes or plain error numbers.
const NidExportEntry mutex_exports[] = {
    {"m5-2bsNfv7s#libkernel", export_fn(condattr_init)},
    {"waPcxYiR3WA#libkernel", export_fn(condattr_destroy)},
    {"0TyVk4MSLt0#libkernel", export_fn(posix_cond_init)},
    {"RXXqi4CtF8w#libkernel", export_fn(posix_cond_destroy)},
    {"Op8TBGY5KHg#libkernel", export_fn(posix_cond_wait)},
    {"27bAgiJmOh0#libkernel", export_fn(posix_cond_timedwait)},
    {"2MOy+rUfuhQ#libkernel", export_fn(posix_cond_signal)},
    {"mkx2fVhNMsg#libkernel", export_fn(posix_cond_broadcast)},
    {"2Tb92quprl0#libkernel", export_fn(cond_init)},
    {"g+PZd2hiacg#libkernel", export_fn(cond_destroy)},
    {"WKAXJ4XBPQ4#libkernel", export_fn(cond_wait)},
    {"BmMjYxmew1w#libkernel", export_fn(cond_timedwait)},
    {"kDh-NfxgMtE#libkernel", export_fn(cond_signal)},
    {"JGgj7Uvrl+A#libkernel", export_fn(cond_broadcast)},
    {"IafI2PxcPnQ#libkernel", export_fn(mutex_timedlock)},
    {"dQHWEsJtoE4#libkernel", export_fn(posix_attr_init)},
    {"mDmgMOGVUqg#libkernel", export_fn(posix_attr_type)},
    {"HF7lK46xzjY#libkernel", export_fn(posix_attr_destroy)},
    {"ttHNfU+qDBU#libkernel", export_fn(posix_mutex_init)},
    {"ltCfaGr2JGE#libkernel", export_fn(posix_mutex_destroy)},
    {"7H0iTOciTLo#libkernel", export_fn(posix_mutex_lock)},
    {"K-jXhbt2gn4#libkernel", export_fn(posix_mutex_trylock)},
    {"2Z+PpY6CaJg#libkernel", export_fn(posix_mutex_unlock)},
    {"F8bUHwAG284#libkernel", export_fn(attr_init)},
    {"iMp8QpE+XO4#libkernel", export_fn(attr_type)},
    {"smWEktiyyG0#libkernel", export_fn(attr_destroy)},
    {"1FGvU0i9saQ#libkernel", export_fn(attr_protocol)},
    {"cmo1RIYva9o#libkernel", export_fn(mutex_init)},
    {"9UK1vLZQft4#libkernel", export_fn(mutex_lock)},
    {"upoVrzMHFeE#libkernel", export_fn(mutex_trylock)},
    {"tn3VlD0hG60#libkernel", export_fn(mutex_unlock)},
    {"2Of0f+3mhhE#libkernel", export_fn(mutex_destroy)},
};

} // namespace

extern "C" {

void* runtime_mutex_resolve(const char* import) {
    for (const NidExportEntry& row : mutex_exports) {
        if (std::strcmp(row.import, import) == 0) {
            return row.function;
        }
    }
    // Null tells the caller that the import is not one of these.
    return nullptr;
}

void runtime_mutex_report() {
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", static_cast<std::size_t>(created.load()),
                static_cast<std::size_t>(sum_of(&LockCounts::locks)),
                static_cast<std::size_t>(sum_of(&LockCounts::unlocks)));
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n",
                static_cast<std::size_t>(conds.load()), static_cast<std::size_t>(waits.load()),
                static_cast<std::size_t>(wakeups.load()));
}

} // extern "C"
