/*
 * Answers the game's pad calls from SDL gamepads, the keyboard and the mouse. The pad functions
 * take pad_lock, check the handle, which is the user number, and build a fresh PadData on each
 * read; what must last between reads sits in one State under that lock. Mouse motion and wheel
 * steps arrive through an SDL event watch and cross over in atomics. User 1 blends all devices
 * through a fixed chain of steps, while user 2 reads a gamepad only. Init has to come before Open,
 * and Open before the calls that take a handle.
 */
#include "runtime/services/pad.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <SDL.h>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/services/pad_map.h"
#include "runtime/services/pad_read.h"
#include "runtime/services/pad_test_inputs.h"
#include "runtime/services/stick_prompts.h"
#include "runtime/services/system.h"

#include "common/switches.h"

namespace pad {
namespace {

// Times in this code are in microseconds, so 60 * kMs is 60 milliseconds.
constexpr u64 kMs = 1000;
// Limit on wheel steps waiting in each direction. A step plays out over about 100 ms, so a fast
// spin goes on for roughly 400 ms at most after the wheel stops.
constexpr s32 kMaxWheelTicks = 4;
constexpr u32 kTouchClickBits = button::kTouchLeft | button::kTouchRight;
constexpr u32 kEngineRateCombination = button::kL1 | button::kR1 | button::kR3;

// SDL's keyboard and mouse state comes with its video subsystem, so without it user 1 has only the
// gamepad.
bool host_video_running() {
    return SDL_WasInit(SDL_INIT_VIDEO) != 0;
}

bool host_key_down(int scancode) {
    int count = 0;
    const Uint8* keys = SDL_GetKeyboardState(&count);
    // A code outside SDL's table counts as a key that is up.
    return scancode >= 0 && scancode < count && keys[scancode] != 0;
}

u32 host_mouse_buttons() {
    return SDL_GetMouseState(nullptr, nullptr);
}

u64 host_now_us() {
    timespec ts{};
    // The monotonic clock keeps the pulse and click deadlines right when the system time is
    // changed.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1'000'000u + static_cast<u64>(ts.tv_nsec) / 1000u;
}

// Host access goes through these two tables so that tests can replace them; both are swapped under
// pad_lock.
InputSource input{host_video_running, host_key_down, host_mouse_buttons, host_now_us};
Gpu gpu{velmoraportgpu_overlay_captures_input, velmoraportgpu_vibration_percent,
        velmoraportgpu_mouse_aim_sensitivity,  velmoraportgpu_mouse_prompt_distance,
        velmoraportgpu_mouse_pause_key,        velmoraportgpu_engine_fps_cycle};

// Written by the event watch on the thread that pumps host events; the reads take them.
std::atomic<s32> wheel_ticks[2]; // up, down
std::atomic<s32> motion_x{0};    // sixteenths of a pixel
std::atomic<s32> motion_y{0};

// A failed exchange reloads value, so the limit is tested again before each try; a plain add could
// pass it when a read takes a tick at the same moment.
void add_tick(std::atomic<s32>& ticks) {
    s32 value = ticks.load();
    while (value < kMaxWheelTicks && !ticks.compare_exchange_weak(value, value + 1)) {
    }
}

// Takes one step if there is one. As in add_tick, the retry tests the fresh value, so the counter
// cannot fall below 0.
bool take_tick(std::atomic<s32>& ticks) {
    s32 value = ticks.load();
    while (value > 0) {
        if (ticks.compare_exchange_weak(value, value - 1)) {
            return true;
        }
    }
    return false;
}

// Runs on whichever thread pumps events and touches only atomics, so it does not need the pad
// lock.
int event_watch(void*, SDL_Event* event) {
    if (event->type == SDL_MOUSEWHEEL) {
        const s32 steps = event->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event->wheel.y
                                                                           : event->wheel.y;
        // A step count of -3 adds three ticks to the down counter. The second bound only cuts
        // short a loop whose further ticks would be dropped anyway.
        for (s32 i = 0; i < std::abs(steps) && i < kMaxWheelTicks; ++i) {
            add_tick(wheel_ticks[steps > 0 ? 0 : 1]);
        }
    } else if (event->type == SDL_MOUSEMOTION) {
        motion_x.fetch_add(event->motion.xrel * 16);
        motion_y.fetch_add(event->motion.yrel * 16);
    }
    // SDL ignores the result of an event watch.
    return 0;
}

// Turns a wheel step, which has no duration, into a button that is down for a while and then up,
// so that a game which polls sees separate presses. until is the end of the current phase and
// means nothing in Idle.
struct WheelPulse {
    enum class Phase { Idle, Pressed, Released } phase;
    u64 until;
};

// One click on the touch pad, made from a button. press and release are the times of the reads
// that saw the button go down and up; right chooses the side of the pad.
struct TouchClick {
    bool active;
    bool right;
    u64 press;
    u64 release; // 0 while held
};

// The pad lock guards all of it, and the state of the prompt and test-input steps.
struct State {
    bool initialised = false;
    bool open[2] = {};

