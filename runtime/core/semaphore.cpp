/*
 * Counting semaphores for the guest, held in one registry and served under one process-wide mutex.
 * A wait that cannot be met at once queues a record from its own stack and sleeps on that record's
 * condition variable; signal, cancel and delete unlink the record, write its result and wake the
 * sleeper. The signalling thread subtracts the units itself, so a woken waiter does not touch the
 * count again. A deleted semaphore leaves the registry at once, but its memory lasts until the
 * last sleeper has left. The game's import strings are turned into these functions by the resolver
 * near the end.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "runtime/core/exports.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/stop.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/sync_common.h"
#include "runtime/core/sync_objects.h"

#include "common/switches.h"

namespace sema {
namespace {

using namespace sync_codes;

// Lives on the stack of the thread inside sem_wait, so it must be out of the queue before that
// call returns. Whoever wakes it unlinks it first; a waiter that times out unlinks itself.
struct Waiter {
    s32 need;
    s32 result;
    // Tells a real wake-up from a spurious one: the sleeper goes back to sleep while this is 0.
    u32 woken;
    pthread_cond_t wake;
    Waiter* next;
};

struct Semaphore {
    s32 id;
    u32 attribute;
    s32 count;
    // Kept because sem_cancel with a negative count goes back to it.
    s32 initial;
    s32 maximum;
    u32 deleted;
    // Threads that have queued and not yet left sem_wait, the already woken ones included. The
    // record must not be freed while this is above 0.
    s32 users;
    Waiter* waiters; // oldest first
    Semaphore* next;
};

// Guards the registry, every semaphore and its waiters, and the counters.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Semaphore* registry = nullptr;
// Ids start at 1 and are not reused. Creation is refused once this reaches 0xFFFFFFFF, so it
// cannot wrap round to an id still in use.
u32 next_id = 1;
u64 created = 0;
u64 deleted = 0;
u64 acquired = 0;
// Counts successful signal calls, not the units they add.
u64 signaled = 0;
u64 timed_out = 0;

struct Locked {
    Locked() { pthread_mutex_lock(&lock); }
    ~Locked() { pthread_mutex_unlock(&lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// The caller holds `lock`. The pointer stays good after the lock is dropped only for a thread
// counted in `users`.
Semaphore* find(u32 id) {
    for (Semaphore* s = registry; s != nullptr; s = s->next) {
        if (static_cast<u32>(s->id) == id) {
            return s;
        }
    }
    return nullptr;
}

void unlink_waiter(Semaphore* s, Waiter* w) {
    // Walks the links instead of the nodes, so removing the first waiter needs no special case.
    for (Waiter** link = &s->waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == w) {
            *link = w->next;
            return;
        }
    }
}

// Call with `lock` held and the waiter already unlinked. The sleeper cannot return from sem_wait
// until the lock is free, so its stack record still exists while it is signalled.
void wake(Waiter* w, s32 result) {
    w->result = result;
    w->woken = 1;
    const int error = pthread_cond_signal(&w->wake);
    if (error != 0) {
        runtime_stop(21, "STOP: semaphore host error %d\n", error);
    }
}

// Wakes every waiter with the result, oldest first; returns how many.
s32 wake_all(Semaphore* s, s32 result) {
    s32 woken = 0;
    while (Waiter* w = s->waiters) {
        s->waiters = w->next;
        wake(w, result);
        ++woken;
    }
    return woken;
}

} // namespace

s32 sem_create(u32* out_id, const char* name, u32 attribute, s32 initial, s32 maximum, const void* options) {
    if (initial > maximum || out_id == nullptr || name == nullptr || attribute > 2 || initial < 0 || maximum <= 0) {
        return kInvalid;
    }
    if (!guest_writes(out_id) || guest_string_length(name, 32) < 0) {
        return kGuestFaultCode;
    }
    if (options != nullptr) {
        runtime_stop(21, "STOP: semaphore options are not implemented\n");
    }
    auto* s = static_cast<Semaphore*>(velmoraport_low_calloc(1, sizeof(Semaphore)));
    if (s == nullptr) {
        return kNoMemory;
    }
    u32 id;
    {
        Locked guard;
        if (next_id == 0xFFFFFFFF) {
            velmoraport_low_free(s);
            return kNoId;
        }
        id = next_id++;
        *s = Semaphore{static_cast<s32>(id), attribute, initial, initial, maximum, 0, 0, nullptr, registry};
        registry = s;
        // The lock has been held since the insertion, so the new record is still the head and one
        // assignment takes it off again. Its id stays spent.
        if (!guest_put(out_id, id)) {
            registry = s->next;
            velmoraport_low_free(s);
            return kGuestFaultCode;
        }
        ++created;
    }
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", id, attribute, initial, maximum);
    return 0;
}

s32 sem_wait(u32 id, s32 need, u32* timeout) {
    u32 wait_for = 0;
    if (!guest_writable_or_null(timeout) || (timeout != nullptr && !guest_get(timeout, &wait_for))) {
        return kGuestFaultCode;
    }
    Locked guard;
    Semaphore* s = find(id);
    if (s == nullptr) {
        return kNoObject;
    }
    // A need above the maximum could never be met, so it is refused here instead of sleeping
    // without end.
    if (need <= 0 || need > s->maximum) {
        return kInvalid;
    }
    // A newcomer does not queue behind others: with count 1 and an older waiter needing 3, a need
    // of 1 succeeds at once.
    if (s->count >= need) {
        s->count -= need;
        ++acquired;
        return 0;
    }
    // A timeout of 0 makes the call a plain attempt; a null timeout waits without limit.
    if (timeout != nullptr && wait_for == 0) {
        ++timed_out;
        return kTimedOut;
    }
    if (Common::Switches::Flag("VELMORA_TRACE_SEMA")) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id, need, s->count);
    }
    Waiter self{need, 0, 0, PTHREAD_COND_INITIALIZER, nullptr};
    // Appending at the tail is what keeps the queue oldest first.
    Waiter** tail = &s->waiters;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = &self;
    ++s->users;
    // The deadline is absolute and computed once, so spurious wake-ups do not lengthen the wait.
    timespec deadline{};
    if (timeout != nullptr) {
        deadline = deadline_after(wait_for);
    }
    while (!self.woken) {
        const int error = timeout != nullptr ? pthread_cond_timedwait(&self.wake, &lock, &deadline)
                                             : pthread_cond_wait(&self.wake, &lock);
        // A wake-up can arrive just as the time runs out. The waker has then already unlinked the
        // record and set its result, so `woken` wins over the timeout.
        if (error == ETIMEDOUT && !self.woken) {
            unlink_waiter(s, &self);
            self.result = kTimedOut;
            ++timed_out;
            break;
        }
        if (error != 0 && error != ETIMEDOUT) {
            runtime_stop(21, "STOP: semaphore host error %d\n", error);
        }
    }
    if (self.result == 0) {
        ++acquired;
    }
    // On success the game's timeout variable receives the microseconds left; after any other
    // result it receives 0.
    s32 result = self.result;
    // The wait may have lasted long enough for the game to take the output away.
    if (timeout != nullptr &&
        !guest_put(timeout, self.result == 0 ? static_cast<u32>(micros_left(deadline)) : 0u)) {
        result = kGuestFaultCode;
    }
    pthread_cond_destroy(&self.wake);
    // The last sleeper out of a deleted semaphore frees it. When nobody was inside, sem_delete has
    // already done so.
    if (--s->users == 0 && s->deleted) {
        velmoraport_low_free(s);
    }
    return result;
}

s32 sem_signal(u32 id, s32 count) {
    Locked guard;
    Semaphore* s = find(id);
    if (s == nullptr) {
        return kNoObject;
    }
    // Added in 64 bits, because count 1 plus a signal of 0x7FFFFFFF would overflow 32.
    if (count <= 0 || static_cast<s64>(s->count) + count > s->maximum) {
        return kInvalid;
    }
    s->count += count;
    ++signaled;
    // Oldest first; a waiter whose need does not fit stays queued and younger ones may go.
    for (Waiter** link = &s->waiters; *link != nullptr;) {
        Waiter* w = *link;
        // With count 2 after the signal and waiters needing 3 and then 1, the first stays, the
        // second goes and count ends at 1.
        if (w->need <= s->count) {
            s->count -= w->need;
            *link = w->next;
            wake(w, 0);
        } else {
            // Step on only past a waiter that stays; after a removal the link already names the
            // next one.
            link = &w->next;
        }
    }
    return 0;
}

s32 sem_poll(u32 id, s32 count) {
    Locked guard;
    Semaphore* s = find(id);
    if (s == nullptr) {
        return kNoObject;
    }
    if (count <= 0 || count > s->maximum) {
        return kInvalid;
    }
    // Same test as in sem_wait, but too few units give kBusy and the caller does not queue.
    if (s->count < count) {
        return kBusy;
    }
    s->count -= count;
    ++acquired;
    return 0;
}

s32 sem_cancel(u32 id, s32 new_count, s32* out_waiters) {
    if (!guest_writable_or_null(out_waiters)) {
        return kGuestFaultCode;
    }
    Locked guard;
    Semaphore* s = find(id);
    if (s == nullptr) {
        return kNoObject;
    }
    if (new_count > s->maximum) {
        return kInvalid;
    }
    const s32 woken = wake_all(s, kCancelled);
    // Cancelled waiters take no units; the count is simply replaced. With initial 2 and maximum 5,
    // a new count of -1 gives 2, 5 gives 5, and 6 was refused above.
    s->count = new_count < 0 ? s->initial : new_count;
    return out_waiters == nullptr || guest_put(out_waiters, woken) ? 0 : kGuestFaultCode;
}

s32 sem_delete(u32 id) {
    Locked guard;
    Semaphore* s = find(id);
    if (s == nullptr) {
        return kNoObject;
    }
    // Unlinked before the waiters are woken, so a later call with this id finds nothing.
    for (Semaphore** link = &registry; *link != nullptr; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            break;
        }
    }
    s->deleted = 1;
    ++deleted;
    wake_all(s, kDeleted);
    // Woken waiters still count as users, since they need the lock to leave; then the last of them
    // frees the record.
    if (s->users == 0) {
        velmoraport_low_free(s);
    }
    return 0;
}

} // namespace sema

namespace {

using namespace sema;

const NidExportEntry sema_exports[] = {
    {"188x57JYp0g#libkernel", export_fn(sem_create)}, {"Zxa0VhQVTsk#libkernel", export_fn(sem_wait)},
    {"4czppHBiriw#libkernel", export_fn(sem_signal)}, {"12wOHk8ywb0#libkernel", export_fn(sem_poll)},
    {"4DM06U2BNEY#libkernel", export_fn(sem_cancel)}, {"R1Jvn8bSCW8#libkernel", export_fn(sem_delete)},
};

} // namespace

extern "C" {

void* runtime_sema_resolve(const char* import) {
    for (const NidExportEntry& row : sema_exports) {
        // The whole string must match, the part after '#' included.
        if (std::strcmp(row.import, import) == 0) {
            return row.function;
        }
    }
    return nullptr;
}

// An unknown id gives 0, the same answer as a semaphore nobody waits on.
u32 runtime_sema_waiters(u32 id) {
    sema::Locked guard;
    const sema::Semaphore* s = sema::find(id);
    u32 count = 0;
    for (const sema::Waiter* w = s != nullptr ? s->waiters : nullptr; w != nullptr; w = w->next) {
        ++count;
    }
    return count;
}

void runtime_sema_report() {
    sema::Locked guard;
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n",
                static_cast<std::size_t>(sema::created), static_cast<std::size_t>(sema::deleted),
                static_cast<std::size_t>(sema::acquired), static_cast<std::size_t>(sema::signaled),
                static_cast<std::size_t>(sema::timed_out));
}

} // extern "C"
