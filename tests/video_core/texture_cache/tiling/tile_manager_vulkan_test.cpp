/*
 * Runs the tile manager's compute passes on a Vulkan device and compares the bytes with a CPU
 * model of the tiling, Reference. A test describes a surface with an ImageInfo, fills it with a
 * seeded pattern, detiles it through CheckDetile, then passes the linear result to CheckTile,
 * which uploads it to an image and tiles it back. Both checks skip elements that Reference does
 * not map. Other tests cover linear surfaces, reversed channel fields, refused surfaces and the
 * pipeline cache, and the last one checks size arithmetic without a device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/image_bytes.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "tests/video_core/texture_cache/tiling/tiling_reference.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

using namespace TilingTest;
using AmdGpu::TileMode;
using TransferTest::Bytes;
using VideoCore::ImageInfo;
using VideoCore::TileManager;

constexpr u64 MiB = 1ull << 20;

// Unsigned integer formats carry bits unchanged through upload and download, so results can be
// compared byte by byte. A width not listed falls to the 128-bit format.
vk::Format FormatOf(u32 bits) {
    switch (bits) {
    case 8:
        return vk::Format::eR8Uint;
    case 16:
        return vk::Format::eR16Uint;
    case 32:
        return vk::Format::eR32Uint;
    case 64:
        return vk::Format::eR32G32Uint;
    case 96:
        return vk::Format::eR32G32B32Uint;
    default:
        return vk::Format::eR32G32B32A32Uint;
    }
}

// A 2D array with a mip chain for thin modes, a volume for thick ones.
ImageInfo TiledInfo(TileMode mode, u32 bits) {
    ImageInfo info;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.num_bits = bits;
    info.pixel_format = FormatOf(bits);
    info.props.is_tiled = 1;
    info.guest_address = 0x10000000;
    // Thick modes group several slices into one micro tile; a depth of twice the thickness gives
    // two such layers, for example 8 slices at thickness 4.
    const u32 thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    if (thickness > 1) {
        info.type = AmdGpu::ImageType::Color3D;
        info.props.is_volume = 1;
        info.size = {40, 24, 2 * thickness};
        info.resources = {2, 1};
    } else {
        // 72 x 40 with 3 levels and 2 layers. Neither side is a power of two, so the smaller
        // levels are likely to carry padding, which the checks then have to tell from texels.
        info.size = {72, 40, 1};
        info.resources = {3, 2};
    }
    // Later levels of 12-byte elements start at offsets no copy region can name.
    if (bits == 96) {
        info.resources.levels = 1;
    }
    info.pitch = info.size.width;
    // The level layout and guest size are derived from the fields above, so this comes last. A
    // caller that changes size, pitch or resources has to call it again.
    info.UpdateSize();
    return info;
}

// Elements here are 4 x 4 blocks of 8 bytes. Five levels run 16, 8, 4, 2, 1 texels wide, so the
// last three occupy one block each.
ImageInfo BlockInfo(TileMode mode) {
    ImageInfo info = TiledInfo(mode, 64);
    info.pixel_format = vk::Format::eBc1RgbaUnormBlock;
    info.props.is_block = 1;
    info.size = {16, 16, 1};
    info.pitch = 16;
    info.resources = {5, 1};
    info.UpdateSize();
    return info;
}

// What the texture cache uploads a refreshed image from: one region per level, rows of the
// level's pitch, offsets relative to the linear data.
std::vector<vk::BufferImageCopy> LevelRegions(const ImageInfo& info) {
    std::vector<vk::BufferImageCopy> regions;
    for (u32 level = 0; level < info.resources.levels; ++level) {
        const VideoCore::MipInfo& mip = info.mips_layout[level];
        regions.push_back({
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, level, 0,
                                 info.resources.layers},
            .imageExtent = {std::min(std::max(info.size.width >> level, 1u), mip.pitch),
                            std::min(std::max(info.size.height >> level, 1u), mip.height),
                            info.props.is_volume ? std::max(info.size.depth >> level, 1u) : 1},
        });
    }
    return regions;
}

// Whether linear element i is a texel of the image (not row, level or slice padding).
bool IsTexel(const ImageInfo& info, const Reference& reference, u64 i) {
    u32 level, x, y, slice;
    // Locate turns the linear index into level, x, y and slice, and reports failure for an index
    // that belongs to no level.
    if (!reference.Locate(i, level, x, y, slice)) {
        return false;
    }
    // Coordinates count elements, so block-compressed sizes are divided by 4. The outer maximum
    // keeps the tail of the chain alive: a 2-texel level gives 2 >> 2 = 0, yet it still holds one
    // block.
    const u32 shift = info.props.is_block ? 2 : 0;
    const u32 width = std::max(std::max(info.size.width >> level, 1u) >> shift, 1u);
    const u32 height = std::max(std::max(info.size.height >> level, 1u) >> shift, 1u);
    const u32 slices =
        info.props.is_volume ? std::max(info.size.depth >> level, 1u) : info.resources.layers;
    return x < width && y < height && slice < slices;
}

std::string Describe(const ImageInfo& info) {
    return fmt::format("{} ({}) {} bits, {} bytes", AmdGpu::NameOf(info.tile_mode),
                       static_cast<u32>(info.tile_mode), info.num_bits, info.guest_size);
}

// Shares one device between tests but gives each its own scheduler, runtime and tile manager.
// Members are destroyed in reverse order, so images go before the tile manager, runtime and
// scheduler declared above them.
struct Tiling : testing::Test {
    void TearDown() override {
        // Barriers still waiting are recorded first, then the device is drained, so that no work
        // is pending when the members are destroyed.
        runtime.FlushBarriers();
        scheduler.Finish();
    }

    // Detiles tiled (the surface's guest bytes) and checks every element against the
    // reference; returns the linear bytes.
    Bytes CheckDetile(const ImageInfo& info, const Bytes& tiled) {
        const auto source = TransferTest::SourceBuffer(instance, tiled);
        const auto [buffer, offset] = tiles.DetileImage(source.get(), 0, info);
        // A fatal assertion cannot be used in a function that returns a value, so the null case is
        // reported and then left by hand with an empty result.
        EXPECT_NE(buffer, nullptr);
        if (!buffer) {
            return {};
        }
        const Bytes linear = TransferTest::ReadBuffer(runtime, *buffer, offset, info.guest_size);
        const Reference reference{info};
        const u32 bytes = info.num_bits / 8;
        u64 checked = 0;
        u64 wrong = 0;
        for (u64 i = 0; i < info.guest_size / bytes; ++i) {
            // Elements without a tiled counterpart, such as padding, have no defined contents and
            // are left out.
            const auto element = reference.TiledElement(i);
            if (!element) {
                continue;
            }
            ++checked;
            // The mismatch count is raised by the condition itself, so wrong covers all of them
            // while only the first is printed.
            if (!std::equal(linear.begin() + i * bytes, linear.begin() + (i + 1) * bytes,
                            tiled.begin() + *element * bytes) &&
                wrong++ == 0) {
                ADD_FAILURE() << "detiled element " << i << " is not tiled element " << *element;
            }
        }
        EXPECT_EQ(wrong, 0u);
        // Guards against a pass in which the reference mapped nothing and no element was compared.
        EXPECT_GT(checked, 0u);
        return linear;
    }

    // Uploads the linear bytes to an image, tiles it into a buffer of other bytes and checks
    // that every texel lands on its guest element.
    void CheckTile(const ImageInfo& info, const Bytes& linear, const Bytes& tiled) {
        // The image is kept in the fixture and not in a local, so it outlives the commands
        // recorded against it; the caller or the fixture's end removes it.
        images.emplace_back(instance, runtime, views, info);
        VideoCore::Image& image = images.back();
        // With no host image there is nothing to tile, and the check ends without a failure.
        if (!image.HasImage()) {
            return;
        }
        // Not const, because TileImage takes the regions by reference and may move their buffer
        // offsets, as the linear test below shows.
        auto regions = LevelRegions(info);
        const auto source = TransferTest::SourceBuffer(instance, linear);
        runtime.UploadImage(&image, source.get(), regions);
        // Filled with a different pattern, so an element the pass failed to write shows up as a
        // mismatch and does not pass on leftover zeros or guest bytes.
        const auto destination =
            TransferTest::SourceBuffer(instance, TransferTest::Pattern(info.guest_size, 99));
        tiles.TileImage(image, regions, *destination, 0);
        const Bytes out = TransferTest::ReadBuffer(runtime, *destination, 0, info.guest_size);
        const Reference reference{info};
        const u32 bytes = info.num_bits / 8;
        // Byte addresses of 12-byte elements are not all multiples of 12: two elements can
        // round down to one index, and which write lands there is not defined.
        std::vector<u8> writers(info.guest_size / bytes);
        // Counts how many linear elements claim each tiled one. The count stops at 2, since only
        // "more than one" matters and a byte that kept growing would wrap.
        for (u64 i = 0; i < writers.size(); ++i) {
            if (const auto element = reference.TiledElement(i)) {
                writers[*element] = std::min(writers[*element] + 1, 2);
            }
        }
        u64 wrong = 0;
        for (u64 i = 0; i < info.guest_size / bytes; ++i) {
            const auto element = reference.TiledElement(i);
            // Padding is skipped because the image never held it, so its original bytes cannot
            // come back.
            if (!element || !IsTexel(info, reference, i) || writers[*element] > 1) {
                continue;
            }
            // The tiled position is checked against the guest bytes at the same position, which
            // makes the original surface the expected result of the round trip.
            const auto at = static_cast<std::ptrdiff_t>(*element * bytes);
            if (!std::equal(out.begin() + at, out.begin() + at + bytes, tiled.begin() + at) &&
                wrong++ == 0) {
                ADD_FAILURE() << "texel " << i << " did not land on tiled element " << *element;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    const Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{VulkanTest::Device(), true};
    Vulkan::Runtime runtime{VulkanTest::Device(), scheduler};
    VideoCore::StreamBuffer stream{VulkanTest::Device(), scheduler, VideoCore::MemoryType::Stream,
                                   16 * MiB};
    TileManager tiles{VulkanTest::Device(), scheduler, runtime, stream};
    Common::SlotVector<VideoCore::ImageView> views{64};
    // A deque leaves existing elements in place when one is appended, so references to earlier
    // images stay valid.
    std::deque<VideoCore::Image> images;
};

// Every tiled mode and element size, a mip chain with slices, against the reference; tiling the
// detiled bytes gives every texel's guest bytes back.
TEST_F(Tiling, EveryTiledModeMatchesTheReference) {
    for (u32 mode = 0; mode <= 26; ++mode) {
        if (mode == static_cast<u32>(TileMode::DisplayLinearAligned)) {
            continue;
        }
        for (const u32 bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
            const ImageInfo info = TiledInfo(static_cast<TileMode>(mode), bits);
            SCOPED_TRACE(Describe(info));
            ASSERT_GT(info.guest_size, 0u);
            // Bits never exceed 128, so a step of 131 per mode gives every combination its own
            // seed.
            const Bytes tiled = TransferTest::Pattern(info.guest_size, mode * 131 + bits);
            const Bytes linear = CheckDetile(info, tiled);
            // Failures inside the helpers do not end the test, so the loop stops itself; one
            // broken mode would otherwise repeat its errors through the rest.
            if (HasFailure()) {
                return;
            }
            CheckTile(info, linear, tiled);
            if (HasFailure()) {
                return;
            }
            images.clear();
            scheduler.Finish();
        }
    }
}

// A surface that ends inside a workgroup: the elements of the last, partial group are detiled.
TEST_F(Tiling, TrailingElementsOfAPartialGroupAreDetiled) {
    // One level of 72 x 8 four-byte elements makes 576 elements. Cutting 32 leaves 544, and at 64
    // elements a group that takes 8 full groups and a half one.
    ImageInfo info = TiledInfo(TileMode::Thin1DThin, 32);
    info.size = {72, 8, 1};
    info.pitch = 72;
    info.resources = {1, 1};
    info.UpdateSize();
    ASSERT_EQ(info.guest_size, 72u * 8 * 4);
    info.guest_size -= 32 * 4; // 544 elements: 8.5 groups
    // The level's own size has to shrink together with the total, or the two would disagree about
    // where the data ends.
    info.mips_layout[0].size = info.guest_size;
    ASSERT_EQ(TileManager::GroupCount(info), 9u);
    const Bytes tiled = TransferTest::Pattern(info.guest_size, 5);
    const Bytes linear = CheckDetile(info, tiled);
    // Row 7 from x = 8 on lies in the partial group and in tiles 1 to 4, inside the surface.
    const Reference reference{info};
    // Row 7 starts at element 504, so x = 8 is element 512, the first of group 8, and the loop
    // ends with 543, the last of the surface. CheckDetile silently skips unmapped elements; this
    // proves that these were compared.
    for (u64 i = 7 * 72 + 8; i < 7 * 72 + 40; ++i) {
        ASSERT_TRUE(reference.TiledElement(i).has_value()) << i;
    }
}

TEST_F(Tiling, BlockCompressedChainDownToOneBlock) {
    for (const TileMode mode : {TileMode::Thin1DThin, TileMode::Thin2DThin}) {
        const ImageInfo info = BlockInfo(mode);
        SCOPED_TRACE(Describe(info));
        const Bytes tiled = TransferTest::Pattern(info.guest_size, 7);
        // Random bytes serve as blocks because the copies move compressed data without decoding
        // it.
        CheckTile(info, CheckDetile(info, tiled), tiled);
    }
}

TEST_F(Tiling, LinearSurfacesPassThrough) {
    for (const TileMode mode : {TileMode::DisplayLinearAligned, TileMode::DisplayLinearGeneral}) {
        ImageInfo info = TiledInfo(mode, 32);
        info.props.is_tiled = 0;
        // With no padding the linear data and the image's texels coincide, which allows the whole
        // buffer to be compared at the end.
        info.size = {64, 40, 1}; // rows without padding
        info.pitch = 64;
        info.resources = {1, 1};
        info.UpdateSize();
        const Bytes data = TransferTest::Pattern(info.guest_size, 3);
        const auto source = TransferTest::SourceBuffer(instance, data);
        // The same buffer and the same offset must come back, which shows that no pass ran and
        // nothing was copied.
        const auto [buffer, offset] = tiles.DetileImage(source.get(), 0x40, info);
        EXPECT_EQ(buffer, source.get());
        EXPECT_EQ(offset, 0x40u);

        // Tiling a linear surface is a download at the offset.
        images.emplace_back(instance, runtime, views, info);
        auto regions = LevelRegions(info);
        runtime.UploadImage(&images.back(), source.get(), regions);
        Bytes padded(info.guest_size + 0x100, 0);
        const auto destination = TransferTest::SourceBuffer(instance, padded);
        tiles.TileImage(images.back(), regions, *destination, 0x100);
        // The region started at 0 and was moved in place by the destination offset, so a caller
        // that reuses its regions has to expect the shift.
        EXPECT_EQ(regions[0].bufferOffset, 0x100u);
        const Bytes out = TransferTest::ReadBuffer(runtime, *destination, 0x100, info.guest_size);
        EXPECT_EQ(out, data);
    }
    // Neither direction may build a compute pipeline for a plain linear surface.
    EXPECT_EQ(tiles.PipelineCount(), 0u);
}

// The word with its fields (widths from bit 0 up) laid from bit 31 down.
u32 ReverseFields(u32 word, std::initializer_list<u32> widths) {
    // Reads fields upward from bit 0 and writes them downward from bit 31, keeping the bit order
    // inside each field. With widths 10, 11, 11 the word 0x3FF becomes 0xFFC00000. The widths must
    // not add up to more than 32.
    u32 out = 0;
    u32 from = 0;
    u32 to = 32;
    for (const u32 width : widths) {
        to -= width;
        out |= ((word >> from) & ((1u << width) - 1)) << to;
        from += width;
    }
    return out;
}

// 11_11_10 and 10_10_10_2 surfaces, tiled or linear, reach the host with their fields reversed
// and go back to the guest as they were.
TEST_F(Tiling, ReversedFieldsAreReversedBothWays) {
    for (const u8 format : {u8{7}, u8{8}}) {
        for (const TileMode mode : {TileMode::Thin1DThin, TileMode::Thin2DThin,
                                    TileMode::DisplayLinearAligned,
                                    TileMode::DisplayLinearGeneral}) {
            const bool is_linear = !TileManager::IsTiled(TiledInfo(mode, 32));
            ImageInfo plain = TiledInfo(mode, 32);
            if (is_linear) {
                plain.props.is_tiled = 0;
                plain.size = {64, 40, 1};
                plain.pitch = 64;
                plain.resources = {1, 1};
                plain.UpdateSize();
            }
            ImageInfo reversed = plain;
            reversed.reversed_fields = format;
            SCOPED_TRACE(fmt::format("format {} {}", format, Describe(reversed)));
            // Reversed fields need a compute pass even when the surface is linear.
            ASSERT_TRUE(TileManager::NeedsPass(reversed));
            const Bytes tiled = TransferTest::Pattern(plain.guest_size, format * 7 + 1);
            const auto source = TransferTest::SourceBuffer(instance, tiled);
            // The same surface without reversal supplies the expected element order, so any
            // difference from the second result comes from the field reversal.
            const auto [plain_buffer, plain_offset] = tiles.DetileImage(source.get(), 0, plain);
            const Bytes expected =
                TransferTest::ReadBuffer(runtime, *plain_buffer, plain_offset, plain.guest_size);
            const auto [buffer, offset] = tiles.DetileImage(source.get(), 0, reversed);
            ASSERT_NE(buffer, nullptr);
            // Returning the source itself would mean that the fields were left as the guest stored
            // them.
            ASSERT_NE(buffer, source.get());
            const Bytes linear = TransferTest::ReadBuffer(runtime, *buffer, offset,
                                                          reversed.guest_size);
            const Reference reference{plain};
            u64 wrong = 0;
            for (u64 i = 0; i < plain.guest_size / 4; ++i) {
                // Linear surfaces have no tiled mapping to consult and, being unpadded here, are
                // compared in full.
                if (!is_linear && !reference.TiledElement(i)) {
                    continue;
                }
                u32 word = 0;
                u32 got = 0;
                std::memcpy(&word, expected.data() + i * 4, 4);
                std::memcpy(&got, linear.data() + i * 4, 4);
                // Widths are listed from bit 0 up: 10, 11, 11 for 11_11_10 and 2, 10, 10, 10 for
                // 10_10_10_2.
                const u32 want = format == 7 ? ReverseFields(word, {10, 11, 11})
                                             : ReverseFields(word, {2, 10, 10, 10});
                if (got != want && wrong++ == 0) {
                    ADD_FAILURE() << fmt::format("element {}: {:#010x}, not {:#010x}", i, got,
                                                 want);
                }
            }
            EXPECT_EQ(wrong, 0u);
            // Starts from the reversed linear data and expects the original guest bytes, so tiling
            // has to undo the reversal.
            CheckTile(reversed, linear, tiled);
            images.clear();
            scheduler.Finish();
        }
    }
}

TEST_F(Tiling, PipelinesAreKeptPerKey) {
    const ImageInfo info = TiledInfo(TileMode::Thin2DThin, 32);
    const vk::Pipeline detiler = tiles.GetTilingPipeline(info, false);
    const vk::Pipeline tiler = tiles.GetTilingPipeline(info, true);
    // Direction is part of the key, so detiling and tiling the same surface give two pipelines,
    // and the repeated request below adds no third.
    EXPECT_NE(detiler, tiler);
    EXPECT_EQ(tiles.GetTilingPipeline(info, false), detiler);
    EXPECT_EQ(tiles.PipelineCount(), 2u);
}

// Below 8 bits per element no macro-tile row exists: the surface is refused, not detiled.
TEST_F(Tiling, SurfaceWithoutMacroTileModeIsRefused) {
    ImageInfo info = TiledInfo(TileMode::Thin2DThin, 32);
    // Changed after the size was computed, so the buffer keeps a valid nonzero size and the
    // element width is the sole reason to refuse.
    info.num_bits = 4;
    const auto source = TransferTest::SourceBuffer(instance, Bytes(info.guest_size, 0));
    // Both streams are captured, so the check does not depend on which of them the message is
    // written to.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto [buffer, offset] = tiles.DetileImage(source.get(), 0, info);
    const std::string out =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(buffer, nullptr);
    EXPECT_NE(out.find("has no macro-tile mode"), std::string::npos) << out;
    EXPECT_EQ(tiles.PipelineCount(), 0u);
}

TEST(TilingInfo, LevelsAndGroups) {
    ImageInfo info = BlockInfo(TileMode::Thin1DThin);
    // A pitch of one texel would divide to 0 blocks; the expectations below hold it at 1.
    info.mips_layout[4].pitch = 1;
    info.mips_layout[4].height = 1;
    const VideoCore::TilingInfo block = TileManager::MakeTilingInfo(info, 5);
    EXPECT_EQ(block.num_mips, 5u);
    EXPECT_EQ(block.num_slices, 1u);
    EXPECT_EQ(block.mips[0].pitch, info.mips_layout[0].pitch / 4);
    EXPECT_EQ(block.mips[4].pitch, 1u);
    EXPECT_EQ(block.mips[4].height, 1u);
    // Entries past the last level in use stay zero.
    EXPECT_EQ(block.mips[5].size, 0u);
    // The second argument limits the number of levels, even though the image has five.
    EXPECT_EQ(TileManager::MakeTilingInfo(info, 2).num_mips, 2u);

    ImageInfo volume = TiledInfo(TileMode::Thick2DThick, 32);
    volume.bank_swizzle = 3;
    const VideoCore::TilingInfo thick = TileManager::MakeTilingInfo(volume, 2);
    // Depth is 2 times a thickness of 4, and a volume reports its depth where an array would
    // report its layers.
    EXPECT_EQ(thick.num_slices, 8u);
    EXPECT_EQ(thick.bank_swizzle, 3u);

    struct Case {
        u32 guest_size;
        u32 bits;
        u32 groups;
    };
    // A group covers 64 elements and the count rounds up: 256 bytes of 4-byte elements fill one
    // group, 260 bytes hold 65 elements and need two. For 12-byte elements the same step lies
    // between 768 and 780 bytes.
    for (const Case& c : {Case{256, 32, 1}, Case{260, 32, 2}, Case{768, 96, 1},
                          Case{780, 96, 2}, Case{4096, 8, 64}}) {
        info.guest_size = c.guest_size;
        info.num_bits = c.bits;
        EXPECT_EQ(TileManager::GroupCount(info), c.groups) << c.guest_size << " " << c.bits;
    }
}

} // namespace
