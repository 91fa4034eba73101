#include "launcher/engine/launcher_config.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/settings_keys.h"

namespace Launcher {

namespace {

using Json = nlohmann::json;

// The 19 keys in declaration order; the field name is the key.
template <typename Config, typename F>
void forEachField(Config& c, F&& f) {
    f("game", c.game);
    f("dlc_dir", c.dlc_dir);
    f(Common::SettingsKeys::DisplayMode.name, c.display_mode);
    f(Common::SettingsKeys::Vsync.name, c.vsync);
    f(Common::SettingsKeys::FpsLimit.name, c.fps_limit);
    f(Common::SettingsKeys::Rcas.name, c.rcas);
    f(Common::SettingsKeys::Anisotropy.name, c.anisotropy);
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

bool read(const Json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}

bool read(const Json& v, bool& out) {
    if (!v.is_boolean()) {
        return false;
    }
    out = v.get<bool>();
    return true;
}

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

bool read(const Json& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) {
        return false;
    }
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) {
            return false;
        }
        map[key] = value.get<std::string>();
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
        list.push_back(item.get<std::string>());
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

template <typename T>
void write(Json& object, const char* key, const T& value) {
    object[key] = value;
}

void write(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) {
        object[key] = *value;
    }
}

} // namespace

std::optional<LauncherConfig> LauncherConfig::decode(std::string_view json) {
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
    return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace Launcher
