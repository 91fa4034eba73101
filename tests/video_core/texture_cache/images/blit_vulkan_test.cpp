/*
 * Checks the blits that move pixels between images of different sample counts, first by calling
 * the blit helper directly and then through the runtime's switch of an image's backing. The pixel
 * tests follow one path: make images, fill them with a pattern, blit, read every sample back and
 * compare with the pattern computed on the CPU. The helper's pipeline counts show when a pipeline
 * is reused, and captured error output shows validation messages. Barriers have to be flushed
 * before a direct blit, because the helper gets bare image handles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/video_core/texture_cache/images/image_fixture.h"
#include "video_core/texture_cache/blit_helper.h"

namespace {

using namespace ImageTest;
using VideoCore::Image;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

constexpr auto Rgba8 = vk::Format::eR8G8B8A8Unorm;
constexpr u32 Size = 8;

// Unorm texels hold what fill wrote to within a step.
void ExpectTexel(const Texel& got, const Texel& want, float tolerance) {
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
    }
}

// Every sample of every texel equals pattern.At(x, y, sample_of(sample)).
template <typename SampleOf>
void ExpectSamples(const std::vector<Texel>& texels, u32 samples, const Pattern& pattern,
                   SampleOf sample_of, float tolerance = 1.01f / 255.0f) {
    // ASSERT leaves only this helper, so the caller carries on after a wrong size. It keeps the
    // loop from reading past the end.
    ASSERT_EQ(texels.size(), Size * Size * samples);
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            for (u32 s = 0; s < samples; ++s) {
                SCOPED_TRACE(testing::Message() << x << "," << y << " sample " << s);
                // Samples of a texel lie side by side, then texels along a row. Texel (2, 1),
                // sample 3 of 4 is element (1 * 8 + 2) * 4 + 3 = 43.
                ExpectTexel(texels[(y * Size + x) * samples + s],
                            pattern.At(x, y, sample_of(s)), tolerance);
            }
        }
    }
}

// Red and green tell the position, 16 steps of 255 per texel, and alpha the sample, 32 steps down
// each. At (7, 7), sample 3 this gives 112, 112, 127.5 and 159 steps, so nothing is clipped and a
// wrong neighbour is far outside the tolerance.
const Pattern Gradient{.base = {0.0f, 0.0f, 0.5f, 1.0f},
                       .per_x = {16.0f / 255.0f, 0.0f, 0.0f, 0.0f},
                       .per_y = {0.0f, 16.0f / 255.0f, 0.0f, 0.0f},
                       .per_sample = {0.0f, 0.0f, 0.0f, -32.0f / 255.0f}};

struct Blit : ImageFixture {
    VideoCore::BlitHelper& helper = runtime.GetBlitHelper();

    // The source is read in the fragment shader and the target is a colour attachment, so both
    // transitions must be recorded before the helper's draw. The sample counts come from the
    // current backings, since the device may give fewer samples than the image info asks for.
    void Copy(Image& src, Image& dst) {
        runtime.Transit(&src, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                        AccessBit::eShaderRead);
        runtime.Transit(&dst, Layout::eColorAttachmentOptimal, Stage::eColorAttachmentOutput,
                        AccessBit::eColorAttachmentWrite);
        runtime.FlushBarriers();
        helper.CopyBetweenMsImages(Size, Size, dst.current_backing->VkSamples(),
                                   dst.info.pixel_format, src.current_backing->VkSamples() >= 2,
                                   src.GetImage(), dst.GetImage());
    }

    // Colour components as per-sample depths of a 4-sample depth image; every sample read back.
    std::vector<Texel> ColorToDepth(const Pattern& depths) {
        Image& color = Make(ColorInfo(vk::Format::eR32G32B32A32Sfloat, Size, Size));
        Fill(color, depths);
        Image& depth = Make(DepthInfo(vk::Format::eD32Sfloat, Size, Size, 4));
        runtime.Transit(&color, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                        AccessBit::eShaderRead);
        // Depth can be written in the early or the late fragment tests, so the barrier names both
        // stages.
        runtime.Transit(&depth, Layout::eDepthStencilAttachmentOptimal,
                        Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                        AccessBit::eDepthStencilAttachmentWrite);
        runtime.FlushBarriers();
        helper.ReinterpretColorAsMsDepth(Size, Size, 4, color.info.pixel_format,
                                         depth.info.pixel_format, color.GetImage(),
                                         depth.GetImage());
        return Read(depth);
    }
};

TEST_F(Blit, CopiesAcrossSampleCounts) {
    Image& one = Make(ColorInfo(Rgba8, Size, Size));
    Fill(one, Gradient);
    Image& four = Make(ColorInfo(Rgba8, Size, Size, 4));
    // The blit sets state of its own, so it must mark all dynamic state dirty for the next draw.
    // Clearing the bits first shows that the blit set them.
    scheduler.GetDynamicState().dirty = 0;
    testing::internal::CaptureStderr();
    Copy(one, four);
    EXPECT_EQ(scheduler.GetDynamicState().dirty, Vulkan::DynamicState::AllDirty);
    ExpectSamples(Read(four), 4, Gradient, [](u32) { return 0u; });
    // The capture reaches past Read, which waits for the GPU, so messages raised at submission are
    // included.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;

    Image& distinct = Make(ColorInfo(Rgba8, Size, Size, 4));
    Fill(distinct, Gradient);
    // Shows that the fill gives each sample its own value; without that, the check after the copy
    // could not tell whether samples keep their places.
    ExpectSamples(Read(distinct), 4, Gradient, [](u32 s) { return s; });
    Image& copy = Make(ColorInfo(Rgba8, Size, Size, 4));
    Copy(distinct, copy);
    ExpectSamples(Read(copy), 4, Gradient, [](u32 s) { return s; });
    EXPECT_EQ(helper.MsCopyPipelines(), 2u); // source single- and multisampled

    // Format, count and kind of source match the first copy, so its pipeline is reused. The float
    // format then needs a third.
    Copy(one, copy);
    EXPECT_EQ(helper.MsCopyPipelines(), 2u);
    Image& float_one = Make(ColorInfo(vk::Format::eR32G32B32A32Sfloat, Size, Size));
    Image& float_four = Make(ColorInfo(vk::Format::eR32G32B32A32Sfloat, Size, Size, 4));
    Copy(float_one, float_four);
    EXPECT_EQ(helper.MsCopyPipelines(), 3u);
}

TEST_F(Blit, ColorComponentsBecomeSampleDepths) {
    // Over the 8 x 8 texels the components stay in separate ranges: 0.125 to 0.234375, 0.25, 0,
    // and 0.765625 to 0.875. Swapped samples therefore cannot match, and steps of 1/64 are exact
    // in floats.
    const Pattern depths{.base = {0.125f, 0.25f, 0.0f, 0.875f},
                         .per_x = {0.0f, 0.0f, 0.0f, -1.0f / 64.0f},
                         .per_y = {1.0f / 64.0f, 0.0f, 0.0f, 0.0f}};
    testing::internal::CaptureStderr();
    const std::vector<Texel> samples = ColorToDepth(depths);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    ASSERT_EQ(samples.size(), Size * Size * 4);
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const Texel source = depths.At(x, y, 0);
            for (u32 s = 0; s < 4; ++s) {
                EXPECT_FLOAT_EQ(samples[(y * Size + x) * 4 + s][0], source[s])
                    << x << "," << y << " sample " << s;
            }
        }
    }
    EXPECT_EQ(helper.ColorToMsDepthPipelines(), 1u);
    ColorToDepth(depths);
    EXPECT_EQ(helper.ColorToMsDepthPipelines(), 1u);
}

TEST_F(Blit, RefusesCountsWithoutAVulkanSampleCount) {
    EXPECT_EQ(VideoCore::ToSampleCount(16), vk::SampleCountFlagBits::e16);
    EXPECT_FALSE(VideoCore::ToSampleCount(3));
    EXPECT_FALSE(VideoCore::ToSampleCount(0));
    Image& a = Make(ColorInfo(Rgba8, Size, Size));
    Image& b = Make(ColorInfo(Rgba8, Size, Size));
    testing::internal::CaptureStderr();
    // No transitions come first: the call has to give up with its message before it makes a
    // pipeline.
    helper.CopyBetweenMsImages(Size, Size, 3, Rgba8, false, a.GetImage(), b.GetImage());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Multisample blit to 3 samples has no Vulkan sample count"),
              std::string::npos)
        << err;
    EXPECT_EQ(helper.MsCopyPipelines(), 0u);
}

// Runs with VELMORA_LIGHTING_TEST=msdepth, which picks the fallback shader.
TEST_F(Blit, BlitFallbackZeroComponentTakesSampleZero) {
    // Only the presence of the variable counts, not its value.
    const bool fallback = std::getenv("VELMORA_LIGHTING_TEST") != nullptr;
    const Pattern depths{.base = {0.5f, 0.25f, 0.0f, 0.75f}};
    const std::vector<Texel> samples = ColorToDepth(depths);
    ASSERT_EQ(samples.size(), Size * Size * 4);
    for (u32 i = 0; i < Size * Size; ++i) {
        EXPECT_FLOAT_EQ(samples[i * 4 + 0][0], 0.5f);
        EXPECT_FLOAT_EQ(samples[i * 4 + 1][0], 0.25f);
        // Component 2 is 0. The fallback gives that sample the depth of sample 0, which is 0.5.
        EXPECT_FLOAT_EQ(samples[i * 4 + 2][0], fallback ? 0.5f : 0.0f);
        EXPECT_FLOAT_EQ(samples[i * 4 + 3][0], 0.75f);
    }
}

struct BackingSwitch : ImageFixture {};

TEST_F(BackingSwitch, CarriesContentsOverAndReusesBackings) {
    Image& image = Make(ColorInfo(Rgba8, Size, Size));
    Fill(image, Gradient);
    Image::BackingImage* first = image.current_backing;
    scheduler.GetDynamicState().dirty = 0;
    runtime.SetBackingSamples(&image, 4, true);
    EXPECT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(image.current_backing, &image.backing_images.back());
    EXPECT_EQ(image.current_backing->VkSamples(), 4u);
    EXPECT_EQ(image.current_backing->state.layout, Layout::eColorAttachmentOptimal);
    EXPECT_EQ(first->state.layout, Layout::eShaderReadOnlyOptimal);
    EXPECT_EQ(scheduler.GetDynamicState().dirty, Vulkan::DynamicState::AllDirty);
    EXPECT_EQ(runtime.GetBlitHelper().MsCopyPipelines(), 1u);
    ExpectSamples(Read(image), 4, Gradient, [](u32) { return 0u; });

    // Going back finds the first backing again, so the list stays at two. The source is now
    // multisampled, hence the second pipeline. Its four samples were equal, so sample 0 of the
    // gradient comes back.
    runtime.SetBackingSamples(&image, 1, true);
    EXPECT_EQ(image.current_backing, first);
    EXPECT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(runtime.GetBlitHelper().MsCopyPipelines(), 2u);
    ExpectSamples(Read(image), 1, Gradient, [](u32) { return 0u; });
}

TEST_F(BackingSwitch, WithoutCarryOverRecordsNothing) {
    Image& image = Make(ColorInfo(Rgba8, Size, Size));
    // Clears queued barriers and earlier work, so that the figures taken next can only be changed
    // by SetBackingSamples.
    runtime.FlushBarriers();
    scheduler.Finish();
    const u64 recorded = scheduler.GetRecorder().CurrentChunkUsed();
    const u32 epoch = runtime.Epoch();
    runtime.SetBackingSamples(&image, 4, false);
    EXPECT_EQ(scheduler.GetRecorder().CurrentChunkUsed(), recorded);
    EXPECT_EQ(runtime.Epoch(), epoch);
    EXPECT_TRUE(runtime.ImageBarriers().empty());
    EXPECT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(image.current_backing->VkSamples(), 4u);
    EXPECT_EQ(image.current_backing->state.layout, Layout::eUndefined);
}

TEST_F(BackingSwitch, RecordsTheCountAskedFor) {
    Image& image = Make(ColorInfo(Rgba8, Size, Size));
    runtime.SetBackingSamples(&image, 8, false);
    // A backing is remembered by the count asked for, 8, though the device gives 4. Matching the
    // later request for 8 against 4 would add a third backing.
    EXPECT_EQ(image.current_backing->samples, 8u);
    EXPECT_EQ(image.current_backing->VkSamples(), 4u);
    runtime.SetBackingSamples(&image, 1, false);
    runtime.SetBackingSamples(&image, 8, false);
    EXPECT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(image.current_backing, &image.backing_images.back());
}

TEST_F(BackingSwitch, TwoSamplesOnAOneSampleImageKeepThePixels) {
    Image& image = Make(ColorInfo(Rgba8, Size, Size));
    Fill(image, Gradient);
    testing::internal::CaptureStderr();
    // Two samples become one Vulkan sample here, so the carry-over runs between two single-sampled
    // backings.
    runtime.SetBackingSamples(&image, 2, true);
    const std::vector<Texel> texels = Read(image);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    EXPECT_EQ(image.current_backing->samples, 2u);
    EXPECT_EQ(image.current_backing->VkSamples(), 1u);
    ExpectSamples(texels, 1, Gradient, [](u32) { return 0u; });
}

TEST_F(BackingSwitch, CallsTheHookWhenNothingChanges) {
    Image& image = Make(ColorInfo(Rgba8, Size, Size));
    u32 calls = 0;
    runtime.SetBarrierHook([](void* context) { ++*static_cast<u32*>(context); }, &calls);
    runtime.SetBackingSamples(&image, 1, true);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(image.backing_images.size(), 1u);
    EXPECT_TRUE(runtime.ImageBarriers().empty());
    // The counter goes out of scope before TearDown uses the runtime again, so the hook must not
    // keep its address.
    runtime.SetBarrierHook(nullptr, nullptr);
}

using BackingSwitchDeathTest = ImageFixture;

TEST_F(BackingSwitchDeathTest, RefusesDepthAndLayeredCarryOver) {
    // The threadsafe style starts the binary again for the child, where a bare fork would lack the
    // other threads of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Image& depth = Make(DepthInfo(vk::Format::eD32Sfloat, Size, Size));
    // Depth is refused even without carry-over, while the two-layer image below is tried with it.
    EXPECT_DEATH(runtime.SetBackingSamples(&depth, 4, false),
                 "Swapping samples is only valid for color images");
    Image& layered = Make(ColorInfo(Rgba8, Size, Size, 1, 1, 2));
    EXPECT_DEATH(runtime.SetBackingSamples(&layered, 4, true), "Assertion Failed!");
}

} // namespace
