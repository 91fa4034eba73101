/*
 * Clears or fills images on the command thread, has the rasterizer process its download set, and
 * then compares guest memory byte for byte with what the images should hold. The first tests
 * expect the bytes to be in place once ProcessDownloadImages has returned. The deferred tests
 * switch on a mode in which that call leaves images queued, so their bytes arrive later, through a
 * guest read that faults or through a wait forced by the queue's budget. GPU work goes through
 * OnCommandThread, while the checks run on the test's own thread, which acts as a guest thread.
 */
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"
#include "video_core/page_manager.h"

namespace RasterizerTest {
namespace {

using VideoCore::ImageId;
using VideoCore::TextureCache;

class Readback : public RasterizerFixture {
protected:
    // A render target of 32-bit texels cleared to value on the GPU; it joins the download set.
    ImageId ClearedTarget(VAddr address, u32 width, u32 height, u32 value) {
        const VideoCore::ImageInfo info =
            LinearInfo(address, width, height, vk::Format::eR8G8B8A8Uint, 32);
        const ImageId id = Lookup(info, TextureCache::BindingType::RenderTarget);
        OnCommandThread([&] {
            TextureCache::ImageDesc desc{};
            desc.info = info;
            desc.view_info.format = info.pixel_format;
            desc.type = TextureCache::BindingType::RenderTarget;
            textures->FindRenderTarget(id, desc);
            vk::ClearValue clear{};
            // The format is unsigned integer, so the clear takes one raw value per channel, lowest
            // byte first: 0x44332211 gives R 0x11, G 0x22, B 0x33 and A 0x44. In memory that is 11
            // 22 33 44, the same bytes that Texels copies from the little-endian word.
            clear.color.uint32 = std::array<u32, 4>{value & 0xFF, (value >> 8) & 0xFF,
                                                    (value >> 16) & 0xFF, value >> 24};
            runtime.ClearImage(&textures->GetImage(id), {}, clear);
        });
        return id;
    }
    static std::vector<u8> Texels(u32 count, u32 value) {
        std::vector<u8> bytes(count * 4);
        for (u32 i = 0; i < count; ++i) {
            std::memcpy(bytes.data() + i * 4, &value, 4);
        }
        return bytes;
    }
};

TEST_F(Readback, ClearedTargetReachesGuestMemory) {
    const VAddr at = base + 0x100000;
    std::memset(reinterpret_cast<void*>(at), 0, 64 * 16 * 4);
    ClearedTarget(at, 64, 16, 0x44332211);
    // The clear alone must leave guest memory untouched; otherwise the last check could not show
    // that the download is what wrote the bytes.
    EXPECT_EQ(Guest(at, 64 * 16 * 4), std::vector<u8>(64 * 16 * 4, 0));
    OnCommandThread([&] { rasterizer->ProcessDownloadImages(); });
    EXPECT_EQ(Guest(at, 64 * 16 * 4), Texels(64 * 16, 0x44332211));
}

// The tiled bytes go back in their own layout: a round trip through the image gives the guest
// bytes it was made from.
TEST_F(Readback, TiledStorageImageIsWrittenBackTiled) {
    const VAddr at = base + 0x200000;
    VideoCore::ImageInfo info = LinearInfo(at, 8, 8, vk::Format::eR8G8B8A8Uint, 32);
    info.tile_mode = AmdGpu::TileMode::Thin1DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = 1;
    info.UpdateSize();
    // 8 x 8 texels of 4 bytes are 256 bytes, so the tiled layout has no padding at this size and
    // the literal 256 below covers the whole image.
    ASSERT_EQ(info.guest_size, 256u);
    Fill(at, 256, 5);
    const std::vector<u8> tiled = Guest(at, 256);
    const ImageId id = Lookup(info, TextureCache::BindingType::Storage);
    OnCommandThread([&] {
        TextureCache::ImageDesc desc{};
        desc.info = info;
        desc.view_info.format = info.pixel_format;
        desc.view_info.is_storage = true;
        desc.type = TextureCache::BindingType::Storage;
        textures->FindTexture(id, desc, nullptr);
        // The GPU has to be done with this work before the guest bytes that the image was made
        // from are wiped below.
        scheduler.Finish();
    });
    // Wiping the source means the final comparison can pass only if the download wrote the bytes
    // again.
    std::memset(reinterpret_cast<void*>(at), 0, 256);
    OnCommandThread([&] { rasterizer->ProcessDownloadImages(); });
    EXPECT_EQ(Guest(at, 256), tiled);
}

// A shader's stores reach every level and layer of a storage image; each goes back to its own
// place in guest memory, in the guest's layout.
TEST_F(Readback, EveryLevelOfAStorageImageReachesGuestMemory) {
    const VAddr at = base + 0x240000;
    VideoCore::ImageInfo info = LinearInfo(at, 16, 16, vk::Format::eR8G8B8A8Uint, 32);
    // Three levels and two layers. UpdateSize has to follow such a change before guest_size and
    // mips_layout are read.
    info.resources = {3, 2};
    info.UpdateSize();
    std::memset(reinterpret_cast<void*>(at), 0, info.guest_size);
    const ImageId id = Lookup(info, TextureCache::BindingType::Storage);
    // Gives the six subresources the bytes 1 to 6, for example 0x06060606 for level 2, layer 1. No
    // two are equal, so a swapped level or layer shows, and none is zero, so the wiped memory
    // cannot pass for a result.
    const auto value = [](u32 level, u32 layer) { return 0x01010101u * (level * 2 + layer + 1); };
    OnCommandThread([&] {
        TextureCache::ImageDesc desc{};
        desc.info = info;
        desc.view_info.format = info.pixel_format;
        desc.view_info.is_storage = true;
        desc.type = TextureCache::BindingType::Storage;
        textures->FindTexture(id, desc, nullptr);
        for (u32 level = 0; level < 3; ++level) {
            for (u32 layer = 0; layer < 2; ++layer) {
                vk::ClearValue clear{};
                const u32 v = value(level, layer);
                clear.color.uint32 = std::array<u32, 4>{v & 0xFF, (v >> 8) & 0xFF,
                                                        (v >> 16) & 0xFF, v >> 24};
                // The range covers one level and one layer, so each clear leaves the other five
                // subresources alone.
                runtime.ClearImage(&textures->GetImage(id), {{level, layer}, {1, 1}}, clear);
            }
        }
    });
    OnCommandThread([&] { rasterizer->ProcessDownloadImages(); });
    for (u32 level = 0; level < 3; ++level) {
        const VideoCore::MipInfo& mip = info.mips_layout[level];
        const u32 side = 16u >> level;
        const u32 layer_bytes = mip.pitch * mip.height * 4;
        // A level holds its layers one after the other, and the addresses below step by
        // layer_bytes, so this must hold before they mean anything.
        ASSERT_EQ(mip.size, layer_bytes * 2);
        for (u32 layer = 0; layer < 2; ++layer) {
            for (u32 row = 0; row < side; ++row) {
                SCOPED_TRACE(fmt::format("level {} layer {} row {}", level, layer, row));
                // Rows are pitch texels apart, but only the first side texels (16, 8 and 4 for the
                // three levels) belong to the image. Padding up to the pitch is not compared.
                EXPECT_EQ(Guest(at + mip.offset + layer * layer_bytes + row * mip.pitch * 4,
                                side * 4),
                          Texels(side, value(level, layer)));
            }
        }
    }
}

// A tiled storage image wider than 8 texels, with levels, goes back tiled: a round trip
// through the image gives the guest bytes it was made from.
TEST_F(Readback, TiledStorageImageLevelsAreWrittenBackTiled) {
    const VAddr at = base + 0x280000;
    VideoCore::ImageInfo info = LinearInfo(at, 32, 32, vk::Format::eR8G8B8A8Uint, 32);
    info.tile_mode = AmdGpu::TileMode::Thin1DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = 1;
    info.resources = {3, 1};
    info.UpdateSize();
    Fill(at, info.guest_size, 9);
    const std::vector<u8> tiled = Guest(at, info.guest_size);
    const ImageId id = Lookup(info, TextureCache::BindingType::Storage);
    OnCommandThread([&] {
        TextureCache::ImageDesc desc{};
        desc.info = info;
        desc.view_info.format = info.pixel_format;
        desc.view_info.is_storage = true;
        desc.type = TextureCache::BindingType::Storage;
        textures->FindTexture(id, desc, nullptr);
        scheduler.Finish();
    });
    std::memset(reinterpret_cast<void*>(at), 0, info.guest_size);
    OnCommandThread([&] { rasterizer->ProcessDownloadImages(); });
    // Levels are compared one by one through their own offset and size, so a failure names its
    // level and bytes lying between levels, if there are any, are not checked.
    for (u32 level = 0; level < 3; ++level) {
        SCOPED_TRACE(fmt::format("level {}", level));
        const VideoCore::MipInfo& mip = info.mips_layout[level];
        EXPECT_EQ(Guest(at + mip.offset, mip.size),
                  std::vector<u8>(tiled.begin() + mip.offset,
                                  tiled.begin() + mip.offset + mip.size));
    }
}

class DeferredReadback : public Readback {
protected:
    void SetUp() override {
        // The variable has to be set before the fixture creates its objects, and it is removed
        // right afterwards so that later tests in the same process start without it.
        setenv("VELMORA_DEFERRED_READBACK", "1", 1);
        Readback::SetUp();
        unsetenv("VELMORA_DEFERRED_READBACK");
        // Stops here if the texture cache did not take up the mode, since the tests below would
        // otherwise check the immediate path.
        ASSERT_TRUE(textures->DeferredReadback());
    }
};

TEST_F(DeferredReadback, GuestReadOfAPendingPageWaitsForTheCommandProcessor) {
    // 32 x 32 texels of 4 bytes are 4096 bytes, so the whole target lies in a single 4 KiB page
    // and one watcher is enough for it.
    const VAddr at = base + 0x300000;
    std::memset(reinterpret_cast<void*>(at), 0, 32 * 32 * 4);
    ClearedTarget(at, 32, 32, 0x0A0B0C0D);
    OnCommandThread([&] { rasterizer->ProcessDownloadImages(); });
    ASSERT_EQ(textures->Readbacks().entries.size(), 1u);
    // The queued image keeps a read watch on its page, and this watch is what makes the guest read
    // below fault.
    EXPECT_EQ(rasterizer->GetPageManager().GetPageState(at).read_watchers, 1u);

    // This thread is a guest thread: its read faults and the resolve runs on the command
    // processor, which waits for the GPU and writes the bytes before the read is retried.
    const u32 word = *reinterpret_cast<volatile u32*>(at + 0x804);
    // Offset 0x804 is texel 513, that is row 16, column 1: a read in the middle of the page has to
    // trigger the resolve just as one at its start would.
    EXPECT_EQ(word, 0x0A0B0C0Du);
    EXPECT_EQ(Guest(at, 32 * 32 * 4), Texels(32 * 32, 0x0A0B0C0D));
    // One resolve empties the queue, counts as one completion and drops the page's watch, so the
    // comparison above could read the rest of the page freely.
    EXPECT_TRUE(textures->Readbacks().entries.empty());
    EXPECT_EQ(textures->Readbacks().completed, 1u);
    EXPECT_EQ(rasterizer->GetPageManager().GetPageState(at).read_watchers, 0u);
}

TEST_F(DeferredReadback, The65thImageWaitsForTheBudget) {
    std::vector<ImageId> ids;
    // Each 8 x 8 image takes 256 bytes but starts on a page of its own, so no two images share a
    // read watch. Image i is cleared to four bytes of value i, and 64 is the highest, so the
    // product cannot overflow.
    for (u32 i = 0; i < 65; ++i) {
        ids.push_back(ClearedTarget(base + 0x400000 + i * 0x1000, 8, 8, 0x01010101 * i));
    }
    OnCommandThread([&] { rasterizer->ProcessDownloadImages(); });
    const VideoCore::ReadbackQueue& queue = textures->Readbacks();
    // The counters are read before guest memory is touched, because a guest read of a pending page
    // would itself complete an entry and change them. Of 65 images, 64 are written back by the one
    // wait and the last stays queued.
    EXPECT_EQ(queue.budget_waits, 1u);
    EXPECT_EQ(queue.completed, 64u);
    EXPECT_EQ(queue.entries.size(), 1u);
    EXPECT_EQ(Guest(base + 0x400000 + 63 * 0x1000, 8 * 8 * 4), Texels(64, 0x01010101 * 63));
    // One image is still pending here, so the rasterizer is finished on the command thread before
    // the fixture is torn down.
    OnCommandThread([&] { rasterizer->Finish(); });
}

} // namespace
} // namespace RasterizerTest
