/*
 * Chooses the conversion that makes up for a guest number format the host format does not express
 * directly. MapNumberConversion looks at the number format first and at the data format where
 * component width or compression matters, and answers None when the value can be used as read.
 */
#pragma once

#include "common/assert.h"
#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

// How a value read through a format must be reinterpreted so the host sees the guest's number.
enum class NumberConversion : u32 {
    // None leaves the value as it was read.
    None = 0,
    UintToFloat = 1,
    SintToFloat = 2,
    UnormToUbnorm = 3,
    Sint8ToSnormNz = 4,
    Sint16ToSnormNz = 5,
    Uint32ToUnorm = 6,
    SrgbToLinear = 7,
};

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

// SnormNz accepts just the 8-bit and 16-bit layouts listed; another data format reaches
// UNREACHABLE_MSG, so callers must not pass one.
inline NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        switch (data_fmt) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            // Normalized components of 32 bits are read as integers and scaled afterwards;
            // narrower ones need no conversion.
            return NumberConversion::Uint32ToUnorm;
        default:
            return NumberConversion::None;
        }
    case NumberFormat::Uscaled:
        // Scaled formats keep the integer's magnitude: a stored 200 becomes 200.0, not a fraction.
        return NumberConversion::UintToFloat;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToFloat;
    case NumberFormat::SnormNz:
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            // The two widths have separate conversions because the divisor that maps to -1..1
            // depends on the component size.
            return NumberConversion::Sint8ToSnormNz;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Sint16ToSnormNz;
        default:
            UNREACHABLE_MSG("data_fmt = {}", static_cast<u32>(data_fmt));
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

} // namespace AmdGpu
