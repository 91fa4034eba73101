#pragma once

// Whole-file reading and atomic writing, and UTF-8 conversion, for the launcher's files.

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/types.h"

namespace Launcher {

// Files of the user and of the game folder are read only when regular: a FIFO or a device
// would never end. A refused file is named in the message, which also goes to standard error.
inline constexpr std::size_t default_read_limit = std::size_t{16} << 20;

struct FileCloser {
    void operator()(std::FILE* file) const;
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file open for reading, or why not, in the words of readFile.
std::variant<File, std::string> openForReading(const std::filesystem::path& path);

// The whole file, or why it cannot be read: the system's description when it cannot be opened
// or is a folder, else "<path> is not a regular file" or "<path> is larger than N bytes".
std::variant<std::vector<u8>, std::string> readFile(const std::filesystem::path& path,
                                                    std::size_t limit = default_read_limit);

// The whole file as text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> readUtf8Text(const std::filesystem::path& path,
                                        std::size_t limit = default_read_limit);

// The end of a text file such as a log: its last `limit` bytes at most, from the first whole
// line on, bytes that are not UTF-8 read as U+FFFD; none when it cannot be read.
std::optional<std::string> readTextTail(const std::filesystem::path& path,
                                        std::size_t limit = default_read_limit);

// White space and line breaks trimmed from both ends.
std::string trimmedPath(std::string_view path);

// Something is at the path (a symbolic link counts as what it leads to); false when that cannot
// be told.
bool itemExists(const std::filesystem::path& path);

// A regular file (a symbolic link counts as what it leads to) this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// Writes the bytes to a temporary file beside `path`, flushes it to disk and renames it over
// `path`; a `path` that is a symbolic link is written where the link leads, and the link stays.
// On any failure the old file stays as it was, the temporary file is removed and the result is
// false.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files a killed writeFileAtomically left beside `folder`/name for each of
// the names (and beside what a linked name leads to); nothing else, whatever its name.
void removeStaleTemporaries(const std::filesystem::path& folder,
                            std::initializer_list<std::string_view> names);

// Code points of UTF-8 bytes; each maximal invalid subpart becomes one U+FFFD.
std::u32string decodeUtf8(std::span<const u8> bytes);
std::string encodeUtf8(std::u32string_view text);
bool isValidUtf8(std::string_view bytes);

} // namespace Launcher
