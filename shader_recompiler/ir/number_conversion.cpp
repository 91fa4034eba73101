/*
 * Emits the shader IR that turns texel values from what a host format delivers into what the
 * guest's number format calls for, and back. The read and write functions switch on the same
 * conversion and undo each other up to rounding and clamping; the Vec4 forms take a vector apart
 * and run them on each component. Integer cases reinterpret the F32 bits instead of converting
 * them, so no float arithmetic may touch such a value before its read conversion or after its
 * write conversion. The field functions work on whole packed words.
 */
#include "shader_recompiler/ir/number_conversion.h"

#include <initializer_list>

namespace Shader::IR {

namespace {

using AmdGpu::NumberConversion;

// The word's fields, of `widths` bits from bit 0 up, placed from bit 31 down.
U32 ReverseFields(IREmitter& ir, const U32& word, std::initializer_list<u32> widths) {
    // The widths must add up to 32, so that `to` ends at 0 and each result bit is filled once.
    // With {10, 11, 11}, bits 0-9 go to 22-31, bits 10-20 to 11-21 and bits 21-31 to 0-10.
    U32 result{ir.Imm32(0u)};
    u32 from = 0;
    u32 to = 32;
    for (const u32 width : widths) {
        to -= width;
        const U32 field = ir.BitFieldExtract(word, ir.Imm32(from), ir.Imm32(width));
        result = U32{ir.BitFieldInsert(result, field, ir.Imm32(to), ir.Imm32(width))};
        from += width;
    }
    return result;
}

// Signed "no zero" normalisation: n-bit integer i maps to (2i + 1) / (2^n - 1).
F32 SnormNzToFloat(IREmitter& ir, const F32& bits, u32 width) {
    // The integer must already be sign-extended to 32 bits, as the whole word is converted. For 8
    // bits, -128 gives -255 / 255 = -1, 127 gives 1 and 0 gives 1 / 255.
    const F32 integer{ir.ConvertSToF(32, 32, ir.BitCast<U32>(bits))};
    const F32 twice{ir.FPFma(integer, ir.Imm32(2.0f), ir.Imm32(1.0f))};
    return F32{ir.FPDiv(twice, ir.Imm32(static_cast<f32>((1u << width) - 1)))};
}

// Solves SnormNzToFloat's mapping for i: (x * (2^n - 1) - 1) / 2. The clamp keeps i in range: with
// 8 bits, 1 gives 127 and -1 gives -128. Zero lands on -0.5, which rounding to even stores as 0,
// read back as 1 / 255.
F32 FloatToSnormNz(IREmitter& ir, const F32& value, u32 width) {
    const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
    const F32 scaled{ir.FPMul(clamped, ir.Imm32(static_cast<f32>((1u << width) - 1)))};
    const F32 integer{ir.FPMul(ir.FPSub(scaled, ir.Imm32(1.0f)), ir.Imm32(0.5f))};
    return ir.BitCast<F32>(ir.ConvertFToS(32, F32{ir.FPRoundEven(integer)}));
}

// 1.0 scales to 2^32, one past the largest u32, which a float-to-unsigned conversion cannot
// represent: it stores all ones, as the hardware's 32-bit unorm export does.
F32 FloatToUnorm32(IREmitter& ir, const F32& value) {
    const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
    const F32 scaled{ir.FPMul(clamped, ir.Imm32(4294967296.0f))};
    const U1 saturated{ir.FPGreaterThanEqual(scaled, ir.Imm32(4294967296.0f))};
    // The first select keeps 2^32 away from the conversion by swapping in 0; the second replaces
    // that 0 with all ones. The largest float below 1 scales to 4294967040, which fits.
    const U32 bits{ir.ConvertFToU(32, F32{ir.Select(saturated, ir.Imm32(0.0f), scaled)})};
    return ir.BitCast<F32>(U32{ir.Select(saturated, ir.Imm32(0xFFFFFFFFu), bits)});
}

} // Anonymous namespace

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, NumberConversion conv) {
    switch (conv) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        return F32{ir.ConvertUToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::SintToSscaled:
        return F32{ir.ConvertSToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::UnormToUbnorm:
        // Stretches [0, 1] to [-1, 1]: 0.25 becomes -0.5. The write case goes back with (x + 1) /
        // 2.
        return F32{ir.FPFma(value, ir.Imm32(2.0f), ir.Imm32(-1.0f))};
    case NumberConversion::Sint8ToSnormNz:
        return SnormNzToFloat(ir, value, 8);
    case NumberConversion::Sint16ToSnormNz:
        return SnormNzToFloat(ir, value, 16);
    case NumberConversion::Uint32ToUnorm:
        return F32{ir.FPMul(F32{ir.ConvertUToF(32, 32, ir.BitCast<U32>(value))},
                            ir.Imm32(1.0f / 4294967296.0f))};
    case NumberConversion::SrgbToLinear:
        return ApplyGammaToLinear(ir, value);
    }
    UNREACHABLE_MSG("Unknown number conversion {}", static_cast<u32>(conv));
}

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, NumberConversion conv) {
    switch (conv) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        return ir.BitCast<F32>(ir.ConvertFToU(32, value));
    case NumberConversion::SintToSscaled:
        return ir.BitCast<F32>(ir.ConvertFToS(32, value));
    case NumberConversion::UnormToUbnorm:
        return F32{ir.FPMul(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(0.5f))};
    case NumberConversion::Sint8ToSnormNz:
        return FloatToSnormNz(ir, value, 8);
    case NumberConversion::Sint16ToSnormNz:
        return FloatToSnormNz(ir, value, 16);
    case NumberConversion::Uint32ToUnorm:
        return FloatToUnorm32(ir, value);
    case NumberConversion::SrgbToLinear:
        return ApplyLinearToGamma(ir, value);
    }
    UNREACHABLE_MSG("Unknown number conversion {}", static_cast<u32>(conv));
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value, NumberConversion conv) {
    // Returning before the vector is taken apart leaves the shader without needless extracts and
    // constructs.
    if (conv == NumberConversion::None) {
        return value;
    }
    std::array<Value, 4> comps;
    for (u32 i = 0; i < 4; ++i) {
        comps[i] = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, i)}, conv);
    }
    return ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value, NumberConversion conv) {
    if (conv == NumberConversion::None) {
        return value;
    }
    std::array<Value, 4> comps;
    for (u32 i = 0; i < 4; ++i) {
        comps[i] = ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, i)}, conv);
    }
    return ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
}

