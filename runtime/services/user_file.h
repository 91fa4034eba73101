#pragma once

// Files of the user folder that the runtime rewrites (save parameters, save icons, the trophy
// mask): written beside the old file and renamed over it, so that a process killed halfway
// leaves the old file or the new one, never a part of either. A file the user made a symbolic
// link is written where the link leads, and the link stays.

#include <cstddef>

namespace user_file {

// Writes the bytes through Common::FS::WriteAtomically. A `path` that exists but is not a regular
// file (a FIFO, a device, a folder) is refused with "Runtime: <tag>: <path> is not a regular
// file", and one the user made read-only is kept with "Runtime: <tag>: <path> is read-only; it
// is kept as it is". On any failure the old file stays and the temporary file is removed; the
// result is false and errno says why.
bool write_atomically(const char* path, const void* data, std::size_t size, const char* tag);

// Takes this process's lock on the user folder (the file "runtime.lock" in it, flock'ed and
// holding the process id), released by the system when the process ends. False, after "Cannot use
// the user folder <folder>: another runtime (process <pid>) is using it" on standard error, when
// another process holds it; a lock that cannot be taken for another reason is told and the runtime
// goes on.
bool lock_folder(const char* folder);

// Removes the temporary files that write_atomically left beside "<folder>/<name>" for each of
// the names when a process was killed before its rename.
void remove_stale(const char* folder, const char* const* names, std::size_t count);

} // namespace user_file
