#include "runtime/services/user_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace user_file {

namespace {

constexpr const char* kTemporarySuffix = ".XXXXXX";
constexpr std::size_t kTemporaryLength = 7;

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// mkstemp's six letters and digits.
bool temporary_letters(const char* text) {
    for (std::size_t i = 1; i < kTemporaryLength; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return text[0] == '.' && text[kTemporaryLength] == '\0';
}

} // namespace

bool write_atomically(const char* path, const void* data, std::size_t size, const char* tag) {
    struct stat st {};
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::printf("Runtime: %s: %s is not a regular file\n", tag, path);
        return false;
    }
    std::string temporary = std::string{path} + kTemporarySuffix;
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, data, size) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void remove_stale(const char* folder, const char* const* names, std::size_t count) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::size_t length = std::strlen(entry->d_name);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = std::strlen(names[i]);
            if (length == n + kTemporaryLength && std::memcmp(entry->d_name, names[i], n) == 0 &&
                temporary_letters(entry->d_name + n)) {
                ::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
        }
    }
    ::closedir(dir);
}

} // namespace user_file
