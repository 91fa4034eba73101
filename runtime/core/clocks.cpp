/*
 * Answers the game's requests for time and sleep from the host's clocks. Reads go through a table
 * from guest clock ids to host clocks, while process time and the tick counters count from one
 * monotonic start taken when the program loads. Results are built in locals and then copied to the
 * game's pointer with a checked store. Failures leave in two forms: the posix-style calls set the
 * guest errno and return -1, the kernel-style ones return the code itself. Some entry points also
 * report their caller to an optional trace.
 */
#include "runtime/core/clocks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/guest_pointer.h"
#include "runtime/core/kernel.h"
#include "runtime/core/stop.h"
#include "runtime/core/thread.h"

#include "common/switches.h"

namespace clocks {
namespace {

timespec remember_start() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}
// Set during static initialisation and constant afterwards, so threads read it without a lock. A
// static initialiser that ran earlier would still see zeros here.
const timespec process_start = remember_start();

s64 nanoseconds_since_start() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Signed arithmetic matters because the nanosecond part can be negative: from 5.9 s to 7.1 s
    // gives 2 * 1000000000 - 800000000 = 1200000000.
    return (static_cast<s64>(now.tv_sec) - process_start.tv_sec) * 1000000000 +
           (static_cast<s64>(now.tv_nsec) - process_start.tv_nsec);
}

u64 microseconds_since_start() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>((static_cast<s64>(now.tv_sec) - process_start.tv_sec) * 1000000 +
                            (static_cast<s64>(now.tv_nsec) - process_start.tv_nsec) / 1000);
}

// Host clock of each guest clock id; -1 for the ids the guest may not use.
constexpr clockid_t kNoClock = -1;
// Indexed by guest id, so the order is the mapping: ids 1, 3 and 6 are refused, 13 reads the
// real-time clock and 14 the calling thread's CPU time.
constexpr clockid_t kClocks[20] = {
    CLOCK_REALTIME,  kNoClock,        CLOCK_PROCESS_CPUTIME_ID, kNoClock,        CLOCK_MONOTONIC,
    CLOCK_MONOTONIC, kNoClock,        CLOCK_MONOTONIC,          CLOCK_MONOTONIC, CLOCK_REALTIME,
    CLOCK_REALTIME,  CLOCK_MONOTONIC, CLOCK_MONOTONIC,          CLOCK_REALTIME,  CLOCK_THREAD_CPUTIME_ID,
    CLOCK_PROCESS_CPUTIME_ID, CLOCK_MONOTONIC, CLOCK_MONOTONIC, CLOCK_MONOTONIC, CLOCK_MONOTONIC,
};

clockid_t host_clock(s32 clock) {
    return clock < 0 || clock >= 20 ? kNoClock : kClocks[clock];
}

// Time trace: which places in the game's code ask for the time.
struct TimeSite {
    // Kept as a bare pointer, so it must outlive the table; the callers pass string literals.
    const char* name;
    u64 caller;
    u64 calls;
    // What the caller passed on its latest call: the clock id for a clock read, the microseconds
    // for a sleep, otherwise 0.
    u64 last;
};
// -1 until the switch has been read, then 0 or 1, so later calls cost one relaxed load when
// tracing is off.
std::atomic<int> time_trace{-1};
TimeSite time_sites[96];
std::size_t time_site_count = 0;
u64 time_calls = 0;
std::atomic<bool> time_note_lock{false}; // guards the trace table

