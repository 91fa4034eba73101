/*
 * Tests the parts around render target setup without a device: the byte keys made from registers,
 * the tables that remember lookups by those keys, the render area limit, the census text and the
 * GPU lag histogram. A key is answered first from the slot of its position, then from a memo
 * shared by all positions, and only then by a real lookup. Both levels depend on the cache's
 * registration generation. Fakes that count their calls stand in for the texture cache and the
 * semaphore, so a test can see which level answered.
 */
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/draw/vk_pass_diag.h"
#include "video_core/renderer_vulkan/draw/vk_render_targets.h"

namespace {

using Vulkan::TargetKey;
using Vulkan::TargetTables;
using VideoCore::ImageId;
using ImageDesc = VideoCore::TextureCache::ImageDesc;

// Reads the key's 32-bit word at index; memcpy avoids any demand on the alignment of the byte
// array.
u32 Word(const TargetKey& key, u32 index) {
    u32 word;
    std::memcpy(&word, key.bytes.data() + index * 4, sizeof(word));
    return word;
}

TEST(TargetKey, ColorKeyIsTheBufferBlockBetweenTagAndExtent) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    // Buffer 2 starts at 0xA318 + 30 = 0xA336. Every register gets a value of its own, so a wrong
    // order or offset shows up.
    for (u32 r = 0; r < 15; ++r) {
        (*regs)[0xA318 + 2 * 15 + r] = 0x100 + r;
    }
    (*regs)[0xA318 + 3 * 15] = 0xDEAD; // the next buffer's block is not part of it
    // The extent packs the height above the width: 0x0438 is 1080 and 0x0780 is 1920.
    const TargetKey key = Vulkan::MakeColorTargetKey(*regs, 2, 0x04380780);
    ASSERT_EQ(key.length, TargetKey::ColorLength);
    EXPECT_EQ(Word(key, 0), 1u);
    for (u32 r = 0; r < 15; ++r) {
        EXPECT_EQ(Word(key, 1 + r), 0x100 + r);
    }
    EXPECT_EQ(Word(key, 16), 0x04380780u);
    // The unused tail has to be zero, so that equal targets give equal bytes over the whole array.
    for (u32 i = key.length; i < key.bytes.size(); ++i) {
        ASSERT_EQ(key.bytes[i], 0) << i;
    }
}

TEST(TargetKey, DepthKeyCarriesTheHtileAddressAsTwoWords) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    for (u32 r = 0; r < 8; ++r) {
        (*regs)[0xA010 + r] = 0x10 + r;
    }
    (*regs)[0xA002] = 0x22;       // DB_DEPTH_VIEW
    (*regs)[0xA200] = 0x33;       // DB_DEPTH_CONTROL
    (*regs)[0xA005] = 0xAB000001; // DB_HTILE_DATA_BASE: the address needs 40 bits
    // The register counts in units of 256 bytes, so 0xAB000001 stands for the address
    // 0xAB00000100. Word 11 holds its low half, 0x00000100, and word 12 the rest, 0xAB. The tag 2
    // keeps depth keys apart from colour keys, which carry 1.
    const TargetKey key = Vulkan::MakeDepthTargetKey(*regs, 7);
    ASSERT_EQ(key.length, TargetKey::DepthLength);
    EXPECT_EQ(Word(key, 0), 2u);
    for (u32 r = 0; r < 8; ++r) {
        EXPECT_EQ(Word(key, 1 + r), 0x10 + r);
    }
    EXPECT_EQ(Word(key, 9), 0x22u);
    EXPECT_EQ(Word(key, 10), 0x33u);
    EXPECT_EQ(Word(key, 11), 0x00000100u);
    EXPECT_EQ(Word(key, 12), 0xABu);
    EXPECT_EQ(Word(key, 13), 7u);
}

// The texture cache as the tables see it: a registry generation and a lookup that counts.
struct FakeCache {
    u64 generation = 5;
    u32 finds = 0;
    u32 touches = 0;
    // Every find hands out a new id, so getting the same id twice proves that the second answer
    // was remembered.
    u32 next_image = 10;
    bool register_during_find = false;

    u64 RegistrationGeneration() const {
        return generation;
    }
    void TouchImage(ImageId) {
        ++touches;
    }
    ImageId Find(ImageDesc& desc) {
        ++finds;
        EXPECT_EQ(desc.info.guest_address, 0x1000u) << "found before the description was built";
        // Imitates an image being registered while the lookup is still running.
        if (register_during_find) {
            ++generation;
        }
        return ImageId{next_image++};
    }
};

