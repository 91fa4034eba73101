/*
 * Runs the post-processing pass on the real device and compares the pixels it draws with values
 * computed on the CPU or with the input itself. Each test uploads an input image, and Draw renders
 * it into a new frame of the same size and reads the frame back. Tests of the curves, HDR and the
 * bars use the shared float_pass with a 32-bit float frame, where small errors stay visible. Tests
 * about exact bytes create their own pass for an 8-bit frame format. The base fixture also checks
 * the validation output after each test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "host_pass_fixture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"

namespace HostPassTest {
namespace {

using Vulkan::HostPasses::PostProcessingPass;
using Usage = vk::ImageUsageFlagBits;

// Float frames keep the shader's result without rounding to 8 bits, so the tests can use
// tolerances near 1e-6.
constexpr vk::Format Float4 = vk::Format::eR32G32B32A32Sfloat;

// The pass's curves, in single precision.
float Encode(float c, float g) {
    // With g = 1 this is the sRGB encode, since 1 / (3.4 - 1) is 1 / 2.4. For example 0.5 gives
    // 0.7492 * 1.055 - 0.055 = 0.7354. The g also divides the linear part, so it must not be zero,
    // and it must stay below 3.4 for the exponent.
    return c < 0.0031308f ? c * 12.92f / g : std::pow(c, 1.0f / (3.4f - g)) * 1.055f - 0.055f;
}
float DecodeLinear(float c) {
    // Undoes the linear part of Encode at gamma 1: 0.04044 gives 0.00313003, still under
    // 0.0031308, so Encode takes its linear part again and returns 0.04044.
    return c / 12.92f;
}
float DecodePower(float c) {
    // The max keeps the base from going negative, where pow with a fractional exponent gives NaN.
    return std::pow(std::max(c + 0.055f, 0.0f) / 1.055f, 2.4f);
}

// Names a float by its exact bits, for the tests that need two neighbouring values.
float Bits(u32 bits) {
    return std::bit_cast<float>(bits);
}

struct PostProcessing : HostPassFixture {
    // Draws the input (same size as the frame) into a new frame image of the format and
    // returns the frame's bytes.
    std::vector<u8> Draw(PostProcessingPass& pass, TestImage& input, vk::Format frame_format,
                         u32 texel_size, PostProcessingPass::Settings settings) {
        // The target lives only in this function. That works because Download waits for the GPU
        // before returning.
        TestImage target{instance, frame_format, input.width, input.height,
                         Usage::eColorAttachment};
        Vulkan::Frame frame{.width = input.width,
                            .height = input.height,
                            .image = target.image.image,
                            .image_view = target.view,
                            .format = frame_format};
        Transition(frame.image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(scheduler.CommandBuffer(), input.view, input.Extent(), frame, settings);
        // The frame is read from eGeneral, so this relies on Render leaving it in that layout.
        return Download(frame.image, frame.width, frame.height, texel_size,
                        vk::ImageLayout::eGeneral);
    }

    std::vector<Rgba> DrawFloat(TestImage& input, PostProcessingPass::Settings settings) {
        // One Float4 texel is 16 bytes, the size of an Rgba, so the bytes can be copied straight
        // into the texel vector.
        const std::vector<u8> bytes = Draw(float_pass, input, Float4, sizeof(Rgba), settings);
        std::vector<Rgba> texels(bytes.size() / sizeof(Rgba));
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    // Made anew for each test, as GoogleTest builds a fixture object per test. It is destroyed
    // after TearDown has finished the scheduler.
    PostProcessingPass float_pass;

    void SetUp() override {
        // The base goes first so that stderr is already captured when the pass is created, and
        // messages from its creation count as well.
        HostPassFixture::SetUp();
        float_pass.Create(instance.GetDevice(), Float4);
    }
};

TEST_F(PostProcessing, EncodesWithTheGammaCurve) {
    // 0.0031307 and 0.0031309 lie on either side of the curve's switch at 0.0031308.
    const std::vector<float> values{0.5f, 0.001f, 0.0f, 1.0f, 0.0031307f, 0.0031309f, 0.2f, 0.9f};
    std::vector<Rgba> texels;
    for (float v : values) {
        // The color channels mostly differ within a texel, so swapped channels would show.
        texels.push_back({v, v * 0.5f, 1.0f - v, 0.25f});
    }
    TestImage input{instance, Float4, static_cast<u32>(texels.size()), 1, Usage::eSampled};
    Upload(input, texels);
    for (const float gamma : {1.0f, 1.4f, 0.8f}) {
        SCOPED_TRACE(gamma);
        const std::vector<Rgba> out = DrawFloat(input, {.gamma = gamma});
        for (std::size_t i = 0; i < texels.size(); ++i) {
            for (u32 c = 0; c < 3; ++c) {
                const float expected = Encode(texels[i][c], gamma);
                // An absolute part for values near zero plus a relative part for larger ones: for
                // 0.7354 the limit is about 9.4e-6.
                EXPECT_NEAR(out[i][c], expected, 2e-6f + std::fabs(expected) * 1e-5f)
                    << "texel " << i << " channel " << c;
            }
            // Alpha must come through exactly, without the curve.
            EXPECT_EQ(out[i][3], 0.25f);
        }
        // Fixed numbers that do not come from Encode, so an error shared by Encode and the shader
        // would still be found. The second is 0.001 * 12.92.
        if (gamma == 1.0f) {
            EXPECT_NEAR(out[0][0], 0.7354f, 1e-4f);
            EXPECT_NEAR(out[1][0], 0.01292f, 1e-7f);
        }
    }
}

TEST_F(PostProcessing, HdrPassesTheInputBitForBit) {
    // Includes a negative value and values above one, which a clamp would change, and small ones
    // that the sRGB curves would alter.
    const std::vector<Rgba> texels{{0.5f, 2.75f, -0.125f, 1.0f},
                                   {0.001f, 0.04044f, 1e-8f, 0.5f},
                                   {12.0f, 0.0f, 0.3f, 0.0f},
                                   {0.7f, 0.6f, 0.5f, 0.4f}};
    TestImage input{instance, Float4, 4, 1, Usage::eSampled};
    Upload(input, texels);
    // With hdr set, gamma and srgb_input must have no effect. The 7 shows that a value other than
    // 1 also switches it on.
    for (const auto& settings :
         {PostProcessingPass::Settings{.gamma = 1.0f, .hdr = 1},
          PostProcessingPass::Settings{.gamma = 2.2f, .hdr = 1, .srgb_input = 1},
          PostProcessingPass::Settings{.gamma = 0.5f, .hdr = 7, .srgb_input = 1}}) {
        const std::vector<Rgba> out = DrawFloat(input, settings);
        for (std::size_t i = 0; i < texels.size(); ++i) {
            for (u32 c = 0; c < 4; ++c) {
                // Compares bits because == treats 0.0 and -0.0 as equal.
                EXPECT_EQ(std::bit_cast<u32>(out[i][c]), std::bit_cast<u32>(texels[i][c]))
                    << "texel " << i << " channel " << c << " gamma " << settings.gamma;
            }
        }
    }
}

// Through the sRGB decode and the standard encode, the linear segment comes back exact; the
// curve's two segments meet at the limit, so only the linear side shows which one was taken.
TEST_F(PostProcessing, SrgbInputSwitchesCurvesAtItsLimit) {
    struct Case {
        float input;
        bool linear;
    };
    // The two bit patterns are neighbouring floats near 0.04044994, which is 0.0031308 * 12.92.
    // The switch falls exactly between them, so 0.04045 is already on the power side.
    const Case cases[] = {
        {0.04044f, true},         {0.04045f, false},         {Bits(0x3D25AED4), true},
        {Bits(0x3D25AED5), false}, {0.5f, false},            {0.01f, true},
    };
    std::vector<Rgba> texels;
    for (const Case& c : cases) {
        texels.push_back({c.input, c.input, c.input, 1.0f});
    }
    TestImage input{instance, Float4, static_cast<u32>(texels.size()), 1, Usage::eSampled};
    Upload(input, texels);
    const std::vector<Rgba> out = DrawFloat(input, {.gamma = 1.0f, .srgb_input = 1});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "input " << c.input);
        // The expected value takes the side named in the table, so the limit is not computed a
        // second time here.
        const float decoded = c.linear ? DecodeLinear(c.input) : DecodePower(c.input);
        EXPECT_NEAR(out[i][0], Encode(decoded, 1.0f), 1e-5f * c.input);
        // The general tolerance here is about 4e-7, wider than the 1.4e-7 between the two
        // segments' results. Only this tighter check tells them apart.
        if (c.input == 0.04044f) {
            // The power segment would give 0.04043986.
            EXPECT_NEAR(out[i][0], 0.04044f, 1.5e-8f);
        }
    }
}

TEST_F(PostProcessing, MovieBarsCoverTheOuterEighths) {
    constexpr u32 Width = 64;
    constexpr u32 Height = 4;
    std::vector<Rgba> texels;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            // Red changes with x and blue with y, so a shifted or squeezed picture would not
            // match.
            texels.push_back({0.2f + 0.01f * float(x), 0.5f, 0.1f * float(y), 0.5f});
        }
    }
    TestImage input{instance, Float4, Width, Height, Usage::eSampled};
    Upload(input, texels);
    // The picture is given as left, top, right and bottom fractions: 0.125 * 64 = 8 and 0.875 * 64
    // = 56, so columns 8 to 55 stay visible.
    const std::vector<Rgba> out =
        DrawFloat(input, {.gamma = 1.0f, .picture = {0.125f, 0.0f, 0.875f, 1.0f}});
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const Rgba& got = out[y * Width + x];
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            if (x < Width / 8 || x >= Width - Width / 8) {
                // The bars are opaque black, without the input's alpha of 0.5.
                EXPECT_EQ(got, (Rgba{0.0f, 0.0f, 0.0f, 1.0f}));
                continue;
            }
            // Read at the same x and y as the output: the bars cover the picture's edges, and the
            // rest is neither moved nor scaled.
            const Rgba& in = texels[y * Width + x];
            for (u32 c = 0; c < 3; ++c) {
                EXPECT_NEAR(got[c], Encode(in[c], 1.0f), 1e-5f);
            }
            EXPECT_EQ(got[3], 0.5f);
        }
    }
}

// A display buffer read through an sRGB view and written to an 8-bit frame keeps its bytes.
TEST_F(PostProcessing, EveryByteSurvivesAnSrgbViewAtGammaOne) {
    std::vector<u8> bytes;
    for (u32 i = 0; i < 256; ++i) {
        // Each channel takes all 256 values; 7 is odd, so i * 7 modulo 256 repeats none of them.
        bytes.insert(bytes.end(), {u8(i), u8(255 - i), u8((i * 7) & 0xFF), u8(i)});
    }
    // Stored as UNORM but sampled as sRGB, so the sampler decodes each color byte and the pass
    // encodes it again. At gamma 1 the two steps cancel after rounding to 8 bits.
    TestImage input{instance, vk::Format::eR8G8B8A8Unorm, 256, 1, Usage::eSampled,
                    vk::Format::eR8G8B8A8Srgb};
    Upload(input, bytes);
    // float_pass was created for Float4 frames, so an 8-bit frame needs a pass created for its own
    // format.
    PostProcessingPass unorm_pass;
    unorm_pass.Create(instance.GetDevice(), vk::Format::eR8G8B8A8Unorm);
    const std::vector<u8> out =
        Draw(unorm_pass, input, vk::Format::eR8G8B8A8Unorm, 4, {.gamma = 1.0f});
    EXPECT_EQ(out, bytes);
    // The pass and the input are destroyed at the end of the test, so the GPU must be done with
    // them here.
    scheduler.Finish();
}

// The copy that stands in for an identity pass gives the pass's bytes, in both byte orders.
TEST_F(PostProcessing, CopyGivesWhatTheIdentityPassDraws) {
    using F = vk::Format;
    std::vector<u8> bytes;
    for (u32 i = 0; i < 256; ++i) {
        // Alpha is a different permutation from red, so a mix-up of the two would show.
        bytes.insert(bytes.end(), {u8(i), u8(255 - i), u8((i * 7) & 0xFF), u8(i ^ 0x5A)});
    }
    for (const auto& [view, frame_format] :
         {std::pair{F::eR8G8B8A8Srgb, F::eR8G8B8A8Unorm},
          std::pair{F::eB8G8R8A8Srgb, F::eB8G8R8A8Unorm}}) {
        // The stored format is the same in both rounds; only the view says whether the first byte
        // is red or blue. The frame has the same order as the view, so the bytes should stay in
        // place.
        TestImage input{instance, F::eR8G8B8A8Unorm, 256, 1, Usage::eSampled | Usage::eTransferSrc,
                        view};
        Upload(input, bytes);
        PostProcessingPass pass;
        pass.Create(instance.GetDevice(), frame_format);
        const PostProcessingPass::Settings settings{.gamma = 1.0f};
        const std::vector<u8> drawn = Draw(pass, input, frame_format, 4, settings);

        TestImage target{instance, frame_format, 256, 1, Usage::eColorAttachment};
        Vulkan::Frame frame{.width = 256,
                            .height = 1,
                            .image = target.image.image,
                            .image_view = target.view,
                            .format = frame_format};
        // Fatal, because the comparison below says something only if the pass counts as an
        // identity for this pair.
        ASSERT_TRUE(PostProcessingPass::IsIdentity(settings, input.Extent(), view, frame));
        // Upload left the input ready for shader reads; the copy needs it as a transfer source.
        Transition(input.image.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                   vk::ImageLayout::eTransferSrcOptimal);
        Transition(frame.image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eColorAttachmentOptimal);
        PostProcessingPass::Copy(scheduler.CommandBuffer(), input.image.image,
                                 vk::ImageLayout::eTransferSrcOptimal, frame);
        const std::vector<u8> copied =
            Download(frame.image, 256, 1, 4, vk::ImageLayout::eGeneral);
        // The first check ties the copy to the pass, the second ties both to the input, so the
        // same error in both cannot go unseen.
        EXPECT_EQ(copied, drawn) << vk::to_string(view);
        EXPECT_EQ(copied, bytes) << vk::to_string(view);
        // Taken inside the loop so that layer output is tied to this pair of formats. The call
        // also starts a new capture for the next round.
        EXPECT_EQ(TakeLayerOutput(), "");
        scheduler.Finish();
    }
}

// A frame as large as a game's display buffer, each byte's neighbours 255 away from it: a pixel
// drawn at its own size takes nothing from its neighbours, whatever the formats.
TEST_F(PostProcessing, UnscaledFrameKeepsEveryPixel) {
    using F = vk::Format;
    struct Case {
        F image;
        F view;
        F frame;
    };
    const Case cases[] = {
        {F::eR8G8B8A8Unorm, F::eR8G8B8A8Srgb, F::eR8G8B8A8Unorm},
        {F::eB8G8R8A8Unorm, F::eB8G8R8A8Srgb, F::eB8G8R8A8Unorm},
    };
    constexpr u32 width = 1280;
    constexpr u32 height = 720;
    std::vector<u8> bytes;
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // A checkerboard of 0 and 255 in red, with green reversed, so even a slight blend with
            // a neighbour changes the byte.
            const u8 v = (x + y) % 2 == 0 ? 0 : 255;
            bytes.insert(bytes.end(), {v, u8(255 - v), u8((x * 7 + y) & 0xFF), 255});
        }
    }
    for (const Case& c : cases) {
        TestImage input{instance, c.image, width, height, Usage::eSampled, c.view};
        Upload(input, bytes);
        PostProcessingPass pass;
        pass.Create(instance.GetDevice(), c.frame);
        const std::vector<u8> out = Draw(pass, input, c.frame, 4, {.gamma = 1.0f});
        // Counting differing pixels gives one number on failure instead of a dump of 3,686,400
        // bytes.
        u32 differing = 0;
        // Bounded by both sizes, so a short result is not read past its end; the size has its own
        // check below.
        for (u64 i = 0; i < bytes.size() && i < out.size(); i += 4) {
            differing += std::memcmp(&bytes[i], &out[i], 4) != 0 ? 1 : 0;
        }
        EXPECT_EQ(out.size(), bytes.size()) << vk::to_string(c.view);
        EXPECT_EQ(differing, 0u) << vk::to_string(c.view) << " into " << vk::to_string(c.frame);
        scheduler.Finish();
    }
}

} // namespace
} // namespace HostPassTest
