/*
 * Answers questions about the guest's tiling modes from three constant tables: tile modes, the
 * bank layouts of macro-tile modes, and array modes. The accessors look up one row and return one
 * of its columns, cast to an enum where one fits; a value without a row ends in UNREACHABLE_MSG,
 * except in NameOf. On top of them, CalculateTileSplit works out the byte limit of a tile, and
 * CalculateMacrotileMode uses that limit to pick a bank row for a texel size and sample count. No
 * state is kept, so calls may come in any order.
 */
#include "video_core/amdgpu/guest/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {

namespace {

// The mode and pipe columns hold the numeric values of the enums in tiling.h, so the two must
// change together. sample_split multiplies the size of a one-sample tile, while tile_split_hw is
// already in bytes and is what depth tiles use.
struct TileModeRow {
    std::string_view name;
    u32 array_mode;
    u32 micro_tile_mode;
    u32 pipe_config;
    u32 alt_pipe_config;
    u32 sample_split;
    u32 tile_split_hw;
};

// Indexed by tile mode 0..26; DisplayLinearGeneral (31) is the last row.
constexpr std::array<TileModeRow, 28> TileModes{{
    {"Depth2DThin64", 4, 2, 12, 16, 1, 64},
    {"Depth2DThin128", 4, 2, 12, 16, 1, 128},
    {"Depth2DThin256", 4, 2, 12, 16, 1, 256},
    {"Depth2DThin512", 4, 2, 12, 16, 1, 512},
    {"Depth2DThin1K", 4, 2, 12, 16, 1, 1024},
    {"Depth1DThin", 2, 2, 12, 16, 1, 64},
    {"Depth2DThinPrt256", 6, 2, 12, 16, 1, 256},
    {"Depth2DThinPrt1K", 6, 2, 12, 16, 1, 1024},
    {"DisplayLinearAligned", 1, 0, 12, 16, 1, 64},
    {"Display1DThin", 2, 0, 12, 16, 1, 64},
    {"Display2DThin", 4, 0, 12, 16, 2, 64},
    {"DisplayThinPrt", 5, 0, 10, 16, 2, 64},
    {"Display2DThinPrt", 6, 0, 12, 16, 2, 64},
    {"Thin1DThin", 2, 1, 12, 16, 1, 64},
    {"Thin2DThin", 4, 1, 12, 16, 2, 64},
    {"Thin3DThin", 12, 1, 10, 16, 2, 64},
    {"ThinThinPrt", 5, 1, 10, 16, 2, 64},
    {"Thin2DThinPrt", 6, 1, 12, 16, 2, 64},
    {"Thin3DThinPrt", 12, 1, 12, 16, 2, 64},
    {"Thick1DThick", 3, 4, 12, 16, 1, 64},
    {"Thick2DThick", 7, 4, 12, 16, 1, 64},
    {"Thick3DThick", 13, 4, 10, 16, 1, 64},
    {"ThickThickPrt", 9, 4, 10, 16, 1, 64},
    {"Thick2DThickPrt", 10, 4, 12, 16, 1, 64},
    {"Thick3DThickPrt", 15, 4, 10, 16, 1, 64},
    {"Thick2DXThick", 8, 4, 12, 16, 1, 64},
    {"Thick3DXThick", 14, 4, 10, 16, 1, 64},
    {"DisplayLinearGeneral", 0, 0, 0, 0, 1, 64},
}};

// The alt_ columns are a second set of the same three figures, returned by the GetAlt accessors.
struct MacroTileRow {
    u32 bank_height;
    u32 num_banks;
    u32 aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_aspect;
};

// CalculateMacrotileMode picks from rows 0 to 7 for ordinary modes and from rows 8 to 15 for PRT
// ones, so the two halves must keep their places.
constexpr std::array<MacroTileRow, 16> MacroTileModes{{
    {4, 16, 4, 4, 8, 2},
    {2, 16, 2, 4, 8, 2},
    {1, 16, 2, 2, 8, 1},
    {1, 16, 2, 2, 8, 1},
    {1, 8, 1, 1, 8, 1},
    {1, 4, 1, 1, 8, 1},
    {1, 2, 1, 1, 4, 1},
    {1, 2, 1, 1, 2, 1},
    {8, 16, 4, 4, 16, 2},
    {4, 16, 4, 4, 8, 2},
    {2, 16, 2, 2, 8, 1},
    {1, 16, 2, 1, 8, 1},
    {1, 8, 1, 1, 4, 1},
    {1, 4, 1, 1, 4, 1},
    {1, 2, 1, 1, 2, 1},
    {1, 2, 1, 1, 2, 1},
}};

// thickness counts the texel layers of a micro-tile and multiplies its byte size.
struct ArrayModeRow {
    bool macro_tiled;
    bool prt;
    u32 thickness;
};

// Indexed by the value of ArrayMode, so the order is fixed: 0 to 3 are not macro-tiled, and 5, 6,
// 9, 10, 11 and 15 are PRT.
constexpr std::array<ArrayModeRow, 16> ArrayModes{{
    {false, false, 1},
    {false, false, 1},
    {false, false, 1},
    {false, false, 4},
    {true, false, 1},
    {true, true, 1},
    {true, true, 1},
    {true, false, 4},
    {true, false, 8},
    {true, true, 4},
    {true, true, 4},
    {true, true, 1},
    {true, false, 1},
    {true, false, 4},
    {true, false, 8},
    {true, true, 4},
}};

const TileModeRow* FindTileMode(TileMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value <= 26) {
        return &TileModes[value];
    }
    // Mode 31 is stored at index 27, so it cannot index the table directly; 27 to 30 have no row
    // and give null.
    if (value == 31) {
        return &TileModes.back();
    }
    return nullptr;
}

