/*
 * Checks on the CPU alone, with no device, how an S# becomes a cache key and a Vulkan sampler
 * description. MakeSsharp packs filter, mip and anisotropy fields into descriptor words, and the
 * tests OR in or replace further fields before handing the result to SamplerKey or
 * MakeSamplerCreateInfo. The tables of cases pair raw bit fields with exact float results, which
 * works because the fixed-point inputs used here convert to f32 without rounding. Device limits
 * are passed in as plain values, so a case can stand for a device with or without a feature.
 */
#include <gtest/gtest.h>

#include "video_core/texture_cache/sampler.h"

namespace {

using VideoCore::MakeSamplerCreateInfo;
using VideoCore::SamplerKey;
using VideoCore::BorderColorValue;
using VideoCore::ImageMinLod;
using VideoCore::SamplerLimits;

// Filters: 0 point, 1 bilinear, 2 and 3 anisotropic; mip filters: 0 none, 1 point, 2 linear.
AmdGpu::Sampler MakeSsharp(u32 mag, u32 min, u32 mip, u32 aniso_ratio = 0) {
    AmdGpu::Sampler sampler{};
    // The ratio is a code, not a factor: the cases below expect code 1 to give 2, code 4 to give
    // 16 and the unlisted code 6 to give 16 as well.
    sampler.words[0] = aniso_ratio << 9;
    // The maximum level sits above a 12-bit minimum, both in 4.8 fixed point: 4 << 8 is 1024, and
    // 1024 / 256 is 4.0. The minimum stays zero, so a test can OR its own into the low bits.
    sampler.words[1] = (4u << 8) << 12; // levels 0 to 4
    sampler.words[2] = (mag << 20) | (min << 22) | (mip << 26);
    return sampler;
}

TEST(SamplerKey, CompareFlagBiasImageMinLodAndCustomBorderColourTellSamplersApart) {
    const AmdGpu::Sampler plain = MakeSsharp(1, 1, 2);
    AmdGpu::Sampler custom = plain;
    // The top two bits choose the kind of border and 3 means custom; the low bits index the colour
    // table. Both keys made from this descriptor hold the same words, so the colour argument alone
    // has to tell them apart.
    custom.words[3] = (3u << 30) | 5; // custom colour, entry 5
    const BorderColorValue red{1.0f, 0.0f, 0.0f, 1.0f};
    const BorderColorValue teal{0.0f, 0.5f, 0.75f, 0.25f};

    // The base key that the next lines vary one argument at a time: compare flag, LOD bias, then
    // the image's least LOD.
    const u64 base = SamplerKey(plain, red, false, 0.0f, 0.0f);
    EXPECT_EQ(SamplerKey(plain, red, false, 0.0f, 0.0f), base);
    EXPECT_NE(SamplerKey(plain, red, true, 0.0f, 0.0f), base);
    EXPECT_NE(SamplerKey(plain, red, false, -0.5f, 0.0f), base);
    EXPECT_NE(SamplerKey(plain, red, false, 0.0f, 2.0f), base);
    // Only a custom border's colour counts, and it counts as it is now.
    EXPECT_EQ(SamplerKey(plain, teal, false, 0.0f, 0.0f), base);
    const u64 custom_red = SamplerKey(custom, red, false, 0.0f, 0.0f);
    EXPECT_NE(custom_red, SamplerKey(custom, teal, false, 0.0f, 0.0f));
    EXPECT_EQ(custom_red, SamplerKey(custom, red, false, 0.0f, 0.0f));
}

// The T#'s MIN_LOD (word 1 bits 8-19, 4.8 fixed point) counts from its base level (word 3
// bits 12-15).
TEST(SamplerImageMinLod, CountsAboveTheBaseLevel) {
    struct Case {
        u32 min_lod;
        u32 base_level;
        f32 expected;
    };
    // 0x280 is 640, and 640 / 256 = 2.5; less base level 1 that leaves 1.5. A minimum of 1.0 under
    // base level 3 stops at 0 and does not become -2.
    const Case cases[] = {{0, 0, 0.0f}, {2 << 8, 0, 2.0f}, {0x280, 1, 1.5f}, {1 << 8, 3, 0.0f},
                          {0xFFF, 0, 4095.0f / 256.0f}};
    for (const Case& c : cases) {
        AmdGpu::Image image{};
        image.words[1] = c.min_lod << 8;
        image.words[3] = c.base_level << 12;
        EXPECT_EQ(ImageMinLod(image), c.expected) << c.min_lod << " " << c.base_level;
    }
}

// MIP_FILTER 0 reads the base level only; the image's least LOD raises the sampler's.
TEST(SamplerCreateInfo, LevelRangeFromTheMipFilterAndTheImage) {
    struct Case {
        const char* name;
        u32 mip;
        u32 min_lod; // the S#'s, 4.8 fixed point; its maximum is 4
        f32 image_min_lod;
        f32 min;
        f32 max;
    };
    // Without a mip filter the range ends at 0.25, not 0: nearest mip selection still rounds 0.25
    // down to the base level, while a positive LOD keeps minification and its filter reachable.
    // Any higher minimum is cut to 0.25 too. With a mip filter the greater minimum wins, and a
    // minimum of 5 above the maximum of 4 lifts the maximum to 5, since Vulkan requires maxLod to
    // be no less than minLod.
    const Case cases[] = {
        {"no mip filter", 0, 0, 0.0f, 0.0f, 0.25f},
        {"no mip filter, least level 2", 0, 2 << 8, 0.0f, 0.25f, 0.25f},
        {"no mip filter, image least level 2", 0, 0, 2.0f, 0.25f, 0.25f},
        {"point", 1, 0, 0.0f, 0.0f, 4.0f},
        {"point, image least level 2", 1, 0, 2.0f, 2.0f, 4.0f},
        {"linear, the S#'s least level above the image's", 2, 3 << 8, 2.0f, 3.0f, 4.0f},
        {"linear, image least level above the last", 2, 0, 5.0f, 5.0f, 5.0f},
    };
    const SamplerLimits limits{.max_lod_bias = 15.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AmdGpu::Sampler sampler = MakeSsharp(1, 1, c.mip);
        sampler.words[1] |= c.min_lod;
        const vk::SamplerCreateInfo info =
            MakeSamplerCreateInfo(sampler, false, 0.0f, 0, limits, c.image_min_lod);
        EXPECT_EQ(info.minLod, c.min);
        EXPECT_EQ(info.maxLod, c.max);
        EXPECT_EQ(info.mipmapMode, c.mip == 2 ? vk::SamplerMipmapMode::eLinear
                                              : vk::SamplerMipmapMode::eNearest);
    }
}

TEST(SamplerCreateInfo, AnisotropyFromTheDescriptorAndTheForcedSetting) {
    // An explicit device for most cases; a default SamplerLimits in the last one stands for a
    // device that lacks the feature.
    const SamplerLimits device{.anisotropy = true, .max_anisotropy = 16.0f, .max_lod_bias = 15.0f};
    struct Case {
        const char* name;
        AmdGpu::Sampler sampler;
        bool compare;
        s32 forced;
        SamplerLimits limits;
        bool enable;
        f32 max;
    };
    // The forced level acts as a floor: ratio 2 under setting 8 rises to 8, while ratio 16 stays
    // 16. Compare samplers keep the descriptor's own ratio, so the same ratio 2 remains 2 there.
    const Case cases[] = {
        {"trilinear forced to 16", MakeSsharp(1, 1, 2), false, 16, device, true, 16.0f},
        {"forced level capped by the device", MakeSsharp(1, 1, 2), false, 16,
         {.anisotropy = true, .max_anisotropy = 4.0f, .max_lod_bias = 15.0f}, true, 4.0f},
        {"compare sampler not forced", MakeSsharp(1, 1, 2), true, 16, device, false, 1.0f},
        {"point minification not forced", MakeSsharp(1, 0, 2), false, 16, device, false, 1.0f},
        {"no mip filter not forced", MakeSsharp(1, 1, 0), false, 16, device, false, 1.0f},
        {"setting 1 forces nothing", MakeSsharp(1, 1, 2), false, 1, device, false, 1.0f},
        {"anisotropic ratio 2 under setting 8", MakeSsharp(3, 3, 2, 1), false, 8, device, true,
         8.0f},
        {"anisotropic ratio 2 with compare", MakeSsharp(3, 3, 2, 1), true, 8, device, true, 2.0f},
        {"anisotropic ratio 16 above setting 8", MakeSsharp(2, 3, 1, 4), false, 8, device, true,
         16.0f},
        {"unlisted ratio 6 reads as 16", MakeSsharp(3, 3, 2, 6), true, 0, device, true, 16.0f},
        {"device without anisotropy", MakeSsharp(3, 3, 2, 4), false, 16, SamplerLimits{}, false,
         1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vk::SamplerCreateInfo info =
            MakeSamplerCreateInfo(c.sampler, c.compare, 0.0f, c.forced, c.limits);
        EXPECT_EQ(info.anisotropyEnable != VK_FALSE, c.enable);
        EXPECT_EQ(info.maxAnisotropy, c.max);
        EXPECT_EQ(info.compareEnable != VK_FALSE, c.compare);
    }
}

TEST(SamplerCreateInfo, FiltersLevelsBiasAndBorder) {
    AmdGpu::Sampler sampler = MakeSsharp(0, 1, 3);
    // Three 3-bit address modes from bit 0 up, one per axis, then the compare function from bit
    // 12.
    sampler.words[0] |= 2 | (6 << 3) | (1 << 6) | (3 << 12); // clamp, border, mirror; less-equal
    sampler.words[1] = 0x080 | (0x280 << 12);                // levels 0.5 to 2.5
    // 0x2000 is the sign bit of a 14-bit field with 8 fraction bits: -8192 / 256 = -32. It is ORed
    // in so the filter bits from MakeSsharp survive.
    sampler.words[2] |= 0x2000;                              // bias -32
    sampler.words[3] = 3u << 30;
    const SamplerLimits limits{.max_lod_bias = 15.0f, .custom_border_color = true};
    const vk::SamplerCreateInfo info = MakeSamplerCreateInfo(sampler, false, 0.25f, 0, limits);
    EXPECT_EQ(info.magFilter, vk::Filter::eNearest);
    EXPECT_EQ(info.minFilter, vk::Filter::eLinear);
    // Mip filter 3 is unlisted and reads as linear.
    EXPECT_EQ(info.mipmapMode, vk::SamplerMipmapMode::eLinear);
    EXPECT_EQ(info.addressModeU, vk::SamplerAddressMode::eClampToEdge);
    EXPECT_EQ(info.addressModeV, vk::SamplerAddressMode::eClampToBorder);
    EXPECT_EQ(info.addressModeW, vk::SamplerAddressMode::eMirroredRepeat);
    // The compare function is translated even though compare is passed as false.
    EXPECT_EQ(info.compareOp, vk::CompareOp::eLessOrEqual);
    EXPECT_EQ(info.minLod, 0.5f);
    EXPECT_EQ(info.maxLod, 2.5f);
    // -32 from the descriptor plus 0.25 from the argument is -31.75, which the device limit of 15
    // holds at -15.
    EXPECT_EQ(info.mipLodBias, -15.0f);
    EXPECT_EQ(info.borderColor, vk::BorderColor::eFloatCustomEXT);
    EXPECT_FALSE(info.unnormalizedCoordinates);

    // 0x40 is 64 / 256 = 0.25; with the argument's 0.5 the sum is 0.75, inside the limit.
    sampler.words[2] = (1u << 22) | 0x40; // bias 0.25, clamped to nothing
    EXPECT_EQ(MakeSamplerCreateInfo(sampler, false, 0.5f, 0, limits).mipLodBias, 0.75f);
}

} // namespace