// Widths are listed as they lie in the guest word, and in HostToGuestFields as they lie in the
// host word. Swapping the lists would cut fields at the wrong bits: the two-bit field of
// 10_10_10_2 sits at bits 0-1 here and at 30-31 after the move.
U32 GuestToHostFields(IREmitter& ir, const U32& word, AmdGpu::DataFormat format) {
    switch (format) {
    case AmdGpu::DataFormat::Format11_11_10:
        return ReverseFields(ir, word, {10, 11, 11});
    case AmdGpu::DataFormat::Format10_10_10_2:
        return ReverseFields(ir, word, {2, 10, 10, 10});
    default:
        return word;
    }
}

U32 HostToGuestFields(IREmitter& ir, const U32& word, AmdGpu::DataFormat format) {
    switch (format) {
    case AmdGpu::DataFormat::Format11_11_10:
        return ReverseFields(ir, word, {11, 11, 10});
    case AmdGpu::DataFormat::Format10_10_10_2:
        return ReverseFields(ir, word, {10, 10, 10, 2});
    default:
        return word;
    }
}

F32 ApplyGammaToLinear(IREmitter& ir, const F32& c) {
    const F32 linear{ir.FPMul(c, ir.Imm32(1.0f / 12.92f))};
    const F32 base{ir.FPMul(ir.FPAdd(c, ir.Imm32(0.055f)), ir.Imm32(1.0f / 1.055f))};
    const F32 curve = ir.FPPow(base, ir.Imm32(2.4f));
    // Both pieces are computed and one is picked. Below -0.055 the power gets a negative base,
    // undefined in SPIR-V, but the linear piece is selected there.
    return F32{ir.Select(ir.FPLessThanEqual(c, ir.Imm32(0.04045f)), linear, curve)};
}

F32 ApplyLinearToGamma(IREmitter& ir, const F32& c) {
    const F32 linear{ir.FPMul(c, ir.Imm32(12.92f))};
    const F32 curve{
        ir.FPSub(ir.FPMul(ir.FPPow(c, ir.Imm32(1.0f / 2.4f)), ir.Imm32(1.055f)), ir.Imm32(0.055f))};
    // The cut-off matches the decode's: 0.04045 / 12.92 is about 0.0031308. Negative input takes
    // the linear piece too, so its undefined power is discarded.
    return F32{ir.Select(ir.FPLessThanEqual(c, ir.Imm32(0.0031308f)), linear, curve)};
}

Value ApplyForceDegamma(IREmitter& ir, const Value& value) {
    std::array<Value, 4> comps;
    for (u32 i = 0; i < 3; ++i) {
        comps[i] = ApplyGammaToLinear(ir, F32{ir.CompositeExtract(value, i)});
    }
    comps[3] = ir.CompositeExtract(value, 3);
    return ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
}

} // namespace Shader::IR
