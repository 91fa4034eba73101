/*
 * Drives image creation, barriers, views and the texture cache's freshness check on the fixture's
 * Vulkan device. Most tests make an image, capture stderr around one operation, then compare both
 * the returned state and the logged text, so the wording of messages and the absence of validation
 * output are part of what is checked. Barrier tracking is also compared with a small reference
 * model that is fed the same random uses. Two process-wide values, the format query hook and the
 * disabled-optimizations word, are replaced by tests and put back when each test is torn down.
 */
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>

#include "gpu/shim/base/runtime_imports.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "tests/video_core/texture_cache/images/image_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"

extern "C" {
// C linkage and default visibility leave this symbol unmangled and exported, so it can be found by
// name at run time. UpToDateFastPath writes bit 30 of it, and TearDown sets it back to 0.
__attribute__((visibility("default"))) uint64_t runtime_disabled_optimizations = 0;
}

namespace {

using namespace ImageTest;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::SubresourceRange;
using Usage = vk::ImageUsageFlagBits;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// The search resumes one character after each hit, so overlapping matches count: "aa" is found 2
// times in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The log without the lines that tell a sample count the device lacks (once per count in the
// process, so maybe in an earlier test).
std::string WithoutSampleFallbacks(const std::string& text) {
    std::string kept;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // The newline belongs to its line, so kept lines join up unchanged. A last line without
        // one runs to the end of the text, which still moves begin forward and ends the loop.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(begin, end - begin);
        bool fallback = false;
        for (const u32 samples : {2u, 4u, 8u, 16u}) {
            // Tries each power of two below the requested count: for 8 samples the texts for 1, 2
            // and 4 drawn samples are looked for.
            for (u32 drawn = 1; drawn < samples; drawn *= 2) {
                fallback |= line.find(Vulkan::CorvaneToVK::SampleCountFallbackText(
                                samples, drawn)) != std::string::npos;
            }
        }
        if (!fallback) {
            kept += line;
        }
        begin = end;
    }
    return kept;
}

// Synchronisation validation starts its message names with this prefix, whichever kind of hazard
// it reports.
bool HasHazard(const std::string& text) {
    return text.find("SYNC-HAZARD") != std::string::npos;
}

// Base of the tests below. Derived suites inherit the static set-up too, so it runs once for each
// suite.
struct Images : ImageFixture {
    static void SetUpTestSuite() {
        VelmoraRuntime::Rebind();
    }
    // A failed ASSERT leaves a test body early, so the shared values are reset here and not at the
    // end of the tests that change them. Otherwise a later test could inherit a query that refuses
    // formats, or the locked update path.
    void TearDown() override {
        VideoCore::image_format_query = VideoCore::QueryImageFormat;
        runtime_disabled_optimizations = 0;
        ImageFixture::TearDown();
    }
};

