/*
 * Runs the replay upscaler on a real device with small test shaders that write what they saw into
 * the output image. Each test builds a temporary asset folder, points an upscaler at it, records
 * frames through ReplayFrame and then checks the returned status, the error text or the texels
 * read back. Together they cover the choice and rebuilding of variants, the limits on sizes, and
 * the recovery from damaged asset files. The Gpu is declared first in each test because the
 * upscaler and the images use its handles until they are destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/upscaling/fsr4_assets.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"

namespace {

namespace fs = std::filesystem;
using Fsr4Test::Gpu;
using Fsr4Test::Image;
using Fsr4Test::ReplayDir;
using Fsr4Test::ReplayFrame;
using Fsr4Test::WriteBytes;

TEST(Fsr411Replay, RunsTheStandInPasses) {
    // Called before the capture starts, so that whatever this call prints stays out of the text
    // checked at the end.
    VulkanTest::Device();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the upscaler, the images and the folder before the captured
        // text is taken, so complaints made during teardown are checked as well.
        Gpu gpu;
        ReplayDir dir{"t1080_m0", "t1080_m1"};
        int releases = 0;
        // The callback counts release waits. It holds a reference to the counter, which therefore
        // has to be declared before the upscaler.
        Fsr411::Upscaler replay{gpu.physical, gpu.device, gpu.allocator, dir.root.string(),
                                [&releases] { ++releases; }};
        ReplayFrame frame{gpu, 32, 32, 64, 64};
        Fsr411::Frame f = frame.Frame(VK_NULL_HANDLE);
        ASSERT_TRUE(frame.Run(replay, f)) << replay.Error();
        EXPECT_EQ(replay.Describe(), "t1080_m0 output 64x64");
        EXPECT_EQ(releases, 0);
        auto texels = frame.output.ReadHalf4();
        // Row 0 holds each pass's work groups; spd and rcas are off.
        for (u32 pass = 0; pass < 27; ++pass) {
            // Texel number pass carries that pass's count in its red channel, hence the index pass
            // * 4. Pass 0 is spd, which must leave 0 while auto exposure is off.
            const Fsr411::Groups g = Fsr411::PassGroups(pass, 64, 64, 32, 32, 64);
            EXPECT_EQ(texels[pass * 4], pass == 0 ? 0.0f : static_cast<float>(g.x * g.y))
                << Fsr411::PassName(pass);
        }
        EXPECT_EQ(texels[1], 27.0f); // the post pass wrote the output
        EXPECT_EQ(texels[2], 1.0f);  // the fixed exposure

        // Ultra performance is another variant: made anew, with fresh counts, after the
        // release wait. Sharpening and auto exposure add their passes.
        f.ultra_performance = true;
        f.sharpen = true;
        f.auto_exposure = true;
        ASSERT_TRUE(frame.Run(replay, f)) << replay.Error();
        EXPECT_EQ(replay.Describe(), "t1080_m1 output 64x64");
        EXPECT_EQ(releases, 1);
        texels = frame.output.ReadHalf4();
        for (u32 pass = 0; pass < 28; ++pass) {
            const Fsr411::Groups g = Fsr411::PassGroups(pass, 64, 64, 32, 32, 64);
            // Pass 0 has no exception now, and the loop goes one further to take in rcas.
            EXPECT_EQ(texels[pass * 4], static_cast<float>(g.x * g.y)) << Fsr411::PassName(pass);
        }
        EXPECT_EQ(texels[1], 28.0f);
        EXPECT_EQ(texels[2], 2.0f); // the measured exposure
        EXPECT_EQ(texels[3], 0.5f); // a for sharpness 0.5

        // Frames of one variant and size keep everything.
        for (int i = 0; i < 9; ++i) {
            ASSERT_TRUE(frame.Run(replay, f)) << replay.Error();
        }
        // Still 1 after nine more frames: another release would mean that the variant had been
        // made again.
        EXPECT_EQ(releases, 1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Fsr4Test::Complained(out + err)) << out << err;
    // gtest reports failures on standard output, which was being captured; without this they would
    // be lost.
    if (HasFailure()) {
        std::cout << out;
    }
}

TEST(Fsr411Replay, SizesAndTiers) {
    Gpu gpu;
    // Only the 2160 tier is present, so picking the 1080 tier for 1088 lines would fail on missing
    // files.
    ReplayDir dir{"t2160_m0"};
    Fsr411::Upscaler replay{gpu.physical, gpu.device, gpu.allocator, dir.root.string()};
    {
        ReplayFrame frame{gpu, 1280, 720, 1920, 1088};
        ASSERT_TRUE(frame.Run(replay, frame.Frame(VK_NULL_HANDLE))) << replay.Error();
        EXPECT_EQ(replay.Describe(), "t2160_m0 output 1920x1088");
    }
    struct Case {
        u32 w, h, W, H;
        const char* text;
    };
    // Each case breaks one rule: an output wider than 3840, a render height above the output
    // height (65 over 64), and a render width of zero.
    const Case cases[] = {{1280, 720, 3841, 2160, "unsupported size 1280x720 -> 3841x2160"},
                          {64, 65, 128, 64, "unsupported size 64x65 -> 128x64"},
                          {0, 64, 128, 64, "unsupported size 0x64 -> 128x64"}};
    for (const Case& c : cases) {
        Fsr411::Frame f{};
        // The handle is not null but points to nothing, so Record has to refuse the size before it
        // uses the command buffer.
        f.command_buffer = reinterpret_cast<VkCommandBuffer>(1); // nothing is recorded
        f.output.width = c.W;
        f.output.height = c.H;
        f.render_width = c.w;
        f.render_height = c.h;
        EXPECT_FALSE(replay.Record(f));
        EXPECT_EQ(replay.Error(), c.text);
    }
}

TEST(Fsr411Replay, RefusesBadAssets) {
    Gpu gpu;
    ReplayDir dir{"t1080_m0"};
    const std::string pass5 = dir.Path("t1080_m0", "pass5.spv");
    const std::string tail = " (set VELMORA_FSR411_DIR to the folder of the FSR 4.1.1 passes)";
    std::vector<u32> valid = Fsr4Test::StandIn("replay/pass5.spv");
    std::vector<u32> invalid = valid;
    invalid[3] = 2; // an id bound every id exceeds: the walk is fine, the validator is not
    // Returns the first count bytes of the words. The smaller of the two sizes is copied, so a
    // larger count leaves zeros at the end instead of reading past the words.
    const auto bytes = [](const std::vector<u32>& words, size_t count) {
        std::vector<char> out(count);
        std::memcpy(out.data(), words.data(), std::min(count, words.size() * 4));
        return out;
    };
    struct Case {
        const char* what;
        std::string file;
        std::vector<char> content; // empty: the file is removed
        std::string error;
    };
    // 18 bytes is no whole number of words and counts as missing. 16 bytes is four whole words,
    // but a SPIR-V header has five. The file cut short loses its last two words and keeps its
    // header, so it gets as far as the malformed error. The initializer is one byte short of
    // 131,072.
    const Case cases[] = {
        {"absent", pass5, {}, "missing " + pass5 + tail},
        {"18 bytes", pass5, bytes(valid, 18), "missing " + pass5 + tail},
        {"16 bytes", pass5, bytes(valid, 16), pass5 + ": not SPIR-V"},
        {"invalid", pass5, bytes(invalid, invalid.size() * 4), pass5 + ": malformed SPIR-V"},
        {"cut short", pass5, bytes(valid, valid.size() * 4 - 8), pass5 + ": malformed SPIR-V"},
        {"initializer", dir.Path("t1080_m0", "initializer.bin"), std::vector<char>(131'071),
         "missing or wrong " + dir.Path("t1080_m0", "initializer.bin")},
    };
    ReplayFrame frame{gpu, 16, 16, 32, 32};
    // One upscaler serves all cases, so a failed load must leave it able to try again on the next
    // frame.
    Fsr411::Upscaler replay{gpu.physical, gpu.device, gpu.allocator, dir.root.string()};
    for (const Case& c : cases) {
        // The good content is read before the damage and put back after the check, so each case
        // sees exactly one bad file.
        std::ifstream original{c.file, std::ios::binary};
        const std::vector<char> kept{std::istreambuf_iterator<char>{original}, {}};
        original.close();
        if (c.content.empty()) {
            fs::remove(c.file);
        } else {
            WriteBytes(c.file, c.content);
        }
        EXPECT_FALSE(frame.Run(replay, frame.Frame(VK_NULL_HANDLE))) << c.what;
        EXPECT_EQ(replay.Error(), c.error) << c.what;
        WriteBytes(c.file, kept);
    }
    // Mended, the next frame makes everything.
    EXPECT_TRUE(frame.Run(replay, frame.Frame(VK_NULL_HANDLE))) << replay.Error();

    // A binding name without a resource fails while recording, every frame.
    const auto unknown = Fsr4Test::StandIn("replay/unknown.spv");
    std::vector<char> unknown_bytes(unknown.size() * 4);
    std::memcpy(unknown_bytes.data(), unknown.data(), unknown_bytes.size());
    WriteBytes(dir.Path("t1080_m0", "pass3.spv"), unknown_bytes);
    // A new upscaler is needed here: the first one has already made its passes from the good files
    // and would not read the changed pass3.
    Fsr411::Upscaler fresh{gpu.physical, gpu.device, gpu.allocator, dir.root.string()};
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(frame.Run(fresh, frame.Frame(VK_NULL_HANDLE)));
        EXPECT_EQ(fresh.Error(), "pass3: unknown resource r_not_a_resource");
    }
}

} // namespace
