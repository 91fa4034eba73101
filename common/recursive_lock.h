#pragma once

#include "common/types.h"

namespace Common {

namespace Detail {

enum class RecursiveLockType : u32 {
    None = 0,
    Shared = 1,
};

struct RecursiveLockState {
    RecursiveLockType type = RecursiveLockType::None;
    s32 count = 0;
};

// Per-thread hold counts by lock address. Increment returns true for the thread's outermost hold
// (the caller then really acquires); Decrement returns true for its last (the caller releases).
bool IncrementRecursiveLock(const void* mutex, RecursiveLockType type);
bool DecrementRecursiveLock(const void* mutex, RecursiveLockType type);

} // namespace Detail

// Shared hold that nests on one thread: only the outermost holder takes and releases the mutex,
// so a thread never waits behind a writer while it already holds the lock.
template <typename MutexType>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(MutexType& mutex_) : mutex{mutex_} {
        if (Detail::IncrementRecursiveLock(&mutex, Detail::RecursiveLockType::Shared)) {
            mutex.lock_shared();
            locked = true;
        }
    }
    ~RecursiveSharedLock() {
        Detail::DecrementRecursiveLock(&mutex, Detail::RecursiveLockType::Shared);
        if (locked) {
            mutex.unlock_shared();
        }
    }

    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    MutexType& mutex;
    bool locked = false;
};

} // namespace Common
