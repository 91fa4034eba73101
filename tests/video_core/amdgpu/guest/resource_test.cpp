#include <gtest/gtest.h>

#include "video_core/amdgpu/guest/resource.h"

namespace {

// x, y, z, w as the raw selects of every case: 4 5 6 7.
constexpr u32 Xyzw = 4 | (5 << 3) | (6 << 6) | (7 << 9);

TEST(DstSelect, FollowsTheDataFormat) {
    struct Case {
        u32 data_format;
        u32 selects;
        std::array<u8, 4> image;
    };
    const Case cases[] = {
        {10, Xyzw, {4, 5, 6, 7}},                             // 8_8_8_8: as they are
        {1, Xyzw, {4, 5, 6, 4}},                              // 8: alpha reads red
        {2, 7 | (7 << 3) | (1 << 6) | (0 << 9), {4, 4, 1, 0}}, // 16
        {4, Xyzw, {4, 5, 6, 4}},                              // 32
        {3, Xyzw, {4, 5, 6, 7}},                              // 8_8 keeps its alpha select
        {7, Xyzw, {6, 5, 4, 7}},                              // 11_11_10: red and blue swap
        {16, Xyzw, {6, 5, 4, 7}},                             // 5_6_5
        {17, Xyzw, {6, 5, 4, 7}},                             // 1_5_5_5
        {8, Xyzw, {7, 6, 5, 4}},                              // 10_10_10_2: reversed
        // 4_4_4_4 and 5_5_5_1 hold x in their lowest bits, where their host formats
        // (B4G4R4A4, R5G5B5A1) hold alpha: each select moves to the channel of its field.
        {19, Xyzw, {7, 4, 5, 6}},
        {19, 1 | (0 << 3) | (4 << 6) | (5 << 9), {1, 0, 7, 4}},
        {18, Xyzw, {7, 6, 5, 4}},
        {18, 6 | (6 << 3) | (0 << 6) | (7 << 9), {5, 5, 0, 4}},
        // 11_11_10 and 10_10_10_2 are read with their fields reversed (x in blue and alpha).
        {7, 5 | (6 << 3) | (4 << 6) | (7 << 9), {5, 4, 6, 7}},
        {7, 4 | (0 << 3) | (1 << 6) | (6 << 9), {6, 0, 1, 4}},
        {8, 1 | (4 << 3) | (7 << 6) | (0 << 9), {1, 7, 4, 0}},
        {8, 5 | (5 << 3) | (6 << 6) | (1 << 9), {6, 6, 5, 1}},
        // 5_6_5 and 1_5_5_5 hold x in the bits of the host's blue: constants stay in place.
        {16, 5 | (0 << 3) | (4 << 6) | (4 << 9), {5, 0, 6, 6}},
        {17, 7 | (5 << 3) | (5 << 6) | (4 << 9), {7, 5, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.data_format << " selects " << c.selects);
        AmdGpu::Image image{};
        image.words[1] = c.data_format << 20;
        image.words[3] = (9u << 28) | c.selects;
        EXPECT_EQ(image.DstSelect(), c.image);
        // Buffers carry four format bits and take the same fix-ups.
        if (c.data_format < 16) {
            const auto buffer = AmdGpu::Buffer::FromWords({0, 0, 1, (c.data_format << 15) | c.selects});
            EXPECT_EQ(buffer.DstSelect(), c.image);
        }
    }
}

} // namespace

namespace {

// A T# at the 256-byte unit address with the raw data and number formats.
AmdGpu::Image MakeTsharp(u64 address_units, u32 data_format, u32 number_format) {
    AmdGpu::Image image{};
    // The address is split at bit 32. Its upper part shares word 1 with the data format at bit 20,
    // so address_units must stay below 2^52 or it would run into the format.
    image.words[0] = static_cast<u32>(address_units);
    image.words[1] = static_cast<u32>(address_units >> 32) | (data_format << 20) |
                     (number_format << 26);
    image.words[3] = 9u << 28;
    return image;
}

TEST(Tsharp, NullInvalidAndValidWithRemappedFormats) {
    struct Case {
        const char* name;
        u64 address_units;
        u32 data_format;
        u32 number_format;
        bool null;
        bool valid;
        u32 remapped_data;
        u32 remapped_number;
    };
    constexpr u64 Limit = (u64{1} << 40) >> 8;
    const Case cases[] = {
        {"zero address", 0, 10, 0, true, false, 10, 0},
        {"zero data format", 0x100, 0, 0, true, false, 0, 0},
        {"plain rgba8", 0x100, 10, 0, false, true, 10, 0},
        {"last unit below 2^40", Limit - 1, 10, 0, false, true, 10, 0},
        {"address 2^40", Limit, 10, 0, false, false, 10, 0},
        {"unknown data format 15", 0x100, 15, 0, false, false, 15, 0},
        {"unknown data format 42", 0x100, 42, 0, false, false, 42, 0},
        {"fmask data format 44 is known", 0x100, 44, 0, false, true, 44, 0},
        {"unknown number format 8", 0x100, 10, 8, false, false, 10, 8},
        {"unknown number format 14", 0x100, 10, 14, false, false, 10, 14},
        {"srgb bc4 reads as unorm", 0x100, 38, 9, false, true, 38, 0},
        {"srgb rgba8 stays", 0x100, 10, 9, false, true, 10, 9},
        {"unorm 32x4 reads as uint", 0x100, 14, 0, false, true, 14, 4},
        {"float 8 reads as uint", 0x100, 1, 7, false, true, 1, 4},
        {"uscaled", 0x100, 10, 2, false, true, 10, 4},
        {"sscaled", 0x100, 10, 3, false, true, 10, 5},
        {"snorm_nz", 0x100, 10, 6, false, true, 10, 5},
        {"ubnorm", 0x100, 10, 10, false, true, 10, 0},
        {"11_11_10", 0x100, 7, 7, false, true, 6, 7},
        {"5_5_5_1 keeps its own", 0x100, 18, 0, false, true, 18, 0},
        {"10_10_10_2", 0x100, 8, 0, false, true, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AmdGpu::Image image = MakeTsharp(c.address_units, c.data_format, c.number_format);
        EXPECT_EQ(image.IsNull(), c.null);
        EXPECT_EQ(image.IsValid(), c.valid);
        EXPECT_EQ(static_cast<u32>(image.GetDataFmt()), c.remapped_data);
        EXPECT_EQ(static_cast<u32>(image.GetNumberFmt()), c.remapped_number);
    }
}

TEST(Ssharp, FieldsAndTheUnlistedValuesTakeTheNearestListedOne) {
    AmdGpu::Sampler sampler{};
    // The maximum is 1 << ratio up to ratio 4; 5 to 7 stay at 16 instead of going on to 32.
    const f32 ratios[] = {1, 2, 4, 8, 16, 16, 16, 16};
    for (u32 ratio = 0; ratio < 8; ++ratio) {
        sampler.words[0] = ratio << 9;
        EXPECT_EQ(sampler.MaxAniso(), ratios[ratio]) << "ratio " << ratio;
    }
    const AmdGpu::MipFilter mips[] = {AmdGpu::MipFilter::None, AmdGpu::MipFilter::Point,
                                      AmdGpu::MipFilter::Linear, AmdGpu::MipFilter::Linear};
    for (u32 mip = 0; mip < 4; ++mip) {
        sampler.words[2] = mip << 26;
        EXPECT_EQ(sampler.GetMipFilter(), mips[mip]) << "mip filter " << mip;
    }
    // The most negative 14-bit bias is -32 levels.
    sampler.words[2] = 0x2000;
    // The raw field is sign-extended and counts 1/256 levels: -8192 / 256 = -32.
    EXPECT_EQ(sampler.lod_bias(), -8192);
    sampler.words[2] = 0x1FFF | (1u << 21);
    EXPECT_EQ(sampler.lod_bias(), 8191);
    // Word 0 still holds ratio 7 from the first loop, so both anisotropy checks run with a maximum
    // of 16 and differ only in the filter bits of word 2.
    EXPECT_TRUE(sampler.IsAnisotropic());
    sampler.words[2] = 1u << 22;
    EXPECT_FALSE(sampler.IsAnisotropic());
    sampler.words[3] = (3u << 30) | 0x123;
    EXPECT_EQ(sampler.border_color_type(), 3u);
    EXPECT_EQ(sampler.border_color_ptr(), 0x123u);
    // The table base keeps 40 address bits.
    EXPECT_EQ((AmdGpu::BorderColorBuffer{0x1'2345'6789'ABull}).Address(), 0x2345'6789'AB00ull);
}

} // namespace
