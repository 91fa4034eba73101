/*
 * Estimates the time-stamp counter's frequency by reading it and the real-time clock before and
 * after a 100 ms sleep. One function takes the sample, the other does the integer arithmetic and
 * rounding.
 */
#include "common/rdtsc.h"

#include <chrono>
#include <thread>
#include <time.h>

namespace Common {

namespace {
u64 RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}
} // namespace

u64 Detail::FrequencyFromSample(u64 ticks, u64 ns) {
    constexpr u64 kSecond = 1'000'000'000;
    if (ns == 0) {
        return 0;
    }
    // ticks * 10^9 / ns without overflowing 64 bits.
    const u64 q = ticks / ns;
    // Writing ticks as q * ns + r and 10^9 as a * ns + b keeps the products small: for ns up to
    // 10^9, b * r stays below 10^18.
    const u64 r = ticks % ns;
    u64 a = 0;
    u64 b = kSecond;
    if (ns <= kSecond) {
        a = kSecond / ns;
        b = kSecond % ns;
    }
    const u64 frequency = q * kSecond + a * r + (b * r) / ns;
    const u64 m = frequency % 100'000;
    // A remainder of exactly 50,000 rounds up: 2,999,950,000 becomes 3,000,000,000.
    return m < 50'000 ? frequency - m : frequency - m + 100'000;
}

u64 EstimateRDTSCFrequency() {
    // Warm-up: wake the core and the clock paths; the values are not used.
    (void)FencedRDTSC();
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    (void)FencedRDTSC();

    const u64 t0 = RealtimeNs();
    const u64 c0 = FencedRDTSC();
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    // Same order as the first pair, clock then counter, so the delay between the two reads largely
    // cancels out.
    const u64 t1 = RealtimeNs();
    const u64 c1 = FencedRDTSC();
    return Detail::FrequencyFromSample(c1 - c0, t1 - t0);
}

} // namespace Common
