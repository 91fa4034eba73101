#pragma once

#include <array>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/guest/tiling.h"

namespace VideoCore {

// Macro-tile extents (width in elements, height in rows), indexed [log2 samples][tile mode]
// [log2 bits per element - 3]; (0, 0) for the modes that are not macro-tiled.
using MacroTileExtent = std::pair<u32, u32>;
using MacroTileExtentTable = std::array<std::array<std::array<MacroTileExtent, 5>, 27>, 4>;

extern const MacroTileExtentTable macro_tile_extents;
extern const MacroTileExtentTable macro_tile_extents_alt;

// (0, 0) outside the tables: more than 8 samples, tile modes past 26, below 8 or from 256 bits
// per element.
MacroTileExtent GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bpp, u32 num_samples,
                                    bool alt);

struct MipLayout {
    u32 pitch;
    u32 height;
    u64 slice_size; // bytes of one slice (one depth level of one layer)
};

// Linear aligned: rows padded to 64 bytes (at least 8 elements) and slices to 256 bytes (at
// least 64 elements).
MipLayout ImageSizeLinearAligned(u32 pitch, u32 height, u32 bpp, u32 num_samples);

// 8 x 8 micro tiles; a slice of thickness micro tiles fills whole 256-byte units.
MipLayout ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp, u32 num_samples);

// The slice size leaves the thickness out. Callers check that the mode has macro-tile extents.
MipLayout ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp, u32 num_samples,
                              AmdGpu::TileMode tile_mode, u32 mip_n, bool alt);

} // namespace VideoCore
