/*
 * Checks image contents, not only ids, after the texture cache merges or rebuilds overlapping
 * images. Each test registers small images at chosen guest addresses, fills them with known
 * patterns, then makes one request that spans or reinterprets them. The resulting image is
 * downloaded and compared byte for byte with the patterns. The uploads must come before the
 * lookup, since the lookup is what copies the old contents across.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/image_bytes.h"
#include "tests/video_core/texture_cache/cache/cache_fixture.h"

namespace {

using namespace CacheTest;
using TransferTest::Bytes;
using VideoCore::Image;
using Binding = TextureCache::BindingType;
using Format = vk::Format;

constexpr VAddr Base = GuestArena::Base;

// What overlap resolution leaves in the images it merges or rebuilds, read back from the device.
struct Contents : CacheFixture {
    // Registers an image of the description holding data (laid out level after level).
    ImageId Holding(const ImageInfo& info, const Bytes& data) {
        const ImageId id = Register(info);
        // The returned buffer is stored in the fixture, so no upload buffer is destroyed while the
        // test goes on to look up and download.
        uploads.push_back(TransferTest::UploadLevels(runtime, cache.GetImage(id), data));
        return id;
    }
    ImageId Find(const ImageInfo& info, Binding binding = Binding::Texture) {
        auto desc = Request(info, binding);
        // Stderr is captured around the lookup alone, so a validation message found here comes
        // from the work of FindImage, not from the uploads or downloads.
        testing::internal::CaptureStderr();
        const ImageId id = cache.FindImage(desc);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
        return id;
    }
    // The bytes of one layer of one level, out of a download of every level.
    static Bytes Slice(const Image& image, const Bytes& all, u32 level, u32 layer) {
        const auto regions = TransferTest::AllLevels(image);
        // A level ends where the next region starts, or at the end of the data for the last level.
        // This relies on one region per level, in level order. With two 64x64 layers of 4-byte
        // texels a level has 32768 bytes, so layer 1 starts at 16384.
        const u64 level_size =
            (level + 1 < regions.size() ? regions[level + 1].bufferOffset : all.size()) -
            regions[level].bufferOffset;
        const u64 layer_size = level_size / image.info.resources.layers;
        const auto begin = all.begin() + static_cast<std::ptrdiff_t>(
                                             regions[level].bufferOffset + layer * layer_size);
        return {begin, begin + static_cast<std::ptrdiff_t>(layer_size)};
    }

    std::vector<std::unique_ptr<VideoCore::Buffer>> uploads;
};

TEST_F(Contents, ExpandedImageHoldsTheCachedLevels) {
    const VAddr a = Base + 0x100000;
    const Bytes top = TransferTest::Pattern(64 * 64 * 4, 1);
    Holding(LinearInfo(a, 64, 64, Format::eR8G8B8A8Unorm), top);
    const ImageId merged = Find(LinearInfo(a, 64, 64, Format::eR8G8B8A8Unorm, 3));
    Image& image = cache.GetImage(merged);
    ASSERT_EQ(image.info.resources.levels, 3u);
    // Only level 0 had a cached source, so levels 1 and 2 are not compared.
    EXPECT_EQ(Slice(image, TransferTest::DownloadLevels(runtime, image), 0, 0), top);
}

// Level 2 and layer 1 of a request cached as images of their own: each is copied into its place
// in the merged image.
TEST_F(Contents, CachedLevelsAndLayersAreCopiedIntoTheMergedImage) {
    const VAddr a = Base + 0x100000;
    {
        const ImageInfo big = LinearInfo(a, 256, 256, Format::eR8G8B8A8Unorm, 3);
        const Bytes top = TransferTest::Pattern(256 * 256 * 4, 2);
        const Bytes level2 = TransferTest::Pattern(64 * 64 * 4, 3);
        Holding(LinearInfo(a, 256, 256, Format::eR8G8B8A8Unorm), top);
        // Level 2 of a 256 texel wide image is 256 >> 2 = 64 wide, so this image matches it in
        // both size and address. Level 1 is left without a source.
        Holding(LinearInfo(a + big.mips_layout[2].offset, 64, 64, Format::eR8G8B8A8Unorm),
                level2);
        const ImageId merged = Find(big);
        Image& image = cache.GetImage(merged);
        ASSERT_EQ(image.info.resources.levels, 3u);
        const Bytes all = TransferTest::DownloadLevels(runtime, image);
        EXPECT_EQ(Slice(image, all, 0, 0), top);
        EXPECT_EQ(Slice(image, all, 2, 0), level2);
        Free(merged);
    }
    {
        const VAddr b = a + 0x200000;
        const ImageInfo layered = LinearInfo(b, 64, 64, Format::eR8G8B8A8Unorm, 1, 2);
        // The size of a level covers both its layers, so half of it is the distance from layer 0
        // to layer 1.
        const u32 layer_size = layered.mips_layout[0].size / 2;
        const Bytes first = TransferTest::Pattern(64 * 64 * 4, 4);
        const Bytes second = TransferTest::Pattern(64 * 64 * 4, 5);
        Holding(LinearInfo(b, 64, 64, Format::eR8G8B8A8Unorm), first);
        Holding(LinearInfo(b + layer_size, 64, 64, Format::eR8G8B8A8Unorm), second);
        const ImageId merged = Find(layered);
        Image& image = cache.GetImage(merged);
        ASSERT_EQ(image.info.resources.layers, 2u);
        const Bytes all = TransferTest::DownloadLevels(runtime, image);
        EXPECT_EQ(Slice(image, all, 0, 0), first);
        EXPECT_EQ(Slice(image, all, 0, 1), second);
    }
}

TEST_F(Contents, ColourRebuiltAsDepthKeepsItsValues) {
    const VAddr a = Base + 0x100000;
    const Bytes values = TransferTest::DepthPattern(64 * 64, 6);
    Holding(LinearInfo(a, 64, 64, Format::eR32Sfloat), values);
    const ImageId depth = Find(LinearInfo(a, 64, 64, Format::eD32Sfloat), Binding::DepthTarget);
    Image& image = cache.GetImage(depth);
    ASSERT_TRUE(image.info.props.is_depth);
    // Both formats store one 32-bit float per texel, so the whole download can be compared without
    // converting.
    EXPECT_EQ(TransferTest::DownloadLevels(runtime, image), values);
}

} // namespace