TEST_F(Images, CreationRules) {
    ImageInfo volume = ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16);
    volume.type = AmdGpu::ImageType::Color3D;
    volume.props.is_volume = true;
    volume.size.depth = 4;
    ImageInfo block = ColorInfo(vk::Format::eBc1RgbaUnormBlock, 16, 16);
    block.props.is_block = true;
    ImageInfo tall = volume;
    // Only the depth differs from the volume, giving 16x16x8192, so a refusal can come from that
    // dimension alone.
    tall.size.depth = 8192;

    // One row: the image to make, what must hold for it, and the error text it may log.
    struct Case {
        const char* name;
        ImageInfo info;
        std::function<void(const Image&)> check;
        const char* log; // expected in the error output, or null for no error line
    };
    const Case cases[] = {
        {"3D is 2D-array compatible", volume,
         [](const Image& image) {
             const auto& ci = image.current_backing->image.create_info;
             EXPECT_EQ(ci.imageType, vk::ImageType::e3D);
             // Vulkan demands this flag before 2D or 2D-array views can be made of a 3D image's
             // slices.
             EXPECT_TRUE(ci.flags & vk::ImageCreateFlagBits::e2DArrayCompatible);
             EXPECT_TRUE(ci.flags & vk::ImageCreateFlagBits::eMutableFormat);
         },
         nullptr},
        {"BC is never a colour attachment", block,
         [](const Image& image) {
             EXPECT_FALSE(image.vk_usage & Usage::eColorAttachment);
             EXPECT_TRUE(image.vk_usage & Usage::eSampled);
         },
         nullptr},
        {"depth is never storage", DepthInfo(vk::Format::eD32Sfloat, 16, 16),
         [](const Image& image) {
             EXPECT_FALSE(image.vk_usage & Usage::eStorage);
             EXPECT_TRUE(image.vk_usage & Usage::eDepthStencilAttachment);
             EXPECT_EQ(image.aspects, vk::ImageAspectFlagBits::eDepth);
         },
         nullptr},
        {"depth and stencil", DepthInfo(vk::Format::eD32SfloatS8Uint, 16, 16),
         [](const Image& image) {
             EXPECT_EQ(image.aspects,
                       vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
         },
         nullptr},
        {"2 samples are one here, recorded as 2", ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 2),
         [](const Image& image) {
             // The backing keeps the requested count apart from the count its Vulkan image has.
             // Code that compares with the request must use samples; code that talks to Vulkan
             // must use VkSamples().
             EXPECT_EQ(image.current_backing->samples, 2u);
             EXPECT_EQ(image.current_backing->VkSamples(), 1u);
         },
         nullptr},
        {"8 samples are four here", ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 8),
         [](const Image& image) { EXPECT_EQ(image.current_backing->VkSamples(), 4u); }, nullptr},
        {"undefined format gets no Vulkan image", ColorInfo(vk::Format::eUndefined, 8, 8),
         [](const Image& image) {
             // A refused image still exists as an object, but with uid 0 and no backing, so
             // current_backing must not be read for it.
             EXPECT_FALSE(image.HasImage());
             EXPECT_EQ(image.uid, 0u);
             EXPECT_TRUE(image.backing_images.empty());
         },
         nullptr},
        {"beyond the device's extent gets no Vulkan image", tall,
         [](const Image& image) {
             EXPECT_FALSE(image.HasImage());
             EXPECT_EQ(image.uid, 0u);
         },
         "exceeds the device's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // Read before Make because the counter is shared by the whole process: with 7 here, the
        // new image must get uid 8, whatever earlier tests made.
        const u64 before = Image::global_image_uid.load();
        Image& image = Make(c.info);
        const std::string err = WithoutSampleFallbacks(testing::internal::GetCapturedStderr());
        c.check(image);
        if (image.HasImage()) {
            EXPECT_EQ(image.uid, before + 1);
            EXPECT_TRUE(image.current_backing->image.allocation_size > 0);
        }
        if (c.log != nullptr) {
            EXPECT_NE(err.find(c.log), std::string::npos) << err;
        } else {
            // Only error lines fail the row; warnings are let through.
            EXPECT_EQ(err.find("<Error>"), std::string::npos) << err;
        }
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    }
    // GetBarriers on an image without a Vulkan image gives nothing.
    VideoCore::ImageBarriers barriers;
    // This is the image of the last row, which got no Vulkan image. A row added after it must be
    // refused as well, or this check no longer tests that case.
    images.back().GetBarriers(barriers, Layout::eGeneral, AccessBit::eShaderWrite,
                              Stage::eComputeShader);
    EXPECT_TRUE(barriers.empty());
}

