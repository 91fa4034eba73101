#include "common/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <stdio.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::FS {

namespace {

constexpr std::string_view kOwnPrefix = ".ombrel4-";
constexpr std::size_t kUniqueLength = 6;
// The kernel's own bound on links followed for one path.
constexpr int kMaxLinks = 40;

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The folder part of a path ("." when it has none) and its last component.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Joined(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

bool IsAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int LockNow(int fd, int how) {
    int result;
    do {
        result = ::flock(fd, how);
    } while (result != 0 && errno == EINTR);
    return result;
}

// A temporary file of our form whose writer is gone: its writer holds it locked from its
// creation to its rename, so one that can be locked now is left over from a killed process.
// Only a regular file: a link or a FIFO of that name is not ours.
void RemoveIfStale(int folder_fd, const char* name) {
    struct stat named {};
    if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
        return;
    }
    const int fd = ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    if (LockNow(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
        ::unlinkat(folder_fd, name, 0);
    }
    ::close(fd);
}

void RemoveTemporariesOf(const std::string& folder, const std::string_view* names,
                         std::size_t count) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view of = OwnItemOf(entry->d_name, TemporaryMarker);
        if (of.empty()) {
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (of == names[i]) {
                RemoveIfStale(::dirfd(dir), entry->d_name);
            }
        }
    }
    ::closedir(dir);
}

// A temporary file beside `target`, created and locked; -1 with errno when it cannot be made.
int MakeTemporary(const std::string& target, std::string& temporary) {
    // A clean-up may take the file between its creation and its lock: then it is made anew.
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary =
            Joined(FolderOf(target), OwnItemPrefix(NameOf(target), TemporaryMarker) + "XXXXXX");
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        struct stat st {};
        if (LockNow(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            return fd;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

std::string OwnItemPrefix(std::string_view name, std::string_view marker) {
    std::string out{kOwnPrefix};
    out += name;
    out += marker;
    return out;
}

std::string_view OwnItemOf(std::string_view entry, std::string_view marker) {
    if (entry.size() <= kOwnPrefix.size() + marker.size() + kUniqueLength ||
        !entry.starts_with(kOwnPrefix)) {
        return {};
    }
    const std::string_view unique = entry.substr(entry.size() - kUniqueLength);
    for (const char c : unique) {
        if (!IsAlphanumeric(c)) {
            return {};
        }
    }
    const std::string_view rest = entry.substr(0, entry.size() - kUniqueLength);
    if (!rest.ends_with(marker)) {
        return {};
    }
    return rest.substr(kOwnPrefix.size(), rest.size() - kOwnPrefix.size() - marker.size());
}

std::string WriteTarget(const std::string& path) {
    std::string target = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return target;
        }
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), buffer, sizeof(buffer) - 1);
        if (n <= 0) {
            return target;
        }
        const std::string leads{buffer, static_cast<std::size_t>(n)};
        target = leads.front() == '/' ? leads : Joined(FolderOf(target), leads);
    }
    errno = ELOOP;
    return {};
}

bool WriteAtomically(const std::string& path, const void* data, std::size_t size) {
    const std::string target = WriteTarget(path);
    if (target.empty()) {
        return false;
    }
    // The new file keeps the old one's mode: a private file stays private. One the user made
    // read-only is not replaced.
    mode_t mode = 0644;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if ((old.st_mode & 0222) == 0) {
            errno = EACCES;
            return false;
        }
        mode = old.st_mode & 07777;
    }
    // In the target's folder, so that the rename stays on one file system.
    std::string temporary;
    const int fd = MakeTemporary(target, temporary);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data, size) && ::fsync(fd) == 0 &&
              std::rename(temporary.c_str(), target.c_str()) == 0;
    int error = errno;
    // The lock goes with the close, after the rename: the name is then the user's file. The
    // bytes were synced before the rename, so a failing close loses nothing.
    ::close(fd);
    if (ok) {
        // The rename lasts once the folder is on disk too.
        SyncFolder(FolderOf(target));
        return true;
    }
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

bool IsReadOnlyFile(const std::string& path) {
    const std::string target = WriteTarget(path);
    struct stat st {};
    return !target.empty() && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & 0222) == 0;
}

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

void RemoveStaleTemporaries(const std::string& folder, const std::string_view* names,
                            std::size_t count) {
    RemoveTemporariesOf(folder, names, count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = Joined(folder, names[i]);
        const std::string target = WriteTarget(path);
        if (!target.empty() && target != path) {
            const std::string name = NameOf(target);
            const std::string_view linked = name;
            RemoveTemporariesOf(FolderOf(target), &linked, 1);
        }
    }
}

std::string MoveAside(const std::string& path) {
    const std::string target = WriteTarget(path);
    if (target.empty()) {
        return {};
    }
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = target + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) ==
            0) {
            return aside;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return {};
        }
        // A file system without the flag: a second name, then the first one goes.
        if (::link(target.c_str(), aside.c_str()) == 0) {
            if (::unlink(target.c_str()) == 0) {
                return aside;
            }
            const int error = errno;
            ::unlink(aside.c_str());
            errno = error;
            return {};
        }
        if (errno != EEXIST) {
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

} // namespace Common::FS
