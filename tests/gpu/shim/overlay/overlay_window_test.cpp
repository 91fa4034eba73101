// The overlay's input through the game window's event loop on a private X server: which events
// it consumes, the hotkeys' effects, the pad combinations and the mouse it releases.

#include <gtest/gtest.h>

#include <SDL.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gpu/shim/base/capture_hooks.h"
#include "gpu/shim/overlay/overlay_state.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/sdl_window.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "gpu/shim/velmoraportgpu.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/window_device.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

// These tests reach the overlay in two ways: HandleEvent is called directly where its return value
// (consumed or not) is checked, and Poll queues events for the game window's own loop where the
// whole path matters. Effects are read back through CurrentSnapshot, the settings, the screenshot
// counters and the capture flag. The overlay is one per process, started once for the suite, so
// the fixture returns it to a closed, default state around each test, and a test that shuts it
// down starts it again before it ends. The F11 cases run this same binary as a child, with an
// environment built from environ.
extern char** environ;

namespace {

// Filled by runtime_audio_marker below, emptied in SetUp and compared in F11Child.
std::vector<std::string> audio_markers;

} // namespace

// Stand-in for the runtime's audio log, which the F11 key reaches.
extern "C" __attribute__((visibility("default"))) void runtime_audio_marker(const char* reason) {
    // Builds a std::string from the text, so the entry does not depend on the caller's buffer;
    // reason must not be null.
    audio_markers.emplace_back(reason);
}

namespace {

// Set only for spawned children. Its presence decides which of the two F11 tests runs, and its
// value, "1" or "0", tells the child which outcome to expect.
constexpr const char* F11ChildVariable = "VELMORA_OVERLAY_F11_CHILD";

// googletest tears global environments down after the last suite, so the overlay outlives
// OverlayInput's own teardown, which drops only the temporary directory.
class OverlayEnvironment : public testing::Environment {
public:
    void TearDown() override {
        VelmoraOverlay::Shutdown();
    }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// object, so it must not be deleted here.
testing::Environment* const overlay_environment =
    testing::AddGlobalTestEnvironment(new OverlayEnvironment);

// Without an explicit scancode, it is looked up from the keycode. Passing SDLK_UNKNOWN with
// SDL_SCANCODE_GRAVE does the reverse: the key is known by its position alone, whatever character
// the layout puts there.
SDL_Event Key(bool down, SDL_Keycode key, bool repeat = false,
              SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = scancode != SDL_SCANCODE_UNKNOWN ? scancode
                                                                 : SDL_GetScancodeFromKey(key);
    return event;
}

// SDL reports a controller trigger from 0 (released) to 32767, so the 30000 used below is a nearly
// full pull.
SDL_Event Axis(u8 axis, s16 value) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERAXISMOTION;
    event.caxis.axis = axis;
    event.caxis.value = value;
    return event;
}

SDL_Event Button(bool down, u8 button) {
    SDL_Event event{};
    event.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    event.cbutton.button = button;
    event.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    return event;
}

// Carries the game window's ID so that the click belongs to that window, as a real one would.
SDL_Event MouseButton(bool down) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.button.windowID = SDL_GetWindowID(VulkanTest::GameWindow().GetSDLWindow());
    return event;
}