TEST_F(Images, StorageRefusalIsRetriedWithoutStorage) {
    // Lavapipe takes these formats with storage usage: the refusal is injected.
    VideoCore::image_format_query = [](vk::PhysicalDevice device,
                                       const vk::PhysicalDeviceImageFormatInfo2& info,
                                       vk::ImageFormatProperties& properties) {
        // Refuses just the queries that ask for storage and passes the rest to the real query, so
        // the first attempt fails and a retry without storage can succeed.
        if (info.usage & Usage::eStorage) {
            return vk::Result::eErrorFormatNotSupported;
        }
        return VideoCore::QueryImageFormat(device, info, properties);
    };
    testing::internal::CaptureStderr();
    Image& cured = Make(ColorInfo(vk::Format::eR8G8B8A8Srgb, 8, 8, 4));
    std::string err = testing::internal::GetCapturedStderr();
    // The log is compared unfiltered: a refusal cured by the retry must be silent, and 4 samples
    // need no fallback line.
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_FALSE(cured.vk_usage & Usage::eStorage);
    EXPECT_TRUE(cured.vk_usage & Usage::eColorAttachment);
    // Losing storage must not cost the other abilities: the image can still be drawn to, with all
    // 4 samples.
    EXPECT_TRUE(cured.vk_features & vk::FormatFeatureFlagBits2::eColorAttachment);
    EXPECT_TRUE(cured.sample_support & vk::SampleCountFlagBits::e4);
    EXPECT_EQ(cured.current_backing->VkSamples(), 4u);

    // Now each query is refused, with or without storage, so no retry can help.
    VideoCore::image_format_query = [](vk::PhysicalDevice, const vk::PhysicalDeviceImageFormatInfo2&,
                                       vk::ImageFormatProperties&) {
        return vk::Result::eErrorFormatNotSupported;
    };
    testing::internal::CaptureStderr();
    Image& refused = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 4));
    err = WithoutSampleFallbacks(testing::internal::GetCapturedStderr());
    // Storage is still in the expected usage list: the message describes the full request and not
    // the reduced one.
    EXPECT_NE(err.find("image format R8G8B8A8Unorm type 2D is not supported (flags { "
                       "MutableFormat | ExtendedUsage }, usage { TransferSrc | TransferDst | "
                       "Sampled | Storage | ColorAttachment"),
              std::string::npos)
        << err;
    // Several queries may be refused for one image, yet it must be reported once.
    EXPECT_EQ(Occurrences(err, "is not supported"), 1u);
    // The refusal does not stop creation. The image is made anyway, but its sample support drops
    // to one, so the 4 samples asked for become 1.
    EXPECT_TRUE(refused.HasImage());
    EXPECT_EQ(refused.sample_support, vk::SampleCountFlagBits::e1);
    EXPECT_EQ(refused.current_backing->VkSamples(), 1u);
}

// A per-subresource reference model of what a use needs.
struct Model {
    u32 levels, layers;
    // Stored level by level, each with all its layers: with 4 layers, level 2 layer 1 is at index
    // 1 + 2 * 4 = 9.
    std::vector<Image::State> states;

    // Members are initialised in declaration order, so levels and layers are set before their
    // product sizes states. The default State has to equal that of a newly made image, or the
    // first step already differs.
    Model(u32 levels_, u32 layers_) : levels{levels_}, layers{layers_}, states(levels * layers) {}

    // Expected barriers by subresource: the state each one leaves.
    std::map<std::pair<u32, u32>, Image::State> Use(Layout layout, vk::AccessFlags2 access,
                                                   vk::PipelineStageFlags2 stage,
                                                   const std::optional<SubresourceRange>& range) {
        std::map<std::pair<u32, u32>, Image::State> expected;
        // Both ends are clamped. With 3 levels, base 2 and extent 3 give levels 2 to 2; base 3
        // gives l0 = l1 = 3, an empty range that expects no barrier.
        const u32 l0 = range ? std::min(levels, range->base.level) : 0;
        const u32 l1 = range ? std::min(levels, range->base.level + range->extent.levels) : levels;
        const u32 k0 = range ? std::min(layers, range->base.layer) : 0;
        const u32 k1 = range ? std::min(layers, range->base.layer + range->extent.layers) : layers;
        for (u32 l = l0; l < l1; ++l) {
            for (u32 k = k0; k < k1; ++k) {
                Image::State& state = states[k + l * layers];
                // A use counts as the same only if layout and access are equal and the access has
                // no bit of this mask. An access with such a bit therefore needs a barrier each
                // time, even when repeated unchanged.
                const bool same = state.layout == layout && state.access_mask == access &&
                                  !(state.access_mask & vk::AccessFlags2{0x11040});
                // Nothing is needed when the tracked stages already include all the new ones:
                // after fragment and compute reads, another fragment read is skipped.
                if (same && (stage & ~state.stage_mask) == vk::PipelineStageFlags2{}) {
                    continue;
                }
                // Saved before the state is overwritten, since a barrier's source side is the
                // state the subresource had until now.
                expected[{l, k}] = state;
                // A repeated use adds its stage to those already tracked, so the next different
                // use waits for all of them. A different use replaces the state, because its
                // barrier has already waited for the earlier stages.
                state = same ? Image::State{state.stage_mask | stage, access, layout}
                             : Image::State{stage, access, layout};
            }
        }
        return expected;
    }
};

