#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/switches.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/host_shaders/depth_resample_frag.h"
#include "video_core/host_shaders/depth_stencil_bits_frag.h"
#include "video_core/host_shaders/depth_stencil_resample_frag.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_host_pass_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using VideoCore::Image;
using VideoCore::ImageViewInfo;

// runtime_disabled_optimizations: no half-size proxies.
constexpr u64 HalfSizeProxiesOff = u64{1} << 50;

// Accesses after which the guest image holds content its proxies lack.
constexpr vk::AccessFlags2 WriteAccess{0x11540};

// Levels 0 to 15 fit the four low bits that KeyOf leaves for the level, so this limit and that
// shift have to change together.
constexpr u32 MaxProxiedLevels = 16;

constexpr vk::PipelineStageFlags2 FragmentTests =
    vk::PipelineStageFlagBits2::eEarlyFragmentTests |
    vk::PipelineStageFlagBits2::eLateFragmentTests;
constexpr vk::AccessFlags2 DepthAttachmentAccess =
    vk::AccessFlagBits2::eDepthStencilAttachmentRead |
    vk::AccessFlagBits2::eDepthStencilAttachmentWrite;

bool IsFullSize(const Image& image) {
    return image.info.size.width == 1920 && image.info.size.height == 1080;
}

bool IsHalfSize(const Image& image) {
    return image.info.size.width == 960 && image.info.size.height == 540;
}

// Packs image and level into one number: uid 3, level 2 gives 3 * 16 + 2 = 50. It uses the uid
// rather than the slot, so that an image with another uid in the same slot does not find the old
// proxy.
u64 KeyOf(const Image& image, u32 level) {
    return (image.uid << 4) | level;
}

vk::Format BackingFormat(const Image& image) {
    return image.current_backing->image.create_info.format;
}

} // namespace

SceneTargets::Entry::Entry(vk::Device device, MemoryAllocator& allocator)
    : image{device, allocator} {}

// A destructor's body runs before the members are destroyed, so the views go while their image
// still exists.
SceneTargets::Entry::~Entry() {
    for (const auto& [info, view] : views) {
        image.device.destroyImageView(view);
    }
}

SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           VideoCore::TextureCache& texture_cache)
    : SceneTargets{instance_, scheduler_, runtime_,
                   [&texture_cache](Common::SlotId slot, u64 uid) -> Image* {
                       // A uid of 0 accepts whatever image the slot holds now. Any other uid has
                       // to match, so ResolveAll gets null rather than a different image that has
                       // since taken the slot.
                       if (!texture_cache.IsImageLive(slot)) {
                           return nullptr;
                       }
                       Image& image = texture_cache.GetImage(slot);
                       return uid == 0 || uid == image.uid ? &image : nullptr;
                   }} {}

SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           Lookup lookup_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, lookup{std::move(lookup_)} {
    runtime.SetSceneTargets(this);
    // Has to be read before CreateResampleResources, which picks the stencil shader by it.
    stencil_bits = Common::Switches::Flag("VELMORA_SCENE_STENCIL_BITS");
    RenderTrace::SetSceneSize(raster_size.width, raster_size.height);
    CreateResampleResources();
}

SceneTargets::~SceneTargets() {
    // The draw scheduler may already be finished and its command buffer reset by its owner:
    // wait for what was submitted without ending a command buffer.
    scheduler.WaitSubmitted();
    runtime.SetSceneTargets(nullptr);
    const vk::Device device = instance.GetDevice();
    for (const auto& [key, pipeline] : pipelines) {
        device.destroyPipeline(pipeline);
    }
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
    // Only one of the two stencil shaders gets compiled, so a module here can be a null handle,
    // which Vulkan ignores on destruction.
    for (const vk::ShaderModule module :
         {fs_tri_vert, depth_resample_frag, depth_stencil_resample_frag, depth_stencil_bits_frag}) {
        device.destroyShaderModule(module);
    }
    DropEntries();
}

// Halving has to come out exact: 1600x900 gives 800x450, while an odd size such as 1365x767 turns
// half-size proxies off.
bool SceneTargets::HalfSizeAllowed() const {
    return raster_size.width % 2 == 0 && raster_size.height % 2 == 0 &&
           (VelmoraRuntime::DisabledOptimizations() & HalfSizeProxiesOff) == 0;
}

