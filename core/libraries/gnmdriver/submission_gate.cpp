/*
 * Puts submitters to sleep on a condition variable until the gate's flag clears, and sets that
 * flag under the same mutex.
 */
#include "core/libraries/gnmdriver/submission_gate.h"

namespace Libraries::GnmDriver {

void SubmissionGate::WaitWhileLocked() {
    std::unique_lock lock{m_wait_idle};
    cv_lock.wait(lock, [this] { return !submission_lock.load(); });
}

void SubmissionGate::Lock() {
    std::scoped_lock lock{m_wait_idle};
    submission_lock = true;
}

} // namespace Libraries::GnmDriver
