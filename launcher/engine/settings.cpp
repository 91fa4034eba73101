/*
 * Answers questions about resolution presets and default key bindings from two tables. The preset
 * macro is expanded into a switch for the sizes, and the size checks compare pixel counts with
 * 1920 x 1080. One binding array feeds both the ordered list and the map, each built on first use,
 * so the two name the same buttons.
 */
#include "launcher/engine/settings.h"

#include <utility>

namespace Launcher {

namespace {

struct Size {
    int width;
    int height;
};

Size presetSize(ResolutionPreset preset) {
    switch (preset) {
#define LAUNCHER_PRESET_SIZE(name, raw, width, height)                                           \
    case ResolutionPreset::name:                                                                 \
        return {width, height};
        LAUNCHER_RESOLUTION_PRESETS(LAUNCHER_PRESET_SIZE)
#undef LAUNCHER_PRESET_SIZE
    }
    // Reached only by a value outside the enumeration, which then counts as native.
    return {1920, 1080};
}

// The row order matters: orderedKeys keeps it, and the runtime's key map text follows it.
constexpr std::pair<const char*, const char*> default_bindings[] = {
    {"square", "Mouse Left"}, {"triangle", "Q"},       {"cross", "Space"},
    {"circle", "Mouse Right"}, {"l1", "Left Shift"},   {"r1", "E"},
    {"r2", "F"},              {"l2", "R"},             {"touchpad", "Tab"},
    {"options", "Escape"},    {"up", "Up"},            {"down", "Down"},
    {"left", "Left"},         {"right", "Right"},      {"l3", "Z"},
    {"r3", "C"},
};
// orderedKeys indexes this table up to its own fixed size of 16, so the two must match.
static_assert(std::size(default_bindings) == 16);

} // namespace

int renderWidth(ResolutionPreset preset) {
    return presetSize(preset).width;
}

int renderHeight(ResolutionPreset preset) {
    return presetSize(preset).height;
}

bool isSubNative(ResolutionPreset preset) {
    const Size size = presetSize(preset);
    // 860 x 480 is 412,800 pixels, below 2,073,600. Native is equal, so it is neither sub-native
    // nor high-resolution.
    return size.width * size.height < 1920 * 1080;
}

bool isHighRes(ResolutionPreset preset) {
    const Size size = presetSize(preset);
    return size.width * size.height > 1920 * 1080;
}

namespace KeymapDefaults {

const std::array<std::string, 16>& orderedKeys() {
    static const std::array<std::string, 16> keys = [] {
        std::array<std::string, 16> out;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = default_bindings[i].first;
        }
        return out;
    }();
    return keys;
}

const std::map<std::string, std::string>& bindings() {
    static const std::map<std::string, std::string> map(std::begin(default_bindings),
                                                        std::end(default_bindings));
    return map;
}

} // namespace KeymapDefaults

} // namespace Launcher