// recent holds bare pointers into entries, so both are emptied together. The GPU must be done with
// the proxies, as their images and views are destroyed here.
void SceneTargets::DropEntries() {
    recent = {};
    entries.clear();
}

// Returns whether the size changed. The order matters: dirty proxies are copied back while they
// still exist, Finish waits for those copies, and only then are the old images destroyed. Get
// makes new proxies on demand with the new raster_size.
bool SceneTargets::SetSize(SceneResolution::Size size) {
    if (size == raster_size) {
        return false;
    }
    ResolveAll();
    scheduler.Finish();
    DropEntries();
    ++generation;
    raster_size = size;
    std::printf("Scene resolution: raster %ux%u, half-resolution targets %ux%u, UI 1920x1080 "
                "(live)\n",
                size.width, size.height, size.width >> 1, size.height >> 1);
    std::fflush(stdout);
    RenderTrace::SetSceneSize(size.width, size.height);
    return true;
}

// Decides whether an image can have a proxy. Its format must be one that Copy can move in both
// directions, since what is drawn into a proxy has to get back to the guest image.
bool SceneTargets::Eligible(const Image& image) const {
    const VideoCore::ImageInfo& info = image.info;
    const bool full = IsFullSize(image);
    if (!full && (!IsHalfSize(image) || !HalfSizeAllowed())) {
        return false;
    }
    if (info.size.depth != 1 || info.resources.layers != 1 || info.num_samples != 1) {
        return false;
    }
    if (info.props.is_block) {
        return false;
    }
    // Also guards BackingFormat below, which dereferences the backing. The host image's sample
    // count is tested besides the guest's, because a blit needs single-sample images.
    if (image.current_backing == nullptr ||
        image.current_backing->image.create_info.samples != vk::SampleCountFlagBits::e1) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    if (info.resources.levels == 1) {
        return Blittable(format) || ShaderResampled(image);
    }
    // With several mips only half-size color images qualify. Resample makes its views on mip 0
    // alone, so it could not copy a depth image level by level.
    return !full && !info.props.is_depth && info.resources.levels <= MaxProxiedLevels &&
           Blittable(format);
}

bool SceneTargets::EligibleScene(const Image& image) const {
    return IsFullSize(image) && Eligible(image);
}

// Scales the base first and then follows its mip chain. With a 1280x720 raster a 960x540 image
// starts at 640x360, and its level 2 is 160x90. Very small levels are held at 1, since 360 >> 9 is
// 0.
vk::Extent2D SceneTargets::ProxySize(const Image& image, u32 level) const {
    SceneResolution::Size base = raster_size;
    if (!IsFullSize(image)) {
        const u32 shift = IsHalfSize(image) && HalfSizeAllowed() ? 1 : 0;
        base = {base.width >> shift, base.height >> shift};
    }
    return {std::max(base.width >> level, 1u), std::max(base.height >> level, 1u)};
}

SceneTargets::Entry* SceneTargets::Find(const Image& image, u32 level) const {
    const auto it = entries.find(KeyOf(image, level));
    return it != entries.end() ? it->second.get() : nullptr;
}

// True when the proxy can stand in for exactly this level. An entry holds a single level, so a
// view of several cannot be served. During a copy the answer is no, because Copy needs the guest
// image itself.
bool SceneTargets::ProxyCurrent(const Image& image, u32 level, u32 level_count) const {
    if (copying || !image.scene_proxy || level_count != 1 || image.info.props.is_depth) {
        return false;
    }
    const Entry* entry = Find(image, level);
    return entry != nullptr && entry->current;
}

