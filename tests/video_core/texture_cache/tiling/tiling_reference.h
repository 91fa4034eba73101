#pragma once

#include <optional>

#include "common/types.h"
#include "video_core/texture_cache/image_info.h"

namespace TilingTest {

// A CPU model of GCN surface addressing, written apart from the tiling shaders: which element of
// the tiled surface the linear element i stands for (levels back to back, each level pitch x
// height elements per slice), or none when i lies past the surface's slices or levels.
class Reference {
public:
    explicit Reference(const VideoCore::ImageInfo& info);

    std::optional<u64> TiledElement(u64 i) const;
    // The level and coordinates of linear element i; false past the last level.
    bool Locate(u64 i, u32& level, u32& x, u32& y, u32& slice) const;
    u64 ByteAddress(u32 level, u32 x, u32 y, u32 slice) const;

private:
    u32 PixelIndex(u32 x, u32 y, u32 z) const;
    u64 MicroOffset(u32 x, u32 y, u32 slice, u32 pitch, u32 height) const;
    u64 MacroOffset(u32 x, u32 y, u32 slice, u32 pitch, u32 height) const;
    u32 Pipe(u32 x, u32 y, u32 slice) const;
    u32 Bank(u32 x, u32 y, u32 slice, u32 split_slice) const;

    const VideoCore::ImageInfo& info;
    u32 bytes;
    u32 samples;
    u32 micro_mode;
    u32 thickness;
    u32 array_mode;
    bool macro;
    u32 pipes = 0;
    u32 pipe_bits = 0;
    u32 pipe_config = 0;
    u32 bank_width = 1;
    u32 bank_height = 1;
    u32 banks = 1;
    u32 bank_bits = 0;
    u32 tile_split = 0;
    u32 aspect = 1;
};

} // namespace TilingTest
