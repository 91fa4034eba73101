#include "common/number_utils.h"

#include <bit>
#include <cmath>

namespace NumberUtils {

namespace {
// Unsigned float with a 5-bit exponent (bias 15) above a `mantissa_bits` mantissa.
float UnsignedSmallFloat(u32 value, int mantissa_bits) {
    const u32 mantissa = value & ((1u << mantissa_bits) - 1);
    const u32 exponent = (value >> mantissa_bits) & 0x1F;
    if (exponent == 31) {
        // Infinity, or a NaN carrying the mantissa unshifted as its payload.
        return std::bit_cast<float>(0x7F800000u | mantissa);
    }
    if (exponent == 0) {
        return std::ldexp(static_cast<float>(mantissa), -14 - mantissa_bits);
    }
    // Every finite value fits a float's 24-bit significand, so ldexp is exact.
    return std::ldexp(static_cast<float>((1u << mantissa_bits) | mantissa),
                      static_cast<int>(exponent) - 15 - mantissa_bits);
}
} // namespace

float Uf11ToF32(u16 value) {
    return UnsignedSmallFloat(value & 0x7FF, 6);
}

float Uf10ToF32(u16 value) {
    return UnsignedSmallFloat(value & 0x3FF, 5);
}

float Uf16ToF32(u16 value) {
    const u32 sign = static_cast<u32>(value & 0x8000) << 16;
    const u32 exponent = (value >> 10) & 0x1F;
    u32 mantissa = value & 0x3FF;
    if (exponent == 0x1F) {
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return std::bit_cast<float>(sign);
        }
        // Subnormal half: shift the leading one into the implicit position.
        u32 shift = 0;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        return std::bit_cast<float>(sign | ((113 - shift) << 23) | ((mantissa & 0x3FF) << 13));
    }
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

} // namespace NumberUtils
