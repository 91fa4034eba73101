// The patch-file reader, on a small image with code, data, relocated words (some of them the
// same word twice) and room for code caves.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/patches.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr u64 page = 0x1000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static fuzz::InputFile input;
    static std::vector<u8> image(40 * page);
    static const std::vector<BootRelocation> relocations = {
        {0x14000, 0, 0, 0}, {0x14008, 0, 0, 0}, {0x14008, 0, 0, 0}, {0x14100, 1, 0, 0},
        {0x14200, 2, 0, 8}, {0x15000, 0, 0, 0}, {0x15004, 0, 0, 0}};
    auto* segments = static_cast<BootSegment*>(std::malloc(3 * sizeof(BootSegment)));
    segments[0] = {0, 2 * page, 5};
    segments[1] = {20 * page, 2 * page, 6};
    segments[2] = {30 * page, page, 4};
    u64 count = 3;
    const char* path = input.Hold(data, size);
    try {
        apply_patches(path, &segments, &count, image.data(), image.size(), relocations.data(),
                      relocations.size(), page);
    } catch (const fuzz::Refused&) {
    }
    std::free(segments);
    return 0;
}
