/*
 * Translates vector conversion instructions into IR: between integers and floats, between float
 * widths, and into packed 16-bit or 8-bit fields. Handlers fetch operands, build the conversion
 * and write one destination. Float-to-integer handlers go through the ToS32 and ToU32 helpers, so
 * range and NaN handling sits in one place and handlers add only their own rounding beforehand.
 * Half-precision conversions use native 16-bit floats when the profile has them and pack
 * operations otherwise.
 */
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;

// Float to integer as the hardware converts: out-of-range values clamp, NaN gives 0.
IR::U32 ToS32(IR::IREmitter& ir, const IR::F32& value) {
    // 2147483520 is 2^31 - 128, the largest float below 2^31. 2147483647 has no float form and
    // would round up to 2^31, which is out of range for the conversion.
    const IR::F32 clamped{ir.FPClamp(value, ir.Imm32(-2147483648.0f), ir.Imm32(2147483520.0f))};
    IR::U32 result = ir.ConvertFToS(32, clamped);
    // The clamp alone would leave large inputs at 2147483520, so anything from 2^31 up is replaced
    // by the true integer maximum. 3e9 gives 0x7FFFFFFF.
    result = IR::U32{ir.Select(ir.FPGreaterThanEqual(value, ir.Imm32(2147483648.0f)),
                               ir.Imm32(0x7FFFFFFFu), result)};
    // The NaN test looks at the original value and comes last, so it overrides whatever the clamp
    // and conversion made of a NaN.
    return IR::U32{ir.Select(ir.FPIsNan(value), ir.Imm32(0u), result)};
}

// Same scheme as the signed version: the upper clamp is 2^32 - 256, the largest float below 2^32,
// and inputs from 2^32 up are then set to 0xFFFFFFFF. Negative inputs clamp to 0.
IR::U32 ToU32(IR::IREmitter& ir, const IR::F32& value) {
    const IR::F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(4294967040.0f))};
    IR::U32 result = ir.ConvertFToU(32, clamped);
    result = IR::U32{ir.Select(ir.FPGreaterThanEqual(value, ir.Imm32(4294967296.0f)),
                               ir.Imm32(0xFFFFFFFFu), result)};
    return IR::U32{ir.Select(ir.FPIsNan(value), ir.Imm32(0u), result)};
}

// A double holds 2147483647 exactly, so the clamp reaches the integer maximum by itself and the
// extra select of the float version is not needed.
IR::U32 ToS32(IR::IREmitter& ir, const IR::F64& value) {
    const IR::F64 clamped{
        ir.FPClamp(value, ir.Imm64(-2147483648.0), ir.Imm64(2147483647.0))};
    const IR::U32 result = ir.ConvertFToS(32, clamped);
    return IR::U32{ir.Select(ir.FPIsNan(value), ir.Imm32(0u), result)};
}

} // namespace

void Translator::V_CVT_I32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], ToS32(ir, GetSrc64<IR::F64>(inst.src[0])));
}

void Translator::V_CVT_F64_I32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.ConvertSToF(64, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F64_U32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.ConvertUToF(64, 32, GetSrc(inst.src[0]))});
}

// A float has 24 significant bits, so integers beyond 2^24 in magnitude may be rounded; the
// conversions to F64 above are exact.
void Translator::V_CVT_F32_I32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.ConvertSToF(32, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F32_U32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_U32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ToU32(ir, GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_CVT_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ToS32(ir, GetSrc<IR::F32>(inst.src[0])));
}

// Flooring before the conversion makes negatives go down instead of toward zero: -1.5 gives -2.
void Translator::V_CVT_FLR_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ToS32(ir, IR::F32{ir.FPFloor(GetSrc<IR::F32>(inst.src[0]))}));
}