const TileModeRow& TileRow(TileMode mode) {
    if (const auto* row = FindTileMode(mode)) {
        return *row;
    }
    UNREACHABLE_MSG("Unknown tile mode = {}", static_cast<u32>(mode));
}

const MacroTileRow& MacroRow(MacroTileMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value < MacroTileModes.size()) {
        return MacroTileModes[value];
    }
    UNREACHABLE_MSG("Unknown macro tile mode = {}", value);
}

const ArrayModeRow& ArrayRow(ArrayMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value < ArrayModes.size()) {
        return ArrayModes[value];
    }
    UNREACHABLE_MSG("Unknown array mode = {}", value);
}

// The clamp keeps the result between 256 and 1024 bytes: a 64-byte tile with sample split 2 gives
// 256 instead of 128, and a 1024-byte one stays at 1024.
u32 SplitFromSizes(u32 tile_bytes_1x, u32 sample_split) {
    return std::clamp(tile_bytes_1x * sample_split, 256u, 1024u);
}

} // namespace

// An unknown mode gives an empty name instead of an assertion.
std::string_view NameOf(TileMode mode) {
    const auto* row = FindTileMode(mode);
    return row ? row->name : std::string_view{};
}

ArrayMode GetArrayMode(TileMode mode) {
    return static_cast<ArrayMode>(TileRow(mode).array_mode);
}

MicroTileMode GetMicroTileMode(TileMode mode) {
    return static_cast<MicroTileMode>(TileRow(mode).micro_tile_mode);
}

PipeConfig GetPipeConfig(TileMode mode) {
    return static_cast<PipeConfig>(TileRow(mode).pipe_config);
}

PipeConfig GetAltPipeConfig(TileMode mode) {
    return static_cast<PipeConfig>(TileRow(mode).alt_pipe_config);
}

u32 GetSampleSplit(TileMode mode) {
    return TileRow(mode).sample_split;
}

u32 GetTileSplitHw(TileMode mode) {
    return TileRow(mode).tile_split_hw;
}

u32 GetBankWidth(MacroTileMode mode) {
    // The row is discarded: the lookup is made for its range check, so that InvalidMacroTileMode
    // is refused here as in the other accessors.
    MacroRow(mode);
    return 1;
}

u32 GetBankHeight(MacroTileMode mode) {
    return MacroRow(mode).bank_height;
}

u32 GetNumBanks(MacroTileMode mode) {
    return MacroRow(mode).num_banks;
}

u32 GetMacrotileAspect(MacroTileMode mode) {
    return MacroRow(mode).aspect;
}

u32 GetAltBankHeight(MacroTileMode mode) {
    return MacroRow(mode).alt_bank_height;
}

u32 GetAltNumBanks(MacroTileMode mode) {
    return MacroRow(mode).alt_num_banks;
}

u32 GetAltMacrotileAspect(MacroTileMode mode) {
    return MacroRow(mode).alt_aspect;
}

bool IsMacroTiled(ArrayMode mode) {
    return ArrayRow(mode).macro_tiled;
}

bool IsPrt(ArrayMode mode) {
    return ArrayRow(mode).prt;
}

u32 GetMicroTileThickness(ArrayMode mode) {
    return ArrayRow(mode).thickness;
}

// Covers the four values found in the pipe columns of TileModes: 0, 10, 12 and 16.
u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16:
        return 16;
    }
    UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<u32>(config));
}

// The caller passes array_mode separately; it is not looked up from tile_mode, and it must be in
// range even for depth, because the thickness is read first. For other tiles, 32 bpp at thickness
// 1 is 32 * 64 / 8 = 256 bytes, which a sample split of 2 turns into 512.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp) {
    const u32 sample_split = GetSampleSplit(tile_mode);
    const u32 tile_split_hw = GetTileSplitHw(tile_mode);
    const u32 thickness = GetMicroTileThickness(array_mode);
    if (micro_tile_mode == MicroTileMode::Depth) {
        return tile_split_hw;
    }
    // An 8 x 8 micro-tile of one sample.
    const u32 tile_bytes_1x = bpp * 64 * thickness / 8;
    return SplitFromSizes(tile_bytes_1x, sample_split);
}

// Takes Thin2DThin at 32 bpp with 4 samples to row 3: one sample is 256 bytes, four are 1024, the
// split cuts them to 512, and 512 / 64 = 8 has a bit width of 4. A PRT mode with the same sizes
// gives row 11.
MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    ASSERT_MSG(num_samples >= 1 && num_samples <= 16 && std::has_single_bit(num_samples),
               "Invalid sample count {}", num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    const u32 thickness = GetMicroTileThickness(array_mode);
    const u32 tile_bytes_1x = bpp * 64 * thickness / 8;
    const u32 tile_split =
        CalculateTileSplit(tile_mode, array_mode, GetMicroTileMode(tile_mode), bpp);
    // The split is at most 1024 bytes, so the row found below stays within 0 to 4, or 8 to 12 for
    // PRT.
    const u32 tile_bytes = std::min(tile_bytes_1x * num_samples, tile_split);
    const u32 width = std::bit_width(tile_bytes / 64);
    if (width == 0) {
        // Below 64 bytes no bank row applies, PRT or not.
        return InvalidMacroTileMode;
    }
    return static_cast<MacroTileMode>(width - 1 + (IsPrt(array_mode) ? 8 : 0));
}

} // namespace AmdGpu
