#pragma once

// Bytes placed at the end of a page whose next page is inaccessible: a read past them faults.
// A third page may only be read.

#include <cstddef>
#include <cstring>

#include <sys/mman.h>

#include "common/types.h"

namespace TestSupport {

class GuardedBuffer {
public:
    GuardedBuffer() {
        void* p = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
        if (base != nullptr) {
            mprotect(base + kPage, kPage, PROT_NONE);
            mprotect(base + 2 * kPage, kPage, PROT_READ);
        }
    }
    ~GuardedBuffer() {
        if (base != nullptr) {
            munmap(base, 3 * kPage);
        }
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // The copy, ending where the inaccessible page begins; size at most one page.
    u8* place(const void* data, std::size_t size) {
        u8* at = base + kPage - size;
        std::memcpy(at, data, size);
        return at;
    }

    // A zeroed page that can be read but not written.
    void* read_only() const {
        return base + 2 * kPage;
    }

private:
    static constexpr std::size_t kPage = 4096;
    u8* base;
};

} // namespace TestSupport