// Rounds to nearest with halves going up, as floor(x + 0.5): 2.5 gives 3 and -2.5 gives -2.
void Translator::V_CVT_RPI_I32_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    SetDst(inst.dst[0], ToS32(ir, IR::F32{ir.FPFloor(ir.FPAdd(src0, ir.Imm32(0.5f)))}));
}

void Translator::V_CVT_F32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_CVT_F64_F32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPConvert(64, GetSrc<IR::F32>(inst.src[0]))});
}

// Index counts bytes from the lowest and must be 0 to 3 to stay inside the word. With index 2,
// 0xAABBCCDD is read at bit 16, giving 0xBB and so 187.0.
void Translator::V_CVT_F32_UBYTE(u32 index, const GcnInst& inst) {
    const IR::U32 byte =
        ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(8 * index), ir.Imm32(8u), false);
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, byte)});
}

// The half lands in bits 0-15 and the upper half of the destination is cleared.
void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    if (profile.supports_shader_float16) {
        const IR::F16 half{ir.FPConvert(16, src0)};
        return SetDst(inst.dst[0], IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))});
    }
    // Without 16-bit floats the value is packed as the low half beside a zero, and the low 16 bits
    // are then extracted.
    const IR::U32 packed =
        ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(src0, ir.Imm32(0.0f)));
    SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u), false));
}

void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    if (profile.supports_shader_float16) {
        // Narrowing to 16 bits drops the upper half of the source, which takes no part; the
        // fallback below does the same by taking element 0 of the unpacked pair.
        const IR::U16 bits{ir.UConvert(16, src0)};
        return SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, ir.BitCast<IR::F16>(bits))});
    }
    SetDst(inst.dst[0],
           IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, src0), 0)});
}

namespace {
// The first source becomes element 0, which a 2x16 pack puts in the low half of the result.
IR::Value FloatPair(Translator& t, const GcnInst& inst) {
    const IR::F32 src0{t.GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{t.GetSrc<IR::F32>(inst.src[1])};
    return t.ir.CompositeConstruct(src0, src1);
}
// The integers are bit cast, not converted, to form the same float pair that FloatPair builds; the
// Uint or Sint format passed to the pack tells how to read the bits.
IR::Value IntPair(Translator& t, const GcnInst& inst) {
    const IR::U32 src0{t.GetSrc(inst.src[0])};
    const IR::U32 src1{t.GetSrc(inst.src[1])};
    return t.ir.CompositeConstruct(t.ir.BitCast<IR::F32>(src0), t.ir.BitCast<IR::F32>(src1));
}
} // namespace

void Translator::V_CVT_PKNORM_U16_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Unorm, FloatPair(*this, inst)));
}

void Translator::V_CVT_PKNORM_I16_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Snorm, FloatPair(*this, inst)));
}

