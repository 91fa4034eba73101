/*
 * Names the guest's tiling modes and declares the lookups that break them down. A TileMode leads
 * to an array mode, a micro-tile mode and pipe configs; with a texel size and sample count it also
 * leads to a MacroTileMode, whose accessors give the bank layout.
 */
#pragma once

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

// Values 0 to 26 are also row numbers in the table behind the accessors, so they cannot be
// reordered; 27 to 30 are unassigned.
enum class TileMode : u32 {
    Depth2DThin64 = 0,
    Depth2DThin128 = 1,
    Depth2DThin256 = 2,
    Depth2DThin512 = 3,
    Depth2DThin1K = 4,
    Depth1DThin = 5,
    Depth2DThinPrt256 = 6,
    Depth2DThinPrt1K = 7,
    DisplayLinearAligned = 8,
    Display1DThin = 9,
    Display2DThin = 10,
    DisplayThinPrt = 11,
    Display2DThinPrt = 12,
    Thin1DThin = 13,
    Thin2DThin = 14,
    Thin3DThin = 15,
    ThinThinPrt = 16,
    Thin2DThinPrt = 17,
    Thin3DThinPrt = 18,
    Thick1DThick = 19,
    Thick2DThick = 20,
    Thick3DThick = 21,
    ThickThickPrt = 22,
    Thick2DThickPrt = 23,
    Thick3DThickPrt = 24,
    Thick2DXThick = 25,
    Thick3DXThick = 26,
    DisplayLinearGeneral = 31,
};

// Each value indexes a 16-row table that gives macro tiling, PRT and thickness.
enum class ArrayMode : u32 {
    LinearGeneral = 0,
    LinearAligned = 1,
    Tiled1DThin1 = 2,
    Tiled1DThick = 3,
    Tiled2DThin1 = 4,
    TiledThinPrt = 5,
    Tiled2DThinPrt = 6,
    Tiled2DThick = 7,
    Tiled2DXThick = 8,
    TiledThickPrt = 9,
    Tiled2DThickPrt = 10,
    Tiled3DThinPrt = 11,
    Tiled3DThin1 = 12,
    Tiled3DThick = 13,
    Tiled3DXThick = 14,
    Tiled3DThickPrt = 15,
};

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Thick = 4,
};

// The P number is the pipe count that GetPipeCount returns.
enum class PipeConfig : u32 {
    P2 = 0,
    P8_32x32_8x16 = 10,
    P8_32x32_16x16 = 12,
    P16 = 16,
};

// Rows 0..15 of the bank table.
enum class MacroTileMode : u32 {};

// Answer of CalculateMacrotileMode for tiles below 64 bytes: no bank-table row exists, and
// every macro-tile accessor refuses it. Callers check for it before sizing anything.
constexpr MacroTileMode InvalidMacroTileMode = static_cast<MacroTileMode>(0xFFFFFFFF);

// Empty for a value that has no name.
std::string_view NameOf(TileMode mode);

ArrayMode GetArrayMode(TileMode mode);
MicroTileMode GetMicroTileMode(TileMode mode);
PipeConfig GetPipeConfig(TileMode mode);
PipeConfig GetAltPipeConfig(TileMode mode);
u32 GetSampleSplit(TileMode mode);
u32 GetTileSplitHw(TileMode mode);

u32 GetBankWidth(MacroTileMode mode);
u32 GetBankHeight(MacroTileMode mode);
u32 GetNumBanks(MacroTileMode mode);
u32 GetMacrotileAspect(MacroTileMode mode);
u32 GetAltBankHeight(MacroTileMode mode);
u32 GetAltNumBanks(MacroTileMode mode);
u32 GetAltMacrotileAspect(MacroTileMode mode);

bool IsMacroTiled(ArrayMode mode);
bool IsPrt(ArrayMode mode);
u32 GetMicroTileThickness(ArrayMode mode);

u32 GetPipeCount(PipeConfig config);

// In bytes. bpp is bits per texel.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp);
// Asserts a macro-tiled mode, 1 to 128 bpp, and a power-of-two sample count up to 16.
MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples);

} // namespace AmdGpu
