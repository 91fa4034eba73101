/*
 * Counts how often the current thread holds each mutex, keyed by address, so callers know when to
 * touch the real one. The map is thread-local and needs no lock, but a hold must end on the thread
 * that began it.
 */
#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {

namespace {
thread_local std::unordered_map<const void*, RecursiveLockState> g_recursive_locks;
}

bool IncrementRecursiveLock(const void* mutex, RecursiveLockType type) {
    RecursiveLockState& state = g_recursive_locks[mutex];
    if (state.count == 0) {
        ASSERT(state.type == RecursiveLockType::None);
        state.type = type;
    } else {
        ASSERT(state.type == type);
    }
    return state.count++ == 0;
}

bool DecrementRecursiveLock(const void* mutex, RecursiveLockType type) {
    const auto it = g_recursive_locks.find(mutex);
    ASSERT(it != g_recursive_locks.end());
    RecursiveLockState& state = it->second;
    ASSERT(state.type == type && state.count >= 1);
    if (--state.count == 0) {
        // Erasing lets a later mutex at the same address start again from type None.
        g_recursive_locks.erase(it);
        return true;
    }
    return false;
}

} // namespace Common::Detail
