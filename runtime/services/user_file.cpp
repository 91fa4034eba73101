/*
 * Replaces files of the user folder, locks that folder against a second runtime and clears
 * leftovers of interrupted writes. The replacing and the clearing are done by the shared
 * atomic-file helpers; this layer adds the file-type check, the messages and an errno the caller
 * can rely on. The lock stands apart and shares no state with them.
 */
#include "runtime/services/user_file.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/atomic_file.h"

namespace user_file {

bool write_atomically(const char* path, const void* data, std::size_t size, const char* tag) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. A path that does not exist
    // fails the stat and goes on to be created.
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::printf("Runtime: %s: %s is not a regular file\n", tag, path);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (Common::FS::WriteAtomically(path, data, size)) {
        return true;
    }
    // Saved because the read-only check and the message may change errno before the caller reads
    // it.
    const int error = errno;
    if (Common::FS::IsReadOnlyFile(path)) {
        std::printf("Runtime: %s: %s is read-only; it is kept as it is\n", tag, path);
    }
    errno = error;
    return false;
}

bool lock_folder(const char* folder) {
    const std::string file = std::string{folder} + "/runtime.lock";
    // Kept open for the life of the process; never handed to a child.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "Cannot lock %s: %s\n", file.c_str(), std::strerror(errno));
        return true;
    }
    int result;
    do {
        // Does not wait for a holder; only an interrupting signal leads to another try.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        // Only EWOULDBLOCK means that someone else holds the lock; other errors let the runtime go
        // on without it.
        if (error != EWOULDBLOCK) {
            std::fprintf(stderr, "Cannot lock %s: %s\n", file.c_str(), std::strerror(error));
            ::close(fd);
            return true;
        }
        char holder[32] = {};
        // One byte is left for the NUL, and the text is cut at the newline. An empty or unreadable
        // file is reported as "unknown".
        const ssize_t n = ::pread(fd, holder, sizeof(holder) - 1, 0);
        holder[n > 0 ? n : 0] = '\0';
        holder[std::strcspn(holder, "\n")] = '\0';
        ::close(fd);
        std::fprintf(stderr,
                     "Cannot use the user folder %s: another runtime (process %s) is using it\n",
                     folder, holder[0] != '\0' ? holder : "unknown");
        return false;
    }
    // Written only once the lock is held, so the id of a running holder is not wiped. The
    // descriptor stays open on purpose, since closing it would release the lock.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the message of a second runtime lacks the id.
    }
    return true;
}

void remove_stale(const char* folder, const char* const* names, std::size_t count) {
    const std::vector<std::string_view> views(names, names + count);
    Common::FS::RemoveStaleTemporaries(folder, views.data(), views.size());
}

} // namespace user_file
