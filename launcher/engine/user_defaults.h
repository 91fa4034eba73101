#pragma once

// The user's launcher preferences kept outside launcher.json: string values by key in a small
// JSON object file, written atomically.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Launcher {

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

    // None when the file or the key is missing or the value is no string.
    std::optional<std::string> string(std::string_view key) const;
    // A failure to write is ignored.
    void set(std::string_view key, std::string_view value) const;

private:
    std::filesystem::path file_;
};

} // namespace Launcher
