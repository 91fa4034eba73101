// The rewrite-table reader, and the match of a loaded table against a small image.

#include <vector>

#include "runtime/core/isa_rewrite.h"
#include "tests/fuzz/fuzz_input.h"

// The emulator itself runs only from patched code, which the fuzz target never executes.
extern "C" void isa_emulate(const IsaSite*, u64*) {}
extern "C" void isa_emulate_set_image(u8*) {}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static fuzz::InputFile input;
    static const std::vector<u8> image(0x2000, 0x90);
    if (IsaTable* t = isa_table_load(input.Hold(data, size))) {
        isa_table_matches(t, image.data(), image.size());
        isa_table_free(t);
    }
    return 0;
}
