#pragma once

// Files the user keeps (settings, saves, the trophy mask) are rewritten whole: the new bytes go
// to a temporary file in the same folder, which is then renamed over the old file, so that a
// process killed halfway leaves the old file or the new one. Linked by the GPU library, the
// runtime and the launcher, which rewrite the same files.

#include <cstddef>
#include <string>
#include <string_view>

namespace Common::FS {

// Items of our own beside a user's file (a temporary file, an import's work folder) are named
// ".ombrel4-" <name> <marker> and six letters or digits: a form no user gives a file, so that a
// clean-up never takes one of theirs.
inline constexpr std::string_view TemporaryMarker = ".tmp-";
inline constexpr std::string_view ImportMarker = ".import-";
// A folder being made, moved into place once whole (a new save's folders).
inline constexpr std::string_view NewMarker = ".new-";

// The name of such an item without its six letters or digits (mkstemp's pattern once "XXXXXX"
// is appended).
std::string OwnItemPrefix(std::string_view name, std::string_view marker);

// The name whose item of that marker `entry` is; empty when `entry` has another form.
std::string_view OwnItemOf(std::string_view entry, std::string_view marker);

// Where a write to `path` lands: the path itself, or, when it is a symbolic link, the item the
// link leads to (through further links), so that a rewrite keeps the user's link. Empty, with
// errno ELOOP, when the links go round.
std::string WriteTarget(const std::string& path);

// Writes the bytes to a temporary file in the folder of WriteTarget(path), flushes it to disk,
// renames it over that target and flushes the folder. The new file has the old one's mode (0644
// when there was none); an old file without any write permission is not replaced (EACCES). On
// any failure the old file stays, the temporary file is removed, the result is false and errno
// says why. The temporary file is locked (flock) while it is written.
bool WriteAtomically(const std::string& path, const void* data, std::size_t size);

// The file a write to `path` would replace is there and has no write permission at all.
bool IsReadOnlyFile(const std::string& path);

// Flushes the folder's entries to disk, so that a rename or a new name in it lasts.
bool SyncFolder(const std::string& folder);

// Removes the temporary files a killed WriteAtomically left beside `folder`/name for each name,
// also in the folder a linked name leads to: only regular files of that form that no live
// process holds locked.
void RemoveStaleTemporaries(const std::string& folder, const std::string_view* names,
                            std::size_t count);

// Renames the item a write to `path` would replace to "<target>.damaged" (or "-2", "-3"... after
// it when that name is taken), never over another file. The new path, or empty with errno.
std::string MoveAside(const std::string& path);

} // namespace Common::FS