TEST_F(Images, BarriersFollowAPerSubresourceModel) {
    constexpr u32 Levels = 3;
    constexpr u32 Layers = 4;
    Image& image = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, Levels, Layers));
    Model model{Levels, Layers};
    const Layout layouts[] = {Layout::eGeneral, Layout::eShaderReadOnlyOptimal,
                              Layout::eTransferDstOptimal};
    const vk::AccessFlags2 accesses[] = {AccessBit::eShaderRead, AccessBit::eShaderWrite,
                                         AccessBit::eTransferWrite,
                                         AccessBit::eColorAttachmentWrite};
    const vk::PipelineStageFlags2 stages[] = {Stage::eFragmentShader, Stage::eComputeShader,
                                              Stage::eCopy,
                                              Stage::eFragmentShader | Stage::eComputeShader};
    // The fixed seed makes each run take the same steps, so the step number in a failure's trace
    // can be reproduced.
    std::mt19937 rng{1234};
    const auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };

    testing::internal::CaptureStderr();
    for (u32 step = 0; step < 600; ++step) {
        SCOPED_TRACE(step);
        std::optional<SubresourceRange> range;
        // One step in four names no range and one in four spells out the whole image; these must
        // behave alike. The other half take a random part of it.
        switch (pick(4)) {
        case 0:
            break;
        case 1:
            range = SubresourceRange{{0, 0}, {Levels, Layers}};
            break;
        default: {
            // The base may be one past the last level or layer, and the extent may run over the
            // end, so empty and clamped ranges both occur.
            const u32 level = pick(Levels + 1);
            const u32 layer = pick(Layers + 1);
            range = SubresourceRange{{level, layer}, {1 + pick(Levels), 1 + pick(Layers)}};
        }
        }
        // Reads dominate, so that repeated uses from new stages happen often.
        const Layout layout = layouts[pick(3) == 0 ? pick(3) : 1];
        // Plain shader reads come up in 3 of 4 steps: 2/3 from the fallback and 1/3 * 1/4 from the
        // random pick.
        const vk::AccessFlags2 access = pick(3) == 0 ? accesses[pick(4)] : accesses[0];
        const vk::PipelineStageFlags2 stage = stages[pick(4)];

        // Model and image must see the same uses in the same order, because both carry their
        // states from one step to the next.
        const auto expected = model.Use(layout, access, stage, range);
        VideoCore::ImageBarriers barriers;
        image.GetBarriers(barriers, layout, access, stage, range);
        std::map<std::pair<u32, u32>, Image::State> got;
        for (const auto& barrier : barriers) {
            EXPECT_EQ(barrier.newLayout, layout);
            EXPECT_EQ(barrier.dstAccessMask, access);
            EXPECT_EQ(barrier.dstStageMask, stage);
            EXPECT_EQ(barrier.image, image.GetImage());
            const auto& sub = barrier.subresourceRange;
            // Barriers may use Vulkan's "remaining" counts. They are expanded from the base, so a
            // barrier from level 1 of 3 covers 2 levels and can be compared subresource by
            // subresource.
            const u32 level_count =
                sub.levelCount == VK_REMAINING_MIP_LEVELS ? Levels - sub.baseMipLevel
                                                          : sub.levelCount;
            const u32 layer_count =
                sub.layerCount == VK_REMAINING_ARRAY_LAYERS ? Layers - sub.baseArrayLayer
                                                            : sub.layerCount;
            for (u32 l = sub.baseMipLevel; l < sub.baseMipLevel + level_count; ++l) {
                for (u32 k = sub.baseArrayLayer; k < sub.baseArrayLayer + layer_count; ++k) {
                    // The barriers of one call must not overlap: two layout transitions of one
                    // subresource in the same batch would have no defined order.
                    EXPECT_FALSE(got.contains({l, k})) << "twice: " << l << "," << k;
                    // Keeps the source half of the barrier, in the field order of State, to
                    // compare with the state the model recorded before the use.
                    got[{l, k}] = {barrier.srcStageMask, barrier.srcAccessMask,
                                   barrier.oldLayout};
                }
            }
        }
        // Stops at the first difference, since the tracked states have parted and later steps
        // would only repeat the failure.
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [key, state] : expected) {
            ASSERT_TRUE(got.contains(key));
            EXPECT_EQ(got[key].stage_mask, state.stage_mask);
            EXPECT_EQ(got[key].access_mask, state.access_mask);
            EXPECT_EQ(got[key].layout, state.layout);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Ranges can overrun the image in many of the 600 steps, but the warning must be logged once.
    EXPECT_EQ(Occurrences(err, "exceeds the image (3 levels, 4 layers); limited to the image"),
              1u)
        << err;
}

