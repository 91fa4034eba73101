#pragma once

#include "common/enum_names.h"
#include "common/types.h"

namespace Libraries::VideoOut {

#define VIDEOOUT_PIXEL_FORMATS(X)                                                              \
    X(A8R8G8B8Srgb, 0x80000000)                                                                \
    X(A8B8G8R8Srgb, 0x80002200)                                                                \
    X(A2R10G10B10Srgb, 0x88000000)                                                             \
    X(A2R10G10B10, 0x88060000)                                                                 \
    X(A2R10G10B10Bt2020Pq, 0x88740000)                                                         \
    X(A16R16G16B16Float, 0xC1060000)

enum class PixelFormat : u32 {
#define X(name, value) name = value,
    VIDEOOUT_PIXEL_FORMATS(X)
#undef X
};

// The empty string for a value without a name.
COMMON_DEFINE_NAME_OF(NameOf, PixelFormat, VIDEOOUT_PIXEL_FORMATS)

// The guest's display-buffer attribute record.
struct BufferAttribute {
    PixelFormat pixelFormat;
    u32 tilingMode; // 0 tiled, 1 linear
    u32 aspectRatio;
    u32 width;
    u32 height;
    u32 pitchInPixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);

// One registered attribute and the display buffers it describes.
struct BufferAttributeGroup {
    bool used;
    BufferAttribute attribute;
};

} // namespace Libraries::VideoOut
