#include <gtest/gtest.h>

#include <SDL.h>

#include "runtime/services/pad.h"

namespace {

TEST(PadDescribe, NoGamepadSaysNone) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_pad_describe(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Gamepad: none\n");
}

TEST(PadDescribe, ReportsTheFirstGamepad) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER,
                                                SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_pad_describe(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Gamepad: type=virtual south=a east=b west=x north=y name=", 0), 0u) << out;
    SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

} // namespace