TEST_F(Images, RepeatedUseFromANewStageWaitsAndJoins) {
    Image& image = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    VideoCore::ImageBarriers barriers;
    image.GetBarriers(barriers, Layout::eShaderReadOnlyOptimal, AccessBit::eShaderRead,
                      Stage::eFragmentShader);
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].srcStageMask, Stage::eAllCommands);
    EXPECT_EQ(barriers[0].oldLayout, Layout::eUndefined);
    // Emptied so that the size checked next counts only the barriers of the following call.
    barriers.clear();
    image.GetBarriers(barriers, Layout::eShaderReadOnlyOptimal, AccessBit::eShaderRead,
                      Stage::eFragmentShader);
    EXPECT_TRUE(barriers.empty());
    image.GetBarriers(barriers, Layout::eShaderReadOnlyOptimal, AccessBit::eShaderRead,
                      Stage::eComputeShader);
    ASSERT_EQ(barriers.size(), 1u);
    // The layout and access are unchanged, yet a barrier is due: the first transition made the
    // image ready for the fragment stage only, so compute has to wait on that stage.
    EXPECT_EQ(barriers[0].srcStageMask, Stage::eFragmentShader);
    EXPECT_EQ(barriers[0].oldLayout, Layout::eShaderReadOnlyOptimal);
    barriers.clear();
    image.GetBarriers(barriers, Layout::eTransferDstOptimal, AccessBit::eTransferWrite,
                      Stage::eCopy);
    ASSERT_EQ(barriers.size(), 1u);
    // Both reading stages must be waited for. Naming only the latest one would let the copy
    // overwrite texels a fragment shader may still be reading.
    EXPECT_EQ(barriers[0].srcStageMask, Stage::eFragmentShader | Stage::eComputeShader);
    // A pending write needs a barrier even for the same use.
    EXPECT_TRUE(runtime.Transit(&image, Layout::eTransferDstOptimal, Stage::eCopy,
                                AccessBit::eTransferWrite));
    // The earlier barriers were asked of the image directly and went into the local list, so the
    // runtime holds just the one from Transit.
    EXPECT_EQ(runtime.ImageBarriers().size(), 1u);
}

// A suite name of its own lets a test filter select it for a run with the layer settings in place.
struct ImageSync : Images {};

