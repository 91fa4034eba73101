#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "common/types.h"

namespace Common {

enum class ThreadPriority : u32 {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

// Names the calling thread; names longer than the platform's 15 bytes keep their prefix.
void SetCurrentThreadName(const char* name);
// Naming another thread is not supported on this platform; does nothing.
void SetThreadName(std::thread::native_handle_type thread, const char* name);
// "<unknown name>" when the name cannot be read.
std::string GetCurrentThreadName();

void SetCurrentThreadPriority(ThreadPriority priority);

// The processors this process may run on (its affinity mask, as `taskset` sets it), at least 1;
// pools are sized from this, not from the machine's count.
u32 UsableCores();

// Runs the calling thread under a real-time policy; when the system refuses, logs and keeps the
// thread's policy.
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

// Sleeps for the whole duration, resuming after signals unless `interruptible`. Returns false only
// when a signal ended an interruptible sleep early; `remaining` receives the time left.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining = nullptr,
                   bool interruptible = false);

// Paces a loop to a period: Start sleeps off the time the last interval left over, End books
// what this interval took. Overruns and oversleeps are paid back by later intervals.
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds target_interval);

    void Start();
    void End();

    // Time owed to the schedule: positive when the next Start will sleep.
    [[nodiscard]] std::chrono::nanoseconds Balance() const {
        return total_wait;
    }

private:
    std::chrono::nanoseconds target_interval{};
    std::chrono::nanoseconds total_wait{};
    std::chrono::steady_clock::time_point start_time{};
};

namespace Detail {
// The normal-policy priority for a level, given the policy's lowest and highest priority.
int NormalPriority(ThreadPriority priority, int min, int max);
} // namespace Detail

} // namespace Common