// Must get the return address from the entry point itself; taken in here, it would name a place in
// the runtime instead of the game. A site is one pair of caller and name.
void time_note(const char* name, void* caller_address, u64 value) {
    int trace = time_trace.load(std::memory_order_relaxed);
    if (trace < 0) {
        trace = Common::Switches::Flag("VELMORA_TIME_TRACE") ? 1 : 0;
        time_trace.store(trace, std::memory_order_relaxed);
    }
    if (trace == 0) {
        return;
    }
    const u64 caller = reinterpret_cast<u64>(caller_address);
    // Spins until the holder stores false. The report below prints while holding the lock, so
    // other traced calls wait for it.
    while (time_note_lock.exchange(true, std::memory_order_acquire)) {
    }
    TimeSite* site = nullptr;
    for (std::size_t i = 0; i < time_site_count; ++i) {
        if (time_sites[i].caller == caller && std::strcmp(time_sites[i].name, name) == 0) {
            site = &time_sites[i];
            break;
        }
    }
    // Once 96 sites are known, a new one gets no entry, but its calls still count towards the
    // total.
    if (site == nullptr && time_site_count < 96) {
        site = &time_sites[time_site_count++];
        *site = TimeSite{name, caller, 0, 0};
    }
    if (site != nullptr) {
        ++site->calls;
        site->last = value;
    }
    if (++time_calls % 200000 == 0) {
        std::printf("Time trace (%llu calls):\n", static_cast<unsigned long long>(time_calls));
        for (std::size_t i = 0; i < time_site_count; ++i) {
            const TimeSite& s = time_sites[i];
            // Sites with 200 calls or fewer stay out of the report.
            if (s.calls > 200) {
                std::printf("Time trace:   %-24s from %#llx x%llu last=%llu\n", s.name,
                            static_cast<unsigned long long>(s.caller), static_cast<unsigned long long>(s.calls),
                            static_cast<unsigned long long>(s.last));
            }
        }
        for (std::size_t i = 0; i < time_site_count; ++i) {
            const TimeSite& s = time_sites[i];
            if (s.calls > 200) {
                // The 64 bytes start 40 before the return address, so they show the code leading
                // to the call and the 24 bytes after it.
                const auto* bytes = reinterpret_cast<const u8*>(s.caller - 40);
                std::printf("Time trace: bytes %#llx:", static_cast<unsigned long long>(s.caller - 40));
                for (int b = 0; b < 64; ++b) {
                    std::printf(" %02x", bytes[b]);
                }
                std::printf("\n");
            }
        }
        std::fflush(stdout);
    }
    time_note_lock.store(false, std::memory_order_release);
}