    // Set on the first attempt, successful or not, so the SDL subsystem is started at most once.
    bool gamepads_started = false;
    bool gamepads_available = false;
    // Open handles owned by the slots: gamepad_in opens them, refresh_gamepads closes those that
    // are unplugged.
    SDL_GameController* gamepads[2] = {};
    int connected = 0;
    bool mapping_line_printed = false;

    bool settings_read = false;
    bool kbm_coop = false;
    bool maps_loaded = false;
    ButtonMap key_map{};
    ButtonMap pad_map{};

    bool watch_installed = false;
    WheelPulse wheels[2] = {};
    TouchClick touch[2] = {};
    // The right-stick direction of a dodge and the earliest time it may end, so that a short tap
    // still gives a full flick.
    struct {
        bool held;
        u8 x;
        u8 y;
        u64 until;
    } dodge{};
    // Fractions of a stick step that the last read could not send; mouse_aim adds them to the next
    // one.
    double aim_residual_x = 0;
    double aim_residual_y = 0;
    // Whether the buttons were down in the previous read, so that holding them acts once only.
    bool pause_was_down = false;
    bool combination_was_down = false;
    // Buttons of the engine-rate combination that the game must not see until they are let go.
    u32 combination_hidden = 0;
    bool hold_after_overlay = false;

    std::size_t reads[2] = {};
};
std::mutex pad_lock;
State state;

void read_settings() {
    if (state.settings_read) {
        return;
    }
    // Set before the lookup, so the switch is read once and a later change has no effect until
    // reset_for_test.
    state.settings_read = true;
    const char* mode = Common::Switches::Text("VELMORA_INPUT_MODE");
    state.kbm_coop = mode != nullptr && std::strcmp(mode, "kbm_coop") == 0;
}

void load_maps() {
    if (state.maps_loaded) {
        return;
    }
    state.maps_loaded = true;
    // The defaults have to be in place first, because the texts of the switches change rows on top
    // of them.
    state.key_map = default_key_map();
    state.pad_map = default_pad_map();
    int pad_changes = 0;
    int key_changes = 0;
    if (const char* text = Common::Switches::Text("VELMORA_PAD_MAP")) {
        pad_changes = apply_map(state.pad_map, text, pad_button_code);
    }
    if (const char* text = Common::Switches::Text("VELMORA_KEY_MAP")) {
        key_changes = apply_map(state.key_map, text, key_code);
    }
    if (pad_changes != 0 || key_changes != 0) {
        std::printf("Runtime: pad map: %d gamepad and %d keyboard buttons remapped\n", pad_changes,
                    key_changes);
    }
}

// Closes gamepads that went away and counts the connected ones (at most 2).
void refresh_gamepads() {
    read_settings();
    if (!state.gamepads_started) {
        state.gamepads_started = true;
        state.gamepads_available = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    }
    if (!state.gamepads_available) {
        return;
    }
    // The slots are polled, not fed from events, so SDL's view of the devices is brought up to
    // date here before anything reads it.
    SDL_GameControllerUpdate();
    for (SDL_GameController*& gamepad : state.gamepads) {
        if (gamepad != nullptr && !SDL_GameControllerGetAttached(gamepad)) {
            SDL_GameControllerClose(gamepad);
            // A null slot lets gamepad_in look for another device.
            gamepad = nullptr;
        }
    }
    int count = 0;
    // Joysticks without a gamepad mapping are not counted, as gamepad_in cannot use them.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        count += SDL_IsGameController(i) ? 1 : 0;
    }
    state.connected = std::min(count, 2);
}

// Names only the first joystick that has no mapping: the flag ends this loop and keeps gamepad_in
// from calling again.
void print_missing_mapping() {
    for (int i = 0; i < SDL_NumJoysticks() && !state.mapping_line_printed; ++i) {
        if (SDL_IsGameController(i)) {
            continue;
        }
        char guid[64];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid, sizeof(guid));
        const char* name = SDL_JoystickNameForIndex(i);
        std::printf("Runtime: joystick '%s' (GUID %s) has no SDL gamepad mapping; make one with "
                    "velmoraport-gamepad-mapper and point SDL_GAMECONTROLLERCONFIG_FILE at it\n",
                    name != nullptr ? name : "", guid);
        state.mapping_line_printed = true;
    }
}

// The gamepad of a slot; an empty slot takes the host's gamepad of the same position.
SDL_GameController* gamepad_in(int slot) {
    // refresh_gamepads must have run before, and slot must be 0 or 1, because it indexes both
    // slots below; read_slot's -1 has to be filtered out by the caller.
    if (!state.gamepads_available) {
        return nullptr;
    }
    if (state.gamepads[slot] == nullptr) {
        int position = 0;
        int found = -1;
        for (int i = 0; i < SDL_NumJoysticks() && found < 0; ++i) {
            // position advances only on gamepads, since the && stops before it for other
            // joysticks. With a plain joystick at index 0 and gamepads at 1 and 2, slot 1 finds
            // index 2.
            if (SDL_IsGameController(i) && position++ == slot) {
                found = i;
            }
        }
        // Positions shift when a device is unplugged: if the first gamepad goes, the second moves
        // to position 0 while slot 1 still holds it. Comparing instance ids keeps both slots from
        // taking the same device.
        SDL_GameController* other = state.gamepads[1 - slot];
        if (found >= 0 &&
            (other == nullptr || SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(other)) !=
                                     SDL_JoystickGetDeviceInstanceID(found))) {
            if (SDL_GameController* gamepad = SDL_GameControllerOpen(found)) {
                state.gamepads[slot] = gamepad;
                const char* name = SDL_GameControllerName(gamepad);
                std::printf("Runtime: gamepad %d connected: %s\n", slot + 1,
                            name != nullptr ? name : "");
            }
        } else if (found < 0 && slot == 0 && !state.mapping_line_printed) {
            print_missing_mapping();
        }
    }
    return state.gamepads[slot];
}