// Returns the proxy for a level with current content. Callers have to choose the layout after this
// call, because a fill ends the current rendering and leaves the entry in the layout the copy
// needed.
SceneTargets::Entry& SceneTargets::Get(Common::SlotId slot, u32 level) {
    Image* const image = lookup(slot, 0);
    ASSERT_MSG(image != nullptr, "Scene proxy asked for a free image slot");
    const u64 key = KeyOf(*image, level);
    Entry* entry = nullptr;
    // Looking through the latest entries first spares the map lookup. The pointers stay valid
    // while the map grows, because it owns each Entry through a unique_ptr.
    for (const Recent& r : recent) {
        if (r.entry != nullptr && r.key == key) {
            entry = r.entry;
            break;
        }
    }
    if (entry == nullptr) {
        std::unique_ptr<Entry>& owned = entries[key];
        // NativeAccess, ProxyCurrent and SampleProxy return early for images without this flag, so
        // a proxy would go unnoticed if it were not set.
        image->scene_proxy = true;
        if (!owned) {
            owned = std::make_unique<Entry>(instance.GetDevice(), instance.GetAllocator());
            owned->slot = slot;
            owned->image_uid = image->uid;
            owned->level = level;
            // Starting from the guest's create info keeps format and usage the same, so the proxy
            // can be bound in the same ways. It needs only one mip, as each level has its own
            // entry.
            vk::ImageCreateInfo create_info = image->current_backing->image.create_info;
            create_info.pNext = nullptr;
            const vk::Extent2D size = ProxySize(*image, level);
            create_info.extent = vk::Extent3D{size.width, size.height, 1};
            create_info.mipLevels = 1;
            owned->image.Create(create_info);
        }
        entry = owned.get();
        recent[recent_counter & 7] = {key, entry};
        ++recent_counter;
    }
    if (!entry->current) {
        Copy(*entry, *image, false);
    }
    return *entry;
}

