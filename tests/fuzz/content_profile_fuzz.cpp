// The content-profile reader (its framing; what the labels mean is the add-on service's).

#include "runtime/core/content_profile.h"
#include "runtime/services/content.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int runtime_content_configure(const s32* parameters, const char* labels, u32 count) {
    // Touch every byte handed over, so that a read past the reader's buffers shows.
    volatile u32 sum = 0;
    for (int i = 0; i < 5; ++i) {
        sum = sum + static_cast<u32>(parameters[i]);
    }
    for (u32 i = 0; i < count * 17; ++i) {
        sum = sum + static_cast<u8>(labels[i]);
    }
    return static_cast<int>(count);
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static fuzz::InputFile input;
    try {
        read_content_profile(input.Hold(data, size));
    } catch (const fuzz::Refused&) {
    }
    return 0;
}