// In "kbm_coop" with exactly one gamepad, that gamepad belongs to user 2.
bool gamepad_given_to_user2() {
    return state.kbm_coop && state.connected == 1;
}

// The slot whose gamepad the user reads and rumbles; -1 for none.
int read_slot(int user) {
    if (user == 2) {
        return gamepad_given_to_user2() ? 0 : 1;
    }
    // User 1 keeps a lone gamepad until user 2 opens the pad, and then falls back to keyboard and
    // mouse.
    return gamepad_given_to_user2() && state.open[1] ? -1 : 0;
}

// Maps SDL's signed axis to a byte centred on 128: -32768 gives 0, 0 gives 128 and 32767 gives 127
// + 128 = 255.
u8 stick_byte(s16 axis) {
    return static_cast<u8>((axis >> 8) + 128);
}

// The axis runs from 0 to 32767, and 32767 >> 7 is 255; values below 128 would shift to 0 or less
// and are sent as 0.
u8 trigger_byte(s16 axis) {
    return axis < 128 ? 0 : static_cast<u8>(axis >> 7);
}

// Adds buttons to those already in d but overwrites the sticks and triggers, so it has to run
// before the keyboard steps that change them.
void sample(SDL_GameController* gamepad, PadData& d) {
    u32 mapped = 0;
    for (int i = 0; i < state.pad_map.count; ++i) {
        const MapRow& row = state.pad_map.rows[i];
        if (SDL_GameControllerGetButton(gamepad, static_cast<SDL_GameControllerButton>(row.code))) {
            mapped |= row.bits;
        }
    }
    d.buttons |= mapped;
    d.left_x = stick_byte(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTX));
    d.left_y = stick_byte(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTY));
    d.right_x = stick_byte(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_RIGHTX));
    d.right_y = stick_byte(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_RIGHTY));
    const s16 l2 = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    const s16 r2 = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    d.l2 = trigger_byte(l2);
    d.r2 = trigger_byte(r2);
    if (d.l2 > 30) {
        d.buttons |= button::kL2;
    }
    // The same point at which L2 presses: 3968 >> 7 is 31, the first value above 30.
    if (r2 >= 3968) {
        d.buttons |= button::kR2;
    }
    // A button mapped to a trigger has no analogue travel, so it counts as a full pull over
    // whatever the axis says.
    if ((mapped & button::kL2) != 0) {
        d.l2 = 255;
    }
    if ((mapped & button::kR2) != 0) {
        d.r2 = 255;
    }
    if (SDL_GameControllerGetNumTouchpads(gamepad) < 1) {
        return;
    }
    const int fingers = SDL_GameControllerGetNumTouchpadFingers(gamepad, 0);
    for (int f = 0; f < fingers && d.touch_count < 2; ++f) {
        Uint8 down = 0;
        float x = 0;
        float y = 0;
        if (SDL_GameControllerGetTouchpadFinger(gamepad, 0, f, &down, &x, &y, nullptr) != 0 ||
            down == 0) {
            continue;
        }
        TouchPoint& point = d.touch[d.touch_count++];
        // SDL reports positions from 0 to 1. They are scaled to the 1920 by 943 pad that
        // GetControllerInformation describes, so y = 0.5 becomes 471; the clamp keeps a value
        // outside that range on the pad.
        point.x = static_cast<u16>(std::clamp(std::lround(x * 1919.0f), 0l, 1919l));
        point.y = static_cast<u16>(std::clamp(std::lround(y * 942.0f), 0l, 942l));
        point.id = static_cast<u8>(f);
    }
}

void clear(PadData& d, u64 now) {
    std::memset(&d, 0, sizeof(d));
    // Zero would mean a stick pushed fully left and up, so the centres have to be set after the
    // memset.
    d.left_x = d.left_y = d.right_x = d.right_y = 128;
    d.orientation[3] = 1.0f;
    d.timestamp = now;
    // At least 1, because the keyboard can serve user 1 when no gamepad is connected.
    d.connected_count = static_cast<u8>(std::max(state.connected, 1));
}

