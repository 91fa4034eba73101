#pragma once

#include <array>
#include <cstring>

#include "common/types.h"

namespace AmdGpu {

// The record the guest's shader compiler leaves behind a shader's code.
struct BinaryInfo {
    static constexpr std::array<u8, 7> Signature{0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72};
    static constexpr u64 Size = 24;

    std::array<u8, Size> raw;

    // The code span in bytes.
    u32 Length() const {
        return Word(8) >> 8;
    }
    u32 NumWords() const {
        return Word(8) >> 10;
    }
    u64 Hash() const {
        u64 value;
        std::memcpy(&value, raw.data() + 16, sizeof(value));
        return value;
    }

private:
    u32 Word(std::size_t offset) const {
        u32 value;
        std::memcpy(&value, raw.data() + offset, sizeof(value));
        return value;
    }
};
static_assert(sizeof(BinaryInfo) == BinaryInfo::Size);

// The code address a stage's PGM_LO/PGM_HI pair (or a compute program's address field) holds.
constexpr u64 ShaderCodeAddress(u32 lo, u32 hi) {
    return ((u64{hi} << 32 | lo) << 8) & 0xFFFFFFFFFF00ull;
}

// The binary information of the shader whose code starts at `code`, or null (with one warning per
// address) when none lies within 64 KiB of mapped memory or its code span is not mapped.
const BinaryInfo* SearchBinaryInfo(const u32* code);

} // namespace AmdGpu
