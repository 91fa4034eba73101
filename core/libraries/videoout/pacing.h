#pragma once

#include <chrono>

#include "common/types.h"

namespace Libraries::VideoOut {

using PaceClock = std::chrono::steady_clock;

// The frame limit in force (0: none). A limit set in the environment wins; otherwise the
// player's limit (the environment's display-following one at 480 Hz) capped by the engine's
// rate, and without any, the engine's rate when it is below the vblank frequency.
u32 CurrentFrameLimit(bool fps_limit_env, u32 env_limit, u32 hz, s32 settings_limit,
                      s32 engine_fps);

// When flips may be performed: at vblank ticks whose count is a multiple of the flip rate plus
// one and, while a frame limit is in force, no earlier than one frame interval after the last.
class FlipPacer {
public:
    // Restarts the pacing from now.
    void SetLimit(u32 limit, PaceClock::time_point now);

    u32 Limit() const {
        return limit;
    }
    PaceClock::time_point NextFlipTime() const {
        return next_flip_time;
    }

    // Whether the frame limit lets a flip be performed at t.
    bool Due(PaceClock::time_point t) const {
        return limit == 0 || t >= next_flip_time;
    }
    // Whether a queued flip is performed at the vblank tick with this count; flip_rate >= 0.
    bool DueAtTick(PaceClock::time_point t, u64 vblank_count, s32 flip_rate) const {
        return Due(t) && vblank_count % (static_cast<u64>(flip_rate) + 1) == 0;
    }
    // A flip performed at t: the next one is due an interval later, but never lags more than
    // one interval behind t.
    void Flipped(PaceClock::time_point t);

private:
    u32 limit = 0;
    std::chrono::nanoseconds interval{0};
    PaceClock::time_point next_flip_time{};
};

} // namespace Libraries::VideoOut
