#pragma once

#include <array>
#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/guest/registers.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/amdgpu/guest/tiling.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

struct ImageProperties {
    u32 is_volume : 1;
    u32 is_tiled : 1;
    u32 is_pow2 : 1;
    u32 is_block : 1;
    u32 is_depth : 1;
    u32 has_stencil : 1;
};

// Guest layout of one mip level; size counts every layer and depth slice.
struct MipInfo {
    u32 size;
    u32 pitch;
    u32 height;
    u32 offset;
};

// One guest image: where it lies, how its bytes are laid out, and the host image it needs.
// An unusable description (a guest value without a layout) has guest size 0 and the
// Undefined format.
struct ImageInfo {
    static constexpr u32 MaxLevels = 16;

    ImageInfo() = default;
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint = {});
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
              AmdGpu::CbDbExtent hint = {}, bool write_buffer = false);
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);

    // Recomputes mips_layout and guest_size from the fields above them.
    void UpdateSize();

    bool IsCompatible(const ImageInfo& info) const;
    // The mip of candidate that this single-level image is, or -1.
    s32 MipOf(const ImageInfo& candidate) const;
    // The layer of candidate's mip that this image is, or -1.
    s32 SliceOf(const ImageInfo& candidate, s32 mip) const;

    struct {
        VAddr cmask_addr = 0;
        VAddr fmask_addr = 0;
        VAddr htile_addr = 0;
        u32 htile_clear_mask = ~0u;
    } meta_info;
    ImageProperties props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    struct {
        u32 levels = 1;
        u32 layers = 1;
    } resources;
    struct {
        u32 width = 1;
        u32 height = 1;
        u32 depth = 1;
    } size;
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 guest_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::LinearAligned;
    std::array<MipInfo, MaxLevels> mips_layout;
    VAddr guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    // 7 or 8 for an 11_11_10 or 10_10_10_2 surface, whose host format holds the guest's
    // fields in the reverse order (the tile manager reverses them); 0 otherwise.
    u8 reversed_fields = 0;
    VAddr stencil_addr = 0;
    u32 stencil_size = 0;

private:
    // Checks what the layout divides by or indexes with; false leaves the description unusable.
    bool CheckLayoutInputs();
    // False, leaving the description unusable, past what guest_size holds.
    bool FitsGuestSize(u64 bytes);
    void MakeUnusable();
};
static_assert(sizeof(ImageInfo) == 384);

// The extent of a copy between two images that alias the same guest memory, if they can.
std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& lhs, const ImageInfo& rhs);

} // namespace VideoCore
