/*
 * Picks the frame limit in force and moves FlipPacer's next due time on after each flip.
 */
#include "core/libraries/videoout/pacing.h"

#include <algorithm>

namespace Libraries::VideoOut {

u32 CurrentFrameLimit(bool fps_limit_env, u32 env_limit, u32 hz, s32 settings_limit,
                      s32 engine_fps) {
    if (fps_limit_env) {
        return env_limit;
    }
    const u32 base = hz == 480 ? env_limit : static_cast<u32>(std::max(settings_limit, 0));
    const u32 engine = static_cast<u32>(std::max(engine_fps, 0));
    if (base != 0) {
        return std::min(base, engine);
    }
    return engine < hz ? engine : 0;
}

void FlipPacer::SetLimit(u32 limit_, PaceClock::time_point now) {
    limit = limit_;
    interval = std::chrono::nanoseconds{limit == 0 ? 0u : 1'000'000'000u / limit};
    next_flip_time = now;
}

void FlipPacer::Flipped(PaceClock::time_point t) {
    if (limit != 0) {
        // Steps from the due time rather than from t, so a slightly late flip does not shift the
        // schedule: interval 10 ms, due at 100, flipped at 103, next due at 110.
        next_flip_time = std::max(next_flip_time + interval, t - interval);
    }
}

} // namespace Libraries::VideoOut
