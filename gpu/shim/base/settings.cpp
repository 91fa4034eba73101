/*
 * Holds the library's settings in one set of atomics, fills them from a text file and environment
 * overrides, and writes changes back. Load applies the file, then the overrides, then copies the
 * values that need a restart and remembers each line's text. Save compares the current lines with
 * that memory and merges only the differences into the file as it is now, because the launcher
 * edits the same file. Tables tie each key to its field, so Set, WriteLine and Save agree on
 * names. The later functions derive the engine rate, render preset and upscaler fallback from the
 * same values.
 */
#include "gpu/shim/base/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "common/atomic_file.h"
#include "common/regular_file.h"
#include "common/settings_keys.h"
#include "common/settings_text.h"
#include "common/switches.h"

namespace VelmoraSettings {

namespace {

namespace Keys = Common::SettingsKeys;

// The single set of values that everything here works on. Get hands out its address, so the object
// is never moved.
Values g_values;

// The settings file is a few kilobytes; the launcher reads it with the same limit.
constexpr size_t kFileLimit = size_t{16} << 20;
// A name's position is what the upscaler field stores, and other code compares against bare
// positions: 1 is the fallback, 4 has its own preset rule and 5 depends on DLSS. Reordering the
// list would break those tests, and a longer list also needs the bound in UpscalerName raised.
constexpr std::array<const char*, 6> kUpscalerNames{"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
// A key's position is its bit in overlay_items: overlay_gpu is fourth, so it is bit 3, with mask
// 8.
constexpr std::array<const char*, 7> kOverlayKeys{"overlay_fps", "overlay_frametime",
                                                  "overlay_upscaler", "overlay_gpu",
                                                  "overlay_cpu", "overlay_ram", "overlay_vram"};
// A key's position is its index in the cheats array, for reading and writing alike.
constexpr std::array<const char*, 7> kCheatKeys{"cheat_health", "cheat_magic",
                                                "cheat_item", "cheat_rage",
                                                "cheat_orbs", "cheat_very_hard",
                                                "cheat_double_jumps"};
// Must stay in ascending order: CycleEngineFps takes the first rate above the current one.
constexpr std::array<s32, 6> kEngineRates{60, 100, 120, 144, 180, 240};

template <class T, size_t N>
bool Contains(const std::array<T, N>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Treats a variable that is set but empty as not set, so clearing it in a shell is enough to drop
// an override.
const char* NonEmptyEnv(Common::Switches::Name name) {
    const char* value = Common::Switches::Text(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// An infinite or NaN factor becomes a neutral 1. Text with no number in it reads as 0 and ends at
// the lower limit, 0.1.
f32 Multiplier(f32 value) {
    if (!std::isfinite(value)) {
        return 1.0f;
    }
    return std::clamp(value, 0.1f, 100.0f);
}

// Returns null for a key that is no multiplier, which lets Set go on to its next test.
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

// Lists the flags with the plain rule that any nonzero number means true. mouse_lock is not among
// them because an empty value turns it on.
std::atomic<bool>* FlagField(std::string_view key) {
    Values& v = g_values;
    if (key == "sharpen") return &v.sharpen;
    if (key == "reactive") return &v.reactive;
    if (key == "show_fps") return &v.show_fps;
    if (key == "async_shaders") return &v.async_shaders;
    if (key == "deferred_readback") return &v.deferred_readback;
    if (key == "stale_readback") return &v.stale_readback;
    if (key == "restart_unconfirmed") return &v.restart_unconfirmed;
    if (key == "enemy_health_bar") return &v.enemy_health_bar;
    if (key == "auto_qte") return &v.auto_qte;
    if (key == "fsr4_auto_exposure") return &v.fsr4_auto_exposure;
    if (key == "fsr4_invert_jitter") return &v.fsr4_invert_jitter;
    return nullptr;
}

// How the library holds each key of the shared list, in the list's order: a flag field, a
// number field that keeps only the allowed values (others give 0), or a number field that is
// the index of the value's name.
struct SharedField {
    // A reference to the shared list's own object, not a copy: WriteLine finds the row by
    // comparing addresses.
    const Keys::Key& key;
    std::atomic<bool> Values::*flag = nullptr;
    std::atomic<s32> Values::*number = nullptr;
    // Views a constant array that has to outlive the table.
    std::span<const s32> allowed{};
    // A function and not a fixed list, because the resolution names depend on a switch read at run
    // time.
    std::vector<std::string> (*names)() = nullptr;
    // Read from the file, a name not in the list keeps the field (otherwise it gives 0); the
    // override is then taken even when empty, and a name not in the list gives 0.
    bool unknown_name_keeps = false;
};

// A limit outside this list, such as 75, is stored as 0.
constexpr std::array<s32, 7> kFpsLimits{30, 60, 100, 120, 144, 180, 240};

std::vector<std::string> DisplayModeKeyNames() {
    return {VelmoraGraphics::DisplayModeKeys.begin(), VelmoraGraphics::DisplayModeKeys.end()};
}

std::vector<std::string> UpscalerNames() {
    return {kUpscalerNames.begin(), kUpscalerNames.end()};
}

// Sized from the shared key list. A key added there without a row here does not compile, since its
// key reference would be left unbound.
const std::array<SharedField, std::size(Keys::All)> kSharedFields{{
    {.key = Keys::DisplayMode, .number = &Values::display_mode, .names = DisplayModeKeyNames},
    {.key = Keys::Vsync, .flag = &Values::vsync},
    {.key = Keys::FpsLimit, .number = &Values::fps_limit, .allowed = kFpsLimits},
    {.key = Keys::Rcas, .flag = &Values::rcas},
    {.key = Keys::Anisotropy,
     .number = &Values::anisotropy,
     .allowed = VelmoraGraphics::Anisotropies},
    {.key = Keys::RenderResolution, .number = &Values::render_resolution,
     .names = VelmoraGraphics::ResolutionNames},
    {.key = Keys::Fsr1, .flag = &Values::fsr1},
    {.key = Keys::Upscaler, .number = &Values::upscaler, .names = UpscalerNames,
     .unknown_name_keeps = true},
    {.key = Keys::Jitter, .flag = &Values::jitter},
    {.key = Keys::ObjectMotion, .flag = &Values::object_motion},
}};

// Stores the text by the field's kind. For a named field the position of the name is kept, so
// upscaler=taa stores 4. A mistyped upscaler in the file leaves the field alone, while the same
// mistake in an override gives 0, which is off.
void SetShared(const SharedField& field, const char* value, bool from_override) {
    Values& v = g_values;
    const int number = std::atoi(value);
    if (field.flag != nullptr) {
        (v.*field.flag).exchange(number != 0);
    } else if (field.names == nullptr) {
        const bool allowed = std::find(field.allowed.begin(), field.allowed.end(), number) !=
                             field.allowed.end();
        (v.*field.number).exchange(allowed ? number : 0);
    } else {
        const std::vector<std::string> names = field.names();
        const auto found = std::find(names.begin(), names.end(), std::string_view{value});
        if (found != names.end()) {
            (v.*field.number).exchange(static_cast<s32>(found - names.begin()));
        } else if (!field.unknown_name_keeps || from_override) {
            (v.*field.number).exchange(0);
        }
    }
}

void WriteShared(std::FILE* file, const SharedField& field) {
    const Values& v = g_values;
    if (field.flag != nullptr) {
        std::fprintf(file, "%s=%d\n", field.key.name, (v.*field.flag).load() ? 1 : 0);
    } else if (field.names == nullptr) {
        std::fprintf(file, "%s=%d\n", field.key.name, (v.*field.number).load());
    } else {
        // The name is written instead of the number, so the file still means the same if positions
        // move. Clamping makes an out-of-range number write the nearest valid name.
        const std::vector<std::string> names = field.names();
        const int last = static_cast<int>(names.size()) - 1;
        const int index = std::clamp((v.*field.number).load(), 0, last);
        std::fprintf(file, "%s=%s\n", field.key.name, names[index].c_str());
    }
}

// The settings file's lines in the order they are written: a key of the shared list, one of the
// library's own fields, or a group of keys.
struct SavedLine {
    // Shared lines are written through kSharedFields. Real2 and Real3 differ in the number of
    // decimals, and the last four kinds have their own formats, Cheats and Overlay writing several
    // lines each.
    enum class Kind { Shared, Flag, Integer, Real2, Real3, OutputRes, Cheats, Overlay, Live };
    Kind kind;
    const char* key = nullptr;
    const Keys::Key* shared = nullptr;
    std::atomic<bool> Values::*flag = nullptr;
    std::atomic<s32> Values::*integer = nullptr;
    std::atomic<f32> Values::*real = nullptr;
};

using Line = SavedLine::Kind;

// The rows are filled by position, so the order of the SavedLine members cannot change without
// changing each row. This order shows in a new file and for keys added at the end; lines already
// in a file keep their place.
constexpr SavedLine kSavedLines[] = {
    {Line::Shared, nullptr, &Keys::Upscaler},
    {Line::Integer, "preset", nullptr, nullptr, &Values::preset},
    {Line::Flag, "sharpen", nullptr, &Values::sharpen},
    {Line::Real2, "sharpness", nullptr, nullptr, nullptr, &Values::sharpness},
    {Line::Shared, nullptr, &Keys::Jitter},
    {Line::Flag, "reactive", nullptr, &Values::reactive},
    {Line::Shared, nullptr, &Keys::ObjectMotion},
    {Line::Real2, "reactive_scale", nullptr, nullptr, nullptr, &Values::reactive_scale},
    {Line::Real2, "reactive_threshold", nullptr, nullptr, nullptr, &Values::reactive_threshold},
    {Line::Real2, "reactive_max", nullptr, nullptr, nullptr, &Values::reactive_max},
    {Line::Integer, "debug_view", nullptr, nullptr, &Values::debug_view},
    {Line::Flag, "show_fps", nullptr, &Values::show_fps},
    {Line::Flag, "fsr4_auto_exposure", nullptr, &Values::fsr4_auto_exposure},
    {Line::Flag, "fsr4_invert_jitter", nullptr, &Values::fsr4_invert_jitter},
    {Line::OutputRes, "output_res"},
    {Line::Real3, "red_orb_multiplier", nullptr, nullptr, nullptr, &Values::red_orb_multiplier},
    {Line::Real3, "damage_dealt", nullptr, nullptr, nullptr, &Values::damage_dealt},
    {Line::Real3, "damage_taken", nullptr, nullptr, nullptr, &Values::damage_taken},
    {Line::Real3, "green_orb_multiplier", nullptr, nullptr, nullptr,
     &Values::green_orb_multiplier},
    {Line::Real3, "blue_orb_multiplier", nullptr, nullptr, nullptr, &Values::blue_orb_multiplier},
    {Line::Real3, "gold_orb_multiplier", nullptr, nullptr, nullptr, &Values::gold_orb_multiplier},
    {Line::Cheats},
    {Line::Flag, "enemy_health_bar", nullptr, &Values::enemy_health_bar},
    {Line::Flag, "auto_qte", nullptr, &Values::auto_qte},
    {Line::Overlay},
    {Line::Integer, "overlay_scale", nullptr, nullptr, &Values::overlay_scale},
    {Line::Integer, "overlay_corner", nullptr, nullptr, &Values::overlay_corner},
    {Line::Integer, "overlay_opacity", nullptr, nullptr, &Values::overlay_opacity},
    {Line::Integer, "overlay_layout", nullptr, nullptr, &Values::overlay_layout},
    {Line::Integer, "menu_tab", nullptr, nullptr, &Values::menu_tab},
    {Line::Shared, nullptr, &Keys::DisplayMode},
    {Line::Shared, nullptr, &Keys::Vsync},
    {Line::Shared, nullptr, &Keys::FpsLimit},
    {Line::Flag, "async_shaders", nullptr, &Values::async_shaders},
    {Line::Shared, nullptr, &Keys::Fsr1},
    {Line::Shared, nullptr, &Keys::Rcas},
    {Line::Integer, "rcas_strength", nullptr, nullptr, &Values::rcas_strength},
    {Line::Integer, "frames_queued", nullptr, nullptr, &Values::frames_queued},
    {Line::Shared, nullptr, &Keys::RenderResolution},
    {Line::Integer, "engine_fps", nullptr, nullptr, &Values::engine_fps},
    {Line::Flag, "deferred_readback", nullptr, &Values::deferred_readback},
    {Line::Flag, "stale_readback", nullptr, &Values::stale_readback},
    {Line::Flag, "restart_unconfirmed", nullptr, &Values::restart_unconfirmed},
    {Line::Shared, nullptr, &Keys::Anisotropy},
    {Line::Integer, "vibration", nullptr, nullptr, &Values::vibration},
    {Line::Integer, "mouse_prompt_distance", nullptr, nullptr, &Values::mouse_prompt_distance},
    {Line::Flag, "mouse_lock", nullptr, &Values::mouse_lock},
    {Line::Integer, "mouse_aim_style", nullptr, nullptr, &Values::mouse_aim_style},
    {Line::Integer, "mouse_aim_sensitivity", nullptr, nullptr, &Values::mouse_aim_sensitivity},
    {Line::Live, "live_resolution"},
};

void WriteLine(std::FILE* file, const SavedLine& line) {
    const Values& v = g_values;
    switch (line.kind) {
    case Line::Shared:
        for (const SharedField& field : kSharedFields) {
            // Matches by address, so both tables must refer to the same key object.
            if (&field.key == line.shared) {
                WriteShared(file, field);
            }
        }
        break;
    case Line::Flag:
        std::fprintf(file, "%s=%d\n", line.key, (v.*line.flag).load() ? 1 : 0);
        break;
    case Line::Integer:
        std::fprintf(file, "%s=%d\n", line.key, (v.*line.integer).load());
        break;
    case Line::Real2:
        std::fprintf(file, "%s=%.2f\n", line.key, static_cast<double>((v.*line.real).load()));
        break;
    case Line::Real3:
        std::fprintf(file, "%s=%.3f\n", line.key, static_cast<double>((v.*line.real).load()));
        break;
    case Line::OutputRes: {
        // Used as an index without a check; Set keeps it valid by storing only positions it found
        // in the same arrays.
        const s32 output = v.output_res.load();
        std::fprintf(file, "%s=%dx%d\n", line.key, OutputWidths[output], OutputHeights[output]);
        break;
    }
    case Line::Cheats:
        for (size_t i = 0; i < kCheatKeys.size(); ++i) {
            std::fprintf(file, "%s=%d\n", kCheatKeys[i], v.cheats[i].load() ? 1 : 0);
        }
        break;
    case Line::Overlay: {
        const s32 items = v.overlay_items.load();
        for (size_t bit = 0; bit < kOverlayKeys.size(); ++bit) {
            // With items equal to 5, bits 0 and 2 are set, so overlay_fps and overlay_upscaler are
            // written as 1 and the other keys as 0.
            std::fprintf(file, "%s=%d\n", kOverlayKeys[bit], (items >> bit) & 1);
        }
        break;
    }
    case Line::Live: {
        const s32 live = v.live_resolution.load();
        // The field has three states: negative is auto, 0 is off and positive is on. Set reads the
        // same three back.
        std::fprintf(file, "%s=%s\n", line.key, live < 0 ? "auto" : (live > 0 ? "1" : "0"));
        break;
    }
    }
}

// Owns the text that dlss_reason points to, so the reason stays readable after the caller's own
// string is gone.
std::string g_dlss_reason;

// The library's lines as they were when Load read the file, or since Save last wrote them: Save
// writes only the lines that have changed since (and those the file lacks), so that it never
// puts back a value the launcher changed in the meantime. Before any Load every line counts as
// changed.
std::mutex g_file_mutex;
bool g_file_read = false;                        // guarded by g_file_mutex
// Maps a key to its whole line, so a change is judged by the written text. A sharpness moving from
// 0.501 to 0.502 still prints as 0.50 and does not count. The transparent comparison allows lookup
// by string_view.
std::map<std::string, std::string, std::less<>> g_held; // guarded by g_file_mutex

// Load found the file there but could not read it (too large, not a regular file, an I/O
// error): the player's keys in it were never seen, so Save does not write over it.
std::atomic<bool> g_file_refused{false};

// Missing is the one failure that lets Save create a file; the other two make it keep its hands
// off.
enum class FileRead { Read, Missing, TooLarge, Unreadable };

// Only a regular file: a FIFO or a device would be read forever. At most the limit, so that a
// huge file or one that never ends (a link into /proc) costs no more than that.
FileRead ReadSettingsText(const std::string& path, std::string& text) {
    Common::FS::OpenResult opened;
    std::FILE* file = Common::FS::OpenRegularFile(path.c_str(), &opened);
    if (file == nullptr) {
        // Only a file that really does not exist counts as missing. One blocked by permissions,
        // for instance, is Unreadable, so Save will not replace it. errno is read here before
        // another call can change it.
        return opened == Common::FS::OpenResult::Missing && errno == ENOENT ? FileRead::Missing
                                                                            : FileRead::Unreadable;
    }
    text.clear();
    char chunk[65536];
    size_t got = 0;
    // May run one chunk past the limit, which is what lets the size test below notice a larger
    // file.
    while (text.size() <= kFileLimit && (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, got);
    }
    // The error state has to be fetched before the file is closed. A read error ends the loop just
    // as the end of the file does, so without this a partial text would pass as complete.
    const bool read_ok = std::ferror(file) == 0;
    std::fclose(file);
    if (text.size() > kFileLimit) {
        return FileRead::TooLarge;
    }
    return read_ok ? FileRead::Read : FileRead::Unreadable;
}

using Common::SettingsText::KeyOf;
using Common::SettingsText::SplitLines;

// The old file with the library's keys set to `ours`: each line that sets one of them takes its
// new value in place, every other line (comments, keys of the launcher or of a newer version)
// stays where it is, and the keys the file lacked follow at the end. Empty lines go, and line
// ends become line feeds, as in the launcher's update of the same file.
std::string MergedText(std::string_view old, const std::vector<std::string_view>& own_lines) {
    // Marks the new lines that replaced an old one, so the last loop adds only the rest. Old text
    // vsync=0 and foo=1 with new lines vsync=1 and rcas=0 gives vsync=1, foo=1, rcas=0.
    std::vector<bool> placed(own_lines.size(), false);
    std::string out{Common::SettingsText::LeadingMark(old)};
    for (const std::string_view line : SplitLines(old)) {
        if (line.empty()) {
            continue;
        }
        std::string_view kept = line;
        const std::string_view key = KeyOf(line);
        for (size_t i = 0; i < own_lines.size() && !key.empty(); ++i) {
            // A key that appears twice in the old file gets the new value on both lines. Load
            // applies lines in order and the last one wins, so a stale second line would undo the
            // change.
            if (KeyOf(own_lines[i]) == key) {
                kept = own_lines[i];
                placed[i] = true;
                break;
            }
        }
        out.append(kept);
        out += '\n';
    }
    for (size_t i = 0; i < own_lines.size(); ++i) {
        if (!placed[i]) {
            out.append(own_lines[i]);
            out += '\n';
        }
    }
    return out;
}

// The library's lines as Save writes them, one per key.
std::vector<std::string> OwnLines() {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);
    if (file == nullptr) {
        // An empty list means failure, since a successful run yields lines; Save tests for it.
        return {};
    }
    for (const SavedLine& line : kSavedLines) {
        WriteLine(file, line);
    }
    // The buffer and its size are final only after the stream is closed, so closing comes before
    // splitting.
    std::fclose(file);
    std::vector<std::string> lines;
    for (const std::string_view line : SplitLines({buffer, size})) {
        // Copied because the split lines point into the buffer, which is freed below.
        lines.emplace_back(line);
    }
    std::free(buffer);
    return lines;
}

} // namespace

Values* Get() {
    return &g_values;
}

void ResetToDefaults() {
    // Rebuilds the object at the same address, so pointers from Get stay valid. No other thread
    // may be using the values while this runs.
    std::destroy_at(&g_values);
    std::construct_at(&g_values);
    g_file_refused.exchange(false);
    std::scoped_lock lock{g_file_mutex};
    // With the memory of the file dropped, the next Save writes all of its lines.
    g_file_read = false;
    g_held.clear();
}

std::string Path() {
    const char* path = NonEmptyEnv("VELMORA_CONFIG");
    // Without the variable the name is relative, so the file is looked for in the current working
    // directory.
    return path ? path : "ombrel4.ini";
}

const char* UpscalerName(int index) {
    return kUpscalerNames[std::clamp(index, 0, 5)];
}

// A preset outside 0 to 4 takes the nearest end: 7 gives 3.0 and -1 gives 1.0.
f32 PresetScale(int preset) {
    static constexpr std::array<f32, 5> scales{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
    return scales[std::clamp(preset, 0, 4)];
}

const char* PresetName(int preset) {
    static constexpr std::array<const char*, 5> names{"Native AA", "Quality", "Balanced",
                                                      "Performance", "Ultra Performance"};
    return names[std::clamp(preset, 0, 4)];
}

// Applies one key and its text, from the file or an override, with the limits of that key. An
// unknown key is ignored, and value must not be null. Keys differ in how they treat bad input:
// some clamp, some fall back to a default and some keep the old value.
void Set(std::string_view key, const char* value) {
    Values& v = g_values;
    const int number = std::atoi(value);
    const f32 real = static_cast<f32>(std::atof(value));
    // atoi gives 0 for empty text, so keys whose default is not 0 need this to tell an empty value
    // from a real 0.
    const bool empty = value[0] == '\0';
    // A NaN has no place in any range: the field keeps its value (the multipliers have their
    // own rule).
    const bool real_usable = !std::isnan(real);

    for (const SharedField& field : kSharedFields) {
        if (key == field.key.name) {
            SetShared(field, value, false);
            return;
        }
    }
    for (size_t bit = 0; bit < kOverlayKeys.size(); ++bit) {
        if (key == kOverlayKeys[bit]) {
            const s32 mask = 1 << bit;
            const s32 items = v.overlay_items.load();
            // Changes one bit and keeps the others: with items 5, overlay_gpu=1 adds mask 8 and
            // gives 13.
            v.overlay_items.exchange(number != 0 ? (items | mask) : (items & ~mask));
            return;
        }
    }
    if (key == "menu_tab") {
        v.menu_tab.exchange((number >= 0 && number <= 3) ? number : 0);
    } else if (key == "overlay_scale") {
        v.overlay_scale.exchange(std::clamp(number, 50, 300));
    } else if (key == "overlay_corner") {
        // Falls back to 1 instead of clamping, so 9 becomes 1 and not 3.
        v.overlay_corner.exchange((number >= 0 && number <= 3) ? number : 1);
    } else if (key == "overlay_layout") {
        v.overlay_layout.exchange(number == 1 ? 1 : 0);
    } else if (key == "overlay_opacity") {
        v.overlay_opacity.exchange(std::clamp(number, 0, 100));
    } else if (const auto cheat = std::find(kCheatKeys.begin(), kCheatKeys.end(), key);
               cheat != kCheatKeys.end()) {
        // The iterator's distance from the start is the index of the cheat.
        v.cheats[cheat - kCheatKeys.begin()].exchange(number != 0);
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
    } else if (key == "rcas_strength") {
        // Out of range means the default, not the nearest limit: 150 gives 75, while 0 and 100 are
        // kept.
        v.rcas_strength.exchange((empty || number < 0 || number > 100) ? 75 : number);
    } else if (key == "frames_queued") {
        // Here 0 is a valid choice, so an empty value is tested separately to give the default of
        // 1.
        v.frames_queued.exchange((!empty && number >= 0 && number <= 2) ? number : 1);
    } else if (key == "engine_fps") {
        // Only a rate from the list is kept; 90 becomes 120.
        v.engine_fps.exchange(Contains(kEngineRates, number) ? number : 120);
    } else if (key == "vibration") {
        // An empty value means full strength, whereas text without a number reads as 0.
        v.vibration.exchange(empty ? 100 : std::clamp(number, 0, 100));
    } else if (key == "mouse_prompt_distance") {
        v.mouse_prompt_distance.exchange(empty ? 48 : std::clamp(number, 16, 200));
    } else if (key == "mouse_lock") {
        // On by default: an empty value turns it on and only a number equal to 0 turns it off.
        v.mouse_lock.exchange(empty || number != 0);
    } else if (key == "mouse_aim_style") {
        v.mouse_aim_style.exchange(number > 0 ? 1 : 0);
    } else if (key == "mouse_aim_sensitivity") {
        v.mouse_aim_sensitivity.exchange(empty ? 100 : std::clamp(number, 10, 200));
    } else if (std::atomic<f32>* multiplier = MultiplierField(key)) {
        multiplier->exchange(Multiplier(real));
    } else if (key == "live_resolution") {
        // The word auto is compared first, because as a number it would read as 0 and mean off.
        v.live_resolution.exchange(std::strcmp(value, "auto") == 0 ? -1 : (number > 0 ? 1 : 0));
    } else if (key == "output_res") {
        // The value must match a listed size exactly, as in the WIDTHxHEIGHT form that WriteLine
        // prints. Other text leaves the field unchanged.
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

// Later steps win over earlier ones: file, then environment. The copies and remembered lines at
// the end must come after both, because they describe the values the session really starts with.
void Load() {
    Values& v = g_values;
    const std::string path = Path();
    {
        // What a save killed before its rename left, also when no launcher starts beside us;
        // a live writer's temporary file stays.
        const size_t slash = path.rfind('/');
        // The slash stays with the folder: cfg/ombrel4.ini gives folder cfg/ and name ombrel4.ini,
        // and a bare name uses the current folder.
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string_view name = std::string_view{path}.substr(
            slash == std::string::npos ? 0 : slash + 1);
        Common::FS::RemoveStaleTemporaries(folder, &name, 1);
    }
    // A file that cannot be read counts as missing.
    std::string text;
    const FileRead read = ReadSettingsText(path, text);
    // A missing file does not count as refused, so Save may create it; it is also how a later
    // successful Load lifts an earlier refusal.
    g_file_refused.exchange(read == FileRead::TooLarge || read == FileRead::Unreadable);
    if (read == FileRead::TooLarge) {
        std::printf("Settings: %s is larger than %zu bytes; not read\n", path.c_str(), kFileLimit);
    } else if (read == FileRead::Read) {
        // Each line is taken whole, however long: the tail of a long comment is no setting.
        for (const std::string_view split : SplitLines(text)) {
            // A copy is needed because the line is cut in two below by writing a NUL over the
            // equals sign.
            std::string line{split};
            size_t length = line.size();
            // strchr also finds the terminating NUL of its list, so NUL bytes at the end of a line
            // are trimmed too.
            while (length > 0 && std::strchr(" \t\r\n", line[length - 1]) != nullptr) {
                --length;
            }
            line.resize(length);
            // Only trailing space is removed, so a comment needs its # in the first column, and an
            // indented key matches no name.
            if (length == 0 || line[0] == '#') {
                continue;
            }
            // As text: a NUL ends the line.
            char* equals = std::strchr(line.data(), '=');
            if (equals == nullptr) {
                continue;
            }
            *equals = '\0';
            // Splits at the first equals sign and leaves spaces around it in place. Numbers
            // tolerate a leading space, but a name such as taa must follow the sign directly.
            Set(std::string_view{line.data()}, equals + 1);
        }
        std::printf("Settings: %s\n", path.c_str());
    }

    // Runs after the file so that a switch beats the stored value.
    for (const SharedField& field : kSharedFields) {
        if (!field.key.override_switch) {
            continue;
        }
        const char* value = Common::Switches::Text(*field.key.override_switch);
        if (field.unknown_name_keeps ? value != nullptr : value != nullptr && value[0] != '\0') {
            SetShared(field, value, true);
        }
    }
    struct Override {
        Common::Switches::Name variable;
        const char* key;
    };
    // Overrides of the library's own keys; the shared keys take theirs from the shared list.
    static constexpr std::array<Override, 16> overrides{{
        {"VELMORA_FSR_SHARPNESS", "sharpness"},
        {"VELMORA_REACTIVE", "reactive"},
        {"VELMORA_REACTIVE_SCALE", "reactive_scale"},
        {"VELMORA_REACTIVE_THRESHOLD", "reactive_threshold"},
        {"VELMORA_REACTIVE_MAX", "reactive_max"},
        {"VELMORA_UPSCALE_PRESET", "preset"},
        {"VELMORA_ASYNC_SHADERS", "async_shaders"},
        {"VELMORA_DEFERRED_READBACK", "deferred_readback"},
        {"VELMORA_STALE_READBACK", "stale_readback"},
        {"VELMORA_FRAMES_AHEAD", "frames_queued"},
        {"VELMORA_VIBRATION", "vibration"},
        {"VELMORA_MOUSE_PROMPT_DISTANCE", "mouse_prompt_distance"},
        {"VELMORA_MOUSE_LOCK", "mouse_lock"},
        {"VELMORA_MOUSE_AIM_STYLE", "mouse_aim_style"},
        {"VELMORA_MOUSE_AIM_SENSITIVITY", "mouse_aim_sensitivity"},
        {"VELMORA_AUTO_QTE", "auto_qte"},
    }};
    for (const auto& [variable, key] : overrides) {
        if (const char* value = NonEmptyEnv(variable)) {
            // Goes through Set, so an override obeys the same limits as a line in the file.
            Set(key, value);
        }
    }

    // Fixes what the session started with. ResolutionNeedsRestart and GraphicsNeedRestart compare
    // live values with these copies, and RenderPreset uses the copied preset in a fixed session.
    v.loaded_preset.exchange(v.preset.load());
    v.loaded_upscaler.exchange(v.upscaler.load());
    v.loaded_object_motion.exchange(v.object_motion.load());
    v.loaded_output_res.exchange(v.output_res.load());
    v.loaded_live_resolution.exchange(v.live_resolution.load());
    v.loaded_render_resolution.exchange(v.render_resolution.load());

    s32 cap = v.engine_fps.load();
    if (const char* engine_fps = NonEmptyEnv("VELMORA_ENGINE_FPS")) {
        const int rate = std::atoi(engine_fps);
        // The variable sets the cap and leaves the stored rate alone, so it is not written to the
        // file. A rate outside the list, such as 75, gives a cap of 120.
        cap = Contains(kEngineRates, rate) ? rate : 120;
    }
    v.engine_fps_cap.exchange(cap);

    v.loaded_deferred_readback.exchange(v.deferred_readback.load());
    v.loaded_stale_readback.exchange(v.stale_readback.load());
    v.loaded_anisotropy.exchange(v.anisotropy.load());

    std::scoped_lock lock{g_file_mutex};
    g_file_read = true;
    g_held.clear();
    // Taken after the overrides, so an override by itself is no change and the file keeps its own
    // value. If the file lacks the key, Save still adds it with the value in force.
    for (std::string& line : OwnLines()) {
        std::string key{KeyOf(line)};
        g_held.emplace(std::move(key), std::move(line));
    }
}

// The lock covers reading, comparing and writing, so two saves in this process cannot mix. For
// example, if the player turns vsync on while the launcher changes fps_limit in the file, only the
// vsync line is replaced and the launcher's limit survives.
void Save() {
    std::scoped_lock lock{g_file_mutex};
    const std::string path = Path();

    std::string old;
    // Read afresh at each save, since the launcher may have changed the file after Load.
    const FileRead read = ReadSettingsText(path, old);
    // A refusal from Load still counts even if the file can be read now, because its values were
    // never applied here.
    if (g_file_refused.load() || read == FileRead::TooLarge || read == FileRead::Unreadable) {
        std::printf("Settings: %s could not be read; it is kept and not written over\n",
                    path.c_str());
        return;
    }

    const std::vector<std::string> own = OwnLines();
    if (own.empty()) {
        std::printf("Settings: cannot write %s\n", path.c_str());
        return;
    }
    // The entries point into old, which must stay unmodified until the merge is done.
    std::set<std::string_view> present;
    if (read == FileRead::Read) {
        for (const std::string_view line : SplitLines(old)) {
            present.insert(KeyOf(line));
        }
    }
    // A line goes over the file as it is now when it changed since the file was read, or where
    // the file lacks its key.
    std::vector<std::string_view> written;
    for (const std::string& line : own) {
        const std::string_view key = KeyOf(line);
        const auto held = g_held.find(key);
        // Without a Load there is nothing to compare with, so each line counts as changed. After
        // one, only a line whose text differs from the remembered text does.
        const bool changed = !g_file_read || (held != g_held.end() && held->second != line);
        if (changed || !present.contains(key)) {
            written.push_back(line);
        }
    }
    // With nothing to change the file is not touched at all. A missing file goes on, as all keys
    // are then absent and get written.
    if (read == FileRead::Read && written.empty()) {
        return;
    }
    std::string text;
    if (read == FileRead::Read) {
        text = MergedText(old, written);
    } else {
        text = "# velmoraport settings (in-game menu: Insert / R3+L2)\n";
        for (const std::string_view line : written) {
            text.append(line);
            text += '\n';
        }
    }

    // Written beside the old file and renamed over it, so that a crash or a full disk halfway
    // through never leaves the player with a truncated settings file; a linked file is written
    // where the link leads.
    if (!Common::FS::WriteAtomically(path, text.data(), text.size())) {
        if (Common::FS::IsReadOnlyFile(path)) {
            std::printf("Settings: %s is read-only; it is kept and not written over\n",
                        path.c_str());
        } else {
            std::printf("Settings: cannot write %s\n", path.c_str());
        }
        return;
    }
    // Updated only after the write succeeded, so a failed save leaves the lines marked as changed
    // and the next one tries them again. Without a Load the memory stays empty.
    if (g_file_read) {
        for (const std::string_view line : written) {
            g_held.insert_or_assign(std::string{KeyOf(line)}, std::string{line});
        }
    }
}

// The stored rate can be above the session's cap: 240 with a cap of 120 gives 120.
int EngineFpsNow() {
    return std::min(g_values.engine_fps.load(), g_values.engine_fps_cap.load());
}

// Writes the current rate to the two registered addresses. It does nothing until both are set, or
// when the cap is 60 or less, and it writes only on a difference, so it can be called repeatedly.
void SyncEngineFps() {
    Values& v = g_values;
    f32* target_address = v.game_fps_target.load();
    s32* rate_address = v.game_fps_rate.load();
    const s32 cap = v.engine_fps_cap.load();
    if (target_address == nullptr || rate_address == nullptr || cap <= 60) {
        return;
    }
    const f32 current = *target_address;
    // Zero or a negative number is left as it is. NaN also fails the greater-than test, so it is
    // let through by name and gets overwritten below.
    if (!(current > 0.0f) && !std::isnan(current)) {
        return;
    }
    const s32 rate = std::min(cap, v.engine_fps.load());
    // A rate of 60 is written as 59.94, and adding 0.5 before the cast makes the whole-number
    // field 60 again; 120 gives 120 in both.
    const f32 target = rate == 60 ? 59.94f : static_cast<f32>(rate);
    if (current != target || std::isnan(current)) {
        *target_address = target;
        *rate_address = static_cast<s32>(target + 0.5f);
        std::printf("Engine FPS: %d\n", rate);
    }
}

// Moves to the next higher rate within the cap and returns it, or returns 0 when the rate cannot
// be changed. The new rate reaches the target on the next SyncEngineFps call.
int CycleEngineFps() {
    Values& v = g_values;
    const s32 cap = v.engine_fps_cap.load();
    if (v.game_fps_target.load() == nullptr || cap <= 60) {
        return 0;
    }
    const s32 current = std::min(v.engine_fps.load(), cap);
    // Kept when no higher rate fits, which makes the cycle wrap. With a cap of 144, 120 goes to
    // 144 and 144 goes back to 60.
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

// A fixed session keeps the preset it was loaded with, whatever the menu says now. Otherwise
// upscaler 4, taa, runs at preset 0, whose scale is 1.0, and the others use the chosen preset.
int RenderPreset() {
    const Values& v = g_values;
    if (FixedRenderSession()) {
        return v.loaded_preset.load();
    }
    return v.upscaler.load() == 4 ? 0 : v.preset.load();
}

// Compares with the values from Load, so switching an option and then back again clears the need
// for a restart.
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
    // Among upscaler changes, only moving to or from off or taa counts. Going from fsr3 to fsr4
    // needs no restart, while fsr3 to taa does.
    return v.preset.load() != v.loaded_preset.load() ||
           v.output_res.load() != v.loaded_output_res.load() ||
           ((upscaler == 0) != (loaded == 0)) || ((upscaler == 4) != (loaded == 4));
}

void ConfigureUpscalerSupport(bool fsr4_ok, bool fsr411_ok) {
    Values& v = g_values;
    v.fsr4_supported.exchange(fsr4_ok);
    // Position 3 needs both answers, so fsr411 is never reported as supported without fsr4.
    v.fsr411_supported.exchange(fsr4_ok && fsr411_ok);
    const s32 upscaler = v.upscaler.load();
    if ((upscaler == 2 && !fsr4_ok) || (upscaler == 3 && !(fsr4_ok && fsr411_ok))) {
        // A string literal, so the stored pointer stays valid for the whole run.
        v.upscaler_notice.exchange("GPU does not support the selected FSR 4 shaders; using FSR 3.1");
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the "
                    "first frame\n",
                    UpscalerName(upscaler));
        // Changes the live setting itself, so the next Save records the fallback. loaded_upscaler
        // keeps the original choice, and a move from 2 or 3 to 1 does not trigger
        // ResolutionNeedsRestart.
        v.upscaler.exchange(1);
    }
}

// Publishes whether DLSS can be used and why not. A null or empty reason is published as null, so
// readers need only one test.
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
        // Only an active choice of dlss is replaced; another upscaler stays selected.
        v.upscaler.exchange(1);
    }
}

} // namespace VelmoraSettings

namespace VelmoraGraphics {

// Indexed by display mode: 0, 1 and 2 are the values that ApplyDisplayMode distinguishes.
const std::array<const char*, 3> DisplayModeNames{"Windowed", "Borderless", "Fullscreen"};
// Also the list of values accepted from the file, where anything else, such as 3, becomes 0.
const std::array<s32, 5> Anisotropies{0, 2, 4, 8, 16};
const std::array<s32, 3> FramesQueued{1, 2, 0};

} // namespace VelmoraGraphics
