#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Libraries::GnmDriver {

// Keeps the game at most one frame ahead of the GPU: the end of a frame that found the GPU busy
// locks the gate, the next idle signal that finds the GPU idle opens it, and submissions wait
// while it is locked. The idle signal's handler takes only the gate's own mutex, so the GPU
// never waits for a submitter.
class SubmissionGate {
public:
    void WaitWhileLocked();
    void Lock();
    // The GPU's idle signal opens the gate only if `gpu_idle` holds, asked under the gate's
    // mutex: the signal of a pass that ended before the frame's last buffer was queued may come
    // after that frame's Lock.
    template <typename IdleTest>
    void OpenIfIdle(IdleTest&& gpu_idle) {
        std::scoped_lock lock{m_wait_idle};
        if (gpu_idle()) {
            submission_lock = false;
            cv_lock.notify_all();
        }
    }
    // Without a lock: the game polls it.
    bool Locked() const {
        return submission_lock.load();
    }

private:
    std::mutex m_wait_idle;
    std::condition_variable cv_lock;
    // Changed only under m_wait_idle.
    std::atomic<bool> submission_lock{false};
};

} // namespace Libraries::GnmDriver
