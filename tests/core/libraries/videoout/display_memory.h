#pragma once

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/types.h"

namespace videoout_test {

// Readable memory at a fixed address for the display buffers a test registers: registration
// refuses buffers outside the game's memory.
class DisplayMemory {
public:
    DisplayMemory(u64 address, u64 bytes) : size{bytes} {
        void* const mapped = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(mapped, reinterpret_cast<void*>(address));
        if (mapped != MAP_FAILED) {
            base = mapped;
        }
    }
    ~DisplayMemory() {
        if (base != nullptr) {
            munmap(base, size);
        }
    }
    DisplayMemory(const DisplayMemory&) = delete;
    DisplayMemory& operator=(const DisplayMemory&) = delete;

private:
    void* base = nullptr;
    u64 size;
};

} // namespace videoout_test
