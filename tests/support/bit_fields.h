#pragma once

#include "common/types.h"

namespace TestSupport {

// Writes the low count bits of value into words from bit first (bit n of the whole array is
// bit n % 32 of word n / 32).
inline void SetBits(u32* words, u32 first, u32 count, u64 value) {
    for (u32 i = 0; i < count; ++i) {
        const u32 bit = first + i;
        words[bit / 32] &= ~(1u << (bit % 32));
        words[bit / 32] |= static_cast<u32>((value >> i) & 1) << (bit % 32);
    }
}

} // namespace TestSupport
