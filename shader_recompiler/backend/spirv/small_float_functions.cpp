/*
 * Emits two SPIR-V functions that convert between f32 and an unsigned small float: a 5-bit
 * exponent with bias 15 above mantissa_bits of fraction, and no sign bit. Both are a single block
 * without branches. Each case is computed for every input and OpSelect keeps the one that applies,
 * so intermediate values that mean nothing for the input at hand are dropped. The caller gets the
 * function id back and the block's id through label.
 */
#include "shader_recompiler/backend/spirv/small_float_functions.h"

namespace Shader::Backend::SPIRV {

Id DefineFloat32ToUfloatM5(ModuleBuilder& m, const SmallFloatTypes& t, u32 mantissa_bits,
                           std::string_view name, Id& label) {
    const u32 mb = mantissa_bits;
    const auto u = [&](u32 value) { return m.Constant(t.u32, value); };
    const auto s = [&](s32 value) { return m.Constant(t.i32, value); };

    const Id function = m.OpFunction(t.u32, spv::FunctionControlMask::MaskNone,
                                     m.TypeFunction(t.u32, t.f32));
    const Id x = m.OpFunctionParameter(t.f32);
    label = m.AddLabel();

    const Id bits = m.OpBitcast(t.u32, x);
    const Id biased = m.OpBitcast(t.i32, m.OpBitFieldUExtract(t.u32, bits, u(23), u(8)));
    const Id exponent = m.OpISub(t.i32, biased, s(127));
    const Id sign = m.OpBitFieldUExtract(t.u32, bits, u(31), u(1));

    // The format has no sign, so negative inputs count as zero.
    const Id is_zero = m.OpLogicalOr(t.bool_type, m.OpIEqual(t.bool_type, bits, u(0)),
                                     m.OpIEqual(t.bool_type, sign, u(1)));
    const Id is_nan = m.OpIsNan(t.bool_type, x);
    const Id is_inf = m.OpIsInf(t.bool_type, x);
    // Below 2^-14 the exponent field is 0, the denormal range.
    const Id is_tiny = m.OpSLessThanEqual(t.bool_type, exponent, s(-15));

    // Denormal: the value in units of the smallest denormal, 2^-(14 + mb).
    const Id denorm_scaled = m.OpFMul(t.f32, x, m.Constant(t.f32, static_cast<f32>(1u << (mb + 14))));
    // With mb = 6 the scale is 2^20, so an input of 2^-20 becomes 1.
    Id denorm = m.OpConvertFToU(t.u32, m.OpRoundEven(t.f32, denorm_scaled));
    // Rounding up to the smallest normal value.
    const Id denorm_carry =
        m.OpINotEqual(t.bool_type, m.OpShiftRightLogical(t.u32, denorm, u(mb)), u(0));
    // As a whole word, 1 << mb is exponent field 1 with mantissa 0, which is 2^-14.
    denorm = m.OpSelect(t.u32, denorm_carry, u(1u << mb), denorm);

    // Normal: the significand with mb fraction bits, renormalised when rounding carries out.
    const Id shift = m.OpISub(t.i32, s(static_cast<s32>(mb)), exponent);
    // The shift moves the leading one to bit mb: 1.5 with mb = 6 gives 96, stored as mantissa 32
    // under field 15, or 992 in all.
    Id significand = m.OpConvertFToU(t.u32, m.OpRoundEven(t.f32, m.OpLdexp(t.f32, x, shift)));
    const Id carry = m.OpUGreaterThanEqual(t.bool_type, significand, u(2u << mb));
    significand = m.OpSelect(t.u32, carry, m.OpShiftRightLogical(t.u32, significand, u(1)),
                             significand);
    const Id final_exponent = m.OpIAdd(t.i32, exponent, m.OpSelect(t.i32, carry, s(1), s(0)));
    const Id field = m.OpBitcast(t.u32, m.OpIAdd(t.i32, final_exponent, s(15)));
    const Id mantissa_mask = u((1u << mb) - 1);
    Id normal = m.OpBitFieldInsert(t.u32, m.OpBitwiseAnd(t.u32, significand, mantissa_mask),
                                   field, u(mb), u(5));
    // An exponent beyond the format's range saturates to the largest finite value instead of
    // wrapping around the 5-bit field.
    const Id overflow = m.OpSGreaterThanEqual(t.bool_type, final_exponent, s(16));
    // Testing the exponent after the carry also catches values that round up out of range: with mb
    // = 6, 65500 rounds to 128, carries to exponent 16 and yields 1983, which stands for 65024.
    normal = m.OpSelect(t.u32, overflow, u((30u << mb) | ((1u << mb) - 1)), normal);

    // Later selects win. is_zero comes last so that negative infinity, and a NaN with the sign bit
    // set, also become 0.
    Id result = m.OpSelect(t.u32, is_tiny, denorm, normal);
    result = m.OpSelect(t.u32, is_inf, u(31u << mb), result);
    result = m.OpSelect(t.u32, is_nan, u((31u << mb) | 1), result);
    result = m.OpSelect(t.u32, is_zero, u(0), result);
    m.OpReturnValue(result);
    m.OpFunctionEnd();
    m.Name(function, name);
    return function;
}

Id DefineUfloatM5ToFloat32(ModuleBuilder& m, const SmallFloatTypes& t, u32 mantissa_bits,
                           std::string_view name, Id& label) {
    const u32 mb = mantissa_bits;
    const auto u = [&](u32 value) { return m.Constant(t.u32, value); };
    const auto f = [&](f32 value) { return m.Constant(t.f32, value); };

    const Id function = m.OpFunction(t.f32, spv::FunctionControlMask::MaskNone,
                                     m.TypeFunction(t.f32, t.u32));
    const Id v = m.OpFunctionParameter(t.u32);
    label = m.AddLabel();

    const Id exponent = m.OpBitFieldUExtract(t.u32, v, u(mb), u(5));
    const Id fraction = m.OpBitFieldUExtract(t.u32, v, u(0), u(mb));
    const Id fraction_f = m.OpConvertUToF(t.f32, fraction);

    const Id fraction_zero = m.OpIEqual(t.bool_type, fraction, u(0));
    const Id denorm = m.OpSelect(
        t.f32, fraction_zero, f(0.0f),
        m.OpFMul(t.f32, fraction_f, f(1.0f / static_cast<f32>(1u << (mb + 14)))));

    // Fraction 0 gives infinity; a nonzero one sets low mantissa bits, which makes a NaN.
    const Id inf_nan = m.OpBitcast(t.f32, m.OpBitwiseOr(t.u32, fraction, u(0x7F800000)));

    const Id unbiased = m.OpISub(t.i32, m.OpBitcast(t.i32, exponent), m.Constant(t.i32, 15));
    const Id negative = m.OpSLessThan(t.bool_type, unbiased, m.Constant(t.i32, 0));
    // Shifting 1 builds the power of two: field 13 is -2 and gives 1 / 4, field 17 is 2 and gives
    // 4. A negative shift amount has no meaning, so scale picks the side where it is not negative.
    const Id down = m.OpFDiv(
        t.f32, f(1.0f),
        m.OpConvertUToF(t.f32, m.OpShiftLeftLogical(t.u32, u(1), m.OpSNegate(t.i32, unbiased))));
    const Id up = m.OpConvertUToF(t.f32, m.OpShiftLeftLogical(t.u32, u(1), unbiased));
    const Id scale = m.OpSelect(t.f32, negative, down, up);
    // With mb = 6, field 15 and fraction 32 give 1 * (1 + 32 / 64) = 1.5.
    const Id normal = m.OpFMul(
        t.f32, scale,
        m.OpFAdd(t.f32, f(1.0f), m.OpFDiv(t.f32, fraction_f, f(static_cast<f32>(1u << mb)))));

    Id result = m.OpSelect(t.f32, m.OpIEqual(t.bool_type, exponent, u(31)), inf_nan, normal);
    result = m.OpSelect(t.f32, m.OpIEqual(t.bool_type, exponent, u(0)), denorm, result);
    m.OpReturnValue(result);
    m.OpFunctionEnd();
    m.Name(function, name);
    return function;
}

} // namespace Shader::Backend::SPIRV
