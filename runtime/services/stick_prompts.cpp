/*
 * Turns key presses or mouse strokes into the answer to a stick-rotation prompt. The first call of
 * step reads the switches; each call then checks that a prompt of a known kind is live and hands
 * over to read_keys or read_gestures. Both feed key codes to press, which advances through the
 * sequence of that kind and raises the shared done flag at its end. Once the prompt goes stale,
 * step drops the progress and lowers the flag. The fields shared with the hooks go through
 * atomic_ref, because the pad lock that guards state does not cover the hooks' writes.
 */
#include "runtime/services/stick_prompts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <SDL.h>

#include "runtime/services/pad_map.h"

#include "common/switches.h"

// Zero at start, so prompt is null and step returns false until an object has been stored there.
QtePromptState velmoraport_qte{};

QtePromptState* velmoraport_qte_state_address() {
    return &velmoraport_qte;
}

namespace pad::prompts {
namespace {

constexpr int kKinds = 6;
constexpr u32 kFirstKind = 4;
constexpr int kMaxKeys = 8;
// How long a prompt stays live after its counter last moved, in the unit of context.now.
constexpr u64 kActiveWindowUs = 150'000;
// Index 0 is prompt kind 4 and index 5 is kind 9. The default sequences and State::sequences share
// this index, so the orders must match.
constexpr const char* kKindNames[kKinds] = {"up180cw",    "up180ccw", "down180cw",
                                            "down180ccw", "360cw",    "360ccw"};
constexpr const char* kDefaultSequences[kKinds] = {"A>W>D",   "D>W>A",   "D>S>A",
                                                   "A>S>D",   "D>S>A>W", "A>S>D>W"};

enum class Mode { Off, Keyboard, Mouse };

struct Sequence {
    s32 keys[kMaxKeys];
    int length;

