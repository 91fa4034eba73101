#include "gpu/shim/base/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/regular_file.h"
#include "common/settings_keys.h"
#include "common/switches.h"

namespace VelmoraSettings {

namespace {

namespace Keys = Common::SettingsKeys;

Values g_values;

// The settings file is a few kilobytes; the launcher reads it with the same limit.
constexpr size_t kFileLimit = size_t{16} << 20;
constexpr std::array<const char*, 6> kUpscalerNames{"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
constexpr std::array<const char*, 7> kOverlayKeys{"overlay_fps", "overlay_frametime",
                                                  "overlay_upscaler", "overlay_gpu",
                                                  "overlay_cpu", "overlay_ram", "overlay_vram"};
constexpr std::array<const char*, 7> kCheatKeys{"cheat_health", "cheat_magic",
                                                "cheat_item", "cheat_rage",
                                                "cheat_orbs", "cheat_very_hard",
                                                "cheat_double_jumps"};
constexpr std::array<s32, 6> kEngineRates{60, 100, 120, 144, 180, 240};

template <class T, size_t N>
bool Contains(const std::array<T, N>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

const char* NonEmptyEnv(Common::Switches::Name name) {
    const char* value = Common::Switches::Text(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

f32 Multiplier(f32 value) {
    if (!std::isfinite(value)) {
        return 1.0f;
    }
    return std::clamp(value, 0.1f, 100.0f);
}

std::atomic<f32>* MultiplierField(std::string_view key) {
    Values& v = g_values;
    if (key == "red_orb_multiplier") return &v.red_orb_multiplier;
    if (key == "damage_dealt") return &v.damage_dealt;
    if (key == "damage_taken") return &v.damage_taken;
    if (key == "green_orb_multiplier") return &v.green_orb_multiplier;
    if (key == "blue_orb_multiplier") return &v.blue_orb_multiplier;
    if (key == "gold_orb_multiplier") return &v.gold_orb_multiplier;
    return nullptr;
}

std::atomic<bool>* FlagField(std::string_view key) {
    Values& v = g_values;
    if (key == "sharpen") return &v.sharpen;
    if (key == Keys::Jitter.name) return &v.jitter;
    if (key == "reactive") return &v.reactive;
    if (key == Keys::ObjectMotion.name) return &v.object_motion;
    if (key == "show_fps") return &v.show_fps;
    if (key == Keys::Vsync.name) return &v.vsync;
    if (key == "async_shaders") return &v.async_shaders;
    if (key == Keys::Fsr1.name) return &v.fsr1;
    if (key == Keys::Rcas.name) return &v.rcas;
    if (key == "deferred_readback") return &v.deferred_readback;
    if (key == "stale_readback") return &v.stale_readback;
    if (key == "restart_unconfirmed") return &v.restart_unconfirmed;
    if (key == "enemy_health_bar") return &v.enemy_health_bar;
    if (key == "auto_qte") return &v.auto_qte;
    if (key == "fsr4_auto_exposure") return &v.fsr4_auto_exposure;
    if (key == "fsr4_invert_jitter") return &v.fsr4_invert_jitter;
    return nullptr;
}

std::string g_dlss_reason;

} // namespace

Values* Get() {
    return &g_values;
}

void ResetToDefaults() {
    std::destroy_at(&g_values);
    std::construct_at(&g_values);
}

std::string Path() {
    const char* path = NonEmptyEnv("VELMORA_CONFIG");
    return path ? path : "ombrel4.ini";
}

const char* UpscalerName(int index) {
    return kUpscalerNames[std::clamp(index, 0, 5)];
}

f32 PresetScale(int preset) {
    static constexpr std::array<f32, 5> scales{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
    return scales[std::clamp(preset, 0, 4)];
}

const char* PresetName(int preset) {
    static constexpr std::array<const char*, 5> names{"Native AA", "Quality", "Balanced",
                                                      "Performance", "Ultra Performance"};
    return names[std::clamp(preset, 0, 4)];
}

void Set(std::string_view key, const char* value) {
    Values& v = g_values;
    const int number = std::atoi(value);
    const f32 real = static_cast<f32>(std::atof(value));
    const bool empty = value[0] == '\0';
    // A NaN has no place in any range: the field keeps its value (the multipliers have their
    // own rule).
    const bool real_usable = !std::isnan(real);

    for (size_t bit = 0; bit < kOverlayKeys.size(); ++bit) {
        if (key == kOverlayKeys[bit]) {
            const s32 mask = 1 << bit;
            const s32 items = v.overlay_items.load();
            v.overlay_items.exchange(number != 0 ? (items | mask) : (items & ~mask));
            return;
        }
    }
    if (key == "menu_tab") {
        v.menu_tab.exchange((number >= 0 && number <= 3) ? number : 0);
    } else if (key == "overlay_scale") {
        v.overlay_scale.exchange(std::clamp(number, 50, 300));
    } else if (key == "overlay_corner") {
        v.overlay_corner.exchange((number >= 0 && number <= 3) ? number : 1);
    } else if (key == "overlay_layout") {
        v.overlay_layout.exchange(number == 1 ? 1 : 0);
    } else if (key == "overlay_opacity") {
        v.overlay_opacity.exchange(std::clamp(number, 0, 100));
    } else if (const auto cheat = std::find(kCheatKeys.begin(), kCheatKeys.end(), key);
               cheat != kCheatKeys.end()) {
        v.cheats[cheat - kCheatKeys.begin()].exchange(number != 0);
    } else if (key == Keys::Upscaler.name) {
        for (size_t i = 0; i < kUpscalerNames.size(); ++i) {
            if (std::strcmp(value, kUpscalerNames[i]) == 0) {
                v.upscaler.exchange(static_cast<s32>(i));
            }
        }
    } else if (key == "preset") {
        v.preset.exchange(std::clamp(number, 0, 4));
    } else if (key == "sharpness") {
        if (real_usable) {
            v.sharpness.exchange(std::clamp(real, 0.0f, 2.0f));
        }
    } else if (key == "reactive_scale") {
        if (real_usable) {
            v.reactive_scale.exchange(std::clamp(real, 0.0f, 16.0f));
        }
    } else if (key == "reactive_threshold") {
        if (real_usable) {
            v.reactive_threshold.exchange(std::clamp(real, 0.0f, 1.0f));
        }
    } else if (key == "reactive_max") {
        if (real_usable) {
            v.reactive_max.exchange(std::clamp(real, 0.0f, 1.0f));
        }
    } else if (key == "debug_view") {
        v.debug_view.exchange(std::clamp(number, 0, 2));
    } else if (key == Keys::DisplayMode.name) {
        v.display_mode.exchange(VelmoraGraphics::ParseDisplayMode(value));
    } else if (key == Keys::FpsLimit.name) {
        static constexpr std::array<s32, 7> limits{30, 60, 100, 120, 144, 180, 240};
        v.fps_limit.exchange(Contains(limits, number) ? number : 0);
    } else if (key == "rcas_strength") {
        v.rcas_strength.exchange((empty || number < 0 || number > 100) ? 75 : number);
    } else if (key == "frames_queued") {
        v.frames_queued.exchange((!empty && number >= 0 && number <= 2) ? number : 1);
    } else if (key == Keys::RenderResolution.name) {
        v.render_resolution.exchange(VelmoraGraphics::ParseResolution(value));
    } else if (key == "engine_fps") {
        v.engine_fps.exchange(Contains(kEngineRates, number) ? number : 120);
    } else if (key == Keys::Anisotropy.name) {
        v.anisotropy.exchange(Contains(VelmoraGraphics::Anisotropies, number) ? number : 0);
    } else if (key == "vibration") {
        v.vibration.exchange(empty ? 100 : std::clamp(number, 0, 100));
    } else if (key == "mouse_prompt_distance") {
        v.mouse_prompt_distance.exchange(empty ? 48 : std::clamp(number, 16, 200));
    } else if (key == "mouse_lock") {
        v.mouse_lock.exchange(empty || number != 0);
    } else if (key == "mouse_aim_style") {
        v.mouse_aim_style.exchange(number > 0 ? 1 : 0);
    } else if (key == "mouse_aim_sensitivity") {
        v.mouse_aim_sensitivity.exchange(empty ? 100 : std::clamp(number, 10, 200));
    } else if (std::atomic<f32>* multiplier = MultiplierField(key)) {
        multiplier->exchange(Multiplier(real));
    } else if (key == "live_resolution") {
        v.live_resolution.exchange(std::strcmp(value, "auto") == 0 ? -1 : (number > 0 ? 1 : 0));
    } else if (key == "output_res") {
        for (size_t i = 0; i < OutputWidths.size(); ++i) {
            char size[32];
            std::snprintf(size, sizeof(size), "%dx%d", OutputWidths[i], OutputHeights[i]);
            if (std::strcmp(value, size) == 0) {
                v.output_res.exchange(static_cast<s32>(i));
            }
        }
    } else if (std::atomic<bool>* flag = FlagField(key)) {
        flag->exchange(number != 0);
    }
}

void Load() {
    Values& v = g_values;
    const std::string path = Path();
    // Only a regular file: a FIFO or a device would be read forever. Anything else counts as
    // missing.
    Common::FS::OpenResult opened;
    if (std::FILE* file = Common::FS::OpenRegularFile(path.c_str(), &opened)) {
        // At most the limit, so that a huge file or one that never ends (a link into /proc)
        // costs no more than that; such a file counts as missing.
        std::string text;
        char chunk[65536];
        size_t got = 0;
        while (text.size() <= kFileLimit && (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
            text.append(chunk, got);
        }
        // A file that opens but cannot be read (an I/O error) counts as missing.
        const bool read_ok = std::ferror(file) == 0;
        std::fclose(file);
        if (text.size() > kFileLimit) {
            std::printf("Settings: %s is larger than %zu bytes; not read\n", path.c_str(),
                        kFileLimit);
        } else if (read_ok) {
            // Each line is taken whole, however long: the tail of a long comment is no setting.
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                end = end == std::string::npos ? text.size() : end;
                std::string line = text.substr(start, end - start);
                start = end + 1;
                size_t length = line.size();
                while (length > 0 && std::strchr(" \t\r\n", line[length - 1]) != nullptr) {
                    --length;
                }
                line.resize(length);
                if (length == 0 || line[0] == '#') {
                    continue;
                }
                // As text: a NUL ends the line.
                char* equals = std::strchr(line.data(), '=');
                if (equals == nullptr) {
                    continue;
                }
                *equals = '\0';
                Set(std::string_view{line.data()}, equals + 1);
            }
            std::printf("Settings: %s\n", path.c_str());
        }
    }

    if (const char* upscaler = Common::Switches::Text(Keys::Upscaler.override_switch)) {
        v.upscaler.exchange(0);
        for (size_t i = 0; i < kUpscalerNames.size(); ++i) {
            if (std::strcmp(upscaler, kUpscalerNames[i]) == 0) {
                v.upscaler.exchange(static_cast<s32>(i));
            }
        }
    }
    struct Override {
        Common::Switches::Name variable;
        const char* key;
    };
    static constexpr std::array<Override, 21> overrides{{
        {"VELMORA_FSR_SHARPNESS", "sharpness"},
        {Keys::Jitter.override_switch, Keys::Jitter.name},
        {"VELMORA_REACTIVE", "reactive"},
        {"VELMORA_REACTIVE_SCALE", "reactive_scale"},
        {"VELMORA_REACTIVE_THRESHOLD", "reactive_threshold"},
        {"VELMORA_REACTIVE_MAX", "reactive_max"},
        {"VELMORA_UPSCALE_PRESET", "preset"},
        {Keys::ObjectMotion.override_switch, Keys::ObjectMotion.name},
        {"VELMORA_ASYNC_SHADERS", "async_shaders"},
        {"VELMORA_DEFERRED_READBACK", "deferred_readback"},
        {"VELMORA_STALE_READBACK", "stale_readback"},
        {Keys::Fsr1.override_switch, Keys::Fsr1.name},
        {Keys::Rcas.override_switch, Keys::Rcas.name},
        {"VELMORA_FRAMES_AHEAD", "frames_queued"},
        {Keys::Anisotropy.override_switch, Keys::Anisotropy.name},
        {"VELMORA_VIBRATION", "vibration"},
        {"VELMORA_MOUSE_PROMPT_DISTANCE", "mouse_prompt_distance"},
        {"VELMORA_MOUSE_LOCK", "mouse_lock"},
        {"VELMORA_MOUSE_AIM_STYLE", "mouse_aim_style"},
        {"VELMORA_MOUSE_AIM_SENSITIVITY", "mouse_aim_sensitivity"},
        {"VELMORA_AUTO_QTE", "auto_qte"},
    }};
    for (const auto& [variable, key] : overrides) {
        if (const char* value = NonEmptyEnv(variable)) {
            Set(key, value);
        }
    }

    v.loaded_preset.exchange(v.preset.load());
    v.loaded_upscaler.exchange(v.upscaler.load());
    v.loaded_object_motion.exchange(v.object_motion.load());
    v.loaded_output_res.exchange(v.output_res.load());
    v.loaded_live_resolution.exchange(v.live_resolution.load());
    v.loaded_render_resolution.exchange(v.render_resolution.load());

    s32 cap = v.engine_fps.load();
    if (const char* engine_fps = NonEmptyEnv("VELMORA_ENGINE_FPS")) {
        const int rate = std::atoi(engine_fps);
        cap = Contains(kEngineRates, rate) ? rate : 120;
    }
    v.engine_fps_cap.exchange(cap);

    v.loaded_deferred_readback.exchange(v.deferred_readback.load());
    v.loaded_stale_readback.exchange(v.stale_readback.load());
    v.loaded_anisotropy.exchange(v.anisotropy.load());
}

void Save() {
    static std::mutex save_mutex;
    std::scoped_lock lock{save_mutex};
    const Values& v = g_values;
    const std::string path = Path();

    // Written beside the old file and renamed over it, so that a crash or a full disk halfway
    // through never leaves the player with a truncated settings file.
    std::string temp_path = path + ".XXXXXX";
    const int fd = mkstemp(temp_path.data());
    std::FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            close(fd);
            unlink(temp_path.c_str());
        }
        std::printf("Settings: cannot write %s\n", path.c_str());
        return;
    }
    fchmod(fd, 0644);

    const auto flag = [&](const char* key, bool value) {
        std::fprintf(file, "%s=%d\n", key, value ? 1 : 0);
    };
    const auto integer = [&](const char* key, s32 value) {
        std::fprintf(file, "%s=%d\n", key, value);
    };
    const auto real2 = [&](const char* key, f32 value) {
        std::fprintf(file, "%s=%.2f\n", key, static_cast<double>(value));
    };
    const auto real3 = [&](const char* key, f32 value) {
        std::fprintf(file, "%s=%.3f\n", key, static_cast<double>(value));
    };

    std::fprintf(file, "# velmoraport settings (in-game menu: Insert / R3+L2)\n");
    std::fprintf(file, "%s=%s\n", Keys::Upscaler.name, UpscalerName(v.upscaler.load()));
    integer("preset", v.preset.load());
    flag("sharpen", v.sharpen.load());
    real2("sharpness", v.sharpness.load());
    flag(Keys::Jitter.name, v.jitter.load());
    flag("reactive", v.reactive.load());
    flag(Keys::ObjectMotion.name, v.object_motion.load());
    real2("reactive_scale", v.reactive_scale.load());
    real2("reactive_threshold", v.reactive_threshold.load());
    real2("reactive_max", v.reactive_max.load());
    integer("debug_view", v.debug_view.load());
    flag("show_fps", v.show_fps.load());
    flag("fsr4_auto_exposure", v.fsr4_auto_exposure.load());
    flag("fsr4_invert_jitter", v.fsr4_invert_jitter.load());
    const s32 output = v.output_res.load();
    std::fprintf(file, "output_res=%dx%d\n", OutputWidths[output], OutputHeights[output]);
    real3("red_orb_multiplier", v.red_orb_multiplier.load());
    real3("damage_dealt", v.damage_dealt.load());
    real3("damage_taken", v.damage_taken.load());
    real3("green_orb_multiplier", v.green_orb_multiplier.load());
    real3("blue_orb_multiplier", v.blue_orb_multiplier.load());
    real3("gold_orb_multiplier", v.gold_orb_multiplier.load());
    for (size_t i = 0; i < kCheatKeys.size(); ++i) {
        flag(kCheatKeys[i], v.cheats[i].load());
    }
    flag("enemy_health_bar", v.enemy_health_bar.load());
    flag("auto_qte", v.auto_qte.load());
    const s32 items = v.overlay_items.load();
    for (size_t bit = 0; bit < kOverlayKeys.size(); ++bit) {
        flag(kOverlayKeys[bit], (items >> bit) & 1);
    }
    integer("overlay_scale", v.overlay_scale.load());
    integer("overlay_corner", v.overlay_corner.load());
    integer("overlay_opacity", v.overlay_opacity.load());
    integer("overlay_layout", v.overlay_layout.load());
    integer("menu_tab", v.menu_tab.load());
    std::fprintf(file, "%s=%s\n", Keys::DisplayMode.name,
                 VelmoraGraphics::DisplayModeKeys[std::clamp(v.display_mode.load(), 0, 2)]);
    flag(Keys::Vsync.name, v.vsync.load());
    integer(Keys::FpsLimit.name, v.fps_limit.load());
    flag("async_shaders", v.async_shaders.load());
    flag(Keys::Fsr1.name, v.fsr1.load());
    flag(Keys::Rcas.name, v.rcas.load());
    integer("rcas_strength", v.rcas_strength.load());
    integer("frames_queued", v.frames_queued.load());
    const std::vector<std::string> names = VelmoraGraphics::ResolutionNames();
    const int resolution =
        std::clamp(v.render_resolution.load(), 0, static_cast<int>(names.size()) - 1);
    std::fprintf(file, "%s=%s\n", Keys::RenderResolution.name, names[resolution].c_str());
    integer("engine_fps", v.engine_fps.load());
    flag("deferred_readback", v.deferred_readback.load());
    flag("stale_readback", v.stale_readback.load());
    flag("restart_unconfirmed", v.restart_unconfirmed.load());
    integer(Keys::Anisotropy.name, v.anisotropy.load());
    integer("vibration", v.vibration.load());
    integer("mouse_prompt_distance", v.mouse_prompt_distance.load());
    flag("mouse_lock", v.mouse_lock.load());
    integer("mouse_aim_style", v.mouse_aim_style.load());
    integer("mouse_aim_sensitivity", v.mouse_aim_sensitivity.load());
    const s32 live = v.live_resolution.load();
    std::fprintf(file, "live_resolution=%s\n", live < 0 ? "auto" : (live > 0 ? "1" : "0"));

    const bool written = std::fflush(file) == 0 && fsync(fd) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || std::rename(temp_path.c_str(), path.c_str()) != 0) {
        unlink(temp_path.c_str());
        std::printf("Settings: cannot write %s\n", path.c_str());
    }
}

int EngineFpsNow() {
    return std::min(g_values.engine_fps.load(), g_values.engine_fps_cap.load());
}

void SyncEngineFps() {
    Values& v = g_values;
    f32* target_address = v.game_fps_target.load();
    s32* rate_address = v.game_fps_rate.load();
    const s32 cap = v.engine_fps_cap.load();
    if (target_address == nullptr || rate_address == nullptr || cap <= 60) {
        return;
    }
    const f32 current = *target_address;
    if (!(current > 0.0f) && !std::isnan(current)) {
        return;
    }
    const s32 rate = std::min(cap, v.engine_fps.load());
    const f32 target = rate == 60 ? 59.94f : static_cast<f32>(rate);
    if (current != target || std::isnan(current)) {
        *target_address = target;
        *rate_address = static_cast<s32>(target + 0.5f);
        std::printf("Engine FPS: %d\n", rate);
    }
}

int CycleEngineFps() {
    Values& v = g_values;
    const s32 cap = v.engine_fps_cap.load();
    if (v.game_fps_target.load() == nullptr || cap <= 60) {
        return 0;
    }
    const s32 current = std::min(v.engine_fps.load(), cap);
    s32 next = 60;
    for (const s32 rate : kEngineRates) {
        if (rate > current && rate <= cap) {
            next = rate;
            break;
        }
    }
    v.engine_fps.exchange(next);
    Save();
    return next;
}

bool FixedRenderSession() {
    return NonEmptyEnv("VELMORA_RENDER_RES") != nullptr;
}

int RenderPreset() {
    const Values& v = g_values;
    if (FixedRenderSession()) {
        return v.loaded_preset.load();
    }
    return v.upscaler.load() == 4 ? 0 : v.preset.load();
}

bool GraphicsNeedRestart() {
    const Values& v = g_values;
    return v.render_resolution.load() != v.loaded_render_resolution.load() ||
           v.deferred_readback.load() != v.loaded_deferred_readback.load() ||
           v.stale_readback.load() != v.loaded_stale_readback.load() ||
           v.anisotropy.load() != v.loaded_anisotropy.load();
}

bool ResolutionNeedsRestart() {
    if (!FixedRenderSession()) {
        return false;
    }
    const Values& v = g_values;
    const s32 upscaler = v.upscaler.load();
    const s32 loaded = v.loaded_upscaler.load();
    return v.preset.load() != v.loaded_preset.load() ||
           v.output_res.load() != v.loaded_output_res.load() ||
           ((upscaler == 0) != (loaded == 0)) || ((upscaler == 4) != (loaded == 4));
}

void ConfigureUpscalerSupport(bool fsr4_ok, bool fsr411_ok) {
    Values& v = g_values;
    v.fsr4_supported.exchange(fsr4_ok);
    v.fsr411_supported.exchange(fsr4_ok && fsr411_ok);
    const s32 upscaler = v.upscaler.load();
    if ((upscaler == 2 && !fsr4_ok) || (upscaler == 3 && !(fsr4_ok && fsr411_ok))) {
        v.upscaler_notice.exchange("GPU does not support the selected FSR 4 shaders; using FSR 3.1");
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the "
                    "first frame\n",
                    UpscalerName(upscaler));
        v.upscaler.exchange(1);
    }
}

void ConfigureDlssSupport(bool available, const char* reason) {
    Values& v = g_values;
    v.dlss_available.exchange(available);
    g_dlss_reason = reason ? reason : "";
    if (available) {
        v.dlss_reason.exchange(nullptr);
        return;
    }
    v.dlss_reason.exchange(g_dlss_reason.empty() ? nullptr : g_dlss_reason.c_str());
    if (v.upscaler.load() == 5) {
        std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n",
                    g_dlss_reason.empty() ? "velmoraport_dlss.dll or nvngx_dlss.dll missing"
                                          : g_dlss_reason.c_str());
        v.upscaler.exchange(1);
    }
}

} // namespace VelmoraSettings

namespace VelmoraGraphics {

const std::array<const char*, 3> DisplayModeNames{"Windowed", "Borderless", "Fullscreen"};
const std::array<s32, 5> Anisotropies{0, 2, 4, 8, 16};
const std::array<s32, 3> FramesQueued{1, 2, 0};

int ParseDisplayMode(std::string_view text) {
    if (text == "borderless") {
        return 1;
    }
    if (text == "fullscreen") {
        return 2;
    }
    return 0;
}

int ParseResolution(std::string_view text) {
    const std::vector<std::string> names = ResolutionNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

} // namespace VelmoraGraphics
