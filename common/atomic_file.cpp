#include "common/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <stdio.h>

#include <dirent.h>
#include <fcntl.h>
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
            struct stat st {};
            if (of == names[i] && ::fstatat(::dirfd(dir), entry->d_name, &st,
                                            AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                ::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
        }
    }
    ::closedir(dir);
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
    // In the target's folder, so that the rename stays on one file system.
    std::string temporary =
        Joined(FolderOf(target), OwnItemPrefix(NameOf(target), TemporaryMarker) + "XXXXXX");
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, data, size) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temporary.c_str(), target.c_str()) == 0) {
        return true;
    }
    if (ok) {
        error = errno;
    }
    ::unlink(temporary.c_str());
    errno = error;
    return false;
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
