#pragma once

#include <vector>

#include "common/types.h"

namespace VelmoraPng {

// RGBA, 4 bytes a pixel, rows top to bottom without gaps. Empty: 0 x 0 and no pixels.
struct Image {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;
};

inline constexpr u64 MaxInputBytes = 64ull << 20;
inline constexpr u32 MaxSide = 4096;

// Both leave the image empty when they return false. Reentrant.
bool DecodeRgba(const u8* data, u64 size, Image& image);
bool LoadRgba(const char* path, Image& image);

} // namespace VelmoraPng
