#include "runtime/services/user_file.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "common/atomic_file.h"

namespace user_file {

bool write_atomically(const char* path, const void* data, std::size_t size, const char* tag) {
    struct stat st {};
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::printf("Runtime: %s: %s is not a regular file\n", tag, path);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return Common::FS::WriteAtomically(path, data, size);
}

void remove_stale(const char* folder, const char* const* names, std::size_t count) {
    const std::vector<std::string_view> views(names, names + count);
    Common::FS::RemoveStaleTemporaries(folder, views.data(), views.size());
}

} // namespace user_file