void sleep_for(u64 seconds, u64 nanoseconds) {
    // A sleep of zero is counted as a yield and still goes on to nanosleep.
    if (seconds == 0 && nanoseconds == 0) {
        runtime_thread_count_yield(1);
    }
    timespec request{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
    timespec remaining{};
    // A signal interrupts nanosleep; continuing with the remainder keeps it from shortening the
    // game's sleep.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

void fill_zone(struct timezone* zone) {
    const s64 offset = local_offset_at(static_cast<s64>(std::time(nullptr)));
    // The offset is seconds east of UTC while the field wants minutes west: 7200 becomes -120.
    // Daylight saving is already part of the offset, and tz_dsttime stays 0.
    zone->tz_minuteswest = static_cast<int>(-(offset / 60));
    zone->tz_dsttime = 0;
}

} // namespace

// Seconds east of UTC in the host's time zone at that moment, so the answer can differ between
// summer and winter; 0 when the conversion fails.
s64 local_offset_at(s64 unix_seconds) {
    const time_t at = static_cast<time_t>(unix_seconds);
    tm local{};
    if (localtime_r(&at, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

// Returns 0 or a host errno, which callers translate for the guest. A null `out` gives EINVAL, a
// non-null pointer that cannot be written EFAULT, and an unusable clock is reported before a bad
// pointer.
int clock_read(s32 clock, timespec* out) {
    const clockid_t host = host_clock(clock);
    if (out == nullptr || host == kNoClock) {
        return EINVAL;
    }
    if (!guest_writes(out)) {
        return EFAULT;
    }
    timespec now{};
    if (clock_gettime(host, &now) != 0) {
        return errno;
    }
    // Guest clock 13 shows whole seconds only: 12.75 s is read as 12 s.
    if (clock == 13) {
        now.tv_nsec = 0;
    }
    return guest_put(out, now) ? 0 : EFAULT;
}

s32 kernel_clock_gettime(s32 clock, timespec* out) {
    time_note("sceKernelClockGettime", __builtin_return_address(0), static_cast<u64>(clock));
    const int error = clock_read(clock, out);
    // Success takes the same way as failure, so both conversions also see 0.
    return kernel_code(static_cast<int>(runtime_guest_errno(static_cast<u32>(error))));
}

s32 posix_clock_gettime(s32 clock, timespec* out) {
    const int error = clock_read(clock, out);
    if (error != 0) {
        *runtime_errno() = static_cast<int>(runtime_guest_errno(static_cast<u32>(error)));
        return -1;
    }
    return 0;
}

s32 posix_clock_getres(s32 clock, timespec* out) {
    const clockid_t host = host_clock(clock);
    if (host == kNoClock) {
        *runtime_errno() = 22;
        return -1;
    }
    // Unlike in clock_read, a null `out` is accepted: the call then only tests whether the clock
    // exists.
    if (!guest_writable_or_null(out)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    timespec resolution{};
    if (clock_getres(host, &resolution) != 0) {
        *runtime_errno() = static_cast<int>(runtime_guest_errno(static_cast<u32>(errno)));
        return -1;
    }
    if (out != nullptr && !guest_put(out, resolution)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    return 0;
}

u64 process_time() {
    time_note("sceKernelGetProcessTime", __builtin_return_address(0), 0);
    return microseconds_since_start();
}

// Nanoseconds, which must stay in step with process_time_frequency: counter divided by frequency
// gives seconds.
u64 process_time_counter() {
    return static_cast<u64>(nanoseconds_since_start());
}

u64 process_time_frequency() {
    return 1000000000;
}

u64 read_tsc() {
    time_note("sceKernelReadTsc", __builtin_return_address(0), 0);
    return static_cast<u64>(nanoseconds_since_start());
}

u64 tsc_frequency() {
    return 1000000000;
}

s32 kernel_usleep(u32 microseconds) {
    time_note("sceKernelUsleep", __builtin_return_address(0), microseconds);
    // Widened before multiplying, since the product outgrows 32 bits from 4294968 microseconds on.
    // 2500000 gives 2 s and 2500000000 % 1000000000 = 500000000 ns.
    sleep_for(microseconds / 1000000, (static_cast<u64>(microseconds) * 1000) % 1000000000);
    return 0;
}

s32 posix_usleep(u32 microseconds) {
    sleep_for(microseconds / 1000000, (static_cast<u64>(microseconds) * 1000) % 1000000000);
    return 0;
}

s32 posix_sleep(u32 seconds) {
    sleep_for(seconds, 0);
    return 0;
}

s32 posix_nanosleep(const timespec* request, timespec* remaining) {
    if (!guest_readable_or_null(request) || !guest_writable_or_null(remaining)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    timespec wanted{};
    // Copied once, so the values checked are the values slept, even if another game thread changes
    // the request meanwhile.
    if (request != nullptr && !guest_get(request, &wanted)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    // A null request passes the pointer check above and ends here as 22 (EINVAL), not as a fault.
    if (request == nullptr || wanted.tv_nsec > 999999999 || wanted.tv_nsec < 0 || wanted.tv_sec < 0) {
        *runtime_errno() = 22;
        return -1;
    }
    sleep_for(static_cast<u64>(wanted.tv_sec), static_cast<u64>(wanted.tv_nsec));
    // sleep_for resumes after signals, so nothing is left over to report.
    if (remaining != nullptr && !guest_put(remaining, timespec{0, 0})) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    return 0;
}

s32 kernel_nanosleep(const timespec* request, timespec* remaining) {
    if (posix_nanosleep(request, remaining) != 0) {
        // Reuses the guest errno that posix_nanosleep has just set, which therefore stays set as
        // well.
        return kernel_code(*runtime_errno());
    }
    return 0;
}

s32 kernel_gettimezone(struct timezone* zone) {
    if (zone == nullptr) {
        // EINVAL as a kernel code: 0x16 is 22, in the form that kGuestFaultCode has for 14.
        return static_cast<s32>(0x80020016);
    }
    if (!guest_writes(zone)) {
        return kGuestFaultCode;
    }
    struct timezone here{};
    fill_zone(&here);
    return guest_put(zone, here) ? 0 : kGuestFaultCode;
}

s32 posix_gettimeofday(timeval* now, struct timezone* zone) {
    // Both pointers are checked before either is written, so a bad zone found here leaves `now`
    // untouched.
    if (!guest_writable_or_null(now) || !guest_writable_or_null(zone)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    timeval host_now{};
    struct timezone here{};
    gettimeofday(&host_now, nullptr);
    fill_zone(&here);
    if ((now != nullptr && !guest_put(now, host_now)) || (zone != nullptr && !guest_put(zone, here))) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    return 0;
}

s32 kernel_gettimeofday(timeval* now) {
    if (now == nullptr) {
        return static_cast<s32>(0x80020016);
    }
    if (!guest_writes(now)) {
        return kGuestFaultCode;
    }
    timeval host_now{};
    gettimeofday(&host_now, nullptr);
    return guest_put(now, host_now) ? 0 : kGuestFaultCode;
}

// Differs from posix_gettimeofday in that the zone is the one the host call fills in, not one
// derived from the local offset, and a host failure stops the runtime.
s32 guest_gettimeofday(timeval* now, struct timezone* zone) {
    if (!guest_writable_or_null(now) || !guest_writable_or_null(zone)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    timeval host_now{};
    struct timezone host_zone{};
    if (gettimeofday(&host_now, &host_zone) != 0) {
        runtime_stop(21, "STOP: host gettimeofday failed: %s\n", std::strerror(errno));
    }
    if ((now != nullptr && !guest_put(now, host_now)) || (zone != nullptr && !guest_put(zone, host_zone))) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    return 0;
}

s64 posix_time(s64* out) {
    if (!guest_writable_or_null(out)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    const s64 now = static_cast<s64>(std::time(nullptr));
    if (out != nullptr && !guest_put(out, now)) {
        *runtime_errno() = kGuestFault;
        return -1;
    }
    return now;
}

// Takes a host clock id, not a guest one, and returns the error number directly instead of setting
// the guest errno.
int compat_clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec*) {
    if (request == nullptr) {
        return 0;
    }
    s64 nanoseconds = static_cast<s64>(request->tv_sec) * 1000000000 + request->tv_nsec;
    // Bit 0 of `flags` makes the request a point in time on `clock`. The wait is what remains
    // until then: a deadline of 10.2 s at 9.5 s leaves 700000000 ns, and one already past returns
    // 0 at once.
    if (flags & 1) {
        timespec now{};
        clock_gettime(clock, &now);
        nanoseconds -= static_cast<s64>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    if (nanoseconds <= 0) {
        return 0;
    }
    const timespec pause{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    return nanosleep(&pause, nullptr) == 0 ? 0 : errno;
}

} // namespace clocks

extern "C" {

u64 runtime_process_time_us() {
    // Notes the caller here instead of calling clocks::process_time, whose return address would
    // lie in this function.
    clocks::time_note("sceKernelGetProcessTime", __builtin_return_address(0), 0);
    return clocks::microseconds_since_start();
}

u64 runtime_process_time_counter() {
    return static_cast<u64>(clocks::nanoseconds_since_start());
}

u64 runtime_read_tsc() {
    clocks::time_note("sceKernelReadTsc", __builtin_return_address(0), 0);
    return static_cast<u64>(clocks::nanoseconds_since_start());
}

u64 runtime_tsc_frequency() {
    return 1000000000;
}

// Matches the full import string exactly; null tells the caller that the name is not provided
// here.
void* runtime_time_resolve(const char* import) {
    if (std::strcmp(import, "n88vx3C5nW8#libkernel") == 0) {
        return reinterpret_cast<void*>(&clocks::guest_gettimeofday);
    }
    return nullptr;
}

} // extern "C"
