#pragma once

#include "common/types.h"

struct AVFrame;

namespace Libraries::Videodec {

// The guest NV12 layout: rows of align64(width) bytes, align16(height) luma rows followed by
// half as many rows of interleaved chroma.
constexpr u32 NV12Pitch(u32 width) {
    return (width + 63) & ~63u;
}
constexpr u32 NV12Rows(u32 height) {
    return (height + 15) & ~15u;
}
constexpr u64 NV12Size(u32 width, u32 height) {
    return u64{NV12Pitch(width)} * NV12Rows(height) * 3 / 2;
}

// Writes an NV12 frame into the guest layout; padding rows repeat the last row of each plane and
// bytes right of the width are left as they are.
void CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame);

} // namespace Libraries::Videodec