// Hands the events to the window's loop, as the game's input thread would see them.
void Poll(std::vector<SDL_Event> events) {
    for (SDL_Event& event : events) {
        // SDL_PushEvent copies the event and returns 1 only if it was queued; 0 means an event
        // filter dropped it, which fails here too. A failed ASSERT leaves Poll, not the test that
        // called it.
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
    // Runs for an empty list as well: Poll({}) lets the loop pick up state changed outside the
    // queue, such as the virtual pad or the paused mouse.
    VulkanTest::GameWindow().PollEvents();
}

class OverlayInput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        config = std::make_unique<TestSupport::TempDir>("overlay-input");
        // Must come before Init, so that the settings file is the one in the temporary directory
        // that later tests look for. The final 1 replaces an inherited value: an F11 child
        // receives its parent's path and must not use it.
        setenv("VELMORA_CONFIG", (config->path() / "ombrel4.ini").c_str(), 1);
        Vulkan::Instance& device = VulkanTest::WindowDevice();
        // Swallows what Init prints, to keep it out of the test log.
        testing::internal::CaptureStdout();
        VelmoraOverlay::Init(device, vk::Format::eB8G8R8A8Unorm, 2);
        testing::internal::GetCapturedStdout();
        VelmoraRuntime::Rebind();
    }
    static void TearDownTestSuite() {
        config.reset();
    }
    void SetUp() override {
        // Fails at once if an earlier test shut the overlay down and did not start it again.
        ASSERT_TRUE(VelmoraOverlay::CurrentSnapshot().initialized);
        VelmoraSettings::ResetToDefaults();
        Close();
        // Reading the counter also empties it, so a request left by an earlier test cannot add to
        // this one's count.
        VideoCore::ConsumeScreenshotRequests();
        Vulkan::FrameCapture::requested.store(false);
        audio_markers.clear();
    }
    // Also runs after a failed assertion, so a test that stops halfway does not leave its menu or
    // settings to the next.
    void TearDown() override {
        Close();
        VelmoraSettings::ResetToDefaults();
    }
    // Closes the menu and lets the pad's latches go.
    static void Close() {
        // Escape only closes, whereas Insert would toggle. The events go straight to HandleEvent,
        // so the window's loop does not see this cleanup.
        if (VelmoraOverlay::CurrentSnapshot().menu_open) {
            VelmoraOverlay::HandleEvent(Key(true, SDLK_ESCAPE));
        }
        // A combination fires when its second half arrives. If the left trigger stayed latched
        // from one test, a lone stick press in the next would toggle the menu.
        for (SDL_Event event : {Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0),
                                Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0),
                                Button(false, SDL_CONTROLLER_BUTTON_RIGHTSTICK)}) {
            VelmoraOverlay::HandleEvent(event);
        }
    }
    static bool MenuOpen() {
        return VelmoraOverlay::CurrentSnapshot().menu_open;
    }

    static inline std::unique_ptr<TestSupport::TempDir> config;
};

TEST_F(OverlayInput, ConsumesOnlyItsOwnKeys) {
    float fps_target = 60.0f;
    auto& settings = *VelmoraSettings::Get();
    // Gives F9 a frame rate to change; with no target it only shows a notice, as
    // HotkeysActThroughTheWindowLoop checks.
    settings.game_fps_target = &fps_target;
    settings.engine_fps_cap = 240;
    settings.engine_fps = 60;
    struct Case {
        const char* name;
        SDL_Event event;
        bool consumed;
        bool menu_after;
    };
    // The rows are one sequence, not independent cases: each starts in the state the row above
    // left. F8 is passed on while the menu is closed and consumed once Insert has opened it; the
    // release of Escape reaches the game because the press has already closed the menu.
    const Case cases[]{
        {"F12 down", Key(true, SDLK_F12), true, false},
        {"F12 up", Key(false, SDLK_F12), true, false},
        {"F9 down", Key(true, SDLK_F9), true, false},
        {"F9 held", Key(true, SDLK_F9, true), true, false},
        {"F9 up", Key(false, SDLK_F9), true, false},
        {"F8 before the trophy list", Key(true, SDLK_F8), false, false},
        {"Escape while closed", Key(true, SDLK_ESCAPE), false, false},
        {"a letter while closed", Key(true, SDLK_e), false, false},
        {"Insert opens", Key(true, SDLK_INSERT), true, true},
        {"a letter goes to the menu", Key(true, SDLK_e), true, true},
        {"F8 goes to the menu", Key(true, SDLK_F8), true, true},
        {"Insert held does not toggle", Key(true, SDLK_INSERT, true), true, true},
        {"Escape closes", Key(true, SDLK_ESCAPE), true, false},
        {"Escape up reaches the game", Key(false, SDLK_ESCAPE), false, false},
        {"grave opens", Key(true, SDLK_UNKNOWN, false, SDL_SCANCODE_GRAVE), true, true},
        {"grave closes", Key(true, SDLK_UNKNOWN, false, SDL_SCANCODE_GRAVE), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VelmoraOverlay::HandleEvent(c.event), c.consumed) << c.name;
        EXPECT_EQ(MenuOpen(), c.menu_after) << c.name;
    }
    // One screenshot for the press, one rate step for the held key.
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 1u);
    // The table holds two F9 presses, the second marked as a repeat. Only the first counts, so the
    // rate goes from 60 to 100 and no further under the cap of 240.
    EXPECT_EQ(settings.engine_fps.load(), 100);
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice, "Engine frame rate: 100 FPS");
    EXPECT_FALSE(Vulkan::FrameCapture::requested.load());
    // The target is a local of this test, so the settings must let go of it before it goes out of
    // scope.
    settings.game_fps_target = nullptr;
}

