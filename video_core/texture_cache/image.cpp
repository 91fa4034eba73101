/*
 * Creates the Vulkan image behind a guest image and tracks the layout, access and stages of its
 * last uses, so that later uses get the barriers they need. The Image constructor derives flags
 * and usage from ImageInfo, asks the device whether it accepts them, and then stores a
 * UniqueImage, which owns the handle and its memory, as the current backing. GetBarriers compares
 * a requested use with the tracked state, for the whole image or per level and layer. It updates
 * that state at once, so its barriers must be recorded in the order of the calls.
 */
#include "video_core/texture_cache/image.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/assert.h"
#include "common/velmora_stats.h"
#include "video_core/amdgpu/guest/tiling.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

namespace VideoCore {

using vk::ImageUsageFlagBits;

namespace {

// Accesses after which even a repeated use needs a barrier: 0x40 for shader writes, 0x1000 for
// transfer writes and 0x10000 for memory writes. Attachment writes are not in the mask, so using
// the same attachment again with equal layout, access and stages needs none.
constexpr vk::AccessFlags2 PendingWriteAccess{0x11040};
static_assert(PendingWriteAccess == (vk::AccessFlagBits2::eShaderWrite |
                                     vk::AccessFlagBits2::eTransferWrite |
                                     vk::AccessFlagBits2::eMemoryWrite));

// Used for log and anomaly text; whatever is neither 1D nor 2D reads as 3D.
std::string_view ImageTypeName(vk::ImageType type) {
    switch (type) {
    case vk::ImageType::e1D:
        return "1D";
    case vk::ImageType::e2D:
        return "2D";
    default:
        return "3D";
    }
}

// Chooses the usage by kind of format, testing for block formats first. These cannot be
// attachments but keep storage, as a shader can write them through an uncompressed view. Depth
// images get no storage. Where storage is asked for, it is still open: the constructor gives it up
// if the device refuses the combination.
vk::ImageUsageFlags UsageOf(const ImageInfo& info, const Vulkan::Instance& instance) {
    const vk::ImageUsageFlags common = ImageUsageFlagBits::eTransferSrc |
                                       ImageUsageFlagBits::eTransferDst |
                                       ImageUsageFlagBits::eSampled;
    if (info.props.is_block) {
        return common | ImageUsageFlagBits::eStorage;
    }
    if (info.props.is_depth) {
        return common | ImageUsageFlagBits::eDepthStencilAttachment;
    }
    vk::ImageUsageFlags usage =
        common | ImageUsageFlagBits::eStorage | ImageUsageFlagBits::eColorAttachment;
    if (instance.IsAttachmentFeedbackLoopSupported()) {
        usage |= ImageUsageFlagBits::eAttachmentFeedbackLoopEXT;
    }
    return usage;
}

// Whether a state needs a barrier before the new use; a use in a stage the state's stages do
// not cover needs one too, or it would not be ordered after the last transition.
bool NeedsBarrier(const Image::State& state, vk::ImageLayout layout, vk::AccessFlags2 access,
                  vk::PipelineStageFlags2 stage) {
    // A write needs a barrier after it even when layout and access repeat, or two dispatches
    // writing the same texels would have no order between them.
    if (state.layout != layout || state.access_mask != access ||
        (state.access_mask & PendingWriteAccess)) {
        return true;
    }
    // A state last used in the fragment stage and now wanted in fragment and compute leaves the
    // compute bit over, so it needs a barrier; a repeat in the fragment stage alone leaves
    // nothing.
    return (stage & ~state.stage_mask) != vk::PipelineStageFlags2{};
}

// True when at most the stages differ and no write from PendingWriteAccess is involved.
// GetBarriers then adds the new stage to the tracked ones, so that a later write waits for all
// readers and not just the last.
bool OnlyWidens(const Image::State& state, vk::ImageLayout layout, vk::AccessFlags2 access) {
    return state.layout == layout && state.access_mask == access &&
           !(state.access_mask & PendingWriteAccess);
}

} // namespace

// properties is written on success only, so after a failure the caller still has its own initial
// values. The result is returned rather than asserted, as an unsupported format is an ordinary
// answer to this question.
vk::Result QueryImageFormat(vk::PhysicalDevice device,
                            const vk::PhysicalDeviceImageFormatInfo2& info,
                            vk::ImageFormatProperties& properties) {
    vk::ImageFormatProperties2 answer{};
    const vk::Result result = device.getImageFormatProperties2(&info, &answer);
    if (result == vk::Result::eSuccess) {
        properties = answer.imageFormatProperties;
    }
    return result;
}

// Storage and feedback-loop usage add no feature here, so neither narrows the choice of format in
// the Image constructor; storage is tested there by the image format query.
vk::FormatFeatureFlags2 FeaturesOfUsage(vk::ImageUsageFlags usage) {
    using Feature = vk::FormatFeatureFlagBits2;
    vk::FormatFeatureFlags2 features{};
    if (usage & ImageUsageFlagBits::eTransferSrc) {
        features |= Feature::eTransferSrc;
    }
    if (usage & ImageUsageFlagBits::eTransferDst) {
        features |= Feature::eTransferDst;
    }
    if (usage & ImageUsageFlagBits::eSampled) {
        features |= Feature::eSampledImage;
    }
    if (usage & ImageUsageFlagBits::eColorAttachment) {
        features |= Feature::eColorAttachment;
    }
    if (usage & ImageUsageFlagBits::eDepthStencilAttachment) {
        features |= Feature::eDepthStencilAttachment;
    }
    return features;
}

UniqueImage::UniqueImage(vk::Device device_, Vulkan::MemoryAllocator& allocator_)
    : device{device_}, allocator{&allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

// Copying the members leaves the handle and allocation in both objects, so the source is emptied;
// otherwise both destructors would free the same image. The Image constructor depends on this when
// it passes a temporary UniqueImage to backing_images.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator}, allocation{other.allocation},
      image{other.image}, create_info{other.create_info},
      allocation_size{other.allocation_size} {
    other.allocation = {};
    other.image = vk::Image{};
}

// Frees the image held so far before taking over the other one. Without the self check, Destroy
// would free the very image that is to be kept.
UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = other.allocation;
        image = other.image;
        create_info = other.create_info;
        allocation_size = other.allocation_size;
        other.allocation = {};
        other.image = vk::Image{};
    }
    return *this;
}

