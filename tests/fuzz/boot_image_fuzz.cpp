// The boot-image reader: header and tables (placing the image maps loader memory, which the
// fuzz target leaves alone).

#include <cstdio>
#include <cstdlib>

#include "runtime/core/boot_image.h"

extern "C" void* runtime_low_map(u64, int) {
    return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    std::FILE* file = fmemopen(const_cast<u8*>(data), size, "rb");
    if (file == nullptr) {
        return 0; // fmemopen refuses an empty buffer
    }
    BootImage b{};
    if (boot_read_header(file, &b) == nullptr) {
        boot_read_tables(file, &b, 0x1000);
    }
    std::fclose(file);
    boot_release(&b);
    return 0;
}
