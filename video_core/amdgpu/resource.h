/*
 * Keeps a buffer descriptor as raw bits and cuts its fields out by shift and mask on each call.
 */
#pragma once

#include <array>

#include "common/types.h"

namespace AmdGpu {

// The guest's 128-bit buffer descriptor (V#), as two 64-bit halves.
struct Buffer {
    std::array<u64, 2> raw{};

    u64 base_address() const {
        return raw[0] & 0xFFFFFFFFFFull;
    }
    u32 dword3() const {
        return static_cast<u32>(raw[1] >> 32);
    }
    // A dword3 of 0x2C000 gives 4 here and 5 from data_format.
    u32 num_format() const {
        return (dword3() >> 12) & 0x7;
    }
    u32 data_format() const {
        return (dword3() >> 15) & 0xF;
    }
    u32 memory_type() const {
        return (dword3() >> 27) & 0x7;
    }

    bool operator==(const Buffer&) const = default;
};
static_assert(sizeof(Buffer) == 16);

} // namespace AmdGpu