class TargetMemo : public testing::Test {
protected:
    // Like the rasterizer's targets, each position keeps the description it was last given.
    ImageId Lookup(u32 position, const TargetKey& key, bool memo_off = false) {
        ImageDesc& desc = descs[position];
        const ImageId id = tables->Lookup(
            position, key, desc, memo_off, cache,
            [](ImageDesc& d) { d.info.guest_address = 0x1000; },
            [this](ImageDesc& d) { return cache.Find(d); });
        // This must hold for remembered answers too, including a position whose own description
        // has not been filled before.
        EXPECT_EQ(desc.info.guest_address, 0x1000u) << "no description for the target";
        return id;
    }

    static TargetKey Key(u32 base) {
        auto regs = std::make_unique<AmdGpu::Regs>();
        (*regs)[0xA318] = base;
        return Vulkan::MakeColorTargetKey(*regs, 0, 0);
    }

    std::unique_ptr<TargetTables> tables = std::make_unique<TargetTables>();
    std::array<ImageDesc, 9> descs{};
    FakeCache cache;
};

TEST_F(TargetMemo, RepeatedDrawFindsItsTargetsWithoutALookup) {
    const ImageId first = Lookup(0, Key(0x100));
    const ImageId again = Lookup(0, Key(0x100));
    EXPECT_EQ(cache.finds, 1u);
    EXPECT_EQ(first, again);
    EXPECT_EQ(cache.touches, 1u) << "a slot hit stamps the image's use";

    // Another position with the same registers is answered by the shared memo.
    EXPECT_EQ(Lookup(3, Key(0x100)), first);
    EXPECT_EQ(cache.finds, 1u);

    // A different target at the position is looked up; going back hits the memo.
    const ImageId other = Lookup(0, Key(0x200));
    EXPECT_NE(other, first);
    // Slot 0 now holds the key 0x200, so this answer comes from the shared memo and the count of
    // finds stays at 2.
    EXPECT_EQ(Lookup(0, Key(0x100)), first);
    EXPECT_EQ(cache.finds, 2u);
}

TEST_F(TargetMemo, RegistrationInBetweenMissesBothLevels) {
    Lookup(0, Key(0x100));
    // An answer is valid only for the generation it was found in, so this makes both the slot and
    // the memo entry stale.
    ++cache.generation;
    Lookup(0, Key(0x100));
    EXPECT_EQ(cache.finds, 2u);
    Lookup(0, Key(0x100));
    EXPECT_EQ(cache.finds, 2u) << "the new lookup is remembered again";
}

TEST_F(TargetMemo, LookupDuringWhichTheImagesChangedIsNotRemembered) {
    cache.register_during_find = true;
    Lookup(0, Key(0x100));
    cache.register_during_find = false;
    // The generation went from 5 to 6 during the first find, so nothing may be kept from it. This
    // position has to look up again, and that result is remembered.
    Lookup(1, Key(0x100));
    EXPECT_EQ(cache.finds, 2u);
    // Slot 0 is still without an answer, but the memo has the one found for position 1.
    Lookup(0, Key(0x100));
    EXPECT_EQ(cache.finds, 2u);
}

TEST_F(TargetMemo, SwitchedOffAlwaysLooksUp) {
    Lookup(0, Key(0x100), true);
    Lookup(0, Key(0x100), true);
    EXPECT_EQ(cache.finds, 2u);
}

TEST_F(TargetMemo, InvalidatedSlotFallsBackToTheMemo) {
    const ImageId first = Lookup(4, Key(0x100));
    // Drops the slot of this position only; the shared memo keeps its entry, so no new find is
    // needed.
    tables->Invalidate(4);
    EXPECT_EQ(Lookup(4, Key(0x100)), first);
    EXPECT_EQ(cache.finds, 1u);
}

TEST(RenderArea, DeviceLimitHeldIn16Bits) {
    struct Case {
        u32 device_max;
        u16 area;
    };
    // Larger limits are clamped rather than cut to 16 bits, which would turn 65536 into 0 and
    // 0x12345 into 0x2345.
    const Case cases[] = {{16384, 16384}, {65535, 65535}, {65536, 65535}, {0x12345, 65535}};
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::RenderAreaLimit(c.device_max), c.area) << c.device_max;
    }
}

