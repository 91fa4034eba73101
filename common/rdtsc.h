#pragma once

#include <x86intrin.h>

#include "common/types.h"

namespace Common {

// The time-stamp counter, fenced on both sides so it is not reordered with surrounding work.
inline u64 FencedRDTSC() {
    _mm_lfence();
    const u64 ticks = __rdtsc();
    _mm_lfence();
    return ticks;
}

// Measures the counter's frequency over 100 ms of wall-clock time, in Hz rounded to 100 kHz.
u64 EstimateRDTSCFrequency();

namespace Detail {
// Ticks per second from a sample of `ticks` over `ns` nanoseconds (exact 64-bit arithmetic),
// rounded to the nearest multiple of 100 kHz.
u64 FrequencyFromSample(u64 ticks, u64 ns);
} // namespace Detail

} // namespace Common