// Fragment-stage transition, compute read, transfer write: ordered for the validation layer.
// Only meaningful with synchronisation validation on (VK_LAYER_SETTINGS_PATH).
TEST_F(ImageSync, ComputeReadAfterFragmentTransitionIsOrdered) {
    // Without the layer settings no hazard is reported, and the first run below, which expects
    // one, would fail.
    if (std::getenv("VK_LAYER_SETTINGS_PATH") == nullptr) {
        GTEST_SKIP() << "synchronisation validation is off";
    }
    const Pattern pattern{.base = {0.0f, 1.0f, 0.0f, 1.0f}};
    // 8 * 8 texels of 4 bytes, or 256 bytes, which is what the copy reads. The contents are not
    // set, since only the order of accesses is checked.
    VideoCore::Buffer source{instance, 0, 8 * 8 * 4, VideoCore::MemoryType::HostUncached, "src"};
    // Both runs issue the same fill, transition, compute read and copy. They differ in whether the
    // read goes through the fixture, which can make a barrier for it.
    const auto run = [&](Image& image, bool through_runtime) {
        Fill(image, pattern);
        runtime.Transit(&image, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                        AccessBit::eShaderRead);
        runtime.FlushBarriers();
        if (through_runtime) {
            EXPECT_EQ(Read(image)[0], pattern.base);
        } else {
            // What the transition alone orders: nothing for the compute stage.
            VideoCore::ImageViewInfo view_info;
            view_info.format = image.info.pixel_format;
            VideoCore::Buffer out{instance, 0, 8 * 8 * sizeof(Texel),
                                  VideoCore::MemoryType::HostCached, "out"};
            // This call gets only the view, not the image or runtime, so the tracked state never
            // learns of the compute read, and the later transition cannot wait for it either.
            compute.Read(scheduler, image.FindView(view_info, false).image_view, false,
                         out.Handle(), 8, 8);
            // The buffer out dies at the end of this block, so the work that writes to it has to
            // be finished first.
            scheduler.Finish();
        }
        runtime.Transit(&image, Layout::eTransferDstOptimal, Stage::eCopy,
                        AccessBit::eTransferWrite);
        runtime.FlushBarriers();
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {8, 8, 1},
        };
        // Handles and region are captured by value, so the command does not depend on locals of
        // this lambda if it is recorded later.
        scheduler.Record([src = source.Handle(), dst = image.GetImage(),
                          region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBufferToImage(src, dst, vk::ImageLayout::eTransferDstOptimal, region);
        });
        scheduler.Finish();
    };
    testing::internal::CaptureStderr();
    run(Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8)), false);
    // The control run: a hazard must be seen here, or its absence in the second run would prove
    // nothing.
    EXPECT_TRUE(HasHazard(testing::internal::GetCapturedStderr()));

    testing::internal::CaptureStderr();
    run(Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8)), true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(HasHazard(err)) << err;
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
}

