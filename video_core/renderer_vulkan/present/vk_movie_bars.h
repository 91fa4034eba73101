#pragma once

#include <array>
#include <atomic>
#include <limits>

#include "common/types.h"

namespace Vulkan::MovieBars {

// A picture rectangle in texture coordinates of the frame: x0, y0, x1, y1.
using Picture = std::array<f32, 4>;

inline constexpr Picture Whole{0.0f, 0.0f, 1.0f, 1.0f};
inline constexpr i64 NoMovie = std::numeric_limits<i64>::min();

struct CutsceneState {
    // Steady-clock milliseconds of the last decoded movie picture; NoMovie before the first.
    std::atomic<i64> clock{NoMovie};
};

CutsceneState& Cutscenes();

// Steady-clock milliseconds now.
i64 NowMs();

// The part of a game image of width x height that a 16:9 movie shown in the last 250 ms
// covers; Whole when no movie plays or the image is 16:9.
Picture Compute(u32 game_width, u32 game_height, i64 now_ms, i64 movie_clock);

} // namespace Vulkan::MovieBars
