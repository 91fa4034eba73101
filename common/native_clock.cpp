/*
 * Turns time-stamp counter ticks into time with one multiplication per query instead of a
 * division. The constructor measures the frequency once and derives a fixed-point factor per unit;
 * the getters scale the ticks elapsed since the caller's base.
 */
#include "common/native_clock.h"

#include "common/rdtsc.h"

namespace Common {

namespace {
// 2^64 * unit / frequency: the multiplier whose high product half converts ticks to the unit.
u64 Factor(u64 unit, u64 frequency) {
    // The quotient fits 64 bits only while frequency exceeds unit. At 2 GHz the nanosecond factor
    // is 2^63, so 10 ticks give 5 ns.
    return static_cast<u64>((static_cast<unsigned __int128>(unit) << 64) / frequency);
}

u64 MultiplyHigh(u64 a, u64 b) {
    return static_cast<u64>((static_cast<unsigned __int128>(a) * b) >> 64);
}
} // namespace

// The factors read frequency, which is set before them because the class declares it first.
NativeClock::NativeClock()
    : frequency{EstimateRDTSCFrequency()}, ns_factor{Factor(1'000'000'000, frequency)},
      us_factor{Factor(1'000'000, frequency)}, ms_factor{Factor(1'000, frequency)} {}

u64 NativeClock::GetTimeNS(u64 base) const {
    return MultiplyHigh(GetUptime() - base, ns_factor);
}

u64 NativeClock::GetTimeUS(u64 base) const {
    return MultiplyHigh(GetUptime() - base, us_factor);
}

u64 NativeClock::GetTimeMS(u64 base) const {
    return MultiplyHigh(GetUptime() - base, ms_factor);
}

u64 NativeClock::GetUptime() const {
    return FencedRDTSC();
}

} // namespace Common
