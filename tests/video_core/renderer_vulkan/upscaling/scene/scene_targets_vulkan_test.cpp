/*
 * Tests the proxies used in place of 1920x1080 and 960x540 guest images when the scene is rastered
 * at another size: which images get one, how large it is, when it is filled from the guest image
 * and when it is resolved back. A test builds SceneTargets with MakeTargets, sets a raster size,
 * registers images with Add and refers to them by slot id from then on. The pixel tests upload a
 * pattern, trigger a fill or a resolve, read the bytes back and compare them using a CPU model of
 * nearest filtering. The mask of disabled optimizations is process-wide, so the fixture clears it
 * around each test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/scheduler/image_transfer/transfer_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"

// Defined outside the anonymous namespace, which would give it internal linkage, so that code in
// other translation units can refer to it by name.
__attribute__((visibility("default"))) uint64_t runtime_disabled_optimizations = 0;

namespace {

using namespace TransferTest;
using ImageTest::ColorInfo;
using ImageTest::DepthInfo;
using Vulkan::SceneTargets;
using Vulkan::SceneResolution::Size;
using VideoCore::Image;
using VideoCore::ImageInfo;

constexpr auto Rgba8 = vk::Format::eR8G8B8A8Unorm;
constexpr auto D32S8 = vk::Format::eD32SfloatS8Uint;
// Bit 50 of the mask above. With it set, Eligibility expects a 960x540 image to be refused at
// raster 1280x720, where it otherwise qualifies.
constexpr u64 HalfSizeProxiesOff = u64{1} << 50;

// The source texels a nearest-filter scale from `from` to `to` texels may take for destination
// texel x: the one under its centre, and at an exact texel edge the one before it too (where the
// edge falls is left to the device's precision).
std::vector<u32> NearestSources(u32 x, u32 from, u32 to) {
    // The centre of destination texel x lies at (x + 0.5) * from / to in source texels. Doubling
    // both parts keeps this in whole numbers, and 64 bits keep the product from overflowing. For x
    // = 1 from 1920 to 1280 it is 5760 / 2560 = 2.25, so texel 2.
    const u64 numerator = (2 * u64{x} + 1) * from;
    const u64 denominator = 2 * u64{to};
    const u32 source = static_cast<u32>(numerator / denominator);
    // A zero remainder puts the centre exactly on an edge: from 1280 to 1920, x = 1 gives 3840 /
    // 3840 = 1, so texels 1 and 0 both count. Texel 0 has nothing before it, and the second test
    // keeps the unsigned subtraction from wrapping there. The texel under the centre stays first
    // in the list, which RoundTrip relies on.
    if (numerator % denominator == 0 && source > 0) {
        return {source, source - 1};
    }
    return {source};
}

// Texels of `texel` bytes, width x height of them, row after row.
struct Plane {
    u32 width;
    u32 height;
    u32 texel;
    // Tightly packed, with no padding between rows, which matches a buffer copy region that leaves
    // its row length at zero. Its size must be width * height * texel, since At does not check
    // bounds.
    Bytes bytes;

    const u8* At(u32 x, u32 y) const {
        return bytes.data() + (u64{y} * width + x) * texel;
    }
};

// Whether `scaled` holds, at every texel, one of the texels of `source` that a nearest-filter
// scale may take.
testing::AssertionResult NearestScaled(const Plane& source, const Plane& scaled) {
    // Rows and columns are judged separately, so a destination texel has one, two or four
    // candidates. Matching means equal bytes over source.texel, so both planes must have the same
    // texel size; their widths and heights may differ.
    u32 bad = 0;
    std::string first;
    for (u32 y = 0; y < scaled.height; ++y) {
        const auto rows = NearestSources(y, source.height, scaled.height);
        for (u32 x = 0; x < scaled.width; ++x) {
            const auto columns = NearestSources(x, source.width, scaled.width);
            bool found = false;
            for (const u32 sy : rows) {
                for (const u32 sx : columns) {
                    found = found || std::memcmp(source.At(sx, sy), scaled.At(x, y),
                                                 source.texel) == 0;
                }
            }
            // The count goes up only for a texel without a match, because && skips the increment
            // otherwise. The old value is zero just once, so the message keeps the first mismatch
            // in row order along with the total.
            if (!found && bad++ == 0) {
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
    }
    if (bad == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << bad << " texels differ, first at " << first;
}

// A source scaled from `from` to `to` and back, texel by texel: the planes a round trip through
// a proxy may give.
Plane RoundTrip(const Plane& source, u32 to_width, u32 to_height) {
    Plane proxy{to_width, to_height, source.texel,
                Bytes(u64{to_width} * to_height * source.texel)};
    for (u32 y = 0; y < to_height; ++y) {
        for (u32 x = 0; x < to_width; ++x) {
            // Scaling down by 1.5 never meets a texel edge.
            const u32 sx = NearestSources(x, source.width, to_width)[0];
            const u32 sy = NearestSources(y, source.height, to_height)[0];
            std::memcpy(proxy.bytes.data() + (u64{y} * to_width + x) * source.texel,
                        source.At(sx, sy), source.texel);
        }
    }
    return proxy;
}

class SceneTargetsTest : public TransferFixture {
protected:
    void SetUp() override {
        runtime_disabled_optimizations = 0;
    }
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        TransferFixture::TearDown();
    }

    void MakeTargets() {
        // The lookup captures the fixture and not a copy of the slots, so images added after this
        // call are found too. Calling it again replaces the previous SceneTargets and its proxies.
        targets = std::make_unique<SceneTargets>(
            instance, scheduler, runtime, [this](Common::SlotId slot, u64 uid) -> Image* {
                if (slot.index >= slots.size()) {
                    return nullptr;
                }
                Image* image = slots[slot.index];
                // A uid of zero accepts whatever image is in the slot; another value must match
                // the image's own uid, so a stale reference yields null and not a different image.
                return uid == 0 || uid == image->uid ? image : nullptr;
            });
    }

    // An image in the next slot; one the device cannot make gets a backing record without a
    // Vulkan image, enough for the questions asked without GPU work.
    Common::SlotId Add(const ImageInfo& info) {
        Image& image = Make(info);
        if (!image.HasImage()) {
            VideoCore::Image::BackingImage& backing = image.backing_images.emplace_back(
                VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()}, 1);
            // Format and sample count are filled in by hand because no Vulkan image was created
            // that would have set them.
            backing.image.create_info.format = info.pixel_format;
            backing.image.create_info.samples = vk::SampleCountFlagBits::e1;
            image.current_backing = &backing;
        }
        slots.push_back(&image);
        // The id is the position in slots, which both At and the lookup in MakeTargets index with.
        // Entries are never removed, so ids stay good for the whole test.
        return {static_cast<u32>(slots.size() - 1)};
    }
    Image& At(Common::SlotId slot) {
        return *slots[slot.index];
    }

    static VideoCore::ImageViewInfo ViewOf(const Image& image, u32 level = 0) {
        VideoCore::ImageViewInfo info;
        info.format = image.info.pixel_format;
        info.range.base.level = level;
        return info;
    }

    // The proxy's bytes of one aspect, after the GPU is done.
    Bytes ProxyBytes(SceneTargets::Entry& entry, vk::ImageAspectFlagBits aspect, u32 texel) {
        // The extent comes from the proxy's own image, so this also works for the proxy of a
        // higher level, which is read at its level 0.
        const vk::Extent3D extent = entry.image.create_info.extent;
        const u64 size = u64{extent.width} * extent.height * texel;
        VideoCore::Buffer out{instance, 0, size, VideoCore::MemoryType::HostCached, "proxy"};
        targets->Transition(entry, aspect, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eAllTransfer,
                            vk::AccessFlagBits2::eTransferRead);
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = extent};
        // The lambda takes the handles by value because recorded commands may run after this scope
        // has moved on.
        scheduler.Record([image = entry.image.image, buffer = out.Handle(),
                          region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        // The copy was recorded directly on the command buffer, so the runtime is told of the
        // write here. ReadBuffer can then order its read after the copy.
        runtime.AccessBuffer(&out, 0, size, vk::PipelineStageFlagBits2::eCopy,
                             vk::AccessFlagBits2::eTransferWrite);
        return ReadBuffer(runtime, out, 0, size);
    }
    // Writes bytes into the proxy's aspect.
    void WriteProxy(SceneTargets::Entry& entry, vk::ImageAspectFlagBits aspect,
                    const Bytes& bytes) {
        // The buffer goes into the fixture's list and not a local, because the recorded copy still
        // needs it after this function returns. This writes pixels without marking the proxy as
        // drawn to; call Attachment first if a resolve should follow.
        buffers.push_back(SourceBuffer(instance, bytes));
        targets->Transition(entry, aspect, vk::ImageLayout::eTransferDstOptimal,
                            vk::PipelineStageFlagBits2::eAllTransfer,
                            vk::AccessFlagBits2::eTransferWrite);
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = entry.image.create_info.extent};
        scheduler.Record([image = entry.image.image, buffer = buffers.back()->Handle(),
                          region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBufferToImage(buffer, image, vk::ImageLayout::eTransferDstOptimal, region);
        });
    }
    // One aspect of a single-level guest image.
    void UploadAspect(Image& image, vk::ImageAspectFlagBits aspect, const Bytes& bytes) {
        buffers.push_back(SourceBuffer(instance, bytes));
        const vk::BufferImageCopy region{
            .imageSubresource = {aspect, 0, 0, 1},
            .imageExtent = {image.info.size.width, image.info.size.height, 1}};
        runtime.UploadImage(&image, buffers.back().get(), {&region, 1});
    }
    Bytes DownloadAspect(Image& image, vk::ImageAspectFlagBits aspect, u32 texel) {
        const u64 size = u64{image.info.size.width} * image.info.size.height * texel;
        VideoCore::Buffer out{instance, 0, size, VideoCore::MemoryType::HostCached, "download"};
        const vk::BufferImageCopy region{
            .imageSubresource = {aspect, 0, 0, 1},
            .imageExtent = {image.info.size.width, image.info.size.height, 1}};
        runtime.DownloadImage(&image, &out, {&region, 1});
        return ReadBuffer(runtime, out, 0, size);
    }

    // Pointers to images owned elsewhere. Declared before targets, so they are destroyed after it
    // and its lookup never outlives the list it reads.
    std::vector<Image*> slots;
    std::unique_ptr<SceneTargets> targets;
};

TEST_F(SceneTargetsTest, Eligibility) {
    struct Case {
        const char* name;
        ImageInfo info;
        Size raster;
        u64 disabled;
        bool eligible;
        // The expected answer of EligibleScene, which is narrower than Eligible: a half-size image
        // can have a proxy without counting as a scene image.
        bool scene;
    };
    ImageInfo block = ColorInfo(vk::Format::eBc1RgbaUnormBlock, 1920, 1080);
    block.props.is_block = true;
    const Size reduced{1280, 720};
    // Cases mostly differ from an accepted one in a single property. A 1280x721 raster has no
    // whole half height, so the half-size image is refused there, while a full-size image takes an
    // odd raster as it is. A full mip chain of 960x540 has 10 levels, so the images with 16 and 17
    // levels exceed what Vulkan allows and serve to test the limit itself, without GPU work.
    const Case cases[] = {
        {"full size", ColorInfo(Rgba8, 1920, 1080), reduced, 0, true, true},
        {"full size at the guest size", ColorInfo(Rgba8, 1920, 1080), {1920, 1080}, 0, true, true},
        {"full size at an odd raster", ColorInfo(Rgba8, 1920, 1080), {1281, 720}, 0, true, true},
        {"half size", ColorInfo(Rgba8, 960, 540), reduced, 0, true, false},
        {"half size at an odd raster", ColorInfo(Rgba8, 960, 540), {1280, 721}, 0, false, false},
        {"half size without half-size proxies", ColorInfo(Rgba8, 960, 540), reduced,
         HalfSizeProxiesOff, false, false},
        {"another size", ColorInfo(Rgba8, 1280, 720), reduced, 0, false, false},
        {"full size with two levels", ColorInfo(Rgba8, 1920, 1080, 1, 2), reduced, 0, false,
         false},
        {"half size with 16 levels", ColorInfo(Rgba8, 960, 540, 1, 16), reduced, 0, true, false},
        {"half size with 17 levels", ColorInfo(Rgba8, 960, 540, 1, 17), reduced, 0, false, false},
        {"half-size depth with two levels",
         [] {
             // Levels are set after the call, to show that half-size depth is refused with a
             // second level although half-size colour may have 16.
             ImageInfo info = DepthInfo(vk::Format::eD32Sfloat, 960, 540);
             info.resources.levels = 2;
             return info;
         }(),
         reduced, 0, false, false},
        {"two layers", ColorInfo(Rgba8, 1920, 1080, 1, 1, 2), reduced, 0, false, false},
        {"block-compressed", block, reduced, 0, false, false},
        {"multisampled", ColorInfo(Rgba8, 1920, 1080, 4), reduced, 0, false, false},
        {"blittable depth", DepthInfo(vk::Format::eD32Sfloat, 1920, 1080), reduced, 0, true,
         true},
    };
    MakeTargets();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image& image = At(Add(c.info));
        // Assigned directly and not through SetSize, since only the size matters to these
        // questions. It must be set before them, as the answer for a half-size image depends on
        // it.
        targets->raster_size = c.raster;
        runtime_disabled_optimizations = c.disabled;
        EXPECT_EQ(targets->Eligible(image), c.eligible);
        EXPECT_EQ(targets->EligibleScene(image), c.scene);
    }
}

TEST_F(SceneTargetsTest, ProxySizes) {
    struct Case {
        u32 width;
        u32 height;
        u32 level;
        Size raster;
        u32 proxy_width;
        u32 proxy_height;
    };
    // A half-size image gets half the raster, shifted down by the level but never below one texel:
    // 640x360 at level 3 is 80x45, and at level 11 both sides would reach zero and become 1. When
    // the raster cannot be halved exactly, as with 1281, the whole raster size is expected.
    const Case cases[] = {
        {1920, 1080, 0, {1280, 720}, 1280, 720},
        {960, 540, 0, {1280, 720}, 640, 360},
        {960, 540, 3, {1280, 720}, 80, 45},
        {960, 540, 11, {1280, 720}, 1, 1},
        {960, 540, 0, {1920, 1080}, 960, 540},
        {960, 540, 0, {1281, 720}, 1281, 720},
    };
    MakeTargets();
    const Image& full = At(Add(ColorInfo(Rgba8, 1920, 1080)));
    const Image& half = At(Add(ColorInfo(Rgba8, 960, 540)));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " level " << c.level
                                        << " at " << c.raster.width << "x" << c.raster.height);
        targets->raster_size = c.raster;
        // The images have one level each, yet levels 3 and 11 are asked for: the size is worked
        // out from the number alone.
        const vk::Extent2D size = targets->ProxySize(c.width == 1920 ? full : half, c.level);
        EXPECT_EQ(size.width, c.proxy_width);
        EXPECT_EQ(size.height, c.proxy_height);
    }
}

TEST_F(SceneTargetsTest, SizeChangesAtStartAndWhenNew) {
    MakeTargets();
    testing::internal::CaptureStdout();
    // The raster starts at 1920x1080, so asking for that size is no change: it returns false,
    // prints nothing and leaves the generation at 0.
    EXPECT_FALSE(targets->SetSize({1920, 1080}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(targets->Generation(), 0u);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(targets->SetSize({1280, 720}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Scene resolution: raster 1280x720, half-resolution targets 640x360, UI 1920x1080 "
              "(live)\n");
    EXPECT_EQ(targets->Generation(), 1u);
    // Repeating the current size must again report no change, so callers can set it repeatedly
    // without losing their proxies.
    EXPECT_FALSE(targets->SetSize({1280, 720}));
}

TEST_F(SceneTargetsTest, EntryStatesFollowTheAccesses) {
    MakeTargets();
    targets->SetSize({1280, 720});
    const Common::SlotId slot = Add(ColorInfo(Rgba8, 1920, 1080));
    Image& image = At(slot);
    const auto view = ViewOf(image);
    struct Step {
        const char* name;
        std::function<void()> op;
        bool current;
        bool dirty;
    };
    // Each step starts from the state the one before left, so the order matters. An entry is
    // current while the proxy holds the latest content, and dirty while the guest image lacks it.
    // Attachment makes it dirty even though nothing is drawn; a native read resolves it and keeps
    // it current; a native write makes it stale and clears dirty, so the old proxy content is not
    // resolved over the new data later.
    const Step steps[] = {
        {"fill", [&] { targets->Get(slot, 0); }, true, false},
        {"attachment", [&] { targets->Attachment(slot, view); }, true, true},
        {"native read", [&] { targets->NativeAccess(image, vk::AccessFlagBits2::eTransferRead); },
         true, false},
        {"attachment again", [&] { targets->Attachment(slot, view); }, true, true},
        {"native write",
         [&] { targets->NativeAccess(image, vk::AccessFlagBits2::eTransferWrite); }, false,
         false},
        {"refill", [&] { targets->Get(slot, 0); }, true, false},
        {"native read of a resolved proxy",
         [&] { targets->NativeAccess(image, vk::AccessFlagBits2::eShaderRead); }, true, false},
    };
    Checked([&] {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.op();
            // Looked up afresh after each step: a native write makes the entry stale but does not
            // remove it.
            const SceneTargets::Entry* entry = targets->Find(image, 0);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->current, step.current);
            EXPECT_EQ(entry->dirty, step.dirty);
            EXPECT_EQ(targets->ProxyCurrent(image, 0, 1), step.current);
        }
        EXPECT_TRUE(image.scene_proxy);
        // Asking about two levels fails because level 0 alone has a proxy; the whole range must be
        // current.
        EXPECT_FALSE(targets->ProxyCurrent(image, 0, 2));

        // Leaves the proxy dirty, so the size change meets an entry with unresolved content.
        // Afterwards no entry is left, and the generation is 2 because the first SetSize already
        // made it 1.
        targets->Attachment(slot, view);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(targets->SetSize({1600, 900}));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(targets->EntryCount(), 0u);
        EXPECT_EQ(targets->Generation(), 2u);
        EXPECT_FALSE(targets->ProxyCurrent(image, 0, 1));
    });
}

TEST_F(SceneTargetsTest, TracedFillPrintsItsLine) {
    MakeTargets();
    targets->SetSize({1280, 720});
    const Common::SlotId slot = Add(ColorInfo(vk::Format::eB8G8R8A8Unorm, 1920, 1080));
    targets->trace = true;
    // Capture starts after SetSize, which prints a line of its own that would break the exact
    // comparison.
    testing::internal::CaptureStdout();
    targets->Get(slot, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Scene fill: B8G8R8A8Unorm 1920x1080 level 0\n");
}

TEST_F(SceneTargetsTest, ColourFillAndResolveAreNearestBlits) {
    MakeTargets();
    targets->SetSize({1280, 720});
    const Common::SlotId slot = Add(ColorInfo(Rgba8, 1920, 1080));
    Image& image = At(slot);
    const Plane guest{1920, 1080, 4, Pattern(1920u * 1080 * 4, 1)};
    const Plane drawn{1280, 720, 4, Pattern(1280u * 720 * 4, 2)};
    Checked([&] {
        Upload(image, guest.bytes);
        SceneTargets::Entry& entry = targets->Get(slot, 0);
        EXPECT_TRUE(NearestScaled(guest, {1280, 720, 4, ProxyBytes(entry, vk::ImageAspectFlagBits::eColor, 4)}));

        // Marks the proxy dirty, as drawing would. WriteProxy does not, so without this call the
        // download would have no reason to resolve and would return the guest pattern uploaded
        // earlier.
        targets->Attachment(slot, ViewOf(image));
        WriteProxy(entry, vk::ImageAspectFlagBits::eColor, drawn.bytes);
        EXPECT_TRUE(NearestScaled(drawn, {1920, 1080, 4, Download(image)}));
    });
}

TEST_F(SceneTargetsTest, LevelTwoOfAHalfSizeImageFillsItsOwnProxy) {
    MakeTargets();
    targets->SetSize({1280, 720});
    const Common::SlotId slot = Add(ColorInfo(Rgba8, 960, 540, 1, 3));
    Image& image = At(slot);
    // Three levels packed one after another. Level 2 starts after 518400 + 129600 texels, at byte
    // 2592000, and is 240x135.
    const Bytes levels = Pattern((960u * 540 + 480u * 270 + 240u * 135) * 4, 3);
    const Plane level2{240, 135, 4,
                       Bytes(levels.begin() + (960u * 540 + 480u * 270) * 4, levels.end())};
    Checked([&] {
        Upload(image, levels);
        SceneTargets::Entry& entry = targets->Get(slot, 2);
        // The proxy is an image of its own at the level's size, 640x360 shifted down by 2, and not
        // a level inside a larger proxy.
        EXPECT_EQ(entry.image.create_info.extent, (vk::Extent3D{160, 90, 1}));
        EXPECT_TRUE(NearestScaled(level2, {160, 90, 4, ProxyBytes(entry, vk::ImageAspectFlagBits::eColor, 4)}));
    });
}

TEST_F(SceneTargetsTest, RepeatedAttachmentRecordsNothingReadAlwaysABarrier) {
    // The test measures recording by how full the current chunk is, which means nothing if
    // commands go straight to the command buffer.
    ASSERT_TRUE(scheduler.IsRecordingThroughChunks());
    MakeTargets();
    targets->SetSize({1280, 720});
    const Common::SlotId slot = Add(ColorInfo(Rgba8, 1920, 1080));
    const auto view = ViewOf(At(slot));
    Checked([&] {
        const auto used = [&] { return scheduler.GetRecorder().CurrentChunkUsed(); };
        const SceneTargets::Binding first = targets->Attachment(slot, view);
        const u64 after_first = used();
        // The image is already in its attachment layout with the proxy current, so the second call
        // should hand back the same view and leave the chunk as full as before.
        const SceneTargets::Binding second = targets->Attachment(slot, view);
        EXPECT_EQ(used(), after_first);
        EXPECT_EQ(second.view, first.view);
        EXPECT_EQ(second.layout, vk::ImageLayout::eColorAttachmentOptimal);

        const auto read = [&] {
            return targets->Read(slot, view, vk::PipelineStageFlagBits2::eComputeShader,
                                 vk::AccessFlagBits2::eShaderRead);
        };
        EXPECT_EQ(read().layout, vk::ImageLayout::eGeneral);
        const u64 after_read = used();
        EXPECT_GT(after_read, after_first);
        // Layout and access are the same as for the read before, yet the chunk must grow again:
        // reads are not skipped as repeats the way attachments are.
        read();
        EXPECT_GT(used(), after_read);
    });
}

// Depth formats that are resampled by draws: their depth and stencil reach the proxy and come
// back as the nearest texels of the source. An occlusion query counts the samples of the fill's
// draws: one draw over the whole proxy, and bit by bit eight more, each passing where the
// proxy's stencil has its bit.
TEST_F(SceneTargetsTest, DepthResamplesBothWays) {
    struct Case {
        const char* name;
        vk::Format format;
        bool stencil_bits; // VELMORA_SCENE_STENCIL_BITS
        bool no_blit;      // the format's blit features are taken away
    };
    const Case cases[] = {
        {"depth without blits", vk::Format::eD32Sfloat, false, true},
        {"stencil bit by bit", D32S8, true, false},
        {"stencil export", D32S8, false, true},
    };
    const vk::Device device = instance.GetDevice();
    auto [pool_result, pool] = device.createQueryPoolUnique({
        .queryType = vk::QueryType::eOcclusion,
        .queryCount = 1,
    });
    ASSERT_EQ(pool_result, vk::Result::eSuccess);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable has to be set before MakeTargets for the new SceneTargets to see it, and is
        // removed right after so that the next case starts without it.
        if (c.stencil_bits) {
            setenv("VELMORA_SCENE_STENCIL_BITS", "1", 1);
        }
        MakeTargets();
        unsetenv("VELMORA_SCENE_STENCIL_BITS");
        // Removing both blit bits makes the format look unblittable, which forces resampling by
        // draws even on a device that could blit it. This has to come before the first fill.
        if (c.no_blit) {
            targets->SetFeaturesForTest(c.format,
                                        targets->Features(c.format) &
                                            ~(vk::FormatFeatureFlagBits::eBlitSrc |
                                              vk::FormatFeatureFlagBits::eBlitDst));
        }
        targets->SetSize({1280, 720});
        const Common::SlotId slot = Add(DepthInfo(c.format, 1920, 1080));
        Image& image = At(slot);
        ASSERT_TRUE(targets->ShaderResampled(image));
        ASSERT_TRUE(targets->Eligible(image));
        const bool stencil = c.format == D32S8;
        const Plane depth{1920, 1080, 4, DepthPattern(1920u * 1080, 4)};
        Plane stencils{1920, 1080, 1, Bytes(1920u * 1080)};
        for (u32 i = 0; i < stencils.bytes.size(); ++i) {
            // The factor 7 is odd, so a row runs through all 256 values and each stencil bit is
            // exercised. The row term varies the pattern further from row to row: without it, rows
            // two apart would be identical, as 1920 * 7 is 128 modulo 256.
            stencils.bytes[i] = static_cast<u8>(i * 7 + i / 1920 * 13);
        }
        Checked([&] {
            UploadAspect(image, vk::ImageAspectFlagBits::eDepth, depth.bytes);
            if (stencil) {
                UploadAspect(image, vk::ImageAspectFlagBits::eStencil, stencils.bytes);
            }
            // Cleared so that the later check proves the fill itself set it. The fill's draws
            // change the pipeline state, so the state has to be marked for setting again before
            // the next guest draw.
            scheduler.GetDynamicState().dirty = 0;
            VideoCore::ImageViewInfo view = ViewOf(image);
            // Vulkan allows a query pool to be reset only outside rendering, and a query begun
            // outside rendering must also end outside it.
            scheduler.EndRendering();
            scheduler.Record([pool = *pool](vk::CommandBuffer cmdbuf) {
                cmdbuf.resetQueryPool(pool, 0, 1);
                cmdbuf.beginQuery(pool, 0, {});
            });
            targets->Attachment(slot, view);
            // Ended before the native read, so the draws of the resolve are not counted with those
            // of the fill.
            scheduler.Record([pool = *pool](vk::CommandBuffer cmdbuf) { cmdbuf.endQuery(pool, 0); });
            EXPECT_EQ(scheduler.GetDynamicState().dirty, Vulkan::DynamicState::AllDirty);
            // Resolved over the guest's own content: each stencil bit must come from the proxy.
            targets->NativeAccess(image, vk::AccessFlagBits2::eTransferRead);
            // The expected depth is scaled down on the CPU first and then compared as the source
            // of the scale up, because the original texels dropped on the way down cannot come
            // back.
            EXPECT_TRUE(NearestScaled(RoundTrip(depth, 1280, 720),
                                      {1920, 1080, 4, DownloadAspect(image, vk::ImageAspectFlagBits::eDepth, 4)}));
            if (stencil) {
                EXPECT_TRUE(NearestScaled(RoundTrip(stencils, 1280, 720),
                                          {1920, 1080, 1, DownloadAspect(image, vk::ImageAspectFlagBits::eStencil, 1)}));
            }
        });
        // Results are fetched without a wait flag, so the work must be submitted and finished
        // first; otherwise the call could return not ready.
        runtime.FlushBarriers();
        scheduler.Finish();
        u64 samples = 0;
        EXPECT_EQ(device.getQueryPoolResults(*pool, 0, 1, sizeof(samples), &samples,
                                             sizeof(samples), vk::QueryResultFlagBits::e64),
                  vk::Result::eSuccess);
        // One draw over the whole proxy passes 1280 * 720 = 921600 samples. This is the full count
        // for plain depth and for stencil export, which writes both aspects in that draw.
        u64 expected = 1280 * 720;
        if (c.stencil_bits) {
            for (const u8 value : RoundTrip(stencils, 1280, 720).bytes) {
                // Each set bit passes once in the draw for that bit. Proxy texel (1, 0) takes
                // source texel (2, 0), whose stencil is 14, binary 1110, so it adds 3.
                expected += static_cast<u64>(std::popcount(value));
            }
        }
        EXPECT_EQ(samples, expected);
        // Released after Finish, when the GPU no longer uses the proxies. It also drops the
        // overridden features, and the next case does not build its SceneTargets while this one
        // still exists.
        targets.reset();
    }
}

} // namespace
