/*
 * Works out which part of a game image a 16:9 movie covers, from the time of the last movie
 * picture.
 */
#include "video_core/renderer_vulkan/present/vk_movie_bars.h"

#include <chrono>
#include <cmath>

namespace Vulkan::MovieBars {

CutsceneState& Cutscenes() {
    static CutsceneState state;
    return state;
}

i64 NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Picture Compute(u32 game_width, u32 game_height, i64 now_ms, i64 movie_clock) {
    if (movie_clock == NoMovie || now_ms - movie_clock > 250 || game_width == 0 ||
        game_height == 0) {
        return Whole;
    }
    constexpr f32 Wide = 16.0f / 9.0f;
    const f32 aspect = static_cast<f32>(game_width) / static_cast<f32>(game_height);
    if (std::abs(aspect / Wide - 1.0f) < 0.01f) {
        return Whole;
    }
    if (aspect > Wide) {
        // Half of the uncovered width goes to each side: at 2560x1080, Wide / aspect is 0.75, so
        // the picture runs from x 0.125 to 0.875.
        const f32 x0 = (1.0f - Wide / aspect) * 0.5f;
        return {x0, 0.0f, 1.0f - x0, 1.0f};
    }
    const f32 y0 = (1.0f - aspect / Wide) * 0.5f;
    return {0.0f, y0, 1.0f, 1.0f - y0};
}

} // namespace Vulkan::MovieBars
