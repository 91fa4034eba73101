/*
 * Checks the provider's answers that need no GPU: the query chain, float to half conversion, and
 * the refusal of bad arguments. Outputs are preset to values the call would not produce, so a
 * skipped or unwanted write shows. The back-end interface is set without a context and so outlasts
 * a single call, which is why the creation test sets it back to null when done.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "gpu/fsr/fsr4_v07_provider.h"

namespace {

TEST(Fsr4Provider, JitterQueries) {
    struct Case {
        int32_t index, phase_count;
        float x, y;
    };
    // The expected offsets are the base 2 and base 3 Halton values of (index % phase_count) + 1,
    // less 0.5. Index 9 of 8 phases gives element 2, so 1/4 - 0.5 = -0.25 and 2/3 - 0.5. Index -3
    // gets -0.5 on both axes, the offset for a sequence value of 0.
    const Case cases[] = {{9, 8, -0.25f, 2.0f / 3.0f - 0.5f},
                          {-3, 8, -0.5f, -0.5f},
                          {0, 8, 0.0f, 1.0f / 3.0f - 0.5f},
                          {2, 8, 0.75f - 0.5f, 1.0f / 9.0f - 0.5f}};
    for (const Case& c : cases) {
        float x = 9.0f, y = 9.0f;
        FfxFsr4QueryJitterOffset q{{kFsr4QueryJitterOffsetType, nullptr}, c.index, c.phase_count,
                                   &x, &y};
        EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), kFsr4V07Ok);
        EXPECT_FLOAT_EQ(x, c.x) << c.index;
        EXPECT_FLOAT_EQ(y, c.y) << c.index;
    }
    // No answer for a zero phase count or the overflowing quotient; the outputs stay.
    for (auto [index, phases] : {std::pair{5, 0}, std::pair{INT32_MIN, -1}}) {
        float x = 9.0f, y = 9.0f;
        FfxFsr4QueryJitterOffset q{{kFsr4QueryJitterOffsetType, nullptr}, index, phases, &x, &y};
        EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), kFsr4V07Ok);
        EXPECT_EQ(x, 9.0f);
        EXPECT_EQ(y, 9.0f);
    }

    struct Phases {
        uint32_t first, second;
        int32_t count;
    };
    // The counts follow 8 * (first / second)^2: 1920/3840 gives 8 * 0.25 = 2, and 3840/1920 gives
    // 32. A zero divisor gives 8, and the extreme ratios show the limits 1 and 256.
    const Phases phases[] = {{1920, 3840, 2}, {3840, 1920, 32}, {1920, 0, 8}, {1, 100000, 1},
                             {100000, 1, 256}};
    int32_t counts[5] = {};
    FfxFsr4QueryPhaseCount queries[5];
    for (int i = 0; i < 5; ++i) {
        // Each record links to the one before it, so the chain starts at queries[4] and ends at
        // queries[0]. No expected count is 0, so a record that was passed over fails.
        queries[i] = {{kFsr4QueryPhaseCountType, i ? &queries[i - 1].header : nullptr},
                      phases[i].first, phases[i].second, &counts[i]};
    }
    // One chain answers every record.
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &queries[4].header), kFsr4V07Ok);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(counts[i], phases[i].count) << phases[i].first << "/" << phases[i].second;
    }
    EXPECT_EQ(ffxFsr4V07Query(nullptr, nullptr), kFsr4V07BadParameter);
}

TEST(Fsr4Provider, HalfPrecisionTruncates) {
    struct Case {
        float value;
        uint16_t half;
    };
    // 0.3 is 1.2 * 2^-2 and 0.2 * 1024 = 204.8, cut to 204 (0xCC) where rounding would give 0xCD.
    // 65519 lies above the largest finite half, 65504, and becomes infinity. 0x1.fp-24 is 1.9375
    // subnormal steps, cut to 1.
    const Case cases[] = {{1.0f, 0x3C00},    {0.25f, 0x3400},      {-2.0f, 0xC000},
                          {0.3f, 0x34CC},    {65504.0f, 0x7BFF},   {65519.0f, 0x7C00},
                          {0x1p-20f, 0x0010}, {0x1.fp-24f, 0x0001}, {0.0f, 0x0000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Fsr4::FloatToHalfTruncated(c.value), c.half) << c.value;
    }
    const uint16_t nan = Fsr4::FloatToHalfTruncated(std::nanf(""));
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    // With a zero mantissa this bit pattern would be infinity, not NaN.
    EXPECT_NE(nan & 0x3FF, 0);
}

TEST(Fsr4Provider, CreationParameters) {
    FfxFsr4V07Context* ctx = nullptr;
    FfxFsr4UpscaleCreateDescription d{{kFsr4CreateUpscaleType, nullptr}, 33, {960, 540},
                                      {1920, 1080}, nullptr};
    ffxFsr4V07SetBackendInterface(nullptr);
    // With no back end set, a well-formed description yields Failed, which keeps this case
    // distinct from the BadParameter results below.
    EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &d.header, nullptr), kFsr4V07Failed);
    // The sizes are refused before the back end is used: an empty table does.
    FfxFsr4BackendInterface empty{};
    ffxFsr4V07SetBackendInterface(&empty);
    struct Case {
        uint32_t rw, rh, uw, uh;
    };
    // Each case breaks one dimension: a zero render width, an output width of 7681, an output
    // height of 4321, and a zero output width.
    for (const Case& c : {Case{0, 540, 1920, 1080}, Case{960, 540, 7681, 1080},
                          Case{960, 540, 1920, 4321}, Case{960, 540, 0, 1080}}) {
        d.max_render_size[0] = c.rw;
        d.max_render_size[1] = c.rh;
        d.max_upscale_size[0] = c.uw;
        d.max_upscale_size[1] = c.uh;
        EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &d.header, nullptr), kFsr4V07BadParameter)
            << c.rw << " " << c.uw << "x" << c.uh;
    }
    FfxFsr4Header other{0x1234, nullptr};
    EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &other, nullptr), kFsr4V07BadParameter);
    EXPECT_EQ(ffxFsr4V07CreateContext(nullptr, &d.header, nullptr), kFsr4V07BadParameter);
    ffxFsr4V07SetBackendInterface(nullptr);
    // ctx started null and no creation above is expected to succeed, so these calls see a valid
    // pointer to a null context.
    EXPECT_EQ(ffxFsr4V07DestroyContext(&ctx, nullptr), kFsr4V07BadParameter);
    EXPECT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), kFsr4V07BadParameter);
    EXPECT_EQ(ffxFsr4GetDebugResource(&ctx, 0, nullptr), 0);
}

} // namespace
