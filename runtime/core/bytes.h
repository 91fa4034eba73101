#pragma once

#include "common/types.h"

// Little-endian fields of the console's file formats, read byte by byte (no alignment needed).
inline u16 read_le16(const u8* p) {
    return static_cast<u16>(p[0] | p[1] << 8);
}

inline u32 read_le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}
