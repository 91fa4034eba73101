#pragma once

#include <optional>

#include "common/switches.h"

// The settings-file keys that the launcher and the GPU library share: the launcher keeps them in
// its record and writes them into the settings file; the library looks them up, takes their
// overrides from the environment and saves them. Each program keeps its own defaults.
namespace Common::SettingsKeys {

enum class Type {
    Flag,    // 0 or 1
    Integer, // decimal
    Text,
};

struct Key {
    const char* name;
    Type type;
    std::optional<Common::Switches::Name> override_switch; // overrides the file's value
};

// id, key, type, override
#define COMMON_SHARED_SETTINGS(X)                                                              \
    X(DisplayMode, "display_mode", Text, nullptr)                                              \
    X(Vsync, "vsync", Flag, nullptr)                                                           \
    X(FpsLimit, "fps_limit", Integer, nullptr)                                                 \
    X(Rcas, "rcas", Flag, "VELMORA_RCAS")                                                      \
    X(Anisotropy, "anisotropy", Integer, "VELMORA_ANISOTROPY")                                 \
    X(RenderResolution, "render_resolution", Text, nullptr)                                    \
    X(Fsr1, "fsr1", Flag, "VELMORA_FSR1")                                                      \
    X(Upscaler, "upscaler", Text, "VELMORA_UPSCALER")                                          \
    X(Jitter, "jitter", Flag, "VELMORA_JITTER")                                                \
    X(ObjectMotion, "object_motion", Flag, "VELMORA_OBJECT_MOTION")

namespace Detail {
consteval std::optional<Common::Switches::Name> Override(const char* name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    return Common::Switches::Name{name};
}
} // namespace Detail

#define X(id, key, type, override_switch)                                                      \
    inline constexpr Key id{key, Type::type, Detail::Override(override_switch)};
COMMON_SHARED_SETTINGS(X)
#undef X

inline constexpr Key All[] = {
#define X(id, key, type, override_switch) id,
    COMMON_SHARED_SETTINGS(X)
#undef X
};

} // namespace Common::SettingsKeys
