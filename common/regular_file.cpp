/*
 * Opens a path and wraps it in a stdio stream only if it is a regular file. The type is checked on
 * the open descriptor, so the file tested is the file read.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::FS {

std::FILE* OpenRegularFile(const char* path, OpenResult* result) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *result = OpenResult::Missing;
        return nullptr;
    }
    // Zeroed, so a failed fstat is reported as NotRegular.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *result = S_ISDIR(st.st_mode) ? OpenResult::Folder : OpenResult::NotRegular;
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file = nullptr;
    // Non-blocking mode was needed only for the open and is cleared before reading.
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        file = fdopen(fd, "rb");
    }
    // Once fdopen succeeds the stream owns fd; until then each failure path closes it.
    if (file == nullptr) {
        close(fd);
        *result = OpenResult::Missing;
        return nullptr;
    }
    *result = OpenResult::Opened;
    return file;
}

} // namespace Common::FS
