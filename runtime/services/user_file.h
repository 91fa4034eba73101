#pragma once

// Files of the user folder that the runtime rewrites (save parameters, save icons, the trophy
// mask): written beside the old file and renamed over it, so that a process killed halfway
// leaves the old file or the new one, never a part of either. A file the user made a symbolic
// link is written where the link leads, and the link stays.

#include <cstddef>

namespace user_file {

// Writes the bytes through Common::FS::WriteAtomically. A `path` that exists but is not a regular
// file (a FIFO, a device, a folder) is refused with "Runtime: <tag>: <path> is not a regular
// file". On any failure the old file stays and the temporary file is removed; the result is
// false and errno says why.
bool write_atomically(const char* path, const void* data, std::size_t size, const char* tag);

// Removes the temporary files that write_atomically left beside "<folder>/<name>" for each of
// the names when a process was killed before its rename.
void remove_stale(const char* folder, const char* const* names, std::size_t count);

} // namespace user_file
