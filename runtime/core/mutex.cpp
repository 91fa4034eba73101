/*
 * Implements the guest's mutexes, condition variables and their attributes on host pthread
 * objects. A guest variable holds the address of an object from the low heap, and each call checks
 * that address against a set of live objects before using it, so a stale or made-up handle gets an
 * error code. Variables still holding 0 or 1 get their object on first lock, wait or signal, under
 * one shared lock. The kernel forms do the work and the posix forms convert their codes. The
 * resolver at the end hands these functions to the guest by import string.
 */
#include "runtime/core/mutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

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

// These totals feed only the report and order nothing between threads, so relaxed increments are
// enough.
std::atomic<u64> created{0};
std::atomic<u64> locks{0};
std::atomic<u64> unlocks{0};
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

// Reads the variable without a check, so callers run ready_mutex or live_mutex first.
pthread_mutex_t* host_mutex(u64* variable) {
    return reinterpret_cast<pthread_mutex_t*>(*variable);
}

CondRecord* cond_record(u64* variable) {
    return reinterpret_cast<CondRecord*>(*variable);
}

// Creates a host mutex of the guest type and stores it in the variable.
s32 create_mutex(u64* variable, s32 guest_type) {
    auto* object = static_cast<pthread_mutex_t*>(velmoraport_low_malloc(sizeof(pthread_mutex_t)));
    if (object == nullptr) {
        return kNoMemory;
    }
    // Guest types 1 and 4 end up here as error-checking mutexes, where a second lock by the owner
    // reports an error. Type 2 lets the owner lock again, and type 3 makes it block.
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
        velmoraport_low_free(object);
        return code_of(result);
    }
    // The object joins the set before its address is published; otherwise another thread could
    // read the address and be told that no such object exists.
    if (!live_mutexes.add(object)) {
        pthread_mutex_destroy(object);
        velmoraport_low_free(object);
        return kNoMemory;
    }
    // Pairs with the acquire load in ready_mutex, so a thread that sees the address also sees the
    // initialised mutex behind it.
    __atomic_store_n(variable, reinterpret_cast<u64>(object), __ATOMIC_RELEASE);
    created.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Checks a mutex variable for a lock call and creates a statically initialised one.
s32 ready_mutex(u64* variable) {
    if (variable == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(variable)) {
        return kGuestFaultCode;
    }
    const u64 value = __atomic_load_n(variable, __ATOMIC_ACQUIRE);
    if (value == kDestroyed) {
        return kInvalid;
    }
    if (value <= 1) {
        // Write access matters only on this path, because only creation stores into the variable.
        if (!guest_writes(variable)) {
            return kGuestFaultCode;
        }
        std::lock_guard guard{static_init};
        // Looks again under the lock, since two threads can both have read 0 above. Without this
        // the second would replace the first one's mutex and they would lock different objects.
        if (*variable <= 1) {
            return create_mutex(variable, 1);
        }
        return 0;
    }
    return live_mutexes.contains(reinterpret_cast<void*>(value)) ? 0 : kNoObject;
}

