/*
 * Holds the process-wide loader state, tells whether an address range in the image or the import
 * area may be written, and provides the fatal-error exits used during start-up.
 */
#include "runtime/core/loader.h"

#include <cstdio>
#include <cstdlib>

#include "common/regular_file.h"

LoaderState loader{};

namespace {

// Ranges are half-open, so touching ends do not overlap; a null base or zero size never does.
bool Overlaps(u64 address, u64 end, const void* base, u64 size) {
    const u64 start = reinterpret_cast<u64>(base);
    return base != nullptr && size != 0 && address < start + size && start < end;
}

} // namespace

int loader_memory_writable(u64 address, u64 length) {
    const u64 end = address + length;
    const BootImage& b = loader.boot;
    const u64 page = loader.page_size != 0 ? loader.page_size : 0x1000;
    if (Overlaps(address, end, b.image, b.mapped_size)) {
        const u64 image = reinterpret_cast<u64>(b.image);
        // Hops from segment to segment until the range is used up, so neighbouring writable
        // segments may cover it together. Sizes count in whole pages: 0x1801 bytes reach 0x2000
        // with 0x1000 pages. A byte outside them makes the answer 0.
        for (u64 at = address; at < end;) {
            u64 reached = at;
            for (u64 i = 0; i < b.segment_count; ++i) {
                const BootSegment& s = b.segments[i];
                const u64 from = image + s.offset;
                const u64 to = from + (s.size + page - 1) / page * page;
                if ((s.flags & segment_write) != 0 && s.size != 0 && from <= at && at < to) {
                    reached = to;
                    break;
                }
            }
            if (reached == at) {
                return 0;
            }
            at = reached;
        }
        return 1;
    }
    // Must match the size link_imports allocates, one page more than there are imports.
    const u64 data_pages = loader.data_pages != nullptr ? (b.import_count + 1) * page : 0;
    if (Overlaps(address, end, loader.stubs, loader.stub_size) ||
        Overlaps(address, end, loader.data_pages, data_pages)) {
        return 0;
    }
    return -1;
}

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
