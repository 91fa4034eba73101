/*
 * Checks the pixel format helpers against fixed values: component counts and bit sizes, enumerator
 * names and their fmt output, the packed component mapping, and the replacement and conversion of
 * colour target number formats. Two tests walk a local table and stream the row into the failure
 * message, so one run reports each bad row. Raw numbers are cast to the enums to reach values that
 * have no enumerator. Calls that end the process are wrapped in EXPECT_EXIT, which looks for exit
 * code 23 and matches the error text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "video_core/amdgpu/guest/pixel_format.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

TEST(PixelFormat, SizesAndComponents) {
    struct Case {
        u32 format;
        // Both sizes are in bits and differ for block-compressed formats. A 4x4 block has 16
        // texels, so format 35 has 64 / 16 = 4 bits per element and format 41 has 128 / 16 = 8.
        u32 components;
        u32 block;
        u32 element;
    };
    // Format 0 has real sizes of zero, while 15, 23 and 31 give all ones. The component count is 0
    // in both cases, so only the sizes tell them apart.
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
    // NameOf ends the process on this same value, so the formatter cannot rely on it alone for the
    // name.
    EXPECT_EQ(fmt::format("{}", NumberFormat(8)), "NumberFormat(8)");
}

// The DeathTest suffix makes googletest run this suite ahead of the ordinary ones.
TEST(PixelFormatDeathTest, UnnamedAndOutOfRange) {
    EXPECT_EXIT(AmdGpu::NameOf(NumberFormat(8)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(AmdGpu::NameOf(DataFormat(23)), testing::ExitedWithCode(23),
                "Unreachable code!");
    // Gaps such as 15 return 0 components, but 42 trips the range assertion. The parentheses are
    // escaped because the expected text is a regular expression.
    EXPECT_EXIT(AmdGpu::NumComponents(DataFormat(42)), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid data format = DataFormat\\(42\\)");
}

TEST(CompMapping, RawRoundTripAndApply) {
    using enum AmdGpu::CompSwizzle;
    const AmdGpu::CompMapping m{Blue, Green, Red, One};
    // Each select takes one byte, the first in the lowest: Blue 6, Green 5, Red 4 and One 1 give
    // 0x01040506.
    EXPECT_EQ(m.Raw(), 0x01040506u);
    EXPECT_EQ(AmdGpu::CompMapping::FromRaw(m.Raw()), m);
    const std::array<float, 4> data{0.25f, 0.5f, 0.75f, 2.0f};
    // The swizzle argument picks from data directly and bypasses the mapping: Alpha gives data[3],
    // 2.0, although m has One in fourth place. Data holds neither 0.0 nor 1.0, so a constant
    // cannot be mistaken for an element.
    EXPECT_EQ(m.ApplySingle(data, Zero), 0.0f);
    EXPECT_EQ(m.ApplySingle(data, One), 1.0f);
    EXPECT_EQ(m.ApplySingle(data, Alpha), 2.0f);
    EXPECT_EXIT(m.ApplySingle(data, AmdGpu::CompSwizzle(3)), testing::ExitedWithCode(23),
                "Unreachable code!");
}

TEST(PixelFormat, ColourTargetNumberFormatsAndConversions) {
    using enum NumberFormat;
    using C = AmdGpu::NumberConversion;
    struct Case {
        NumberFormat num;
        DataFormat data;
        NumberFormat stored;
        C conversion;
    };
    // The two results belong together: Unorm on Format32 is stored as Uint, and Uint32ToUnorm
    // makes up for the changed meaning. For SnormNz the conversion follows the component width,
    // not the number of components, and 32-bit components get none.
    const Case cases[] = {
        {Unorm, DataFormat::Format8_8_8_8, Unorm, C::None},
        {Unorm, DataFormat::Format32, Uint, C::Uint32ToUnorm},
        {Unorm, DataFormat::Format32_32, Uint, C::Uint32ToUnorm},
        {Unorm, DataFormat::Format32_32_32, Uint, C::Uint32ToUnorm},
        {Unorm, DataFormat::Format32_32_32_32, Uint, C::Uint32ToUnorm},
        {Uscaled, DataFormat::Format16, Uint, C::UintToUscaled},
        {Sscaled, DataFormat::Format16, Sint, C::SintToSscaled},
        {Float, DataFormat::Format8, Uint, C::None},
        {Float, DataFormat::Format16, Float, C::None},
        {SnormNz, DataFormat::Format8, SnormNz, C::Sint8ToSnormNz},
        {SnormNz, DataFormat::Format8_8, SnormNz, C::Sint8ToSnormNz},
        {SnormNz, DataFormat::Format8_8_8_8, SnormNz, C::Sint8ToSnormNz},
        {SnormNz, DataFormat::Format16, SnormNz, C::Sint16ToSnormNz},
        {SnormNz, DataFormat::Format16_16, SnormNz, C::Sint16ToSnormNz},
        {SnormNz, DataFormat::Format16_16_16_16, SnormNz, C::Sint16ToSnormNz},
        {SnormNz, DataFormat::Format32, SnormNz, C::None},
        {SnormNz, DataFormat::Format10_11_11, SnormNz, C::None},
        {Srgb, DataFormat::FormatBc6, Srgb, C::SrgbToLinear},
        {Srgb, DataFormat::Format8_8_8_8, Srgb, C::None},
        {Ubnorm, DataFormat::Format8, Ubnorm, C::UnormToUbnorm},
        {Snorm, DataFormat::Format32, Snorm, C::None},
        {Sint, DataFormat::Format32, Sint, C::None},
    };
    for (const Case& c : cases) {
        const auto name = fmt::format("{} {}", AmdGpu::NameOf(c.num), AmdGpu::NameOf(c.data));
        EXPECT_EQ(AmdGpu::RemapNumberFormat(c.num, c.data), c.stored) << name;
        EXPECT_EQ(AmdGpu::MapNumberConversion(c.num, c.data), c.conversion) << name;
    }
    // The packed formats map to the one with the opposite component order, while 8_8 passes
    // through unchanged.
    EXPECT_EQ(AmdGpu::RemapDataFormat(DataFormat::Format11_11_10), DataFormat::Format10_11_11);
    EXPECT_EQ(AmdGpu::RemapDataFormat(DataFormat::Format5_5_5_1), DataFormat::Format1_5_5_5);
    EXPECT_EQ(AmdGpu::RemapDataFormat(DataFormat::Format10_10_10_2),
              DataFormat::Format2_10_10_10);
    EXPECT_EQ(AmdGpu::RemapDataFormat(DataFormat::Format8_8), DataFormat::Format8_8);
}

} // namespace
