// The loader's failure path for the fuzz targets: a refusal is thrown back to the target instead
// of ending the process.

#include "common/regular_file.h"
#include "runtime/core/loader.h"
#include "tests/fuzz/fuzz_input.h"

void fail(const char* message) {
    throw fuzz::Refused{message};
}

OwnedFile open_or_fail(const char* path, const char*, const char* missing) {
    Common::FS::OpenResult result;
    std::FILE* file = Common::FS::OpenRegularFile(path, &result);
    if (file == nullptr) {
        fail(missing);
    }
    return OwnedFile{file};
}