// Moves one direction's pulse on by at most one press per read. Each deadline starts at the read
// that enters the phase, so however slowly the game polls, every press and every gap is seen by at
// least one read.
void advance_wheel(WheelPulse& wheel, std::atomic<s32>& ticks, u64 now) {
    using Phase = WheelPulse::Phase;
    for (;;) {
        switch (wheel.phase) {
        case Phase::Idle:
            if (take_tick(ticks)) {
                wheel = {Phase::Pressed, now + 60 * kMs};
            }
            return;
        case Phase::Pressed:
            if (now >= wheel.until) {
                wheel = {Phase::Released, now + 40 * kMs};
            }
            return;
        case Phase::Released:
            if (now < wheel.until) {
                return;
            }
            // The break leaves only the switch: the loop goes round to Idle, so the next waiting
            // step can start in this same read.
            wheel.phase = Phase::Idle;
            break;
        }
    }
}

// Wheel codes are answered from the pulse phase, so advance_wheel must have run for this read.
bool mouse_code_down(s32 code, u32 mouse) {
    switch (code) {
    case mouse_code::kLeft:
        return (mouse & SDL_BUTTON_LMASK) != 0;
    case mouse_code::kRight:
        return (mouse & SDL_BUTTON_RMASK) != 0;
    case mouse_code::kMiddle:
        return (mouse & SDL_BUTTON_MMASK) != 0;
    case mouse_code::kBack:
        return (mouse & SDL_BUTTON_X1MASK) != 0;
    case mouse_code::kForward:
        return (mouse & SDL_BUTTON_X2MASK) != 0;
    case mouse_code::kWheelUp:
        return state.wheels[0].phase == WheelPulse::Phase::Pressed;
    case mouse_code::kWheelDown:
        return state.wheels[1].phase == WheelPulse::Phase::Pressed;
    default:
        return false;
    }
}

void read_keyboard(const ReadContext& context, PadData& d) {
    const u32 mouse = input.mouse_buttons();
    advance_wheel(state.wheels[0], wheel_ticks[0], context.now);
    advance_wheel(state.wheels[1], wheel_ticks[1], context.now);
    u32 bits = 0;
    for (int i = 0; i < state.key_map.count; ++i) {
        const MapRow& row = state.key_map.rows[i];
        // Both kinds of code share one map: those below kLeft are SDL scancodes, the others are
        // mouse buttons and wheel directions.
        if (row.code < mouse_code::kLeft ? context.key(row.code) : mouse_code_down(row.code, mouse)) {
            bits |= row.bits;
        }
    }
    d.buttons |= bits;
    // A key has no travel either, so the analogue value goes to full along with the button.
    if ((bits & button::kL2) != 0) {
        d.l2 = 255;
    }
    if ((bits & button::kR2) != 0) {
        d.r2 = 255;
    }
}

void stick_from_keys(const ReadContext& context, int low, int high, u8& axis) {
    const bool down_low = context.key(low);
    const bool down_high = context.key(high);
    // Opposite keys cancel out to about the centre. With neither down the axis is left alone, so
    // the gamepad's value stays.
    if (down_low && down_high) {
        axis = 127;
    } else if (down_low) {
        axis = 0;
    } else if (down_high) {
        axis = 255;
    }
}

void sticks_from_keys(const ReadContext& context, PadData& d, bool prompt_answered) {
    // While a prompt is answered, A, D, W and S do not drive the left stick; the arrow keys still
    // drive the right one.
    if (!prompt_answered) {
        stick_from_keys(context, SDL_SCANCODE_A, SDL_SCANCODE_D, d.left_x);
        stick_from_keys(context, SDL_SCANCODE_W, SDL_SCANCODE_S, d.left_y);
    }
    stick_from_keys(context, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT, d.right_x);
    stick_from_keys(context, SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, d.right_y);
}

// The user-1 state dropped while the overlay has the input.
void overlay_took_input() {
    state.hold_after_overlay = true;
    state.touch[0].active = false;
    state.dodge = {};
}

// Scaling in pseudo_buttons can give +128, which does not fit in an s8.
s8 clamp_direction(s16 value) {
    return static_cast<s8>(std::clamp<s16>(value, -128, 127));
}

// Replaces mapped bits that stand for an action with the real input for it, and clears them so
// that they do not reach the game: two become button pairs, the dodge becomes a push of the right
// stick.
void pseudo_buttons(const ReadContext& context, PadData& d) {
    if ((d.buttons & button::kRage) != 0) {
        d.buttons = (d.buttons & ~button::kRage) | button::kL3 | button::kR3;
    }
    if ((d.buttons & button::kGrab) != 0) {
        d.buttons = (d.buttons & ~button::kGrab) | button::kL1 | button::kCircle;
    }
    const bool dodge = (d.buttons & button::kDodge) != 0;
    d.buttons &= ~button::kDodge;
    if (dodge) {
        if (!state.dodge.held) {
            // Set only at the press, so holding the button does not move the end; a tap lasts at
            // least 80 ms.
            state.dodge.until = context.now + 80 * kMs;
        }
        state.dodge.held = true;
        s16 x = 0;
        // With the left stick centred the dodge goes straight down, to y = 255.
        s16 y = 127;
        // Up to 39 steps either side of 128 count as centred.
        const auto centred = [](u8 v) { return v >= 89 && v <= 167; };
        if (!centred(d.left_x) || !centred(d.left_y)) {
            x = static_cast<s16>(d.left_x - 128);
            y = static_cast<s16>(d.left_y - 128);
            // Stretches the direction until its larger axis is at full throw. A left stick at 228,
            // 178 is 100, 50 off centre and becomes 128, 64, which is sent as 255, 192. largest
            // cannot be 0 here, since one axis is at least 40 off centre.
            const s16 largest = std::max<s16>(static_cast<s16>(std::abs(x)),
                                              static_cast<s16>(std::abs(y)));
            x = static_cast<s16>(x * 128 / largest);
            y = static_cast<s16>(y * 128 / largest);
        }
        state.dodge.x = static_cast<u8>(clamp_direction(x) + 128);
        state.dodge.y = static_cast<u8>(clamp_direction(y) + 128);
    } else {
        // After the release the last direction goes on until the 80 ms are over; only then is the
        // right stick left as it was.
        state.dodge.held = false;
        if (context.now >= state.dodge.until) {
            return;
        }
    }
    d.right_x = state.dodge.x;
    d.right_y = state.dodge.y;
}

