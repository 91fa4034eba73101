/*
 * Turns guest data and number formats into table facts and substitutes. Two macro lists are
 * expanded at compile time into tables indexed by a format's numeric value, and the name and size
 * lookups read those tables. The Remap functions then choose a replacement format, while
 * MapNumberConversion names the conversion, if one applies, for values read from it. Give both
 * number format functions the original number format: an already remapped Uint yields no
 * conversion.
 */
#include "video_core/amdgpu/guest/pixel_format.h"

#include "common/assert.h"

namespace AmdGpu {

namespace {

// Bit size kept by slots that no listed format fills; their component count stays 0 and their name
// empty.
constexpr u32 Unnamed = 0xFFFFFFFF;

struct FormatFacts {
    std::array<u32, NumDataFormatSlots> components{};
    std::array<u32, NumDataFormatSlots> block{};
    std::array<u32, NumDataFormatSlots> element{};
    std::array<std::string_view, NumDataFormatSlots> names{};
};

constexpr FormatFacts MakeFacts() {
    FormatFacts facts{};
    // Must run before the list is expanded below, or it would overwrite the real sizes.
    for (std::size_t i = 0; i < NumDataFormatSlots; ++i) {
        facts.block[i] = Unnamed;
        facts.element[i] = Unnamed;
    }
// Each entry fills the slot at its own value. Because the result initialises a constexpr object, a
// value past the last slot fails to compile, but a repeated value does not: the later entry wins.
#define X(name, value, comps, bits_block, bits_elem)                                           \
    facts.components[value] = comps;                                                           \
    facts.block[value] = bits_block;                                                           \
    facts.element[value] = bits_elem;                                                          \
    facts.names[value] = #name;
    AMDGPU_DATA_FORMATS(X)
#undef X
    return facts;
}

constexpr FormatFacts Facts = MakeFacts();

constexpr std::array<std::string_view, 16> MakeNumberNames() {
    std::array<std::string_view, 16> names{};
#define X(name, value) names[value] = #name;
    AMDGPU_NUMBER_FORMATS(X)
#undef X
    return names;
}

constexpr std::array<std::string_view, 16> NumberNames = MakeNumberNames();

// Checks the range only. A gap in the numbering passes, and the caller then reads 0 components or
// 0xFFFFFFFF bits.
u32 CheckedIndex(DataFormat format) {
    const u32 index = static_cast<u32>(format);
    ASSERT_MSG(index < NumDataFormatSlots, "Invalid data format = {}", format);
    return index;
}

} // namespace

const std::array<u32, NumDataFormatSlots> NUM_COMPONENTS = Facts.components;
const std::array<u32, NumDataFormatSlots> BITS_PER_BLOCK = Facts.block;
const std::array<u32, NumDataFormatSlots> BITS_PER_ELEMENT = Facts.element;

std::optional<std::string_view> TryNameOf(DataFormat format) {
    const u32 index = static_cast<u32>(format);
    // The range test comes first so that the name lookup stays inside the table; the empty name
    // then catches gaps.
    if (index >= NumDataFormatSlots || Facts.names[index].empty()) {
        return std::nullopt;
    }
    return Facts.names[index];
}

std::optional<std::string_view> TryNameOf(NumberFormat format) {
    const u32 index = static_cast<u32>(format);
    if (index >= NumberNames.size() || NumberNames[index].empty()) {
        return std::nullopt;
    }
    return NumberNames[index];
}

// Meant for formats known to be listed; a value that may be unlisted belongs in TryNameOf.
std::string_view NameOf(DataFormat format) {
    if (const auto name = TryNameOf(format)) {
        return *name;
    }
    UNREACHABLE();
}

std::string_view NameOf(NumberFormat format) {
    if (const auto name = TryNameOf(format)) {
        return *name;
    }
    UNREACHABLE();
}

u32 NumComponents(DataFormat format) {
    return NUM_COMPONENTS[CheckedIndex(format)];
}

u32 NumBitsPerBlock(DataFormat format) {
    return BITS_PER_BLOCK[CheckedIndex(format)];
}

u32 NumBitsPerElement(DataFormat format) {
    return BITS_PER_ELEMENT[CheckedIndex(format)];
}

float CompMapping::ApplySingle(const std::array<float, 4>& data, CompSwizzle swizzle) const {
    switch (swizzle) {
    case CompSwizzle::Zero:
        return 0.0f;
    case CompSwizzle::One:
        return 1.0f;
    case CompSwizzle::Red:
        return data[0];
    case CompSwizzle::Green:
        return data[1];
    case CompSwizzle::Blue:
        return data[2];
    case CompSwizzle::Alpha:
        return data[3];
    }
    UNREACHABLE();
}

NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        switch (data_fmt) {
        // Keep these cases in step with RemapNumberFormat, which turns the same four into Uint.
        // Without this conversion the shader would see raw integers instead of values from 0 to 1.
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberConversion::Uint32ToUnorm;
        default:
            return NumberConversion::None;
        }
    case NumberFormat::Uscaled:
        return NumberConversion::UintToUscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToSscaled;
    case NumberFormat::SnormNz:
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::Sint8ToSnormNz;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Sint16ToSnormNz;
        default:
            // Shader descriptors may pair it with any data format; those are read unconverted.
            return NumberConversion::None;
        }
    case NumberFormat::Srgb:
        return data_fmt == DataFormat::FormatBc6 ? NumberConversion::SrgbToLinear
                                                 : NumberConversion::None;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormToUbnorm;
    default:
        return NumberConversion::None;
    }
}

// Swaps in the format with the component widths reversed, so 5_5_5_1 becomes 1_5_5_5. The number
// format functions test none of the formats changed here, so this may run before or after them.
DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

NumberFormat RemapNumberFormat(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        switch (data_fmt) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberFormat::Uint;
        default:
            return num_fmt;
        }
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        // Float has no entry in MapNumberConversion, so a stored byte of 200 reaches the reader as
        // the integer 200.
        return data_fmt == DataFormat::Format8 ? NumberFormat::Uint : num_fmt;
    default:
        return num_fmt;
    }
}

} // namespace AmdGpu
