#include "runtime/core/content_profile.h"

#include <cstdio>
#include <cstring>

#include "common/types.h"
#include "runtime/core/loader.h"
#include "runtime/services/content.h"

namespace {

constexpr u32 kMaxLabels = 64;
constexpr std::size_t kLabelField = 17;

bool at_end(std::FILE* file) {
    return std::fgetc(file) == EOF;
}

} // namespace

void read_content_profile(const char* path) {
    const OwnedFile owned = open_or_fail(path, "content profile", "cannot open content profile");
    std::FILE* file = owned.get();
    char magic[8];
    if (std::fread(magic, 1, 8, file) != 8) {
        fail("invalid content profile");
    }
    s32 parameters[5];
    u32 count = 0;
    static char fields[kMaxLabels * kLabelField];
    if (std::memcmp(magic, "Q7CONT02", 8) == 0) {
        u8 head[24];
        if (std::fread(head, 1, sizeof(head), file) != sizeof(head)) {
            fail("invalid content profile");
        }
        std::memcpy(parameters, head, sizeof(parameters));
        std::memcpy(&count, head + 20, 4);
        if (count > kMaxLabels) {
            fail("invalid content profile add-on count");
        }
        if (std::fread(fields, 1, count * kLabelField, file) != count * kLabelField ||
            !at_end(file)) {
            fail("invalid content profile add-on table");
        }
    } else if (std::memcmp(magic, "Q7CONT01", 8) == 0) {
        if (std::fread(parameters, 1, sizeof(parameters), file) != sizeof(parameters) ||
            !at_end(file)) {
            fail("invalid content profile");
        }
    } else {
        fail("invalid content profile");
    }
    for (u32 i = 0; i < count; ++i) {
        if (std::memchr(fields + i * kLabelField, '\0', kLabelField) == nullptr) {
            fail("invalid content profile entitlement label");
        }
    }
    runtime_content_configure(parameters, fields, count);
}