u8 aim_byte(double value) {
    return value > 127 ? 255 : value < -127 ? 0 : static_cast<u8>(static_cast<int>(value) + 128);
}

// Turns the motion since the last read into a right-stick position, which replaces the one from
// the gamepad, the arrow keys or a dodge. At sensitivity 100 one pixel is worth 16 stick steps.
void mouse_aim(PadData& d) {
    s32 x = 0;
    s32 y = 0;
    take_motion(&x, &y);
    // A still mouse leaves the right stick to the other inputs and drops the remainders, so an old
    // fraction does not leak into the next movement.
    if (x == 0 && y == 0) {
        state.aim_residual_x = 0;
        state.aim_residual_y = 0;
        return;
    }
    const int sensitivity = gpu.aim_sensitivity();
    // A sensitivity below 1 counts as 100 percent.
    const double p = sensitivity < 1 ? 1.0 : sensitivity / 100.0;
    const double rx = state.aim_residual_x - 16.0 * p * (x / 16.0);
    double ry = state.aim_residual_y - 16.0 * p * (y / 16.0);
    // Keeps a nearly level sweep level: with rx = 80 and ry = 10, ry is under a fifth of rx and
    // under 20, so it becomes 0, remainder included.
    if (std::fabs(ry) < 0.2 * std::fabs(rx) && std::fabs(ry) < 20) {
        ry = 0;
    }
    // Only whole steps can be sent. At sensitivity 30 a pixel is worth 4.8 steps: 4 go out, 0.8 is
    // kept, and the next pixel the same way makes 5.6. What aim_byte cuts off at the ends is not
    // kept.
    const double tx = std::trunc(rx);
    const double ty = std::trunc(ry);
    d.right_x = aim_byte(tx);
    d.right_y = aim_byte(ty);
    state.aim_residual_x = rx - tx;
    state.aim_residual_y = ry - ty;
}

// Reports the press once, not while it is held. It has to run before touch_clicks, which clears
// the kTouchRight bit.
void pause_key(const PadData& d) {
    const bool down = (d.buttons & button::kTouchRight) != 0 && (d.buttons & button::kL1) == 0;
    if (down && !state.pause_was_down) {
        gpu.pause_key();
    }
    state.pause_was_down = down;
}

void engine_rate_combination(PadData& d) {
    // Each hidden button is shown again once it has been released: letting go of R3 alone leaves
    // L1 and R1 hidden until they come up too.
    state.combination_hidden &= d.buttons;
    // Tested on the buttons before any are hidden, so holding the combination does not trigger it
    // again.
    const bool down = (d.buttons & kEngineRateCombination) == kEngineRateCombination;
    if (down && !state.combination_was_down) {
        gpu.engine_fps_cycle();
        state.combination_hidden = kEngineRateCombination;
    }
    state.combination_was_down = down;
    d.buttons &= ~state.combination_hidden;
}

// Touch-pad clicks from buttons: a touch point on the chosen side while the click lasts.
void touch_clicks(const ReadContext& context, TouchClick& click, PadData& d) {
    u32 pressed = d.buttons & kTouchClickBits;
    d.buttons &= ~kTouchClickBits;
    // A touch-pad press without a finger position would reach the game with no side, so it is
    // treated as a left click.
    if ((d.buttons & button::kTouchPad) != 0 && d.touch_count == 0) {
        d.buttons &= ~button::kTouchPad;
        pressed |= button::kTouchLeft;
    }
    if (pressed != 0) {
        // A press during the tail of the last click starts a new one at once.
        if (!click.active || click.release != 0) {
            // The left button wins when both are down, and L1 turns a right click into a left one.
            const bool right = (pressed & button::kTouchLeft) == 0 && (d.buttons & button::kL1) == 0;
            click = {true, right, context.now, 0};
        }
    } else {
        if (!click.active) {
            return;
        }
        if (click.release == 0) {
            click.release = context.now;
        }
    }
    // A click lasts at least 100 ms. A tap at 0 ms released at 30 ms has its end at 100: the touch
    // point shows from 0 to 200 ms and the button from 50 to 100, so the finger lands before the
    // press and lifts after it. While held there is no end.
    const u64 end = click.release != 0 ? std::max(click.release, click.press + 100 * kMs) : ~u64{0};
    if (end != ~u64{0} && context.now >= end + 100 * kMs) {
        click.active = false;
        return;
    }
    // Real fingers come first; with two already down there is no room for the made point and only
    // the button is sent.
    if (d.touch_count < 2) {
        TouchPoint& point = d.touch[d.touch_count];
        // A quarter or three quarters of the way across the 1920-wide pad, halfway down.
        point = {static_cast<u16>(click.right ? 1440 : 480), 471, d.touch_count, {}};
        ++d.touch_count;
    }
    if (context.now >= click.press + 50 * kMs && context.now < end) {
        d.buttons |= button::kTouchPad;
    }
}

