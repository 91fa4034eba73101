/*
 * Moves texels between depth and colour images, resolves multisampled colour and copies
 * depth-stencil images on a Vulkan device. Tests of successful copies fill a source with known
 * values, run the runtime call under Checked and read the destination back. Besides texels they
 * look at tracked state: the GpuModified flag, the backing's sample count and its last stage. For
 * refused copies it is the flags, epoch and layout that must stay as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/transfer_fixture.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

namespace {

using namespace TransferTest;
using ImageTest::ColorInfo;
using ImageTest::DepthInfo;
using ImageTest::Texel;
using VideoCore::Image;
using VideoCore::ImageInfo;
using Stage = vk::PipelineStageFlagBits2;

constexpr u32 Size = 8;

struct CrossCopy : TransferFixture {};

TEST_F(CrossCopy, DepthAndColourGoThroughStagingExactly) {
    // The maintenance8 extension lets a plain image copy cross between depth and colour, so the
    // staging route can only be relied on without it.
    ASSERT_FALSE(instance.IsMaintenance8Supported());
    // Taken before any copy, so the comparison at the end covers both cases.
    const u64 large_before = runtime.GetStagingBufferPool().LargeBuffers(
        VideoCore::MemoryType::DeviceLocal);
    struct Case {
        const char* name;
        ImageInfo src;
        ImageInfo dst;
    };
    const Case cases[] = {
        {"depth into colour", DepthInfo(vk::Format::eD32Sfloat, Size, Size),
         ColorInfo(vk::Format::eR32Sfloat, Size, Size)},
        {"colour into depth", ColorInfo(vk::Format::eR32Sfloat, Size, Size),
         DepthInfo(vk::Format::eD32Sfloat, Size, Size)},
    };
    u32 seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image& src = Make(c.src);
        Image& dst = Make(c.dst);
        // The values lie in [0, 1), which a depth image accepts, and have the same bits as D32 and
        // R32 floats, so one byte vector serves for both sides.
        const Bytes data = DepthPattern(Size * Size, seed++);
        Upload(src, data);
        src.flags = VideoCore::GpuModified;
        Checked([&] { runtime.CopyColorAndDepth(&src, &dst); });
        EXPECT_EQ(dst.flags, VideoCore::GpuModified);
        Bytes back;
        Checked([&] { back = Download(dst); });
        EXPECT_EQ(back, data);
    }
    // The staging memory is what the copy needs, from the ring.
    EXPECT_EQ(runtime.GetStagingBufferPool().LargeBuffers(VideoCore::MemoryType::DeviceLocal),
              large_before);
}

// Runs with VELMORA_NO_MSAA=1 too: the target then holds one sample.
TEST_F(CrossCopy, ColourIntoDepthTargetIsDrawn) {
    const u32 samples = AmdGpu::no_msaa ? 1 : 4;
    // One colour texel carries the depths of up to four samples: channel s is expected in sample
    // s. With a single sample only the first channel counts. The steps of 1/64 are exact in a
    // float.
    const ImageTest::Pattern depths{.base = {0.125f, 0.25f, 0.5f, 0.875f},
                                    .per_x = {1.0f / 64.0f, 0.0f, 0.0f, -1.0f / 64.0f},
                                    .per_y = {0.0f, 1.0f / 64.0f, 0.0f, 0.0f}};
    Image& color = Make(ColorInfo(vk::Format::eR32G32B32A32Sfloat, Size, Size));
    Fill(color, depths);
    ImageInfo target_info = DepthInfo(vk::Format::eD32Sfloat, Size, Size, 4);
    target_info.num_samples = samples;
    Image& target = Make(target_info);
    std::vector<Texel> texels;
    Checked([&] {
        runtime.CopyColorAndDepth(&color, &target);
        texels = Read(target);
    });
    EXPECT_EQ(target.current_backing->VkSamples(), samples);
    ASSERT_EQ(texels.size(), Size * Size * samples);
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            for (u32 s = 0; s < samples; ++s) {
                // The samples of a pixel lie next to each other: pixel (2, 3), sample 1 is at
                // index (3 * 8 + 2) * 4 + 1 = 105.
                EXPECT_FLOAT_EQ(texels[(y * Size + x) * samples + s][0], depths.At(x, y, 0)[s])
                    << x << "," << y << " sample " << s;
            }
        }
    }
}

TEST_F(CrossCopy, UnsupportedPairsWarnAndKeepTheDestination) {
    struct Case {
        const char* name;
        ImageInfo src;
        ImageInfo dst;
    };
    const Case cases[] = {
        {"4-sample colour source", ColorInfo(vk::Format::eR32Sfloat, Size, Size, 4),
         DepthInfo(vk::Format::eD32Sfloat, Size, Size)},
        {"4-sample colour destination", ColorInfo(vk::Format::eR32Sfloat, Size, Size),
         ColorInfo(vk::Format::eR32Sfloat, Size, Size, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image& src = Make(c.src);
        Image& dst = Make(c.dst);
        // Taken once both images exist, so only the refused copy could advance it.
        const u32 epoch = runtime.Epoch();
        dst.flags = VideoCore::CpuDirty;
        const std::string err = Checked([&] { runtime.CopyColorAndDepth(&src, &dst); });
        EXPECT_NE(err.find("Unimplemented depth overlap copy"), std::string::npos) << err;
        EXPECT_EQ(dst.flags, VideoCore::CpuDirty);
        EXPECT_EQ(runtime.Epoch(), epoch);
        // The layout is still undefined, so no transition was tracked for the destination either.
        EXPECT_EQ(dst.current_backing->state.layout, vk::ImageLayout::eUndefined);
    }
}

TEST_F(CrossCopy, ResolveChoosesByTheBackingsRealSampleCount) {
    struct Case {
        const char* name;
        u32 samples;
        Stage stage;
    };
    // The stage reveals which path ran. Going by the guest's count of 2 would resolve from an
    // image that really has one sample, which Vulkan forbids.
    const Case cases[] = {
        {"4 samples resolve", 4, Stage::eResolve},
        {"1 sample copies", 1, Stage::eCopy},
        {"a guest 2-sample target holds one sample", 2, Stage::eCopy},
    };
    // Equal samples resolve to themselves.
    const ImageTest::Pattern pattern{.base = {0.25f, 0.5f, 0.75f, 1.0f},
                                     .per_x = {1.0f / 16.0f, 0.0f, 0.0f, 0.0f},
                                     .per_y = {0.0f, 1.0f / 16.0f, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image& src = Make(ColorInfo(vk::Format::eR32G32B32A32Sfloat, Size, Size, c.samples));
        Image& dst = Make(ColorInfo(vk::Format::eR32G32B32A32Sfloat, Size, Size, c.samples));
        Fill(src, pattern);
        dst.flags = VideoCore::CpuDirty;
        Checked([&] {
            runtime.ResolveImage(&src, &dst, {}, {});
            // Looked at before Read, whose own access may replace the tracked stage.
            EXPECT_EQ(dst.current_backing->state.stage_mask, vk::PipelineStageFlags2{c.stage});
        });
        // The destination was requested with the source's sample count, yet must end on a
        // single-sample backing, even in the 4-sample case.
        EXPECT_EQ(dst.current_backing->VkSamples(), 1u);
        EXPECT_EQ(dst.flags, VideoCore::GpuModified);
        std::vector<Texel> texels;
        Checked([&] { texels = Read(dst); });
        ASSERT_EQ(texels.size(), Size * Size);
        for (u32 i = 0; i < Size * Size; ++i) {
            EXPECT_EQ(texels[i], pattern.At(i % Size, i / Size, 0)) << i;
        }
    }
}

TEST_F(CrossCopy, DepthStencilCopiesWhatBothHave) {
    // D32S8 into a smaller D32: depth only, at the destination's extent.
    ImageInfo big = DepthInfo(vk::Format::eD32SfloatS8Uint, 16, 16);
    Image& src = Make(big);
    Bytes depth = DepthPattern(16 * 16, 4);
    // The size helper counts 5 bytes per texel for D32S8, while the pattern has 4 for depth. Zeros
    // fill the vector from 1024 to 1280 bytes to satisfy the size check in the upload; the
    // depth-only copy doesn't reach them.
    depth.resize(RegionsEnd(AllLevels(src), big.pixel_format));
    Upload(src, depth);
    Image& dst = Make(DepthInfo(vk::Format::eD32Sfloat, Size, Size));
    Checked([&] { runtime.CopyDepthStencil(&src, &dst, {.base = {0, 0}, .extent = {1, 1}}); });
    EXPECT_EQ(dst.flags, VideoCore::GpuModified);
    Bytes expected(Size * Size * 4);
    for (u32 y = 0; y < Size; ++y) {
        // Source rows are 64 bytes apart and destination rows 32, so row 3 is taken from byte 192
        // and lands at byte 96.
        std::memcpy(expected.data() + y * Size * 4, depth.data() + y * 16 * 4, Size * 4);
    }
    Bytes back;
    Checked([&] { back = Download(dst); });
    EXPECT_EQ(back, expected);

    // Only the layers both have, from the range's base.
    ImageInfo two = DepthInfo(vk::Format::eD32Sfloat, Size, Size);
    two.resources.layers = 2;
    Image& layered = Make(two);
    const Bytes layers = DepthPattern(Size * Size * 2, 5);
    Upload(layered, layers);
    ImageInfo three = two;
    three.resources.layers = 3;
    Image& deeper = Make(three);
    Checked([&] {
        // Two layers from base 1 would be layers 1 and 2, but the source ends at layer 1, so a
        // single layer moves.
        runtime.CopyDepthStencil(&layered, &deeper, {.base = {0, 1}, .extent = {1, 2}});
    });
    Checked([&] { back = Download(deeper); });
    // Layer 1 starts at byte 8 * 8 * 4 = 256. The other layers of the deeper image were given no
    // data, so they aren't compared.
    EXPECT_TRUE(std::equal(layers.begin() + Size * Size * 4, layers.end(),
                           back.begin() + Size * Size * 4));
}

} // namespace
