#pragma once

// The trophy list handed over once by the runtime, and the unlock toasts.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace VelmoraOverlay {

struct Texture;

// List title, toast header, unlocked and locked badges, the three filters, the count template
// (its two "{}" take the unlocked count and the number of trophies) and the footer help.
struct TrophyLabels {
    std::array<std::string, 9> text{
        "Trophies",
        "TROPHY UNLOCKED",
        "UNLOCKED",
        "LOCKED",
        "All trophies",
        "Unlocked",
        "Locked",
        "{} of {} unlocked",
        "Up/Down: scroll   Left/Right: filter   F8 / R3+R2 / Esc: close",
    };
};

struct TrophyRow {
    s32 id = 0;
    std::string name;
    std::string detail;
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;     // freed once the texture exists
    Texture* texture = nullptr; // null without an icon
};

struct Toast {
    std::string title;
    std::string subtitle;
    s64 start = 0; // steady-clock nanoseconds
    s64 end = 0;
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;
    Texture* texture = nullptr;
};

// Never destroyed: the thread that builds the list may still run while the process exits.
extern TrophyLabels& trophy_labels;        // imgui
extern std::vector<TrophyRow>& trophy_rows; // imgui
extern const u32* trophy_flags;           // the runtime's unlocked mask; imgui
extern std::vector<Toast> toasts;          // toast_mutex
extern std::vector<Texture*> toast_retired; // toast_mutex

// Ids outside 0..127 are never unlocked; nor is any id without a mask.
bool TrophyUnlocked(s32 id, const u32* mask);
// The rows the filter (0 all, 1 unlocked, 2 locked) shows, in order.
std::vector<size_t> ShownTrophies(std::span<const TrophyRow> rows, const u32* mask, u32 filter);
// The count template with its first "{}" as unlocked and its next as total.
std::string TrophyCount(const std::string& pattern, size_t unlocked, size_t total);

} // namespace VelmoraOverlay
