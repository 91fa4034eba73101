/*
 * Exercises how the texture cache turns an image request into an image id: from its memo of
 * earlier answers, from a full lookup of registered images, or by creating an image after
 * resolving overlaps. Tests plant images with Register, or with Find when the image must count as
 * used, then alter flags, sizes or ticks in place to force one path. The outcome is read from the
 * returned id, the view range written into the request, and whether the old image is still
 * registered. Further tests cover range lookup, the overlap report, partial height views and the
 * readback switches.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/video_core/texture_cache/cache/cache_fixture.h"

namespace {

using namespace CacheTest;
using VideoCore::Image;
using Binding = TextureCache::BindingType;
using Format = vk::Format;

constexpr VAddr Base = GuestArena::Base;

struct Lookup : CacheFixture {
    TextureCache::ImageDesc Desc(const ImageInfo& info, Binding binding = Binding::Texture) {
        return Request(info, binding);
    }
    // The request is a local copy, so the view range that FindImage writes into it is lost. Tests
    // that check the level or layer build the request with Desc and call FindImage themselves.
    ImageId Find(const ImageInfo& info, Binding binding = Binding::Texture, bool exact = false) {
        auto desc = Desc(info, binding);
        return cache.FindImage(desc, exact);
    }
    // Also used on images a lookup has just dropped: the slot can still be read then, with the
    // flag cleared. Once RetireDeletions has run the image is no longer live, and IsImageLive is
    // the check to use.
    bool Registered(ImageId id) {
        return (cache.GetImage(id).flags & VideoCore::Registered) != 0;
    }
    // Moves the scheduler far enough that every image counts as unused.
    void AgeImages() {
        for (int i = 0; i < 34; ++i) {
            scheduler.Flush();
        }
    }
};

// The memo answers without looking at the tables: an image whose description is altered in place
// is found by the memo only.
TEST_F(Lookup, MemoAnswersRepeatedRequests) {
    const ImageInfo info = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    const ImageId first = Find(info);
    Image& image = cache.GetImage(first);
    image.info.size.width = 32; // the full lookup no longer matches it exactly
    // An unchanged generation after the next lookup shows that no image was registered to answer
    // it.
    const u64 generation = cache.RegistrationGeneration();

    // Another view of the same key: same answer.
    auto desc = Desc(info);
    // View format and swizzle may differ without missing the memo, while the view type below has
    // to suit the image.
    desc.view_info.format = Format::eR8G8B8A8Srgb;
    desc.view_info.mapping.r = vk::ComponentSwizzle::eB;
    EXPECT_EQ(cache.FindImage(desc), first);
    EXPECT_EQ(cache.RegistrationGeneration(), generation);

    // A view type that cannot view the image: the memo does not answer.
    desc.view_info.type = AmdGpu::ImageType::Color3D;
    const ImageId other = cache.FindImage(desc);
    EXPECT_NE(other, first);
    EXPECT_TRUE(Registered(other));
}

TEST_F(Lookup, MemoOffTakesTheFullPathAndStillWritesEntries) {
    const ImageInfo info = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    const ImageId first = Find(info);
    cache.GetImage(first).info.size.width = 32;
    // Setting bit 7 switches the memo off, so the altered width now makes the full lookup miss the
    // first image.
    runtime_disabled_optimizations = 1ull << 7;
    const ImageId second = Find(info);
    EXPECT_NE(second, first);
    EXPECT_NE(Find(info), first);
    // Altering the second image as well means a full lookup would not match it exactly either. If
    // lookups with the memo off had left the old entry in place, it would still name the first
    // image, and the check on the third id would fail.
    cache.GetImage(second).info.size.width = 16;
    runtime_disabled_optimizations = 0;
    // The entry holds the last full lookup's answer, valid under the current generation.
    const ImageId third = Find(info);
    EXPECT_NE(third, first);
    EXPECT_TRUE(Registered(third));
}

TEST_F(Lookup, StaleMemoEntriesAnswerOnlyForWholeImages) {
    // A whole-image entry survives an unrelated registration.
    const ImageInfo whole = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    // This lookup writes the memo entry under test; Register alone would not go through FindImage.
    const ImageId image = Find(whole);
    cache.GetImage(image).flags |= VideoCore::Picked; // hidden from the full lookup
    // Registers an image far from the first one, which makes the entry stale without creating an
    // overlap. With the image hidden from the full lookup, getting its id back can only come from
    // the memo.
    Register(RangeInfo(Base + 0x400000, 0x1000));
    EXPECT_EQ(Find(whole), image);
    cache.GetImage(image).flags &= ~VideoCore::Picked;

    // An entry with a view (level 2 of a larger image) is not trusted after one.
    const ImageInfo big = LinearInfo(Base + 0x200000, 256, 256, Format::eR8G8B8A8Unorm, 3);
    const ImageId big_id = Find(big);
    // Level 2 of a 256x256 image is 64x64, so this request matches that level in address and size
    // and is answered by the larger image with a view at level 2.
    ImageInfo level2 = LinearInfo(Base + 0x200000 + big.mips_layout[2].offset, 64, 64,
                                  Format::eR8G8B8A8Unorm);
    auto desc = Desc(level2);
    ASSERT_EQ(cache.FindImage(desc), big_id);
    EXPECT_EQ(desc.view_info.range.base.level, 2u);
    // Hiding the larger image separates the two outcomes: a trusted entry would return its id,
    // while a full lookup cannot see it and makes a new image, viewed from level 0.
    cache.GetImage(big_id).flags |= VideoCore::Picked;
    Register(RangeInfo(Base + 0x500000, 0x1000));
    auto again = Desc(level2);
    EXPECT_NE(cache.FindImage(again), big_id);
    EXPECT_EQ(again.view_info.range.base.level, 0u);
    cache.GetImage(big_id).flags &= ~VideoCore::Picked;
}

TEST_F(Lookup, StaleMemoEntryOfADestroyedImageIsNotRead) {
    const ImageInfo info = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    const ImageId first = Find(info);
    Free(first);
    RetireDeletions();
    // The memo still has an entry for this description, naming an image that is gone. The next
    // lookup has to notice that before reading the image.
    ASSERT_FALSE(cache.IsImageLive(first));
    const ImageId second = Find(info);
    EXPECT_TRUE(Registered(second));
    // The result is judged by its registration and address instead of by comparing ids with the
    // destroyed image.
    EXPECT_EQ(cache.GetImage(second).info.guest_address, info.guest_address);
}

TEST_F(Lookup, ExactFormatMakesASecondImage) {
    const ImageInfo info = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    const ImageId unorm = Find(info);
    ImageInfo srgb = info;
    srgb.pixel_format = Format::eR8G8B8A8Srgb;
    EXPECT_EQ(Find(srgb), unorm); // view-compatible is enough
    // With the exact argument set, a view-compatible format no longer suffices. The UNORM image is
    // not replaced: both images stay registered at the same address.
    const ImageId exact = Find(srgb, Binding::Texture, true);
    EXPECT_NE(exact, unorm);
    EXPECT_TRUE(Registered(unorm));
    EXPECT_EQ(cache.GetImage(exact).info.pixel_format, Format::eR8G8B8A8Srgb);
}

// Level 2 of a larger image is found, then refused for its format: the image made instead is
// the request itself, viewed from its own first level.
TEST_F(Lookup, RejectedLevelViewIsNotCarriedToTheNewImage) {
    const ImageInfo big = LinearInfo(Base + 0x200000, 256, 256, Format::eR8G8B8A8Unorm, 3);
    const ImageId big_id = Find(big);
    const ImageInfo level2 = LinearInfo(Base + 0x200000 + big.mips_layout[2].offset, 64, 64,
                                        Format::eR8G8B8A8Srgb);
    auto viewed = Desc(level2);
    // Without the exact argument the sRGB request is served by the UNORM image, which proves that
    // the larger image is the one found first in the exact lookup below.
    ASSERT_EQ(cache.FindImage(viewed), big_id);
    ASSERT_EQ(viewed.view_info.range.base.level, 2u);

    auto exact = Desc(level2);
    const ImageId made = cache.FindImage(exact, true);
    EXPECT_NE(made, big_id);
    EXPECT_EQ(cache.GetImage(made).info.resources.levels, 1u);
    // The search had found the larger image at level 2. The new image has a single level, so a
    // leftover base level of 2 would point outside it.
    EXPECT_EQ(exact.view_info.range.base.level, 0u);
    // The memo must give back the new image with base level 0, not the level 2 view stored for the
    // same description by the lookup without the exact argument.
    auto again = Desc(level2); // from the memo
    EXPECT_EQ(cache.FindImage(again, true), made);
    EXPECT_EQ(again.view_info.range.base.level, 0u);
}

TEST_F(Lookup, DepthImageServesOnlyDepthCompatibleColourRequests) {
    const ImageInfo depth = LinearInfo(Base + 0x100000, 64, 64, Format::eD32Sfloat);
    const ImageId depth_id = Find(depth, Binding::DepthTarget);
    ASSERT_TRUE(cache.GetImage(depth_id).info.props.is_depth);

    // R32 float has the same texel layout as D32 float, so the depth image can serve the colour
    // request.
    const ImageId r32 = Find(LinearInfo(depth.guest_address, 64, 64, Format::eR32Sfloat));
    EXPECT_EQ(r32, depth_id);

    // This format is also 32 bits per texel, but matching size is not enough: the request gets a
    // colour image of its own.
    const ImageId rgba = Find(LinearInfo(depth.guest_address, 64, 64, Format::eR8G8B8A8Unorm));
    EXPECT_NE(rgba, depth_id);
    EXPECT_FALSE(cache.GetImage(rgba).info.props.is_depth);
    EXPECT_TRUE(Registered(depth_id)); // in use: kept
}

TEST_F(Lookup, FewerResourcesReplaceTheFoundImage) {
    // Two layers of one level hold more bytes than two levels of one layer: the overlap rules
    // keep the cached image, the resource check then frees it.
    const ImageInfo layers = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm, 1, 2);
    const ImageId cached = Find(layers);
    const ImageInfo levels = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm, 2, 1);
    // Guards the premise. Before any padding, two layers take 2 * 16384 = 32768 bytes, while two
    // levels take 16384 + 4096 = 20480. If the request were not the smaller one, a different
    // overlap rule could apply.
    ASSERT_LT(levels.guest_size, layers.guest_size);
    const ImageId made = Find(levels);
    EXPECT_NE(made, cached);
    EXPECT_FALSE(Registered(cached));
    EXPECT_EQ(cache.GetImage(made).info.resources.levels, 2u);
}

TEST_F(Lookup, FindImageFromRangeWantsOneImageAtTheAddress) {
    const VAddr address = Base + 0x100000;
    EXPECT_FALSE(cache.FindImageFromRange(address, 0x1000));
    const ImageId small = Register(RangeInfo(address, 0x1000));
    // A lone image at the address is returned even though its size, 0x1000, differs from the
    // 0x4000 asked for.
    EXPECT_EQ(cache.FindImageFromRange(address, 0x4000), small);
    const ImageId large = Register(RangeInfo(address, 0x2000));
    // With two images at the address the size decides: 0x2000 picks the large one, and 0x3000 fits
    // neither, so the result is empty.
    EXPECT_EQ(cache.FindImageFromRange(address, 0x2000), large);
    EXPECT_FALSE(cache.FindImageFromRange(address, 0x3000));

    // Overwrites all flags, so Registered has to be included for the images to stay findable.
    cache.GetImage(small).flags = VideoCore::Registered | VideoCore::GpuModified;
    cache.GetImage(large).flags =
        VideoCore::Registered | VideoCore::GpuModified | VideoCore::CpuDirty;
    // The last argument rules out the image marked CpuDirty. One candidate remains, and it is
    // returned although 0x3000 is not its size.
    EXPECT_EQ(cache.FindImageFromRange(address, 0x3000, true), small);
}

// Cached image, request -> what the lookup returns and keeps.
TEST_F(Lookup, OverlapRulesKeepDropExpandOrRebuild) {
    // Runs before anything is registered: images added with Register and never looked up then
    // count as unused, while those obtained through Find count as used. Each block frees what it
    // made, so the next one starts with nothing cached at this address.
    AgeImages();
    const VAddr a = Base + 0x100000;
    const ImageInfo rgba64 = LinearInfo(a, 64, 64, Format::eR8G8B8A8Unorm);

    // Same address, other height: dropped only when unused.
    {
        const ImageId cached = Register(rgba64);
        const ImageId made = Find(LinearInfo(a, 64, 32, Format::eR8G8B8A8Unorm));
        EXPECT_NE(made, cached);
        EXPECT_FALSE(Registered(cached));
        Free(made);
    }
    {
        const ImageId cached = Find(rgba64); // used now
        const ImageId made = Find(LinearInfo(a, 64, 32, Format::eR8G8B8A8Unorm));
        EXPECT_NE(made, cached);
        EXPECT_TRUE(Registered(cached));
        Free(made);
        Free(cached);
    }
    // More levels of the same format: expanded into a new, watched image.
    {
        const ImageId cached = Register(rgba64);
        // Gives the cached image a binding before it is replaced. Afterwards bit 4 on the old
        // image shows that the replacement was noted on it.
        cache.GetImage(cached).binding_bits = 1;
        const ImageInfo three = LinearInfo(a, 64, 64, Format::eR8G8B8A8Unorm, 3);
        const ImageId made = Find(three);
        EXPECT_NE(made, cached);
        EXPECT_FALSE(Registered(cached));
        EXPECT_EQ(cache.GetImage(cached).binding_bits & 4, 4);
        const Image& image = cache.GetImage(made);
        EXPECT_EQ(image.info.resources.levels, 3u);
        EXPECT_EQ(image.watched_begin, a);
        // The watched range has to reach the end of all three levels, not just the part the old
        // image covered.
        EXPECT_EQ(image.watched_end, a + three.guest_size);
        Free(made);
    }
    // A request inside a larger image: that image, viewed at the level.
    {
        const ImageInfo big = LinearInfo(a, 256, 256, Format::eR8G8B8A8Unorm, 3);
        const ImageId cached = Register(big);
        // The request carries level 2's own address and size, and the lookup turns that into a
        // base level in the view.
        auto desc = Desc(LinearInfo(a + big.mips_layout[2].offset, 64, 64,
                                    Format::eR8G8B8A8Unorm));
        EXPECT_EQ(cache.FindImage(desc), cached);
        EXPECT_EQ(desc.view_info.range.base.level, 2u);
        EXPECT_EQ(desc.view_info.range.base.layer, 0u);
        // Inside but not a level: dropped (unused), a new image.
        AgeImages();
        // The address lies 0x100 bytes into level 0, where no level starts. The lookup above had
        // marked the larger image as used, so it had to be aged again before it could be dropped.
        const ImageId made =
            Find(LinearInfo(a + 0x100, 16, 16, Format::eR8G8B8A8Unorm));
        EXPECT_NE(made, cached);
        EXPECT_FALSE(Registered(cached));
        Free(made);
    }
    // A cached level of the request is copied into the merged image and freed; a level bound as
    // a render target is freed too and the merged image takes the binding.
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound);
        const ImageInfo big = LinearInfo(a, 256, 256, Format::eR8G8B8A8Unorm, 3);
        const ImageId top = Register(LinearInfo(a, 256, 256, Format::eR8G8B8A8Unorm));
        // The request has three levels, of which level 0 and level 2 are cached separately. Both
        // have to be gone after the merge.
        const ImageId level = Register(
            LinearInfo(a + big.mips_layout[2].offset, 64, 64, Format::eR8G8B8A8Unorm));
        if (bound) {
            cache.GetImage(level).binding_bits = 2;
        }
        const ImageId made = Find(big);
        EXPECT_FALSE(Registered(top));
        EXPECT_FALSE(Registered(level));
        EXPECT_EQ(cache.GetImage(made).info.resources.levels, 3u);
        // Bit 2 moves to the merged image only in the round that set it, and bit 4 appears on the
        // old level only then. The unbound round shows that neither is set without a binding.
        EXPECT_EQ(cache.GetImage(made).binding_bits & 2, bound ? 2 : 0);
        EXPECT_EQ(cache.GetImage(level).binding_bits & 4, bound ? 4 : 0);
        Free(made);
    }
    // A colour image under a depth target request: rebuilt as depth, clean, no HTile clears.
    {
        const ImageId cached = Register(LinearInfo(a, 64, 64, Format::eR32Sfloat));
        // A value planted on the colour image, to see that the rebuild carries the role bits over
        // to the depth image.
        cache.GetImage(cached).role_bits = 0x4;
        const ImageId made = Find(LinearInfo(a, 64, 64, Format::eD32Sfloat), Binding::DepthTarget);
        EXPECT_NE(made, cached);
        EXPECT_FALSE(Registered(cached));
        const Image& image = cache.GetImage(made);
        EXPECT_TRUE(image.info.props.is_depth);
        EXPECT_EQ(image.flags & 7, 0u);
        EXPECT_EQ(image.role_bits, 0x4);
        EXPECT_EQ(image.info.meta_info.htile_clear_mask, 0u);
        Free(made);
    }
}

TEST_F(Lookup, UnresolvableOverlapIsReportedAndReplaced) {
    AgeImages();
    const ImageInfo cached_info = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    const ImageId cached = Register(cached_info);
    ImageInfo larger = cached_info;
    // Address, format and dimensions stay equal and only the byte size grows, from 0x4000 to
    // 0x5000, so none of the rules for levels, layers or formats explains the difference.
    larger.guest_size += 0x1000;
    const ImageId made = Find(larger);
    EXPECT_NE(made, cached);
    EXPECT_FALSE(Registered(cached)); // dropped like an overlap of another tiling

    Image& image = cache.GetImage(made);
    // Fixes the age in the report: the current tick passed below is 100, so 100 - 7 = 93.
    image.gpu_tick = 7;
    const std::string report = TextureCache::UnresolvableOverlapReport(
        image, larger, ImageId{3}, Binding::Storage, 100);
    const std::string address = fmt::format("{:#x}", cached_info.guest_address);
    // Old and new sections show the same values because the image was made from this very request.
    // The expected size is 64 * 64 * 4 = 16384 bytes and the actual one 0x5000 = 20480, hence
    // 1.25x and a difference of 4096 bytes, or 25%. The text has no newline at its end.
    const std::string golden =
        "Unresolvable image overlap with equal memory address:\n"
        "=== OLD IMAGE (cached) ===\n"
        "  Address:        " + address + "\n"
        "  Size:           0x5000 bytes\n"
        "  Format:         R8G8B8A8Unorm\n"
        "  Type:           9\n"
        "  Width:          64\n"
        "  Height:         64\n"
        "  Depth:          1\n"
        "  Pitch:          64\n"
        "  Mip levels:     1\n"
        "  Array layers:   1\n"
        "  Samples:        1\n"
        "  Tile mode:      0x8\n"
        "  Block size:     32 bits\n"
        "  Is block-comp:  0\n"
        "  Guest size:     0x5000\n"
        "  Last accessed:  tick 7\n"
        "  Safe to delete: true\n"
        "  isPow2:         false\n"
        "  Alt tile:       false\n"
        "\n"
        "=== NEW IMAGE (requested) ===\n"
        "  Address:        " + address + "\n"
        "  Size:           0x5000 bytes\n"
        "  Format:         R8G8B8A8Unorm\n"
        "  Type:           9\n"
        "  Width:          64\n"
        "  Height:         64\n"
        "  Depth:          1\n"
        "  Pitch:          64\n"
        "  Mip levels:     1\n"
        "  Array layers:   1\n"
        "  Samples:        1\n"
        "  Tile mode:      0x8\n"
        "  Block size:     32 bits\n"
        "  Is block-comp:  0\n"
        "  Guest size:     0x5000\n"
        "  isPow2:         false\n"
        "  Alt tile:       false\n"
        "\n"
        "=== COMPARISON ===\n"
        "  Same format:                   true\n"
        "  Same type:                     true\n"
        "  Same tile mode:                true\n"
        "  Same block size:               true\n"
        "  Same BlockDim:                 true\n"
        "  Same pitch:                    true\n"
        "  Same pow2:                     true\n"
        "  Same alt tile:                 true\n"
        "  Old resources <= new:          true (old: 1, new: 1)\n"
        "  Old size <= new size:          true\n"
        "  Expected size (calc):          16384 bytes\n"
        "  Size ratio (new/expected):     1.25x\n"
        "  Size ratio (new/old):          1.00x\n"
        "  Old vs expected diff:          4096 bytes (+25.00%)\n"
        "  New vs expected diff:          4096 bytes (+25.00%)\n"
        "  Merged image ID:               3\n"
        "  Binding type:                  1\n"
        "  Current tick:                  100\n"
        "  Age (ticks since last access): 93";
    EXPECT_EQ(report, golden);
}

TEST_F(Lookup, PartialHeightRequestsReuseTheTallerImage) {
    const ImageInfo tall = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    const ImageId cached = Find(tall);
    // Same address, width and texel size but 48 rows instead of 64, in another 32-bit format: the
    // taller image already covers it.
    ImageInfo shorter = LinearInfo(tall.guest_address, 64, 48, Format::eR32Uint);
    EXPECT_EQ(Find(shorter), cached);
    runtime_disabled_optimizations = 1ull << 58;
    // With height 48 the memo could repeat the answer stored above and hide the effect of the
    // switch. A height of 40 has no entry yet.
    shorter.size.height = 40; // another key
    // The byte sizes derive from the height, so they have to be recomputed after changing it.
    shorter.UpdateSize();
    EXPECT_NE(Find(shorter), cached);
    runtime_disabled_optimizations = 0;
}

TEST_F(Lookup, PartialViewNotesGroupByCachedHeight) {
    const ImageInfo cached = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    // Two different heights against the same cached image: both notes land in one entry, which
    // keeps the count and the range 40 to 48.
    for (const u32 height : {48u, 40u}) {
        cache.NotePartialView(LinearInfo(cached.guest_address, 64, height, Format::eR32Uint),
                              cached, Binding::Texture);
    }
    EXPECT_EQ(cache.PartialViewNotes(), 2u);
    const auto& stat = cache.PartialViews()[0];
    EXPECT_EQ(stat.count, 2u);
    EXPECT_EQ(stat.min_height, 40u);
    EXPECT_EQ(stat.max_height, 48u);
    EXPECT_EQ(stat.cached_height, 64u);
    // The second entry stays empty, which shows that the requested height does not split the
    // group.
    EXPECT_EQ(cache.PartialViews()[1].count, 0u);
}

TEST_F(Lookup, ReadbackSwitchesAndTheirLine) {
    struct Case {
        const char* deferred;
        const char* stale;
        const char* line;
    };
    // The stale switch has no effect by itself: in the first case it is set without the deferred
    // one, and both features report as off.
    const Case cases[] = {
        {nullptr, "1", "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n"},
        {"1", nullptr, "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit)\n"},
        {"1", "1",
         "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit); CPU reads use "
         "the previous frame's copy\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A null value removes the variable, because the environment persists from one case to the
        // next and an earlier setting would leak in.
        const auto set = [](const char* name, const char* value) {
            value ? setenv(name, value, 1) : unsetenv(name);
        };
        set("VELMORA_DEFERRED_READBACK", c.deferred);
        set("VELMORA_STALE_READBACK", c.stale);
        testing::internal::CaptureStdout();
        {
            // Built after the variables are set and inside the capture. It is destroyed before the
            // output is read, so the exact comparison covers its whole lifetime.
            TextureCache other{instance, scheduler, runtime, nullptr, nullptr};
            EXPECT_EQ(other.DeferredReadback(), c.deferred != nullptr);
            EXPECT_EQ(other.StaleReadback(), c.deferred != nullptr && c.stale != nullptr);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    // The environment belongs to the whole process, so caches made by later tests would otherwise
    // see the last case's settings.
    unsetenv("VELMORA_DEFERRED_READBACK");
    unsetenv("VELMORA_STALE_READBACK");
}

} // namespace
