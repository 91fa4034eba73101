/*
 * Runs the rasterizer's memory-side entry points (write faults, invalidation, fills, copies, GDS
 * reads) against real guest memory and a real device, and checks where the bytes end up. Fills,
 * copies and GDS reads go through OnCommandThread, which waits, so results captured by reference
 * can be read straight after it. Guest reads the CPU's view and Device the buffer cache's view; a
 * test picks the one that holds the current copy for the path it expects. The null-GPU switch
 * needs a process of its own, so it is covered by a death test.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace RasterizerTest {
namespace {

using VideoCore::ImageId;

// Inside this namespace the plain name Rasterizer means this fixture, so the class under test has
// to be written Vulkan::Rasterizer.
class Rasterizer : public RasterizerFixture {
protected:
    // Obtains the range as written and fills it on the GPU: the buffer cache then holds the
    // only current copy.
    void GpuFill(VAddr address, u32 size, u32 value) {
        OnCommandThread([&] {
            // The last argument true obtains the range as written, which makes later fills and
            // copies of it take the GPU path. The ASSERT below leaves only this lambda on failure,
            // so the calling test still runs on.
            const auto [buffer, at] = buffers->ObtainBuffer(address, size, true);
            ASSERT_NE(buffer, nullptr);
            runtime.FillBuffer(buffer, at, size, value);
        });
    }
    // Obtains the range as read, not written, so that looking at the bytes doesn't itself mark
    // them as GPU-modified. The buffer and offset are carried out of the command thread because
    // Read runs after that command has finished.
    std::vector<u8> Device(VAddr address, u32 size) {
        VideoCore::Buffer* buffer = nullptr;
        u64 at = 0;
        OnCommandThread([&] { std::tie(buffer, at) = buffers->ObtainBuffer(address, size, false); });
        return Read(*buffer, at, size);
    }
    u32 WriteWatchers(VAddr address) {
        return rasterizer->GetPageManager().GetPageState(address).write_watchers;
    }
};

TEST_F(Rasterizer, AttachesToItsCommandProcessorWhileItLives) {
    EXPECT_EQ(corvane->attached_rasterizer, rasterizer.get());
    EXPECT_FALSE(rasterizer->HasDrawPipe());
    EXPECT_FALSE(rasterizer->UseDrawPipe());
    EXPECT_FALSE(rasterizer->IsGpuSideThread());
    EXPECT_FALSE(rasterizer->OnStageA());
    // These start at values the checks below reject, so a command that never ran can't pass. The
    // same two queries gave false on the test thread above.
    bool on_cp = false;
    bool stage_a = false;
    u32 tid = 0;
    OnCommandThread([&] {
        on_cp = rasterizer->IsGpuSideThread();
        stage_a = rasterizer->OnStageA();
        tid = corvane->processor_tid.load();
    });
    EXPECT_TRUE(on_cp);
    EXPECT_TRUE(stage_a);
    // Without a draw pipe the command processor's id is the GPU-side one.
    EXPECT_TRUE(rasterizer->IsGpuSideThreadId(tid));
    EXPECT_FALSE(rasterizer->IsGpuSideThreadId(tid + 1));
    EXPECT_TRUE(pthread_equal(rasterizer->GetGpuCommandProcessorThread(),
                              corvane->processor_handle));

    // The temporal upscaler exists, inactive while no back end is chosen; the scene targets
    // registered with the runtime render at the guest size.
    ASSERT_NE(rasterizer->GetTemporalUpscaler(), nullptr);
    EXPECT_FALSE(rasterizer->GetTemporalUpscaler()->Active());
    ASSERT_NE(rasterizer->GetSceneTargets(), nullptr);
    EXPECT_EQ(rasterizer->GetSceneTargets()->raster_size,
              (Vulkan::SceneResolution::Size{1920, 1080}));
    EXPECT_FALSE(rasterizer->GetTemporalUpscaler()->RasterScaling());

    // Ends the rasterizer early to see the command processor let go of it; nothing after this line
    // in the test may use it.
    rasterizer.reset();
    EXPECT_EQ(corvane->attached_rasterizer, nullptr);
}

TEST_F(Rasterizer, StoreIntoAWatchedTexturePageFaultsOnceAndLands) {
    const VAddr at = base + 0x100000;
    Fill(at, 0x4000, 3);
    const ImageId id = Lookup(LinearInfo(at, 64, 64, vk::Format::eR8G8B8A8Unorm, 32));
    VideoCore::Image& image = textures->GetImage(id);
    // The store below faults only if the lookup left the image clean and its pages watched, so
    // both are required before it is made.
    ASSERT_EQ(image.flags & (VideoCore::CpuDirty | VideoCore::MaybeCpuDirty), 0u);
    // The image covers 64 * 64 * 4 = 0x4000 bytes, so this address and the store at 0x2008 lie in
    // its middle, away from its first page.
    ASSERT_EQ(WriteWatchers(at + 0x2000), 1u);

    auto* word = reinterpret_cast<volatile u32*>(at + 0x2008);
    *word = 0xCAFEF00D; // faults on this guest thread
    EXPECT_EQ(*word, 0xCAFEF00Du);
    EXPECT_NE(image.flags & VideoCore::CpuDirty, 0u);
    EXPECT_EQ(WriteWatchers(at + 0x2000), 0u);
    // The watch is gone from the image's first page too, though the store hit another one: one
    // fault releases more than the page written.
    EXPECT_EQ(WriteWatchers(at), 0u);
    *word = 7; // unwatched now
    EXPECT_EQ(*word, 7u);
}

TEST_F(Rasterizer, HooksDeclineUnmappedMemory) {
    const VAddr outside = base + kLength + 0x1000;
    EXPECT_FALSE(rasterizer->OnWriteFault(outside, false));
    EXPECT_FALSE(rasterizer->ReadMemory(outside, 8, false));
    EXPECT_FALSE(rasterizer->InvalidateMemory(outside, 8, false));
    // Starts 8 bytes before the end of the mapping and runs 8 past it: a range that is only partly
    // mapped counts as unmapped.
    EXPECT_FALSE(rasterizer->IsMapped(base + kLength - 8, 16));
    EXPECT_TRUE(rasterizer->InvalidateMemory(base, 8, false));
}

TEST_F(Rasterizer, FillsOnTheCpuOrTheGpuByWhereTheDataIs) {
    const VAddr cpu = base + 0x200000;
    const VAddr gpu = base + 0x300000;
    Fill(cpu, 0x100, 1);
    Fill(gpu, 0x100, 2);
    GpuFill(gpu, 0x100, 0x11111111);

    OnCommandThread([&] {
        rasterizer->FillBuffer(cpu + 0x10, 0x20, 0xA5A5A5A5, false);
        // Shows that the first fill stayed on the CPU, which is why its result is read with Guest
        // below and the second one's with Device.
        EXPECT_FALSE(buffers->IsRegionGpuModified(cpu, 0x100));
        rasterizer->FillBuffer(gpu + 0x10, 0x20, 0x5A5A5A5A, false);
    });
    EXPECT_EQ(Guest(cpu + 0x10, 0x20), std::vector<u8>(0x20, 0xA5));
    EXPECT_NE(Guest(cpu + 0x30, 1)[0], 0xA5);

    // The fill covered offsets 0x10 to 0x30, so the first 0x10 bytes must still hold GpuFill's
    // 0x11: a GPU fill keeps what surrounds it.
    std::vector<u8> device = Device(gpu, 0x40);
    EXPECT_EQ(std::vector<u8>(device.begin(), device.begin() + 0x10), std::vector<u8>(0x10, 0x11));
    EXPECT_EQ(std::vector<u8>(device.begin() + 0x10, device.begin() + 0x30),
              std::vector<u8>(0x20, 0x5A));
}

TEST_F(Rasterizer, FillMarksAKnownMetadataSurfaceForClearElimination) {
    using Meta = VideoCore::TextureCache::MetaType;
    // A CMASK tile is cleared when its low two bits are; all ones marks nothing cleared. An HTILE
    // tile is cleared when its ZMask (the low four bits) is 0; 0xF is an expanded tile.
    struct Case {
        const char* name;
        Meta type;
        u32 value;
        // Each case starts from the opposite of the mask it expects, so a fill that leaves the
        // entry alone fails.
        u32 mask_before;
        u32 mask_after;
    };
    // Worked on the four-bit tiles: 0xC is 1100, its low two bits are 0, so 0xCCCCCCCC is all
    // cleared. 0x0FFFFFFF has one such tile, the top one, and that is enough to mark the surface.
    // For HTILE, 0xFFFC0000 ends in 0 and is cleared, while 0xFFFC000F ends in 0xF and is not.
    const Case cases[] = {
        {"CMASK filled with zeros", Meta::CMask, 0, 0, ~0u},
        {"CMASK filled with cleared tiles over compressed ones", Meta::CMask, 0xCCCCCCCC, 0, ~0u},
        {"CMASK filled with all ones", Meta::CMask, ~0u, ~0u, 0},
        {"CMASK filled with the last of eight tiles alone cleared", Meta::CMask, 0x0FFFFFFF, 0,
         ~0u},
        {"CMASK filled with the first of eight tiles alone cleared", Meta::CMask, 0xFFFFFFF0, 0,
         ~0u},
        {"HTILE filled with cleared tiles", Meta::HTile, 0xFFFC0000, 0, ~0u},
        {"HTILE filled with expanded tiles", Meta::HTile, 0xFFFC000F, ~0u, 0},
        {"HTILE filled with all ones", Meta::HTile, ~0u, ~0u, 0},
    };
    const VAddr address = base + 0x280000;
    for (const Case& c : cases) {
        // Replaces the entry whole, so the cases can share one address without seeing each other's
        // result. The test thread may write the table here because the previous command has been
        // waited for.
        textures->MetaTable()[address] = VideoCore::TextureCache::MetaDataInfo{c.type,
                                                                               c.mask_before};
        OnCommandThread([&] { rasterizer->FillBuffer(address, 0x100, c.value, false); });
        EXPECT_EQ(textures->MetaTable().at(address).clear_mask, c.mask_after) << c.name;
    }
}

TEST_F(Rasterizer, RefusedFillsAndCopiesChangeNothing) {
    const VAddr at = base + 0x400000;
    Fill(at, 0x100, 9);
    const std::vector<u8> before = Guest(at, 0x100);
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* message;
    };
    const VAddr unmapped = base + kLength + 0x10000;
    // The GDS ranges are set around 0x10000: 0xFFF0 + 32 ends at 0x10010, 0xFFFC + 8 at 0x10004,
    // and the copy source begins right at 0x10000. The destination comes first in CopyBuffer, and
    // so does its GDS flag.
    const Case cases[] = {
        {"misaligned address", [&] { rasterizer->FillBuffer(at + 2, 8, 1, false); },
         "FillBuffer address and size must be a multiple of 4 bytes"},
        {"misaligned size", [&] { rasterizer->FillBuffer(at, 6, 1, false); },
         "FillBuffer address and size must be a multiple of 4 bytes"},
        {"unmapped fill", [&] { rasterizer->FillBuffer(unmapped, 16, 1, false); },
         "memory is not mapped"},
        {"unmapped copy source", [&] { rasterizer->CopyBuffer(at, unmapped, 16, false, false); },
         "memory is not mapped"},
        {"unmapped copy destination",
         [&] { rasterizer->CopyBuffer(unmapped, at, 16, false, false); }, "memory is not mapped"},
        {"GDS fill past the end", [&] { rasterizer->FillBuffer(0xFFF0, 32, 1, true); },
         "outside the GDS buffer"},
        {"GDS copy source past the end", [&] { rasterizer->CopyBuffer(at, 0x10000, 4, false, true); },
         "outside the GDS buffer"},
        {"GDS copy destination past the end",
         [&] { rasterizer->CopyBuffer(0xFFFC, at, 8, true, false); }, "outside the GDS buffer"},
    };
    for (const Case& c : cases) {
        // The capture encloses the wait for the command thread, so a message printed there arrives
        // before the capture ends.
        const std::string err = Stderr([&] { OnCommandThread(c.run); });
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(Guest(at, 0x100), before) << c.name;
    }
    // Starts at 1 so that the 0 expected below has to come from the refused read.
    u32 read = 1;
    const std::string err =
        Stderr([&] { OnCommandThread([&] { read = rasterizer->ReadDataFromGds(0x10000); }); });
    EXPECT_EQ(read, 0u);
    EXPECT_NE(err.find("outside the GDS buffer"), std::string::npos) << err;
}

TEST_F(Rasterizer, CopiesOnTheCpuOrTheGpuAndThroughGds) {
    const VAddr src = base + 0x500000;
    const VAddr dst = base + 0x510000;
    Fill(src, 0x100, 4);
    Fill(dst, 0x100, 5);
    OnCommandThread([&] { rasterizer->CopyBuffer(dst, src, 0x80, false, false); });
    EXPECT_EQ(Guest(dst, 0x80), Guest(src, 0x80));
    EXPECT_FALSE(buffers->IsRegionGpuModified(dst, 0x80));

    // A GPU-written source makes it a GPU copy: the destination's current bytes are on the device.
    const VAddr gsrc = base + 0x520000;
    const VAddr gdst = base + 0x530000;
    // Leaves the source's current bytes on the device only, which is what turns the next copy into
    // a GPU one.
    GpuFill(gsrc, 0x40, 0x77777777);
    OnCommandThread([&] { rasterizer->CopyBuffer(gdst, gsrc, 0x40, false, false); });
    EXPECT_EQ(Device(gdst, 0x40), std::vector<u8>(0x40, 0x77));

    // Through GDS and back.
    u32 word = 0;
    OnCommandThread([&] {
        rasterizer->FillBuffer(0x100, 16, 0x01020304, true);
        rasterizer->CopyBuffer(0x200, 0x100, 16, true, true);
        // The read below happens on the CPU, so the fill and the copy have to be complete first.
        // 0x20C is the last word of the 16 bytes copied to 0x200, so the whole length must have
        // arrived.
        rasterizer->Finish();
        word = rasterizer->ReadDataFromGds(0x20C);
    });
    EXPECT_EQ(word, 0x01020304u);
}

// The switch is read once per process: a fresh one builds the rasterizer whole and keeps it
// from the command processor.
[[noreturn]] void BuildWithNullGpu() {
    // Must come before the rasterizer is built: once the switch has been read, setting the
    // variable has no effect.
    setenv("VELMORA_NULL_GPU", "1", 1);
    Vulkan::Scheduler scheduler{VulkanTest::Device(), true};
    Vulkan::Runtime runtime{VulkanTest::Device(), scheduler};
    AmdGpu::Corvane corvane;
    bool kept = false;
    {
        // The inner scope destroys the rasterizer while the command processor, runtime and
        // scheduler it refers to still exist.
        Vulkan::Rasterizer rasterizer{VulkanTest::Device(), scheduler, runtime, &corvane};
        kept = corvane.attached_rasterizer == nullptr && rasterizer.GetTextureCache() != nullptr &&
               rasterizer.GetPipelineCache() != nullptr;
        scheduler.Finish();
    }
    // Hands the result to the parent as the exit status and skips exit handlers and static
    // destructors.
    std::_Exit(kept ? 0 : 1);
}

TEST(RasterizerDeathTest, NullGpuKeepsItFromTheCommandProcessor) {
    // The threadsafe style runs the test binary anew for the child. A plain fork would inherit a
    // switch that earlier tests in this process may already have read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(BuildWithNullGpu(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace RasterizerTest
