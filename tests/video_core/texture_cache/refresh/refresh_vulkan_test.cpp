/*
 * Runs texture cache refreshes on a Vulkan device and compares image contents with guest memory. A
 * test writes a byte pattern at a guest address, finds the image for it, reports the write as an
 * invalidation or a maybe-dirty mark, and lets the cache refresh the image. The result is judged
 * by downloading the texels, by the dirty flags, or by how far the global upload counter moved.
 * Guest bytes are rearranged into the packed order of the download before the two are compared.
 */
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/velmora_stats.h"
#include "tests/support/guest_buffer_cache.h"
#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/image_bytes.h"
#include "tests/video_core/texture_cache/tiling/tiling_reference.h"

namespace {

using AmdGpu::TileMode;
using TransferTest::Bytes;
using VideoCore::Image;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

void NoWatch(void*, VAddr, u64, bool) {}

// Describes a surface of 4-byte texels whose pitch equals its width. The factor 4 in the address
// arithmetic of this file depends on that format.
ImageInfo SurfaceInfo(VAddr address, TileMode mode, u32 width, u32 height, u32 levels,
                      u32 layers = 1) {
    ImageInfo info;
    info.pixel_format = vk::Format::eR32Uint;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    info.num_bits = 32;
    info.pitch = width;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.props.is_tiled = mode != TileMode::DisplayLinearAligned;
    info.guest_address = address;
    // Has to come last: guest_size and mips_layout, which the tests read, follow from the fields
    // set above. Whoever changes such a field later must call it again.
    info.UpdateSize();
    return info;
}

// The counter is global and keeps its value between tests, so compare two readings and never rely
// on one absolute value.
u64 UploadedBytes() {
    return VelmoraStats::image_upload_bytes.load();
}

// The cache's pages are not write-protected here: tests write guest memory and then tell the
// cache what they wrote.
class Refresh : public TestSupport::GuestBufferCache {
protected:
    void SetUp() override {
        // The base class goes first, because the hook is set on the texture_cache it provides.
        GuestBufferCache::SetUp();
        texture_cache->SetWatcherHook(&NoWatch, nullptr);
    }

