#pragma once

// The stamp of the last prepared game image (prepared.json in the output folder), which tells
// whether the prepared files still belong to the game's current eboot.bin.

#include <filesystem>
#include <optional>
#include <string>

#include "common/types.h"

namespace Launcher {

// True when the stamp names the digest of ebootPath exactly (case-sensitive) and every required
// output of a prepared image is in outDir.
bool checkImageReady(const std::filesystem::path& ebootPath, const std::filesystem::path& outDir,
                     const std::filesystem::path& stampFile);

// Writes the stamp atomically: the digest of the game's eboot.bin and the game folder's path.
// False when it could not be written.
bool writeImageStamp(const std::filesystem::path& stampFile, const std::string& ebootSha256,
                     const std::string& game);

// The largest eboot.bin hashed: far above any game's, far below what would stall the start.
inline constexpr u64 eboot_read_limit = u64{4} << 30;

// SHA-256 of the file as 64 lower-case hexadecimal digits, read in 1 MiB chunks; none when the
// file cannot be read, is no regular file, is larger than eboot_read_limit or holds more bytes
// than its size says (such as a file of /proc, which never ends).
std::optional<std::string> sha256Hex(const std::filesystem::path& file);

} // namespace Launcher