namespace {

// A float's half-precision bits rounded toward zero: values beyond the largest half become
// 65504 rather than infinity; NaN stays a (quiet) NaN.
IR::U32 HalfTowardZero(IR::IREmitter& ir, const IR::F32& value) {
    const IR::U32 bits = ir.BitCast<IR::U32>(value);
    // Moves the sign from bit 31 to bit 15. The rest works on the magnitude alone, so truncating
    // it rounds toward zero for both signs.
    const IR::U32 sign{ir.BitwiseAnd(ir.ShiftRightLogical(bits, ir.Imm32(16u)), ir.Imm32(0x8000u))};
    const IR::U32 magnitude{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFFFu))};
    const auto at_least = [&](u32 limit) {
        return ir.IGreaterThanEqual(magnitude, ir.Imm32(limit), false);
    };
    // Below the smallest normal half the result is the magnitude counted in units of 2^-24.
    const IR::F32 scaled{ir.FPMul(ir.BitCast<IR::F32>(magnitude), ir.Imm32(16777216.0f))};
    // The conversion drops the fraction, which is the rounding toward zero. 2^-20 scales to 16 and
    // gives 0x0010. For large inputs this value means nothing and is replaced below.
    IR::U32 half = ir.ConvertFToU(32, scaled);
    // Subtracting 112 << 23 changes the exponent bias from 127 to 15, and the shift drops the 13
    // extra mantissa bits. 1.0 is 0x3F800000, which becomes 0x07800000 and then 0x3C00.
    const IR::U32 normal{ir.ShiftRightLogical(ir.ISub(magnitude, ir.Imm32(0x38000000u)),
                                              ir.Imm32(13u))};
    // The selects run in order of rising limits, each overriding the ones before it, so their
    // order must be kept. 0x38800000 is 2^-14, the smallest normal half.
    half = IR::U32{ir.Select(at_least(0x38800000u), normal, half)};
    // 0x477FE000 is 65504. Without this step 65536.0 would come out of the shift as 0x7C00, an
    // infinity.
    half = IR::U32{ir.Select(at_least(0x477FE000u), ir.Imm32(0x7BFFu), half)};
    // A true infinity stays infinite; only finite values stop at 65504.
    half = IR::U32{ir.Select(at_least(0x7F800000u), ir.Imm32(0x7C00u), half)};
    // Keeps the top mantissa bits of the NaN and forces the quiet bit 0x200, so the mantissa
    // cannot become zero and read as infinity.
    const IR::U32 nan{ir.BitwiseOr(
        ir.BitwiseAnd(ir.ShiftRightLogical(magnitude, ir.Imm32(13u)), ir.Imm32(0x1FFu)),
        ir.Imm32(0x7E00u))};
    half = IR::U32{ir.Select(at_least(0x7F800001u), nan, half)};
    return ir.BitwiseOr(half, sign);
}

} // namespace

void Translator::V_CVT_PKRTZ_F16_F32(const GcnInst& inst) {
    const IR::U32 low = HalfTowardZero(ir, GetSrc<IR::F32>(inst.src[0]));
    const IR::U32 high = HalfTowardZero(ir, GetSrc<IR::F32>(inst.src[1]));
    // Both helper results fit in 16 bits, so a plain OR joins them without masking.
    SetDst(inst.dst[0], ir.BitwiseOr(low, ir.ShiftLeftLogical(high, ir.Imm32(16u))));
}

void Translator::V_CVT_PK_U16_U32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Uint, IntPair(*this, inst)));
}

void Translator::V_CVT_PK_I16_I32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Sint, IntPair(*this, inst)));
}

void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // Rounding comes before the clamp and halves go to even: 2.5 gives 2, and 300.0 ends at 255.
    const IR::F32 rounded{ir.FPRoundEven(src0)};
    const IR::F32 clamped{ir.FPClamp(rounded, ir.Imm32(0.0f), ir.Imm32(255.0f))};
    // NaN is tested on the source and becomes 0, so the integer conversion below only sees 0 to
    // 255.
    const IR::F32 value{ir.Select(ir.FPIsNan(src0), ir.Imm32(0.0f), clamped)};
    const IR::U32 byte = ir.ConvertFToU(32, value);
    // The low two bits of src1 pick the byte, times 8 for its bit position: 5 selects byte 1 at
    // bit 8. The other three bytes come from src2 unchanged.
    const IR::U32 offset{
        ir.ShiftLeftLogical(ir.BitwiseAnd(src1, ir.Imm32(3u)), ir.Imm32(3u))};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(src2, byte, offset, ir.Imm32(8u))});
}

// The low four bits as a signed count of sixteenths.
void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    // The signed extract makes 0 to 7 positive and 8 to 15 negative: 7 gives 0.4375, 8 gives -0.5
    // and 15 gives -0.0625.
    const IR::U32 nibble = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(4u), true);
    SetDst(inst.dst[0], IR::F32{ir.FPMul(IR::F32{ir.ConvertSToF(32, 32, nibble)},
                                         ir.Imm32(0.0625f))});
}

} // namespace Shader::Gcn