TEST_F(OverlayInput, HotkeysActThroughTheWindowLoop) {
    Poll({Key(true, SDLK_F12), Key(false, SDLK_F12), Key(true, SDLK_INSERT)});
    EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 1u);
    EXPECT_TRUE(MenuOpen());
    EXPECT_TRUE(VelmoraOverlay::CapturesInput());
    // Toggles although no key-up came between: the repeat flag, not a remembered press, tells a
    // held key from a new one.
    Poll({Key(true, SDLK_INSERT)});
    EXPECT_FALSE(MenuOpen());
    // Without a frame-rate patch F9 only tells so.
    Poll({Key(true, SDLK_F9)});
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice,
              "Engine frame rate: 60 FPS only (no frame rate patch for this game build)");
}

TEST_F(OverlayInput, PadCombinationsToggleInEitherOrderOnce) {
    const SDL_Event r3_down = Button(true, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    const SDL_Event r3_up = Button(false, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    // 30000 and 32000 both count as pulled, so going from one to the other is movement within a
    // held trigger, not a new press.
    const SDL_Event l2_down = Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000);
    const SDL_Event l2_still = Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32000);
    const SDL_Event l2_up = Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    const SDL_Event r2_down = Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 30000);

    // Trigger first, then the stick button.
    Poll({l2_down, r3_down});
    EXPECT_TRUE(MenuOpen());
    // Held: moving the trigger further does not toggle again.
    Poll({l2_still, l2_still});
    EXPECT_TRUE(MenuOpen());
    // Both halves are let go, so that the next pair is a fresh combination.
    Poll({r3_up, l2_up});
    // Stick button first, then the trigger.
    Poll({r3_down, l2_down});
    EXPECT_FALSE(MenuOpen());
    Poll({r3_up, l2_up});

    struct Case {
        const char* name;
        SDL_Event event;
        bool consumed;
    };
    // Starts with the menu closed and the stick button and left trigger released. With the menu
    // open, the pad's buttons are consumed, even the stick's release, but the left trigger's
    // release still goes to the game, which saw it pulled. The right trigger is not released in
    // the table; Close does that.
    const Case cases[]{
        {"stick button alone", r3_down, false},
        {"right trigger without a trophy list", r2_down, false},
        {"stick button up", r3_up, false},
        {"left trigger alone", l2_down, false},
        {"stick button with the left trigger", r3_down, true},
        {"face button goes to the menu", Button(true, SDL_CONTROLLER_BUTTON_A), true},
        {"stick button up in the menu", r3_up, true},
        {"left trigger release", l2_up, false},
        {"stick button again", r3_down, true},
        {"left trigger closes", l2_down, true},
        {"face button with the menu closed", Button(true, SDL_CONTROLLER_BUTTON_A), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VelmoraOverlay::HandleEvent(c.event), c.consumed) << c.name;
    }
    EXPECT_FALSE(MenuOpen());
}

TEST_F(OverlayInput, MenuOpensOnTheSavedTabAndSavesOnlyAChange) {
    const auto saved = [] { return std::filesystem::exists(config->path() / "ombrel4.ini"); };
    // Removed first, so that finding the file later proves a save made during this test.
    std::filesystem::remove(config->path() / "ombrel4.ini");
    VelmoraSettings::Get()->menu_tab = 2;
    Poll({Key(true, SDLK_INSERT)});
    EXPECT_EQ(VelmoraOverlay::requested_tab, 2);
    Poll({Key(true, SDLK_ESCAPE)});
    // Opening and closing without a change leaves dirty unset, so nothing is written.
    EXPECT_FALSE(saved());
    Poll({Key(true, SDLK_INSERT)});
    {
        // The block releases the mutex before Poll, so that the overlay can take it while it
        // handles the key.
        std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
        VelmoraOverlay::dirty = true;
    }
    // Closes with Insert where the first round used Escape; the save also clears dirty.
    Poll({Key(true, SDLK_INSERT)});
    EXPECT_TRUE(saved());
    EXPECT_FALSE(VelmoraOverlay::dirty);
}

