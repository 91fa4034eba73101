#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "runtime/core/low_heap.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/sync_common.h"
#include "runtime/core/sync_objects.h"

struct EventFlag {
    pthread_mutex_t mutex; // guards everything below
    pthread_cond_t changed;
    u64 pattern;
    u64 cancel_generation;
    s32 waiters;
    u32 single_waiter;
    u32 deleted;
    u32 cancelled;
    u64 generation_copy;
    u64 cancel_pattern;
    char name[32];
};

namespace evf {
namespace {

using namespace sync_codes;

// Live flags; a handle is used only while it names one. Taken before a flag's own mutex.
std::mutex registry_lock; // guards adding and removing flags against their use
LiveSet live_flags;

// Locks the flag the handle names and returns it, or null when it names no live flag.
EventFlag* enter(EventFlag* flag) {
    std::lock_guard guard{registry_lock};
    if (!live_flags.contains(flag)) {
        return nullptr;
    }
    pthread_mutex_lock(&flag->mutex);
    return flag;
}

bool valid_wait(u64 bits, u32 mode) {
    const u32 kind = mode & 0xF;
    return bits != 0 && (kind == 1 || kind == 2) && mode < 0x30;
}

bool holds(const EventFlag* flag, u64 bits, u32 mode) {
    return (mode & 0xF) == 1 ? (flag->pattern & bits) == bits : (flag->pattern & bits) != 0;
}

void clear_after_wait(EventFlag* flag, u64 bits, u32 mode) {
    if (mode & 0x10) {
        flag->pattern = 0;
    } else if (mode & 0x20) {
        flag->pattern &= ~bits;
    }
}

} // namespace

s32 evf_create(EventFlag** out, const char* name, u32 attribute, u64 pattern, const void* options) {
    if (attribute > 0x22 || out == nullptr || name == nullptr || options != nullptr) {
        return kInvalid;
    }
    const s64 length = guest_string_length(name, 32);
    if (length < 0 || !guest_writes(out)) {
        return kGuestFaultCode;
    }
    if (length >= 32) {
        return kNameTooLong;
    }
    auto* flag = static_cast<EventFlag*>(velmoraport_low_calloc(1, sizeof(EventFlag)));
    if (flag == nullptr) {
        return kInvalid;
    }
    pthread_mutex_init(&flag->mutex, nullptr);
    pthread_cond_init(&flag->changed, nullptr);
    flag->pattern = pattern;
    flag->single_waiter = (attribute & 0x30) != 0x20 ? 1 : 0;
    std::strncpy(flag->name, name, sizeof(flag->name) - 1);
    {
        std::lock_guard guard{registry_lock};
        if (!live_flags.add(flag)) {
            pthread_cond_destroy(&flag->changed);
            pthread_mutex_destroy(&flag->mutex);
            velmoraport_low_free(flag);
            return kInvalid;
        }
    }
    if (!guest_put(out, flag)) {
        std::lock_guard guard{registry_lock};
        live_flags.remove(flag);
        pthread_cond_destroy(&flag->changed);
        pthread_mutex_destroy(&flag->mutex);
        velmoraport_low_free(flag);
        return kGuestFaultCode;
    }
    return 0;
}

s32 evf_wait(EventFlag* flag, u64 bits, u32 mode, u64* out_pattern, u32* timeout) {
    if (flag == nullptr) {
        return kNoObject;
    }
    u32 wait_for = 0;
    if (!guest_writable_or_null(out_pattern) || !guest_writable_or_null(timeout) ||
        (timeout != nullptr && !guest_get(timeout, &wait_for))) {
        return kGuestFaultCode;
    }
    if (!valid_wait(bits, mode)) {
        return kInvalid;
    }
    if (enter(flag) == nullptr) {
        return kNoObject;
    }
    if (flag->deleted) {
        pthread_mutex_unlock(&flag->mutex);
        return kDeleted;
    }
    if (flag->single_waiter && flag->waiters > 0) {
        pthread_mutex_unlock(&flag->mutex);
        return kNotPermitted;
    }
    s32 result = 0;
    if (!holds(flag, bits, mode)) {
        timespec deadline{};
        if (timeout != nullptr) {
            deadline = deadline_after(wait_for);
        }
        ++flag->waiters;
        const u64 generation = flag->cancel_generation;
        for (;;) {
            if (flag->cancel_generation != generation) {
                result = flag->deleted ? kDeleted : kCancelled;
                break;
            }
            const int error = timeout != nullptr ? pthread_cond_timedwait(&flag->changed, &flag->mutex, &deadline)
                                                 : pthread_cond_wait(&flag->changed, &flag->mutex);
            if (flag->cancel_generation == generation && holds(flag, bits, mode)) {
                result = 0;
                break;
            }
            if (error == ETIMEDOUT && flag->cancel_generation == generation) {
                result = kTimedOut;
                break;
            }
        }
        --flag->waiters;
        // The wait may have lasted long enough for the game to take its outputs away.
        if (timeout != nullptr &&
            !guest_put(timeout, result == kTimedOut ? 0u : static_cast<u32>(micros_left(deadline)))) {
            result = kGuestFaultCode;
        }
    }
    if (out_pattern != nullptr && result != kGuestFaultCode &&
        !guest_put(out_pattern, result == kCancelled ? flag->cancel_pattern : flag->pattern)) {
        result = kGuestFaultCode;
    }
    if (result == 0) {
        clear_after_wait(flag, bits, mode);
    }
    if (flag->deleted && flag->waiters == 0) {
        pthread_cond_broadcast(&flag->changed); // the deleting thread waits for the last waiter
    }
    pthread_mutex_unlock(&flag->mutex);
    return result;
}

s32 evf_poll(EventFlag* flag, u64 bits, u32 mode, u64* out_pattern) {
    if (flag == nullptr) {
        return kNoObject;
    }
    if (!guest_writable_or_null(out_pattern)) {
        return kGuestFaultCode;
    }
    if (!valid_wait(bits, mode)) {
        return kInvalid;
    }
    if (enter(flag) == nullptr) {
        return kNoObject;
    }
    if (out_pattern != nullptr && !guest_put(out_pattern, flag->pattern)) {
        pthread_mutex_unlock(&flag->mutex);
        return kGuestFaultCode;
    }
    s32 result = kBusy;
    if (holds(flag, bits, mode)) {
        clear_after_wait(flag, bits, mode);
        result = 0;
    }
    pthread_mutex_unlock(&flag->mutex);
    return result;
}

s32 evf_set(EventFlag* flag, u64 bits) {
    if (enter(flag) == nullptr) {
        return kNoObject;
    }
    flag->pattern |= bits;
    pthread_cond_broadcast(&flag->changed);
    pthread_mutex_unlock(&flag->mutex);
    return 0;
}

s32 evf_clear_bits(EventFlag* flag, u64 bits) {
    if (enter(flag) == nullptr) {
        return kNoObject;
    }
    flag->pattern &= bits; // the argument names the bits that stay
    pthread_mutex_unlock(&flag->mutex);
    return 0;
}

s32 evf_cancel(EventFlag* flag, u64 pattern, s32* out_waiters) {
    if (flag == nullptr) {
        return kNoObject;
    }
    if (!guest_writable_or_null(out_waiters)) {
        return kGuestFaultCode;
    }
    if (enter(flag) == nullptr) {
        return kNoObject;
    }
    if (out_waiters != nullptr && !guest_put(out_waiters, static_cast<s32>(flag->waiters))) {
        pthread_mutex_unlock(&flag->mutex);
        return kGuestFaultCode;
    }
    flag->pattern = pattern;
    flag->cancel_pattern = pattern;
    ++flag->cancel_generation;
    flag->cancelled = 1;
    pthread_cond_broadcast(&flag->changed);
    pthread_mutex_unlock(&flag->mutex);
    return 0;
}

s32 evf_delete(EventFlag* flag) {
    {
        // Out of the set first: a second delete, or any later call, finds no flag.
        std::lock_guard guard{registry_lock};
        if (!live_flags.remove(flag)) {
            return kNoObject;
        }
        pthread_mutex_lock(&flag->mutex);
    }
    flag->deleted = 1;
    ++flag->cancel_generation;
    pthread_cond_broadcast(&flag->changed);
    while (flag->waiters > 0) {
        pthread_cond_wait(&flag->changed, &flag->mutex);
    }
    pthread_mutex_unlock(&flag->mutex);
    pthread_cond_destroy(&flag->changed);
    pthread_mutex_destroy(&flag->mutex);
    velmoraport_low_free(flag);
    return 0;
}

} // namespace evf