// create_info is a shallow copy: a pNext chain in image_ci is kept as a pointer and lasts only as
// long as the caller's data. An object holds one image at a time, so Destroy has to come before a
// second Create.
void UniqueImage::Create(const vk::ImageCreateInfo& image_ci) {
    create_info = image_ci;
    ASSERT(!image);
    // The allocator keeps no budget of its own, so the retry asks for the same placement.
    const Vulkan::AllocationCreateInfo alloc_ci{.usage = Vulkan::MemoryUsage::DeviceLocal};
    vk::Result result = allocator->CreateImage(image_ci, alloc_ci, &image, &allocation);
    if (result != vk::Result::eSuccess) {
        // The first failure is counted and recorded before the retry, so it is noted even if the
        // second attempt fails and the assert fires.
        Vulkan::RenderTrace::Count(Vulkan::RenderTrace::Counter::VmaFallback, 1);
        const std::string detail = fmt::format(
            "{} {}x{} {}", image_ci.format, image_ci.extent.width, image_ci.extent.height, result);
        Vulkan::RenderTrace::RecordAnomaly(Vulkan::RenderTrace::Anomaly::ImageFallback,
                                           detail.c_str(), false);
        result = allocator->CreateImage(image_ci, alloc_ci, &image, &allocation);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating image with error {}",
                   result);
    }
    allocation_size = allocation.size;
}

// Can be called repeatedly: the handles are emptied, so a second call, or the destructor after it,
// frees nothing. create_info and allocation_size keep their last values.
void UniqueImage::Destroy() {
    if (image) {
        allocator->DestroyImage(image, allocation);
    }
    image = vk::Image{};
    allocation = {};
}

