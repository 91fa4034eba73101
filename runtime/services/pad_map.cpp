/*
 * Turns a text such as "cross=Space, l1=None" into edits of a button map, and supplies the default
 * maps such edits can start from. A map is a counted array of rows, each pairing a host input code
 * with a mask of pad button bits. The map parser finds the mask itself and leaves the code to a
 * lookup function passed in, so one parser serves both keyboard and mouse maps and gamepad maps. A
 * lookup reports failure with a negative code, because 0 is a real gamepad button in SDL.
 */
#include "runtime/services/pad_map.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

#include <SDL.h>

namespace pad {
namespace {

struct ButtonName {
    const char* name;
    u32 bits;
};

// Searched from the top, ignoring case or exactly depending on the caller. Two names may share a
// mask: "touchpad" and "touchpad_left" bind the same button, so the later entry for either
// replaces the earlier.
constexpr ButtonName kButtonNames[] = {
    {"cross", button::kCross},
    {"circle", button::kCircle},
    {"square", button::kSquare},
    {"triangle", button::kTriangle},
    {"l1", button::kL1},
    {"r1", button::kR1},
    {"l2", button::kL2},
    {"r2", button::kR2},
    {"l3", button::kL3},
    {"r3", button::kR3},
    {"options", button::kOptions},
    {"touchpad", button::kTouchLeft},
    {"touchpad_left", button::kTouchLeft},
    {"touchpad_right", button::kTouchRight},
    {"up", button::kUp},
    {"down", button::kDown},
    {"left", button::kLeft},
    {"right", button::kRight},
    {"dodge", button::kDodge},
    {"rage", button::kRage},
    {"grab", button::kGrab},
};
// Adding or removing a name stops the build until this count is changed too.
static_assert(std::size(kButtonNames) == 21);

struct CodeName {
    const char* name;
    s32 code;
};

// Codes here must not be negative, or apply_map would reject the entry.
constexpr CodeName kMouseNames[] = {
    {"Mouse Left", mouse_code::kLeft},       {"Mouse Right", mouse_code::kRight},
    {"Mouse Middle", mouse_code::kMiddle},   {"Mouse Back", mouse_code::kBack},
    {"Mouse Forward", mouse_code::kForward}, {"Wheel Up", mouse_code::kWheelUp},
    {"Wheel Down", mouse_code::kWheelDown},
};

// SDL3's gamepad button names that SDL2 spells differently.
constexpr CodeName kSdl3PadNames[] = {
    {"south", SDL_CONTROLLER_BUTTON_A},
    {"east", SDL_CONTROLLER_BUTTON_B},
    {"west", SDL_CONTROLLER_BUTTON_X},
    {"north", SDL_CONTROLLER_BUTTON_Y},
    {"right_paddle1", SDL_CONTROLLER_BUTTON_PADDLE1},
    {"left_paddle1", SDL_CONTROLLER_BUTTON_PADDLE2},
    {"right_paddle2", SDL_CONTROLLER_BUTTON_PADDLE3},
    {"left_paddle2", SDL_CONTROLLER_BUTTON_PADDLE4},
};

constexpr const char* kBlanks = " \t\r\n";

// Trims blanks at both ends of [begin, end) in place; returns the new begin.
char* trim(char* begin, char* end) {
    while (begin < end && std::strchr(kBlanks, *begin) != nullptr) {
        ++begin;
    }
    // The byte at end is overwritten, so it must be writable: in apply_map it is the comma, the
    // equals sign or the final terminator. An all-blank range becomes an empty string.
    while (end > begin && std::strchr(kBlanks, end[-1]) != nullptr) {
        --end;
    }
    *end = '\0';
    return begin;
}

// Compacts the kept rows in place, preserving their order. Masks are compared whole, so a row that
// merely shares some bits with the given mask stays.
void remove_rows(ButtonMap& map, u32 bits) {
    int kept = 0;
    for (int i = 0; i < map.count; ++i) {
        if (map.rows[i].bits != bits) {
            map.rows[kept++] = map.rows[i];
        }
    }
    map.count = kept;
}

} // namespace

// Returns 0 for an unknown name. The length is compared first because a string_view need not be
// terminated, and so that "l" does not match "l1".
u32 button_bits(std::string_view name) {
    for (const ButtonName& b : kButtonNames) {
        if (name.size() == std::strlen(b.name) &&
            strncasecmp(name.data(), b.name, name.size()) == 0) {
            return b.bits;
        }
    }
    return 0;
}

u32 button_bits_exact(std::string_view name) {
    for (const ButtonName& b : kButtonNames) {
        if (name == b.name) {
            return b.bits;
        }
    }
    return 0;
}

// SDL names these two keys by the bare character, and a literal comma would split the entry in
// apply_map, hence the spelled-out words.
s32 scancode_from_name(const char* name) {
    if (strcasecmp(name, "Comma") == 0) {
        return SDL_SCANCODE_COMMA;
    }
    if (strcasecmp(name, "Equals") == 0) {
        return SDL_SCANCODE_EQUALS;
    }
    const s32 code = SDL_GetScancodeFromName(name);
    // SDL returns 0 for an unknown name, and its keyboard state has 512 entries, so a usable index
    // is 1 to 511.
    return code >= 1 && code <= 511 ? code : 0;
}

s32 key_code(const char* name) {
    for (const CodeName& m : kMouseNames) {
        if (strcasecmp(name, m.name) == 0) {
            return m.code;
        }
    }
    const s32 code = scancode_from_name(name);
    // Converts the 0 that means "no such key" into the negative value apply_map tests for.
    return code != 0 ? code : -1;
}

s32 pad_button_code(const char* name) {
    for (const CodeName& m : kSdl3PadNames) {
        if (strcasecmp(name, m.name) == 0) {
            return m.code;
        }
    }
    // SDL answers -1 for an unknown name, which already fits apply_map's failure test.
    return SDL_GameControllerGetButtonFromString(name);
}

// The trailing number is the count of rows in use and must change with the list; rows past it are
// ignored.
ButtonMap default_key_map() {
    return {{
                {SDL_SCANCODE_SPACE, button::kCross},
                {SDL_SCANCODE_LSHIFT, button::kCircle},
                {SDL_SCANCODE_E, button::kSquare},
                {SDL_SCANCODE_Q, button::kTriangle},
                {SDL_SCANCODE_1, button::kL1},
                {SDL_SCANCODE_3, button::kR1},
                {SDL_SCANCODE_R, button::kL2},
                {SDL_SCANCODE_F, button::kR2},
                {SDL_SCANCODE_Z, button::kL3},
                {SDL_SCANCODE_C, button::kR3},
                {SDL_SCANCODE_RETURN, button::kOptions},
                {SDL_SCANCODE_TAB, button::kTouchLeft},
                {SDL_SCANCODE_BACKSPACE, button::kTouchRight},
                {SDL_SCANCODE_I, button::kUp},
                {SDL_SCANCODE_K, button::kDown},
                {SDL_SCANCODE_J, button::kLeft},
                {SDL_SCANCODE_L, button::kRight},
            },
            17};
}

// L2 and R2 have no rows, since SDL reports the triggers as axes rather than buttons.
ButtonMap default_pad_map() {
    return {{
                {SDL_CONTROLLER_BUTTON_A, button::kCross},
                {SDL_CONTROLLER_BUTTON_B, button::kCircle},
                {SDL_CONTROLLER_BUTTON_X, button::kSquare},
                {SDL_CONTROLLER_BUTTON_Y, button::kTriangle},
                {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, button::kL1},
                {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, button::kR1},
                {SDL_CONTROLLER_BUTTON_LEFTSTICK, button::kL3},
                {SDL_CONTROLLER_BUTTON_RIGHTSTICK, button::kR3},
                {SDL_CONTROLLER_BUTTON_START, button::kOptions},
                {SDL_CONTROLLER_BUTTON_BACK, button::kTouchRight},
                {SDL_CONTROLLER_BUTTON_TOUCHPAD, button::kTouchPad},
                {SDL_CONTROLLER_BUTTON_DPAD_UP, button::kUp},
                {SDL_CONTROLLER_BUTTON_DPAD_DOWN, button::kDown},
                {SDL_CONTROLLER_BUTTON_DPAD_LEFT, button::kLeft},
                {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, button::kRight},
            },
            15};
}

// Edits the map in place and returns how many entries were accepted; a bad entry is printed and
// skipped without stopping the rest. Rows are replaced by button, not by code: on the default key
// map "cross=E" drops the Space row and appends E for cross, while E also keeps its square row, so
// the count stays 17.
int apply_map(ButtonMap& map, const char* text, s32 (*code_of)(const char* name)) {
    char copy[1024];
    // Parsing writes terminators into the text, so it works on a copy, which holds at most 1023
    // characters.
    std::snprintf(copy, sizeof(copy), "%s", text);
    int applied = 0;
    char* cursor = copy;
    while (cursor != nullptr) {
        char* comma = std::strchr(cursor, ',');
        char* end = comma != nullptr ? comma : cursor + std::strlen(cursor);
        char* next = comma != nullptr ? comma + 1 : nullptr;
        char* entry = trim(cursor, end);
        cursor = next;
        // Doubled or trailing commas are passed over silently.
        if (*entry == '\0') {
            continue;
        }
        char* equals = std::strchr(entry, '=');
        if (equals == nullptr) {
            std::printf("Runtime: pad map: ignored '%s' (expected button=name)\n", entry);
            continue;
        }
        char* name = trim(equals + 1, equals + 1 + std::strlen(equals + 1));
        char* button_name = trim(entry, equals);
        const u32 bits = button_bits(button_name);
        // "None" unbinds the button and has to be caught before the lookup, which would treat it
        // as a key name. It counts as applied even if the button had no row.
        if (bits != 0 && strcasecmp(name, "None") == 0) {
            remove_rows(map, bits);
            ++applied;
            continue;
        }
        // The lookup runs only for a known button and a non-empty name; anything else takes the
        // same failure path.
        const s32 code = bits != 0 && *name != '\0' ? code_of(name) : -1;
        if (code < 0) {
            std::printf("Runtime: pad map: ignored '%s=%s'\n", button_name, name);
            continue;
        }
        // Dropping the old rows first frees their space for the new one and makes the last entry
        // for a button win.
        remove_rows(map, bits);
        if (map.count < kMapRows) {
            map.rows[map.count++] = {code, bits};
        }
        ++applied;
    }
    return applied;
}

} // namespace pad