// Views are cached per ImageViewInfo and live as long as the entry, so callers must not destroy
// them. The level in info is not used for the new view: the proxy has one mip, and the entry was
// already picked by level.
vk::ImageView SceneTargets::View(Entry& entry, const Image& image, const ImageViewInfo& info) {
    for (const auto& [known, view] : entry.views) {
        if (known == info) {
            return view;
        }
    }
    const bool depth = image.info.props.is_depth;
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    if (depth) {
        // For depth images is_storage marks an attachment view, which covers depth and stencil. A
        // sampled view may read only one aspect, so it gets depth.
        aspect = info.is_storage ? image.aspects : vk::ImageAspectFlagBits::eDepth;
    }
    const auto [result, view] = instance.GetDevice().createImageView({
        .image = entry.image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = depth ? entry.image.create_info.format : info.format,
        .components = info.mapping,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    Check(result);
    entry.views.emplace_back(info, view);
    return view;
}

// Gives the proxy to draw into instead of the guest image. The slot has to hold a live image,
// since the result of lookup is dereferenced at once.
SceneTargets::Binding SceneTargets::Attachment(Common::SlotId slot, const ImageViewInfo& info) {
    const Image& image = *lookup(slot, 0);
    Entry& entry = Get(slot, info.range.base.level);
    if (image.info.props.is_depth) {
        // Transition ends the current rendering, so a proxy already in the attachment layout is
        // left as it is.
        if (entry.layout != vk::ImageLayout::eDepthStencilAttachmentOptimal) {
            Transition(entry, image.aspects, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                       FragmentTests, DepthAttachmentAccess);
        }
    } else if (entry.layout != vk::ImageLayout::eColorAttachmentOptimal) {
        Transition(entry, image.aspects, vk::ImageLayout::eColorAttachmentOptimal,
                   vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                   vk::AccessFlagBits2::eColorAttachmentRead |
                       vk::AccessFlagBits2::eColorAttachmentWrite);
    }
    entry.current = true;
    // From here on the proxy is newer than the guest image, until NativeAccess or ResolveAll
    // copies it back.
    entry.dirty = true;
    // The flag makes View include the stencil aspect, and it gives attachment views a cache key
    // apart from sampled ones.
    ImageViewInfo storage = info;
    storage.is_storage = true;
    return {entry.image.image, View(entry, image, storage), entry.layout,
            entry.image.create_info.usage};
}

// Serves a shader read of level 0. Unlike SampleProxy it can create and fill the proxy.
SceneTargets::Binding SceneTargets::Read(Common::SlotId slot, const ImageViewInfo& info,
                                         vk::PipelineStageFlags2 stage,
                                         vk::AccessFlags2 access) {
    const Image& image = *lookup(slot, 0);
    Entry& entry = Get(slot, 0);
    // Also in GENERAL already: the read needs the memory dependency.
    Transition(entry, image.aspects, vk::ImageLayout::eGeneral, stage, access);
    return {entry.image.image, View(entry, image, info), vk::ImageLayout::eGeneral,
            entry.image.create_info.usage};
}

// Offers the proxy only if it already exists and is current. Otherwise nullopt is returned and
// nothing is created or filled.
std::optional<SceneTargets::Binding> SceneTargets::SampleProxy(const Image& image,
                                                               const ImageViewInfo& info) {
    if (copying || !image.scene_proxy || info.range.extent.levels != 1 ||
        image.info.props.is_depth) {
        return std::nullopt;
    }
    Entry* const entry = Find(image, info.range.base.level);
    if (entry == nullptr || !entry->current) {
        return std::nullopt;
    }
    const vk::ImageLayout layout = PrepareSample(image, info.range.base.level);
    return Binding{entry->image.image, View(*entry, image, info), layout,
                   entry->image.create_info.usage};
}

// Needs an existing entry. The barrier names the vertex, fragment and compute stages together, so
// a read from another of them needs no new barrier while the layout stays.
vk::ImageLayout SceneTargets::PrepareSample(const Image& image, u32 level) {
    Entry* const entry = Find(image, level);
    ASSERT(entry != nullptr);
    constexpr vk::ImageLayout Layout = vk::ImageLayout::eShaderReadOnlyOptimal;
    if (entry->layout != Layout) {
        Transition(*entry, image.aspects, Layout,
                   vk::PipelineStageFlagBits2::eVertexShader |
                       vk::PipelineStageFlagBits2::eFragmentShader |
                       vk::PipelineStageFlagBits2::eComputeShader,
                   vk::AccessFlagBits2::eShaderSampledRead);
    }
    return Layout;
}

// A read copies a dirty proxy back and leaves it current. A write also marks it outdated, so the
// next Get fills it anew; the copy back still comes first, because the write may cover only part
// of the image.
void SceneTargets::NativeAccess(Image& image, vk::AccessFlags2 access) {
    // Copy uses the guest image too, and its entry stays dirty until the end, so without this test
    // a call from inside a resolve would start the same copy again.
    if (copying || !image.scene_proxy) {
        return;
    }
    // Beyond level 15 a key would run into another image's: uid 2, level 16 gives 32 | 16 = 48,
    // which is uid 3, level 0.
    const u32 levels = std::min(image.info.resources.levels, MaxProxiedLevels);
    for (u32 level = 0; level < levels; ++level) {
        Entry* const entry = Find(image, level);
        if (entry == nullptr) {
            continue;
        }
        if (entry->dirty) {
            Copy(*entry, image, true);
        }
        if (access & WriteAccess) {
            entry->current = false;
            entry->dirty = false;
        }
    }
}

// Copied proxies stay current and lose only their dirty mark, so a second call in a row copies
// nothing.
void SceneTargets::ResolveAll() {
    for (const auto& [key, entry] : entries) {
        if (!entry->dirty) {
            continue;
        }
        // The content of a proxy whose guest image has gone is dropped.
        if (Image* const image = lookup(entry->slot, entry->image_uid)) {
            Copy(*entry, *image, true);
        }
    }
}

} // namespace Vulkan

// Copies between a proxy and its guest image, and the resample draws for depth formats that
// cannot be blitted.

namespace Vulkan {

// Asks the driver once per format and keeps the answer. Extension formats are numbered around a
// billion, far too high for an array index, so they go into a map.
vk::FormatFeatureFlags SceneTargets::Features(vk::Format format) const {
    const u32 index = static_cast<u32>(format);
    if (index < features.size()) {
        // The separate flag is needed because 0 is a possible answer, for a format without any
        // features.
        if (!features_valid[index]) {
            features[index] = static_cast<u32>(
                instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures);
            features_valid[index] = true;
        }
        return vk::FormatFeatureFlags{features[index]};
    }
    const auto it = large_features.find(format);
    if (it != large_features.end()) {
        return it->second;
    }
    const vk::FormatFeatureFlags found =
        instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
    large_features.emplace(format, found);
    return found;
}

void SceneTargets::SetFeaturesForTest(vk::Format format, vk::FormatFeatureFlags flags) {
    const u32 index = static_cast<u32>(format);
    if (index < features.size()) {
        features[index] = static_cast<u32>(flags);
        features_valid[index] = true;
    } else {
        large_features[format] = flags;
    }
}

bool SceneTargets::Blittable(vk::Format format) const {
    constexpr vk::FormatFeatureFlags Blit =
        vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    return (Features(format) & Blit) == Blit;
}

// Chooses the draw over the blit. Eligible and Copy both ask it, so an image is accepted and
// copied by the same rule. stencil_bits prefers the draw even where a blit would work; if the
// format lacks the features for drawing, the answer is still false and Copy blits.
bool SceneTargets::ShaderResampled(const VideoCore::Image& image) const {
    if (!image.info.props.is_depth || image.current_backing == nullptr) {
        return false;
    }
    const vk::Format format = image.current_backing->image.create_info.format;
    if (Blittable(format) && !stencil_bits) {
        return false;
    }
    // Source and target swap between fill and resolve, so the format has to support being both
    // sampled and drawn to.
    constexpr vk::FormatFeatureFlags Needed =
        vk::FormatFeatureFlagBits::eSampledImage | vk::FormatFeatureFlagBits::eDepthStencilAttachment;
    if ((Features(format) & Needed) != Needed) {
        return false;
    }
    return !(image.aspects & vk::ImageAspectFlagBits::eStencil) ||
           instance.IsShaderStencilExportSupported() || stencil_bits;
}

// Moves one level, scaled to the size of the target: resolve goes from proxy to guest, a fill the
// other way. Layout changes of the guest are queued in the runtime until FlushBarriers, while
// Transition records those of the proxy at once.
void SceneTargets::Copy(Entry& entry, VideoCore::Image& image, bool resolve) {
    copying = true;
    scheduler.EndRendering();
    // Barriers queued for other work go first, so that the copy's own come after them.
    runtime.FlushBarriers();
    const Runtime::TransferMark mark{runtime, resolve ? "scene proxy resolve" : "scene proxy fill",
                                     image};
    if (trace) {
        std::printf("Scene %s: %s %ux%u level %u\n", resolve ? "resolve" : "fill",
                    vk::to_string(image.info.pixel_format).c_str(), image.info.size.width,
                    image.info.size.height, entry.level);
    }
    const vk::Image guest = image.GetImage();
    const vk::Image proxy = entry.image.image;
    const vk::Image source = resolve ? proxy : guest;
    const vk::Image destination = resolve ? guest : proxy;
    const vk::Extent2D proxy_extent{entry.image.create_info.extent.width,
                                    entry.image.create_info.extent.height};
    if (ShaderResampled(image)) {
        // Resample expects the source in the shader read layout and the destination as a depth
        // attachment. The guest image is the destination in a resolve and the source in a fill.
        if (resolve) {
            runtime.Transit(&image, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                            FragmentTests, DepthAttachmentAccess);
        } else {
            runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                            vk::PipelineStageFlagBits2::eFragmentShader,
                            vk::AccessFlagBits2::eShaderSampledRead);
        }
        runtime.FlushBarriers();
        if (resolve) {
            Transition(entry, image.aspects, vk::ImageLayout::eShaderReadOnlyOptimal,
                       vk::PipelineStageFlagBits2::eFragmentShader,
                       vk::AccessFlagBits2::eShaderSampledRead);
        } else {
            Transition(entry, image.aspects, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                       FragmentTests, DepthAttachmentAccess);
        }
        const vk::Extent2D extent =
            resolve ? vk::Extent2D{image.info.size.width, image.info.size.height} : proxy_extent;
        Resample(source, destination, image, extent);
    } else {
        // The guest uses its own mip, the proxy its only one. For level 2 of a 960x540 image at a
        // 1280x720 raster, a fill scales 240x135 to 160x90 and a resolve scales it back.
        const u32 level = entry.level;
        const VideoCore::SubresourceRange range{.base = {level, 0}, .extent = {1, 1}};
        runtime.Transit(&image,
                        resolve ? vk::ImageLayout::eTransferDstOptimal
                                : vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eAllTransfer,
                        resolve ? vk::AccessFlagBits2::eTransferWrite
                                : vk::AccessFlagBits2::eTransferRead,
                        range);
        runtime.FlushBarriers();
        Transition(entry, image.aspects,
                   resolve ? vk::ImageLayout::eTransferSrcOptimal
                           : vk::ImageLayout::eTransferDstOptimal,
                   vk::PipelineStageFlagBits2::eAllTransfer,
                   resolve ? vk::AccessFlagBits2::eTransferRead
                           : vk::AccessFlagBits2::eTransferWrite);
        const vk::Extent2D guest_extent{std::max(image.info.size.width >> level, 1u),
                                        std::max(image.info.size.height >> level, 1u)};
        const vk::Extent2D source_extent = resolve ? proxy_extent : guest_extent;
        const vk::Extent2D destination_extent = resolve ? guest_extent : proxy_extent;
        std::array<vk::ImageBlit, 3> blits{};
        u32 count = 0;
        for (const auto aspect : {vk::ImageAspectFlagBits::eColor, vk::ImageAspectFlagBits::eDepth,
                                  vk::ImageAspectFlagBits::eStencil}) {
            if (!(image.aspects & aspect)) {
                continue;
            }
            blits[count++] = vk::ImageBlit{
                .srcSubresource = {aspect, resolve ? 0 : level, 0, 1},
                .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                         vk::Offset3D{static_cast<s32>(source_extent.width),
                                                      static_cast<s32>(source_extent.height), 1}},
                .dstSubresource = {aspect, resolve ? level : 0, 0, 1},
                .dstOffsets =
                    std::array{vk::Offset3D{0, 0, 0},
                               vk::Offset3D{static_cast<s32>(destination_extent.width),
                                            static_cast<s32>(destination_extent.height), 1}},
            };
        }
        // Nearest is the only filter Vulkan allows for depth and stencil blits. The blits are
        // captured by value, so the command does not depend on these locals.
        scheduler.Record([source, destination, blits, count](vk::CommandBuffer cmdbuf) {
            for (u32 i = 0; i < count; ++i) {
                cmdbuf.blitImage(source, vk::ImageLayout::eTransferSrcOptimal, destination,
                                 vk::ImageLayout::eTransferDstOptimal, blits[i],
                                 vk::Filter::eNearest);
            }
        });
    }
    // A resolve leaves current alone: the proxy still holds what was drawn and needs no refill.
    if (!resolve) {
        entry.current = true;
    }
    entry.dirty = false;
    copying = false;
}

