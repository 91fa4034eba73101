#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

// Guest data-format field (6 bits): the bit layout of one element or compressed block.
// Values 15 and 23..31 have no name and no format.
#define AMDGPU_DATA_FORMATS(X)                                                                 \
    X(FormatInvalid, 0, 0, 0, 0)                                                               \
    X(Format8, 1, 1, 8, 8)                                                                     \
    X(Format16, 2, 1, 16, 16)                                                                  \
    X(Format8_8, 3, 2, 16, 16)                                                                 \
    X(Format32, 4, 1, 32, 32)                                                                  \
    X(Format16_16, 5, 2, 32, 32)                                                               \
    X(Format10_11_11, 6, 3, 32, 32)                                                            \
    X(Format11_11_10, 7, 3, 32, 32)                                                            \
    X(Format10_10_10_2, 8, 4, 32, 32)                                                          \
    X(Format2_10_10_10, 9, 4, 32, 32)                                                          \
    X(Format8_8_8_8, 10, 4, 32, 32)                                                            \
    X(Format32_32, 11, 2, 64, 64)                                                              \
    X(Format16_16_16_16, 12, 4, 64, 64)                                                        \
    X(Format32_32_32, 13, 3, 96, 96)                                                           \
    X(Format32_32_32_32, 14, 4, 128, 128)                                                      \
    X(Format5_6_5, 16, 3, 16, 16)                                                              \
    X(Format1_5_5_5, 17, 4, 16, 16)                                                            \
    X(Format5_5_5_1, 18, 4, 16, 16)                                                            \
    X(Format4_4_4_4, 19, 4, 16, 16)                                                            \
    X(Format8_24, 20, 2, 32, 32)                                                               \
    X(Format24_8, 21, 2, 32, 32)                                                               \
    X(FormatX24_8_32, 22, 2, 64, 64)                                                           \
    X(FormatGB_GR, 32, 3, 16, 16)                                                              \
    X(FormatBG_RG, 33, 3, 16, 16)                                                              \
    X(Format5_9_9_9, 34, 4, 32, 32)                                                            \
    X(FormatBc1, 35, 4, 64, 4)                                                                 \
    X(FormatBc2, 36, 4, 128, 8)                                                                \
    X(FormatBc3, 37, 4, 128, 8)                                                                \
    X(FormatBc4, 38, 1, 64, 4)                                                                 \
    X(FormatBc5, 39, 2, 128, 8)                                                                \
    X(FormatBc6, 40, 3, 128, 8)                                                                \
    X(FormatBc7, 41, 4, 128, 8)

enum class DataFormat : u32 {
#define X(name, value, comps, block, elem) name = value,
    AMDGPU_DATA_FORMATS(X)
#undef X
};

// Guest number-format field (4 bits). Values 8, 14 and 15 have no name.
#define AMDGPU_NUMBER_FORMATS(X)                                                               \
    X(Unorm, 0)                                                                                \
    X(Snorm, 1)                                                                                \
    X(Uscaled, 2)                                                                              \
    X(Sscaled, 3)                                                                              \
    X(Uint, 4)                                                                                 \
    X(Sint, 5)                                                                                 \
    X(SnormNz, 6)                                                                              \
    X(Float, 7)                                                                                \
    X(Srgb, 9)                                                                                 \
    X(Ubnorm, 10)                                                                              \
    X(UbnormNz, 11)                                                                            \
    X(Ubint, 12)                                                                               \
    X(Unscaled, 13)

enum class NumberFormat : u32 {
#define X(name, value) name = value,
    AMDGPU_NUMBER_FORMATS(X)
#undef X
};

constexpr std::size_t NumDataFormatSlots = 42;

extern const std::array<u32, NumDataFormatSlots> NUM_COMPONENTS;
extern const std::array<u32, NumDataFormatSlots> BITS_PER_BLOCK;
extern const std::array<u32, NumDataFormatSlots> BITS_PER_ELEMENT;

// Names; a value without a name is fatal.
std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);

// Names for log messages: no name gives nullopt instead of stopping.
std::optional<std::string_view> TryNameOf(DataFormat format);
std::optional<std::string_view> TryNameOf(NumberFormat format);

u32 NumComponents(DataFormat format);
u32 NumBitsPerBlock(DataFormat format);
u32 NumBitsPerElement(DataFormat format);

// How a shader converts a component after a read (and back before a write) beyond what the
// host format does.
enum class NumberConversion : u32 {
    None = 0,
    UintToUscaled = 1,
    SintToSscaled = 2,
    UnormToUbnorm = 3,
    Sint8ToSnormNz = 4,
    Sint16ToSnormNz = 5,
    Uint32ToUnorm = 6,
    SrgbToLinear = 7,
};

NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt);

// Formats whose component order has a host twin are read as that twin: 11_11_10 as 10_11_11,
// 10_10_10_2 as 2_10_10_10 and 5_5_5_1 as 1_5_5_5.
DataFormat RemapDataFormat(DataFormat format);

// The number format a render target is stored in on the host: scaled and 32-bit unorm data
// are kept as integers, and an 8-bit float as an unsigned integer.
NumberFormat RemapNumberFormat(NumberFormat num_fmt, DataFormat data_fmt);

// The hardware's colour and depth shader export format codes.
enum class ShaderExportFormat : u32 {
    Zero = 0,
    R_32 = 1,
    GR_32 = 2,
    AR_32 = 3,
    ABGR_FP16 = 4,
    ABGR_UNORM16 = 5,
    ABGR_SNORM16 = 6,
    ABGR_UINT16 = 7,
    ABGR_SINT16 = 8,
    ABGR_32 = 9,
};

enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

// Four swizzles in one 32-bit word, r in the low byte.
struct CompMapping {
    CompSwizzle r{};
    CompSwizzle g{};
    CompSwizzle b{};
    CompSwizzle a{};

    // One swizzled component of data; swizzles 2, 3 and above 7 are fatal.
    float ApplySingle(const std::array<float, 4>& data, CompSwizzle swizzle) const;

    u32 Raw() const {
        return u32(r) | (u32(g) << 8) | (u32(b) << 16) | (u32(a) << 24);
    }
    static CompMapping FromRaw(u32 raw) {
        return {CompSwizzle(raw & 0xFF), CompSwizzle((raw >> 8) & 0xFF),
                CompSwizzle((raw >> 16) & 0xFF), CompSwizzle(raw >> 24)};
    }
    bool operator==(const CompMapping&) const = default;
};
static_assert(sizeof(CompMapping) == 4);

} // namespace AmdGpu

// Guest values come from registers: an unnamed one prints its number rather than stopping
// the process while a message about it is being formatted.
template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(AmdGpu::DataFormat value, Ctx& ctx) const {
        if (const auto name = AmdGpu::TryNameOf(value)) {
            return fmt::formatter<std::string_view>::format(*name, ctx);
        }
        return fmt::format_to(ctx.out(), "DataFormat({})", static_cast<u32>(value));
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(AmdGpu::NumberFormat value, Ctx& ctx) const {
        if (const auto name = AmdGpu::TryNameOf(value)) {
            return fmt::formatter<std::string_view>::format(*name, ctx);
        }
        return fmt::format_to(ctx.out(), "NumberFormat({})", static_cast<u32>(value));
    }
};
