/*
 * Checks how the frame limit is chosen and how flips are spaced under it. The settings tests turn
 * environment strings into a vblank rate and a limit, CurrentFrameLimit combines that limit with
 * the player's and the engine's, and FlipPacer decides when a flip is due. Time is passed in as
 * time points, so nothing sleeps.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/emulator_settings.h"
#include "core/libraries/videoout/pacing.h"

namespace {

using namespace Libraries::VideoOut;
using std::chrono::milliseconds;

// Counts calls of the display callbacks. It is global because the callbacks are plain function
// pointers without state, so each row sets it back to 0.
u32 display_asks = 0;
u32 Display144() {
    ++display_asks;
    return 144;
}
u32 Display90() {
    ++display_asks;
    return 90;
}

TEST(VideoOutPacingSettings, VblankFrequencyFromTheEnvironment) {
    struct Case {
        const char* value;
        u32 hz;
    };
    // A positive number is taken as it stands, an unset variable gives 60, and zero, a negative
    // number or text that is no number gives 480.
    const Case cases[] = {
        {nullptr, 60}, {"0", 480}, {"-5", 480}, {"abc", 480}, {"144", 144}, {"", 480},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EmulatorSettingsImpl::VblankFrequencyOf(c.value), c.hz)
            << (c.value ? c.value : "unset");
    }
}

TEST(VideoOutPacingSettings, FrameLimitFromTheEnvironment) {
    struct Case {
        const char* fps_limit;
        const char* vblank_hz;
        u32 (*display)();
        u32 limit;
        bool display_asked;
    };
    // A limit of 0 or more wins and the display is not asked; -1 acts like an unset one. Then the
    // display is asked only if the vblank value falls back to 480, and its rate is capped: 144
    // becomes 120, while 90 stays.
    const Case cases[] = {
        {nullptr, nullptr, Display144, 0, false},
        {"0", "0", Display144, 0, false},
        {"75", "0", Display144, 75, false},
        {"-1", nullptr, Display144, 0, false},
        {"-1", "0", Display144, 120, true},
        {nullptr, "abc", Display90, 90, true},
        {nullptr, "60", Display144, 0, false},
    };
    for (const Case& c : cases) {
        display_asks = 0;
        EXPECT_EQ(EmulatorSettingsImpl::FrameLimitOf(c.fps_limit, c.vblank_hz, c.display), c.limit)
            << (c.fps_limit ? c.fps_limit : "unset") << " " << (c.vblank_hz ? c.vblank_hz : "unset");
        EXPECT_EQ(display_asks != 0, c.display_asked);
    }
}

TEST(VideoOutPacing, CurrentFrameLimit) {
    struct Case {
        const char* name;
        bool env_set;
        u32 env_limit;
        u32 hz;
        s32 settings_limit;
        s32 engine;
        u32 limit;
    };
    // A limit set in the environment beats the rest, even when it is 0. Otherwise the smallest
    // limit counts, and an engine rate equal to the vblank rate adds none.
    const Case cases[] = {
        {"environment 0 bypasses the engine rate", true, 0, 60, 0, 30, 0},
        {"environment limit", true, 75, 60, 30, 30, 75},
        {"display-following at 480 Hz, capped by the engine", false, 120, 480, 0, 60, 60},
        {"no limit, engine at the vblank rate", false, 0, 60, 0, 60, 0},
        {"no limit, slower engine", false, 0, 60, 0, 30, 30},
        {"player limit", false, 0, 60, 45, 60, 45},
        {"player limit above the engine", false, 0, 60, 45, 30, 30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CurrentFrameLimit(c.env_set, c.env_limit, c.hz, c.settings_limit, c.engine),
                  c.limit)
            << c.name;
    }
}

// Flip times, in ms after start, of `count` flips that are all queued at `queued_at` (ms), under
// a pacer whose last flip was at 0.
std::vector<s64> FlipTimes(FlipPacer& pacer, PaceClock::time_point start, s64 queued_at,
                           int count) {
    std::vector<s64> times;
    PaceClock::time_point g = start + milliseconds{queued_at};
    for (int i = 0; i < count; ++i) {
        // A flip that is not due moves the clock straight to the pacer's next time; g carries
        // over, so the next flip is tried at that same moment.
        if (!pacer.Due(g)) {
            g = pacer.NextFlipTime();
        }
        pacer.Flipped(g);
        times.push_back(std::chrono::duration_cast<milliseconds>(g - start).count());
    }
    return times;
}

TEST(VideoOutPacing, FrameLimitSpacesFlipsAndCatchesUpAfterAStall) {
    const PaceClock::time_point start{std::chrono::seconds{100}};
    FlipPacer pacer;
    pacer.SetLimit(50, start);
    EXPECT_EQ(FlipTimes(pacer, start, 0, 4), (std::vector<s64>{0, 20, 40, 60}));

    FlipPacer stalled;
    stalled.SetLimit(50, start);
    ASSERT_EQ(FlipTimes(stalled, start, 0, 1), std::vector<s64>{0});
    // Slots at 20, 40, 60, 80 and 100 ms went by, but only three flips leave at 100. The catch-up
    // is bounded, and 20 ms spacing then resumes.
    EXPECT_EQ(FlipTimes(stalled, start, 100, 5), (std::vector<s64>{100, 100, 100, 120, 140}));
}

TEST(VideoOutPacing, FlipRateAndLimitGateTicks) {
    const PaceClock::time_point start{std::chrono::seconds{100}};
    FlipPacer free_running;
    free_running.SetLimit(0, start);
    std::vector<u64> due;
    for (u64 count = 0; count < 10; ++count) {
        if (free_running.DueAtTick(start, count, 2)) {
            due.push_back(count);
        }
    }
    EXPECT_EQ(due, (std::vector<u64>{0, 3, 6, 9}));

    FlipPacer limited;
    limited.SetLimit(30, start);
    limited.Flipped(start);
    // Both gates must open. Rate 1 lets even counts through and a limit of 30 needs about 33.3 ms:
    // count 2 comes too early, count 3 is odd, and count 4 at 40 ms passes both.
    EXPECT_FALSE(limited.DueAtTick(start + milliseconds{20}, 2, 1));
    EXPECT_FALSE(limited.DueAtTick(start + milliseconds{40}, 3, 1));
    EXPECT_TRUE(limited.DueAtTick(start + milliseconds{40}, 4, 1));
}

} // namespace
