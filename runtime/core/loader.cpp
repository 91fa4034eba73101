#include "runtime/core/loader.h"

#include <cstdio>
#include <cstdlib>

#include "common/regular_file.h"

LoaderState loader{};

void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::exit(1);
}

OwnedFile open_or_fail(const char* path, const char* what, const char* missing) {
    Common::FS::OpenResult result;
    if (std::FILE* file = Common::FS::OpenRegularFile(path, &result)) {
        return OwnedFile{file};
    }
    if (result == Common::FS::OpenResult::Missing) {
        fail(missing);
    }
    std::fprintf(stderr, "ERROR: %s is %s\n", what,
                 result == Common::FS::OpenResult::Folder ? "a folder" : "not a regular file");
    std::exit(1);
}
