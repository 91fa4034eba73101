#pragma once

// The stamp of the last prepared game image (prepared.json in the output folder), which tells
// whether the prepared files still belong to the game's current eboot.bin.

#include <filesystem>
#include <optional>
#include <string>

namespace Launcher {

// True when the stamp names the digest of ebootPath exactly (case-sensitive) and every required
// output of a prepared image is in outDir.
bool checkImageReady(const std::filesystem::path& ebootPath, const std::filesystem::path& outDir,
                     const std::filesystem::path& stampFile);

// SHA-256 of the file as 64 lower-case hexadecimal digits, read in 1 MiB chunks; none when the
// file cannot be opened.
std::optional<std::string> sha256Hex(const std::filesystem::path& file);

} // namespace Launcher
