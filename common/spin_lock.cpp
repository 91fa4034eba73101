/*
 * Spins on an atomic byte that is 0 when free; acquire and release ordering passes protected data
 * between holders.
 */
#include "common/spin_lock.h"

#include <immintrin.h>

namespace Common {

void SpinLock::lock() {
    while (state.exchange(1, std::memory_order_acquire) != 0) {
        _mm_pause();
    }
}

bool SpinLock::try_lock() {
    return state.exchange(1, std::memory_order_acquire) == 0;
}

void SpinLock::unlock() {
    state.store(0, std::memory_order_release);
}

} // namespace Common
