#pragma once

#include "common/types.h"

namespace Common {

// Time from the time-stamp counter, without a system call. Construction measures the counter's
// frequency (about 100 ms).
class NativeClock {
public:
    NativeClock();

    [[nodiscard]] u64 GetTscFrequency() const {
        return frequency;
    }
    // Time since the counter value `base`.
    [[nodiscard]] u64 GetTimeNS(u64 base) const;
    [[nodiscard]] u64 GetTimeUS(u64 base) const;
    [[nodiscard]] u64 GetTimeMS(u64 base) const;
    // The current counter value.
    [[nodiscard]] u64 GetUptime() const;

private:
    u64 frequency;
    u64 ns_factor;
    u64 us_factor;
    u64 ms_factor;
};

} // namespace Common
