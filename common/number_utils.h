#pragma once

#include "common/types.h"

// Conversions of the guest GPU's packed number formats to 32-bit floats.
namespace NumberUtils {

// Unsigned small floats: 5-bit exponent (bias 15) with a 6- or 5-bit mantissa.
float Uf11ToF32(u16 value);
float Uf10ToF32(u16 value);
// IEEE 754 half precision, exactly.
float Uf16ToF32(u16 value);

// Normalised integers: the code times the single-precision 1/max. Neither masked nor clamped, so
// the most negative signed code lands below -1.
inline float U2ToUnorm(u8 v) {
    return static_cast<float>(v) * (1.0f / 3.0f);
}
inline float S2ToSnorm(s8 v) {
    return static_cast<float>(v) * (1.0f / 1.0f);
}
inline float U4ToUnorm(u8 v) {
    return static_cast<float>(v) * (1.0f / 15.0f);
}
inline float S4ToSnorm(s8 v) {
    return static_cast<float>(v) * (1.0f / 7.0f);
}
inline float U5ToUnorm(u8 v) {
    return static_cast<float>(v) * (1.0f / 31.0f);
}
inline float S5ToSnorm(s8 v) {
    return static_cast<float>(v) * (1.0f / 15.0f);
}
inline float U6ToUnorm(u8 v) {
    return static_cast<float>(v) * (1.0f / 63.0f);
}
inline float S6ToSnorm(s8 v) {
    return static_cast<float>(v) * (1.0f / 31.0f);
}
inline float U8ToUnorm(u8 v) {
    return static_cast<float>(v) * (1.0f / 255.0f);
}
inline float S8ToSnorm(s8 v) {
    return static_cast<float>(v) * (1.0f / 127.0f);
}
inline float U10ToUnorm(u16 v) {
    return static_cast<float>(v) * (1.0f / 1023.0f);
}
inline float S10ToSnorm(s16 v) {
    return static_cast<float>(v) * (1.0f / 511.0f);
}
inline float U16ToUnorm(u16 v) {
    return static_cast<float>(v) * (1.0f / 65535.0f);
}
inline float S16ToSnorm(s16 v) {
    return static_cast<float>(v) * (1.0f / 32767.0f);
}

} // namespace NumberUtils