TEST(PassCensus, Lines) {
    using Vulkan::PassCensus::State;
    struct Case {
        State state;
        std::string line;
    };
    State depth_pass;
    depth_pass.color_samples = {4, 4};
    depth_pass.depth_samples = 4;
    depth_pass.raster_samples = 4;
    depth_pass.sample_mode = 1;
    depth_pass.sample_shading = 1;
    depth_pass.stencil_test = 1;
    depth_pass.stencil_write = 1;
    depth_pass.depth_clear = 1;
    depth_pass.depth_layout = "DepthStencilAttachmentOptimal";
    depth_pass.area_width = 960;
    depth_pass.area_height = 540;
    depth_pass.depth_width = 1920;
    depth_pass.depth_height = 1080;
    // With the depth extent equal to the area, the line leaves out the part in brackets.
    State same_extent = depth_pass;
    same_extent.depth_width = 960;
    same_extent.depth_height = 540;
    State empty;
    empty.area_width = 16384;
    empty.area_height = 16384;
    empty.feedback = 1;
    // A sample mode without a name is printed as a question mark.
    empty.sample_mode = 7;
    const Case cases[] = {
        {depth_pass, "state samples c4,4 d4 r4 mixed-amd shading 1 | stencil t1 w1 c0 | zclear "
                     "register | ds DepthStencilAttachmentOptimal | fb 0 | area 960x540 (depth "
                     "1920x1080)"},
        {same_extent, "state samples c4,4 d4 r4 mixed-amd shading 1 | stencil t1 w1 c0 | zclear "
                      "register | ds DepthStencilAttachmentOptimal | fb 0 | area 960x540"},
        {empty, "state samples c0 d0 r0 ? shading 0 | stencil t0 w0 c0 | zclear none | ds - | fb "
                "1 | area 16384x16384"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PassCensus::Format(c.state), c.line);
    }
}

// A GPU that has finished everything up to `done`; the device is asked only through Refresh.
struct FakeSemaphore {
    // The cached tick may trail done, and it catches up only when Refresh is called.
    u64 known = 0;
    u64 done = 0;
    u32 refreshes = 0;

    u64 KnownGpuTick() const {
        return known;
    }
    void Refresh() {
        ++refreshes;
        known = done;
    }
};

TEST(FrameLag, CountsUnfinishedRecentFramesAndReportsEvery600) {
    Vulkan::FrameLag lag;
    FakeSemaphore gpu;
    // Frames 1-3 start at ticks 10, 20, 30. At frame 3 the GPU has finished tick 10 only:
    // the frame begun at 20 is one frame old, so the lag is 1.
    EXPECT_EQ(lag.Note(1, 10, gpu), "");
    gpu.done = 10;
    EXPECT_EQ(lag.Note(2, 20, gpu), "");
    EXPECT_EQ(lag.Note(3, 30, gpu), "");
    EXPECT_EQ(lag.Histogram()[0], 2u);
    EXPECT_EQ(lag.Histogram()[1], 1u);

    // Nothing finishes any more: the lag grows to the window of 15 frames.
    for (u64 n = 4; n <= 30; ++n) {
        // Frame 2 is now the oldest unfinished one, so frame n lags by n - 2: 2 at frame 4 and 14
        // at frame 16. From frame 17 on it stays at 15, which makes 14 entries by frame 30.
        lag.Note(n, n * 10, gpu);
    }
    EXPECT_EQ(lag.Histogram()[15], 30u - 17u + 1u);

    // Everything finished: a cached tick above them all asks the device nothing.
    gpu.known = gpu.done = 1000;
    const u32 refreshes = gpu.refreshes;
    lag.Note(31, 310, gpu);
    EXPECT_EQ(gpu.refreshes, refreshes);

    std::string report;
    for (u64 n = 32; n <= 600; ++n) {
        // Ticks above 1000 would count as unfinished, so later frames pass 0 and the lag stays at
        // 0. Frames 31 to 600 add 570 to the two zeros from the start, which gives the 572 in the
        // report.
        report = lag.Note(n, n * 10 > 1000 ? 0 : n * 10, gpu);
    }
    EXPECT_EQ(report, "GPU lag at frame start (frames not finished: count): 0:572 1:1 2:1 3:1 "
                      "4:1 5:1 6:1 7:1 8:1 9:1 10:1 11:1 12:1 13:1 14:1 15:14\n");
    // The report starts a new period, so the counts must be back at zero.
    for (const u64 count : lag.Histogram()) {
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(lag.Note(601, 0, gpu), "");
}

} // namespace
