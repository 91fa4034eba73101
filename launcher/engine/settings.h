#pragma once

// The launcher's settings enumerations, each case with the raw value that files, options and
// environment variables carry.

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "launcher/engine/enum_table.h"

namespace Launcher {

#define LAUNCHER_DISPLAY_MODES(X)                                                                \
    X(windowed, "windowed")                                                                      \
    X(borderless, "borderless")                                                                  \
    X(fullscreen, "fullscreen")
LAUNCHER_RAW_ENUM(DisplayMode, std::string_view, LAUNCHER_DISPLAY_MODES)

// Case, raw value, render width and height. The 480p preset is 860 wide.
#define LAUNCHER_RESOLUTION_PRESETS(X)                                                           \
    X(p360, "360p", 640, 360)                                                                    \
    X(p480, "480p", 860, 480)                                                                    \
    X(p540, "540p", 960, 540)                                                                    \
    X(p720, "720p", 1280, 720)                                                                   \
    X(p900, "900p", 1600, 900)                                                                   \
    X(native, "native", 1920, 1080)                                                              \
    X(p1440, "1440p", 2560, 1440)                                                                \
    X(p1800, "1800p", 3200, 1800)                                                                \
    X(p4k, "4K", 3840, 2160)
LAUNCHER_RAW_ENUM(ResolutionPreset, std::string_view, LAUNCHER_RESOLUTION_PRESETS)

#define LAUNCHER_FPS_LIMITS(X)                                                                   \
    X(fps60, 60)                                                                                 \
    X(fps90, 90)                                                                                 \
    X(fps120, 120)                                                                               \
    X(fps144, 144)                                                                               \
    X(fps165, 165)                                                                               \
    X(fps240, 240)                                                                               \
    X(unlimited, 0)
LAUNCHER_RAW_ENUM(FpsLimit, int, LAUNCHER_FPS_LIMITS)

#define LAUNCHER_UPSCALER_MODES(X)                                                               \
    X(off, "off")                                                                                \
    X(fsr1, "fsr1")
LAUNCHER_RAW_ENUM(UpscalerMode, std::string_view, LAUNCHER_UPSCALER_MODES)

#define LAUNCHER_ANISOTROPY_LEVELS(X)                                                            \
    X(off, 0)                                                                                    \
    X(x2, 2)                                                                                     \
    X(x4, 4)                                                                                     \
    X(x8, 8)                                                                                     \
    X(x16, 16)
LAUNCHER_RAW_ENUM(AnisotropyLevel, int, LAUNCHER_ANISOTROPY_LEVELS)

#define LAUNCHER_INPUT_MODES(X)                                                                  \
    X(controller, "controller")                                                                  \
    X(kbmCoop, "kbm_coop")
LAUNCHER_RAW_ENUM(InputMode, std::string_view, LAUNCHER_INPUT_MODES)

#define LAUNCHER_CHEAT_OPTIONS(X)                                                                \
    X(gold, "gold")                                                                              \
    X(specialCoin, "special_coin")                                                               \
    X(growthPoints, "growth_points")                                                             \
    X(weaponPoints, "weapon_points")                                                             \
    X(weaponRankPoints, "weapon_rank_points")
LAUNCHER_RAW_ENUM(CheatOption, std::string_view, LAUNCHER_CHEAT_OPTIONS)

// Who the cheat list is credited to and where it comes from, as the cheats sheet shows them; a
// source that is no web link leaves its button without effect.
namespace CheatOptions {
inline constexpr std::string_view author = "Velmora";
inline constexpr std::string_view sourceURL = "";
} // namespace CheatOptions

int renderWidth(ResolutionPreset preset);
int renderHeight(ResolutionPreset preset);
// Below 1920 x 1080.
bool isSubNative(ResolutionPreset preset);
// Above 1920 x 1080.
bool isHighRes(ResolutionPreset preset);

// The default key bindings of the 16 controller buttons.
namespace KeymapDefaults {
// In the order the key-binding sheet lists them and the runtime's key map is assembled.
const std::array<std::string, 16>& orderedKeys();
// Button name to binding name.
const std::map<std::string, std::string>& bindings();
} // namespace KeymapDefaults

} // namespace Launcher
