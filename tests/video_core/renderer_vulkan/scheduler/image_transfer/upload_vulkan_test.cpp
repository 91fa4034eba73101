/*
 * Tests uploads, downloads and clears of images, and what they leave behind besides the data. The
 * first tests send a pattern up and compare the bytes that come back, along with the image flags.
 * The next counts barrier flushes through the runtime's epoch, where each step builds on the
 * layout and buffer accesses left by the one before. The last points the global profiler pointer
 * at profilers of its own and reads the labels that transfers write, so that pointer must be
 * cleared before they are destroyed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/transfer_fixture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

namespace {

using namespace TransferTest;
using ImageTest::ColorInfo;
using ImageTest::DepthInfo;
using VideoCore::Image;
using namespace VideoCore; // flag bits

constexpr ImageFlags Dirty = MaybeCpuDirty | CpuDirty | GpuDirty;

struct ImageTransfer : TransferFixture {
    // The difference of two unsigned epochs stays right even if the counter wraps during op.
    u32 FlushesOf(const std::function<void()>& op) {
        const u32 before = runtime.Epoch();
        op();
        return runtime.Epoch() - before;
    }
};

TEST_F(ImageTransfer, UploadsAndDownloadsEveryLevelAndLayerExactly) {
    struct Case {
        const char* name;
        VideoCore::ImageInfo info;
    };
    VideoCore::ImageInfo bc1 = ColorInfo(vk::Format::eBc1RgbaUnormBlock, 16, 16, 1, 3, 2);
    // The three levels hold 16, 4 and 1 blocks of 8 bytes, so with two layers the data is 2 * 168
    // = 336 bytes.
    bc1.props.is_block = true;
    VideoCore::ImageInfo depth = DepthInfo(vk::Format::eD32Sfloat, 8, 8);
    depth.resources.layers = 2;
    const Case cases[] = {
        {"colour", ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 8, 1, 4, 3)},
        {"bc1", bc1},
        {"depth", depth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image& image = Make(c.info);
        const u64 size = RegionsEnd(AllLevels(image), c.info.pixel_format);
        // Random bytes could form depths outside [0, 1] or NaNs, which might not survive the trip,
        // so depth images get real depth values.
        const Bytes data = c.info.props.is_depth ? DepthPattern(size / 4, 3) : Pattern(size, 3);
        // Every dirty bit is set beforehand, so the check after the upload shows that they are
        // cleared while GpuModified stays.
        image.flags = Dirty | GpuModified;
        Checked([&] { Upload(image, data); });
        EXPECT_EQ(image.flags, GpuModified);
        // A download must leave the flags alone, so a dirty bit is put back to see that it
        // survives.
        image.flags |= CpuDirty;
        Bytes back;
        Checked([&] { back = Download(image); });
        EXPECT_EQ(back, data);
        EXPECT_EQ(image.flags, GpuModified | CpuDirty);
    }
}

TEST_F(ImageTransfer, ClearsOneLayerAndMarksTheImageGpuModified) {
    Image& image = Make(ColorInfo(vk::Format::eR32Uint, 8, 8, 1, 1, 2));
    const Bytes data = Pattern(8 * 8 * 4 * 2, 5);
    Upload(image, data);
    // All four bytes of the value are equal, so the byte check below doesn't depend on byte order.
    const vk::ClearValue value{.color = {.uint32 = std::array<u32, 4>{0xA5A5A5A5u, 0, 0, 0}}};
    Bytes back;
    Checked([&] {
        runtime.ClearImage(&image, {.base = {0, 1}, .extent = {1, 1}}, value);
        back = Download(image);
    });
    EXPECT_EQ(image.flags, GpuModified);
    ASSERT_EQ(back.size(), data.size());
    const u64 layer = 8 * 8 * 4;
    // Layer 0, the first 256 bytes, must still hold the upload; the clear named layer 1 only.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + layer, data.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + layer, back.end(), [](u8 b) { return b == 0xA5; }));
}

TEST_F(ImageTransfer, FlushesOnlyForATransitionOrABufferConflict) {
    Image& image = Make(ColorInfo(vk::Format::eR32Uint, 8, 8));
    Upload(image, Pattern(256, 1));
    // Owned by the fixture, so it outlives the copies recorded into it. The reference stays valid
    // when the vector grows, because the vector holds pointers.
    VideoCore::Buffer& out = *buffers.emplace_back(std::make_unique<VideoCore::Buffer>(
        instance, 0, 4096, VideoCore::MemoryType::HostCached, "out"));
    // Each region covers 8 * 8 * 4 = 256 bytes, so offsets 0, 1024, 2048 and 3072 don't overlap,
    // while 2048 + 64 shares 192 bytes with the region at 2048.
    const auto at = [](u64 offset) {
        return std::vector<vk::BufferImageCopy>{{.bufferOffset = offset,
                                                 .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                 .imageExtent = {8, 8, 1}}};
    };
    // The first download moves the image to the copy-source layout.
    EXPECT_EQ(FlushesOf([&] { runtime.DownloadImage(&image, &out, at(0)); }), 1u);
    // The image needs nothing and the range is untouched.
    EXPECT_EQ(FlushesOf([&] { runtime.DownloadImage(&image, &out, at(1024)); }), 0u);
    // A range a draw only read: the copy's write still waits for it.
    runtime.AccessBuffer(&out, 2048, 256, vk::PipelineStageFlagBits2::eVertexAttributeInput,
                         vk::AccessFlagBits2::eVertexAttributeRead);
    EXPECT_EQ(FlushesOf([&] { runtime.DownloadImage(&image, &out, at(2048)); }), 1u);
    // A range the previous download wrote.
    EXPECT_EQ(FlushesOf([&] { runtime.DownloadImage(&image, &out, at(2048 + 64)); }), 1u);
    // An upload from a range with a pending write flushes even when the image was just moved.
    runtime.FillBuffer(&out, 3072, 256, 7);
    // The image has to leave the copy-source layout and the fill has to be waited for; both must
    // fit in a single flush. The fill was recorded outside the count.
    EXPECT_EQ(FlushesOf([&] {
                  runtime.UploadImage(&image, &out,
                                      std::vector<vk::BufferImageCopy>{at(3072)});
              }),
              1u);
    EXPECT_EQ(image.current_backing->state.layout, vk::ImageLayout::eTransferDstOptimal);
}

struct TransferMarks : TransferFixture {
    // The profilers are locals of the test, so after an early exit the pointer would dangle. It is
    // cleared first, before finishing the scheduler can use it.
    void TearDown() override {
        Vulkan::GpuProfiler::instance_ptr = nullptr;
        scheduler.Finish();
        TransferFixture::TearDown();
    }
    // The labels written so far, without those of submissions.
    static std::vector<u64> Stamps(const Vulkan::GpuProfiler& profiler) {
        std::vector<u64> stamps;
        for (const u64 label : profiler.Labels(profiler.CurrentSlot())) {
            if (label != Vulkan::GpuProfiler::SubmissionLabel) {
                stamps.push_back(label);
            }
        }
        return stamps;
    }
};

TEST_F(TransferMarks, LabelsTransfersOfTheWatchedScheduler) {
    Image& a = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 4));
    Image& b = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 4));
    const Bytes data = Pattern(8 * 4 * 4, 1);

    Upload(a, data); // profiler off
    // A profiler tied to another scheduler must ignore transfers recorded on this one.
    Vulkan::Scheduler other{instance, false};
    Vulkan::GpuProfiler watching_other{instance, other};
    Vulkan::GpuProfiler::instance_ptr = &watching_other;
    Upload(a, data);
    EXPECT_TRUE(watching_other.names.empty());
    EXPECT_TRUE(watching_other.Labels(0).empty());

    Vulkan::GpuProfiler profiler{instance, scheduler};
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    Upload(a, data);
    Upload(b, data);
    // Submissions add a name of their own, which would upset the counts below.
    profiler.names.erase(Vulkan::GpuProfiler::SubmissionLabel);
    ASSERT_EQ(profiler.names.size(), 1u);
    EXPECT_EQ(profiler.names.begin()->second, "image upload R8G8B8A8Unorm 8x4");
    // Both uploads have the same kind, format and size and so share one name and one tag. The
    // first writes its tag once; the second writes it on opening and again on closing, which makes
    // three.
    const u64 tag = profiler.names.begin()->first;
    // Nothing was labelled before the first: no closing stamp; the second resumes the first's.
    EXPECT_EQ(Stamps(profiler), (std::vector<u64>{tag, tag, tag}));

    // Stands in for work already being labelled: the download must write its own tag at index 3
    // and then put 77 back at index 4.
    profiler.last_label = 77;
    Download(a);
    profiler.names.erase(Vulkan::GpuProfiler::SubmissionLabel);
    ASSERT_EQ(profiler.names.size(), 2u);
    std::vector<u64> stamps = Stamps(profiler);
    ASSERT_EQ(stamps.size(), 5u);
    EXPECT_EQ(profiler.names.at(stamps[3]), "image download R8G8B8A8Unorm 8x4");
    EXPECT_EQ(stamps[4], 77u);

    Image& odd = Make(ColorInfo(vk::Format::eUndefined, 4, 4));
    // Changed only after the image was made, so the invalid value reaches nothing but the label.
    // 999 is 3e7 in hexadecimal.
    odd.info.pixel_format = static_cast<vk::Format>(999);
    { const Vulkan::Runtime::TransferMark mark{runtime, "image upload", odd}; }
    // The mark's scope has closed, so its opening tag follows the five earlier stamps, at index 5.
    stamps = Stamps(profiler);
    EXPECT_EQ(profiler.names.at(stamps[5]), "image upload invalid ( 3e7 ) 4x4");
    // Cleared and finished while both profilers still exist, as they are destroyed on return.
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    scheduler.Finish();
}

} // namespace
