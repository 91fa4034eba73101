/*
 * Drives the pad service through its public calls with a host the tests control, and checks the
 * records, rumble values and printed messages that come out. The global script stands in for
 * keyboard, mouse buttons, clock and overlay settings, while gamepads, wheel steps and mouse
 * motion go through real SDL virtual joysticks and events. The Pad fixture clears the environment
 * and the script and injects both hosts before Init; a test then sets its variables, opens a user
 * and calls read, which is one poll. Time moves just when a test changes script.now, so pulse and
 * gesture lengths can be checked to the millisecond. Prompts builds on Pad and adds a fake
 * rotation prompt.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SDL.h>

#include "runtime/services/pad.h"
#include "runtime/services/stick_prompts.h"
#include "support/temp_dir.h"

namespace {

using pad::PadData;

// Bits of PadData::buttons, combined by OR: cross, L2 and R2 together are 0x4300, the value the
// pad file test expects in its message.
constexpr u32 kCross = 0x4000;
constexpr u32 kCircle = 0x2000;
constexpr u32 kSquare = 0x8000;
constexpr u32 kTriangle = 0x1000;
constexpr u32 kOptions = 0x8;
constexpr u32 kL1 = 0x400;
constexpr u32 kR1 = 0x800;
constexpr u32 kL2 = 0x100;
constexpr u32 kR2 = 0x200;
constexpr u32 kR3 = 0x4;
constexpr u32 kUp = 0x10;
constexpr u32 kTouchPad = 0x100000;

// The host as the tests script it.
struct Script {
    bool video = true;
    bool keys[512] = {};
    u32 mouse = 0;
    // Microseconds, starting at ten seconds; advance_ms multiplies by 1000.
    u64 now = 10'000'000;
    bool overlay = false;
    int vibration = 100;
    int sensitivity = 100;
    int distance = 48;
    int pause_calls = 0;
    int fps_calls = 0;
};
Script script;

// The lambdas capture nothing and read the global on each call, so a test can replace the whole
// Script and the next poll sees it without a new injection. The key lambda checks its range
// because the code indexes a fixed array of 512.
const pad::InputSource scripted_input{
    [] { return script.video; },
    [](int scancode) { return scancode >= 0 && scancode < 512 && script.keys[scancode]; },
    [] { return script.mouse; },
    [] { return script.now; },
};

// The last two entries count their calls, which is how tests see that a pause or an engine rate
// change was asked for.
const pad::Gpu scripted_gpu{
    [] { return script.overlay; },
    [] { return script.vibration; },
    [] { return script.sensitivity; },
    [] { return script.distance; },
    [] { ++script.pause_calls; },
    [] { return ++script.fps_calls; },
};

// Tests set these and do not unset them; SetUp clears the whole list so that nothing leaks into
// the next test. A VELMORA_ variable used by a new pad test belongs here too.
constexpr const char* kVariables[] = {
    "VELMORA_KEY_MAP",     "VELMORA_PAD_MAP",      "VELMORA_INPUT_MODE", "VELMORA_STICK_PROMPTS",
    "VELMORA_QTE_SEQUENCES", "VELMORA_PAD_RECORD", "VELMORA_PAD_FILE",   "VELMORA_PAD_REPLAY",
};

// A virtual gamepad that remembers its last rumble.
struct VirtualPad {
    int index = -1;
    SDL_Joystick* joystick = nullptr;
    Uint16 low = 0;
    Uint16 high = 0;
    int rumbles = 0;

    void attach(const char* name) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = name;
        // SDL keeps this address for the rumble callback, so a VirtualPad must not move in memory
        // while it is attached.
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
            auto* pad = static_cast<VirtualPad*>(self);
            pad->low = low;
            pad->high = high;
            ++pad->rumbles;
            return 0;
        };
        index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        // The test opens the joystick itself because setting virtual buttons and axes needs a
        // handle.
        joystick = SDL_JoystickOpen(index);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
    }
    void detach() {
        if (joystick != nullptr) {
            // The instance id has to be fetched before the handle is closed. The device is then
            // looked up by that id, since device indexes shift when another joystick goes away and
            // the stored index may be out of date.
            const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
            SDL_JoystickClose(joystick);
            // Clearing the handle makes a second detach do nothing, which TearDown relies on after
            // a test has unplugged a gamepad itself.
            joystick = nullptr;
            for (int i = 0; i < SDL_NumJoysticks(); ++i) {
                if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                    SDL_JoystickDetachVirtual(i);
                }
            }
        }
    }
    void button(SDL_GameControllerButton b, bool down) {
        SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0);
    }
    void axis(SDL_GameControllerAxis a, s16 value) { SDL_JoystickSetVirtualAxis(joystick, a, value); }
    // Triggers read 0..32767 from the whole virtual range.
    void trigger(SDL_GameControllerAxis a, int value) {
        // Stretches 0..32767 over -32768..32767, rounding up so that SDL's scaling back down gives
        // the same number: 127 becomes raw -32513, which SDL reads as 127 again. 0 gives -32768
        // and 32767 gives 32767.
        const int raw = std::min((value * 65535 + 32766) / 32767 - 32768, 32767);
        SDL_JoystickSetVirtualAxis(joystick, a, static_cast<s16>(raw));
    }
};

class Pad : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        script = Script{};
        // Prompt state is a global that outlives a test, so it is cleared with the rest.
        velmoraport_qte = {};
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        pad::reset_for_test();
        // Both hosts are in place before Init and before the first read, so no poll reaches the
        // real keyboard or clock.
        pad::set_input_for_test(scripted_input);
        pad::set_gpu_for_test(scripted_gpu);
        ASSERT_EQ(pad::Init(), 0);
    }
    void TearDown() override {
        // The service is reset first and the virtual pads are detached next, while the SDL
        // subsystem they need is still running.
        pad::reset_for_test();
        for (VirtualPad& p : pads) {
            p.detach();
        }
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        // Set by start_video alone, so the video subsystem is shut down just when this test
        // started it.
        if (video) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
    }

    // A successful open returns the user number, which then serves as the handle.
    void open(s32 user) { ASSERT_EQ(pad::Open(user, 0, 0, nullptr), user); }
    // One poll. It returns a value, so it can use EXPECT but not ASSERT: a failed read hands back
    // a zeroed record and the test goes on.
    PadData read(s32 user = 1) {
        PadData d{};
        EXPECT_EQ(pad::ReadState(user, &d), 0);
        return d;
    }
    // The reference stays valid while later pads are attached because the constructor reserves
    // room for four.
    VirtualPad& attach(const char* name) {
        pads.emplace_back();
        pads.back().attach(name);
        return pads.back();
    }
    void key(SDL_Scancode code, bool down) { script.keys[code] = down; }
    void advance_ms(u64 ms) { script.now += ms * 1000; }
    // A running host video subsystem (SDL's dummy driver) for events pushed to the watch.
    void start_video() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        video = true;
    }
    // Positive y is a step up. SDL_PushEvent runs event watches before it returns, so the step has
    // arrived by the next read.
    void push_wheel(int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.y = y;
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
    }
    void push_motion(int x, int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.xrel = x;
        e.motion.yrel = y;
        SDL_PushEvent(&e);
    }

    std::vector<VirtualPad> pads = std::vector<VirtualPad>();
    bool video = false;

    // Room for four pads keeps the vector from reallocating, which would move attached pads and
    // leave SDL with a stale userdata pointer. A test that needs a fifth must raise this.
    Pad() { pads.reserve(4); }
};

// ---- Entry points and their errors -------------------------------------------------------

TEST_F(Pad, OpenRulesAndHandleErrors) {
    // Undoes the Init from SetUp so that Open can be tried before it; the hosts are injected again
    // after the reset.
    pad::reset_for_test();
    pad::set_input_for_test(scripted_input);
    pad::set_gpu_for_test(scripted_gpu);
    EXPECT_EQ(static_cast<u32>(pad::Open(1, 0, 0, nullptr)), 0x80920005u);
    ASSERT_EQ(pad::Init(), 0);

    testing::internal::CaptureStdout();
    // User 3, type 1 and index 1 are each refused with the same code, but the expected output has
    // one rejection line for the three calls. Type 2 is accepted like type 0, and opening a user
    // twice gives its own code.
    EXPECT_EQ(static_cast<u32>(pad::Open(3, 0, 0, nullptr)), 0x80920001u);
    EXPECT_EQ(static_cast<u32>(pad::Open(1, 1, 0, nullptr)), 0x80920001u);
    EXPECT_EQ(static_cast<u32>(pad::Open(1, 0, 1, nullptr)), 0x80920001u);
    EXPECT_EQ(pad::Open(1, 2, 0, nullptr), 1);
    EXPECT_EQ(static_cast<u32>(pad::Open(1, 0, 0, nullptr)), 0x80920004u);
    EXPECT_EQ(pad::Open(2, 0, 0, nullptr), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad open rejected: user=3 type=0 index=0 (expected user 1 or 2)\n"
              "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n"
              "Runtime: pad opened for user 2 (second SDL gamepad)\n");

    PadData records[2]{};
    pad::ControllerInformation info{};
    pad::VibrationParam vibration{255, 255};
    // Counts from 1 to 64 are valid, and one record is returned however many are asked for, so the
    // two-element array is large enough.
    EXPECT_EQ(pad::Read(1, records, 64), 1);
    EXPECT_EQ(static_cast<u32>(pad::Read(1, records, 65)), 0x80920001u);
    EXPECT_EQ(static_cast<u32>(pad::Read(1, records, 0)), 0x80920001u);
    EXPECT_EQ(static_cast<u32>(pad::Read(1, nullptr, 1)), 0x80920001u);
    EXPECT_EQ(static_cast<u32>(pad::ReadState(1, nullptr)), 0x80920001u);
    EXPECT_EQ(static_cast<u32>(pad::GetControllerInformation(1, nullptr)), 0x80920001u);
    EXPECT_EQ(static_cast<u32>(pad::SetVibration(1, nullptr)), 0x80920001u);
    EXPECT_EQ(pad::Accept(2), 0);

    // Closing user 2 puts a once valid handle among the bad ones. The other arguments in the loop
    // are valid, so the handle alone causes the error.
    ASSERT_EQ(pad::Close(2), 0);
    for (s32 handle : {0, 2, 3, -1}) {
        EXPECT_EQ(static_cast<u32>(pad::ReadState(handle, records)), 0x80920003u) << handle;
        EXPECT_EQ(static_cast<u32>(pad::Read(handle, records, 1)), 0x80920003u) << handle;
        EXPECT_EQ(static_cast<u32>(pad::GetControllerInformation(handle, &info)), 0x80920003u);
        EXPECT_EQ(static_cast<u32>(pad::SetVibration(handle, &vibration)), 0x80920003u);
        EXPECT_EQ(static_cast<u32>(pad::Accept(handle)), 0x80920003u);
        EXPECT_EQ(static_cast<u32>(pad::Close(handle)), 0x80920003u);
    }
}

TEST_F(Pad, IdleRecordAndControllerInformation) {
    open(1);
    // No gamepad and no keyboard: user 1 must still be reported as connected, with centred sticks
    // at 128 and the scripted clock as timestamp.
    script.video = false;
    const PadData d = read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 128);
    EXPECT_EQ(d.right_y, 128);
    EXPECT_EQ(d.orientation[3], 1.0f);
    EXPECT_EQ(d.connected, 1);
    EXPECT_EQ(d.connected_count, 1);
    EXPECT_EQ(d.timestamp, script.now);

    pad::ControllerInformation info{};
    ASSERT_EQ(pad::GetControllerInformation(1, &info), 0);
    EXPECT_FLOAT_EQ(info.touch_density, 44.86f);
    EXPECT_EQ(info.touch_width, 1920);
    EXPECT_EQ(info.touch_height, 943);
    EXPECT_EQ(info.dead_zone_left, 2);
    EXPECT_EQ(info.connected_count, 1);
    EXPECT_EQ(info.connected, 1);
}

TEST_F(Pad, MouseRowsAnswerWithoutInput) {
    const ExportRows rows = pad::mouse_rows();
    ASSERT_EQ(rows.count, 4u);
    // The rows carry untyped function addresses, so the casts must match the real signatures in
    // argument count and types.
    auto* init = reinterpret_cast<s32 (*)()>(rows.rows[0].function);
    auto* open_mouse = reinterpret_cast<s32 (*)(s32, s32, s32, const void*)>(rows.rows[1].function);
    auto* read_mouse = reinterpret_cast<s32 (*)(s32, void*, s32)>(rows.rows[2].function);
    EXPECT_STREQ(rows.rows[2].name, "sceMouseRead");
    EXPECT_EQ(init(), 0);
    const s32 first = open_mouse(1, 0, 0, nullptr);
    EXPECT_GE(first, 1);
    EXPECT_EQ(open_mouse(1, 0, 0, nullptr), first + 1);
    u8 record[40];
    // The pattern shows that the record is really cleared, by its first and its last byte.
    std::memset(record, 0xAA, sizeof(record));
    EXPECT_EQ(read_mouse(first, record, 1), 1);
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[39], 0);
    EXPECT_EQ(static_cast<u32>(read_mouse(first, nullptr, 1)), 0x80DF0001u);
    EXPECT_EQ(static_cast<u32>(read_mouse(first, record, 0)), 0x80DF0001u);
}

// ---- Gamepads ----------------------------------------------------------------------------

TEST_F(Pad, DefaultMapAxesAndTriggerThresholds) {
    script.video = false;
    VirtualPad& gamepad = attach("Pad A");
    open(1);
    gamepad.button(SDL_CONTROLLER_BUTTON_A, true);
    gamepad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    gamepad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    gamepad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    // The capture starts after open, so the connection line must come from the first read.
    testing::internal::CaptureStdout();
    PadData d = read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: gamepad 1 connected: Pad A\n");
    EXPECT_EQ(d.buttons, kCross | kUp);
    // The signed axis range maps to 0..255, with -32768 at 0, rest at 128 and 32767 at 255.
    EXPECT_EQ(d.left_x, 0);
    EXPECT_EQ(d.left_y, 128);
    EXPECT_EQ(d.right_y, 255);

    struct Case {
        int l2_axis;
        int r2_axis;
        u8 l2;
        u8 r2;
        u32 bits;
    };
    // The trigger byte is the axis value divided by 128, rounded down, and the button bit appears
    // from 31 on: 3967 / 128 gives 30 and no bit, 3968 / 128 gives 31 and the bit.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {127, 127, 0, 0, 0},
        {30 * 128, 3967, 30, 30, 0},
        {31 * 128, 3968, 31, 31, kL2 | kR2},
        {32767, 32767, 255, 255, kL2 | kR2},
    };
    // The buttons are released so that the cases can compare the whole mask with the trigger bits
    // alone.
    gamepad.button(SDL_CONTROLLER_BUTTON_A, false);
    gamepad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, false);
    for (const Case& c : cases) {
        gamepad.trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, c.l2_axis);
        gamepad.trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, c.r2_axis);
        d = read();
        EXPECT_EQ(d.l2, c.l2) << c.l2_axis;
        EXPECT_EQ(d.r2, c.r2) << c.r2_axis;
        EXPECT_EQ(d.buttons, c.bits) << c.l2_axis;
    }
}

TEST_F(Pad, PadMapTakesBothSdlNamesAndForcesMappedTriggers) {
    script.video = false;
    setenv("VELMORA_PAD_MAP", "cross=north, l2=leftshoulder, circle=b", 1);
    VirtualPad& gamepad = attach("Pad A");
    open(1);
    gamepad.button(SDL_CONTROLLER_BUTTON_Y, true);
    gamepad.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
    gamepad.button(SDL_CONTROLLER_BUTTON_B, true);
    testing::internal::CaptureStdout();
    const PadData d = read();
    const std::string out = testing::internal::GetCapturedStdout();
    // Searched for rather than compared in full, because the same read also announces the gamepad.
    EXPECT_NE(out.find("Runtime: pad map: 3 gamepad and 0 keyboard buttons remapped\n"),
              std::string::npos)
        << out;
    // An entry replaces its button's rows; other rows of the same gamepad button stay.
    EXPECT_EQ(d.buttons, kCross | kTriangle | kL2 | kL1 | kCircle);
    // A trigger mapped to a plain button has no analog travel, so it reads as fully pressed.
    EXPECT_EQ(d.l2, 255);
}

TEST_F(Pad, TwoGamepadsForTwoUsersAndADisconnect) {
    script.video = false;
    VirtualPad& first = attach("Pad A");
    VirtualPad& second = attach("Pad B");
    open(1);
    open(2);
    first.button(SDL_CONTROLLER_BUTTON_A, true);
    second.button(SDL_CONTROLLER_BUTTON_B, true);
    testing::internal::CaptureStdout();
    PadData one = read(1);
    PadData two = read(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: gamepad 1 connected: Pad A\nRuntime: gamepad 2 connected: Pad B\n");
    EXPECT_EQ(one.buttons, kCross);
    EXPECT_EQ(two.buttons, kCircle);
    EXPECT_EQ(one.connected_count, 2);
    EXPECT_EQ(two.connected, 1);

    pad::VibrationParam motors{255, 100};
    script.vibration = 50;
    ASSERT_EQ(pad::SetVibration(2, &motors), 0);
    EXPECT_EQ(second.rumbles, 1);
    // The motor value is widened by 257, so 255 becomes 65535, and scaled by the percentage: 50 *
    // 255 * 257 / 100 = 32767 for the large motor and 50 * 100 * 257 / 100 = 12850 for the small
    // one.
    EXPECT_EQ(second.low, 50 * 255 * 257 / 100);
    EXPECT_EQ(second.high, 50 * 100 * 257 / 100);
    script.vibration = 100;
    motors = {255, 0};
    ASSERT_EQ(pad::SetVibration(1, &motors), 0);
    EXPECT_EQ(first.low, 65535);
    EXPECT_EQ(first.high, 0);
    EXPECT_EQ(first.rumbles, 1);

    // User 2 loses its record's connected flag and buttons with the gamepad, and the count seen by
    // user 1 drops from 2 to 1.
    second.detach();
    two = read(2);
    one = read(1);
    EXPECT_EQ(two.connected, 0);
    EXPECT_EQ(two.buttons, 0u);
    EXPECT_EQ(one.connected_count, 1);
    pad::ControllerInformation info{};
    ASSERT_EQ(pad::GetControllerInformation(2, &info), 0);
    EXPECT_EQ(info.connected, 0);
    testing::internal::CaptureStdout();
    // The report counts reads per user: two by each up to here.
    runtime_pad_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad reads=2+2, gamepad1=Pad A, gamepad2=none\n");
}

TEST_F(Pad, KbmCoopGivesTheOnlyGamepadToUser2) {
    setenv("VELMORA_INPUT_MODE", "kbm_coop", 1);
    VirtualPad& gamepad = attach("Pad A");
    open(1);
    open(2);
    gamepad.button(SDL_CONTROLLER_BUTTON_B, true);
    key(SDL_SCANCODE_SPACE, true);
    // User 1 gets cross from Space and nothing of the gamepad's B, which goes to user 2 although
    // it is the first and only gamepad.
    const PadData one = read(1);
    const PadData two = read(2);
    EXPECT_EQ(one.buttons, kCross);
    EXPECT_EQ(two.buttons, kCircle);
    EXPECT_EQ(two.connected, 1);
    pad::ControllerInformation info{};
    ASSERT_EQ(pad::GetControllerInformation(2, &info), 0);
    EXPECT_EQ(info.connected, 1);

    // Rumble follows the gamepad each user reads: user 2's reaches it, user 1's goes nowhere.
    const pad::VibrationParam motors{255, 255};
    ASSERT_EQ(pad::SetVibration(1, &motors), 0);
    EXPECT_EQ(gamepad.rumbles, 0);
    ASSERT_EQ(pad::SetVibration(2, &motors), 0);
    EXPECT_EQ(gamepad.rumbles, 1);
    EXPECT_EQ(gamepad.low, 65535);

    // With user 2 closed, user 1 reads the gamepad again.
    ASSERT_EQ(pad::Close(2), 0);
    EXPECT_EQ(read(1).buttons, kCross | kCircle);
}

TEST_F(Pad, JoystickWithoutMappingIsNamedOnce) {
    script.video = false;
    // Attached directly with an unknown type, so SDL has no gamepad mapping for it. The fixture
    // does not hold this joystick, so the test detaches it at the end.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 2, 4, 0);
    ASSERT_GE(index, 0);
    open(1);
    testing::internal::CaptureStdout();
    read();
    read();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests that the text begins with this prefix. The GUID is left out of
    // both comparisons.
    EXPECT_EQ(out.rfind("Runtime: joystick 'Virtual Joystick' (GUID ", 0), 0u) << out;
    EXPECT_NE(out.find(") has no SDL gamepad mapping; make one with velmoraport-gamepad-mapper "
                       "and point SDL_GAMECONTROLLERCONFIG_FILE at it\n"),
              std::string::npos);
    // Two reads were made; a second "has no" would mean that the message repeats on each poll.
    EXPECT_EQ(out.find("has no", out.find("has no") + 1), std::string::npos) << out;
    SDL_JoystickDetachVirtual(index);
}

// ---- Keyboard and mouse ------------------------------------------------------------------

TEST_F(Pad, KeyMapRemapsKeys) {
    struct Case {
        const char* map;
        const char* printed;
        SDL_Scancode key;
        u32 buttons;
    };
    // An entry takes its button off the default key: with options=Space, Space gives options and
    // no longer cross. None unbinds the button. Case and surrounding white space do not matter,
    // including a trailing line break. An entry that is ignored leaves the default in place, so
    // Space still gives cross and E still gives square.
    const Case cases[] = {
        {"cross=Return, options=Space", "Runtime: pad map: 0 gamepad and 2 keyboard buttons remapped\n",
         SDL_SCANCODE_RETURN, kCross},
        {"cross=Return, options=Space", nullptr, SDL_SCANCODE_SPACE, kOptions},
        {"cross=None", "Runtime: pad map: 0 gamepad and 1 keyboard buttons remapped\n",
         SDL_SCANCODE_SPACE, 0},
        {" Triangle = comma ,\tr2=Mouse Back\r\n", nullptr, SDL_SCANCODE_COMMA, kTriangle},
        {"cross=Nonexistent,sqare=E, bogus ,circle=",
         "Runtime: pad map: ignored 'cross=Nonexistent'\n"
         "Runtime: pad map: ignored 'sqare=E'\n"
         "Runtime: pad map: ignored 'bogus' (expected button=name)\n"
         "Runtime: pad map: ignored 'circle='\n",
         SDL_SCANCODE_SPACE, kCross},
        {"cross=Nonexistent,sqare=E", nullptr, SDL_SCANCODE_E, kSquare},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh start because the map is parsed, and its messages printed,
        // during the first read after it. The scripted input is not injected again, so the cases
        // rely on it outlasting the reset.
        pad::reset_for_test();
        ASSERT_EQ(pad::Init(), 0);
        open(1);
        setenv("VELMORA_KEY_MAP", c.map, 1);
        script = Script{};
        key(c.key, true);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read().buttons, c.buttons) << c.map << " key " << c.key;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.printed != nullptr) {
            EXPECT_EQ(out, c.printed) << c.map;
        }
    }
    // The mouse button of the fourth case.
    script = Script{};
    pad::reset_for_test();
    ASSERT_EQ(pad::Init(), 0);
    open(1);
    setenv("VELMORA_KEY_MAP", "r2=Mouse Back", 1);
    // Mouse buttons arrive as an SDL button mask; bound to r2, the back button also sets the
    // trigger byte to 255.
    script.mouse = SDL_BUTTON_X1MASK;
    const PadData d = read();
    EXPECT_EQ(d.buttons, kR2);
    EXPECT_EQ(d.r2, 255);
}

TEST_F(Pad, SticksFromKeys) {
    open(1);
    struct Case {
        std::vector<SDL_Scancode> keys;
        u8 lx, ly, rx, ry;
    };
    // Opposite keys add up instead of cancelling exactly: one side takes 128 away and the other
    // adds 127, so A and D together give 128 - 128 + 127 = 127.
    const Case cases[] = {
        {{}, 128, 128, 128, 128},
        {{SDL_SCANCODE_A}, 0, 128, 128, 128},
        {{SDL_SCANCODE_D}, 255, 128, 128, 128},
        {{SDL_SCANCODE_A, SDL_SCANCODE_D}, 127, 128, 128, 128},
        {{SDL_SCANCODE_W, SDL_SCANCODE_S}, 128, 127, 128, 128},
        {{SDL_SCANCODE_W}, 128, 0, 128, 128},
        {{SDL_SCANCODE_RIGHT, SDL_SCANCODE_UP}, 128, 128, 255, 0},
        {{SDL_SCANCODE_LEFT, SDL_SCANCODE_DOWN}, 128, 128, 0, 255},
    };
    for (const Case& c : cases) {
        // Releases the keys of the previous case, since a new Script has none held.
        script = Script{};
        for (SDL_Scancode k : c.keys) {
            key(k, true);
        }
        const PadData d = read();
        EXPECT_EQ(d.left_x, c.lx) << c.keys.size();
        EXPECT_EQ(d.left_y, c.ly);
        EXPECT_EQ(d.right_x, c.rx);
        EXPECT_EQ(d.right_y, c.ry);
    }
    // Without host video there is no keyboard.
    script.video = false;
    key(SDL_SCANCODE_SPACE, true);
    key(SDL_SCANCODE_A, true);
    const PadData d = read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 128);
}

TEST_F(Pad, WheelStepsBecomePulses) {
    start_video();
    setenv("VELMORA_KEY_MAP", "cross=Wheel Up, circle=Wheel Down", 1);
    open(1);
    read(); // installs the event watch
    push_wheel(1);
    struct Step {
        u64 at_ms;
        u32 buttons;
    };
    const u64 start = script.now;
    // One wheel step holds the button for 60 ms, from 0 through 59. The later steps check that the
    // pulse does not come back.
    for (const Step& s : {Step{0, kCross}, Step{59, kCross}, Step{60, 0}, Step{99, 0},
                          Step{100, 0}, Step{200, 0}}) {
        script.now = start + s.at_ms * 1000;
        EXPECT_EQ(read().buttons, s.buttons) << s.at_ms;
    }

    // Five quick steps down give four pulses.
    for (int i = 0; i < 5; ++i) {
        push_wheel(-1);
    }
    int pulses = 0;
    bool was_down = false;
    for (int ms = 0; ms < 1000; ms += 10) {
        advance_ms(10);
        const bool down = read().buttons == kCircle;
        // Counts rising edges, so a pulse seen by several reads counts once.
        pulses += down && !was_down ? 1 : 0;
        was_down = down;
    }
    EXPECT_EQ(pulses, 4);
}

TEST_F(Pad, DodgeFlicksTheRightStick) {
    setenv("VELMORA_KEY_MAP", "dodge=G", 1);
    open(1);
    struct Case {
        std::vector<SDL_Scancode> keys;
        u8 rx, ry;
    };
    // The flick follows the movement keys held with it, diagonals included; with none held it goes
    // straight down, to 128, 255.
    const Case cases[] = {
        {{}, 128, 255},
        {{SDL_SCANCODE_D}, 255, 128},
        {{SDL_SCANCODE_A}, 0, 128},
        {{SDL_SCANCODE_A, SDL_SCANCODE_W}, 0, 0},
        {{SDL_SCANCODE_S, SDL_SCANCODE_D}, 255, 255},
    };
    for (const Case& c : cases) {
        script.keys[SDL_SCANCODE_G] = true;
        for (SDL_Scancode k : c.keys) {
            key(k, true);
        }
        const PadData d = read();
        EXPECT_EQ(d.buttons, 0u);
        EXPECT_EQ(d.right_x, c.rx) << c.keys.size();
        EXPECT_EQ(d.right_y, c.ry) << c.keys.size();
        for (SDL_Scancode k : c.keys) {
            key(k, false);
        }
        key(SDL_SCANCODE_G, false);
        // Long enough for the flick to run out, so the next case begins with a centred stick.
        advance_ms(200);
        EXPECT_EQ(read().right_y, 128);
    }

    // A 10 ms tap keeps the flick for 80 ms.
    key(SDL_SCANCODE_G, true);
    read();
    key(SDL_SCANCODE_G, false);
    advance_ms(10);
    EXPECT_EQ(read().right_y, 255);
    // The time runs from the press, not the release: 10 + 69 = 79 ms still flicks, and one more
    // millisecond ends it.
    advance_ms(69);
    EXPECT_EQ(read().right_y, 255);
    advance_ms(1);
    EXPECT_EQ(read().right_y, 128);
}

TEST_F(Pad, RightTouchpadClick) {
    open(1);
    const u64 start = script.now;
    key(SDL_SCANCODE_BACKSPACE, true); // touchpad_right
    struct Step {
        u64 at_ms;
        bool held;
        u8 touches;
        u32 buttons;
    };
    // A short press runs the whole gesture by itself: the finger lands at 0, the click lasts from
    // 50 through 99, and the finger lifts at 200. Releasing the key at 30 does not cut it short.
    const Step steps[] = {
        {0, true, 1, 0},    {30, false, 1, 0},  {49, false, 1, 0},   {50, false, 1, kTouchPad},
        {99, false, 1, kTouchPad}, {100, false, 1, 0}, {199, false, 1, 0}, {200, false, 0, 0},
    };
    for (const Step& s : steps) {
        script.now = start + s.at_ms * 1000;
        key(SDL_SCANCODE_BACKSPACE, s.held);
        const PadData d = read();
        EXPECT_EQ(d.touch_count, s.touches) << s.at_ms;
        EXPECT_EQ(d.buttons, s.buttons) << s.at_ms;
        if (s.touches == 1) {
            // Three quarters of the 1920-wide touchpad and half of its 943 height; the left side,
            // used below, is at one quarter, 480.
            EXPECT_EQ(d.touch[0].x, 1440);
            EXPECT_EQ(d.touch[0].y, 471);
        }
    }
    // With L1 held the right click lands on the left side; Tab clicks left.
    for (SDL_Scancode k : {SDL_SCANCODE_1, SDL_SCANCODE_BACKSPACE}) {
        key(k, true);
    }
    // Puts the new press well clear of the gesture that ended above.
    advance_ms(1000);
    EXPECT_EQ(read().touch[0].x, 480);
}

TEST_F(Pad, OverlayHidesInputUntilEveryButtonIsReleased) {
    open(1);
    key(SDL_SCANCODE_SPACE, true);
    key(SDL_SCANCODE_D, true);
    script.overlay = true;
    PadData d = read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 128);
    script.overlay = false;
    d = read();
    EXPECT_EQ(d.buttons, 0u);
    // The stick comes back as soon as the overlay closes. Space was already down, so its button
    // stays hidden until it has been released and pressed again.
    EXPECT_EQ(d.left_x, 255);
    key(SDL_SCANCODE_SPACE, false);
    EXPECT_EQ(read().buttons, 0u);
    key(SDL_SCANCODE_SPACE, true);
    EXPECT_EQ(read().buttons, kCross);
}

TEST_F(Pad, EngineRateCombinationAndPauseKey) {
    open(1);
    // l1 (1), r1 (3) and r3 (C) together cycle the engine rate once and are hidden.
    key(SDL_SCANCODE_1, true);
    key(SDL_SCANCODE_3, true);
    EXPECT_EQ(read().buttons, kL1 | kR1);
    key(SDL_SCANCODE_C, true);
    EXPECT_EQ(read().buttons, 0u);
    EXPECT_EQ(read().buttons, 0u);
    EXPECT_EQ(script.fps_calls, 1);
    // R1 and R3 are still held from the combination and stay hidden, so E shows as square alone.
    // Pressing L1 again completes the combination a second time while square stays visible.
    key(SDL_SCANCODE_1, false);
    key(SDL_SCANCODE_E, true);
    EXPECT_EQ(read().buttons, kSquare);
    key(SDL_SCANCODE_1, true);
    EXPECT_EQ(read().buttons, kSquare);
    EXPECT_EQ(script.fps_calls, 2);
    for (SDL_Scancode k : {SDL_SCANCODE_1, SDL_SCANCODE_3, SDL_SCANCODE_C, SDL_SCANCODE_E}) {
        key(k, false);
    }
    // A read with everything released ends the hiding; without it R1 would not be reported next.
    read();
    key(SDL_SCANCODE_3, true);
    EXPECT_EQ(read().buttons, kR1);
    key(SDL_SCANCODE_3, false);

    // touchpad_right (Backspace) without l1 notifies once per press.
    key(SDL_SCANCODE_BACKSPACE, true);
    read();
    read();
    EXPECT_EQ(script.pause_calls, 1);
    key(SDL_SCANCODE_BACKSPACE, false);
    read();
    key(SDL_SCANCODE_1, true);
    key(SDL_SCANCODE_BACKSPACE, true);
    read();
    EXPECT_EQ(script.pause_calls, 1);
    // Touchpad_right is still down here, so letting go of L1 is enough to notify: the service
    // looks for the moment when the key is held without L1, not just for the key press.
    key(SDL_SCANCODE_1, false);
    read();
    EXPECT_EQ(script.pause_calls, 2);
}

TEST_F(Pad, PseudoButtonsExpand) {
    setenv("VELMORA_KEY_MAP", "rage=G, grab=H", 1);
    open(1);
    key(SDL_SCANCODE_G, true);
    // One pseudo-button stands for two real ones: rage gives 0x2 and R3, grab gives L1 and circle.
    EXPECT_EQ(read().buttons, 0x2u | kR3);
    key(SDL_SCANCODE_G, false);
    key(SDL_SCANCODE_H, true);
    EXPECT_EQ(read().buttons, kL1 | kCircle);
}

TEST_F(Pad, MouseMotionAims) {
    start_video();
    open(1);
    read();
    script.sensitivity = 50;
    push_motion(10, 1);
    PadData d = read();
    // x: -16 * 0.5 * 10 = -80; y: -8 is below a fifth of |x|, so no vertical aim.
    EXPECT_EQ(d.right_x, 48);
    EXPECT_EQ(d.right_y, 128);
    push_motion(0, -30);
    d = read();
    EXPECT_EQ(d.right_x, 128);
    // -16 * 0.5 * -30 = 240, and 128 + 240 is limited to 255.
    EXPECT_EQ(d.right_y, 255);
    // Motion is used up by the read that reports it, so with no new event the stick is centred
    // again.
    d = read();
    EXPECT_EQ(d.right_y, 128);
}

// ---- Rotation prompts --------------------------------------------------------------------

class Prompts : public Pad {
protected:
    void SetUp() override {
        // Must come first: it clears velmoraport_qte, which would wipe a prompt pointer set before
        // it.
        Pad::SetUp();
        prompt_kind(8); // 360cw
        open(1);
    }
    void prompt_kind(u32 kind) {
        // The service finds the kind of prompt as a 32-bit value at byte 16 of the object, so the
        // test object needs just that field.
        std::memcpy(prompt_object + 16, &kind, sizeof(kind));
        velmoraport_qte.prompt = prompt_object;
    }
    // One frame of the game: its hook runs the prompt, then the pad is read.
    PadData frame() {
        // A moving counter is what marks the prompt as active; read alone leaves it still, which
        // tests use to let a prompt end.
        ++velmoraport_qte.update_counter;
        advance_ms(16);
        return read();
    }
    // One frame down and one frame up, so the same key can be pressed anew by the next tap.
    void tap(SDL_Scancode k) {
        key(k, true);
        frame();
        key(k, false);
        frame();
    }
    void taps(const std::vector<SDL_Scancode>& keys) {
        for (SDL_Scancode k : keys) {
            tap(k);
        }
    }

    alignas(8) u8 prompt_object[32] = {};
};

TEST_F(Prompts, KeySequenceAnswersTheActivePrompt) {
    setenv("VELMORA_STICK_PROMPTS", "keyboard", 1);
    testing::internal::CaptureStdout();
    frame();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: stick prompts: keyboard\n");
    taps({SDL_SCANCODE_D, SDL_SCANCODE_S, SDL_SCANCODE_A});
    EXPECT_EQ(velmoraport_qte.done, 0u);
    // The fourth key of the clockwise sequence D, S, A, W. The answer counts on the press, without
    // waiting for the release.
    key(SDL_SCANCODE_W, true);
    const PadData d = frame();
    EXPECT_EQ(velmoraport_qte.done, 1u);
    EXPECT_EQ(d.left_y, 128); // answering keys leave the left stick alone
}

TEST_F(Prompts, WrongKeyRestartsAndHeldKeysWait) {
    setenv("VELMORA_STICK_PROMPTS", "keyboard", 1);
    frame();
    // After D and S, the second D is wrong and restarts the sequence, but it also counts as its
    // first key. S and A then make three, so one more W completes it.
    taps({SDL_SCANCODE_D, SDL_SCANCODE_S, SDL_SCANCODE_D, SDL_SCANCODE_S, SDL_SCANCODE_A});
    EXPECT_EQ(velmoraport_qte.done, 0u);
    tap(SDL_SCANCODE_W);
    EXPECT_EQ(velmoraport_qte.done, 1u);

    // The prompt ends (the counter stops for more than 150 ms): progress and done are reset.
    advance_ms(151);
    read();
    EXPECT_EQ(velmoraport_qte.done, 0u);

    // A key already down when the next prompt begins counts only when pressed again.
    key(SDL_SCANCODE_D, true);
    frame();
    key(SDL_SCANCODE_D, false);
    // The D held from before did not count, so these three keys lack a first step and leave the
    // prompt open.
    taps({SDL_SCANCODE_S, SDL_SCANCODE_A, SDL_SCANCODE_W});
    EXPECT_EQ(velmoraport_qte.done, 0u);
    // Two correct keys are followed by a gap of 151 ms without a counter change. If progress
    // outlived the gap, A and W would complete the prompt.
    taps({SDL_SCANCODE_D, SDL_SCANCODE_S});
    advance_ms(151);
    read();
    frame();
    taps({SDL_SCANCODE_A, SDL_SCANCODE_W});
    EXPECT_EQ(velmoraport_qte.done, 0u);
}

TEST_F(Prompts, SequenceOverrides) {
    setenv("VELMORA_STICK_PROMPTS", "keyboard", 1);
    // Prompt names match in either case. The nine-key sequence and the unknown name are refused
    // one by one, and the valid first entry still applies.
    setenv("VELMORA_QTE_SEQUENCES", "UP180CW=Comma>Equals, 360cw=A>B>C>D>E>F>G>H>I, spin=A", 1);
    // The kind that the up180cw override answers.
    prompt_kind(4);
    testing::internal::CaptureStdout();
    frame();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: stick prompts: ignored '360cw=A>B>C>D>E>F>G>H>I'\n"
              "Runtime: stick prompts: ignored 'spin=A'\n"
              "Runtime: stick prompts: keyboard\n");
    taps({SDL_SCANCODE_COMMA, SDL_SCANCODE_EQUALS});
    EXPECT_EQ(velmoraport_qte.done, 1u);
}

TEST_F(Prompts, UnhookedPromptsSayUnavailable) {
    setenv("VELMORA_STICK_PROMPTS", "mouse", 1);
    velmoraport_qte.prompt = nullptr;
    testing::internal::CaptureStdout();
    // Uses read rather than frame, so there is neither a prompt object nor a moving counter, and
    // the service reports that the hooks are missing.
    read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: stick prompts: adaptive mouse unavailable (prompt hooks not installed)\n");
}

TEST_F(Prompts, MouseGesturesAtThePromptDistance) {
    setenv("VELMORA_STICK_PROMPTS", "mouse", 1);
    start_video();
    script.distance = 40;
    frame();
    // 30 is short of the scripted distance of 40. The travel is kept across frames, so the next 10
    // complete the gesture to the right.
    push_motion(30, 0);
    frame();
    EXPECT_EQ(velmoraport_qte.done, 0u);
    push_motion(10, 0); // right: D
    EXPECT_EQ(frame().right_x, 128); // the gesture does not aim
    push_motion(0, 40); // down: S
    frame();
    // Repeating a direction neither advances the sequence nor restarts it; otherwise the A and W
    // that follow would not finish it.
    push_motion(0, 40); // down again: no new direction
    frame();
    push_motion(-40, 5); // left: A
    frame();
    EXPECT_EQ(velmoraport_qte.done, 0u);
    push_motion(3, -45); // up: W
    frame();
    EXPECT_EQ(velmoraport_qte.done, 1u);
}

// ---- Recording, replay and the pad file --------------------------------------------------

TEST_F(Pad, RecordingReplaysTheSameRecords) {
    TestSupport::TempDir dir{"pad"};
    const std::string recording = (dir.path() / "pad.rec").string();
    const std::string pad_file = (dir.path() / "pad.txt").string();
    setenv("VELMORA_PAD_RECORD", recording.c_str(), 1);
    setenv("VELMORA_PAD_REPLAY", recording.c_str(), 1);
    setenv("VELMORA_PAD_FILE", pad_file.c_str(), 1);
    open(1);

    struct Input {
        std::vector<SDL_Scancode> keys;
        u64 after_ms;
    };
    // Each row holds the keys for one read and the pause after it, so the reads fall at 0, 30, 70,
    // 120, 145 and 175 ms.
    const std::vector<Input> inputs = {
        {{SDL_SCANCODE_SPACE}, 30}, {{SDL_SCANCODE_SPACE, SDL_SCANCODE_D}, 40},
        {{SDL_SCANCODE_R}, 50},     {{}, 25}, {{SDL_SCANCODE_G}, 30}, {{}, 0},
    };
    setenv("VELMORA_KEY_MAP", "dodge=G", 1);
    // F9 toggles recording. The read that starts it is recorded too, the read that stops it is
    // not: one plus six inputs make the seven lines checked below.
    key(SDL_SCANCODE_F9, true);
    testing::internal::CaptureStdout();
    read();
    key(SDL_SCANCODE_F9, false);
    std::vector<PadData> live;
    for (const Input& in : inputs) {
        // Releases all keys but carries the clock over; a plain Script{} would send time back to
        // its start.
        script = Script{.now = script.now};
        for (SDL_Scancode k : in.keys) {
            key(k, true);
        }
        live.push_back(read());
        advance_ms(in.after_ms);
    }
    key(SDL_SCANCODE_F9, true);
    read();
    key(SDL_SCANCODE_F9, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad map: 0 gamepad and 1 keyboard buttons remapped\n"
              "Runtime: pad recording started (" + recording + ", F9 stops)\n" +
                  "Runtime: pad recording stopped (" + recording + ")\n");

    // The file holds the values from before the pseudo-buttons.
    std::FILE* file = std::fopen(recording.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[128];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        lines.emplace_back(line);
    }
    std::fclose(file);
    ASSERT_EQ(lines.size(), 7u);
    // Fields are milliseconds since the start, buttons in decimal, the four stick axes and the two
    // triggers. 16384 is cross and 256 is L2. The G line keeps its own high bit with the sticks at
    // rest, so a replay has to expand the dodge again.
    EXPECT_EQ(lines[0], "0 0 128 128 128 128 0 0\n");
    EXPECT_EQ(lines[2], "30 16384 255 128 128 128 0 0\n");
    EXPECT_EQ(lines[3], "70 256 128 128 128 128 255 0\n");
    EXPECT_EQ(lines[5], "145 536870912 128 128 128 128 0 0\n");

    // Arming the replay through the pad file; no live input.
    script = Script{.now = script.now + 50'000};
    file = std::fopen(pad_file.c_str(), "w");
    std::fputs("replay\n", file);
    std::fclose(file);
    testing::internal::CaptureStdout();
    read(); // arms the replay at this read
    const u64 start = script.now;
    u64 offset_ms = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // One millisecond past the recorded time. The first two lines both carry time 0, and
        // reading at 1 ms picks the later one, which holds Space.
        script.now = start + (offset_ms + 1) * 1000;
        const PadData d = read();
        EXPECT_EQ(d.buttons, live[i].buttons) << i;
        EXPECT_EQ(d.left_x, live[i].left_x) << i;
        EXPECT_EQ(d.right_x, live[i].right_x) << i;
        // The last input comes 30 ms after G, within the 80 ms flick, so both runs still have the
        // stick down there.
        EXPECT_EQ(d.right_y, live[i].right_y) << i;
        EXPECT_EQ(d.l2, live[i].l2) << i;
        offset_ms += inputs[i].after_ms;
    }
    // 501 ms after the last sample at 175 ms, late enough for the replay to be reported as
    // finished. The second read must not print that again.
    script.now = start + 676'000;
    read();
    read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad file: buttons 0x0 sticks -1 -1 -1 -1\n"
              "Runtime: pad replay of 7 samples from " + recording + "\n" +
                  "Runtime: pad replay finished\n");
}

TEST_F(Pad, PadFileOverridesLiveInput) {
    TestSupport::TempDir dir{"pad"};
    const std::string path = (dir.path() / "pad.txt").string();
    setenv("VELMORA_PAD_FILE", path.c_str(), 1);
    script.video = false;
    open(1);
    std::FILE* file = std::fopen(path.c_str(), "w");
    // Covers repeated and capitalised names, a second line and bad numbers: ry=-4 is limited to 0,
    // while rx=12x is dropped and leaves that axis at -1, meaning no override.
    std::fputs("cross lx=255 ry=-4 r2\n Cross  rx=12x l2\n", file);
    std::fclose(file);
    testing::internal::CaptureStdout();
    PadData d = read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad file: buttons 0x4300 sticks 255 -1 -1 0\n");
    EXPECT_EQ(d.buttons, kCross | kL2 | kR2);
    EXPECT_EQ(d.left_x, 255);
    EXPECT_EQ(d.right_y, 0);
    EXPECT_EQ(d.right_x, 128);
    EXPECT_EQ(d.l2, 255);

    // Deleting the file does not release the overrides; the last values stay over several polls.
    std::remove(path.c_str());
    for (int i = 0; i < 3; ++i) {
        advance_ms(25);
        d = read();
        EXPECT_EQ(d.buttons, kCross | kL2 | kR2);
        EXPECT_EQ(d.left_x, 255);
    }
}

TEST_F(Pad, PadFileThatIsNotARegularFileIsRefused) {
    TestSupport::TempDir dir{"pad"};
    const std::string path = (dir.path() / "pad.txt").string();
    setenv("VELMORA_PAD_FILE", path.c_str(), 1);
    script.video = false;
    open(1);
    // A blocking open of a FIFO without a writer would wait for ever, so a service that simply
    // opened the path would hang this test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    PadData d = read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad file " + path + " is not a regular file\n");
    EXPECT_EQ(d.buttons, 0u);

    // A regular file in its place is read on the next poll.
    std::remove(path.c_str());
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs("cross\n", file);
    std::fclose(file);
    advance_ms(25);
    testing::internal::CaptureStdout();
    d = read();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.buttons, kCross);
}

// A pad file or a replay larger than its limit, or one that never ends (a link into /proc), is
// read no further than the limit and refused by name: the overrides stay, the replay is empty.
TEST_F(Pad, PadFilesPastTheirLimitAreRefused) {
    namespace fs = std::filesystem;
    TestSupport::TempDir dir{"pad"};
    const fs::path pad_file = dir.path() / "pad.txt";
    const fs::path replay = dir.path() / "pad.rec";
    setenv("VELMORA_PAD_FILE", pad_file.c_str(), 1);
    setenv("VELMORA_PAD_REPLAY", replay.c_str(), 1);
    script.video = false;
    open(1);
    // Sets an override of cross, which the oversized file must leave untouched.
    std::FILE* file = std::fopen(pad_file.c_str(), "w");
    std::fputs("cross\n", file);
    std::fclose(file);
    testing::internal::CaptureStdout();
    read();
    testing::internal::GetCapturedStdout();

    file = std::fopen(pad_file.c_str(), "w");
    // The file starts with valid words, so acting on a cut-off prefix would show as circle or as a
    // started replay. With the 65536 spaces added it is 14 bytes over the limit.
    std::fputs("replay circle ", file);
    std::fputs(std::string(64 << 10, ' ').c_str(), file);
    std::fclose(file);
    // Files under /proc report a size of 0, so a check of the file size would let this one
    // through; the limit has to hold while reading.
    fs::create_symlink("/proc/self/pagemap", replay);
    advance_ms(25);
    testing::internal::CaptureStdout();
    PadData d = read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad file " + pad_file.string() + " is larger than 65536 bytes; not read\n");
    EXPECT_EQ(d.buttons, kCross);

    // A small file is accepted again and replaces the overrides, cross included. Its replay is
    // refused for its size, runs with 0 samples and therefore finishes at once.
    file = std::fopen(pad_file.c_str(), "w");
    std::fputs("replay\n", file);
    std::fclose(file);
    advance_ms(25);
    testing::internal::CaptureStdout();
    read();
    read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad file: buttons 0x0 sticks -1 -1 -1 -1\n"
              "Runtime: pad replay " + replay.string() + " is larger than 16777216 bytes; not read\n"
              "Runtime: pad replay of 0 samples from " + replay.string() + "\n"
              "Runtime: pad replay finished\n");
}

} // namespace
