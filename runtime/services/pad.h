#pragma once

// Pad input for two users: up to two host gamepads, the keyboard and mouse for user 1 through
// editable key maps, rotation prompts answered by keys or mouse gestures, and scripted input
// (recording, replay and the pad file). The mouse library's own rows answer with no input.

#include "common/types.h"
#include "runtime/core/exports.h"

namespace pad {

enum Error : u32 {
    kInvalidArgument = 0x80920001,
    kInvalidHandle = 0x80920003,
    kAlreadyOpen = 0x80920004,
    kNotInitialised = 0x80920005,
};

constexpr u32 kMouseInvalidArgument = 0x80DF0001;

struct TouchPoint {
    u16 x;
    u16 y;
    u8 id;
    u8 reserved[3];
};

// The console's pad state record.
struct PadData {
    u32 buttons;
    u8 left_x;
    u8 left_y;
    u8 right_x;
    u8 right_y;
    u8 l2;
    u8 r2;
    u8 reserved0[2];
    float orientation[4];
    float acceleration[3];
    float angular_velocity[3];
    u8 touch_count;
    u8 reserved1[7];
    TouchPoint touch[2];
    u8 connected;
    u8 reserved2[3];
    u64 timestamp;
    u8 extension[16];
    u8 connected_count;
    u8 reserved3[15];
};
static_assert(sizeof(PadData) == 120);

struct ControllerInformation {
    float touch_density;
    u16 touch_width;
    u16 touch_height;
    u8 dead_zone_left;
    u8 dead_zone_right;
    u8 connection_type;
    u8 connected_count;
    u8 connected;
    u8 reserved0[3];
    s32 device_class;
    u8 reserved1[8];
};
static_assert(sizeof(ControllerInformation) == 28);

struct VibrationParam {
    u8 large_motor;
    u8 small_motor;
};

s32 Init();
s32 Open(s32 user, s32 type, s32 index, const void* param);
s32 Close(s32 handle);
s32 ReadState(s32 handle, PadData* data);
s32 Read(s32 handle, PadData* data, s32 count);
s32 GetControllerInformation(s32 handle, ControllerInformation* info);
s32 SetVibration(s32 handle, const VibrationParam* param);
// The light bar, orientation and motion-sensor calls: accepted for an open handle.
s32 Accept(s32 handle);

// The mouse library's rows of the services table.
ExportRows mouse_rows();

// What the pad code reads of the host besides gamepads; the real one is SDL's keyboard and
// mouse state and the monotonic clock.
struct InputSource {
    bool (*video_running)();    // a keyboard and mouse exist only while host video runs
    bool (*key_down)(int scancode);
    u32 (*mouse_buttons)();     // SDL_BUTTON() mask
    u64 (*now_us)();
};

// The GPU library's side: overlay, settings and notifications.
struct Gpu {
    bool (*captures_input)();
    int (*vibration_percent)();
    int (*aim_sensitivity)();
    int (*prompt_distance)();
    void (*pause_key)();
    int (*engine_fps_cycle)();
};

// For tests: the input source and GPU side, and every state dropped (gamepads closed, handles
// closed, initialisation, maps, environment settings and counters forgotten).
void set_input_for_test(const InputSource& source);
void set_gpu_for_test(const Gpu& gpu);
void reset_for_test();

} // namespace pad

extern "C" {
void* runtime_pad_resolve(const char* import);
void runtime_pad_report();
// The `--gamepad` tool: prints the first host gamepad found, or "Gamepad: none".
// Returns 1 when a gamepad was found, else 0.
int runtime_pad_describe();
}
