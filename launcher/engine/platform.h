#pragma once

// What this machine offers in place of the platform services the launcher was designed on: the
// data and resource folders, opening files with their default applications, and image decoding.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Launcher {

// `$XDG_DATA_HOME/<name>`, or `~/.local/share/<name>` when that variable is unset or relative.
std::filesystem::path defaultDataFolder(std::string_view name);

// `resources` beside the launcher program, else the working directory.
std::filesystem::path defaultResourceFolder();

// Opens a file or folder with its default application through xdg-open, started directly with
// the absolute path (or an http or https link as it is) as its only argument and reaped on a
// thread of its own. The result is not looked at.
void openWithDefaultApplication(const std::filesystem::path& path);

// An http or https link without blanks or control characters: what may be handed to the
// desktop's opener as a web page.
bool isWebLink(std::string_view text);

// Who and where the launcher runs, as a diagnostic report masks it.
struct UserIdentity {
    std::string accountName; // empty when the account has no password entry
    std::string homeFolder;  // the password entry's home folder, else empty
    std::string hostName;    // empty when the machine has no name
    // Further names of the home folder, such as $HOME when it differs from the password entry.
    std::vector<std::string> otherHomeFolders = {};
};

// From the password entry of the real user and gethostname.
UserIdentity currentUserIdentity();

// PRETTY_NAME from os-release ("Linux" without one), then ", kernel " and the kernel release.
std::string operatingSystemDescription();

// Physical memory in bytes; 0 when it cannot be told.
u64 physicalMemoryBytes();

// Four 8-bit samples per pixel (red, green, blue, alpha), rows top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<u8> pixels;
};

// None when the file cannot be read or is no image.
std::optional<RgbaImage> loadImage(const std::filesystem::path& path);

} // namespace Launcher
