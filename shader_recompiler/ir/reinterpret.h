/*
 * Emits IR that turns a loaded component into the number the guest's format means and, for stores,
 * turns such a number back into its encoding. Both directions switch on the same NumberConversion
 * and the write cases mirror the read cases, so the two must be changed together. Integers travel
 * inside F32 values as bit patterns, which is why the cases cast before or after converting.
 * SrgbToLinear is handled for reads alone.
 */
#pragma once

#include <bit>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/number_conversion.h"

namespace Shader::IR {

// sRGB decoding of one component.
inline F32 ApplyGammaToLinear(IREmitter& ir, const F32& x) {
    // Both the power curve and the linear segment are emitted and Select picks one result, so the
    // shader gets no branch. The comparison is strict: an x equal to the threshold takes the
    // linear segment.
    const F32 a = ir.FPPow(ir.FPMul(ir.FPAdd(x, ir.Imm32(std::bit_cast<f32>(0x3D6147AEu))),
                                    ir.Imm32(std::bit_cast<f32>(0x3F72A76Fu))),
                           ir.Imm32(std::bit_cast<f32>(0x4019999Au)));
    const F32 b = ir.FPMul(x, ir.Imm32(std::bit_cast<f32>(0x3D9E8391u)));
    const U1 above = ir.FPGreaterThan(x, ir.Imm32(std::bit_cast<f32>(0x3D25AEE6u)));
    return F32{ir.Select(above, a, b)};
}

// The value a loaded component holds once its raw bits are read as the guest's number.
inline F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                                     AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToFloat:
        // BitCast keeps the bits and the conversion then makes a number of them: the bits
        // 0x00000005 become 5.0.
        return F32{ir.ConvertUToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::SintToFloat:
        return F32{ir.ConvertSToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::UnormToUbnorm:
        // Stretches 0..1 to -1..1: 0.0 gives -1.0, 0.5 gives 0.0 and 1.0 gives 1.0.
        return F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::Sint8ToSnormNz:
    case NumberConversion::Sint16ToSnormNz: {
        // Computes (2v + 1) / max, which no integer v turns into zero. With 8 bits, 127 gives 255
        // / 255 = 1.0, -128 gives -255 / 255 = -1.0 and 0 gives 1 / 255.
        const U32 doubled =
            U32{ir.IAdd(ir.IMul(ir.BitCast<U32>(value), ir.Imm32(2u)), ir.Imm32(1u))};
        const f32 max = conversion == NumberConversion::Sint8ToSnormNz ? 255.0f : 65535.0f;
        return F32{ir.FPDiv(ir.ConvertSToF(32, 32, doubled), ir.Imm32(max))};
    }
    case NumberConversion::Uint32ToUnorm:
        return F32{
            ir.FPDiv(ir.ConvertUToF(32, 32, ir.BitCast<U32>(value)), ir.Imm32(4294967296.0f))};
    case NumberConversion::SrgbToLinear:
        return ApplyGammaToLinear(ir, value);
    default:
        UNREACHABLE();
    }
}

inline Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                           AmdGpu::NumberConversion conversion) {
    // Returning the vector itself avoids emitting extracts and a construct that would change
    // nothing.
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    const F32 x = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 0)}, conversion);
    const F32 y = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 1)}, conversion);
    const F32 z = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 2)}, conversion);
    const F32 w = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 3)}, conversion);
    return ir.CompositeConstruct(x, y, z, w);
}

// The encoding to store for a component so that a read through the guest's format gives x.
inline F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& x,
                                      AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    switch (conversion) {
    case NumberConversion::None:
        return x;
    case NumberConversion::UintToFloat:
        return ir.BitCast<F32>(ir.ConvertFToU(32, x));
    case NumberConversion::SintToFloat:
        return ir.BitCast<F32>(ir.ConvertFToS(32, x));
    case NumberConversion::UnormToUbnorm:
        return F32{ir.FPDiv(ir.FPAdd(x, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case NumberConversion::Sint8ToSnormNz:
    case NumberConversion::Sint16ToSnormNz: {
        const f32 max = conversion == NumberConversion::Sint8ToSnormNz ? 255.0f : 65535.0f;
        // Solves the read formula for v: (x * max - 1) / 2. With 8 bits, 1.0 gives 254 / 2 = 127
        // and -1.0 gives -256 / 2 = -128; the clamp keeps v inside that range.
        const F32 clamped = F32{ir.FPClamp(x, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        const F32 scaled = F32{
            ir.FPDiv(ir.FPSub(ir.FPMul(clamped, ir.Imm32(max)), ir.Imm32(1.0f)), ir.Imm32(2.0f))};
        return ir.BitCast<F32>(ir.ConvertFToS(32, scaled));
    }
    case NumberConversion::Uint32ToUnorm: {
        // 1.0 scales to 2^32, one past the largest u32: it stores all ones, as the hardware does.
        const F32 clamped = F32{ir.FPClamp(x, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled = F32{ir.FPMul(clamped, ir.Imm32(4294967296.0f))};
        const U1 saturated = ir.FPGreaterThanEqual(scaled, ir.Imm32(4294967296.0f));
        // The conversion gets 0.0 in place of a value that does not fit a u32, and the second
        // Select then puts all ones there. An x of 0.5 goes straight through as 0x80000000.
        const U32 bits = ir.ConvertFToU(32, F32{ir.Select(saturated, ir.Imm32(0.0f), scaled)});
        return ir.BitCast<F32>(U32{ir.Select(saturated, ir.Imm32(0xFFFFFFFFu), bits)});
    }
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::IR
