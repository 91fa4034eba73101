#pragma once

#include <array>

#include <string_view>

#include <fmt/format.h>

#include "common/enum_names.h"
#include "common/types.h"
#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/amdgpu/guest/registers.h"

namespace AmdGpu {

// The destination selects of a descriptor moved onto the channels its host format or unpack
// gives, by its data format: a one-component format reads alpha as red; 5_6_5 and 1_5_5_5 keep x
// in their lowest bits, where R5G6B5 and A1R5G5B5 hold blue; 11_11_10 and 10_10_10_2 are read
// with their fields reversed (as B10G11R11 and A2B10G10R10), x in blue and alpha; 5_5_5_1 and
// 4_4_4_4 keep x in their lowest bits, where R5G5B5A1 and B4G4R4A4 hold alpha.
constexpr std::array<u8, 4> FixupDstSelect(std::array<u8, 4> sel, u32 data_format) {
    std::array<u8, 4> channel{};
    switch (data_format) {
    case 1:
    case 2:
    case 4:
        channel = {4, 5, 6, 4};
        break;
    case 7:
    case 16:
    case 17:
        channel = {6, 5, 4, 7};
        break;
    case 8:
    case 18:
        channel = {7, 6, 5, 4};
        break;
    case 19:
        channel = {7, 4, 5, 6};
        break;
    default:
        return sel;
    }
    for (u8& s : sel) {
        s = s >= 4 ? channel[s - 4] : s;
    }
    return sel;
}

// The guest's 128-bit buffer descriptor (V#), as two 64-bit halves.
struct Buffer {
    std::array<u64, 2> raw{};

    u64 base_address() const {
        return raw[0] & 0xFFFFFFFFFFull;
    }
    u32 dword3() const {
        return static_cast<u32>(raw[1] >> 32);
    }
    u32 num_format() const {
        return (dword3() >> 12) & 0x7;
    }
    u32 data_format() const {
        return (dword3() >> 15) & 0xF;
    }
    u32 memory_type() const {
        return (dword3() >> 27) & 0x7;
    }
    u32 dword1() const {
        return static_cast<u32>(raw[0] >> 32);
    }
    u32 num_records() const {
        return static_cast<u32>(raw[1]);
    }
    u32 stride() const {
        return (dword1() >> 16) & 0x3FFF;
    }
    bool swizzle_enable() const {
        return (dword1() >> 31) != 0;
    }
    // Destination select of component i (x, y, z, w): 0 zero, 1 one, 4 to 7 x to w.
    u32 dst_sel(u32 i) const {
        return (dword3() >> (3 * i)) & 0x7;
    }
    u32 element_size_bytes() const {
        return 2u << ((dword3() >> 19) & 0x3);
    }
    u32 index_stride() const {
        return 8u << ((dword3() >> 21) & 0x3);
    }
    bool add_tid_enable() const {
        return ((dword3() >> 23) & 1) != 0;
    }
    // Whether vertex fetch reads an element as one raw word that the shader unpacks: 11_11_10
    // floats and 10_10_10_2 (not float), whose fields no host vertex format holds in order.
    bool IsPackedVertexWord() const {
        return (data_format() == 7 && num_format() == 7) ||
               (data_format() == 8 && num_format() != 7);
    }
    // The four destination selects with the format's fix-ups, x first.
    std::array<u8, 4> DstSelect() const {
        return FixupDstSelect({static_cast<u8>(dst_sel(0)), static_cast<u8>(dst_sel(1)),
                               static_cast<u8>(dst_sel(2)), static_cast<u8>(dst_sel(3))},
                              data_format());
    }

    static Buffer FromWords(const std::array<u32, 4>& w) {
        return Buffer{{u64{w[0]} | (u64{w[1]} << 32), u64{w[2]} | (u64{w[3]} << 32)}};
    }

    bool operator==(const Buffer&) const = default;
};
static_assert(sizeof(Buffer) == 16);

#define AMDGPU_IMAGE_TYPES(X)                                                                  \
    X(Invalid, 0)                                                                              \
    X(Color1D, 8)                                                                              \
    X(Color2D, 9)                                                                              \
    X(Color3D, 10)                                                                             \
    X(Cube, 11)                                                                                \
    X(Color1DArray, 12)                                                                        \
    X(Color2DArray, 13)                                                                        \
    X(Color2DMsaa, 14)                                                                         \
    X(Color2DMsaaArray, 15)

enum class ImageType : u64 {
#define X(name, value) name = value,
    AMDGPU_IMAGE_TYPES(X)
#undef X
};

COMMON_DEFINE_NAME_OF(NameOf, ImageType, AMDGPU_IMAGE_TYPES)

// The guest's 256-bit image descriptor (T#).
struct Image {
    std::array<u32, 8> words{};

    // In 256-byte units.
    u64 base_address() const {
        return words[0] | (u64{words[1] & 0x3F} << 32);
    }
    u32 tiling_index() const {
        return (words[3] >> 20) & 0x1F;
    }
    bool pow2pad() const {
        return ((words[3] >> 25) & 1) != 0;
    }
    u32 depth_field() const {
        return words[4] & 0x1FFF;
    }
    u32 pitch_field() const {
        return (words[4] >> 13) & 0x3FFF;
    }
    bool alt_tile_mode() const {
        return ((words[6] >> 24) & 1) != 0;
    }
    ImageType GetType() const {
        return static_cast<ImageType>(type());
    }
    bool IsMsaa() const {
        return GetType() == ImageType::Color2DMsaa || GetType() == ImageType::Color2DMsaaArray;
    }
    // Samples of a multisampled type, whose last-level field holds the sample count's log2.
    u32 NumSamples() const {
        return IsMsaa() ? 1u << last_level() : 1u;
    }
    // 5_5_5_1 keeps its own host format (R5G5B5A1, selects moved by FixupDstSelect).
    DataFormat GetDataFmt() const {
        const auto format = static_cast<DataFormat>(data_format());
        return format == DataFormat::Format5_5_5_1 ? format : RemapDataFormat(format);
    }
    // The number format of the host image and of the texels a shader sees.
    NumberFormat GetNumberFmt() const;
    // Zero unless the alternate tiling applies to a macro-tiled descriptor.
    u8 GetBankSwizzle() const;

