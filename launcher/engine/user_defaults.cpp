/*
 * Keeps string preferences in one JSON object that is read from the file on each call, so no copy
 * is held in memory. Setting a key rewrites the whole object with the other keys kept.
 */
#include "launcher/engine/user_defaults.h"

#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/engine/file_io.h"

namespace Launcher {

namespace {

nlohmann::json readObject(const std::filesystem::path& file) {
    const auto bytes = readFile(file);
    if (const auto* data = std::get_if<std::vector<u8>>(&bytes)) {
        // The last argument turns exceptions off: broken JSON gives a discarded value, which fails
        // is_object.
        nlohmann::json object = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        if (object.is_object()) {
            return object;
        }
    }
    return nlohmann::json::object();
}

} // namespace

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const nlohmann::json object = readObject(file_);
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

void UserDefaults::set(std::string_view key, std::string_view value) const {
    nlohmann::json object = readObject(file_);
    object[std::string{key}] = value;
    // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
    writeFileAtomically(
        file_, object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

} // namespace Launcher
