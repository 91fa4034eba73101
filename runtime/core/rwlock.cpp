/*
 * Implements the guest's reader-writer locks on top of pthread_rwlock_t and records which thread
 * holds what, so that self-deadlock and unlocking by a non-owner return error codes. The guest's
 * handle is a pointer to an RwLock that must be in the registry; acquire creates the lock when the
 * handle is still null. All bookkeeping happens under registry_lock, which acquire drops while it
 * waits for the host lock. During that wait the pending and in_progress counts keep the lock and
 * the owner record from being freed.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "runtime/core/exports.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/stop.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/sync_common.h"
#include "runtime/core/sync_objects.h"

// One per thread that holds or is acquiring a lock.
struct RwOwner {
    pthread_t thread;
    // Read holds of this thread; it may take the lock for reading several times and must unlock as
    // often.
    s32 reads;
    u32 write;
    // Acquire calls of this thread that are between their two locked sections. While it is not 0,
    // the record stays in the list even though the thread holds nothing yet.
    s32 in_progress;
    RwOwner* next;
};

struct RwLock {
    pthread_rwlock_t host;
    RwOwner* owners;
    // The same count over all threads; rw_destroy refuses while it is not 0.
    u32 pending;
    RwLock* next;
};

namespace rwlock {
namespace {

using namespace sync_codes;

// The two timed modes share the default branch of the switch in acquire.
enum Mode { kRead, kWrite, kTryRead, kTryWrite, kTimedRead, kTimedWrite };

// Guards the registry, every lock's owner list and pending count, and the counters.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
RwLock* registry = nullptr;
u64 created = 0;
u64 reads = 0;
u64 writes = 0;
u64 unlocks = 0;

s32 code_of(int host_error) {
    return kernel_code(guest_sync_error(host_error, "STOP: unmapped rwlock error"));
}

// Compares addresses without following the pointer passed in, so a stale or garbage handle can be
// tested. The caller holds registry_lock.
bool registered(const RwLock* lock) {
    for (const RwLock* l = registry; l != nullptr; l = l->next) {
        if (l == lock) {
            return true;
        }
    }
    return false;
}

// Creates a lock; the caller holds registry_lock.
s32 create_locked(RwLock** out) {
    // Zeroed memory gives the new lock an empty owner list and no pending calls.
    auto* lock = static_cast<RwLock*>(velmoraport_low_calloc(1, sizeof(RwLock)));
    if (lock == nullptr) {
        return kNoMemory;
    }
    const int error = pthread_rwlock_init(&lock->host, nullptr);
    if (error != 0) {
        velmoraport_low_free(lock);
        return code_of(error);
    }
    // Linked in only after the host lock is initialised, so a failure leaves neither the registry
    // nor the handle changed.
    lock->next = registry;
    registry = lock;
    *out = lock;
    ++created;
    return 0;
}

// Finds the calling thread's record, or null when it has none on this lock. The caller holds
// registry_lock.
RwOwner* owner_of(RwLock* lock) {
    const pthread_t self = pthread_self();
    for (RwOwner* o = lock->owners; o != nullptr; o = o->next) {
        if (pthread_equal(o->thread, self)) {
            return o;
        }
    }
    return nullptr;
}

// Unlinks and frees the record once it has no holds and no acquire in flight; the caller must not
// touch it afterwards. A thread with two read holds keeps its record after the first unlock and
// loses it after the second.
void release_owner_if_idle(RwLock* lock, RwOwner* owner) {
    if (owner->reads != 0 || owner->write != 0 || owner->in_progress != 0) {
        return;
    }
    for (RwOwner** link = &lock->owners; *link != nullptr; link = &(*link)->next) {
        if (*link == owner) {
            *link = owner->next;
            break;
        }
    }
    velmoraport_low_free(owner);
}

// Waits by trying the host lock again between naps until nap_before reports that the deadline
// leaves no more time. Results other than EBUSY, success included, end the wait at once.
int rwlock_timed(pthread_rwlock_t* host, bool write, const timespec* deadline) {
    if (deadline->tv_nsec > 999999999) {
        return EINVAL;
    }
    for (;;) {
        const int error = write ? pthread_rwlock_trywrlock(host) : pthread_rwlock_tryrdlock(host);
        if (error != EBUSY) {
            return error;
        }
        if (!nap_before(*deadline)) {
            return ETIMEDOUT;
        }
    }
}

// Common path of the six lock calls: check the pointers, find or create the lock and the owner
// record, refuse what cannot succeed, wait on the host lock, then record the outcome.
s32 acquire(RwLock** handle, Mode mode, const timespec* guest_deadline) {
    if (handle == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(handle) || (*handle == nullptr && !guest_writes(handle)) ||
        !guest_readable_or_null(guest_deadline)) {
        return kGuestFaultCode;
    }
    // Read once: the poll of a timed wait turns for as long as the game wants.
    timespec deadline_copy{};
    if (guest_deadline != nullptr && !guest_get(guest_deadline, &deadline_copy)) {
        return kGuestFaultCode;
    }
    const timespec* const deadline = guest_deadline != nullptr ? &deadline_copy : nullptr;
    const bool write = mode == kWrite || mode == kTryWrite || mode == kTimedWrite;
    const bool trying = mode == kTryRead || mode == kTryWrite;
    pthread_mutex_lock(&registry_lock);
    // Tested under registry_lock, so two threads that meet at a null handle end up with one lock
    // between them.
    if (*handle == nullptr) {
        if (const s32 result = create_locked(handle); result != 0) {
            pthread_mutex_unlock(&registry_lock);
            return result;
        }
    }
    RwLock* lock = *handle;
    if (!registered(lock)) {
        pthread_mutex_unlock(&registry_lock);
        return kInvalid;
    }
    RwOwner* owner = owner_of(lock);
    if (owner == nullptr) {
        owner = static_cast<RwOwner*>(velmoraport_low_calloc(1, sizeof(RwOwner)));
        if (owner == nullptr) {
            pthread_mutex_unlock(&registry_lock);
            return kNoMemory;
        }
        owner->thread = pthread_self();
        owner->next = lock->owners;
        lock->owners = owner;
    }
    s32 refusal = 0;
    // A writer asking again, or a reader asking to write, would wait for its own hold. The try
    // modes report this as busy, the others as a deadlock.
    if (owner->write || (write && owner->reads > 0)) {
        refusal = trying ? kBusy : kDeadlock;
    } else if (!write && owner->reads == INT_MAX) {
        refusal = kAgain;
    }
    if (refusal != 0) {
        // Frees a record that was created just for this refused call; one with holds stays.
        release_owner_if_idle(lock, owner);
        pthread_mutex_unlock(&registry_lock);
        return refusal;
    }
    // Both counts go up before registry_lock is released; otherwise another thread could destroy
    // the lock while this one is about to wait on it.
    ++lock->pending;
    ++owner->in_progress;
    // Waiting with registry_lock held would block rw_unlock, and with it the release being waited
    // for.
    pthread_mutex_unlock(&registry_lock);

    int error;
    switch (mode) {
    case kRead:
        error = pthread_rwlock_rdlock(&lock->host);
        break;
    case kWrite:
        error = pthread_rwlock_wrlock(&lock->host);
        break;
    case kTryRead:
        error = pthread_rwlock_tryrdlock(&lock->host);
        break;
    case kTryWrite:
        error = pthread_rwlock_trywrlock(&lock->host);
        break;
    default:
        // The first try ignores the deadline, so a free lock is taken even if the deadline has
        // passed or is null. The deadline matters once the lock is busy, and a null one is then
        // invalid.
        error = write ? pthread_rwlock_trywrlock(&lock->host) : pthread_rwlock_tryrdlock(&lock->host);
        if (error == EBUSY) {
            error = deadline != nullptr ? rwlock_timed(&lock->host, write, deadline) : EINVAL;
        }
        break;
    }

    pthread_mutex_lock(&registry_lock);
    --lock->pending;
    --owner->in_progress;
    if (error == 0) {
        if (write) {
            owner->write = 1;
            ++writes;
        } else {
            ++owner->reads;
            ++reads;
        }
    }
    // After a failed wait this drops the record, unless the thread still has read holds from
    // earlier calls.
    release_owner_if_idle(lock, owner);
    pthread_mutex_unlock(&registry_lock);
    return code_of(error);
}

} // namespace

// Only default attributes are supported: a null attribute pointer creates the lock, a pointer to a
// null attribute is invalid, and a real attribute object stops the runtime. The name is ignored.
s32 rw_init(RwLock** out, void** attribute, const char*) {
    if (out == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(out) || !guest_readable_or_null(attribute)) {
        return kGuestFaultCode;
    }
    if (attribute != nullptr) {
        if (*attribute != nullptr) {
            runtime_stop(21, "STOP: non-default Ombrel 4 rwlock attributes are not implemented\n");
        }
        return kInvalid;
    }
    pthread_mutex_lock(&registry_lock);
    const s32 result = create_locked(out);
    pthread_mutex_unlock(&registry_lock);
    return result;
}

s32 rw_read(RwLock** handle) {
    return acquire(handle, kRead, nullptr);
}
s32 rw_write(RwLock** handle) {
    return acquire(handle, kWrite, nullptr);
}
s32 rw_tryread(RwLock** handle) {
    return acquire(handle, kTryRead, nullptr);
}
s32 rw_trywrite(RwLock** handle) {
    return acquire(handle, kTryWrite, nullptr);
}
s32 rw_timedread(RwLock** handle, const timespec* deadline) {
    return acquire(handle, kTimedRead, deadline);
}
s32 rw_timedwrite(RwLock** handle, const timespec* deadline) {
    return acquire(handle, kTimedWrite, deadline);
}

// Releases one hold of the calling thread. A null handle value is not in the registry and returns
// kInvalid; unlike acquire, no lock is created for it.
s32 rw_unlock(RwLock** handle) {
    if (handle == nullptr) {
        return kInvalid;
    }
    if (!guest_reads(handle)) {
        return kGuestFaultCode;
    }
    pthread_mutex_lock(&registry_lock);
    RwLock* lock = *handle;
    if (!registered(lock)) {
        pthread_mutex_unlock(&registry_lock);
        return kInvalid;
    }
    RwOwner* owner = owner_of(lock);
    // A record may exist just because of an acquire in flight, which gives no right to unlock.
    if (owner == nullptr || (owner->reads == 0 && owner->write == 0)) {
        pthread_mutex_unlock(&registry_lock);
        return kNotPermitted;
    }
    const int error = pthread_rwlock_unlock(&lock->host);
    if (error == 0) {
        // A record cannot have a write and read holds at once, as acquire refuses both
        // combinations, so write alone tells which kind is released.
        if (owner->write) {
            owner->write = 0;
        } else {
            --owner->reads;
        }
        ++unlocks;
        release_owner_if_idle(lock, owner);
    }
    pthread_mutex_unlock(&registry_lock);
    return code_of(error);
}

// Destroys a lock that nobody holds or waits for. A handle still at null was never used, so there
// is nothing to destroy and the call succeeds.
s32 rw_destroy(RwLock** handle) {
    if (handle == nullptr) {
        return kInvalid;
    }
    if (!guest_writes(handle)) {
        return kGuestFaultCode;
    }
    if (*handle == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&registry_lock);
    RwLock* lock = *handle;
    if (!registered(lock)) {
        pthread_mutex_unlock(&registry_lock);
        return kInvalid;
    }
    // Owners covers threads that hold the lock, pending those still on their way to it.
    if (lock->pending != 0 || lock->owners != nullptr) {
        pthread_mutex_unlock(&registry_lock);
        return kBusy;
    }
    const int error = pthread_rwlock_destroy(&lock->host);
    if (error != 0) {
        pthread_mutex_unlock(&registry_lock);
        return code_of(error);
    }
    for (RwLock** link = &registry; *link != nullptr; link = &(*link)->next) {
        if (*link == lock) {
            *link = lock->next;
            break;
        }
    }
    pthread_mutex_unlock(&registry_lock);
    // No other thread can reach the lock by now, since it has left the registry. The handle then
    // gets 1 and not null, because acquire would take null as a request for a new lock.
    velmoraport_low_free(lock);
    *handle = reinterpret_cast<RwLock*>(1); // a later use finds no such lock
    return 0;
}

} // namespace rwlock

namespace {

using namespace rwlock;

const NidExportEntry rwlock_exports[] = {
    {"6ULAa0fq4jA#libkernel", export_fn(rw_init)},      {"BB+kb08Tl9A#libkernel", export_fn(rw_destroy)},
    {"Ox9i0c7L5w0#libkernel", export_fn(rw_read)},      {"mqdNorrB+gI#libkernel", export_fn(rw_write)},
    {"XD3mDeybCnk#libkernel", export_fn(rw_tryread)},   {"bIHoZCTomsI#libkernel", export_fn(rw_trywrite)},
    {"+L98PIbGttk#libkernel", export_fn(rw_unlock)},    {"iPtZRWICjrM#libkernel", export_fn(rw_timedread)},
    {"adh--6nIqTk#libkernel", export_fn(rw_timedwrite)},
};

} // namespace

extern "C" {

// Matches the whole import string, including the part after the #, and returns null when the name
// is not in this table.
void* runtime_rwlock_resolve(const char* import) {
    for (const NidExportEntry& row : rwlock_exports) {
        if (std::strcmp(row.import, import) == 0) {
            return row.function;
        }
    }
    return nullptr;
}

void runtime_rwlock_report() {
    // Taken so that the four counters are read as one consistent set while other threads may still
    // be locking.
    pthread_mutex_lock(&rwlock::registry_lock);
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n",
                static_cast<std::size_t>(rwlock::created), static_cast<std::size_t>(rwlock::reads),
                static_cast<std::size_t>(rwlock::writes), static_cast<std::size_t>(rwlock::unlocks));
    pthread_mutex_unlock(&rwlock::registry_lock);
}

} // extern "C"
