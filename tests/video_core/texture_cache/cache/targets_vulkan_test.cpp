/*
 * Checks how the texture cache hands out views for shader images, colour targets and depth
 * targets, and what each such request leaves behind in it. A descriptor is first resolved to an
 * image id by the fixture helper, and that id then goes with the same descriptor to the texture,
 * render target or depth target lookup. The checks then read the image's flags, the download set,
 * the metadata table and the registration generation. The process-wide environment switch has to
 * be set before a cache reads it, which is why it is set while globals are initialised.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/video_core/texture_cache/cache/cache_fixture.h"

namespace {

using namespace CacheTest;
using VideoCore::Image;
using VideoCore::ImageView;
using Binding = TextureCache::BindingType;
using Format = vk::Format;

constexpr VAddr Base = GuestArena::Base;

// Every cache of this program reads the readback-linear switch on: it is read once per process,
// and nothing else here depends on it.
const bool readback_linear_on = setenv("VELMORA_READBACK_LINEAR", "1", 1) == 0;

struct Targets : CacheFixture {
    ImageId Find(const TextureCache::ImageDesc& desc) {
        // The lookup gets its own copy, so the caller's const descriptor can be passed on
        // unchanged to the Find*Target or FindTexture call that follows.
        TextureCache::ImageDesc request = desc;
        return cache.FindImage(request);
    }
};

TEST_F(Targets, WrittenLinearAndNarrowTiledImagesJoinTheDownloadSet) {
    // Stops here if the switch did not reach the cache, because the expected results of the table
    // below assume it is on.
    ASSERT_TRUE(readback_linear_on && cache.ReadbackLinear());
    struct Case {
        const char* name;
        u32 width;
        bool tiled;
        Binding binding;
        bool joins;
    };
    const Case cases[] = {
        {"linear storage", 64, false, Binding::Storage, true},
        {"8-pixel tiled storage", 8, true, Binding::Storage, true},
        {"9-pixel tiled storage", 9, true, Binding::Storage, false},
        {"linear texture", 64, false, Binding::Texture, false},
        {"linear render target", 64, false, Binding::RenderTarget, true},
        {"8-pixel tiled render target", 8, true, Binding::RenderTarget, true},
        {"9-pixel tiled render target", 9, true, Binding::RenderTarget, false},
    };
    // A 64 x 16 image of 4-byte texels takes 0x1000 bytes, so steps of 0x10000 keep the cases from
    // overlapping and finding each other's images.
    VAddr address = Base + 0x100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = LinearInfo(address, c.width, 16, Format::eR32Uint);
        address += 0x10000;
        if (c.tiled) {
            info.tile_mode = AmdGpu::TileMode::Thin1DThin;
            info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
            info.props.is_tiled = 1;
            // Both tiled widths get pitch 16, so the 8-pixel and 9-pixel images have the same
            // memory layout and the width alone decides whether they join.
            info.pitch = 16;
            // Has to come after the tile mode, array mode and pitch are set, since the mip layout
            // and guest size are derived from them.
            info.UpdateSize();
        }
        const TextureCache::ImageDesc desc = Request(info, c.binding);
        const ImageId id = Find(desc);
        if (c.binding == Binding::RenderTarget) {
            cache.FindRenderTarget(id, desc);
        } else {
            cache.FindTexture(id, desc, nullptr);
        }
        // An image joins when its binding writes it and it is either linear or at most 8 pixels
        // wide. The 9-pixel rows and the sampled linear texture each miss one of the two
        // conditions.
        EXPECT_EQ(cache.InDownloadSet(id), c.joins);
        // Being marked as written depends on the binding alone: the 9-pixel images carry
        // GpuModified although they stay out of the download set.
        EXPECT_EQ((cache.GetImage(id).flags & VideoCore::GpuModified) != 0,
                  c.binding != Binding::Texture);
    }
}

TEST_F(Targets, ViewMemoAnswersUntilTheImageOrItsBackingChanges) {
    const ImageInfo info = LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm);
    const TextureCache::ImageDesc desc = Request(info);
    const ImageId id = Find(desc);
    Image& image = cache.GetImage(id);

    TextureCache::ViewMemo memo;
    ImageView& first = cache.FindTexture(id, desc, &memo);
    // The first lookup fills the empty memo with the image, its current backing and the view.
    // Those first two are the key that later lookups are compared with.
    EXPECT_EQ(memo.image, id);
    EXPECT_EQ(memo.backing, image.current_backing);
    EXPECT_EQ(&cache.GetImageView(memo.view), &first);
    EXPECT_EQ(&cache.FindTexture(id, desc, &memo), &first);

    // Another view of the image; planted in the memo, it is what the memo answers.
    TextureCache::ImageDesc srgb = desc;
    srgb.view_info.format = Format::eR8G8B8A8Srgb;
    ImageView& other = cache.FindTexture(id, srgb, nullptr);
    ASSERT_NE(&other, &first);
    TextureCache::ViewMemo planted = memo;
    // The sRGB lookup has just added its view to this backing, so the last id in the list is that
    // view. The memo now holds a matching key with a different answer, which shows whether a
    // lookup really used it.
    planted.view = image.current_backing->view_ids.back();
    EXPECT_EQ(&cache.FindTexture(id, desc, &planted), &other);

    // Switched off, or without a memo, the view is looked up and the memo is left alone.
    runtime_disabled_optimizations = 1ull << 33;
    EXPECT_EQ(&cache.FindTexture(id, desc, &planted), &first);
    EXPECT_EQ(&cache.GetImageView(planted.view), &other);
    // Set back by hand, because the memo has to work again for the steps below. The checks in
    // between are EXPECTs, so this line is reached even when they fail.
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(&cache.FindTexture(id, desc, nullptr), &first);

    // Another backing: the memo is rewritten with the backing and the view found.
    runtime.SetBackingSamples(&image, 4, false);
    // Remembered so that the next checks can see the lookup move the image off the four-sample
    // backing. The descriptor asks for a single-sample view, so the old view comes back and the
    // planted one is dropped.
    const Image::BackingImage* four = image.current_backing;
    EXPECT_EQ(&cache.FindTexture(id, desc, &planted), &first);
    EXPECT_NE(image.current_backing, four);
    EXPECT_EQ(planted.backing, image.current_backing);
    EXPECT_EQ(&cache.GetImageView(planted.view), &first);

    // Another image.
    const TextureCache::ImageDesc next =
        Request(LinearInfo(Base + 0x200000, 32, 32, Format::eR8G8B8A8Unorm));
    const ImageId next_id = Find(next);
    // The memo still describes the first image here, so the id mismatch alone must force a lookup
    // and a rewrite.
    ImageView& next_view = cache.FindTexture(next_id, next, &planted);
    EXPECT_EQ(planted.image, next_id);
    EXPECT_EQ(&cache.GetImageView(planted.view), &next_view);
}

TEST_F(Targets, RenderTargetKeepsMetadataEntriesOthersMade) {
    TextureCache::ImageDesc desc =
        Request(LinearInfo(Base + 0x100000, 64, 64, Format::eR8G8B8A8Unorm), Binding::RenderTarget);
    // Both metadata addresses lie outside the image, which covers 64 x 64 x 4 = 0x4000 bytes from
    // 0x100000.
    desc.info.meta_info.cmask_addr = Base + 0x200000;
    desc.info.meta_info.fmask_addr = Base + 0x201000;
    const ImageId id = Find(desc);
    // A clear mask the meta-clear path set.
    cache.MetaTable()[desc.info.meta_info.cmask_addr] = {TextureCache::MetaType::CMask, 0x5};

    // The CMask entry exists before this call and the FMask entry does not, so one call shows both
    // paths: an existing entry keeps its mask 0x5, and a missing one is created with ~0.
    ImageView& view = cache.FindRenderTarget(id, desc);
    const Image& image = cache.GetImage(id);
    EXPECT_NE(image.flags & VideoCore::GpuModified, 0u);
    EXPECT_EQ(image.role_bits & 4, 4);
    EXPECT_NE(image.content_generation, 0u); // its write is published
    const auto& metas = cache.MetaTable();
    EXPECT_EQ(metas.at(Base + 0x200000).type, TextureCache::MetaType::CMask);
    EXPECT_EQ(metas.at(Base + 0x200000).clear_mask, 0x5u);
    EXPECT_EQ(metas.at(Base + 0x201000).type, TextureCache::MetaType::FMask);
    EXPECT_EQ(metas.at(Base + 0x201000).clear_mask, ~0u);
    EXPECT_EQ(image.info.meta_info.cmask_addr, Base + 0x200000);
    EXPECT_EQ(image.info.meta_info.fmask_addr, Base + 0x201000);
    // The render target's view comes from the image's own view list: asking the image for the same
    // view info gives the same object, not a second view.
    EXPECT_EQ(&view, &cache.GetImage(id).FindView(desc.view_info, false));
}

TEST_F(Targets, SeparateStencilMemoryGetsOnePlaceholderLinkedToTheDepthTarget) {
    constexpr VAddr Stencil = Base + 0x400000;
    constexpr u32 StencilSize = 0x1000;
    // Builds a 64 x 64 depth target with HTile memory 0x80000 past its start, so targets placed
    // 0x100000 apart never share a metadata address. A stencil address of 0 means there is no
    // separate stencil memory.
    const auto depth_desc = [](VAddr address, VAddr stencil) {
        ImageInfo info = LinearInfo(address, 64, 64, Format::eD32Sfloat);
        info.meta_info.htile_addr = address + 0x80000;
        info.meta_info.htile_clear_mask = 0x3;
        info.stencil_addr = stencil;
        info.stencil_size = StencilSize;
        return Request(info, Binding::DepthTarget);
    };
    const TextureCache::ImageDesc a_desc = depth_desc(Base + 0x100000, Stencil);
    const ImageId a = Find(a_desc);
    cache.FindDepthTarget(a, a_desc);
    const Image& depth = cache.GetImage(a);
    EXPECT_NE(depth.flags & VideoCore::GpuModified, 0u);
    EXPECT_EQ(depth.role_bits & 8, 8);
    EXPECT_EQ(cache.MetaTable().at(Base + 0x180000).type, TextureCache::MetaType::HTile);
    EXPECT_EQ(cache.MetaTable().at(Base + 0x180000).clear_mask, 0x3u);
    EXPECT_EQ(depth.info.meta_info.htile_addr, Base + 0x180000);

    // The placeholder is looked up by its exact range, as no id for it is returned by the depth
    // target call.
    const ImageId stencil_id = cache.FindImageFromRange(Stencil, StencilSize);
    ASSERT_TRUE(stencil_id);
    Image& stencil = cache.GetImage(stencil_id);
    // The placeholder is registered and sized like stencil memory, but has no format, no host
    // image and uid 0. It exists to be found by address and to lead to its depth image.
    EXPECT_EQ(stencil.info.pixel_format, Format::eUndefined);
    EXPECT_FALSE(stencil.HasImage());
    EXPECT_EQ(stencil.uid, 0u);
    EXPECT_NE(stencil.flags & VideoCore::Registered, 0u);
    EXPECT_EQ(stencil.info.guest_size, StencilSize);
    EXPECT_EQ(stencil.info.size.width, 64u);
    EXPECT_EQ(stencil.info.tile_mode, AmdGpu::TileMode::DisplayLinearAligned);
    EXPECT_EQ(stencil.gc_tick, cache.GcTick());
    EXPECT_EQ(stencil.owner_depth_slot, a.index);
    EXPECT_EQ(stencil.owner_depth_uid, depth.uid);

    // Found again and linked again; another depth target takes the link over.
    stencil.owner_depth_slot = ~0u;
    stencil.owner_depth_uid = 0;
    // Taken after the link was cleared by hand. An unchanged generation after the next call shows
    // that the placeholder was found again and relinked, not registered a second time.
    const u64 generation = cache.RegistrationGeneration();
    cache.FindDepthTarget(a, a_desc);
    EXPECT_EQ(cache.RegistrationGeneration(), generation);
    EXPECT_EQ(stencil.owner_depth_slot, a.index);
    EXPECT_EQ(stencil.owner_depth_uid, depth.uid);
    const TextureCache::ImageDesc b_desc = depth_desc(Base + 0x200000, Stencil);
    const ImageId b = Find(b_desc);
    cache.FindDepthTarget(b, b_desc);
    EXPECT_EQ(cache.FindImageFromRange(Stencil, StencilSize), stencil_id);
    // This reads a reference taken before the second depth image was inserted, so the test also
    // relies on the cache not moving its images when it grows.
    EXPECT_EQ(stencil.owner_depth_slot, b.index);
    EXPECT_EQ(stencil.owner_depth_uid, cache.GetImage(b).uid);

    // Without separate stencil memory nothing besides the view is made.
    const TextureCache::ImageDesc c_desc = depth_desc(Base + 0x300000, 0);
    const ImageId c = Find(c_desc);
    // Read after Find, so that registering the depth image itself is not counted against the depth
    // target call.
    const u64 before = cache.RegistrationGeneration();
    cache.FindDepthTarget(c, c_desc);
    EXPECT_EQ(cache.RegistrationGeneration(), before);
}

} // namespace
