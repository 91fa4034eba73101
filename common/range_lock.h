#pragma once

namespace Common {

// Tries [first, last) in ascending order without waiting. Returns last when every lock was
// taken; otherwise releases the ones it took and returns the busy one.
template <typename It>
It TryLockRange(It first, It last) {
    for (It it = first; it != last; ++it) {
        if (!it->try_lock()) {
            for (It held = first; held != it; ++held) {
                held->unlock();
            }
            return it;
        }
    }
    return last;
}

template <typename It>
void UnlockRange(It first, It last) {
    for (It it = first; it != last; ++it) {
        it->unlock();
    }
}

// Acquires every lock of [first, last). It never waits on one lock while holding another of
// the range, so two threads locking overlapping ranges cannot deadlock each other.
template <typename It>
void LockRange(It first, It last) {
    if (first == last) {
        return;
    }
    for (;;) {
        first->lock();
        It busy = TryLockRange(first + 1, last);
        if (busy == last) {
            return;
        }
        first->unlock();
        for (;;) {
            LockRange(busy, last);
            if (!first->try_lock()) {
                UnlockRange(busy, last);
                break; // wait on first again
            }
            const It next = TryLockRange(first + 1, busy);
            if (next == busy) {
                return;
            }
            first->unlock();
            UnlockRange(busy, last);
            busy = next;
        }
    }
}

// Holds [first, last) for its lifetime.
template <typename It>
class RangeLockGuard {
public:
    RangeLockGuard(It first_, It last_) : first{first_}, last{last_} {
        LockRange(first, last);
    }
    ~RangeLockGuard() {
        UnlockRange(first, last);
    }

    RangeLockGuard(const RangeLockGuard&) = delete;
    RangeLockGuard& operator=(const RangeLockGuard&) = delete;

private:
    It first;
    It last;
};

} // namespace Common
