#include "runtime/core/sync_common.h"

#include <cerrno>

#include "runtime/core/stop.h"

int guest_sync_error(int host_error, const char* stop_prefix) {
    switch (host_error) {
    case 0:
        return 0;
    case EPERM:
    case EDEADLK:
    case ENOMEM:
    case EBUSY:
    case EINVAL:
    case EAGAIN:
    case ETIMEDOUT:
        return static_cast<int>(runtime_guest_errno(static_cast<u32>(host_error)));
    default:
        runtime_stop(21, "%s %d\n", stop_prefix, host_error);
    }
}

timespec deadline_after(u64 microseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += static_cast<time_t>(microseconds / 1000000);
    now.tv_nsec += static_cast<long>((microseconds % 1000000) * 1000);
    if (now.tv_nsec >= 1000000000) {
        now.tv_nsec -= 1000000000;
        ++now.tv_sec;
    }
    return now;
}

u64 micros_left(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const s64 left = (static_cast<s64>(deadline.tv_sec) - now.tv_sec) * 1000000 +
                     (static_cast<s64>(deadline.tv_nsec) - now.tv_nsec) / 1000;
    return left > 0 ? static_cast<u64>(left) : 0;
}

bool nap_before(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const s64 left = (static_cast<s64>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                     (static_cast<s64>(deadline.tv_nsec) - now.tv_nsec);
    if (left <= 0) {
        return false;
    }
    const timespec nap{0, static_cast<long>(left < 100000 ? left : 100000)};
    nanosleep(&nap, nullptr);
    return true;
}