// Keeps buttons that were down when the overlay closed away from the game until one read finds
// none down. It comes last in read_user1 so that it also covers buttons made by the steps before
// it.
void hold_after_overlay(PadData& d) {
    if (!state.hold_after_overlay) {
        return;
    }
    if (d.buttons == 0) {
        state.hold_after_overlay = false;
    } else {
        d.buttons = 0;
    }
}

void read_user1(PadData& d) {
    // The time is taken once, so all steps of a read agree on it.
    const ReadContext context{input.now_us(), input.video_running(), &input, &gpu};
    refresh_gamepads();
    clear(d, context.now);
    d.connected = 1;
    SDL_GameController* gamepad = gamepad_in(0);
    // Installed once, at the first read with video running; wheel and motion counters stay at 0
    // until then.
    if (context.keyboard && !state.watch_installed) {
        SDL_AddEventWatch(event_watch, nullptr);
        state.watch_installed = true;
    }
    ++state.reads[0];
    // The game gets the neutral state from clear. Wheel steps and motion are thrown away, or they
    // would play out in the game once the overlay closes.
    if (gpu.captures_input()) {
        wheel_ticks[0].exchange(0);
        wheel_ticks[1].exchange(0);
        state.wheels[0] = state.wheels[1] = {};
        take_motion(nullptr, nullptr);
        overlay_took_input();
        return;
    }
    load_maps();
    // Slot 0 is opened above even when its gamepad is on loan to user 2; this test keeps user 1
    // from reading it then.
    if (gamepad != nullptr && read_slot(1) == 0) {
        sample(gamepad, d);
    }
    if (context.keyboard) {
        read_keyboard(context, d);
    }
    // Has to come before sticks_from_keys, which needs to know whether a prompt took this read's
    // keys.
    const bool prompt_answered = prompts::step(context);
    sticks_from_keys(context, d, prompt_answered);
    // The overlay may have opened since the first test; the remaining steps are then skipped and
    // the hold is armed.
    if (gpu.captures_input()) {
        overlay_took_input();
        return;
    }
    // Recording is called before replay and overrides have touched d. All of them come before
    // pseudo_buttons, so replayed input passes through the same steps as live input.
    test_inputs::record(context, d);
    test_inputs::check_pad_file(context);
    test_inputs::replay(context, d);
    test_inputs::apply_overrides(d);
    pseudo_buttons(context, d);
    mouse_aim(d);
    pause_key(d);
    engine_rate_combination(d);
    touch_clicks(context, state.touch[0], d);
    hold_after_overlay(d);
}

void read_user2(PadData& d) {
    const ReadContext context{input.now_us(), input.video_running(), &input, &gpu};
    refresh_gamepads();
    clear(d, context.now);
    // For user 2 read_slot gives 0 or 1, so the result can index the slots directly.
    SDL_GameController* gamepad = gamepad_in(read_slot(2));
    d.connected = gamepad != nullptr ? 1 : 0;
    ++state.reads[1];
    if (gpu.captures_input()) {
        state.touch[1].active = false;
        return;
    }
    if (gamepad != nullptr) {
        load_maps();
        sample(gamepad, d);
        touch_clicks(context, state.touch[1], d);
    }
}

void read_user(s32 user, PadData& d) {
    if (user == 1) {
        read_user1(d);
    } else {
        read_user2(d);
    }
}

// The range is tested before the handle indexes the open flags.
s32 check_handle(s32 handle) {
    return (handle == 1 || handle == 2) && state.open[handle - 1] ? 0
                                                                  : static_cast<s32>(kInvalidHandle);
}

s32 mouse_init() {
    return 0;
}

s32 mouse_open(s32, s32, s32, const void*) {
    return static_cast<s32>(services::new_id());
}

// Always reports one empty record, whatever count asks for, so only 40 bytes have to be writable.
// The real mouse reaches the game through the pad instead.
s32 mouse_read(s32, void* records, s32 count) {
    if (!guest_writable(records, 40) || count < 1) {
        return static_cast<s32>(kMouseInvalidArgument);
    }
    std::memset(records, 0, 40);
    return 1;
}

s32 mouse_close(s32) {
    return 0;
}

struct FaceLabels {
    const char* south;
    const char* east;
    const char* west;
    const char* north;
};

// SDL2 has no face-button label query; the labels follow from the controller family.
FaceLabels face_labels(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return {"cross", "circle", "square", "triangle"};
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return {"b", "a", "y", "x"};
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE:
    case SDL_CONTROLLER_TYPE_VIRTUAL:
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA:
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA:
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD:
        return {"a", "b", "x", "y"};
    default:
        return {"unknown", "unknown", "unknown", "unknown"};
    }
}