    u32 data_format() const {
        return (words[1] >> 20) & 0x3F;
    }
    u32 num_format() const {
        return (words[1] >> 26) & 0xF;
    }
    u32 width_field() const {
        return words[2] & 0x3FFF;
    }
    u32 height_field() const {
        return (words[2] >> 14) & 0x3FFF;
    }
    u32 base_level() const {
        return (words[3] >> 12) & 0xF;
    }
    u32 last_level() const {
        return (words[3] >> 16) & 0xF;
    }
    // Levels from the base to the last; 1 when the base lies above the last.
    u32 LevelsFromBase() const {
        return base_level() > last_level() ? 1 : last_level() - base_level() + 1;
    }
    // 8 1D, 9 2D, 10 3D, 11 cube, 12 1D array, 13 2D array, 14 2D MSAA, 15 2D MSAA array.
    u32 type() const {
        return words[3] >> 28;
    }
    // Minimum level of detail, 4.8 fixed point.
    u32 min_lod() const {
        return (words[1] >> 8) & 0xFFF;
    }
    u32 base_array() const {
        return words[5] & 0x1FFF;
    }
    u32 last_array() const {
        return (words[5] >> 13) & 0x1FFF;
    }
    bool IsFmask() const {
        return data_format() >= 44 && data_format() <= 56;
    }
    // The four destination selects with the format's fix-ups, x in the low byte.
    std::array<u8, 4> DstSelect() const {
        return FixupDstSelect(
            {static_cast<u8>(words[3] & 7), static_cast<u8>((words[3] >> 3) & 7),
             static_cast<u8>((words[3] >> 6) & 7), static_cast<u8>((words[3] >> 9) & 7)},
            data_format());
    }

    // No image: a zero address or a zero (remapped) data format.
    bool IsNull() const {
        return base_address() == 0 || GetDataFmt() == DataFormat::FormatInvalid;
    }
    // A non-null descriptor inside the 40-bit address space with formats the tables know.
    bool IsValid() const;

    bool operator==(const Image&) const = default;
};

// Whether the format tables know both fields (data formats 15, 23-31, 42 and 43 and number
// formats 8, 14 and 15 are not).
bool IsKnownFormat(u32 data_format, u32 number_format);

// The guest's 128-bit sampler descriptor (S#).
struct Sampler {
    std::array<u32, 4> words{};

    u32 clamp_x() const {
        return words[0] & 0x7;
    }
    u32 clamp_y() const {
        return (words[0] >> 3) & 0x7;
    }
    u32 clamp_z() const {
        return (words[0] >> 6) & 0x7;
    }
    u32 max_aniso() const {
        return (words[0] >> 9) & 0x7;
    }
    u32 depth_compare_func() const {
        return (words[0] >> 12) & 0x7;
    }
    bool force_unnormalized() const {
        return ((words[0] >> 15) & 1) != 0;
    }
    bool force_degamma() const {
        return ((words[0] >> 20) & 1) != 0;
    }
    // 4.8 unsigned fixed point.
    u32 min_lod() const {
        return words[1] & 0xFFF;
    }
    u32 max_lod() const {
        return (words[1] >> 12) & 0xFFF;
    }
    // 6.8 signed fixed point.
    s32 lod_bias() const {
        return static_cast<s32>(words[2] << 18) >> 18;
    }
    u32 xy_mag_filter() const {
        return (words[2] >> 20) & 0x3;
    }
    u32 xy_min_filter() const {
        return (words[2] >> 22) & 0x3;
    }
    u32 mip_filter() const {
        return (words[2] >> 26) & 0x3;
    }
    u32 border_color_ptr() const {
        return words[3] & 0xFFF;
    }
    u32 border_color_type() const {
        return words[3] >> 30;
    }
    // Filters 2 and 3 are the anisotropic ones.
    bool IsAnisotropic() const {
        return ((words[2] >> 21) & 1) != 0 || ((words[2] >> 23) & 1) != 0;
    }
    // 1, 2, 4, 8 or 16; the unlisted ratios 5 to 7 read as 16 (warned once).
    float MaxAniso() const;
    // The mip filter, with the unlisted value 3 read as linear (warned once).
    MipFilter GetMipFilter() const;

    bool operator==(const Sampler&) const = default;
};
static_assert(sizeof(Sampler) == 16);

// The border-colour table base as TA_BC_BASE_ADDR holds it (guest address >> 8). Entries are
// 16 bytes: red, green, blue and alpha as floats.
struct BorderColorBuffer {
    u64 raw = 0;

    u64 Address() const {
        return (raw << 8) & 0xFFFFFFFFFF00ull;
    }
};

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::ImageType> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(AmdGpu::ImageType value, Ctx& ctx) const {
        const std::string_view name = AmdGpu::NameOf(value);
        if (!name.empty()) {
            return fmt::formatter<std::string_view>::format(name, ctx);
        }
        return fmt::format_to(ctx.out(), "ImageType({})", static_cast<u64>(value));
    }
};