// Makes the new use wait for everything before it. Earlier uses are not tracked, so the source
// side names all commands and all memory access. entry.layout changes when the barrier is
// recorded, not when it runs, so commands have to execute in the order of recording.
void SceneTargets::Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                              vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    scheduler.EndRendering();
    const vk::ImageMemoryBarrier2 barrier = ImageBarrier(
        entry.image.image, entry.layout, layout, vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, stage, access,
        {aspect, 0, 1, 0, 1});
    scheduler.Record([barrier](vk::CommandBuffer cmdbuf) { RecordBarriers(cmdbuf, {barrier}); });
    entry.layout = layout;
}

void SceneTargets::CreateResampleResources() {
    const vk::Device device = instance.GetDevice();
    fs_tri_vert = CompileSPV(FS_TRI_VERT, device);
    depth_resample_frag = CompileSPV(DEPTH_RESAMPLE_FRAG, device);
    // A null depth_stencil_resample_frag later serves as the sign for ResamplePipeline and
    // Resample to draw stencil bit by bit.
    if (instance.IsShaderStencilExportSupported() && !stencil_bits) {
        depth_stencil_resample_frag = CompileSPV(DEPTH_STENCIL_RESAMPLE_FRAG, device);
    }
    if (!depth_stencil_resample_frag) {
        depth_stencil_bits_frag = CompileSPV(DEPTH_STENCIL_BITS_FRAG, device);
    }
    constexpr std::array types{vk::DescriptorType::eSampledImage,
                               vk::DescriptorType::eSampledImage};
    vk::Result result;
    std::tie(result, set_layout) =
        CreatePushSetLayout(device, vk::ShaderStageFlagBits::eFragment, types);
    Check(result);
    const vk::PushConstantRange push{
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = sizeof(u32),
    };
    std::tie(result, pipeline_layout) = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push,
    });
    Check(result);
}