// Makes the first backing or, for an undefined format or a size beyond the device limits, returns
// without one. guest_end is one past the last guest byte: address 0x1000 with size 0x200 gives
// 0x1200.
Image::Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime_,
             Common::SlotVector<ImageView>& view_slots_, const ImageInfo& info_)
    : guest_begin{info_.guest_address}, guest_end{info_.guest_address + info_.guest_size},
      info{info_}, runtime{runtime_}, view_slots{view_slots_} {
    // The clock is read only with statistics on; otherwise start is a zero time point that nothing
    // uses. account has to be called on every way out, early returns included, or that time is
    // missing from the total.
    const auto start = VelmoraStats::enabled ? std::chrono::steady_clock::now()
                                             : std::chrono::steady_clock::time_point{};
    const auto account = [&] {
        if (VelmoraStats::enabled) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            VelmoraStats::t_image_create.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                std::memory_order_relaxed);
        }
    };
    if (info.pixel_format == vk::Format::eUndefined) {
        account();
        return;
    }
    level_hashes.resize(info.resources.levels, 0);

    // Mutable format lets views use other formats, and extended usage lets the image carry usage
    // its own format lacks, as long as the format of the view supports it.
    vk::ImageCreateFlags create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.props.is_volume) {
        // Lets slices of a 3D image be viewed as 2D or 2D array images, as rendering into a slice
        // needs. Reading or storing through such a 2D view in a descriptor takes the extension
        // flag below, which is set only if both features are present.
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        const auto& view_of_3d = instance.GetImage2DViewOf3DFeatures();
        if (instance.IsImage2DViewOf3DSupported() && view_of_3d.image2DViewOf3D &&
            view_of_3d.sampler2DViewOf3D) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    if (info.props.is_block && instance.IsBlockTexelViewSupported()) {
        // Allows a view that shows each compressed block as one uncompressed texel: a BC1 block
        // has 8 bytes and appears as one 64-bit texel.
        create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
    }
    vk_usage = UsageOf(info, instance);
    vk_features = FeaturesOfUsage(vk_usage);
    if (info.props.is_depth) {
        // GetBarriers puts this whole set into its barriers, since a barrier on a combined depth
        // and stencil image normally has to name both aspects.
        aspects = vk::ImageAspectFlagBits::eDepth;
        if (info.props.has_stencil) {
            aspects |= vk::ImageAspectFlagBits::eStencil;
        }
    }

    // The query and the image both use this result, while the debug name further down shows
    // info.pixel_format.
    const vk::Format format = instance.GetSupportedFormat(info.pixel_format, vk_features);
    const vk::ImageType image_type = Vulkan::ConvertImageType(info.type);
    vk::PhysicalDeviceImageFormatInfo2 query{
        .format = format,
        .type = image_type,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk_usage,
        .flags = create_flags,
    };
    vk::ImageFormatProperties limits{};
    vk::Result result = image_format_query(instance.GetPhysicalDevice(), query, limits);
    if (result == vk::Result::eErrorFormatNotSupported &&
        (vk_usage & ImageUsageFlagBits::eStorage)) {
        // Storage is the one usage that is given up. vk_usage changes only if the second query
        // succeeds; if that fails too, the error below reports the full usage first asked for.
        query.usage = vk_usage & ~ImageUsageFlagBits::eStorage;
        result = image_format_query(instance.GetPhysicalDevice(), query, limits);
        if (result == vk::Result::eSuccess) {
            vk_usage = query.usage;
            vk_features = FeaturesOfUsage(vk_usage);
        }
    }
    if (result == vk::Result::eSuccess) {
        sample_support = limits.sampleCounts;
        const auto& size = info.size;
        // Exceeding these limits breaks a rule of vkCreateImage instead of yielding an error to
        // handle, so it is caught here. With a maximum width of 16384, an image 20000 wide is
        // logged and left without a backing.
        if (size.width > limits.maxExtent.width || size.height > limits.maxExtent.height ||
            size.depth > limits.maxExtent.depth || info.resources.levels > limits.maxMipLevels ||
            info.resources.layers > limits.maxArrayLayers) {
            LOG_ERROR(Render_Vulkan,
                      "image {}x{}x{} ({} levels, {} layers) of format {} type {} exceeds the "
                      "device's {}x{}x{} ({} levels, {} layers); it gets no Vulkan image",
                      size.width, size.height, size.depth, info.resources.levels,
                      info.resources.layers, format, ImageTypeName(image_type),
                      limits.maxExtent.width, limits.maxExtent.height, limits.maxExtent.depth,
                      limits.maxMipLevels, limits.maxArrayLayers);
            account();
            return;
        }
    } else if (result == vk::Result::eErrorFormatNotSupported) {
        LOG_ERROR(Render_Vulkan, "image format {} type {} is not supported (flags {}, usage {})",
                  format, ImageTypeName(image_type), create_flags, vk_usage);
        const std::string detail = fmt::format("{} type={} flags={} usage={}", format,
                                               ImageTypeName(image_type), create_flags, vk_usage);
        Vulkan::RenderTrace::RecordAnomaly(Vulkan::RenderTrace::Anomaly::FormatUnsupported,
                                           detail.c_str(), false);
    }

    const vk::ImageCreateInfo image_ci{
        .flags = create_flags,
        .imageType = image_type,
        .format = format,
        .extent = {info.size.width, info.size.height, info.size.depth},
        .mipLevels = info.resources.levels,
        .arrayLayers = info.resources.layers,
        .samples = Vulkan::CorvaneToVK::NumSamples(info.num_samples, sample_support),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk_usage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    // Taken only at this point, so an image that returned early uses up no number.
    uid = ++global_image_uid;
    BackingImage& backing = backing_images.emplace_back(
        UniqueImage{instance.GetDevice(), instance.GetAllocator()}, info.num_samples);
    // Points into backing_images, so code that adds or removes backings has to keep it on a live
    // element.
    current_backing = &backing;
    backing.image.Create(image_ci);
    Vulkan::SetObjectName(instance.GetDevice(), backing.image.image,
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.size.width,
                          info.size.height, info.size.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                          info.resources.layers, info.resources.levels, info.num_samples);
    account();
}

Image::~Image() = default;

// Appends the barriers that take the image, or a range of it, from the tracked state to the
// requested use, and updates the state as if they had already run. The caller must therefore
// record all that is appended. Nothing is added where the tracked state already covers the use.
void Image::GetBarriers(ImageBarriers& barriers, vk::ImageLayout dst_layout,
                        vk::AccessFlags2 dst_mask, vk::PipelineStageFlags2 dst_stage,
                        std::optional<SubresourceRange> range) {
    if (!current_backing) {
        return;
    }
    BackingImage& backing = *current_backing;
    const u32 levels = info.resources.levels;
    const u32 layers = info.resources.layers;
    // A range that spells out the full image counts as whole. One whose counts exceed the image
    // does not, even if it covers everything once it is limited.
    const bool whole = !range || (range->base.level == 0 && range->base.layer == 0 &&
                                  range->extent.levels == levels &&
                                  range->extent.layers == layers);
    const auto barrier = [&](const State& state, u32 level, u32 level_count, u32 layer,
                             u32 layer_count) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = state.stage_mask,
            .srcAccessMask = state.access_mask,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_mask,
            .oldLayout = state.layout,
            .newLayout = dst_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = backing.image.image,
            .subresourceRange = {aspects, level, level_count, layer, layer_count},
        });
    };
    // A repeated use from a new stage keeps what it waits for and joins the stages.
    const auto advance = [&](State& state) {
        if (OnlyWidens(state, dst_layout, dst_mask)) {
            state.stage_mask |= dst_stage;
        } else {
            // The barrier just made orders all earlier stages before this use, so later uses need
            // to wait for this one only.
            state = {dst_stage, dst_mask, dst_layout};
        }
    };

    if (whole && backing.sub_states.empty()) {
        if (NeedsBarrier(backing.state, dst_layout, dst_mask, dst_stage)) {
            // The barrier has to be built before advance, which overwrites the state it takes as
            // its source.
            barrier(backing.state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
            advance(backing.state);
        }
        return;
    }
    if (backing.sub_states.size() != static_cast<size_t>(levels) * layers) {
        // On the first partial use each subresource starts from the state of the whole image; 10
        // levels of 6 layers give 60 entries.
        backing.sub_states.assign(static_cast<size_t>(levels) * layers, backing.state);
    }
    u32 level_begin = 0;
    u32 level_end = levels;
    u32 layer_begin = 0;
    u32 layer_end = layers;
    if (!whole) {
        // Summed in 64 bits because a count of VK_REMAINING_MIP_LEVELS, 0xFFFFFFFF, would wrap:
        // with base 2 the 32-bit sum is 1. Limited to an image of 10 levels, the range becomes
        // levels 2 to 9. A base past the end gives an empty range and no barrier.
        const u64 level_stop = u64{range->base.level} + range->extent.levels;
        const u64 layer_stop = u64{range->base.layer} + range->extent.layers;
        level_begin = std::min(levels, range->base.level);
        level_end = static_cast<u32>(std::min<u64>(levels, level_stop));
        layer_begin = std::min(layers, range->base.layer);
        layer_end = static_cast<u32>(std::min<u64>(layers, layer_stop));
        static bool warned = false;
        if ((level_stop > levels || layer_stop > layers) && !warned) {
            warned = true;
            LOG_WARNING(Render_Vulkan,
                        "Barrier range (levels {}+{}, layers {}+{}) exceeds the image ({} "
                        "levels, {} layers); limited to the image",
                        range->base.level, range->extent.levels, range->base.layer,
                        range->extent.layers, levels, layers);
        }
    }
    for (u32 level = level_begin; level < level_end; ++level) {
        for (u32 layer = layer_begin; layer < layer_end; ++layer) {
            // The layers of one level lie together: with 6 layers, level 2 and layer 3 is entry
            // 15.
            const size_t index = layer + static_cast<size_t>(level) * layers;
            ASSERT(index < backing.sub_states.size());
            State& state = backing.sub_states[index];
            if (NeedsBarrier(state, dst_layout, dst_mask, dst_stage)) {
                barrier(state, level, 1, layer, 1);
                advance(state);
            }
        }
    }
    // A whole request returns to whole-image tracking unless the subresources still differ in
    // the stages they were last used in.
    if (whole && std::ranges::all_of(backing.sub_states, [&](const State& state) {
            return state == backing.sub_states.front();
        })) {
        // The subresources are all alike, so one state describes the image again and the next
        // whole use needs at most one barrier.
        backing.state = backing.sub_states.front();
        backing.sub_states.clear();
        return;
    }
    // Reached by partial requests and by whole ones that leave the stages different. Say level 0
    // was read in the fragment stage and the rest had another layout: a whole compute read with
    // the layout and access of level 0 leaves fragment and compute there, but compute alone
    // elsewhere. While sub_states has an entry per subresource, this function takes the tracked
    // states from there and not from this field.
    backing.state = {dst_stage, dst_mask, dst_layout};
}

} // namespace VideoCore
