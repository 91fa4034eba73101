/*
 * Checks the helpers of video_core/amdgpu/pixel_format.h: sizes and component counts from a table,
 * names and fmt output, and the packing and use of a component mapping. Values without an
 * enumerator are reached by casts, since the size queries, NameOf and the formatter each treat
 * them differently. Calls expected to end the process run under EXPECT_EXIT, so the test itself
 * carries on.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "video_core/amdgpu/pixel_format.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

TEST(PixelFormat, SizesAndComponents) {
    struct Case {
        u32 format;
        u32 components;
        u32 block;
        u32 element;
    };
    // All ones marks a format without a size, as for 15, while format 0 has true zeros. For
    // compressed formats the element size is the block size over 16 texels: 128 / 16 = 8 for
    // format 41.
    const Case cases[] = {
        {0, 0, 0, 0},          {10, 4, 32, 32},      {13, 3, 96, 96},
        {34, 4, 32, 32},       {32, 3, 16, 16},      {21, 2, 32, 32},
        {35, 4, 64, 4},        {41, 4, 128, 8},      {38, 1, 64, 4},
        {15, 0, ~0u, ~0u},     {23, 0, ~0u, ~0u},    {31, 0, ~0u, ~0u},
    };
    for (const auto& c : cases) {
        const auto f = DataFormat(c.format);
        EXPECT_EQ(AmdGpu::NumComponents(f), c.components) << c.format;
        EXPECT_EQ(AmdGpu::NumBitsPerBlock(f), c.block) << c.format;
        EXPECT_EQ(AmdGpu::NumBitsPerElement(f), c.element) << c.format;
    }
}

TEST(PixelFormat, NamesAndFormatting) {
    EXPECT_EQ(AmdGpu::NameOf(DataFormat::FormatBc7), "FormatBc7");
    EXPECT_EQ(AmdGpu::NameOf(DataFormat(22)), "FormatX24_8_32");
    EXPECT_EQ(AmdGpu::NameOf(NumberFormat(13)), "Unscaled");
    EXPECT_EQ(fmt::format("{}", NumberFormat(9)), "Srgb");
    EXPECT_EQ(fmt::format("{}", DataFormat::Format8_8_8_8), "Format8_8_8_8");
    // Guest values without a name still format, so a message about them can be logged.
    EXPECT_EQ(fmt::format("{}", DataFormat(15)), "DataFormat(15)");
    // The formatter falls back to the type name and number, where NameOf would exit.
    EXPECT_EQ(fmt::format("{}", NumberFormat(8)), "NumberFormat(8)");
}

TEST(PixelFormatDeathTest, UnnamedAndOutOfRange) {
    EXPECT_EXIT(AmdGpu::NameOf(NumberFormat(8)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(AmdGpu::NameOf(DataFormat(23)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(AmdGpu::NumComponents(DataFormat(42)), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid data format = DataFormat\\(42\\)");
}

TEST(CompMapping, RawRoundTripAndApply) {
    using enum AmdGpu::CompSwizzle;
    const AmdGpu::CompMapping m{Blue, Green, Red, One};
    // The first select lands in the lowest byte, so Blue (6) is the final 06.
    EXPECT_EQ(m.Raw(), 0x01040506u);
    EXPECT_EQ(AmdGpu::CompMapping::FromRaw(m.Raw()), m);
    const std::array<float, 4> data{0.25f, 0.5f, 0.75f, 2.0f};
    EXPECT_EQ(m.ApplySingle(data, Zero), 0.0f);
    EXPECT_EQ(m.ApplySingle(data, One), 1.0f);
    // Alpha reads data[3] whatever m holds in fourth place, here One.
    EXPECT_EQ(m.ApplySingle(data, Alpha), 2.0f);
    EXPECT_EXIT(m.ApplySingle(data, AmdGpu::CompSwizzle(3)), testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
