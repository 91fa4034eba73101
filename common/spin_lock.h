#pragma once

#include <atomic>

#include "common/types.h"

namespace Common {

// A one-byte lock that never sleeps; for short critical sections only.
class SpinLock {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::atomic<u8> state{0};
};

} // namespace Common