const char* type_name(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360:
        return "xbox360";
    case SDL_CONTROLLER_TYPE_XBOXONE:
        return "xboxone";
    case SDL_CONTROLLER_TYPE_PS3:
        return "ps3";
    case SDL_CONTROLLER_TYPE_PS4:
        return "ps4";
    case SDL_CONTROLLER_TYPE_PS5:
        return "ps5";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
        return "switchpro";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return "joyconpair";
    case SDL_CONTROLLER_TYPE_VIRTUAL:
        return "virtual";
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA:
        return "amazonluna";
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA:
        return "stadia";
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD:
        return "shield";
    default:
        return "unknown";
    }
}

// The gamepad is returned open and the caller has to close it; a device that fails to open is
// passed over for the next.
SDL_GameController* first_gamepad() {
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_IsGameController(i)) {
            if (SDL_GameController* pad = SDL_GameControllerOpen(i)) {
                return pad;
            }
        }
    }
    return nullptr;
}

} // namespace

void take_motion(s32* x, s32* y) {
    // An exchange reads and empties the counter in one step, so motion that arrives meanwhile is
    // kept for the next call. A null x discards both values; otherwise y must be valid too.
    const s32 taken_x = motion_x.exchange(0);
    const s32 taken_y = motion_y.exchange(0);
    if (x != nullptr) {
        *x = taken_x;
        *y = taken_y;
    }
}

s32 Init() {
    std::lock_guard lock{pad_lock};
    state.initialised = true;
    return 0;
}

// Success returns the user number as the handle. No device has to be connected, since gamepads are
// looked up at each read.
s32 Open(s32 user, s32 type, s32 index, const void*) {
    std::lock_guard lock{pad_lock};
    if (!state.initialised) {
        return static_cast<s32>(kNotInitialised);
    }
    if (user != 1 && user != 2) {
        std::printf("Runtime: pad open rejected: user=%d type=%d index=%d (expected user 1 or 2)\n",
                    user, type, index);
        return static_cast<s32>(kInvalidArgument);
    }
    if ((type != 0 && type != 2) || index != 0) {
        return static_cast<s32>(kInvalidArgument);
    }
    if (state.open[user - 1]) {
        return static_cast<s32>(kAlreadyOpen);
    }
    state.open[user - 1] = true;
    std::printf("Runtime: pad opened for user %s\n",
                user == 1 ? "1 (SDL gamepad or keyboard)" : "2 (second SDL gamepad)");
    return user;
}

s32 Close(s32 handle) {
    std::lock_guard lock{pad_lock};
    if (const s32 error = check_handle(handle); error != 0) {
        return error;
    }
    // The gamepad stays open in its slot. Closing user 2 also gives a lone co-op gamepad back to
    // user 1.
    state.open[handle - 1] = false;
    return 0;
}

s32 ReadState(s32 handle, PadData* data) {
    // Read takes pad_lock itself, and the mutex is not recursive, so it must not be held here.
    const s32 result = Read(handle, data, 1);
    return result == 1 ? 0 : result;
}

s32 Read(s32 handle, PadData* data, s32 count) {
    std::lock_guard lock{pad_lock};
    if (const s32 error = check_handle(handle); error != 0) {
        return error;
    }
    if (!guest_writes(data) || count < 1 || count > 64) {
        return static_cast<s32>(kInvalidArgument);
    }
    // One record is filled whatever count asks for, so only one has to be writable.
    read_user(handle, *data);
    return 1;
}

s32 GetControllerInformation(s32 handle, ControllerInformation* info) {
    std::lock_guard lock{pad_lock};
    if (const s32 error = check_handle(handle); error != 0) {
        return error;
    }
    if (!guest_writes(info)) {
        return static_cast<s32>(kInvalidArgument);
    }
    refresh_gamepads();
    std::memset(info, 0, sizeof(*info));
    info->touch_density = 44.86f;
    // The coordinates made in sample and touch_clicks rely on this size, so they have to change
    // together.
    info->touch_width = 1920;
    info->touch_height = 943;
    info->dead_zone_left = 2;
    info->dead_zone_right = 2;
    info->connected_count = static_cast<u8>(std::max(state.connected, 1));
    // User 1 always counts as connected because of the keyboard; user 2 needs a gamepad.
    info->connected = handle == 1 || gamepad_in(read_slot(2)) != nullptr ? 1 : 0;
    return 0;
}

s32 SetVibration(s32 handle, const VibrationParam* param) {
    std::lock_guard lock{pad_lock};
    if (const s32 error = check_handle(handle); error != 0) {
        return error;
    }
    if (!guest_reads(param)) {
        return static_cast<s32>(kInvalidArgument);
    }
    refresh_gamepads();
    const int slot = read_slot(handle);
    // A user without a gamepad still gets success, just no rumble.
    SDL_GameController* gamepad = slot >= 0 ? gamepad_in(slot) : nullptr;
    if (gamepad != nullptr) {
        const u32 percent = static_cast<u32>(std::clamp(gpu.vibration_percent(), 0, 100));
        // The factor 257 stretches a byte to SDL's 16 bits, 255 * 257 = 65535; at 50 percent that
        // gives 32767. SDL stops the rumble after 1000 ms unless the game sets it again.
        SDL_GameControllerRumble(gamepad, static_cast<Uint16>(percent * param->large_motor * 257 / 100),
                                 static_cast<Uint16>(percent * param->small_motor * 257 / 100), 1000);
    }
    return 0;
}