    static TextureCache::ImageDesc Request(const ImageInfo& info) {
        TextureCache::ImageDesc desc;
        desc.info = info;
        desc.view_info.type = info.type;
        desc.view_info.format = info.pixel_format;
        return desc;
    }
    ImageId Find(const ImageInfo& info) {
        TextureCache::ImageDesc desc = Request(info);
        return texture_cache->FindImage(desc);
    }
    Image& ImageOf(ImageId id) {
        return texture_cache->GetImage(id);
    }
    // Marks the image maybe-dirty as a write next to it in its pages would.
    void MarkMaybeDirty(ImageId id) {
        std::scoped_lock lock{texture_cache->Mutex()};
        texture_cache->MarkAsMaybeDirty(id, ImageOf(id));
    }
    // Guest addresses serve directly as host pointers here. The cache learns nothing from this
    // copy; the caller has to invalidate or mark the range.
    void Write(VAddr address, const Bytes& bytes) {
        std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    }
    Bytes Download(ImageId id) {
        return TransferTest::DownloadLevels(runtime, ImageOf(id));
    }
    // The image's texels as DownloadLevels packs them, read from linear guest bytes.
    static Bytes LinearTexels(const ImageInfo& info, const u8* guest) {
        Bytes texels;
        for (u32 level = 0; level < info.resources.levels; ++level) {
            const VideoCore::MipInfo& mip = info.mips_layout[level];
            const u32 width = std::max(info.size.width >> level, 1u);
            const u32 height = std::max(info.size.height >> level, 1u);
            for (u32 layer = 0; layer < info.resources.layers; ++layer) {
                for (u32 y = 0; y < height; ++y) {
                    // A layer takes mip.height rows of mip.pitch texels, which may exceed the
                    // visible size. Starting from u64 keeps the whole product in 64 bits.
                    const u8* row =
                        guest + mip.offset + (u64{layer} * mip.height + y) * mip.pitch * 4;
                    texels.insert(texels.end(), row, row + width * 4);
                }
            }
        }
        return texels;
    }
};

TEST_F(Refresh, TiledTextureUploadsItsTexels) {
    for (const TileMode mode : {TileMode::Thin1DThin, TileMode::Thin2DThin,
                                TileMode::Display2DThin, TileMode::DisplayLinearAligned}) {
        SCOPED_TRACE(AmdGpu::NameOf(mode));
        Make(1);
        // SetUp runs once per test, not once per tile mode, so the hook is set again after each
        // Make.
        texture_cache->SetWatcherHook(&NoWatch, nullptr);
        const ImageInfo info = SurfaceInfo(base + 0x100000, mode, 72, 40, 3, 2);
        const Vulkan::Instance& instance = VulkanTest::Device();
        const Bytes tiled = TransferTest::Pattern(info.guest_size, 5);
        Write(info.guest_address, tiled);
        const ImageId id = Find(info);
        // No UpdateImage call is made in this test: FindTexture itself has to bring the image up
        // to date and clear its dirty flags.
        const VideoCore::ImageView& view = texture_cache->FindTexture(id, Request(info), nullptr);
        EXPECT_TRUE(view.image_view);
        EXPECT_EQ(ImageOf(id).flags & (VideoCore::MaybeCpuDirty | VideoCore::CpuDirty |
                                       VideoCore::GpuDirty),
                  0u);

        // The linear bytes the reference addressing gives.
        Bytes linear(info.guest_size);
        const TilingTest::Reference reference{info};
        // Moves each 4-byte element from its tiled place to linear index i. Linear mode maps i to
        // itself, and elements without a tiled place stay zero.
        for (u64 i = 0; i < info.guest_size / 4; ++i) {
            const auto element = mode == TileMode::DisplayLinearAligned
                                     ? std::optional<u64>{i}
                                     : reference.TiledElement(i);
            if (element) {
                std::memcpy(linear.data() + i * 4, tiled.data() + *element * 4, 4);
            }
        }
        EXPECT_EQ(Download(id), LinearTexels(info, linear.data()));

        // Tiled back through the cache, every texel lands on its guest bytes.
        std::vector<vk::BufferImageCopy> regions = TransferTest::AllLevels(ImageOf(id));
        // Gives the copies the guest layout of each level, padding included. This relies on
        // AllLevels returning one region per level, in level order.
        for (u32 level = 0; level < info.resources.levels; ++level) {
            regions[level].bufferOffset = info.mips_layout[level].offset;
            regions[level].bufferRowLength = info.mips_layout[level].pitch;
            regions[level].bufferImageHeight = info.mips_layout[level].height;
        }
        // Filled with another seed than the guest data, so texels that TileImage fails to write
        // show up as wrong instead of matching by chance.
        const auto out =
            TransferTest::SourceBuffer(instance, TransferTest::Pattern(info.guest_size, 9));
        texture_cache->TileImage(ImageOf(id), regions, *out, 0);
        const Bytes back = TransferTest::ReadBuffer(runtime, *out, 0, info.guest_size);
        u64 wrong = 0;
        for (u64 i = 0; i < info.guest_size / 4; ++i) {
            u32 level, x, y, slice;
            const auto element = mode == TileMode::DisplayLinearAligned
                                     ? std::optional<u64>{i}
                                     : reference.TiledElement(i);
            // Locate must run before the comparisons, as it fills level, x and y. Elements in the
            // padding belong to no texel and are skipped: level 2 of the 72 x 40 surface has only
            // 18 x 10 texels.
            if (!element || !reference.Locate(i, level, x, y, slice) ||
                x >= std::max(info.size.width >> level, 1u) ||
                y >= std::max(info.size.height >> level, 1u)) {
                continue;
            }
            wrong +=
                std::memcmp(back.data() + *element * 4, tiled.data() + *element * 4, 4) != 0;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(Refresh, MultisampledGuestImageStaysDirty) {
    ImageInfo info = SurfaceInfo(base + 0x100000, TileMode::DisplayLinearAligned, 16, 16, 1);
    info.guest_samples = 2;
    info.num_samples = 2;
    info.UpdateSize();
    const ImageId id = Find(info);
    // Read after Find, so the comparison covers the UpdateImage call alone.
    const u64 uploaded = UploadedBytes();
    texture_cache->UpdateImage(id);
    EXPECT_EQ(ImageOf(id).flags & VideoCore::CpuDirty, VideoCore::CpuDirty);
    EXPECT_EQ(UploadedBytes(), uploaded);
}

TEST_F(Refresh, OnlyChangedLevelsOfAGpuModifiedImageAreUploaded) {
    const ImageInfo info = SurfaceInfo(base + 0x100000, TileMode::DisplayLinearAligned, 64, 64, 2);
    Write(info.guest_address, TransferTest::Pattern(info.guest_size, 1));
    const ImageId id = Find(info);
    texture_cache->UpdateImage(id);
    // Rendered into: the next refresh uploads every level once and notes its hash.
    ImageOf(id).flags |= VideoCore::GpuModified;
    texture_cache->InvalidateMemory(info.guest_address, 4);
    texture_cache->UpdateImage(id);
    vk::ClearColorValue seven{std::array<float, 4>{}};
    seven.uint32 = std::array<u32, 4>{7, 7, 7, 7};
    // Changes the image but not guest memory. The sevens therefore survive only in a level that
    // the next refresh does not upload.
    runtime.ClearImage(&ImageOf(id), {{0, 0}, {2, 1}}, vk::ClearValue{seven});

    const VideoCore::MipInfo& level0 = info.mips_layout[0];
    Write(info.guest_address + level0.offset, TransferTest::Pattern(level0.size, 2));
    texture_cache->InvalidateMemory(info.guest_address, level0.size);
    texture_cache->UpdateImage(id);

    const Bytes guest(reinterpret_cast<const u8*>(info.guest_address),
                      reinterpret_cast<const u8*>(info.guest_address) + info.guest_size);
    Bytes expected = LinearTexels(info, guest.data());
    // Level 1 is packed last, so its 4096 bytes are the tail of the download. Each texel becomes
    // the little-endian bytes 7, 0, 0, 0.
    const u64 level1_bytes = 32 * 32 * 4;
    for (u64 i = expected.size() - level1_bytes; i < expected.size(); i += 4) {
        expected[i] = 7;
        expected[i + 1] = expected[i + 2] = expected[i + 3] = 0;
    }
    EXPECT_EQ(Download(id), expected);
}

// A maybe-dirty mark comes with the write fault, before the written bytes land.
TEST_F(Refresh, MaybeDirtyImageIsUploadedOnlyWhenItsBytesChanged) {
    const ImageInfo info = SurfaceInfo(base + 0x100000, TileMode::DisplayLinearAligned, 64, 64, 1);
    const Bytes a = TransferTest::Pattern(info.guest_size, 1);
    Bytes b = a;
    b.back() ^= 0xFF; // past the first 8 x 8 texels
    const Bytes c = TransferTest::Pattern(info.guest_size, 3);
    Write(info.guest_address, a);
    const ImageId id = Find(info);
    texture_cache->UpdateImage(id);

    // Touched, not changed: no upload.
    MarkMaybeDirty(id);
    const u64 uploaded = UploadedBytes();
    texture_cache->UpdateImage(id);
    EXPECT_EQ(UploadedBytes(), uploaded);
    EXPECT_EQ(ImageOf(id).flags & (VideoCore::MaybeCpuDirty | VideoCore::CpuDirty), 0u);

    // The mark comes first, while guest memory still holds A, and the new bytes follow, in the
    // order of a real write fault.
    MarkMaybeDirty(id);
    Write(info.guest_address, b);
    texture_cache->UpdateImage(id);
    // A single changed byte uploads the whole image.
    EXPECT_EQ(UploadedBytes(), uploaded + info.guest_size);
    EXPECT_EQ(Download(id), LinearTexels(info, b.data()));

    // C is uploaded as CPU-dirty, without a hash; the hash of B must not answer for it when B
    // comes back.
    Write(info.guest_address, c);
    texture_cache->InvalidateMemory(info.guest_address, info.guest_size);
    texture_cache->UpdateImage(id);
    EXPECT_EQ(Download(id), LinearTexels(info, c.data()));
    MarkMaybeDirty(id);
    Write(info.guest_address, b);
    texture_cache->UpdateImage(id);
    // Were the old hash of B still trusted, B would look unchanged and the image would keep C.
    EXPECT_EQ(Download(id), LinearTexels(info, b.data()));
}

} // namespace
