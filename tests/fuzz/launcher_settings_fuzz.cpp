// The launcher's reading and updating of the settings file, against the runtime's reader: after
// an update both read every updated key as the launcher wrote it, whatever the old file held.

#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "gpu/shim/base/settings.h"
#include "launcher/engine/ini_text.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr std::array<const char*, 3> display_modes{"windowed", "borderless", "fullscreen"};
constexpr std::array<int, 5> anisotropies{0, 2, 4, 8, 16};

// The values the launcher saves, chosen by the bits of `choice`, over the old file; abort when
// either reader then sees another value.
void SaveAndReadBack(std::string_view old, u8 choice) {
    static fuzz::InputFile input;
    const bool vsync = choice & 1;
    const bool rcas = choice & 2;
    const bool fsr1 = choice & 4;
    const int anisotropy = anisotropies[(choice >> 3) % anisotropies.size()];
    const char* display_mode = display_modes[(choice >> 6) % display_modes.size()];
    const std::map<std::string, std::string> updates{
        {"display_mode", display_mode},
        {"vsync", vsync ? "1" : "0"},
        {"fps_limit", "144"},
        {"rcas", rcas ? "1" : "0"},
        {"anisotropy", std::to_string(anisotropy)},
        {"render_resolution", "720p"},
        {"fsr1", fsr1 ? "1" : "0"},
        {"upscaler", "off"},
        {"jitter", "0"},
        {"object_motion", "0"},
        {"gpu_id", "0"},
    };
    const std::string written = Launcher::IniText::update(old, updates);

    const std::map<std::string, std::string> read = Launcher::IniText::parse(written);
    for (const auto& [key, value] : updates) {
        const auto it = read.find(key);
        if (it == read.end() || it->second != value) {
            std::abort();
        }
    }

    setenv("VELMORA_CONFIG",
           input.Hold(reinterpret_cast<const u8*>(written.data()), written.size()), 1);
    VelmoraSettings::ResetToDefaults();
    VelmoraSettings::Load();
    const VelmoraSettings::Values& v = *VelmoraSettings::Get();
    if (v.vsync.load() != vsync || v.rcas.load() != rcas || v.fsr1.load() != fsr1 ||
        v.anisotropy.load() != anisotropy || v.fps_limit.load() != 144 ||
        std::string_view{VelmoraGraphics::DisplayModeKeys[v.display_mode.load()]} != display_mode) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    const std::string_view old{reinterpret_cast<const char*>(data), size};
    Launcher::IniText::parse(old);
    // Both values of every flag over each file.
    const u8 choice = size != 0 ? data[size - 1] : 0;
    SaveAndReadBack(old, choice);
    SaveAndReadBack(old, static_cast<u8>(~choice));
    return 0;
}
