/*
 * Copies between images on a Vulkan device and compares the destination, byte by byte, with a
 * prediction made on the CPU. MakeFilled uploads a seeded pattern and keeps its bytes, the runtime
 * records the copy inside Checked, and Download finishes the scheduler and returns the result.
 * Expected lays the moved texels over the old destination bytes, so texels that the copy must
 * leave alone are checked as well. Predictions rely on AllLevels, which lays out uploads and
 * downloads alike. Other tests look at the image flags, at staging use and at the assertions that
 * refuse bad arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/transfer_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

namespace {

using namespace TransferTest;
using AmdGpu::ImageType;
using ImageTest::ColorInfo;
using VideoCore::Image;
using VideoCore::ImageInfo;

constexpr auto R32 = vk::Format::eR32Uint;

// ColorInfo is given no depth, so depth and the volume flag are set afterwards and the guest size
// is multiplied to cover the slices. The 3D cases pass one layer, as their slices come from depth.
ImageInfo Info(ImageType type, u32 width, u32 height, u32 depth, u32 levels, u32 layers,
               vk::Format format = R32) {
    ImageInfo info = ColorInfo(format, width, height, 1, levels, layers);
    info.type = type;
    info.size.depth = depth;
    info.props.is_volume = type == ImageType::Color3D;
    info.guest_size *= depth;
    return info;
}

// What a copy of every level should have moved: per level the width, height and number of
// layers (or 3D slices) from the origin.
struct Moved {
    u32 width;
    u32 height;
    u32 slices;
};

// The search resumes one character after each hit, so overlapping matches count too. what must not
// be empty, since an empty string is found at every position.
u64 Count(const std::string& text, const std::string& what) {
    u64 count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// dst's bytes after the copy: each level's moved block from src, the rest as it was.
Bytes Expected(const Image& src, const Bytes& src_bytes, const Image& dst, Bytes dst_bytes,
               const std::vector<Moved>& moved) {
    const auto src_regions = AllLevels(src);
    const auto dst_regions = AllLevels(dst);
    // moved may be shorter than either image's level list but not longer, or the lookups below run
    // past the end.
    for (u32 level = 0; level < moved.size(); ++level) {
        const vk::BufferImageCopy& s = src_regions[level];
        const vk::BufferImageCopy& d = dst_regions[level];
        for (u32 slice = 0; slice < moved[level].slices; ++slice) {
            for (u32 y = 0; y < moved[level].height; ++y) {
                for (u32 x = 0; x < moved[level].width; ++x) {
                    // Texels are 4 bytes, and rows and slices are packed by each image's own
                    // extent. In the 1D into 2D case, slice 1 starts at texel 16 of the source,
                    // byte 64, but at texel 16 * 4 = 64 of the destination, byte 256.
                    const u64 from = s.bufferOffset +
                                     4 * (x + s.imageExtent.width *
                                                  (y + u64{s.imageExtent.height} * slice));
                    const u64 to = d.bufferOffset +
                                   4 * (x + d.imageExtent.width *
                                                (y + u64{d.imageExtent.height} * slice));
                    std::memcpy(dst_bytes.data() + to, src_bytes.data() + from, 4);
                }
            }
        }
    }
    return dst_bytes;
}

struct ImageCopy : TransferFixture {
    struct Filled {
        Image& image;
        Bytes bytes;
    };
    // The pattern is exactly as long as Upload expects. Its bytes stay with the image, so a test
    // can predict a result without reading the image first.
    Filled MakeFilled(const ImageInfo& info, u32 seed) {
        Image& image = Make(info);
        Bytes bytes = Pattern(RegionsEnd(AllLevels(image), info.pixel_format), seed);
        Upload(image, bytes);
        return {image, std::move(bytes)};
    }
};

TEST_F(ImageCopy, CopiesWhatBothImagesHave) {
    struct Case {
        const char* name;
        ImageInfo src;
        ImageInfo dst;
        std::vector<Moved> moved;
        std::string warning;
        u64 warnings;
    };
    // Levels are cut to the shorter chain and each side to the smaller extent: 512x4 into 32x8
    // moves 32x4, then 16x2, down to 1x1. Warnings come per level: two levels with 4 against 6
    // layers give two lines, while 8 layers into depth 8 agree at level 0 and are cut only at
    // level 1, where the depth is 4. "Coercing" with a count of 0 demands that no such line
    // appears; an empty text skips the check.
    const Case cases[] = {
        {"10 into 6 levels", Info(ImageType::Color2D, 512, 4, 1, 10, 1),
         Info(ImageType::Color2D, 32, 8, 1, 6, 1),
         {{32, 4, 1}, {16, 2, 1}, {8, 1, 1}, {4, 1, 1}, {2, 1, 1}, {1, 1, 1}}, "", 0},
        {"4 into 6 layers", Info(ImageType::Color2DArray, 8, 8, 1, 2, 4),
         Info(ImageType::Color2DArray, 8, 8, 1, 2, 6), {{8, 8, 4}, {4, 4, 4}},
         "Coercing copy source layers 4 and destination layers 6 to minimum.", 2},
        {"2D array of 8 into 3D of depth 8", Info(ImageType::Color2DArray, 8, 8, 1, 2, 8),
         Info(ImageType::Color3D, 8, 8, 8, 2, 1), {{8, 8, 8}, {4, 4, 4}},
         "Coercing copy 2D source layers 8 to 3D destination depth 4", 1},
        {"3D into a 2D array", Info(ImageType::Color3D, 8, 8, 8, 1, 1),
         Info(ImageType::Color2DArray, 8, 8, 1, 1, 6), {{8, 8, 1}},
         "Coercing copy 2D destination layers 6 to 3D source depth 1", 1},
        {"1D into 2D", Info(ImageType::Color1DArray, 16, 1, 1, 1, 2),
         Info(ImageType::Color2DArray, 16, 4, 1, 1, 3), {{16, 1, 2}}, "Coercing", 0},
        {"3D into a deeper 3D", Info(ImageType::Color3D, 8, 8, 2, 1, 1),
         Info(ImageType::Color3D, 8, 8, 8, 1, 1), {{8, 8, 2}}, "Coercing", 0},
        {"layers raised past the source", Info(ImageType::Color2DArray, 8, 8, 1, 1, 3),
         Info(ImageType::Color3D, 8, 8, 8, 1, 1), {{8, 8, 3}},
         "Coercing copy 2D source layers 3 to 3D destination depth 8", 1},
    };
    u32 seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Filled src = MakeFilled(c.src, seed++);
        // The seeds differ, so a texel left alone can be told from a copied one.
        const Filled dst = MakeFilled(c.dst, seed++);
        // Barriers and submission are inside the capture, so messages about them are caught along
        // with those about the copy.
        const std::string err = Checked([&] {
            runtime.CopyImage(&src.image, &dst.image);
            runtime.FlushBarriers();
            scheduler.Finish();
        });
        if (!c.warning.empty()) {
            EXPECT_EQ(Count(err, c.warning), c.warnings) << err;
        }
        Bytes back;
        Checked([&] { back = Download(dst.image); });
        const Bytes expected = Expected(src.image, src.bytes, dst.image, dst.bytes, c.moved);
        // std::mismatch is given only one end iterator, so the sizes have to agree before it runs.
        ASSERT_EQ(back.size(), expected.size());
        const auto diff = std::mismatch(back.begin(), back.end(), expected.begin());
        EXPECT_TRUE(diff.first == back.end()) << "first difference at byte "
                                               << (diff.first - back.begin());
    }
}

// Runs with VELMORA_GPU_LOG=debug too.
TEST_F(ImageCopy, DifferentFormatsCopyTheBytesWithADebugLine) {
    const Filled src = MakeFilled(Info(ImageType::Color2D, 8, 8, 1, 1, 1), 1);
    const Filled dst = MakeFilled(Info(ImageType::Color2D, 8, 8, 1, 1, 1, vk::Format::eR32Sfloat), 2);
    const std::string err = Checked([&] { runtime.CopyImage(&src.image, &dst.image); });
    // The line is expected once when debug output is on and not at all otherwise.
    const bool debug = Common::Log::ShouldLog(Common::Log::Level::debug);
    EXPECT_EQ(Count(err, "Copy between different formats: src=R32Uint, dst=R32Sfloat. Result "
                         "may be undefined."),
              debug ? 1u : 0u)
        << err;
    // Both formats take 4 bytes per texel, so the bits arrive as they were, with no conversion
    // from integer to float.
    EXPECT_EQ(Download(dst.image), src.bytes);
}

TEST_F(ImageCopy, DestinationIsCleanAndAsGpuModifiedAsEither) {
    using namespace VideoCore;
    struct Case {
        ImageFlags src;
        ImageFlags dst;
        ImageFlags after;
    };
    // Each result equals (src | dst) & GpuModified: the copy drops the destination's dirty bits
    // and doesn't hand on the source's. In the last row both sides are dirty and neither is
    // modified, which leaves 0.
    const Case cases[] = {
        {GpuModified, CpuDirty, GpuModified},
        {0, GpuModified | MaybeCpuDirty, GpuModified},
        {CpuDirty, GpuDirty, 0},
    };
    for (const Case& c : cases) {
        Image& src = Make(Info(ImageType::Color2D, 4, 4, 1, 1, 1));
        Image& dst = Make(Info(ImageType::Color2D, 4, 4, 1, 1, 1));
        src.flags = c.src;
        dst.flags = c.dst;
        runtime.CopyImage(&src, &dst);
        EXPECT_EQ(dst.flags, c.after);
        EXPECT_EQ(src.flags, c.src);
    }
}

TEST_F(ImageCopy, CopyMipPlacesTheImageAtItsLevel) {
    ImageInfo small = Info(ImageType::Color2D, 64, 64, 1, 1, 1);
    small.pitch = 64;
    ImageInfo large = Info(ImageType::Color2D, 256, 256, 1, 3, 1);
    large.pitch = 256;
    // Level 2 of the large image is 64x64 with a pitch of 64, matching the small image.
    large.mips_layout[1].pitch = 128;
    large.mips_layout[2].pitch = 64;
    const Filled src = MakeFilled(small, 1);
    const Filled dst = MakeFilled(large, 2);
    src.image.flags = VideoCore::GpuModified;
    Checked([&] { runtime.CopyMip(&src.image, &dst.image, 2, 0); });
    EXPECT_EQ(dst.image.flags, VideoCore::GpuModified);
    Bytes expected = dst.bytes;
    const vk::BufferImageCopy level2 = AllLevels(dst.image)[2];
    // Level 2 starts after 256 * 256 * 4 + 128 * 128 * 4 = 327680 bytes. The two levels before it
    // must keep their pattern.
    std::memcpy(expected.data() + level2.bufferOffset, src.bytes.data(), src.bytes.size());
    EXPECT_EQ(Download(dst.image), expected);
}

TEST_F(ImageCopy, AliasCopiesOfOneTypeAndAcrossTypes) {
    struct Case {
        const char* name;
        ImageInfo src;
        ImageInfo dst;
        vk::Extent3D extent;
    };
    const Case cases[] = {
        {"one type", Info(ImageType::Color2DArray, 16, 16, 1, 1, 4),
         Info(ImageType::Color2DArray, 16, 16, 1, 1, 4), {16, 16, 1}},
        {"1D array into 2D array", Info(ImageType::Color1DArray, 64, 1, 1, 1, 4),
         Info(ImageType::Color2DArray, 64, 1, 1, 1, 4), {64, 1, 1}},
    };
    Vulkan::StagingBufferPool& pool = runtime.GetStagingBufferPool();
    u32 seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Filled src = MakeFilled(c.src, seed++);
        const Filled dst = MakeFilled(c.dst, seed++);
        dst.image.flags = VideoCore::CpuDirty;
        // A small request before and after the copy shows how far the staging offset advanced.
        // This works only while the offset doesn't wrap round in between.
        const u64 before = pool.Request(16, VideoCore::MemoryType::DeviceLocal).offset;
        Checked([&] { runtime.CopyAliasImage(&src.image, &dst.image, c.extent); });
        const u64 after = pool.Request(16, VideoCore::MemoryType::DeviceLocal).offset;
        // With one type the flags stay as they were set. Across types the 64 * 4 texels take 1024
        // bytes of staging, so with the first 16-byte request the offset must grow by at least
        // 1040.
        if (c.src.type == c.dst.type) {
            EXPECT_EQ(dst.image.flags, VideoCore::CpuDirty);
        } else {
            // The staging range holds every layer.
            EXPECT_GE(after - before, 16 + src.bytes.size());
        }
        EXPECT_EQ(Download(dst.image), src.bytes);
    }
}

using ImageCopyDeathTest = ImageCopy;

TEST_F(ImageCopyDeathTest, RefusesMismatchedLevelsAndPartialCrossTypeAliases) {
    // The threadsafe style runs the test binary anew for each death check instead of continuing in
    // a bare fork, which would lack any threads the driver started. The setup below is therefore
    // repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ImageInfo small = Info(ImageType::Color2D, 64, 64, 1, 1, 1);
    small.pitch = 64;
    ImageInfo large = Info(ImageType::Color2D, 256, 256, 1, 3, 1);
    large.mips_layout[1].pitch = 128;
    large.mips_layout[2].pitch = 64;
    Image& src = Make(small);
    Image& dst = Make(large);
    // Level 1 is 128x128 against a source of 64x64, so the pair must be refused.
    EXPECT_DEATH(runtime.CopyMip(&src, &dst, 1, 0), "Assertion Failed!");
    Image& line = Make(Info(ImageType::Color1DArray, 64, 1, 1, 1, 4));
    Image& plane = Make(Info(ImageType::Color2DArray, 64, 1, 1, 1, 4));
    // Only 32 of the 64 texels in a row are asked for.
    EXPECT_DEATH(runtime.CopyAliasImage(&line, &plane, {32, 1, 1}),
                 "Cross-type alias copy must cover the whole source image");
}

} // namespace