// Shared by calls that have no effect on the host: they check the handle and ignore their other
// arguments.
s32 Accept(s32 handle) {
    std::lock_guard lock{pad_lock};
    return check_handle(handle);
}

ExportRows mouse_rows() {
    static const ExportEntry rows[] = {
        {"sceMouseInit", export_fn(mouse_init)},
        {"sceMouseOpen", export_fn(mouse_open)},
        {"sceMouseRead", export_fn(mouse_read)},
        {"sceMouseClose", export_fn(mouse_close)},
    };
    return export_rows(rows);
}

void set_input_for_test(const InputSource& source) {
    std::lock_guard lock{pad_lock};
    input = source;
}

void set_gpu_for_test(const Gpu& replacement) {
    std::lock_guard lock{pad_lock};
    gpu = replacement;
}

// The steps read state, so it is replaced only after them: gamepads are closed before their
// subsystem ends, and the watch is removed before the counters are cleared so that it cannot fill
// them again. The input and gpu tables stay as they are.
void reset_for_test() {
    std::lock_guard lock{pad_lock};
    for (SDL_GameController* gamepad : state.gamepads) {
        if (gamepad != nullptr) {
            SDL_GameControllerClose(gamepad);
        }
    }
    if (state.gamepads_available) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    if (state.watch_installed) {
        SDL_DelEventWatch(event_watch, nullptr);
    }
    wheel_ticks[0] = 0;
    wheel_ticks[1] = 0;
    take_motion(nullptr, nullptr);
    state = State{};
    prompts::reset_for_test();
    test_inputs::reset_for_test();
}

} // namespace pad

namespace {

const ExportEntry pad_exports[] = {
    {"scePadInit", export_fn(pad::Init)},
    {"scePadOpen", export_fn(pad::Open)},
    {"scePadClose", export_fn(pad::Close)},
    {"scePadReadState", export_fn(pad::ReadState)},
    {"scePadRead", export_fn(pad::Read)},
    {"scePadGetControllerInformation", export_fn(pad::GetControllerInformation)},
    {"scePadSetVibration", export_fn(pad::SetVibration)},
    {"scePadSetLightBar", export_fn(pad::Accept)},
    {"scePadResetLightBar", export_fn(pad::Accept)},
    {"scePadResetOrientation", export_fn(pad::Accept)},
    {"scePadSetAngularVelocityDeadbandState", export_fn(pad::Accept)},
    {"scePadSetTiltCorrectionState", export_fn(pad::Accept)},
    {"scePadSetMotionSensorState", export_fn(pad::Accept)},
};
// Makes a change in the number of rows a deliberate one.
static_assert(std::size(pad_exports) == 13);

} // namespace

void* runtime_pad_resolve(const char* import) {
    return runtime_lookup(pad_exports, std::size(pad_exports), import);
}

void runtime_pad_report() {
    std::lock_guard lock{pad::pad_lock};
    const char* names[2] = {"none", "none"};
    for (int i = 0; i < 2; ++i) {
        if (pad::state.gamepads[i] != nullptr) {
            const char* name = SDL_GameControllerName(pad::state.gamepads[i]);
            names[i] = name != nullptr ? name : "none";
        }
    }
    std::printf("Runtime: pad reads=%zu+%zu, gamepad1=%s, gamepad2=%s\n", pad::state.reads[0],
                pad::state.reads[1], names[0], names[1]);
}

// Prints one line about the first gamepad and returns 1, or 0 when there is none. It does not use
// the pad state; SDL counts subsystem starts, so the quit at the end undoes only the start made
// here.
int runtime_pad_describe() {
    using namespace pad;
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        std::printf("Gamepad: none\n");
        return 0;
    }
    SDL_GameController* pad = nullptr;
    // A device may show up shortly after the subsystem starts, so the search is repeated for about
    // 300 ms before giving up.
    for (int attempt = 0; attempt < 30 && pad == nullptr; ++attempt) {
        SDL_GameControllerUpdate();
        pad = first_gamepad();
        if (pad == nullptr) {
            SDL_Delay(10);
        }
    }
    int found = 0;
    if (pad != nullptr) {
        const SDL_GameControllerType type = SDL_GameControllerGetType(pad);
        const FaceLabels labels = face_labels(type);
        const char* name = SDL_GameControllerName(pad);
        std::printf("Gamepad: type=%s south=%s east=%s west=%s north=%s name=%s\n",
                    type_name(type), labels.south, labels.east, labels.west, labels.north,
                    name ? name : "");
        SDL_GameControllerClose(pad);
        found = 1;
    } else {
        std::printf("Gamepad: none\n");
    }
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return found;
}