// The title bar's close (or Alt+F4) with the menu open: the menu never closes, and the change it
// holds is saved when the window's renderer shuts the overlay down.
TEST_F(OverlayInput, ChangeInTheMenuSurvivesTheWindowsCloseWithTheMenuOpen) {
    const std::filesystem::path file = config->path() / "ombrel4.ini";
    std::filesystem::remove(file);
    auto& settings = *VelmoraSettings::Get();
    // Remembers the current value and later expects its opposite, so the test does not depend on
    // which default VSync has.
    const bool vsync = settings.vsync;
    Poll({Key(true, SDLK_INSERT)});
    ASSERT_TRUE(MenuOpen());
    {
        // What the menu's VSync box does when clicked.
        std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
        settings.vsync = !vsync;
        VelmoraOverlay::dirty = true;
    }
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = SDL_GetWindowID(VulkanTest::GameWindow().GetSDLWindow());
    Poll({close});
    // With the menu still open, the save that comes with closing it has not happened; Shutdown has
    // to write the change.
    EXPECT_TRUE(MenuOpen());
    VelmoraOverlay::Shutdown();

    std::ifstream in{file};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    // The line breaks on both sides match the whole line: if VSync was on, the file must hold
    // exactly "vsync=0", not a longer key or value containing it.
    EXPECT_NE(text.find(fmt::format("\nvsync={}\n", vsync ? 0 : 1)), std::string::npos) << text;

    testing::internal::CaptureStdout();
    // SetUp requires an initialised overlay, so it is started again for the tests that follow.
    VelmoraOverlay::Init(VulkanTest::WindowDevice(), vk::Format::eB8G8R8A8Unorm, 2);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(VelmoraOverlay::CurrentSnapshot().initialized);
}

// The same combinations pressed on a virtual pad, whose events SDL makes in the window's loop.
TEST_F(OverlayInput, VirtualPadTogglesTheMenu) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    // Asking for the full controller set of axes and buttons lets the SDL_CONTROLLER_ constants
    // serve as the virtual pad's own indices below.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER,
                                                SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_GameController* pad = SDL_GameControllerOpen(index);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    SDL_Joystick* stick = SDL_GameControllerGetJoystick(pad);
    // The joystick's full axis range covers the trigger's: -32768 is released.
    constexpr s16 Released = -32768;
    // Setting the virtual state sends nothing by itself; the empty Poll makes SDL turn it into
    // controller events. The range is halved on the way: -32768 arrives as 0, and 30000 as about
    // 31380 of 32767.
    const auto set = [&](bool r3, s16 l2) {
        SDL_JoystickSetVirtualButton(stick, SDL_CONTROLLER_BUTTON_RIGHTSTICK, r3 ? 1 : 0);
        SDL_JoystickSetVirtualAxis(stick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, l2);
        Poll({});
    };
    set(false, Released);
    set(false, 30000);
    set(true, 30000);
    EXPECT_TRUE(MenuOpen());
    set(true, 32000);
    EXPECT_TRUE(MenuOpen());
    set(false, Released);
    set(true, Released);
    // The trigger was released before this stick press, so half a combination leaves the menu
    // open.
    EXPECT_TRUE(MenuOpen());
    set(true, 30000);
    EXPECT_FALSE(MenuOpen());
    set(false, Released);
    SDL_GameControllerClose(pad);
    SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

TEST_F(OverlayInput, ConsumedClicksNeverReachTheWindow) {
    // A paused mouse is shown; the window's own click handling would hide it again.
    Frontend::ToggleMousePause();
    // Lets the loop apply the pause, so that the cursor is already visible before any click is
    // sent.
    Poll({});
    ASSERT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    // Insert is queued first, so the menu is open by the time the clicks are handled.
    Poll({Key(true, SDLK_INSERT), MouseButton(true), MouseButton(false)});
    ASSERT_TRUE(MenuOpen());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    Poll({Key(true, SDLK_ESCAPE), MouseButton(true), MouseButton(false)});
    EXPECT_FALSE(MenuOpen());
    // The counter-check: once Escape has closed the menu, the same clicks reach the window and
    // hide the cursor. Without this, the check above could pass merely because clicks do nothing.
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
}

TEST_F(OverlayInput, MouseIsReleasedWhileTheOverlayCapturesInput) {
    SDL_Window* window = VulkanTest::GameWindow().GetSDLWindow();
    SDL_RaiseWindow(window);
    Poll({});
    // Relative mouse mode is checked against a focused window, and raising a window does not
    // guarantee focus on every X server, so the test skips instead of failing.
    if (SDL_GetKeyboardFocus() != window) {
        GTEST_SKIP() << "the window has no keyboard focus on this X server";
    }
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    Poll({Key(true, SDLK_INSERT)});
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    Poll({Key(true, SDLK_INSERT)});
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
}

