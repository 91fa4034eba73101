#pragma once

#include <cstring>
#include <memory>

#include "common/types.h"

namespace ShaderTest {

// Guest memory for the tests: one mapped run over a page-aligned buffer of the test, which the exported
// runtime_memory_clamp reports. Binds the runtime imports on construction.
class FakeGuestMemory {
public:
    explicit FakeGuestMemory(u64 size_bytes);
    ~FakeGuestMemory();
    FakeGuestMemory(const FakeGuestMemory&) = delete;
    FakeGuestMemory& operator=(const FakeGuestMemory&) = delete;

    u32* Words() {
        return words.get();
    }
    u64 Address(u64 byte_offset = 0) const {
        return reinterpret_cast<u64>(words.get()) + byte_offset;
    }
    // The mapped run ends after this many bytes of the buffer.
    void SetMappedBytes(u64 bytes);
    void Write(u64 byte_offset, const void* data, u64 size) {
        std::memcpy(reinterpret_cast<u8*>(words.get()) + byte_offset, data, size);
    }

private:
    struct Free {
        void operator()(u32* p) const;
    };
    std::unique_ptr<u32, Free> words; // page-aligned, zeroed
};

} // namespace ShaderTest
