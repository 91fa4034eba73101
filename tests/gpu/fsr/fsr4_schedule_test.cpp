/*
 * Pins down the CPU-side planning functions: group counts per pass, scratch sizes, preset and tier
 * choice, and asset file names. They are called directly with plain numbers, so no device is
 * needed. The cases sit on either side of the limits, such as 1920 and 1921, because a size just
 * over a limit moves to the next tier. Refused input is reported through false, 0 or null,
 * depending on the function.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/fsr/fsr4_schedule.h"

namespace {

TEST(Fsr4Schedule, Dot4DispatchSizes) {
    FfxFsr4Dot4Schedule s{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1921, 1081, &s));
    // Both sizes are rounded up to a multiple of 8: 1921 to 241 * 8 = 1928 and 1081 to 136 * 8 =
    // 1088. The group counts below are derived from these rounded sizes.
    EXPECT_EQ(s.width8, 1928u);
    EXPECT_EQ(s.height8, 1088u);
    struct Case {
        int entry;
        uint32_t x, y;
    };
    // The counts are rounded up too. Entry 0 fits 16x16 pixels per group: 1928/16 = 120.5 gives
    // 121, and 1088/16 = 68. Entry 1 fits 128x2, entry 3 256x4, entry 6 512x8 and entry 9 64x64,
    // where 1928/64 = 30.1 gives 31.
    const Case cases[] = {{0, 121, 68},  {1, 16, 544},  {2, 16, 544}, {3, 8, 272},
                          {6, 4, 136},   {7, 4, 136},   {8, 4, 136},  {9, 31, 17},
                          {10, 8, 272},  {12, 16, 544}, {13, 121, 68}, {14, 121, 68}};
    for (const Case& c : cases) {
        EXPECT_EQ(s.dispatch[c.entry].x, c.x) << c.entry;
        EXPECT_EQ(s.dispatch[c.entry].y, c.y) << c.entry;
        EXPECT_EQ(s.dispatch[c.entry].z, 1u) << c.entry;
    }
    FfxFsr4Dot4Schedule untouched{};
    // A marker value: the refused calls must leave the caller's record as it was.
    untouched.width8 = 77;
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(7681, 100, &untouched));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(100, 0, &untouched));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(100, 100, nullptr));
    EXPECT_EQ(untouched.width8, 77u);
}

TEST(Fsr4Schedule, SpdAndScratchSizes) {
    struct Case {
        uint32_t w, h;
        FfxFsr4SpdSchedule expected;
    };
    // The expected numbers are groups in x, y and z, their product, and the mip count. 1280x720 in
    // 64x64 tiles is 20 by 11.25, so 20 * 12 = 240 groups, and 2^10 is the largest power of two
    // within 1280. For 100000 the power would be 16, but the count stops at 12.
    const Case cases[] = {{1, 1, {1, 1, 1, 1, 0}},
                          {2, 1, {1, 1, 1, 1, 1}},
                          {1280, 720, {20, 12, 1, 240, 10}},
                          {100000, 1, {1563, 1, 1, 1563, 12}}};
    for (const Case& c : cases) {
        FfxFsr4SpdSchedule s{};
        ASSERT_TRUE(ffxFsr4BuildSpdSchedule(c.w, c.h, &s)) << c.w;
        EXPECT_EQ(std::memcmp(&s, &c.expected, sizeof(s)), 0) << c.w << "x" << c.h;
    }
    FfxFsr4SpdSchedule s{};
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 5, &s));
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(5, 5, nullptr));
    // 2^22 groups each way do not fit a 32-bit product.
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0xFFFFFFFFu, 0xFFFFFFFFu, &s));

    struct Scratch {
        uint32_t w, h;
        uint64_t bytes;
    };
    // The size depends on the tier and not on the pixel count: one row past 1080 takes the next
    // tier's size, and 3841x10 takes the largest despite its few pixels. Sizes without a tier give
    // 0.
    const Scratch scratch[] = {{1920, 1080, 20'880'256},
                               {1920, 1081, 83'232'256},
                               {3841, 10, 332'352'256},
                               {0, 10, 0},
                               {7681, 10, 0}};
    for (const Scratch& c : scratch) {
        EXPECT_EQ(ffxFsr4GetDot4ScratchSize(c.w, c.h), c.bytes) << c.w << "x" << c.h;
    }
}

TEST(Fsr4Schedule, PresetsAndTiers) {
    struct Case {
        uint32_t render, output;
        bool drs;
        uint8_t preset;
    };
    // The choice follows output / render: 1.5 gives preset 1, 2 gives 3, and 3 gives 4. 1920 / 1.7
    // is 1129.4, and 1130 still counts as preset 2, while 1281 is just past 1920 / 1.5 = 1280 and
    // falls to 0. The drs flag overrides the sizes, even when they are zero.
    const Case cases[] = {{1280, 1920, false, 1}, {1130, 1920, false, 2}, {1280, 2560, false, 3},
                          {640, 1920, false, 4},  {1920, 1920, false, 0}, {0, 1920, false, 0},
                          {1281, 1920, false, 0}, {0, 0, true, 5},        {1920, 1920, true, 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(ffxFsr4SelectModelPreset(c.render, c.output, c.drs), c.preset)
            << c.render << " -> " << c.output;
    }
    EXPECT_STREQ(ffxFsr4ModelPresetName(4), "ultraperf");
    EXPECT_STREQ(ffxFsr4ModelPresetName(5), "drs");
    EXPECT_STREQ(ffxFsr4ModelPresetName(6), "unknown");

    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(1920, 1080), "1080");
    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(1921, 1080), "2160");
    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(3840, 2160), "2160");
    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(3841, 10), "4320");
    // Compared as a pointer, since a refused size gives no string at all, unlike an unknown
    // preset, which still has a name.
    EXPECT_EQ(ffxFsr4V07SelectAssetTier(0, 10), nullptr);
}

TEST(Fsr4Schedule, AssetSets) {
    FfxFsr4V07AssetSet set;
    // Fills the record with a nonzero byte, so that anything the builder leaves unwritten is
    // noticed.
    std::memset(&set, 0xAB, sizeof(set));
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(1, 1920, 1080, &set));
    EXPECT_EQ(set.preset, 1u);
    EXPECT_STREQ(set.tier, "1080");
    // The order is part of the contract: 14 model shaders, the two data files, then the two shared
    // shaders. Shader names carry preset and tier, the data files just the preset, and the shared
    // shaders neither.
    const char* expected[kFsr4AssetFiles] = {
        "fsr4_model_v07_i8_quality_1080_pre.spv",    "fsr4_model_v07_i8_quality_1080_pass1.spv",
        "fsr4_model_v07_i8_quality_1080_pass2.spv",  "fsr4_model_v07_i8_quality_1080_pass3.spv",
        "fsr4_model_v07_i8_quality_1080_pass4.spv",  "fsr4_model_v07_i8_quality_1080_pass5.spv",
        "fsr4_model_v07_i8_quality_1080_pass6.spv",  "fsr4_model_v07_i8_quality_1080_pass7.spv",
        "fsr4_model_v07_i8_quality_1080_pass8.spv",  "fsr4_model_v07_i8_quality_1080_pass9.spv",
        "fsr4_model_v07_i8_quality_1080_pass10.spv", "fsr4_model_v07_i8_quality_1080_pass11.spv",
        "fsr4_model_v07_i8_quality_1080_pass12.spv", "fsr4_model_v07_i8_quality_1080_post.spv",
        "fsr4_model_v07_i8_quality_initializers.bin", "fsr4_model_v07_i8_quality_pre_weights.bin",
        "rcas.spv",                                  "spd_auto_exposure.spv"};
    for (uint32_t i = 0; i < kFsr4AssetFiles; ++i) {
        EXPECT_STREQ(set.files[i], expected[i]) << i;
        // The record is zeroed first: nothing of the old bytes survives past the name.
        for (uint32_t b = std::strlen(expected[i]); b < kFsr4AssetNameSize; ++b) {
            ASSERT_EQ(set.files[i][b], 0) << i;
        }
    }

    // Reuses the filled record, so names from the first set have to be replaced. Entry 7 is pass 7
    // because entry 0 is the pre pass.
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(5, 3840, 2160, &set));
    EXPECT_STREQ(set.tier, "2160");
    EXPECT_STREQ(set.files[7], "fsr4_model_v07_i8_drs_2160_pass7.spv");
    EXPECT_STREQ(set.files[15], "fsr4_model_v07_i8_drs_pre_weights.bin");
    // One call for each kind of refusal: a preset past the last one, a width over the limit, and
    // no record to write to.
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 7681, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 1920, 1080, nullptr));
}

} // namespace
