#pragma once

#include <ctime>
#include <sys/time.h>

#include "common/types.h"

// The guest's timespec, timeval and timezone share the host's x86-64 layouts.
static_assert(sizeof(timespec) == 16 && sizeof(timeval) == 16);

namespace clocks {
s32 kernel_clock_gettime(s32 clock, timespec* out);
s32 posix_clock_gettime(s32 clock, timespec* out);
s32 posix_clock_getres(s32 clock, timespec* out);
u64 process_time();
u64 process_time_counter();
u64 process_time_frequency();
u64 read_tsc();
u64 tsc_frequency();
s32 kernel_usleep(u32 microseconds);
s32 posix_usleep(u32 microseconds);
s32 posix_sleep(u32 seconds);
s32 posix_nanosleep(const timespec* request, timespec* remaining);
s32 kernel_nanosleep(const timespec* request, timespec* remaining);
s32 kernel_gettimezone(struct timezone* zone);
s32 posix_gettimeofday(timeval* now, struct timezone* zone);
s32 kernel_gettimeofday(timeval* now);
s32 guest_gettimeofday(timeval* now, struct timezone* zone);
s64 posix_time(s64* out);

// Reads guest clock `clock`; 0 or a host errno value.
int clock_read(s32 clock, timespec* out);
// Host-side sleep on a host clock, absolute with flag bit 0; 0 or the host errno.
int compat_clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining);
// Seconds east of UTC in force at the given Unix time.
s64 local_offset_at(s64 unix_seconds);
} // namespace clocks

extern "C" {
u64 runtime_process_time_us();
u64 runtime_process_time_counter();
u64 runtime_read_tsc();
u64 runtime_tsc_frequency();
void* runtime_time_resolve(const char* import);
}
