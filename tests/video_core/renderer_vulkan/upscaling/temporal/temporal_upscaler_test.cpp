// The temporal upscaler's rules that need no device: render sizes, jitter, preset files and the
// DLSS quality modes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace {

using Vulkan::TemporalUpscaler;
using Size = TemporalUpscaler::Size;

TEST(TemporalUpscalerRules, RenderSizes) {
    struct ActiveCase {
        Size output;
        s32 preset;
        Size want;
    };
    // Preset 4 divides by 3, as 3840 / 3 = 1280 and 2160 / 3 = 720. Sizes come out even: 1280 / 3
    // = 426.67 gives 426. A negative preset keeps the output size, as preset 0 does.
    const ActiveCase active[] = {
        {{1920, 1080}, 0, {1920, 1080}},
        {{3840, 2160}, 4, {1280, 720}},
        {{1920, 1080}, 2, {1130, 636}},
        {{1280, 720}, 9, {426, 240}},  // presets beyond the table take its last ratio
        {{2, 2}, 4, {2, 2}},           // never below 2
        {{2560, 1440}, -3, {2560, 1440}},
    };
    for (const ActiveCase& c : active) {
        EXPECT_EQ(c.want, TemporalUpscaler::ActiveRenderSize(c.output, c.preset))
            << c.output.width << "x" << c.output.height << " preset " << c.preset;
    }

    struct InactiveCase {
        const char* name;
        const char* render_res;
        Size want;
    };
    // A usable render_res wins over the name, so 1920x1200 with 1600x1200 gives 1600x1200. A zero
    // width makes it unusable and the result is 1920x1080. Odd numbers go down to even ones, 563
    // to 562 and 1281 to 1280.
    const InactiveCase inactive[] = {
        {"1440p", nullptr, {1920, 1080}},
        {"540p", nullptr, {960, 540}},
        {"1000x563", nullptr, {1000, 562}},
        {"native", "1281x721", {1280, 720}},
        {"4K", "1920x1080", {1920, 1080}},
        {"4K", "0x720", {1920, 1080}},
        {"1920x1200", "1600x1200", {1600, 1200}},
    };
    for (const InactiveCase& c : inactive) {
        EXPECT_EQ(c.want, TemporalUpscaler::InactiveRenderSize(c.name, c.render_res))
            << c.name << " " << (c.render_res ? c.render_res : "-");
    }
}

TEST(TemporalUpscalerRules, JitterSequence) {
    struct PhaseCase {
        f32 ratio;
        u32 phases;
    };
    // The counts are 8 * ratio * ratio held within 8 and 256: 1.5 gives 18, 10 would give 800 and
    // is cut to 256, 0.5 would give 2 and is raised to 8.
    for (const PhaseCase& c : {PhaseCase{1.0f, 8}, PhaseCase{1920.0f / 1280.0f, 18},
                               PhaseCase{2.0f, 32}, PhaseCase{3.0f, 72}, PhaseCase{10.0f, 256},
                               PhaseCase{0.5f, 8}}) {
        EXPECT_EQ(c.phases, TemporalUpscaler::JitterPhases(c.ratio)) << c.ratio;
    }
    struct HaltonCase {
        u32 index;
        u32 base;
        f32 value;
    };
    // Halton mirrors the index's digits behind the point: 5 is 101 in base 2, so 1/2 + 1/8 =
    // 0.625, and 4 is 11 in base 3, so 1/3 + 1/9 = 4/9.
    for (const HaltonCase& c :
         {HaltonCase{1, 2, 0.5f}, HaltonCase{2, 2, 0.25f}, HaltonCase{3, 2, 0.75f},
          HaltonCase{5, 2, 0.625f}, HaltonCase{1, 3, 1.0f / 3.0f}, HaltonCase{2, 3, 2.0f / 3.0f},
          HaltonCase{4, 3, 4.0f / 9.0f}, HaltonCase{0, 2, 0.0f}}) {
        EXPECT_FLOAT_EQ(c.value, TemporalUpscaler::Halton(c.index, c.base))
            << c.index << " base " << c.base;
    }
    // Every offset of a sequence lies strictly inside the pixel.
    for (u32 i = 1; i <= 256; ++i) {
        for (const u32 base : {2u, 3u}) {
            // Index 0 would give exactly -0.5, the pixel's edge, so the loop starts at 1; it ends
            // at 256, the largest phase count.
            const f32 offset = TemporalUpscaler::Halton(i, base) - 0.5f;
            EXPECT_GT(offset, -0.5f);
            EXPECT_LT(offset, 0.5f);
        }
    }
}

TEST(TemporalUpscalerRules, PresetFiles) {
    struct Case {
        const char* text;
        std::optional<s32> preset;
        std::optional<s32> output_res;
        std::optional<s32> upscaler;
    };
    // An out-of-range value is dropped alone, so "7 1 9" still yields its 1, while a word that is
    // no number ends the reading, so the 3 of "1 x 3" is lost.
    const Case cases[] = {
        {"2 3", 2, 3, std::nullopt},
        {"7 1 9", std::nullopt, 1, std::nullopt},
        {"4 0 5", 4, 0, 5},
        {"-1 -2 4", std::nullopt, std::nullopt, 4},
        {"1 x 3", 1, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    const TestSupport::TempDir dir{"preset"};
    const std::string path = (dir.path() / "preset.txt").string();
    for (const Case& c : cases) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, file);
        std::fputs(c.text, file);
        std::fclose(file);
        const auto read = TemporalUpscaler::ReadPresetFile(path.c_str());
        ASSERT_TRUE(read.has_value()) << c.text;
        EXPECT_EQ(c.preset, read->preset) << c.text;
        EXPECT_EQ(c.output_res, read->output_res) << c.text;
        EXPECT_EQ(c.upscaler, read->upscaler) << c.text;
    }
    // A missing file gives no result at all, unlike the empty file above, which gives a result
    // with three empty fields.
    EXPECT_FALSE(TemporalUpscaler::ReadPresetFile((dir.path() / "absent").string().c_str()));
}

TEST(TemporalUpscalerRules, DlssQualityForScale) {
    struct Case {
        f32 scale;
        u32 quality;
    };
    // The scale takes the last step it has reached, not the nearest: 2.89 is closer to 3.0 but
    // stays at quality 3.
    for (const Case& c : {Case{1.0f, 0}, Case{1.01f, 0}, Case{1.5f, 1}, Case{1.7f, 2},
                          Case{2.0f, 3}, Case{2.89f, 3}, Case{3.0f, 4}}) {
        EXPECT_EQ(c.quality, Vulkan::Dlss::QualityForScale(c.scale)) << c.scale;
    }
    EXPECT_EQ(nullptr, Vulkan::Dlss::Get());
}

} // namespace