TEST_F(Images, ViewsAreClampedAndKeepTheDepthFormat) {
    Image& color = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 32, 32, 1, 5, 1));
    Image& depth = Make(DepthInfo(vk::Format::eD32Sfloat, 16, 16));
    struct Case {
        const char* name;
        Image& image;
        // The asked range is what the caller passes; the made range further down is what the view
        // must end up with.
        VideoCore::SubresourceRange asked;
        vk::Format format;
        VideoCore::SubresourceRange made;
        const char* warning; // or null
    };
    // Clamping by example: levels 3+4 of a 5-level image keep levels 3 and 4, so the count becomes
    // 2. A base layer of 2 in a one-layer image falls back to layer 0, count 1. A depth image
    // accepts R32Sfloat without a word, while RGBA8 gives a warning and a view all the same.
    const Case cases[] = {
        {"levels 3+4 of 5", color, {{3, 0}, {4, 1}}, vk::Format::eR8G8B8A8Unorm,
         {{3, 0}, {2, 1}}, "image view range (levels 3+4, layers 0+1) exceeds its image"},
        {"inside", color, {{1, 0}, {2, 1}}, vk::Format::eR8G8B8A8Unorm, {{1, 0}, {2, 1}},
         nullptr},
        {"layers past the end", color, {{0, 2}, {1, 3}}, vk::Format::eR8G8B8A8Unorm,
         {{0, 0}, {1, 1}}, "image view range (levels 0+1, layers 2+3)"},
        {"depth as R32", depth, {}, vk::Format::eR32Sfloat, {}, nullptr},
        {"depth as its own format", depth, {}, vk::Format::eD32Sfloat, {}, nullptr},
        {"depth as RGBA8", depth, {}, vk::Format::eR8G8B8A8Unorm, {},
         "asked for format R8G8B8A8Unorm aspect { Depth }: using the image's format, one aspect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCore::ImageViewInfo info;
        info.format = c.format;
        info.range = c.asked;
        testing::internal::CaptureStderr();
        const VideoCore::ImageView& view = c.image.FindView(info, false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(view.image_view);
        // The view's own info records the clamped range, not the one passed in.
        EXPECT_EQ(view.info.range, c.made);
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
        if (c.warning != nullptr) {
            EXPECT_EQ(Occurrences(err, "<Warning>"), 1u) << err;
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        } else {
            // A request that needs no adjustment must log nothing at all.
            EXPECT_TRUE(err.empty()) << err;
        }
        // Found again under the description asked for.
        EXPECT_EQ(&c.image.FindView(info, false), &view);
    }
}

TEST_F(Images, IncompatibleViewTypeIsMadeWithTheImageType) {
    Image& image = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 2));
    VideoCore::ImageViewInfo info;
    info.type = AmdGpu::ImageType::Color3D;
    // Covers both layers of the image, so the range is valid and only the view type is at fault.
    info.range.extent.layers = 2;
    testing::internal::CaptureStderr();
    const VideoCore::ImageView& view = image.FindView(info, false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The mismatch is logged but still yields a usable view. Vulkan forbids a 3D view of a 2D
    // image, so a view made with the requested type would show up as a validation message below.
    EXPECT_TRUE(view.image_view);
    EXPECT_NE(err.find("image view type Color3D is incompatible with image type Color2D"),
              std::string::npos)
        << err;
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
}

