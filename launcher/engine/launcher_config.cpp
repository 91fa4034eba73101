/*
 * Turns a LauncherConfig into JSON text and back. Both directions walk the one field list in
 * forEachField, and the overloads of read and write, picked by the field's type, convert each
 * value. Strings pass through stored on the way out and restored on the way in, so a path with
 * bytes that are not UTF-8 survives the round trip. Decoding starts from a default record and
 * overwrites the fields it finds; one value of the wrong type discards the whole result.
 */
#include "launcher/engine/launcher_config.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "launcher/engine/file_io.h"

namespace Launcher {

namespace {

using Json = nlohmann::json;

// The 19 keys in declaration order; the field name is the key.
template <typename Config, typename F>
void forEachField(Config& c, F&& f) {
    // Config is deduced as const from encode and as mutable from decode, so one list serves both.
    // A field left out here would be neither saved nor loaded.
    f("game", c.game);
    f("dlc_dir", c.dlc_dir);
    f("display_mode", c.display_mode);
    f("vsync", c.vsync);
    f("fps_limit", c.fps_limit);
    f("rcas", c.rcas);
    f("anisotropy", c.anisotropy);
    f("resolution", c.resolution);
    f("upscale", c.upscale);
    f("audio_log", c.audio_log);
    f("audio_wav", c.audio_wav);
    f("render_trace", c.render_trace);
    f("gpu_index", c.gpu_index);
    f("keymap", c.keymap);
    f("mouse_camera", c.mouse_camera);
    f("mouse_sens", c.mouse_sens);
    f("cheats", c.cheats);
    f("input_mode", c.input_mode);
    f("language", c.language);
}

// A text that is not UTF-8 (a folder name in another encoding) cannot stand in JSON as it is: it
// is stored as a NUL, which no path or setting holds, then its bytes with every byte that is not
// part of valid UTF-8, and every '%', written as %XX.
constexpr char escape_mark = '\0';

// The bytes "a%" followed by FF become NUL, "a", "%25", "%FF". Valid UTF-8 returns unchanged, '%'
// included, because restored unescapes nothing without the mark.
std::string stored(const std::string& text) {
    if (isValidUtf8(text)) {
        return text;
    }
    std::string out(1, escape_mark);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t i = 0;
    while (i < text.size()) {
        // The longest valid UTF-8 sequence starting here.
        std::size_t length = 0;
        // A '%' keeps length at 0 and so gets escaped too; otherwise restored would take a literal
        // "%41" for one byte.
        for (std::size_t n = 1; n <= 4 && i + n <= text.size() && length == 0 && text[i] != '%';
             ++n) {
            if (isValidUtf8(std::string_view{text.data() + i, n})) {
                length = n;
            }
        }
        if (length == 0) {
            // Where char is signed, a byte from 0x80 up would be negative and index outside digits
            // without this cast.
            const auto byte = static_cast<unsigned char>(text[i]);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string restored(const std::string& text) {
    if (text.empty() || text[0] != escape_mark) {
        return text;
    }
    // Upper-case digits only, as stored writes them; anything else gives -1.
    const auto hex = [](char c) -> int {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        // Both digits must lie inside the text; an incomplete or malformed escape is copied as it
        // stands. "%E9" gives 14 * 16 + 9 = 233.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Like the other overloads, leaves out untouched when it returns false.
bool read(const Json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = restored(v.get<std::string>());
    return true;
}

bool read(const Json& v, bool& out) {
    if (!v.is_boolean()) {
        return false;
    }
    out = v.get<bool>();
    return true;
}

// The parser keeps non-negative integers as unsigned, so ordinary values take the first branch.
// One above the s64 maximum is refused instead of wrapping to a negative number, and a fraction
// such as 1.0 is refused as well.
bool read(const Json& v, s64& out) {
    if (v.is_number_unsigned()) {
        if (v.get<u64>() > static_cast<u64>(std::numeric_limits<s64>::max())) {
            return false;
        }
        out = static_cast<s64>(v.get<u64>());
        return true;
    }
    if (!v.is_number_integer()) {
        return false;
    }
    out = v.get<s64>();
    return true;
}

// Filled in a local map first, so a bad entry halfway leaves out as it was.
bool read(const Json& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) {
        return false;
    }
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) {
            return false;
        }
        map[restored(key)] = restored(value.get<std::string>());
    }
    out = std::move(map);
    return true;
}

bool read(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) {
        return false;
    }
    std::vector<std::string> list;
    for (const Json& item : v) {
        if (!item.is_string()) {
            return false;
        }
        list.push_back(restored(item.get<std::string>()));
    }
    out = std::move(list);
    return true;
}

bool read(const Json& v, std::optional<std::string>& out) {
    std::string text;
    if (!read(v, text)) {
        return false;
    }
    out = std::move(text);
    return true;
}

// Serves the types JSON takes directly, such as bool and s64. The non-template overloads win for
// strings and their containers, which have to go through stored.
template <typename T>
void write(Json& object, const char* key, const T& value) {
    object[key] = value;
}

void write(Json& object, const char* key, const std::string& value) {
    object[key] = stored(value);
}

void write(Json& object, const char* key, const std::vector<std::string>& value) {
    Json list = Json::array();
    for (const std::string& item : value) {
        list.push_back(stored(item));
    }
    object[key] = std::move(list);
}

void write(Json& object, const char* key, const std::map<std::string, std::string>& value) {
    Json map = Json::object();
    for (const auto& [k, v] : value) {
        map[stored(k)] = stored(v);
    }
    object[key] = std::move(map);
}

// An unset value writes no key at all, which decode reads back as unset.
void write(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) {
        object[key] = stored(*value);
    }
}

} // namespace

std::optional<LauncherConfig> LauncherConfig::decode(std::string_view json) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next test.
    const Json root = Json::parse(json, nullptr, false);
    if (!root.is_object()) {
        return std::nullopt;
    }
    LauncherConfig config;
    bool ok = true;
    forEachField(config, [&](const char* key, auto& field) {
        const auto it = root.find(key);
        if (it != root.end() && !it->is_null() && !read(*it, field)) {
            ok = false;
        }
    });
    if (!ok) {
        return std::nullopt;
    }
    return config;
}

std::string LauncherConfig::encode() const {
    // Objects keep their keys in a sorted map, so the dump is in key order at every level.
    Json root = Json::object();
    forEachField(*this, [&](const char* key, const auto& field) { write(root, key, field); });
    // By default dump throws on invalid UTF-8; replace substitutes the bad bytes, so saving cannot
    // fail on one.
    return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace Launcher
