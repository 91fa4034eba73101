#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Libraries::GnmDriver {

// Keeps the game at most one frame ahead of the GPU: the end of a frame that found the GPU busy
// locks the gate, the GPU's next idle signal opens it, and submissions wait while it is locked.
// The idle signal's handler takes only the gate's own mutex, so the GPU never waits for a
// submitter.
class SubmissionGate {
public:
    void WaitWhileLocked();
    void Lock();
    void Open();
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
