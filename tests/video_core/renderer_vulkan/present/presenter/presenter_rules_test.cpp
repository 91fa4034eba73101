/*
 * Checks the rules the presenter follows around the actual drawing: where a frame lands, when a
 * copy will do, how pipelines start, when movie bars show, and how screenshots, dumps and trace
 * lines are made. The functions are called directly, without creating a Vulkan device. Most tests
 * walk a table of inputs and expected results, with a trace naming the failing row. Some change
 * environment variables or the global settings, so they set the values they depend on before
 * calling the code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/shim/base/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/video_core/renderer_vulkan/present/presenter/png_reader.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"

namespace {

using Libraries::VideoOut::PixelFormat;
using Vulkan::PipelineStart;

// Two corners in pixels, with x1 and y1 just past the last column and row.
struct Region {
    s32 x0, y0, x1, y1;
};

// Drops the z values, which the fit test checks on the blit itself.
Region DestinationOf(const vk::ImageBlit& blit) {
    return {blit.dstOffsets[0].x, blit.dstOffsets[0].y, blit.dstOffsets[1].x,
            blit.dstOffsets[1].y};
}

TEST(PresenterBlit, FitKeepsTheFrameAspectCentred) {
    struct Case {
        // fw and fh are the frame's size, dw and dh the size of the image it is shown on.
        s32 fw, fh, dw, dh;
        Region expected;
    };
    // In the first row the height is the limit: a 16:9 picture 1080 high is 1920 wide, which
    // leaves 640 columns, 320 on each side.
    const Case cases[] = {
        {1920, 1080, 2560, 1080, {320, 0, 2240, 1080}},
        {1920, 1080, 1920, 1200, {0, 60, 1920, 1140}},
        {1920, 1080, 3840, 2160, {0, 0, 3840, 2160}},
        {1920, 1080, 2560, 1440, {0, 0, 2560, 1440}},
        {1440, 1080, 1920, 1080, {240, 0, 1680, 1080}},
        // An odd remainder: the extra pixel goes to the right or bottom bar.
        {1000, 1000, 1001, 500, {250, 0, 750, 500}},
    };
    for (const Case& c : cases) {
        const vk::ImageBlit blit = Vulkan::MakeImageBlitFit(c.fw, c.fh, c.dw, c.dh);
        const Region got = DestinationOf(blit);
        SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << " into " << c.dw << "x" << c.dh);
        EXPECT_EQ(got.x0, c.expected.x0);
        EXPECT_EQ(got.y0, c.expected.y0);
        EXPECT_EQ(got.x1, c.expected.x1);
        EXPECT_EQ(got.y1, c.expected.y1);
        EXPECT_EQ(blit.dstOffsets[0].z, 0);
        EXPECT_EQ(blit.dstOffsets[1].z, 1);
        // The whole frame is the source, so fitting never crops it.
        EXPECT_EQ(blit.srcOffsets[1], (vk::Offset3D{c.fw, c.fh, 1}));
        EXPECT_EQ(blit.srcSubresource, Vulkan::MakeImageSubresourceLayers());
        EXPECT_EQ(blit.dstSubresource.layerCount, 1u);
    }
    // Stretching ignores the aspect and fills the whole target.
    const Region stretch = DestinationOf(Vulkan::MakeImageBlitStretch(1920, 1080, 800, 600));
    EXPECT_EQ(stretch.x1, 800);
    EXPECT_EQ(stretch.y1, 600);
    // The last two arguments are the position, so the far corner is 7 + 100 and 9 + 50.
    const Region offset = DestinationOf(Vulkan::MakeImageBlit(1920, 1080, 100, 50, 7, 9));
    EXPECT_EQ(offset.x0, 7);
    EXPECT_EQ(offset.y0, 9);
    EXPECT_EQ(offset.x1, 107);
    EXPECT_EQ(offset.y1, 59);
}

TEST(PresenterBlit, PlanCopiesOnlyUnscaledFramesAndClearsOnlyTheBars) {
    using Vulkan::PresentPlan;
    struct Case {
        s32 fw, fh, dw, dh;
        bool same_format;
        bool copy;
        std::vector<vk::Rect2D> bars;
    };
    // A copy needs equal formats and an unscaled picture; bars do not prevent it. For 1280x768 the
    // 48 spare rows make two bars of 24, the lower one starting at 24 + 720 = 744. For 1281x721
    // the fitted height is 720.56, cut to 720; the one spare row goes to the bottom, and there is
    // no empty bar at the top.
    const Case cases[] = {
        {1280, 720, 1280, 720, true, true, {}},
        {1280, 720, 1280, 720, false, false, {}},
        {1280, 720, 1920, 1080, true, false, {}},
        {1280, 720, 1280, 768, true, true, {{{0, 0}, {1280, 24}}, {{0, 744}, {1280, 24}}}},
        {1280, 720, 1600, 720, true, true, {{{0, 0}, {160, 720}}, {{1440, 0}, {160, 720}}}},
        {1000, 1000, 1001, 500, true, false, {{{0, 0}, {250, 500}}, {{750, 0}, {251, 500}}}},
        {1280, 720, 1281, 721, true, false, {{{0, 720}, {1281, 1}}}},
    };
    for (const Case& c : cases) {
        const vk::ImageBlit blit = Vulkan::MakeImageBlitFit(c.fw, c.fh, c.dw, c.dh);
        SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << " into " << c.dw << "x" << c.dh);
        PresentPlan expected{.copy = c.copy};
        for (const vk::Rect2D& bar : c.bars) {
            // The plan keeps its bars in fixed slots with a count, so the order in the table
            // matters: top before bottom, left before right.
            expected.bars[expected.num_bars++] = bar;
        }
        EXPECT_EQ(Vulkan::PlanPresent(blit, {u32(c.dw), u32(c.dh)}, c.same_format), expected);
    }
    // A picture larger than the image leaves no bar.
    const vk::ImageBlit over = Vulkan::MakeImageBlit(1280, 720, 1300, 740, -10, -10);
    EXPECT_EQ(Vulkan::PlanPresent(over, {1280, 720}, true).num_bars, 0u);
}

// A copy stands in for the post-processing pass only where the pass changes no pixel.
TEST(PresenterPostProcessing, IdentityOnlyWhereThePassChangesNothing) {
    using F = vk::Format;
    using Pass = Vulkan::HostPasses::PostProcessingPass;
    // The base for the table: each later row changes one thing from it, so a failure points at a
    // single condition.
    const Pass::Settings plain{.gamma = 1.0f};
    const Vulkan::Frame frame{.width = 1280, .height = 720, .format = F::eB8G8R8A8Unorm};
    const vk::Extent2D size{1280, 720};
    struct Case {
        const char* what;
        Pass::Settings settings;
        vk::Extent2D input;
        F view;
        bool hdr;
        bool expected;
    };
    // The view format matters because a copy moves raw bytes: an RGBA view with a BGRA frame would
    // swap red and blue, and 10-bit texels are laid out differently from 8-bit ones.
    const Case cases[] = {
        {"plain", plain, size, F::eB8G8R8A8Srgb, false, true},
        {"gamma", {.gamma = 1.2f}, size, F::eB8G8R8A8Srgb, false, false},
        {"srgb input", {.gamma = 1.0f, .srgb_input = 1}, size, F::eB8G8R8A8Srgb, false, false},
        {"hdr setting", {.gamma = 1.0f, .hdr = 1}, size, F::eB8G8R8A8Srgb, false, false},
        {"hdr frame", plain, size, F::eB8G8R8A8Srgb, true, false},
        {"movie bars",
         {.gamma = 1.0f, .picture = {0.125f, 0.0f, 0.875f, 1.0f}},
         size,
         F::eB8G8R8A8Srgb,
         false,
         false},
        {"scaled", plain, {960, 540}, F::eB8G8R8A8Srgb, false, false},
        {"swapped channels", plain, size, F::eR8G8B8A8Srgb, false, false},
        {"10-bit", plain, size, F::eA2R10G10B10UnormPack32, false, false},
    };
    for (const Case& c : cases) {
        // A fresh copy per row, so the HDR flag of one row does not reach the next.
        Vulkan::Frame f = frame;
        f.is_hdr = c.hdr;
        EXPECT_EQ(Pass::IsIdentity(c.settings, c.input, c.view, f), c.expected) << c.what;
    }
}

TEST(PresenterStartPolicy, EnvironmentChoosesTheStart) {
    // The strings stand for environment variables, with nullptr for one that is not set.
    struct Case {
        const char* binaries;
        bool cache;
        const char* isolated;
        const char* capture_only;
        const char* background;
        bool key;
        PipelineStart expected;
    };
    // The on-demand start needs binaries not switched off, the cache on and a pipeline-binary key.
    // When it is ruled out, the start is in the background, unless the background variable is "0",
    // which makes it synchronous. That variable has no say while on demand is possible.
    const Case cases[] = {
        {nullptr, true, nullptr, nullptr, nullptr, true, PipelineStart::OnDemand},
        {"1", true, nullptr, nullptr, nullptr, true, PipelineStart::OnDemand},
        {"yes", true, nullptr, nullptr, nullptr, true, PipelineStart::OnDemand},
        // Binaries switched off forbid the on-demand start even with the cache on.
        {"0", true, nullptr, nullptr, nullptr, true, PipelineStart::Background},
        {"", true, nullptr, nullptr, nullptr, true, PipelineStart::Background},
        {nullptr, false, nullptr, nullptr, nullptr, true, PipelineStart::Background},
        // No pipeline-binary key, as on lavapipe.
        {nullptr, true, nullptr, nullptr, nullptr, false, PipelineStart::Background},
        {nullptr, true, nullptr, nullptr, "0", false, PipelineStart::Synchronous},
        {nullptr, true, nullptr, nullptr, "1", false, PipelineStart::Background},
        {nullptr, true, nullptr, nullptr, "", false, PipelineStart::Background},
        // Isolated binaries with capture only forbid on demand; either alone does not.
        {nullptr, true, "1", "t", nullptr, true, PipelineStart::Background},
        {nullptr, true, "1", nullptr, nullptr, true, PipelineStart::OnDemand},
        {nullptr, true, nullptr, "y", nullptr, true, PipelineStart::OnDemand},
        {nullptr, true, "1", "0", nullptr, true, PipelineStart::OnDemand},
        {"0", true, nullptr, nullptr, "0", true, PipelineStart::Synchronous},
    };
    int row = 0;
    for (const Case& c : cases) {
        // Traces the row number, since many rows differ only in null pointers.
        SCOPED_TRACE(row++);
        // The values are passed as arguments, so the test neither reads nor changes the real
        // environment.
        EXPECT_EQ(Vulkan::ChoosePipelineStart(c.binaries, c.cache, c.isolated, c.capture_only,
                                              c.background, c.key),
                  c.expected);
    }
}

TEST(PresenterMovieBars, BarsFollowTheMovieClock) {
    namespace MovieBars = Vulkan::MovieBars;
    // A made-up current time; Compute takes the time as an argument, so the test does not depend
    // on a real clock.
    constexpr i64 Now = 1'000'000;
    struct Case {
        u32 width, height;
        i64 clock;
        MovieBars::Picture expected;
    };
    // A clock 250 behind still counts as a running movie, one 300 behind does not. On 2560x1080 a
    // 16:9 picture is 1920 wide, so each bar is 320 / 2560 = 0.125 of the width. On 1440x1080 it
    // is 810 high, and each bar is 135 / 1080 = 0.125 of the height. 1930x1080 is only about 0.5 %
    // wider than 16:9 and gets no bars. A zero width or height gives the whole picture.
    const Case cases[] = {
        {2560, 1080, Now - 100, {0.125f, 0.0f, 0.875f, 1.0f}},
        {2560, 1080, Now - 250, {0.125f, 0.0f, 0.875f, 1.0f}},
        {2560, 1080, Now - 300, MovieBars::Whole},
        {2560, 1080, MovieBars::NoMovie, MovieBars::Whole},
        {1440, 1080, Now, {0.0f, 0.125f, 1.0f, 0.875f}},
        // Within 1 % of 16:9.
        {1920, 1080, Now, MovieBars::Whole},
        {1930, 1080, Now, MovieBars::Whole},
        {0, 1080, Now, MovieBars::Whole},
        {1920, 0, Now, MovieBars::Whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " clock " << c.clock);
        const MovieBars::Picture got = MovieBars::Compute(c.width, c.height, Now, c.clock);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
        }
    }
    // Compute was given its clock as an argument, so the shared clock must still say that no movie
    // has run.
    EXPECT_EQ(MovieBars::Cutscenes().clock.load(), MovieBars::NoMovie);
}

TEST(PresenterSharpening, StrengthGivesTheAttenuation) {
    struct Case {
        s32 strength;
        f32 attenuation;
    };
    // Within 0 to 100 the result is 2 - strength / 50, so a higher strength attenuates less: 75
    // gives 0.5. Values outside the range are not clamped to the nearer end; they give the same
    // 0.5 as 75.
    const Case cases[] = {{100, 0.0f}, {0, 2.0f}, {75, 0.5f}, {50, 1.0f}, {250, 0.5f},
                          {-1, 0.5f},  {101, 0.5f}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(Vulkan::SharpeningAttenuation(c.strength), c.attenuation) << c.strength;
    }
}

TEST(PresenterFormats, ViewFormatAndSrgbInputPerPixelFormat) {
    struct Case {
        PixelFormat format;
        vk::Format view;
        bool srgb_input;
    };
    // The 8-bit sRGB formats get an sRGB view, so the sampler does the decoding. Vulkan has no
    // sRGB version of the 10-bit format, so there the pass must decode, which srgb_input tells it.
    // The plain and PQ 10-bit formats share that view but must not be decoded as sRGB.
    const Case cases[] = {
        {PixelFormat::A8R8G8B8Srgb, vk::Format::eB8G8R8A8Srgb, false},
        {PixelFormat::A8B8G8R8Srgb, vk::Format::eR8G8B8A8Srgb, false},
        {PixelFormat::A2R10G10B10Srgb, vk::Format::eA2R10G10B10UnormPack32, true},
        {PixelFormat::A2R10G10B10, vk::Format::eA2R10G10B10UnormPack32, false},
        {PixelFormat::A2R10G10B10Bt2020Pq, vk::Format::eA2R10G10B10UnormPack32, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::GetFrameViewFormat(c.format), c.view) << static_cast<u32>(c.format);
        EXPECT_EQ(Vulkan::IsSrgbInput(c.format), c.srgb_input) << static_cast<u32>(c.format);
    }
}

TEST(PresenterFormatsDeathTest, UnknownPixelFormatStops) {
    // EXPECT_DEATH runs the call in a child process and matches the pattern against its stderr.
    // The number in the message is the enumerator's value in decimal, as the 7 below shows.
    EXPECT_DEATH(Vulkan::GetFrameViewFormat(PixelFormat::A16R16G16B16Float),
                 "Unreachable code!\nUnknown format=3238395904");
    EXPECT_DEATH(Vulkan::GetFrameViewFormat(static_cast<PixelFormat>(7)), "Unknown format=7");
}

TEST(PresenterScreenshot, FileNameFromSerialAndLocalTime) {
    // The name uses local time, so the zone is fixed to get the same result on every machine;
    // tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm when{};
    // A tm counts years from 1900 and months from 0, so month 2 is March and the name holds
    // 20250304.
    when.tm_year = 2025 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 7;
    // timegm reads the fields as UTC. The extra 89,999 microseconds must show as 089: milliseconds
    // are cut, not rounded up to 90, and padded to three digits.
    const auto clock = std::chrono::system_clock::from_time_t(timegm(&when)) +
                       std::chrono::microseconds{89'999};
    struct Case {
        std::string_view serial;
        const char* expected;
    };
    // Letters, digits, hyphen and underscore are kept. A serial with a slash, dot, space or
    // non-ASCII byte is replaced as a whole by the fixed name, not cleaned character by character.
    const Case cases[] = {
        {"CUSA00000", "CUSA00000_20250304_050607_089.png"},
        {"Game-Serial_2", "Game-Serial_2_20250304_050607_089.png"},
        {"", "velmoraport_20250304_050607_089.png"},
        {"../../etc/x", "velmoraport_20250304_050607_089.png"},
        {"/tmp/abs", "velmoraport_20250304_050607_089.png"},
        {"a b", "velmoraport_20250304_050607_089.png"},
        {"CUSA.1", "velmoraport_20250304_050607_089.png"},
        {"caf\xc3\xa9", "velmoraport_20250304_050607_089.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ScreenshotFileName(c.serial, clock), c.expected) << c.serial;
    }
    // The name is cut to 95 characters rather than overflowing.
    const std::string long_serial(200, 'A');
    // The limit applies to the finished name, so with 200 letters only the first 95 remain and
    // neither the time nor the extension fits.
    EXPECT_EQ(Vulkan::ScreenshotFileName(long_serial, clock), std::string(95, 'A'));
}

TEST(PresenterScreenshot, RgbaFromBothFrameFormats) {
    // Two texels with alpha 40 and 0; both must come out as 255, so the screenshot is opaque
    // whatever the frame's alpha holds.
    const std::vector<u8> texels{10, 20, 30, 40, 1, 2, 3, 0};
    struct Case {
        vk::Format format;
        std::vector<u8> expected;
    };
    const Case cases[] = {
        {vk::Format::eR8G8B8A8Unorm, {10, 20, 30, 255, 1, 2, 3, 255}},
        {vk::Format::eB8G8R8A8Unorm, {30, 20, 10, 255, 3, 2, 1, 255}},
    };
    for (const Case& c : cases) {
        // Starts with old bytes in it to show that the result replaces the contents instead of
        // being appended.
        std::vector<u8> out{9, 9, 9};
        ASSERT_TRUE(Vulkan::ScreenshotToRgba8(texels.data(), 2, 1, c.format, out));
        EXPECT_EQ(out, c.expected) << vk::to_string(c.format);
    }
    std::vector<u8> out;
    // A 10-bit frame is not converted; the caller learns of it through the false.
    EXPECT_FALSE(Vulkan::ScreenshotToRgba8(texels.data(), 2, 1,
                                           vk::Format::eA2B10G10R10UnormPack32, out));
}

TEST(PresenterScreenshot, PngHoldsTheRgbaRows) {
    TestSupport::TempDir dir{"velmora-png"};
    // Three by two pixels, 24 bytes. The rows differ and some alphas are below 255, so flipped
    // rows, swapped channels or a lost alpha would show.
    const std::vector<u8> rgba{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255,
                               1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11, 12};
    const auto path = dir.path() / "shot.png";
    ASSERT_TRUE(Vulkan::WritePng(path, rgba, 3, 2));
    PresenterTest::RgbaPicture picture;
    ASSERT_TRUE(PresenterTest::ReadPng(path, picture));
    // ReadPng converts what it reads to RGBA, so the pixels alone would not show that the file
    // itself was stored in that format.
    EXPECT_TRUE(picture.eight_bit_rgba);
    EXPECT_EQ(picture.width, 3u);
    EXPECT_EQ(picture.height, 2u);
    EXPECT_EQ(picture.pixels, rgba);

    // The folder does not exist, and the failure must come back as false.
    EXPECT_FALSE(Vulkan::WritePng(dir.path() / "missing" / "shot.png", rgba, 3, 2));
    // 4x2 pixels need 32 bytes but the vector has 24, so the size must be checked before the rows
    // are read.
    EXPECT_FALSE(Vulkan::WritePng(dir.path() / "short.png", rgba, 4, 2));
}

TEST(PresenterDump, FolderFromTheEnvironment) {
    // Cleared first, as the shell that runs the tests may have set it.
    unsetenv("VELMORA_DUMP_DIR");
    EXPECT_EQ(Vulkan::DumpFolder(), "out/dump");
    setenv("VELMORA_DUMP_DIR", "", 1);
    EXPECT_EQ(Vulkan::DumpFolder(), "out/dump");
    setenv("VELMORA_DUMP_DIR", "/tmp/dumps", 1);
    EXPECT_EQ(Vulkan::DumpFolder(), "/tmp/dumps");
    // Removed again so that later tests in this process get the default folder.
    unsetenv("VELMORA_DUMP_DIR");
}

TEST(PresenterTrace, ConfigurationLineOnlyWhenASettingChanges) {
    // Reads the configuration line that the trace state holds at the moment of the call, so it can
    // be checked after each update.
    const auto config = [] {
        return RenderTraceReader::Stored(&Vulkan::RenderTrace::detail::State::config);
    };
    // The expected text spells out the settings, so they and the variable must start from their
    // defaults.
    VelmoraSettings::ResetToDefaults();
    unsetenv("VELMORA_RENDER_RES");
    Vulkan::UpdateRenderTraceConfig();
    // A second call with unchanged settings must leave the same line in place.
    Vulkan::UpdateRenderTraceConfig();
    EXPECT_EQ(config(), "mode=0 vsync=1 fps=0 res=0 render_res=1080p fsr1=0 rcas=1 aniso=0 "
                        "async=1 queued=1 stale_rb=1 deferred_rb=1");

    // One variable and two settings change, and just three fields of the line follow: render_res,
    // queued and vsync.
    setenv("VELMORA_RENDER_RES", "1440p", 1);
    VelmoraSettings::Get()->frames_queued.store(2);
    VelmoraSettings::Get()->vsync.store(false);
    Vulkan::UpdateRenderTraceConfig();
    EXPECT_EQ(config(), "mode=0 vsync=0 fps=0 res=0 render_res=1440p fsr1=0 rcas=1 aniso=0 "
                        "async=1 queued=2 stale_rb=1 deferred_rb=1");
    // The variable and the settings are shared by the whole process, so both are put back for the
    // tests that follow.
    unsetenv("VELMORA_RENDER_RES");
    VelmoraSettings::ResetToDefaults();
}

} // namespace