// A created mutex the variable names (for unlock, destroy and waits): 0, or the refusal.
s32 live_mutex(u64 value) {
    // Values 0 and 1 are not singled out here. Each caller deals with them beforehand, and each in
    // its own way: unlock refuses, destroy succeeds, a wait is invalid.
    if (value == kDestroyed) {
        return kInvalid;
    }
    return live_mutexes.contains(reinterpret_cast<void*>(value)) ? 0 : kNoObject;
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

// Common body of the waits: a null deadline waits without limit, any other is an absolute time.
// The record is counted in before the host wait and counted out after it, whatever the result.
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
    // A variable at 0 or 1 has never been locked, so the caller cannot hold it, and no mutex is
    // created for it here.
    if (*mutex < kDestroyed) {
        return kInvalid;
    }
    if (const s32 refusal = live_mutex(*mutex); refusal != 0) {
        return refusal;
    }
    CondRecord* record = cond_record(cond);
    {
        // The check and the count share one hold of cond_lock. Either cond_destroy sees this
        // waiter, or it has already taken the record out of the set and the wait is refused.
        std::lock_guard guard{cond_lock};
        if (!live_conds.contains(record)) {
            return kNoObject; // destroyed since the check
        }
        ++record->waiters;
    }
    waits.fetch_add(1, std::memory_order_relaxed);
    // Runs without cond_lock, which signal and broadcast need in order to wake this thread.
    const int result = deadline != nullptr ? pthread_cond_timedwait(&record->host, host_mutex(mutex), deadline)
                                           : pthread_cond_wait(&record->host, host_mutex(mutex));
    bool last_of_destroyed;
    {
        std::lock_guard guard{cond_lock};
        --record->waiters;
        // A timeout uses up no wakeup; any other return is taken to have used one.
        const s32 woken = result == ETIMEDOUT ? record->woken : record->woken - 1;
        // The clamp covers two cases. A spurious return with woken at 0 would give -1 and becomes
        // 0. With two waiters and woken at 2 after a broadcast, one timing out leaves one waiter,
        // so woken drops to 1.
        record->woken = std::min(std::max(woken, 0), record->waiters);
        // cond_destroy leaves a record with woken waiters to them, and the one that brings the
        // count to 0 cleans up. The record is no longer in live_conds by then, so nobody new can
        // join.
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

// Locks the host mutex, creating it first if the variable is still a static initialiser. Only
// successful locks are counted.
s32 mutex_lock(u64* mutex) {
    if (const s32 result = ready_mutex(mutex); result != 0) {
        return result;
    }
    const s32 result = code_of(pthread_mutex_lock(host_mutex(mutex)));
    if (result == 0) {
        locks.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

s32 mutex_trylock(u64* mutex) {
    if (const s32 result = ready_mutex(mutex); result != 0) {
        return result;
    }
    // A mutex that is already held comes back as the guest's form of EBUSY and leaves the count
    // alone.
    const s32 result = code_of(pthread_mutex_trylock(host_mutex(mutex)));
    if (result == 0) {
        locks.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

s32 mutex_timedlock(u64* mutex, u32 microseconds) {
    if (const s32 result = ready_mutex(mutex); result != 0) {
        return result;
    }
    // The relative time becomes a fixed deadline once, before the polling starts, so repeated
    // attempts do not stretch the wait.
    const timespec deadline = deadline_after(microseconds);
    const s32 result = code_of(compat_mutex_timedlock(host_mutex(mutex), &deadline));
    if (result == 0) {
        locks.fetch_add(1, std::memory_order_relaxed);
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

s32 mutex_unlock(u64* mutex) {
    if (mutex == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(mutex)) {
        return kGuestFaultCode;
    }
    const u64 value = __atomic_load_n(mutex, __ATOMIC_ACQUIRE);
    // Unlike lock, unlock creates nothing: a variable at 0 or 1 has no owner, so the caller cannot
    // be it.
    if (value <= 1) {
        return kNotPermitted;
    }
    if (const s32 refusal = live_mutex(value); refusal != 0) {
        return refusal;
    }
    const s32 result = code_of(pthread_mutex_unlock(host_mutex(mutex)));
    if (result == 0) {
        unlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

s32 mutex_destroy(u64* mutex) {
    if (mutex == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(mutex)) {
        return kGuestFaultCode;
    }
    // No host object was ever made for a static initialiser, so there is nothing to free, and the
    // variable stays usable.
    if (*mutex <= 1) {
        return 0;
    }
    if (const s32 refusal = live_mutex(*mutex); refusal != 0) {
        return refusal;
    }
    pthread_mutex_t* object = host_mutex(mutex);
    // Whoever takes the record out of the set destroys it, so two destroys free it once.
    if (!live_mutexes.remove(object)) {
        return kNoObject;
    }
    const int result = pthread_mutex_destroy(object);
    // The host can refuse, for example while the mutex is locked. The object then goes back into
    // the set so that its owner can still unlock it.
    if (result != 0) {
        live_mutexes.add(object);
        return code_of(result);
    }
    velmoraport_low_free(object);
    *mutex = kDestroyed;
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

// Each counter is read on its own, so the totals may not agree while guest threads run. The unlock
// and relock inside a condition wait are not in the mutex figures.
void runtime_mutex_report() {
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", static_cast<std::size_t>(created.load()),
                static_cast<std::size_t>(locks.load()), static_cast<std::size_t>(unlocks.load()));
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n",
                static_cast<std::size_t>(conds.load()), static_cast<std::size_t>(waits.load()),
                static_cast<std::size_t>(wakeups.load()));
}

} // extern "C"
