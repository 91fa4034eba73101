/*
 * Checks the tiling lookups and the two calculations built on them, tile split and macro tile
 * mode. The first tests sample single entries from the tile mode and macro tile mode tables, the
 * next ones feed bit depths and sample counts through the calculations. The death tests then cover
 * values outside the tables, which end the process with code 23 and a message naming the value.
 */
#include <gtest/gtest.h>

#include "video_core/amdgpu/guest/tiling.h"

namespace {

using namespace AmdGpu;

TEST(Tiling, TileModeColumns) {
    EXPECT_EQ(GetArrayMode(TileMode::DisplayLinearGeneral), ArrayMode(0));
    EXPECT_EQ(GetSampleSplit(TileMode::DisplayLinearGeneral), 1u);
    EXPECT_EQ(GetPipeConfig(TileMode::DisplayThinPrt), PipeConfig(10));
    EXPECT_EQ(GetAltPipeConfig(TileMode::Thin2DThin), PipeConfig(16));
    EXPECT_EQ(GetMicroTileMode(TileMode::Thick3DXThick), MicroTileMode::Thick);
    EXPECT_EQ(GetTileSplitHw(TileMode::Depth2DThinPrt1K), 1024u);
    EXPECT_EQ(NameOf(TileMode::Thick3DXThick), "Thick3DXThick");
    // An unlisted mode has an empty name here, while GetArrayMode ends the process on the same 27.
    EXPECT_EQ(NameOf(TileMode(27)), "");
    EXPECT_EQ(GetMicroTileThickness(GetArrayMode(TileMode::Thick2DXThick)), 8u);
    EXPECT_TRUE(IsPrt(ArrayMode(11)));
    // 1D modes have no macro tiles, which is why CalculateMacrotileMode refuses Thin1DThin below.
    EXPECT_FALSE(IsMacroTiled(GetArrayMode(TileMode::Thick1DThick)));
    EXPECT_EQ(GetPipeCount(PipeConfig(0)), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig(12)), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig(16)), 16u);
}

TEST(Tiling, MacroTileColumns) {
    EXPECT_EQ(GetBankWidth(MacroTileMode(8)), 1u);
    EXPECT_EQ(GetBankHeight(MacroTileMode(8)), 8u);
    EXPECT_EQ(GetNumBanks(MacroTileMode(5)), 4u);
    EXPECT_EQ(GetMacrotileAspect(MacroTileMode(0)), 4u);
    EXPECT_EQ(GetAltBankHeight(MacroTileMode(2)), 2u);
    EXPECT_EQ(GetAltNumBanks(MacroTileMode(8)), 16u);
    EXPECT_EQ(GetAltMacrotileAspect(MacroTileMode(9)), 2u);
}

TEST(Tiling, TileSplit) {
    const auto thin = TileMode::Thin2DThin;
    const auto array = GetArrayMode(thin);
    EXPECT_EQ(CalculateTileSplit(TileMode::Depth2DThin512, GetArrayMode(TileMode::Depth2DThin512),
                                 MicroTileMode::Depth, 128),
              512u);
    // A thin 8x8 tile takes 256 bytes at 32 bpp, 64 at 8 bpp and 1024 at 128 bpp. The three
    // results equal twice that size held between 256 and 1024: 512, 256 and 1024.
    EXPECT_EQ(CalculateTileSplit(thin, array, MicroTileMode::Thin, 32), 512u);
    EXPECT_EQ(CalculateTileSplit(thin, array, MicroTileMode::Thin, 8), 256u);
    EXPECT_EQ(CalculateTileSplit(thin, array, MicroTileMode::Thin, 128), 1024u);
}

TEST(Tiling, MacrotileMode) {
    // The mode is the power of two above 64 bytes: 8 * 8 * 32 / 8 = 256 = 64 << 2 gives 2. Four
    // samples make 1024 bytes, but the 512-byte split caps that at 64 << 3, giving 3. The PRT mode
    // lands 8 higher, at 10.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 1), MacroTileMode(2));
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 4), MacroTileMode(3));
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThinPrt, 32, 1), MacroTileMode(10));
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thick2DThick, 128, 1), MacroTileMode(4));
    // Tiles below 64 bytes have no bank row, for plain and PRT modes alike.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 4, 1), InvalidMacroTileMode);
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThinPrt, 4, 1), InvalidMacroTileMode);
}

TEST(TilingDeathTest, RejectsValuesOutsideTheTables) {
    EXPECT_EXIT(GetArrayMode(TileMode(27)), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown tile mode = 27");
    EXPECT_EXIT(GetTileSplitHw(TileMode(30)), testing::ExitedWithCode(23),
                "Unknown tile mode = 30");
    // The invalid mode is all ones, so a result of CalculateMacrotileMode must be compared with it
    // before it goes to a column getter.
    EXPECT_EXIT(GetNumBanks(InvalidMacroTileMode), testing::ExitedWithCode(23),
                "Unknown macro tile mode = 4294967295");
    EXPECT_EXIT(IsPrt(ArrayMode(16)), testing::ExitedWithCode(23), "Unknown array mode = 16");
    EXPECT_EXIT(GetPipeCount(PipeConfig(3)), testing::ExitedWithCode(23),
                "Unknown pipe config = 3");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin1DThin, 32, 1), testing::ExitedWithCode(23),
                "Tile mode not macro tiled");
    // Thin1DThin would fail the macro tile check too, so this message shows that the sample count
    // is checked first.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin1DThin, 32, 3), testing::ExitedWithCode(23),
                "Invalid sample count 3");
    // 128 is accepted above, so 129 is the first depth past the limit.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 129, 1),
                testing::ExitedWithCode(23), "Invalid bpp 129");
}

} // namespace
