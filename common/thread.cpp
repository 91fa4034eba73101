// Linux threads: names, scheduling and sleeping.
#include "common/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>

#include "common/logging/log.h"

namespace Common {

namespace {
// Linux keeps 16 bytes of a thread name, the terminator included.
constexpr std::size_t kMaxThreadName = 15;

// Clamps a negative duration to zero, because nanosleep rejects negative fields, then splits it:
// 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
timespec ToTimespec(std::chrono::nanoseconds duration) {
    const auto count = std::max<s64>(duration.count(), 0);
    return timespec{static_cast<time_t>(count / 1'000'000'000),
                    static_cast<long>(count % 1'000'000'000)};
}
} // namespace

u32 UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    // Reached when the affinity mask cannot be read. hardware_concurrency may answer 0, hence the
    // floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

void SetCurrentThreadName(const char* name) {
    // Zero-filled with one byte to spare, so strncpy cannot leave it unterminated. The cut is
    // needed because pthread_setname_np refuses an overlong name instead of shortening it.
    char truncated[kMaxThreadName + 1]{};
    std::strncpy(truncated, name, kMaxThreadName);
    pthread_setname_np(pthread_self(), truncated);
}

void SetThreadName(std::thread::native_handle_type /*thread*/, const char* /*name*/) {}

std::string GetCurrentThreadName() {
    char name[256]{};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) {
        return "<unknown name>";
    }
    return name;
}

int Detail::NormalPriority(ThreadPriority priority, int min, int max) {
    const u32 level = std::max(static_cast<u32>(priority) + 1, 4u);
    if (max > min) {
        return min + static_cast<int>(static_cast<u32>(max - min) * level / 4);
    }
    return min - static_cast<int>(static_cast<u32>(min - max) * level / 4);
}

// On Linux SCHED_OTHER has 0 as both its lowest and highest priority, so NormalPriority returns 0
// for every level here. The call also puts a real-time thread back under the normal policy.
void SetCurrentThreadPriority(ThreadPriority priority) {
    const int min = sched_get_priority_min(SCHED_OTHER);
    const int max = sched_get_priority_max(SCHED_OTHER);
    sched_param param{};
    param.sched_priority = Detail::NormalPriority(priority, min, max);
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void SetCurrentThreadRealtime(std::chrono::nanoseconds period) {
    // No period-based policy here: the lowest real-time priority already runs ahead of every
    // normal thread, and leaves room for the system's own real-time work.
    int error = 0;
    for (const int policy : {SCHED_FIFO, SCHED_RR}) {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(policy);
        // The error code is the return value, not errno. The log shows the code of the last policy
        // tried.
        error = pthread_setschedparam(pthread_self(), policy, &param);
        if (error == 0) {
            return;
        }
    }
    LOG_ERROR(Common, "Could not set thread to real-time with period {} ns: {}", period.count(),
              error);
}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible) {
    timespec request = ToTimespec(duration);
    timespec left{};
    bool completed = true;
    while (nanosleep(&request, &left) != 0) {
        if (errno != EINTR) {
            left = {};
            break;
        }
        if (interruptible) {
            completed = false;
            break;
        }
        // Sleeping only the unslept part keeps a signal from restarting the whole duration.
        request = left;
    }
    if (completed) {
        left = {};
    }
    if (remaining) {
        *remaining = std::chrono::seconds{left.tv_sec} + std::chrono::nanoseconds{left.tv_nsec};
    }
    return completed;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target_interval_)
    : target_interval{target_interval_} {}

// Call Start before the work and End after it. With a 16 ms target, 10 ms of work books +6 ms; if
// the next Start takes 6.2 ms to sleep that off, the balance is -0.2 ms, and another 10 ms of work
// brings it to 5.8 ms.
void AccurateTimer::Start() {
    const auto begin = std::chrono::steady_clock::now();
    if (total_wait.count() > 0) {
        AccurateSleep(total_wait);
    }
    // Taken after the sleep, so End measures only the work, and the time really slept is deducted
    // rather than the time requested.
    start_time = std::chrono::steady_clock::now();
    total_wait -= std::chrono::duration_cast<std::chrono::nanoseconds>(start_time - begin);
}

void AccurateTimer::End() {
    const auto now = std::chrono::steady_clock::now();
    total_wait +=
        target_interval - std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_time);
}

} // namespace Common