TEST_F(Images, OneViewPerDescriptionAndBacking) {
    Image& image = Make(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    VideoCore::ImageViewInfo a;
    VideoCore::ImageViewInfo b;
    b.format = vk::Format::eR8G8B8A8Srgb;
    // Addresses are kept because the test is about identity: a second lookup must return the same
    // view object, not an equal one.
    VideoCore::ImageView* first = &image.FindView(a, true);
    EXPECT_EQ(&image.FindView(b, true), &image.FindView(b, true));
    EXPECT_EQ(&image.FindView(a, true), first);
    // The two formats of one backing give two views, and the repeated lookups add none.
    EXPECT_EQ(views.size(), 2u);
    runtime.SetBackingSamples(&image, 4, false);
    // A target lookup keeps the backing; a texture lookup switches back to the image's count.
    VideoCore::ImageView* on_four = &image.FindView(a, false);
    // The same description on another backing needs its own view, as a Vulkan view belongs to one
    // image.
    EXPECT_NE(on_four, first);
    EXPECT_EQ(image.current_backing->samples, 4u);
    EXPECT_EQ(&image.FindView(a, true), first);
    EXPECT_EQ(image.current_backing->samples, 1u);
    // Two views on the single-sample backing and one on the 4-sample backing. Switching back
    // reused the first view and did not make a fourth.
    EXPECT_EQ(views.size(), 3u);
}

TEST_F(Images, UpToDateFastPath) {
    // The maybe-dirty refresh hashes the image's guest bytes.
    constexpr u64 GuestBytes = 0x10000;
    // The address is fixed because guest addresses are used as host addresses here.
    // MAP_FIXED_NOREPLACE makes the call fail if something is already mapped there, where
    // MAP_FIXED would silently replace it.
    void* const guest = mmap(reinterpret_cast<void*>(0x100000), GuestBytes,
                             PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Compared with the address itself, not with MAP_FAILED: a kernel that does not know the flag
    // treats the address as a hint and may map elsewhere.
    ASSERT_EQ(guest, reinterpret_cast<void*>(0x100000));
    // Declared before the cache, so it is destroyed after it and the guest bytes stay mapped for
    // the cache's whole life.
    const std::unique_ptr<void, void (*)(void*)> unmap{
        guest, [](void* p) { munmap(p, GuestBytes); }};
    VideoCore::TextureCache cache{instance, scheduler, runtime, nullptr, nullptr};
    // No memory pressure: a collection run only advances the tick.
    cache.SetDeviceMemory({.budget_extension = true,
                           .integrated = true,
                           .usage = [] { return u64{0}; },
                           .budget_now = [] { return u64{1} << 40; }});
    const Common::SlotId id = cache.InsertImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    Image& image = cache.GetImage(id);
    EXPECT_FALSE(cache.IsUpToDate(id)); // new images are dirty and unregistered
    cache.RegisterImage(id);
    EXPECT_EQ(cache.RegistrationGeneration(), 1u);
    cache.UpdateImage(id);
    // The table starts from a registered, current image; without that state its rows would mean
    // nothing.
    ASSERT_TRUE(cache.IsUpToDate(id));

    struct Case {
        const char* name;
        std::function<void()> change;
        bool up_to_date;
        bool update_cures; // the least update steps make it current again
    };
    // Each row makes one change to a current image. Aliased and unregistered stay out of date
    // after UpdateImage, while the other changes are either harmless or cured by it.
    const Case cases[] = {
        {"clean and current", [] {}, true, true},
        {"gpu-written and picked do not matter",
         [&] { image.flags |= VideoCore::GpuModified | VideoCore::Picked; }, true, true},
        {"maybe cpu dirty", [&] { image.flags |= VideoCore::MaybeCpuDirty; }, false, true},
        {"cpu dirty", [&] { image.flags |= VideoCore::CpuDirty; }, false, true},
        {"gpu dirty", [&] { image.flags |= VideoCore::GpuDirty; }, false, true},
        {"aliased", [&] { image.flags |= VideoCore::Aliased; }, false, false},
        {"unregistered", [&] { image.flags &= ~VideoCore::Registered; }, false, false},
        {"pending backing write", [&] { cache.NoteBackingWrite(0x100000, 64); }, false, true},
        {"partly watched", [&] { image.watched_end -= 1; }, false, true},
        {"older tick", [&] { cache.RunGarbageCollector(); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restoring the flags undoes the rows that an update does not cure. Changes outside the
        // flags, such as watched_end, the tick or a pending write, are not restored, so rows of
        // that kind must be cured by UpdateImage or they would leak into the next one.
        const u32 flags = image.flags;
        c.change();
        EXPECT_EQ(cache.IsUpToDate(id), c.up_to_date);
        cache.UpdateImage(id);
        EXPECT_EQ(cache.IsUpToDate(id), c.update_cures);
        image.flags = flags;
    }

    // Bit 30 sends every call down the locked path; IsUpToDate still answers.
    ASSERT_TRUE(cache.IsUpToDate(id));
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow);
        runtime_disabled_optimizations = slow ? 1ull << 30 : 0;
        std::unique_lock lock{cache.Mutex()};
        // Runs on another thread because this one holds the mutex. The explicit async policy
        // matters: a deferred call would not start until get().
        auto update = std::async(std::launch::async, [&] { cache.UpdateImage(id); });
        if (slow) {
            // Still waiting after 100 ms shows that the call is blocked on the mutex held here.
            EXPECT_EQ(update.wait_for(std::chrono::milliseconds(100)),
                      std::future_status::timeout);
        } else {
            // With the bit clear, a current image must be accepted without the mutex. The 30 s
            // only bound a failure; a passing run returns as soon as the call ends.
            EXPECT_EQ(update.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        // Unlock before get(), or the slow call would wait for the mutex for ever. For the same
        // reason the waits above use EXPECT: an early return would destroy the future, which waits
        // for its thread, while the lock is still held.
        lock.unlock();
        update.get();
        EXPECT_TRUE(cache.IsUpToDate(id));
    }
    // Ends with a collection run, then records pending barriers and finishes the work before the
    // local cache and its images are destroyed.
    cache.RunGarbageCollector();
    runtime.FlushBarriers();
    scheduler.Finish();
}

} // namespace
