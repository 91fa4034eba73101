/*
 * Turns guest descriptions of a surface (display attributes, colour and depth target registers,
 * texture descriptors) into one common form: a host format, extents, a byte size in guest memory
 * and the place of each mip level. Textures and display buffers are laid out level by level in
 * UpdateSize, while colour and depth targets get a single level computed in their constructors.
 * CheckLayoutInputs and FitsGuestSize judge the values on the way, and a refusal ends in
 * MakeUnusable, which leaves an undefined format and a size of zero. The functions at the end
 * compare two finished descriptions, to tell whether one is a level or slice of the other or
 * whether their texels can be copied across.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "common/logging/log.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/libraries/videoout/buffer_attribute.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/tile.h"

namespace VideoCore {

using AmdGpu::ArrayMode;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using Libraries::VideoOut::PixelFormat;

namespace {

// Each kind of guest value that leaves a description unusable is reported once per process.
enum class Fault : u32 {
    Bits,
    TileMode,
    Samples,
    MacroTile,
    SurfaceFormat,
    DepthFormat,
    DisplayFormat,
    Extent,
    Levels,
    Size,
    NoDepthFormat,
    // Not a fault: it sizes the reported array, so it has to stay last.
    Count,
};

// One flag per Fault, shared by all images and threads.
std::array<std::atomic<bool>, static_cast<u32>(Fault::Count)> reported{};

// The exchange returns the old flag, so of several racing threads exactly one gets true. Asking
// uses the report up, so call it only once the fault is certain. Relaxed order is enough because
// the flag guards no other data.
bool FirstReport(Fault fault) {
    return !reported[static_cast<u32>(fault)].exchange(true, std::memory_order_relaxed);
}

// Tile modes are cast from raw guest fields and may hold values outside the enum: 27 to 30 and
// those above 31 are refused.
bool IsKnownTileMode(TileMode mode) {
    const u32 value = static_cast<u32>(mode);
    return value <= 26 || value == 31;
}

// Unknown tile modes are refused by CheckLayoutInputs before the array mode is read.
ArrayMode ArrayModeOf(TileMode mode) {
    return IsKnownTileMode(mode) ? AmdGpu::GetArrayMode(mode) : ArrayMode::LinearAligned;
}

// A range test, valid only while the BC formats are neighbours in DataFormat.
bool IsBlockFormat(DataFormat format) {
    return format >= DataFormat::FormatBc1 && format <= DataFormat::FormatBc7;
}

// The sample count of the host image. Layout sizes use guest_samples instead: with no_msaa set, a
// 4-sample target has num_samples 1 while its guest memory still holds four samples per pixel.
u32 HostSamples(u32 guest_samples) {
    return AmdGpu::no_msaa ? 1 : guest_samples;
}

// The descriptor bit counts only in Neo mode; otherwise it is ignored.
bool AltTiling(bool alt_tile_bit) {
    return alt_tile_bit && Libraries::Kernel::sceKernelIsNeoMode();
}

// The largest size the u32 size and offset fields can hold. MaxGuestSize + 1 serves below as a
// clamped "too large" value that FitsGuestSize is sure to refuse.
constexpr u64 MaxGuestSize = std::numeric_limits<u32>::max();

// Expects the format as the guest wrote it, before any remapping; 0 stands for every other format.
u8 ReversedFields(DataFormat format) {
    return format == DataFormat::Format11_11_10 || format == DataFormat::Format10_10_10_2
               ? static_cast<u8>(format)
               : 0;
}

} // namespace

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group,
                     VAddr cpu_address) {
    const auto& attribute = group.attribute;
    props.is_tiled = attribute.tilingMode == 0;
    tile_mode = props.is_tiled ? TileMode::Display2DThin : TileMode::DisplayLinearAligned;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    type = ImageType::Color2D;
    size.width = attribute.width;
    size.height = attribute.height;
    guest_address = cpu_address;
    switch (attribute.pixelFormat) {
    case PixelFormat::A8R8G8B8Srgb:
    case PixelFormat::A8B8G8R8Srgb:
        pixel_format = vk::Format::eR8G8B8A8Srgb;
        num_bits = 32;
        break;
    // The three 10-bit formats share one Unorm host format, so pixel_format no longer tells a PQ
    // buffer from an sRGB one.
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        pixel_format = vk::Format::eA2B10G10R10UnormPack32;
        num_bits = 32;
        break;
    case PixelFormat::A16R16G16B16Float:
        pixel_format = vk::Format::eR16G16B16A16Sfloat;
        num_bits = 64;
        break;
    default:
        if (FirstReport(Fault::DisplayFormat)) {
            LOG_ERROR(Render_Vulkan, "Display buffer at {:#x} has unknown pixel format {:#x}",
                      cpu_address, static_cast<u32>(attribute.pixelFormat));
        }
        MakeUnusable();
        return;
    }
    // Tiling mode 1 keeps the width as pitch; otherwise it is rounded up to a multiple of 128:
    // 1366 becomes 1493 / 128 = 11 units, or 1408. The sum is done in u64 because a width near the
    // u32 limit would wrap.
    const u64 padded = attribute.tilingMode == 1 ? u64{size.width}
                                                 : (u64{size.width} + 127) / 128 * 128;
    // Here the limit is applied to a pitch rather than to bytes, so that the narrowing below loses
    // nothing.
    if (!FitsGuestSize(padded)) {
        return;
    }
    pitch = static_cast<u32>(padded);
    // Layers, levels, depth and sample counts are not set in this constructor, so the layout rests
    // on the defaults of ImageInfo for them.
    UpdateSize();
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    const bool linear_general = buffer.IsLinearGeneral();
    const u32 tile_index = buffer.TileModeIndex();
    props.is_tiled = !linear_general && tile_index != 8 && tile_index != 31;
    tile_mode = linear_general ? TileMode::DisplayLinearGeneral : static_cast<TileMode>(tile_index);
    array_mode = ArrayModeOf(tile_mode);
    type = ImageType::Color2D;
    guest_samples = buffer.NumFragments();
    num_samples = HostSamples(guest_samples);
    pitch = buffer.Pitch();
    resources.layers = buffer.SliceMax() + 1;
    // A metadata address is kept only while its feature is enabled; 0 means there is none to
    // track.
    meta_info.cmask_addr = buffer.FastClearEnabled() ? buffer.CmaskAddress() : 0;
    meta_info.fmask_addr = buffer.CompressionEnabled() ? buffer.FmaskAddress() : 0;
    guest_address = buffer.Address();
    if (linear_general) {
        // A linear general target can start off a 256-byte boundary: address 0x12345600 with slice
        // start 0x40 gives 0x12345640. The OR acts as an addition only where the low eight address
        // bits are clear.
        guest_address |= buffer.SliceStart() & 0xFF;
    }
    alt_tile = AltTiling(buffer.AltTileMode());

    const DataFormat data_format = AmdGpu::RemapDataFormat(buffer.GetDataFormat());
    // The number format is remapped against the already remapped data format, so the order of
    // these two steps matters.
    const NumberFormat number_format =
        AmdGpu::RemapNumberFormat(buffer.GetNumberFormat(), data_format);
    pixel_format = Vulkan::CorvaneToVK::TrySurfaceFormat(data_format, number_format);
    reversed_fields = ReversedFields(buffer.GetDataFormat());
    // FormatInvalid is not reported here; it goes on to the layout checks with whatever bit count
    // it has.
    if (pixel_format == vk::Format::eUndefined && data_format != DataFormat::FormatInvalid) {
        if (FirstReport(Fault::SurfaceFormat)) {
            LOG_ERROR(Render_Vulkan,
                      "Colour target at {:#x} has no host format for {} and {}; it gets no "
                      "layout",
                      guest_address, data_format, number_format);
        }
        MakeUnusable();
        return;
    }
    num_bits = AmdGpu::NumBitsPerBlock(data_format);

    const u64 slice_elements = buffer.SliceElements();
    // The registers give the slice as an element count, so the padded height is derived: 2088960
    // elements at pitch 1920 are 1088 rows. A valid hint of 1920x1080 then sets the visible size,
    // while 1088 remains the level height of a tiled target.
    const u32 register_height = static_cast<u32>(slice_elements / pitch);
    if (hint.Valid()) {
        size.width = hint.width;
        size.height = hint.height;
    } else {
        size.width = pitch;
        size.height = register_height;
    }
    if (!CheckLayoutInputs()) {
        return;
    }

    u64 total = 0;
    u32 mip_height = register_height;
    if (props.is_tiled) {
        // Sized from the registers, not from the hint, so the padding rows are included: 2088960
        // elements of 32 bits with one sample and one layer take 8355840 bytes.
        total = slice_elements * (num_bits / 8) * guest_samples * resources.layers;
    } else {
        // A linear target covers just the rows of size.height, which is the hinted height if there
        // is one.
        mip_height = size.height;
        const u64 slice =
            ImageSizeLinearAligned(pitch, size.height, num_bits, guest_samples).slice_size;
        // Clamping the slice first keeps the product with the u32 layer count inside u64. Layers
        // are at least 1 after CheckLayoutInputs, so a clamped slice still exceeds the limit.
        total = std::min(slice, MaxGuestSize + 1) * resources.layers;
    }
    if (!FitsGuestSize(total)) {
        return;
    }
    guest_size = static_cast<u32>(total);
    // Size of all layers together, pitch, height and offset from the image start; a target has
    // just this one level.
    mips_layout[0] = {guest_size, pitch, mip_height, 0};
}

ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
                     AmdGpu::CbDbExtent hint, bool write_buffer) {
    using ZFormat = AmdGpu::DepthBuffer::ZFormat;
    tile_mode = static_cast<TileMode>(buffer.TileModeIndex());
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    type = ImageType::Color2D;
    props.is_tiled = true;
    props.is_depth = true;
    props.has_stencil = buffer.GetStencilFormat() == AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    guest_samples = buffer.NumSamples();
    num_samples = HostSamples(guest_samples);
    pitch = buffer.Pitch();
    resources.layers = num_slices;
    meta_info.htile_addr = buffer.HTileEnabled() ? htile_address : 0;
    guest_address = buffer.DepthAddress(write_buffer);
    stencil_addr = buffer.StencilAddress(write_buffer);

    // ZFormat::Invalid is let through and continues with 16 bits per element, the same as Z16.
    const ZFormat z_format = buffer.GetZFormat();
    if (z_format != ZFormat::Invalid && z_format != ZFormat::Z16 &&
        z_format != ZFormat::Z32Float) {
        if (FirstReport(Fault::DepthFormat)) {
            LOG_ERROR(Render_Vulkan, "Depth target at {:#x} has unknown z format {}",
                      guest_address, static_cast<u32>(z_format));
        }
        MakeUnusable();
        return;
    }
    pixel_format = Vulkan::CorvaneToVK::DepthFormat(z_format, buffer.GetStencilFormat());
    // Depth bits only. Stencil lies at its own address and is counted in stencil_size, not in
    // guest_size.
    num_bits = z_format == ZFormat::Z32Float ? 32 : 16;
    if (hint.Valid()) {
        size.width = hint.width;
        size.height = hint.height;
    } else {
        size.width = pitch;
        size.height = buffer.Height();
    }
    // One byte per element: pitch 1920 and 1080 rows give 2073600. MakeUnusable does not clear
    // this field, so it can be nonzero on a refused image.
    stencil_size = pitch * size.height;
    if (!CheckLayoutInputs()) {
        return;
    }
    // Clamped before the multiplication for the same reason as in the colour target's constructor.
    const u64 total = std::min(buffer.GetDepthSliceSize(), MaxGuestSize + 1) * resources.layers;
    if (!FitsGuestSize(total)) {
        return;
    }
    guest_size = static_cast<u32>(total);
    // The level keeps the height from the registers even where a hint made size.height smaller.
    mips_layout[0] = {guest_size, pitch, buffer.Height(), 0};
}

ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    tile_mode = static_cast<TileMode>(image.tiling_index());
    array_mode = ArrayModeOf(tile_mode);
    // The descriptor counts the address in units of 256 bytes: 0x123456 means 0x12345600.
    guest_address = image.base_address() << 8;
    const DataFormat data_format = image.GetDataFmt();
    const NumberFormat number_format = image.GetNumberFmt();
    pixel_format = Vulkan::CorvaneToVK::TrySurfaceFormat(data_format, number_format);
    reversed_fields = ReversedFields(static_cast<DataFormat>(image.data_format()));
    // The first test catches field values that name no format at all, which must not reach the bit
    // count lookup or the layout.
    if (!AmdGpu::TryNameOf(data_format) ||
        (pixel_format == vk::Format::eUndefined && data_format != DataFormat::FormatInvalid)) {
        if (FirstReport(Fault::SurfaceFormat)) {
            LOG_ERROR(Render_Vulkan,
                      "Texture at {:#x} has no host format for {} and {}; it gets no layout",
                      guest_address, data_format, number_format);
        }
        MakeUnusable();
        return;
    }
    // A texture the shader reads as depth takes the depth form of its format. Without one it stays
    // a usable colour image. num_bits comes from the data format further down, so the swap does
    // not change the layout.
    if (desc.is_depth && pixel_format != vk::Format::eUndefined) {
        const vk::Format depth_format = Vulkan::CorvaneToVK::PromoteFormatToDepth(pixel_format);
        if (depth_format != vk::Format::eUndefined) {
            pixel_format = depth_format;
            props.is_depth = true;
        } else if (FirstReport(Fault::NoDepthFormat)) {
            LOG_WARNING(Render_Vulkan,
                        "Texture at {:#x} read as depth has no depth form of {}; kept as colour",
                        guest_address, vk::to_string(pixel_format));
        }
    }

    const ImageType guest_type = image.GetType();
    // Cubes, arrays and multisampled images fold into their plain type so that the type
    // comparisons in MipOf and SliceOf can match them. What they lose is carried by the layer and
    // sample counts; guest_type is still needed below to read the depth field.
    switch (guest_type) {
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        type = ImageType::Color2D;
        break;
    case ImageType::Color1DArray:
        type = ImageType::Color1D;
        break;
    default:
        type = guest_type;
        break;
    }
    const bool is_3d = guest_type == ImageType::Color3D;
    props.is_volume = is_3d;
    props.is_tiled = image.tiling_index() != 8 && image.tiling_index() != 31;
    props.is_pow2 = image.pow2pad();
    props.is_block = IsBlockFormat(data_format);
    // Size fields hold the value minus one: 1919 means 1920.
    size.width = image.width_field() + 1;
    size.height = image.height_field() + 1;
    size.depth = is_3d ? image.depth_field() + 1 : 1;
    pitch = image.pitch_field() + 1;
    // For a multisampled image last_level is not taken as a level count.
    resources.levels = image.IsMsaa() ? 1 : image.last_level() + 1;
    if (is_3d) {
        resources.layers = 1;
    } else {
        // Outside volumes the depth field counts slices, or whole cubes of six faces. Padding
        // comes after the faces are counted: a field of 1 on a cube is 2 cubes, 12 layers, padded
        // to 16.
        u32 layers = image.depth_field() + 1;
        if (guest_type == ImageType::Cube) {
            layers *= 6;
        }
        resources.layers = image.pow2pad() ? std::bit_ceil(layers) : layers;
    }
    guest_samples = image.NumSamples();
    num_samples = HostSamples(guest_samples);
    num_bits = AmdGpu::NumBitsPerBlock(data_format);
    bank_swizzle = image.GetBankSwizzle();
    alt_tile = AltTiling(image.alt_tile_mode());
    // Has to come last, as it reads nearly everything set above.
    UpdateSize();
}

// Returns true when a layout can be computed. The tests form one chain, so only the first fault
// found is reported; a refused image is already unusable when this returns false, and the caller
// just returns.
bool ImageInfo::CheckLayoutInputs() {
    if (num_bits == 0) {
        if (FirstReport(Fault::Bits)) {
            LOG_ERROR(Render_Vulkan, "Image at {:#x} has no bits per element; it gets no layout",
                      guest_address);
        }
    } else if (!IsKnownTileMode(tile_mode) || static_cast<u32>(array_mode) > 15) {
        if (FirstReport(Fault::TileMode)) {
            LOG_ERROR(Render_Vulkan, "Image at {:#x} has unknown tile mode {}; it gets no layout",
                      guest_address, static_cast<u32>(tile_mode));
        }
    } else if (guest_samples == 0 || guest_samples > 8 || !std::has_single_bit(guest_samples)) {
        if (FirstReport(Fault::Samples)) {
            LOG_ERROR(Render_Vulkan, "Image at {:#x} has {} samples; it gets no layout",
                      guest_address, guest_samples);
        }
    } else if (size.width == 0 || size.height == 0 || size.depth == 0 || resources.layers == 0) {
        if (FirstReport(Fault::Extent)) {
            LOG_ERROR(Render_Vulkan, "Image at {:#x} has an empty extent; it gets no layout",
                      guest_address);
        }
    } else if (resources.levels == 0 || resources.levels > MaxLevels) {
        // The level count bounds the index into mips_layout in UpdateSize.
        if (FirstReport(Fault::Levels)) {
            LOG_ERROR(Render_Vulkan, "Image at {:#x} has {} levels; it gets no layout",
                      guest_address, resources.levels);
        }
    } else {
        return true;
    }
    // Reached by each failed test, whether or not its message had been logged before.
    MakeUnusable();
    return false;
}

// Not a plain query: on failure it also makes the image unusable, so callers return at once
// without cleaning up.
bool ImageInfo::FitsGuestSize(u64 bytes) {
    if (bytes <= MaxGuestSize) {
        return true;
    }
    if (FirstReport(Fault::Size)) {
        LOG_ERROR(Render_Vulkan, "Image at {:#x} is larger than 4 GiB; it gets no layout",
                  guest_address);
    }
    MakeUnusable();
    return false;
}

// Address, extents and pitch stay as they were, for messages and lookups. The zeroed level sizes
// make MipOf and SliceOf return -1 when this image is the one searched in.
void ImageInfo::MakeUnusable() {
    pixel_format = vk::Format::eUndefined;
    guest_size = 0;
    mips_layout = {};
}

// Places the levels back to back, each with all its slices, and adds them up in guest_size. If a
// later level fails, the levels already written are wiped again by MakeUnusable.
void ImageInfo::UpdateSize() {
    guest_size = 0;
    if (!CheckLayoutInputs()) {
        return;
    }
    const bool macro_tiled = AmdGpu::IsMacroTiled(array_mode);
    const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
    u64 total = 0;
    for (u32 mip = 0; mip < resources.levels; ++mip) {
        // Starts from the pitch, not the width, so row padding counts towards the size.
        u32 width = pitch >> mip;
        u32 height = size.height >> mip;
        // From here on block formats are measured in 4x4 blocks, with a partial block counted
        // whole: 10 texels are 3 blocks.
        if (props.is_block) {
            width = (width + 3) / 4;
            height = (height + 3) / 4;
        }
        // Small levels can shift down to nothing: 256x16 at level 5 is 8x0 and becomes 8x1.
        width = std::max(width, 1u);
        height = std::max(height, 1u);
        u32 depth = std::max(size.depth >> mip, 1u);
        // Rounds the block count, not the texel count: 50 texels are 13 blocks and become 16.
        if (props.is_pow2) {
            width = std::bit_ceil(width);
            height = std::bit_ceil(height);
            depth = std::bit_ceil(depth);
        }

        MipLayout layout{};
        if (array_mode == ArrayMode::LinearGeneral || array_mode == ArrayMode::LinearAligned) {
            layout = ImageSizeLinearAligned(width, height, num_bits, guest_samples);
        } else {
            // Thick tiles hold several slices, so depth is filled up to whole tiles: depth 5 with
            // thickness 4 becomes 8.
            depth = (depth + thickness - 1) / thickness * thickness;
            if (!macro_tiled) {
                layout = ImageSizeMicroTiled(width, height, thickness, num_bits, guest_samples);
            } else if (GetMacroTileExtents(tile_mode, num_bits, guest_samples, alt_tile).first ==
                       0) {
                // A macro tile width of zero means this mode, bit count and sample count have no
                // macro tile, so no size can be worked out.
                if (FirstReport(Fault::MacroTile)) {
                    LOG_ERROR(Render_Vulkan,
                              "Image at {:#x} has no macro tile for tile mode {} with {} bits; "
                              "it gets no layout",
                              guest_address, static_cast<u32>(tile_mode), num_bits);
                }
                MakeUnusable();
                return;
            } else {
                layout = ImageSizeMacroTiled(width, height, thickness, num_bits, guest_samples,
                                             tile_mode, mip, alt_tile);
            }
        }
        // Back to texels, with at least 32 (8 blocks) each way. slice_size is already final, so
        // this affects the recorded pitch and height but not the bytes.
        if (props.is_block) {
            layout.pitch = std::max(layout.pitch * 4, 32u);
            layout.height = std::max(layout.height * 4, 32u);
        }
        const u64 slices = u64{depth} * resources.layers;
        // Both factors are checked against the u32 limit first, so the product cannot wrap. Since
        // total has itself passed the limit, adding it below cannot wrap either.
        const u64 mip_size = layout.slice_size > MaxGuestSize || slices > MaxGuestSize
                                 ? MaxGuestSize + 1
                                 : slices * layout.slice_size;
        if (!FitsGuestSize(total + mip_size)) {
            return;
        }
        // The offset is the sum of the levels before this one: levels of 65536 and 16384 bytes
        // start at 0 and 65536 and make 81920 in total.
        mips_layout[mip] = {static_cast<u32>(mip_size), layout.pitch, layout.height,
                            static_cast<u32>(total)};
        total += mip_size;
    }
    guest_size = static_cast<u32>(total);
}

// Format compatibility can hold in one direction only, as between a block format and its
// uncompressed class, so both are tried. The sample counts compared are the host's, so under
// no_msaa images with different guest counts can match.
bool ImageInfo::IsCompatible(const ImageInfo& info) const {
    return (IsVulkanFormatCompatible(pixel_format, info.pixel_format) ||
            IsVulkanFormatCompatible(info.pixel_format, pixel_format)) &&
           num_samples == info.num_samples && num_bits == info.num_bits;
}

// Finds the level of info that this single-level image occupies, going by address, pitch and
// extent; -1 if there is none.
s32 ImageInfo::MipOf(const ImageInfo& info) const {
    if (!IsCompatible(info) || array_mode != info.array_mode || resources.levels != 1 ||
        info.resources.levels < 1) {
        return -1;
    }
    // Shifts that turn texels into blocks, so that an uncompressed image can match a
    // block-compressed one: 64 texels of a 64-bit format equal 256 >> 2 blocks of BC1.
    const u32 bt = props.is_block ? 2 : 0;
    const u32 bc = info.props.is_block ? 2 : 0;
    const u32 levels = std::min(info.resources.levels, MaxLevels);
    for (u32 mip = 0; mip < levels; ++mip) {
        const MipInfo& layout = info.mips_layout[mip];
        const VAddr start = info.guest_address + layout.offset;
        if (guest_address < start || guest_address >= start + layout.size) {
            continue;
        }
        // A level's size covers all its layers. A volume has one layer here, so its slice is the
        // whole level and only the level's start address passes below.
        const u32 slice = info.resources.layers == 0 ? 0 : layout.size / info.resources.layers;
        if (slice == 0) {
            return -1;
        }
        if ((guest_address - start) % slice != 0 || (pitch >> bt) != (layout.pitch >> bc)) {
            continue;
        }
        // The level shift is added to the block shift: width 1920 of a block format at level 1 is
        // 1920 >> 3 = 240 blocks.
        if (std::max(size.width >> bt, 1u) != std::max(info.size.width >> (bc + mip), 1u) ||
            std::max(size.height >> bt, 1u) != std::max(info.size.height >> (bc + mip), 1u)) {
            return -1;
        }
        // A 2D array may stand for a whole level of a volume if it has as many layers as the level
        // has slices: depth 16 at level 2 needs 4 layers.
        if (info.type == ImageType::Color3D && type == ImageType::Color2D) {
            return std::max(info.size.depth >> mip, 1u) == resources.layers ? s32(mip) : -1;
        }
        return type == info.type ? s32(mip) : -1;
    }
    return -1;
}

// Locates this image inside one level of info that the caller chose; -1 on any mismatch. Types
// must be equal here, so unlike in MipOf a 2D image never matches a volume.
s32 ImageInfo::SliceOf(const ImageInfo& info, s32 mip) const {
    if (!IsCompatible(info) || type != info.type || mip < 0 ||
        u32(mip) >= std::min(info.resources.levels, MaxLevels)) {
        return -1;
    }
    const u32 bt = props.is_block ? 2 : 0;
    const u32 bc = info.props.is_block ? 2 : 0;
    const MipInfo& layout = info.mips_layout[mip];
    if (std::max(size.width >> bt, 1u) != std::max(info.size.width >> (mip + bc), 1u) ||
        std::max(size.height >> bt, 1u) != std::max(info.size.height >> (mip + bc), 1u) ||
        std::max(pitch >> bt, 1u) != std::max(layout.pitch >> bc, 1u)) {
        return -1;
    }
    const u32 slice = info.resources.layers == 0 ? 0 : layout.size / info.resources.layers;
    // Also keeps the divisions by slice and guest_size from dividing by zero; guest_size is 0 for
    // an unusable image.
    if (slice == 0 || guest_size == 0 || guest_size % slice != 0) {
        return -1;
    }
    const VAddr start = info.guest_address + layout.offset;
    // Addresses are unsigned, so one below the start would wrap to a huge distance.
    if (guest_address < start) {
        return -1;
    }
    const VAddr distance = guest_address - start;
    if (distance % guest_size != 0 || distance / guest_size >= info.resources.layers) {
        return -1;
    }
    return static_cast<s32>(distance / guest_size);
}

// Gives the extent that two images at the same guest address can copy between each other, or
// nothing. The arguments are not interchangeable: lhs has to be the larger image in the first
// case, and its format is the base in the compatibility tests.
std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& lhs, const ImageInfo& rhs) {
    const bool single_level = lhs.resources.levels == 1 && rhs.resources.levels == 1;
    if (lhs.type == rhs.type) {
        // Whatever decides where a texel lies in memory has to agree, or equal coordinates would
        // mean different bytes. Depth images are excluded altogether.
        if (lhs.guest_address != rhs.guest_address || lhs.num_bits != rhs.num_bits ||
            lhs.num_samples != rhs.num_samples || lhs.pitch != rhs.pitch ||
            lhs.tile_mode != rhs.tile_mode || lhs.array_mode != rhs.array_mode ||
            lhs.bank_swizzle != rhs.bank_swizzle || lhs.alt_tile != rhs.alt_tile ||
            lhs.props.is_depth || rhs.props.is_depth ||
            lhs.props.is_pow2 != rhs.props.is_pow2 || lhs.props.is_block != rhs.props.is_block) {
            return std::nullopt;
        }
        // Same format and rhs fits inside lhs: 1920x1088 against 1920x1080 gives 1920x1080x1.
        if (lhs.pixel_format == rhs.pixel_format && single_level &&
            lhs.resources.layers >= rhs.resources.layers && lhs.size.width >= rhs.size.width &&
            lhs.size.height >= rhs.size.height && lhs.size.depth >= rhs.size.depth) {
            return vk::Extent3D{rhs.size.width, rhs.size.height, rhs.size.depth};
        }
        // Otherwise formats may differ or lhs may be shorter, but only for single-layer images of
        // equal width; the rows both have are copied, so heights 720 and 768 give 720. Testing lhs
        // for blocks is enough, as is_block was found equal above.
        if (single_level && lhs.resources.layers == 1 && rhs.resources.layers == 1 &&
            lhs.size.depth == 1 && rhs.size.depth == 1 && !lhs.props.is_block &&
            lhs.size.width == rhs.size.width &&
            IsVulkanFormatCompatible(lhs.pixel_format, rhs.pixel_format)) {
            return vk::Extent3D{lhs.size.width, std::min(lhs.size.height, rhs.size.height), 1};
        }
        return std::nullopt;
    }
    const bool one_d_two_d =
        (lhs.type == ImageType::Color1D && rhs.type == ImageType::Color2D) ||
        (lhs.type == ImageType::Color2D && rhs.type == ImageType::Color1D);
    // A 1D image and a 2D image one row high can hold the same texels. This path repeats its own
    // checks because the list above applies to equal types only.
    if (one_d_two_d && single_level && lhs.resources.layers == 1 && rhs.resources.layers == 1 &&
        lhs.size.height == 1 && rhs.size.height == 1 && lhs.size.depth == 1 &&
        rhs.size.depth == 1 && lhs.guest_address == rhs.guest_address &&
        lhs.num_bits == rhs.num_bits && lhs.num_samples == 1 && rhs.num_samples == 1 &&
        !lhs.props.is_depth && !rhs.props.is_depth && !lhs.props.is_block &&
        !rhs.props.is_block && lhs.tile_mode == rhs.tile_mode &&
        lhs.array_mode == rhs.array_mode && lhs.alt_tile == rhs.alt_tile &&
        lhs.size.width == rhs.size.width &&
        IsVulkanFormatCompatible(lhs.pixel_format, rhs.pixel_format)) {
        return vk::Extent3D{lhs.size.width, 1, 1};
    }
    return std::nullopt;
}

} // namespace VideoCore
