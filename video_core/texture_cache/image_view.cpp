/*
 * Turns guest image, colour buffer and depth buffer descriptions into Vulkan image views, and
 * caches those views per backing image. An ImageViewInfo constructor first translates the guest
 * fields into a type, format, level and layer range and swizzle. Image::FindView then looks that
 * description up among the views of the current backing and builds an ImageView only on a miss.
 * The ImageView constructor fits the request to the real image: it clamps the range, settles
 * format and aspect, and picks a view type the image allows. The description as requested, not as
 * clamped, serves as the cache key.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

using AmdGpu::ImageType;

namespace {

// Destination selects 2 and 3 have no meaning; a guest that sets them reads zero.
vk::ComponentMapping MappingOf(const std::array<u8, 4>& selects) {
    const auto swizzle = [](u8 select) {
        return select == 2 || select == 3 ? AmdGpu::CompSwizzle::Zero
                                          : static_cast<AmdGpu::CompSwizzle>(select);
    };
    return Vulkan::CorvaneToVK::ComponentMapping(
        {swizzle(selects[0]), swizzle(selects[1]), swizzle(selects[2]), swizzle(selects[3])});
}

// Undefined for a pair without a host format, where the table lookup would stop the process.
vk::Format TryDepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                          AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    for (const auto& entry : Vulkan::CorvaneToVK::DepthFormats()) {
        if (entry.z_format == static_cast<u32>(z_format) &&
            entry.stencil_format == static_cast<u32>(stencil_format)) {
            return static_cast<vk::Format>(entry.vk_format);
        }
    }
    return vk::Format::eUndefined;
}

// Cube is absent because the ImageViewInfo constructor has already turned it into Color2DArray by
// the time it asks.
bool IsArrayType(ImageType type) {
    return type == ImageType::Color1DArray || type == ImageType::Color2DArray ||
           type == ImageType::Color2DMsaaArray;
}

// Vulkan devices generally offer no storage support for sRGB formats, so each one listed is
// swapped for the Unorm format with the same bit layout. The shader then reads and writes the
// encoded values without conversion. Other formats pass through unchanged.
vk::Format StorageFormat(vk::Format format) {
    switch (format) {
    case vk::Format::eR8Srgb:
        return vk::Format::eR8Unorm;
    case vk::Format::eR8G8Srgb:
        return vk::Format::eR8G8Unorm;
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    default:
        return format;
    }
}

// The view type an image of this type takes by itself.
vk::ImageViewType OwnViewType(vk::ImageType type, u32 layers) {
    switch (type) {
    case vk::ImageType::e1D:
        return layers > 1 ? vk::ImageViewType::e1DArray : vk::ImageViewType::e1D;
    case vk::ImageType::e2D:
        return layers > 1 ? vk::ImageViewType::e2DArray : vk::ImageViewType::e2D;
    default:
        return vk::ImageViewType::e3D;
    }
}

} // namespace

// Multisampled types share the plain 2D view types, since in Vulkan the sample count belongs to
// the image and not to the view. Cube has no case here and would reach UNREACHABLE; the
// ImageViewInfo constructors never store it.
vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE();
    }
}

// A 2D view may look at slices of a 3D image, but a 3D view needs a 3D image. image_type is
// compared with the plain 1D, 2D and 3D types only, so an array or multisampled image_type matches
// nothing.
bool IsViewTypeCompatible(ImageType view_type, ImageType image_type) {
    switch (view_type) {
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE();
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    is_storage = desc.is_written != 0;
    AmdGpu::NumberFormat number_format = image.GetNumberFmt();
    // A storage view cannot keep sRGB, so the number format is changed before the format lookup,
    // which then yields the Unorm format.
    if (is_storage && number_format == AmdGpu::NumberFormat::Srgb) {
        number_format = AmdGpu::NumberFormat::Unorm;
    }
    format = Vulkan::CorvaneToVK::TrySurfaceFormat(image.GetDataFmt(), number_format);
    if (desc.is_depth) {
        format = Vulkan::CorvaneToVK::PromoteFormatToDepth(format);
    }
    range.base.level = image.base_level();

    // The depth field holds the layer count minus one, and for cubes it counts whole cubes. With
    // pow2pad the total is rounded up to a power of two: a cube array with depth field 1 has 2 * 6
    // = 12 faces, padded to 16 layers. A 3D image stays at one layer, because its depth slices are
    // not array layers.
    const ImageType guest_type = image.GetType();
    u32 total_layers = 1;
    if (guest_type != ImageType::Color3D) {
        total_layers = image.depth_field() + 1;
        if (guest_type == ImageType::Cube) {
            total_layers *= 6;
        }
        if (image.pow2pad() && total_layers >= 2) {
            total_layers = std::bit_ceil(total_layers);
        }
    }
    range.base.layer = std::min(image.base_array(), total_layers - 1);

    // Cubes are viewed as 2D arrays with one layer per face, whatever desc.is_array says.
    if (guest_type == ImageType::Cube) {
        type = ImageType::Color2DArray;
    } else {
        type = guest_type;
        if (AmdGpu::no_msaa) {
            if (type == ImageType::Color2DMsaa) {
                type = ImageType::Color2D;
            } else if (type == ImageType::Color2DMsaaArray) {
                type = ImageType::Color2DArray;
            }
        }
        // A shader that declares no array gets the matching non-array type, which also keeps the
        // layer count below at 1.
        if (!desc.is_array) {
            if (type == ImageType::Color1DArray) {
                type = ImageType::Color1D;
            } else if (type == ImageType::Color2DArray) {
                type = ImageType::Color2D;
            } else if (type == ImageType::Color2DMsaaArray) {
                type = ImageType::Color2DMsaa;
            }
        }
    }

    // A multisampled image has exactly one mip level in Vulkan, so last_level is not used as a
    // level index here.
    if (image.IsMsaa()) {
        range.extent.levels = 1;
    } else {
        // Signed arithmetic keeps a last level below the base from wrapping. Base 2 and last 5
        // give 4 levels; base 3 and last 1 give -1, which becomes 1.
        const s32 levels = static_cast<s32>(image.last_level()) + 1 -
                           static_cast<s32>(image.base_level());
        range.extent.levels = levels > 0 ? static_cast<u32>(levels) : 1;
    }
    range.extent.layers = 1;
    if (IsArrayType(type)) {
        // last_array is inclusive and may lie past the image, hence the minimum. With 6 layers in
        // total, base 2 and last 7 give 6 - 2 = 4 layers. Base 9 gives -3, which becomes 1, and
        // the base layer was already limited to 5 above.
        const s64 count = std::min<s64>(image.last_array() + 1, total_layers);
        const s64 layers = count - image.base_array();
        range.extent.layers = layers > 0 ? static_cast<u32>(layers) : 1;
    }
    min_lod = image.min_lod();
    // Vulkan requires the identity swizzle on storage image views, so the guest's selects are
    // dropped and the default mapping stays.
    if (!is_storage) {
        mapping = MappingOf(image.DstSelect());
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) {
    // Linear general buffers ignore the slice start and begin at layer 0. SliceMax is inclusive,
    // so start 2 and max 5 give 4 layers and an array view. The levels keep their default of level
    // 0 alone.
    range.base.layer = col_buffer.IsLinearGeneral() ? 0 : col_buffer.SliceStart();
    range.extent.layers = col_buffer.SliceMax() - range.base.layer + 1;
    type = range.extent.layers >= 2 ? ImageType::Color2DArray : ImageType::Color2D;
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(col_buffer.GetDataFormat());
    format = Vulkan::CorvaneToVK::TrySurfaceFormat(
        data_format, AmdGpu::RemapNumberFormat(col_buffer.GetNumberFormat(), data_format));
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl ctl) {
    // A pair without a host format leaves eUndefined, which the ImageView constructor replaces
    // with the image's own format.
    format = TryDepthFormat(depth_buffer.GetZFormat(), depth_buffer.GetStencilFormat());
    // Here the flag records whether depth writes are on. It takes part in the comparison of
    // descriptions, so the same buffer with and without depth writes gets separate cached views.
    is_storage = ctl.DepthWriteEnable();
    range.base.layer = view.SliceStart();
    range.extent.layers = view.SliceMax() - view.SliceStart() + 1;
    type = range.extent.layers >= 2 ? ImageType::Color2DArray : ImageType::Color2D;
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_}, device{instance.GetDevice()} {
    const ImageInfo& image_info = image.info;
    // A count of 0 is treated as 1, so that levels - 1 and layers - 1 below cannot wrap.
    const u32 levels = std::max(image_info.resources.levels, 1u);
    const u32 layers = std::max(image_info.resources.layers, 1u);
    SubresourceRange& range = info.range;
    // The base is limited first, and the extent then gets what remains after it. For an image with
    // 5 levels, a request for 4 levels from level 3 becomes 2 levels from level 3. The extent
    // never drops to 0, which Vulkan rejects. range refers to this view's info, while info_ still
    // holds the request for the comparison and the log.
    range.base.level = std::min(info_.range.base.level, levels - 1);
    range.extent.levels =
        std::max(std::min(info_.range.extent.levels, levels - range.base.level), 1u);
    range.base.layer = std::min(info_.range.base.layer, layers - 1);
    range.extent.layers =
        std::max(std::min(info_.range.extent.layers, layers - range.base.layer), 1u);
    if (range != info_.range) {
        static u32 logged = 0;
        // Post-increment lets the values 0 to 7 through, so the log stops after eight messages
        // instead of flooding on a repeated request.
        if (logged++ <= 7) {
            LOG_WARNING(Render_Vulkan,
                        "[{}] image view range (levels {}+{}, layers {}+{}) exceeds its image "
                        "{:#x} {}x{}x{} ({} levels, {} layers, fmt {}); clamped to levels "
                        "{}+{}, layers {}+{}",
                        Vulkan::GpuCheckpoint::WallClock(), info_.range.base.level,
                        info_.range.extent.levels, info_.range.base.layer,
                        info_.range.extent.layers, image_info.guest_address, image_info.size.width,
                        image_info.size.height, image_info.size.depth, levels, layers,
                        image_info.pixel_format, range.base.level, range.extent.levels,
                        range.base.layer, range.extent.layers);
        }
    }

    // Without this structure the view would inherit the image's full usage, and its format would
    // have to support storage even when the view is only sampled or rendered to.
    vk::ImageViewUsageCreateInfo usage_ci{.usage = image.vk_usage};
    if (!info.is_storage) {
        usage_ci.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{};
    // min_lod has 8 fractional bits, so 384 means 1.5. Vulkan does not allow a minimum past the
    // last level the view can reach, hence the limit. Both chained structures must live until
    // createImageView, which is why min_lod_ci is declared outside this block.
    if (info.min_lod != 0 && instance.IsImageViewMinLodSupported()) {
        min_lod_ci.minLod = std::min(static_cast<float>(range.base.level + range.extent.levels - 1),
                                     static_cast<float>(info.min_lod) / 256.0f);
        usage_ci.pNext = &min_lod_ci;
    }

    const vk::Format image_format = image_info.pixel_format;
    vk::Format format = info.format == vk::Format::eUndefined ? image_format : info.format;
    vk::ImageAspectFlags aspect = image.aspects;
    const bool has_depth = static_cast<bool>(image.aspects & vk::ImageAspectFlagBits::eDepth);
    const bool has_stencil =
        static_cast<bool>(image.aspects & vk::ImageAspectFlagBits::eStencil);
    // Vulkan allows a depth/stencil image to be viewed only in its own format. A request for a 16
    // or 32 bit single-channel format is therefore taken as a read of depth: the image's format
    // with the depth aspect alone.
    if (has_depth && (format == vk::Format::eR16Unorm || format == vk::Format::eR32Uint ||
                      format == vk::Format::eR32Sfloat || format == vk::Format::eD16Unorm ||
                      format == vk::Format::eD32Sfloat)) {
        format = image_format;
        aspect = vk::ImageAspectFlagBits::eDepth;
    }
    // The 8 bit formats select stencil in the same way.
    if (has_stencil && (format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint ||
                        format == vk::Format::eS8Uint)) {
        format = image_format;
        aspect = vk::ImageAspectFlagBits::eStencil;
    }
    // What is left here matches neither aspect, so depth is preferred and stencil used only when
    // there is no depth. A request for the image's own combined format skips all three cases and
    // keeps both aspects, as an attachment needs.
    if ((has_depth || has_stencil) && format != image_format) {
        static u32 logged = 0;
        if (logged++ <= 7) {
            LOG_WARNING(Render_Vulkan,
                        "[{}] view of depth/stencil image {:#x} {} asked for format {} aspect {}: "
                        "using the image's format, one aspect",
                        Vulkan::GpuCheckpoint::WallClock(), image_info.guest_address, image_format,
                        format, aspect);
        }
        format = image_format;
        aspect = has_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eStencil;
    }
    // This comes last because the steps above may have put in the image's own format, which can be
    // sRGB.
    if (info.is_storage) {
        format = StorageFormat(format);
    }

    vk::ImageViewType view_type = ConvertImageViewType(info.type);
    if (!IsViewTypeCompatible(info.type, image_info.type)) {
        LOG_ERROR(Render_Vulkan, "image view type {} is incompatible with image type {}",
                  info.type, image_info.type);
        // The requested type would be an invalid view; the image's own type is not.
        view_type = OwnViewType(image.current_backing->image.create_info.imageType,
                                range.extent.layers);
    }
    const vk::ImageViewCreateInfo view_ci{
        .pNext = &usage_ci,
        .image = image.GetImage(),
        .viewType = view_type,
        .format = instance.GetSupportedFormat(format, image.vk_features),
        .components = info.mapping,
        .subresourceRange = {aspect, range.base.level, range.extent.levels, range.base.layer,
                             range.extent.layers},
    };
    auto [result, handle] = device.createImageView(view_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}", result);
    image_view = handle;
    // The level and layer pairs in the name are inclusive: 3 levels from level 2 show as 2:4.
    Vulkan::SetObjectName(device, image_view, "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})",
                          image_info.size.width, image_info.size.height, image_info.size.depth,
                          image_info.guest_address, image_info.guest_size, range.base.level,
                          range.base.level + range.extent.levels - 1, range.base.layer,
                          range.base.layer + range.extent.layers - 1,
                          (aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                          : (aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                         : "Color");
}

// A moved-from view holds a null handle and has nothing to destroy.
ImageView::~ImageView() {
    if (image_view) {
        device.destroyImageView(image_view);
    }
}

ImageView::ImageView(ImageView&& other) noexcept
    : info{other.info}, image_view{other.image_view}, device{other.device} {
    // Clearing the source leaves one owner, so the handle is destroyed once.
    other.image_view = vk::ImageView{};
}

ImageView& ImageView::operator=(ImageView&& other) noexcept {
    if (this != &other) {
        // The old handle goes first, while device is still the one that created it. Without the
        // self-assignment check this would destroy the view being kept.
        if (image_view) {
            device.destroyImageView(image_view);
        }
        info = other.info;
        image_view = other.image_view;
        device = other.device;
        other.image_view = vk::ImageView{};
    }
    return *this;
}

void Image::FitBackingSamples() {
    ASSERT(current_backing != nullptr);
    // Only the difference between single-sampled and multisampled counts. A backing with 1 sample
    // for an image with 4 is switched, while one with 4 for an image with 8 stays.
    if ((current_backing->samples >= 2) != (info.num_samples >= 2)) {
        runtime.SetBackingSamples(this, info.num_samples, true);
    }
}

ImageView& Image::FindView(const ImageViewInfo& view_info, bool fit_samples) {
    ASSERT(current_backing != nullptr);
    if (fit_samples) {
        FitBackingSamples();
    }
    // Taken after FitBackingSamples, so the lookup uses the backing that is current once the
    // samples have been settled.
    BackingImage& backing = *current_backing;
    // Repeated requests for the same view skip the scan. The size check covers a backing that has
    // no views yet.
    if (backing.last_view < backing.view_infos.size() &&
        backing.view_infos[backing.last_view] == view_info) {
        return view_slots[backing.view_ids[backing.last_view]];
    }
    for (u32 i = 0; i < backing.view_infos.size(); ++i) {
        if (backing.view_infos[i] == view_info) {
            backing.last_view = i;
            return view_slots[backing.view_ids[i]];
        }
    }
    const Common::SlotId id = view_slots.insert(runtime.GetInstance(), view_info, *this);
    // The request is stored instead of the new view's clamped info; otherwise a request past the
    // image's range would never match and would create a view each time. view_infos and view_ids
    // are paired by index and must grow together.
    backing.view_infos.push_back(view_info);
    backing.view_ids.push_back(id);
    return view_slots[id];
}

} // namespace VideoCore
