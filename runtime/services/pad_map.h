#pragma once

// Pad buttons by name, and the key map and pad map that turn host keys, mouse buttons, wheel
// pulses and gamepad buttons into pad buttons.

#include <string_view>

#include "common/types.h"

namespace pad {

namespace button {
constexpr u32 kL3 = 0x2;
constexpr u32 kR3 = 0x4;
constexpr u32 kOptions = 0x8;
constexpr u32 kUp = 0x10;
constexpr u32 kRight = 0x20;
constexpr u32 kDown = 0x40;
constexpr u32 kLeft = 0x80;
constexpr u32 kL2 = 0x100;
constexpr u32 kR2 = 0x200;
constexpr u32 kL1 = 0x400;
constexpr u32 kR1 = 0x800;
constexpr u32 kTriangle = 0x1000;
constexpr u32 kCircle = 0x2000;
constexpr u32 kCross = 0x4000;
constexpr u32 kSquare = 0x8000;
constexpr u32 kTouchPad = 0x100000;
// Pseudo-buttons, turned into other input before the game sees the record.
constexpr u32 kGrab = 0x8000000;
constexpr u32 kRage = 0x10000000;
constexpr u32 kDodge = 0x20000000;
constexpr u32 kTouchLeft = 0x40000000;
constexpr u32 kTouchRight = 0x80000000;
} // namespace button

// Key-map codes beyond the scancodes.
namespace mouse_code {
constexpr s32 kLeft = 0x10000;
constexpr s32 kRight = 0x10001;
constexpr s32 kMiddle = 0x10002;
constexpr s32 kBack = 0x10003;
constexpr s32 kForward = 0x10004;
constexpr s32 kWheelUp = 0x10005;
constexpr s32 kWheelDown = 0x10006;
} // namespace mouse_code

constexpr int kMapRows = 48;

struct MapRow {
    s32 code;
    u32 bits;
};

struct ButtonMap {
    MapRow rows[kMapRows];
    int count;
};

// The bits of one of the 21 button names, compared case-insensitively or exactly; 0 when none.
u32 button_bits(std::string_view name);
u32 button_bits_exact(std::string_view name);

// A scancode (1..511) from "Comma", "Equals" or an SDL scancode name; 0 when none.
s32 scancode_from_name(const char* name);
// A key-map code: a mouse or wheel name, else a scancode; -1 when none.
s32 key_code(const char* name);
// An SDL game controller button from SDL3's or SDL2's name; -1 when none.
s32 pad_button_code(const char* name);

ButtonMap default_key_map();
ButtonMap default_pad_map();

// Applies `text` ("button=name" entries separated by ','), printing the ignored entries, with
// `code_of` giving a name's code (negative: unknown). Returns the number of applied entries.
int apply_map(ButtonMap& map, const char* text, s32 (*code_of)(const char* name));

} // namespace pad
