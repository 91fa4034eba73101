/*
 * Takes the folder's lock in the constructor and keeps the descriptor open for the object's
 * lifetime, since closing it gives the lock up; `state_` stays unlocked on errors other than a
 * held lock.
 */
#include "launcher/engine/data_folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Launcher {

DataFolderLock::DataFolderLock(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path file = folder / file_name;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        std::fprintf(stderr, "Cannot lock %s: %s\n", file.c_str(), std::strerror(errno));
        return;
    }
    int result;
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        state_ = State::held;
        return;
    }
    // The lock belongs to the open file, so a second DataFolderLock in this same process would
    // also get busy.
    if (errno == EWOULDBLOCK) {
        state_ = State::busy;
    } else {
        std::fprintf(stderr, "Cannot lock %s: %s\n", file.c_str(), std::strerror(errno));
    }
    ::close(fd_);
    fd_ = -1;
}

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace Launcher
