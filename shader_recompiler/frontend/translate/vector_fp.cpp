/*
 * Translates vector floating-point arithmetic into IR for single and double precision. Most
 * handlers fetch sources, emit one or two operations and write the destination. The longer ones
 * correct results the plain IR operation would not give: legacy multiply, minimum and maximum,
 * fractions that round up to 1.0, and exponent and mantissa splits of denormals, infinities and
 * NaN. Those corrections often work on the raw bits, and doubles are handled there as two 32-bit
 * halves. The two Frexp helpers return exponent and mantissa together, and each handler keeps the
 * part it needs.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The DX9 multiply: zero times anything, infinity and NaN included, is +0.
IR::F32 LegacyMul(IR::IREmitter& ir, const IR::F32& a, const IR::F32& b) {
    const IR::F32 zero = ir.Imm32(0.0f);
    // Negative zero compares equal to zero, so it is caught as well, and the result is +0 whatever
    // the other operand's sign. A NaN does not equal zero and reaches the product unless the other
    // operand is zero.
    const IR::U1 any_zero = ir.LogicalOr(ir.FPEqual(a, zero), ir.FPEqual(b, zero));
    return IR::F32{ir.Select(any_zero, zero, ir.FPMul(a, b))};
}

} // namespace

void Translator::V_ADD_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(src0, src1)});
}

void Translator::V_SUB_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], IR::F32{ir.FPSub(src0, src1)});
}

// The operands are swapped: the result is src1 - src0.
void Translator::V_SUBREV_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], IR::F32{ir.FPSub(src1, src0)});
}

void Translator::V_MUL_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], IR::F32{ir.FPMul(src0, src1)});
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], LegacyMul(ir, src0, src1));
}

// The destination is also the third operand, so its old value is read as the accumulator before
// SetDst overwrites it. Legacy changes only the product; the addition is the same in both forms.
void Translator::V_MAC_F32(bool legacy, const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 acc{GetSrc<IR::F32>(inst.dst[0])};
    const IR::F32 product = legacy ? LegacyMul(ir, src0, src1) : IR::F32{ir.FPMul(src0, src1)};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, acc)});
}

// The constant k is the third source but multiplies the first one: the result is src0 * k + src1,
// unlike the multiply-add forms that add their third source.
void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 k{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(src0, k), src1)});
}

// Uses the fused operation, which rounds once at the end. V_MAD_F32 emits a separate multiply and
// add, so the two can differ in the last bit and are not interchangeable.
void Translator::V_FMA_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 src2{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], IR::F32{ir.FPFma(src0, src1, src2)});
}

void Translator::V_MAD_F32(bool legacy, const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 src2{GetSrc<IR::F32>(inst.src[2])};
    const IR::F32 product = legacy ? LegacyMul(ir, src0, src1) : IR::F32{ir.FPMul(src0, src1)};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, src2)});
}

// The legacy forms pick the second operand whenever an operand is NaN.
void Translator::V_MIN_F32(const GcnInst& inst, bool legacy) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 result{ir.FPMin(src0, src1)};
    if (!legacy) {
        return SetDst(inst.dst[0], result);
    }
    // Picking src1 is not the same as dropping the NaN: (NaN, 3) gives 3, but (3, NaN) gives NaN.
    // Swapping the operands would change the result.
    const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(src0), ir.FPIsNan(src1));
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, src1, result)});
}

void Translator::V_MAX_F32(const GcnInst& inst, bool legacy) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 result{ir.FPMax(src0, src1)};
    if (!legacy) {
        return SetDst(inst.dst[0], result);
    }
    // Same rule as the legacy minimum: src1 wins if either operand is NaN, even when src1 is the
    // NaN.
    const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(src0), ir.FPIsNan(src1));
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, src1, result)});
}

// The second source is read as an integer exponent, not as a float: 3.0 with 2 gives 12.0.
void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.FPLdexp(src0, src1));
}

// Stamps out handlers that apply one IR operation to one float source. An instruction that needs a
// correction before or after the operation has to be written out by hand, as the fraction and
// legacy reciprocal are below.
#define UNARY_F32(handler, op)                                                                 \
    void Translator::handler(const GcnInst& inst) {                                            \
        SetDst(inst.dst[0], IR::F32{ir.op(GetSrc<IR::F32>(inst.src[0]))});                     \
    }
UNARY_F32(V_TRUNC_F32, FPTrunc)
UNARY_F32(V_CEIL_F32, FPCeil)
UNARY_F32(V_RNDNE_F32, FPRoundEven)
UNARY_F32(V_FLOOR_F32, FPFloor)
UNARY_F32(V_EXP_F32, FPExp2)
UNARY_F32(V_LOG_F32, FPLog2)
UNARY_F32(V_RCP_F32, FPRecip)
UNARY_F32(V_RSQ_F32, FPRecipSqrt)
UNARY_F32(V_SQRT_F32, FPSqrt)
UNARY_F32(V_SIN_F32, FPSin)
UNARY_F32(V_COS_F32, FPCos)
#undef UNARY_F32

namespace {

IR::U1 IsInfOrNan(IR::IREmitter& ir, const IR::F32F64& value) {
    return ir.LogicalOr(ir.FPIsInf(value), ir.FPIsNan(value));
}

// The IR selects no doubles: a double is chosen through its bits.
IR::F64 SelectDouble(IR::IREmitter& ir, const IR::U1& cond, const IR::F64& a, const IR::F64& b) {
    // Both doubles are turned into 64-bit integers, one is selected, and the chosen bits are
    // turned back. No arithmetic touches them, so the value is not rounded on the way.
    const IR::U64 bits{ir.Select(cond, ir.PackUint2x32(ir.UnpackDouble2x32(a)),
                                 ir.PackUint2x32(ir.UnpackDouble2x32(b)))};
    return ir.PackDouble2x32(ir.UnpackUint2x32(bits));
}

} // namespace

// The fraction never rounds up to 1.0: it stops at the largest value below it.
void Translator::V_FRACT_F32(const GcnInst& inst) {
    // For a tiny negative input such as -1e-10, x - floor(x) is just under 1 and rounds to exactly
    // 1.0, which the select below replaces.
    const IR::U32 bits = ir.BitCast<IR::U32>(IR::F32{ir.FPFract(GetSrc<IR::F32>(inst.src[0]))});
    // 0x3F800000 is 1.0 and 0x3F7FFFFF is the float just below it. Other results, NaN included,
    // keep their bits.
    const IR::U1 one = ir.IEqual(bits, ir.Imm32(0x3F800000u));
    SetDst(inst.dst[0], ir.BitCast<IR::F32>(IR::U32{ir.Select(one, ir.Imm32(0x3F7FFFFFu), bits)}));
}

void Translator::V_FRACT_F64(const GcnInst& inst) {
    const IR::F64 fraction{ir.FPFract(GetSrc64<IR::F64>(inst.src[0]))};
    const IR::Value halves = ir.UnpackDouble2x32(fraction);
    const IR::U32 low{ir.CompositeExtract(halves, 0)};
    const IR::U32 high{ir.CompositeExtract(halves, 1)};
    // 1.0 as a double has 0x3FF00000 in the high half and zero in the low half. Both must match,
    // since a high half of 0x3FF00000 alone also covers values just above 1.0.
    const IR::U1 one = ir.LogicalAnd(ir.IEqual(high, ir.Imm32(0x3FF00000u)),
                                     ir.IEqual(low, ir.Imm32(0u)));
    // Both halves change under the same condition, together forming 0x3FEFFFFFFFFFFFFF, the
    // largest double below 1.0.
    const IR::U32 new_low{ir.Select(one, ir.Imm32(0xFFFFFFFFu), low)};
    const IR::U32 new_high{ir.Select(one, ir.Imm32(0x3FEFFFFFu), high)};
    SetDst64(inst.dst[0], ir.PackDouble2x32(ir.CompositeConstruct(new_low, new_high)));
}

namespace {

// A float's exponent and mantissa as the hardware splits them: infinities and NaN have no
// exponent (0) and are their own mantissa; denormals are normalised from their bits.
std::pair<IR::U32, IR::F32> Frexp(IR::IREmitter& ir, const IR::F32& value) {
    const IR::U32 bits = ir.BitCast<IR::U32>(value);
    const IR::U32 magnitude{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFFFu))};
    // Denormals have a zero exponent field and a nonzero mantissa, so their magnitude lies from 1
    // to 0x7FFFFF. Zero is left out and takes the ordinary path. Comparing integers keeps the test
    // independent of any flushing of denormals in float operations.
    const IR::U1 denormal = ir.LogicalAnd(ir.INotEqual(magnitude, ir.Imm32(0u)),
                                          ir.ILessThan(magnitude, ir.Imm32(0x800000u), false));
    // m * 2^-149 with its top bit at p is (m / 2^(p + 1)) * 2^(p - 148).
    const IR::U32 top = ir.FindUMsb(magnitude);
    // For the smallest denormal the top bit is 0, giving exponent -148 and mantissa 0.5, and 0.5 *
    // 2^-148 is 2^-149. The subtraction wraps to the two's complement form of the negative
    // exponent.
    const IR::U32 denormal_exponent{ir.ISub(top, ir.Imm32(148u))};
    // Shifts the top bit up to bit 23, where the mask removes it as the implicit one. For zero or
    // normal inputs the shift has no useful meaning, but the selects below discard it.
    const IR::U32 fraction{ir.BitwiseAnd(ir.ShiftLeftLogical(magnitude, ir.ISub(ir.Imm32(23u), top)),
                                         ir.Imm32(0x7FFFFFu))};
    // Exponent bits 0x3F000000 put the mantissa in [0.5, 1), and the source's sign is kept.
    // Magnitude 0x600000 has top bit 22 and fraction 0x400000, giving 0.75 with exponent -126.
    const IR::U32 denormal_mantissa{ir.BitwiseOr(
        ir.BitwiseOr(ir.BitwiseAnd(bits, ir.Imm32(0x80000000u)), ir.Imm32(0x3F000000u)), fraction)};
    const IR::U1 special = IsInfOrNan(ir, value);
    IR::U32 exponent{ir.Select(denormal, denormal_exponent, ir.FPFrexpExp(value))};
    // Applied after the denormal choice so that infinities and NaN get exponent 0 whatever the
    // IR's own split returns for them.
    exponent = IR::U32{ir.Select(special, ir.Imm32(0u), exponent)};
    IR::F32 mantissa{ir.Select(denormal, ir.BitCast<IR::F32>(denormal_mantissa),
                               IR::F32{ir.FPFrexpSig(value)})};
    mantissa = IR::F32{ir.Select(special, value, mantissa)};
    return {exponent, mantissa};
}

} // namespace

void Translator::V_FREXP_EXP_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], Frexp(ir, GetSrc<IR::F32>(inst.src[0])).first);
}

void Translator::V_FREXP_MANT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], Frexp(ir, GetSrc<IR::F32>(inst.src[0])).second);
}

// 1/x, with the reciprocal of a zero giving that zero instead of an infinity.
void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 result{ir.FPRecip(GetSrc<IR::F32>(inst.src[0]))};
    const IR::U32 bits = ir.BitCast<IR::U32>(result);
    // The sign is taken from the bits of the reciprocal, which for a zero input is an infinity of
    // the same sign; a comparison with zero on the input could not tell -0 from +0.
    const IR::U1 negative =
        ir.INotEqual(IR::U32{ir.ShiftRightLogical(bits, ir.Imm32(31u))}, ir.Imm32(0u));
    const IR::F32 zero{ir.Select(negative, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
    // The test is on the result, so a denormal so small that its reciprocal overflows to infinity
    // also becomes a signed zero.
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.FPIsInf(result), zero, result)});
}

void Translator::V_ADD_F64(const GcnInst& inst) {
    const IR::F64 src0{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 src1{GetSrc64<IR::F64>(inst.src[1])};
    SetDst64(inst.dst[0], IR::F64{ir.FPAdd(src0, src1)});
}

void Translator::V_MUL_F64(const GcnInst& inst) {
    const IR::F64 src0{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 src1{GetSrc64<IR::F64>(inst.src[1])};
    SetDst64(inst.dst[0], IR::F64{ir.FPMul(src0, src1)});
}

void Translator::V_MAX_F64(const GcnInst& inst) {
    const IR::F64 src0{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 src1{GetSrc64<IR::F64>(inst.src[1])};
    SetDst64(inst.dst[0], IR::F64{ir.FPMax(src0, src1)});
}

void Translator::V_FMA_F64(const GcnInst& inst) {
    const IR::F64 src0{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 src1{GetSrc64<IR::F64>(inst.src[1])};
    const IR::F64 src2{GetSrc64<IR::F64>(inst.src[2])};
    SetDst64(inst.dst[0], IR::F64{ir.FPFma(src0, src1, src2)});
}

// Double-precision counterpart of the single-source macro, reading and writing register pairs
// through the 64-bit accessors.
#define UNARY_F64(handler, op)                                                                 \
    void Translator::handler(const GcnInst& inst) {                                            \
        SetDst64(inst.dst[0], IR::F64{ir.op(GetSrc64<IR::F64>(inst.src[0]))});                 \
    }
UNARY_F64(V_FLOOR_F64, FPFloor)
UNARY_F64(V_RCP_F64, FPRecip)
#undef UNARY_F64

namespace {

// As the single-precision split; a denormal is first scaled by 2^64 into the normal range
// (only where doubles are real: narrowed doubles have no denormals to speak of).
std::pair<IR::U32, IR::F64> Frexp(IR::IREmitter& ir, const IR::F64& value, bool real_doubles) {
    IR::U32 exponent = ir.FPFrexpExp(value);
    IR::F64 mantissa{ir.FPFrexpSig(value)};
    if (real_doubles) {
        const IR::U32 high{ir.CompositeExtract(ir.UnpackDouble2x32(value), 1)};
        // Only the high half is needed: it holds all eleven exponent bits. A zero field means zero
        // or a denormal, and the comparison with 0.0 below separates the two.
        const IR::U1 zero_exponent =
            ir.IEqual(IR::U32{ir.BitwiseAnd(high, ir.Imm32(0x7FF00000u))}, ir.Imm32(0u));
        const IR::U1 denormal = ir.LogicalAnd(
            zero_exponent, ir.LogicalNot(ir.FPEqual(value, ir.Imm64(0.0))));
        // Multiplying by a power of two keeps the mantissa intact. Even the smallest denormal,
        // 2^-1074, becomes 2^-1010, well above the smallest normal double, 2^-1022.
        const IR::F64 scaled{ir.FPMul(value, ir.Imm64(18446744073709551616.0))};
        // Takes the 64 back out of the exponent. 2^-1074 scales to 0.5 * 2^-1009, so the exponent
        // becomes -1073 while the mantissa stays 0.5.
        exponent = IR::U32{ir.Select(denormal, IR::U32{ir.ISub(ir.FPFrexpExp(scaled), ir.Imm32(64u))},
                                     exponent)};
        mantissa = SelectDouble(ir, denormal, IR::F64{ir.FPFrexpSig(scaled)}, mantissa);
    }
    // Checked last and outside the branch, so infinities and NaN return exponent 0 and themselves
    // as mantissa whether or not doubles are real.
    const IR::U1 special = IsInfOrNan(ir, value);
    return {IR::U32{ir.Select(special, ir.Imm32(0u), exponent)},
            SelectDouble(ir, special, value, mantissa)};
}

} // namespace

// Both handlers pass the same profile flag, so the exponent and mantissa of one value come from
// the same path and multiply back to it. The exponent is a 32-bit result and uses SetDst, while
// the mantissa needs SetDst64.
void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], Frexp(ir, GetSrc64<IR::F64>(inst.src[0]), profile.supports_float64).first);
}

void Translator::V_FREXP_MANT_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0],
             Frexp(ir, GetSrc64<IR::F64>(inst.src[0]), profile.supports_float64).second);
}

} // namespace Shader::Gcn
