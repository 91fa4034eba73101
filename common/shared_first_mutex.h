#pragma once

#include <condition_variable>
#include <mutex>

#include "common/types.h"

namespace Common {

// Reader-writer mutex whose shared holders wait only for an active writer, never for one that
// is merely waiting: a reader that already holds it elsewhere on the stack cannot be starved.
class SharedFirstMutex {
public:
    void lock_shared() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return !writer; });
        ++readers;
    }
    void unlock_shared() {
        std::scoped_lock lock{mutex};
        if (--readers == 0) {
            cv.notify_all();
        }
    }
    void lock() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return !writer && readers == 0; });
        writer = true;
    }
    void unlock() {
        std::scoped_lock lock{mutex};
        writer = false;
        cv.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    u32 readers = 0; // guarded by mutex
    bool writer = false; // guarded by mutex
};

} // namespace Common
