/*
 * Checks the tiling size rules on the CPU, without a device. One test rebuilds the macro-tile
 * extents from a compact rule per tile mode and compares them with the full lookup tables and with
 * GetMacroTileExtents, and another probes lookups at and beyond the table edges. The remaining
 * tests feed hand-built descriptors and register values to the size and bank swizzle functions and
 * compare the results with worked numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "video_core/amdgpu/guest/registers.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/texture_cache/tile.h"

namespace {

using AmdGpu::TileMode;
using VideoCore::GetMacroTileExtents;
using VideoCore::MacroTileExtent;

// Per tile mode: micro-tile thickness, tile split kind (a fixed split in bytes, 2 for
// min(max(256, 2b), 1024), 1 for min(max(256, b), 1024)), partially resident; thickness 0 marks
// the modes without macro tiles.
struct ModeRule {
    u32 thickness;
    u32 split;
    bool prt;
};
// Indexed by the tile mode number, 0 to 26. Modes 5, 8, 9, 13 and 19 have no macro tiles and
// expect {0, 0}.
constexpr ModeRule Rules[27] = {
    {1, 64, false},   {1, 128, false}, {1, 256, false}, {1, 512, false}, {1, 1024, false},
    {0, 0, false},    {1, 256, true},  {1, 1024, true}, {0, 0, false},   {0, 0, false},
    {1, 2, false},    {1, 2, true},    {1, 2, true},    {0, 0, false},   {1, 2, false},
    {1, 2, false},    {1, 2, true},    {1, 2, true},    {1, 2, true},    {0, 0, false},
    {4, 1, false},    {4, 1, false},   {4, 1, true},    {4, 1, true},    {4, 1, true},
    {8, 1, false},    {8, 1, false},
};

// Indices 0 to 7 serve ordinary modes and 8 to 15 partially resident ones; within each half the
// index is the base-2 logarithm of the tile size in 64-byte units.
constexpr MacroTileExtent Normal[16] = {
    {256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64},   {64, 32},   {64, 16}, {64, 16},
    {256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64}, {64, 32}, {64, 16}, {64, 16},
};
constexpr MacroTileExtent Alternate[16] = {
    {256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}, {128, 64}, {128, 32}, {128, 16},
    {256, 256}, {256, 128}, {128, 128}, {128, 64},  {128, 32}, {128, 32}, {128, 16}, {128, 16},
};

TEST(MacroTileExtents, EveryEntryFollowsTheModeRule) {
    for (u32 row = 0; row < 4; ++row) {
        for (u32 mode = 0; mode < 27; ++mode) {
            for (u32 column = 0; column < 5; ++column) {
                const u32 bpp = 8u << column;
                const u32 samples = 1u << row;
                const ModeRule& rule = Rules[mode];
                MacroTileExtent normal{0, 0};
                MacroTileExtent alt{0, 0};
                if (rule.thickness != 0) {
                    // Bytes of one micro tile for one sample: 64 texels of bpp / 8 bytes, times
                    // the thickness.
                    const u32 b = 8 * bpp * rule.thickness;
                    const u32 split = rule.split > 2
                                          ? rule.split
                                          : std::min(std::max(256u, rule.split * b), 1024u);
                    const u32 tile = std::min(b * samples, split);
                    // Mode 14 at 32 bits and one sample has b = 256 and split = 512, so tile =
                    // 256, k = 2 and the extents are 128 x 64, or 128 x 128 in the alternate
                    // table. A tile is 64 to 1024 bytes, so k stays within 0 to 4, or 8 to 12 when
                    // partially resident.
                    const u32 k = std::bit_width(tile / 64) - 1 + (rule.prt ? 8 : 0);
                    normal = Normal[k];
                    alt = Alternate[k];
                }
                SCOPED_TRACE(testing::Message() << "samples " << samples << " mode " << mode
                                                << " bpp " << bpp);
                EXPECT_EQ(VideoCore::macro_tile_extents[row][mode][column], normal);
                EXPECT_EQ(VideoCore::macro_tile_extents_alt[row][mode][column], alt);
                EXPECT_EQ(GetMacroTileExtents(TileMode(mode), bpp, samples, false), normal);
                EXPECT_EQ(GetMacroTileExtents(TileMode(mode), bpp, samples, true), alt);
            }
        }
    }
}

TEST(MacroTileExtents, LookupColumnsAndOutOfTableValues) {
    struct Case {
        TileMode mode;
        u32 bpp;
        u32 samples;
        bool alt;
        MacroTileExtent expected;
    };
    // Three samples land on {64, 64}: a 64-bit micro tile is 512 bytes, so 2 and 4 samples both
    // reach the 1024-byte cap.
    const Case cases[] = {
        {TileMode::Display2DThin, 32, 1, false, {128, 64}},
        {TileMode::Display2DThin, 32, 1, true, {128, 128}},
        {TileMode::Depth2DThin64, 128, 8, false, {256, 128}},
        {TileMode::Thin2DThinPrt, 8, 1, false, {256, 256}},
        // 24, 48 and 96 bits use the 16-, 32- and 64-bit columns.
        {TileMode::Thin2DThin, 24, 1, false, {128, 128}},
        {TileMode::Thin2DThin, 96, 1, false, {128, 64}},
        {TileMode::Thin2DThin, 64, 3, false, {64, 64}},
        {TileMode::Thin2DThin, 32, 16, false, {0, 0}},
        {TileMode::Thin2DThin, 32, 0, false, {0, 0}},
        {TileMode::Thin2DThin, 4, 1, false, {0, 0}},
        {TileMode::Thin2DThin, 256, 1, false, {0, 0}},
        {TileMode(27), 32, 1, false, {0, 0}},
        {TileMode::DisplayLinearGeneral, 32, 1, false, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetMacroTileExtents(c.mode, c.bpp, c.samples, c.alt), c.expected)
            << "mode " << u32(c.mode) << " bpp " << c.bpp << " samples " << c.samples;
    }
}

TEST(TiledLayout, MacroTiledMipFallsBackToMicroTiles) {
    // The macro tile is 128 x 64, so 100 x 100 grows to 128 x 128 texels of 4 bytes.
    const auto mip0 =
        VideoCore::ImageSizeMacroTiled(100, 100, 1, 32, 1, TileMode::Display2DThin, 0, false);
    EXPECT_EQ(mip0.pitch, 128u);
    EXPECT_EQ(mip0.height, 128u);
    EXPECT_EQ(mip0.slice_size, 65536u);
    // At 50 x 50 the level is smaller than a macro tile, so it is padded to 8 x 8 micro tiles
    // instead: 56 x 56 x 4 = 12544.
    const auto mip1 =
        VideoCore::ImageSizeMacroTiled(50, 50, 1, 32, 1, TileMode::Display2DThin, 1, false);
    EXPECT_EQ(mip1.pitch, 56u);
    EXPECT_EQ(mip1.height, 56u);
    EXPECT_EQ(mip1.slice_size, 12544u);
    // Mip 0 always takes whole macro tiles.
    const auto small =
        VideoCore::ImageSizeMacroTiled(8, 8, 1, 32, 1, TileMode::Display2DThin, 0, false);
    EXPECT_EQ(small.slice_size, 128u * 64 * 4);
    // Slices of a thick micro tile fill 256 bytes together: 8 x 8 x 1 byte x 4 thick.
    EXPECT_EQ(VideoCore::ImageSizeMicroTiled(1, 1, 4, 8, 1).slice_size, 64u);
    // A thin 8 x 8 tile of 1-byte texels has 64 bytes, so the pitch widens to 32 to reach 32 x 8 =
    // 256.
    EXPECT_EQ(VideoCore::ImageSizeMicroTiled(1, 1, 1, 8, 1).pitch, 32u);
}

TEST(TiledLayout, DepthSliceSize) {
    AmdGpu::DepthBuffer buffer{};
    // The register holds the number of 64-texel tiles minus one, so 3 stands for 4 tiles.
    buffer.depth_slice = 3;
    buffer.z_info = 1; // Z16
    EXPECT_EQ(buffer.GetDepthSliceSize(), 4u * 64 * 2);
    buffer.z_info = 3 | (2 << 2); // Z32 float, 4 samples
    EXPECT_EQ(buffer.GetDepthSliceSize(), 4u * 64 * 4 * 4);
    // The largest register values pass 32 bits.
    buffer.depth_slice = 0x3FFFFF;
    // 2^22 tiles x 64 texels x 4 bytes x 8 samples is 2^33, so the product has to be computed in
    // 64 bits.
    buffer.z_info = 3 | (3 << 2);
    EXPECT_EQ(buffer.GetDepthSliceSize(), (u64{1} << 22) * 64 * 4 * 8);
}

// For a multisampled type last_level carries the base-2 logarithm of the sample count, so 3 means
// 8 samples.
AmdGpu::Image MakeSharp(u32 word0, u32 data_format, u32 tiling, bool alt, u32 type = 9,
                        u32 last_level = 0) {
    AmdGpu::Image image{};
    image.words[0] = word0;
    image.words[1] = data_format << 20;
    image.words[3] = (last_level << 16) | (tiling << 20) | (type << 28);
    image.words[6] = alt ? 1u << 24 : 0;
    return image;
}

TEST(TiledLayout, BankSwizzle) {
    struct Case {
        AmdGpu::Image image;
        u8 expected;
    };
    // The nonzero results are bits 4 and up of word 0, masked to the bank count: 0x12345 gives 4 &
    // 7 = 4, 0xABC0 gives 12 & 15 = 12, and 0xABD0 with 4 banks gives 13 & 3 = 1.
    const Case cases[] = {
        // Thin2DThin, 32 bits: macro-tile mode 2, 8 alternate banks.
        {MakeSharp(0x12345, 10, 14, true), 0x4},
        {MakeSharp(0x12345, 10, 14, false), 0},
        {MakeSharp(0x12345, 10, 8, true), 0},
        {MakeSharp(0x12345, 10, 9, true), 0},
        // Thin2DThinPrt, 8 bits: mode 8, 16 banks.
        {MakeSharp(0xABC0, 1, 17, true), 0xC},
        // Depth2DThinPrt1K, 128 bits, 8 samples (last level 3 of a multisampled type): mode 12,
        // 4 banks.
        {MakeSharp(0xABC0, 14, 7, true, 14, 3), 0x0},
        {MakeSharp(0xABD0, 14, 7, true, 14, 3), 0x1},
        // BC1 elements are 4 bits: no bank row.
        {MakeSharp(0x12345, 35, 14, true), 0},
        {MakeSharp(0x12345, 0, 14, true), 0},
        {MakeSharp(0x12345, 15, 14, true), 0},
        {MakeSharp(0x12345, 10, 28, true), 0},
        {MakeSharp(0x12345, 10, 14, true, 14, 15), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.image.GetBankSwizzle(), c.expected)
            << std::hex << c.image.words[0] << " " << c.image.words[1] << " "
            << c.image.words[3];
    }
}

} // namespace
