#pragma once

// The launcher's settings record, stored as launcher.json. Enumeration-valued fields hold raw
// values: an unknown value still decodes, and the engine maps values to cases.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Launcher {

struct LauncherConfig {
    std::string game;
    std::string dlc_dir;
    std::string display_mode = "windowed";
    bool vsync = true;
    s64 fps_limit = 60;
    bool rcas = false;
    s64 anisotropy = 2;
    std::string resolution = "720p";
    std::string upscale = "off";
    bool audio_log = false;
    bool audio_wav = false;
    bool render_trace = false;
    s64 gpu_index = 0;
    std::map<std::string, std::string> keymap;
    bool mouse_camera = true;
    s64 mouse_sens = 100;
    std::vector<std::string> cheats;
    std::string input_mode = "controller";
    std::optional<std::string> language;

    // Strict: a known key holding a value of another type fails the whole record (none);
    // absent and null keys keep their defaults, unknown keys are ignored. Text that is not a
    // JSON object fails too.
    static std::optional<LauncherConfig> decode(std::string_view json);

    // Pretty-printed, keys of every object sorted; "language" only when set.
    std::string encode() const;

    bool operator==(const LauncherConfig&) const = default;
};

} // namespace Launcher
