/*
 * Exercises the overlay's state without a renderer: restart confirmation, notices, the engine
 * frame rate switch, and the translation of keys and pad buttons. The fixture replaces the
 * overlay's clock with a number the tests move by hand and points the settings file into a
 * temporary directory. Whether the overlay saved is judged by whether that file exists. Settings
 * go back to their defaults before and after each fixture test.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "tests/support/temp_dir.h"

namespace {

// Nanoseconds, while notice times are in milliseconds: 5'000'000'000 here is 5000 there.
s64 now_ns = 5'000'000'000;

s64 TestClock() {
    return now_ns;
}

class OverlayState : public testing::Test {
protected:
    void SetUp() override {
        // setenv copies the text, so the temporary path may go at the end of the statement.
        setenv("VELMORA_CONFIG", (dir.path() / "ombrel4.ini").c_str(), 1);
        VelmoraSettings::ResetToDefaults();
        VelmoraOverlay::SetClock(TestClock);
    }
    void TearDown() override {
        VelmoraOverlay::SetClock(nullptr);
        VelmoraSettings::ResetToDefaults();
        unsetenv("VELMORA_CONFIG");
    }
    bool Saved() const {
        return std::filesystem::exists(dir.path() / "ombrel4.ini");
    }
    // Removing the file makes a second save detectable, since existence alone cannot tell one save
    // from two.
    void ForgetSave() const {
        std::filesystem::remove(dir.path() / "ombrel4.ini");
    }

    TestSupport::TempDir dir{"overlay-state"};
};

TEST_F(OverlayState, RestartIsConfirmedOnceAtTheSixHundredthFrameOutsideLoading) {
    auto& settings = *VelmoraSettings::Get();
    settings.restart_unconfirmed = true;
    VelmoraOverlay::SetLoading(true, 0, 0);
    // More than 600 calls, none of which may count while the loading screen is up.
    for (int i = 0; i < 700; ++i) {
        VelmoraOverlay::ConfirmRestart();
    }
    VelmoraOverlay::SetLoading(false, 0, 0);
    // One call short of the limit. The single call after the checks is number 600 and has to do
    // the confirming.
    for (int i = 0; i < 599; ++i) {
        VelmoraOverlay::ConfirmRestart();
    }
    EXPECT_TRUE(settings.restart_unconfirmed);
    EXPECT_FALSE(Saved());
    // The capture surrounds that one call, so the comparison also shows that it prints exactly one
    // line.
    testing::internal::CaptureStdout();
    VelmoraOverlay::ConfirmRestart();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: graphics options confirmed after restart\n");
    EXPECT_FALSE(settings.restart_unconfirmed);
    ASSERT_TRUE(Saved());
    ForgetSave();
    // Enough calls to reach 600 again; with the flag cleared they must not save a second time.
    for (int i = 0; i < 700; ++i) {
        VelmoraOverlay::ConfirmRestart();
    }
    EXPECT_FALSE(Saved());
}

TEST_F(OverlayState, NoticeReplacesTheLastAndRestartsItsTime) {
    VelmoraOverlay::ShowNotice("first", 3000);
    // The expected times are absolute, so the clock must still stand at its initial 5 s when this
    // test begins.
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice_until, 5000 + 3000);
    now_ns += 2'000'000'000;
    VelmoraOverlay::ShowNotice("second", 3000);
    const VelmoraOverlay::Snapshot shown = VelmoraOverlay::CurrentSnapshot();
    EXPECT_EQ(shown.notice, "second");
    // Counted from the second call at 7000 ms, not added to the first notice's end at 8000 ms.
    EXPECT_EQ(shown.notice_until, 7000 + 3000);
}

TEST_F(OverlayState, EngineFrameRateNotices) {
    float target = 60.0f;
    auto& settings = *VelmoraSettings::Get();
    // With no address for the game's frame rate target there is nothing to switch, so the call
    // returns 0 and the notice says why.
    EXPECT_EQ(VelmoraOverlay::CycleEngineFps(), 0);
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice,
              "Engine frame rate: 60 FPS only (no frame rate patch for this game build)");
    settings.game_fps_target = &target;
    settings.engine_fps_cap = 144;
    // From 120 the next step is the cap of 144, and the step after that wraps round to 60.
    settings.engine_fps = 120;
    EXPECT_EQ(VelmoraOverlay::CycleEngineFps(), 144);
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice, "Engine frame rate: 144 FPS");
    EXPECT_EQ(VelmoraOverlay::CycleEngineFps(), 60);
    // The settings would otherwise keep the address of a local variable after the test returns.
    settings.game_fps_target = nullptr;
}

TEST_F(OverlayState, InertBeforeInit) {
    // Both the frame counter and the loading screen ask to be drawn, yet before Init the overlay
    // stays invisible and lets the Insert key pass.
    VelmoraSettings::Get()->show_fps = true;
    VelmoraOverlay::SetLoading(true, 1, 2);
    EXPECT_FALSE(VelmoraOverlay::Visible());
    EXPECT_FALSE(VelmoraOverlay::CapturesInput());
    SDL_Event insert{};
    insert.type = SDL_KEYDOWN;
    insert.key.keysym.sym = SDLK_INSERT;
    EXPECT_FALSE(VelmoraOverlay::HandleEvent(insert));
    EXPECT_FALSE(VelmoraOverlay::CurrentSnapshot().menu_open);
    VelmoraOverlay::SetLoading(false, 0, 0);
}

TEST(OverlayKeys, TranslatesKeysAndPadButtons) {
    using VelmoraOverlay::Key;
    struct KeyCase {
        SDL_Keycode sdl;
        Key key;
    };
    // Return and keypad Enter stay distinct. Keys without a counterpart give Unmapped, among them
    // Insert, even though it opens the menu.
    const KeyCase keys[]{{SDLK_RETURN, Key::Enter},         {SDLK_KP_ENTER, Key::KeypadEnter},
                         {SDLK_e, Key::E},                  {SDLK_q, Key::Q},
                         {SDLK_PAGEDOWN, Key::PageDown},    {SDLK_RALT, Key::RightAlt},
                         {SDLK_a, Key::Unmapped},           {SDLK_F1, Key::Unmapped},
                         {SDLK_INSERT, Key::Unmapped},      {SDLK_LGUI, Key::Unmapped}};
    for (const KeyCase& c : keys) {
        EXPECT_EQ(VelmoraOverlay::KeyFromSdl(static_cast<u32>(c.sdl)), c.key) << c.sdl;
    }
    struct PadCase {
        u8 button;
        Key key;
    };
    // The guide and stick buttons are Unmapped, and so are the raw numbers 15 and 255.
    const PadCase buttons[]{{SDL_CONTROLLER_BUTTON_A, Key::GamepadFaceDown},
                            {SDL_CONTROLLER_BUTTON_B, Key::GamepadFaceRight},
                            {SDL_CONTROLLER_BUTTON_GUIDE, Key::Unmapped},
                            {SDL_CONTROLLER_BUTTON_LEFTSTICK, Key::Unmapped},
                            {SDL_CONTROLLER_BUTTON_RIGHTSTICK, Key::Unmapped},
                            {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, Key::GamepadL1},
                            {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, Key::GamepadDpadRight},
                            {15, Key::Unmapped},
                            {255, Key::Unmapped}};
    for (const PadCase& c : buttons) {
        EXPECT_EQ(VelmoraOverlay::KeyFromGamepad(c.button), c.key) << int{c.button};
    }
    EXPECT_EQ(VelmoraOverlay::PixelDensity(12345), 1.0f);
}

} // namespace