// F11 reads its switches once per process: each variant runs in a child of its own.
TEST_F(OverlayInput, F11Child) {
    // In an ordinary run the variable is absent and the test skips; its checks run only in the
    // children.
    if (std::getenv(F11ChildVariable) == nullptr) {
        GTEST_SKIP() << "run by F11RequestsACaptureOnlyWhenEnabled";
    }
    const bool enabled = std::string{std::getenv(F11ChildVariable)} == "1";
    EXPECT_EQ(VelmoraOverlay::HandleEvent(Key(true, SDLK_F11)), enabled);
    // Unlike F9 and F12, the release of F11 is passed on even when the press was consumed.
    EXPECT_FALSE(VelmoraOverlay::HandleEvent(Key(false, SDLK_F11)));
    EXPECT_EQ(Vulkan::FrameCapture::requested.load(), enabled);
    EXPECT_EQ(audio_markers, enabled ? std::vector<std::string>{"hotkey_f11"}
                                     : std::vector<std::string>{});
    EXPECT_EQ(VelmoraOverlay::CurrentSnapshot().notice,
              enabled ? "Capturing render trace..." : "");
}

TEST_F(OverlayInput, F11RequestsACaptureOnlyWhenEnabled) {
    // Keeps a child from spawning children of its own.
    if (std::getenv(F11ChildVariable) != nullptr) {
        GTEST_SKIP();
    }
    struct Case {
        const char* variable;
        const char* value;
        bool enabled;
    };
    // The first row sets neither switch. A switch set to "0" counts as off, while "all" turns F11
    // on just as "1" does.
    const Case cases[]{
        {nullptr, nullptr, false},
        {"VELMORA_FRAME_CAPTURE_KEY", "1", true},
        {"VELMORA_FRAME_CAPTURE_KEY", "0", false},
        {"VELMORA_RENDER_TRACE", "all", true},
        {"VELMORA_RENDER_TRACE", "0", false},
        {"VELMORA_RENDER_TRACE", "", false},
    };
    for (const Case& c : cases) {
        const std::string setting =
            c.variable != nullptr ? fmt::format("{}={}", c.variable, c.value) : "";
        SCOPED_TRACE(setting);
        // The parent holds threads and a device: the child is spawned, not forked.
        std::vector<std::string> variables;
        // Copies the parent's environment without the two switches, so that a value exported in
        // the calling shell cannot decide a row's result. The "=" in each prefix limits the match
        // to exactly that name.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text{*entry};
            if (!text.starts_with("VELMORA_FRAME_CAPTURE_KEY=") &&
                !text.starts_with("VELMORA_RENDER_TRACE=")) {
                variables.emplace_back(text);
            }
        }
        if (!setting.empty()) {
            variables.push_back(setting);
        }
        variables.push_back(fmt::format("{}={}", F11ChildVariable, c.enabled ? 1 : 0));
        // Filled only after the last push_back into variables: these pointers lead into its
        // strings, and a growing vector would move them.
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        char filter[] = "--gtest_filter=OverlayInput.F11Child";
        char name[] = "overlay_window_child";
        char* argv[] = {name, filter, nullptr};
        pid_t child = -1;
        // /proc/self/exe is this running test binary. posix_spawn returns an error number instead
        // of setting errno, hence the comparison with 0.
        ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // googletest exits with 0 only if nothing failed; WIFEXITED also rules out a child killed
        // by a signal, whose exit status would mean nothing.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

} // namespace

namespace {

// With the overlay inert nothing would draw a list or take its keys: the game gets a cancel at
// once instead of polling for ever.
TEST_F(OverlayInput, InertOverlayAnswersAChoiceListWithACancel) {
    VelmoraOverlay::Shutdown();
    // The choice list calls are given the test's window through this global; the old value is put
    // back so that other tests do not see the change.
    Frontend::WindowSDL* const saved_window = g_window;
    g_window = &VulkanTest::GameWindow();
    const char* labels[] = {"Slot 1", "Slot 2"};
    // Beginning the list still succeeds; the cancel, -2, comes from the first poll, so a game that
    // polls until it gets an answer stops there.
    EXPECT_EQ(velmoraportgpu_choice_begin("Load", labels, nullptr, 2, 0), 1);
    EXPECT_EQ(velmoraportgpu_choice_poll(), -2);
    EXPECT_FALSE(VelmoraOverlay::CapturesInput());
    g_window = saved_window;

    testing::internal::CaptureStdout();
    // Undoes the Shutdown above, since SetUp of any later test insists on an initialised overlay.
    VelmoraOverlay::Init(VulkanTest::WindowDevice(), vk::Format::eB8G8R8A8Unorm, 2);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(VelmoraOverlay::CurrentSnapshot().initialized);
}

} // namespace