    bool contains(s32 key) const {
        for (int i = 0; i < length; ++i) {
            if (keys[i] == key) {
                return true;
            }
        }
        return false;
    }
};

// Guarded by the pad lock.
struct State {
    bool configured = false;
    Mode mode = Mode::Off;
    Sequence sequences[kKinds] = {};
    int kind = -1;
    int progress = 0;
    bool key_was_down[512] = {};
    float gesture_x = 0;
    float gesture_y = 0;
    s32 last_direction = 0;
    // Set while no prompt is live. The first live read then only records held keys or drops
    // gathered motion, so input from before the prompt cannot answer it.
    bool fresh = true;
    bool done = false;
    u32 last_counter = 0;
    // False until the counter first moves; without it the initial change_time of 0 could pass for
    // a recent change while now is still small.
    bool counter_changed = false;
    u64 change_time = 0;
};
State state;

// Writes out only once the whole text has parsed, so a bad override leaves the earlier sequence in
// place. An unknown key name, a ninth key or a text without keys fails.
bool parse_sequence(const char* text, Sequence& out) {
    char copy[512];
    std::snprintf(copy, sizeof(copy), "%s", text);
    Sequence sequence{};
    char* save = nullptr;
    for (char* key = strtok_r(copy, ">", &save); key != nullptr; key = strtok_r(nullptr, ">", &save)) {
        while (*key == ' ' || *key == '\t') {
            ++key;
        }
        char* end = key + std::strlen(key);
        while (end > key && (end[-1] == ' ' || end[-1] == '\t')) {
            *--end = '\0';
        }
        const s32 code = scancode_from_name(key);
        if (code == 0 || sequence.length == kMaxKeys) {
            return false;
        }
        sequence.keys[sequence.length++] = code;
    }
    if (sequence.length == 0) {
        return false;
    }
    out = sequence;
    return true;
}

// Splits an entry such as "360cw=D>S>A>W" in place. Case does not matter in the name, but a blank
// before '=' stays part of it and prevents a match.
bool apply_override(char* entry) {
    char* equals = std::strchr(entry, '=');
    if (equals == nullptr) {
        return false;
    }
    *equals = '\0';
    for (int k = 0; k < kKinds; ++k) {
        if (strcasecmp(entry, kKindNames[k]) == 0) {
            return parse_sequence(equals + 1, state.sequences[k]);
        }
    }
    return false;
}

void configure() {
    state.configured = true;
    const char* mode = Common::Switches::Text("VELMORA_STICK_PROMPTS");
    state.mode = mode == nullptr                      ? Mode::Off
                 : std::strcmp(mode, "keyboard") == 0 ? Mode::Keyboard
                 : std::strcmp(mode, "mouse") == 0    ? Mode::Mouse
                                                      : Mode::Off;
    // Defaults go in first, so an override replaces just the kind it names.
    for (int k = 0; k < kKinds; ++k) {
        parse_sequence(kDefaultSequences[k], state.sequences[k]);
    }
    if (const char* overrides = Common::Switches::Text("VELMORA_QTE_SEQUENCES")) {
        char copy[512];
        std::snprintf(copy, sizeof(copy), "%s", overrides);
        char* save = nullptr;
        for (char* entry = strtok_r(copy, ",", &save); entry != nullptr;
             entry = strtok_r(nullptr, ",", &save)) {
            while (*entry == ' ' || *entry == '\t') {
                ++entry;
            }
            // apply_override cuts the entry at '=', so the message needs a copy taken beforehand.
            char shown[512];
            std::snprintf(shown, sizeof(shown), "%s", entry);
            if (*entry != '\0' && !apply_override(entry)) {
                std::printf("Runtime: stick prompts: ignored '%s'\n", shown);
            }
        }
    }
    if (state.mode != Mode::Off) {
        const bool hooked = std::atomic_ref{velmoraport_qte.prompt}.load() != nullptr;
        std::printf("Runtime: stick prompts: %s%s\n",
                    state.mode == Mode::Keyboard ? "keyboard" : "adaptive mouse",
                    hooked ? "" : " unavailable (prompt hooks not installed)");
    }
}

void press(s32 key) {
    const Sequence& sequence = state.sequences[state.kind];
    if (state.done || !sequence.contains(key)) {
        return;
    }
    if (sequence.keys[state.progress] == key) {
        ++state.progress;
    } else {
        // A wrong key starts the sequence over, yet still counts if it is the first key. For
        // A>W>D, the presses A, A, W, D finish it, while A, D, W, D end with progress 0.
        state.progress = sequence.keys[0] == key ? 1 : 0;
    }
    if (state.progress == sequence.length) {
        state.done = true;
        std::atomic_ref{velmoraport_qte.done}.store(1);
    }
}

void read_keys(const ReadContext& context) {
    const Sequence& sequence = state.sequences[state.kind];
    for (int i = 0; i < sequence.length; ++i) {
        const s32 key = sequence.keys[i];
        if (std::find(sequence.keys, sequence.keys + i, key) != sequence.keys + i) {
            continue; // each distinct key once
        }
        const bool down = context.key(key);
        // Only a change from up to down counts, so a held key presses once. Keys are visited in
        // sequence order: if A and W both go down between two reads, A is taken first.
        if (down && !state.key_was_down[key] && !state.fresh) {
            press(key);
        }
        state.key_was_down[key] = down;
    }
}

void read_gestures(const ReadContext& context) {
    s32 x = 0;
    s32 y = 0;
    take_motion(&x, &y);
    if (state.fresh) {
        state.gesture_x = 0;
        state.gesture_y = 0;
        state.last_direction = 0;
        return;
    }
    // Motion adds up over several reads until it reaches the prompt distance, so a slow stroke
    // counts as well as a quick one.
    state.gesture_x += static_cast<float>(x) / 16.0f;
    state.gesture_y += static_cast<float>(y) / 16.0f;
    const float length = std::hypot(state.gesture_x, state.gesture_y);
    if (length < static_cast<float>(context.gpu->prompt_distance())) {
        return;
    }
    const float gx = state.gesture_x;
    const float gy = state.gesture_y;
    state.gesture_x = 0;
    state.gesture_y = 0;
    // The longer axis wins and a tie goes to the horizontal one: (3, -3) gives D. Positive y means
    // down, hence S.
    const s32 direction = std::fabs(gx) >= std::fabs(gy) ? (gx > 0 ? SDL_SCANCODE_D : SDL_SCANCODE_A)
                                                          : (gy > 0 ? SDL_SCANCODE_S : SDL_SCANCODE_W);
    // A long stroke can cross the distance several times; repeats of one direction are skipped so
    // that they do not reset the progress.
    if (direction != state.last_direction) {
        press(direction);
    }
    state.last_direction = direction;
}

} // namespace

bool step(const ReadContext& context) {
    if (!state.configured) {
        configure();
    }
    void* prompt = std::atomic_ref{velmoraport_qte.prompt}.load();
    if (state.mode == Mode::Off || prompt == nullptr) {
        return false;
    }
    const u32 counter = std::atomic_ref{velmoraport_qte.update_counter}.load();
    if (counter != state.last_counter) {
        state.last_counter = counter;
        state.counter_changed = true;
        state.change_time = context.now;
    }
    u32 kind = 0;
    std::memcpy(&kind, static_cast<const u8*>(prompt) + 16, sizeof(kind));
    const bool active = state.counter_changed && context.now - state.change_time <= kActiveWindowUs &&
                        kind >= kFirstKind && kind < kFirstKind + kKinds;
    // Lowering the flag here keeps an old answer from being taken for the next prompt.
    if (!active) {
        state.progress = 0;
        state.fresh = true;
        state.done = false;
        state.kind = -1;
        std::atomic_ref{velmoraport_qte.done}.store(0);
        return false;
    }
    // The kind can change without a stale gap between prompts; progress must not carry over into
    // another sequence.
    if (static_cast<int>(kind - kFirstKind) != state.kind) {
        state.kind = static_cast<int>(kind - kFirstKind);
        state.progress = 0;
    }
    if (state.mode == Mode::Keyboard) {
        read_keys(context);
    } else {
        read_gestures(context);
    }
    // Cleared after the read, which has to see it set once.
    state.fresh = false;
    return state.mode == Mode::Keyboard;
}

void reset_for_test() {
    // Clears configured too, so the next step reads the switches again; velmoraport_qte keeps its
    // values.
    state = State{};
}

} // namespace pad::prompts