// Builds each pipeline on first use and keeps it until the destructor. bits need not be part of
// the key, because it follows from stencil and from which shader was compiled at construction.
vk::Pipeline SceneTargets::ResamplePipeline(vk::Format format, bool stencil) {
    const bool bits = stencil && !depth_stencil_resample_frag;
    for (const auto& [key, pipeline] : pipelines) {
        if (key.first == format && key.second == stencil) {
            return pipeline;
        }
    }
    const vk::ShaderModule fragment =
        bits ? depth_stencil_bits_frag
             : (stencil ? depth_stencil_resample_frag : depth_resample_frag);
    const auto [result, pipeline] = CreateHostPipeline(
        instance.GetDevice(), {.vertex = fs_tri_vert,
                               .fragment = fragment,
                               .layout = pipeline_layout,
                               .depth_format = format,
                               .stencil_format = stencil ? format : vk::Format::eUndefined,
                               .dynamic_stencil = bits,
                               .viewport_with_count = true});
    Check(result);
    pipelines.emplace_back(std::pair{format, stencil}, pipeline);
    return pipeline;
}

// Draws a triangle over the destination, whose size is extent, with the source bound as one
// sampled view per aspect. Both images must already be in the layouts named in the recorded
// commands.
void SceneTargets::Resample(vk::Image source, vk::Image destination,
                            const VideoCore::Image& image, vk::Extent2D extent) {
    const vk::Format format = image.current_backing->image.create_info.format;
    const bool stencil = static_cast<bool>(image.aspects & vk::ImageAspectFlagBits::eStencil);
    const bool bits = stencil && !depth_stencil_resample_frag;
    const vk::Device device = instance.GetDevice();
    const auto make_view = [&](vk::Image target, vk::ImageAspectFlags aspect,
                               vk::ImageUsageFlags usage) {
        const vk::ImageViewUsageCreateInfo usage_info{.usage = usage};
        const auto [result, view] = device.createImageView({
            .pNext = &usage_info,
            .image = target,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {aspect, 0, 1, 0, 1},
        });
        Check(result);
        return view;
    };
    const vk::ImageView depth_view =
        make_view(source, vk::ImageAspectFlagBits::eDepth, vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView stencil_view =
        stencil ? make_view(source, vk::ImageAspectFlagBits::eStencil,
                            vk::ImageUsageFlagBits::eSampled)
                : vk::ImageView{};
    const vk::ImageView target_view =
        make_view(destination, image.aspects, vk::ImageUsageFlagBits::eDepthStencilAttachment);
    // The recorded commands still use these views, so their destruction is deferred. A null
    // stencil_view is ignored by Vulkan.
    scheduler.DeferOperation([device, depth_view, stencil_view, target_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(stencil_view);
        device.destroyImageView(target_view);
    });
    const vk::Pipeline pipeline = ResamplePipeline(format, stencil);
    scheduler.Record([layout = pipeline_layout, pipeline, depth_view, stencil_view, target_view,
                      extent, stencil, bits](vk::CommandBuffer cmdbuf) {
        const vk::RenderingAttachmentInfo depth_attachment{
            .imageView = target_view,
            .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eDontCare,
            .storeOp = vk::AttachmentStoreOp::eStore,
        };
        // A bit draw can change one stencil bit at most, so the other bits need a known start
        // value and are cleared to 0.
        const vk::RenderingAttachmentInfo stencil_attachment{
            .imageView = target_view,
            .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
            .loadOp = bits ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eDontCare,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.depthStencil = {0.0f, 0}},
        };
        cmdbuf.beginRendering(vk::RenderingInfo{
            .renderArea = {{0, 0}, extent},
            .layerCount = 1,
            .colorAttachmentCount = 0,
            .pDepthAttachment = &depth_attachment,
            .pStencilAttachment = stencil ? &stencil_attachment : nullptr,
        });
        const std::array<vk::DescriptorImageInfo, 2> images{{
            {.imageView = depth_view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal},
            {.imageView = stencil_view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal},
        }};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {.dstBinding = 0,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eSampledImage,
             .pImageInfo = &images[0]},
            {.dstBinding = 1,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eSampledImage,
             .pImageInfo = &images[1]},
        }};
        // Without stencil the second image has a null view, so only the first write is pushed.
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0,
                                    stencil ? 2u : 1u, writes.data());
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<f32>(extent.width),
                                    static_cast<f32>(extent.height), 0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, extent};
        cmdbuf.setViewportWithCount(viewport);
        cmdbuf.setScissorWithCount(scissor);
        if (bits) {
            // The write mask limits a draw to one bit: with 4 as mask and reference, only the bit
            // of value 4 can change. The masks from 1 to 128 add up to 255 and so cover the whole
            // stencil value, while the draw with 0 cannot change stencil at all.
            for (const u32 bit : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
                cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(bit),
                                     &bit);
                cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmdbuf.draw(3, 1, 0, 0);
            }
        } else {
            cmdbuf.draw(3, 1, 0, 0);
        }
        cmdbuf.endRendering();
    });
    // The draw set its own pipeline, viewport and scissor in the command buffer, so the
    // scheduler's record of the state no longer holds and has to be applied anew.
    scheduler.GetDynamicState().MakeAllDirty();
}

} // namespace Vulkan
