#pragma once

// Outside files (boot image, patch file, content profile, rewrite table, settings) are read
// front to back; only a regular file has an end. Linked by the GPU library and the runtime.

#include <cstdio>

namespace Common::FS {

enum class OpenResult {
    Opened,
    Missing, // cannot be opened
    Folder,
    NotRegular, // a FIFO, a device or a socket
};

// Opens the path for reading in binary mode when it is a regular file, without ever waiting
// for a FIFO's writer; null otherwise, with the reason in `result`.
std::FILE* OpenRegularFile(const char* path, OpenResult* result);

} // namespace Common::FS
