/*
 * Turns floating-point IR operations into SPIR-V, one emitter per opcode and width. Each working
 * emitter adds its instructions through the context and returns the result id, which later
 * emitters take as an operand. Arithmetic that must keep its own rounding goes through Exact,
 * which decorates the result before handing it back. Where a profile lacks the AMD three-operand
 * instructions, the same value is built from nested two-operand minimum and maximum. The suffix 32
 * or 64 selects the f32 or f64 result type, while comparisons and class tests return a bool.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// Guest arithmetic is exact per operation: the driver must not fuse it.
Id Exact(EmitContext& ctx, Id result) {
    // With contraction allowed, a multiply followed by an add may round once instead of twice and
    // change the low bits. The decoration belongs to a single result id, so each operation needs
    // its own. The same id is returned, which lets callers wrap the instruction in place.
    ctx.Decorate(result, spv::Decoration::NoContraction);
    return result;
}
} // Anonymous namespace

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.f32_ids[1], value);
}

Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.f64_ids[1], value);
}

Id EmitFPAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFAdd(ctx.f32_ids[1], a, b));
}

Id EmitFPAdd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFAdd(ctx.f64_ids[1], a, b));
}

Id EmitFPSub32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFSub(ctx.f32_ids[1], a, b));
}

// Computes a * b + c. Under NoContraction the GLSL Fma counts as one operation, so the decoration
// matters here as well.
Id EmitFPFma32(EmitContext& ctx, IR::Inst*, Id a, Id b, Id c) {
    return Exact(ctx, ctx.OpFma(ctx.f32_ids[1], a, b, c));
}

Id EmitFPFma64(EmitContext& ctx, IR::Inst*, Id a, Id b, Id c) {
    return Exact(ctx, ctx.OpFma(ctx.f64_ids[1], a, b, c));
}

// FMax and FMin leave open which operand is returned when one of them is NaN, so IR that depends
// on a NaN rule cannot rely on these emitters for it.
Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.f32_ids[1], a, b);
}

Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.f64_ids[1], a, b);
}

Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.f32_ids[1], a, b);
}

Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.f64_ids[1], a, b);
}

Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.f32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMin3AMD(t, a, b, c);
    }
    // The inner minimum handles b and c and the outer one folds in a, so 3, 1, 2 becomes min(3,
    // min(1, 2)) = 1.
    return ctx.OpFMin(t, a, ctx.OpFMin(t, b, c));
}

Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.f32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMax3AMD(t, a, b, c);
    }
    return ctx.OpFMax(t, a, ctx.OpFMax(t, b, c));
}

Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.f32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMid3AMD(t, a, b, c);
    }
    // Median without the AMD instruction: cap the larger of a and b at c, then take the maximum of
    // that and the smaller of a and b. For 3, 1, 2 this is min(max(3, 1), 2) = 2, then max(min(3,
    // 1), 2) = 2.
    const Id mmx = ctx.OpFMin(t, ctx.OpFMax(t, a, b), c);
    return ctx.OpFMax(t, ctx.OpFMin(t, a, b), mmx);
}

Id EmitFPMul32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFMul(ctx.f32_ids[1], a, b));
}

Id EmitFPMul64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFMul(ctx.f64_ids[1], a, b));
}

Id EmitFPDiv32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFDiv(ctx.f32_ids[1], a, b));
}

Id EmitFPDiv64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return Exact(ctx, ctx.OpFDiv(ctx.f64_ids[1], a, b));
}

Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.f32_ids[1], value);
}

Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.f64_ids[1], value);
}

Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.f32_ids[1], ctx.ConstF32(1.0f), value);
}

Id EmitFPRecip64(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.f64_ids[1], ctx.Constant(ctx.f64_ids[1], 1.0), value);
}

// Gives 1 / sqrt(value), so 4.0 becomes 0.5. GLSL leaves the result undefined for zero and
// negative input.
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.f32_ids[1], value);
}

Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.f64_ids[1], value);
}

Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.f32_ids[1], value);
}

// The guest's sine and cosine take revolutions.
Id EmitFPSin(EmitContext& ctx, Id value) {
    // SPIR-V expects radians, so the value is scaled by two pi first: 0.25 revolutions becomes pi
    // / 2 and yields a sine of 1.
    return ctx.OpSin(ctx.f32_ids[1], ctx.OpFMul(ctx.f32_ids[1], ctx.two_pi_value, value));
}

Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.f32_ids[1], ctx.OpFMul(ctx.f32_ids[1], ctx.two_pi_value, value));
}

Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.f32_ids[1], value);
}

// The result is undefined for zero or negative input, as GLSL defines Log2.
Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.f32_ids[1], value);
}

// GLSL Pow is undefined for a negative base, and for a zero base with an exponent of zero or less.
// No guard is emitted for these inputs.
Id EmitFPPow(EmitContext& ctx, Id a, Id b) {
    return ctx.OpPow(ctx.f32_ids[1], a, b);
}

// Scales by a power of two. The exponent is an integer id, so 1.5 with exponent 3 gives 12.0.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exponent) {
    return ctx.OpLdexp(ctx.f32_ids[1], value, exponent);
}

// Clamps to the range 0 to 1: -0.5 becomes 0.0 and 1.75 becomes 1.0.
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.f32_ids[1], value, ctx.ConstF32(0.0f), ctx.ConstF32(1.0f));
}

Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    const Id t = ctx.f64_ids[1];
    return ctx.OpFClamp(t, value, ctx.Constant(t, 0.0), ctx.Constant(t, 1.0));
}

// FClamp is defined only while min is not above max, so the operands must arrive in that order.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.f32_ids[1], value, min, max);
}

Id EmitFPClamp64(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.f64_ids[1], value, min, max);
}

// Ties go to the even neighbour: 2.5 becomes 2.0 and 3.5 becomes 4.0.
Id EmitFPRoundEven32(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.f32_ids[1], value);
}

Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.f64_ids[1], value);
}

Id EmitFPFloor32(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.f32_ids[1], value);
}

Id EmitFPFloor64(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.f64_ids[1], value);
}

Id EmitFPCeil32(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.f32_ids[1], value);
}

Id EmitFPCeil64(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.f64_ids[1], value);
}

// Drops the fraction towards zero, so -1.5 becomes -1.0 where floor would give -2.0.
Id EmitFPTrunc32(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.f32_ids[1], value);
}

Id EmitFPTrunc64(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.f64_ids[1], value);
}

Id EmitFPFract32(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.f32_ids[1], value);
}

Id EmitFPFract64(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.f64_ids[1], value);
}

Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    // FrexpStruct returns significand and exponent together; member 0 is the significand. 8.0
    // splits into 0.5 and 4, so this yields 0.5.
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpCompositeExtract(ctx.f32_ids[1], frexp, 0u);
}

Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpCompositeExtract(ctx.f64_ids[1], frexp, 0u);
}

Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    const Id exponent = ctx.OpCompositeExtract(ctx.i32_ids[1], frexp, 1u);
    // Member 1 is a signed exponent, while the IR carries integers as u32, so the bits are
    // reinterpreted. For 0.25 the exponent is -1 and comes out as 0xFFFFFFFF.
    return ctx.OpBitcast(ctx.u32_ids[1], exponent);
}

Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    const Id exponent = ctx.OpCompositeExtract(ctx.i32_ids[1], frexp, 1u);
    return ctx.OpBitcast(ctx.u32_ids[1], exponent);
}

// Defines the 32-bit and 64-bit emitters of one comparison. The bodies match because SPIR-V takes
// the operand width from the operand ids. With a NaN operand an Ord comparison is false and an
// Unord one is true: NaN against 1.0 is false for OrdEqual but true for UnordEqual.
#define FP_COMPARE(name, op)                                                                   \
    Id EmitFP##name##32(EmitContext& ctx, Id a, Id b) {                                        \
        return ctx.op(ctx.bool_ids[1], a, b);                                                  \
    }                                                                                          \
    Id EmitFP##name##64(EmitContext& ctx, Id a, Id b) {                                        \
        return ctx.op(ctx.bool_ids[1], a, b);                                                  \
    }
FP_COMPARE(OrdEqual, OpFOrdEqual)
FP_COMPARE(UnordEqual, OpFUnordEqual)
FP_COMPARE(OrdNotEqual, OpFOrdNotEqual)
FP_COMPARE(UnordNotEqual, OpFUnordNotEqual)
FP_COMPARE(OrdLessThan, OpFOrdLessThan)
FP_COMPARE(UnordLessThan, OpFUnordLessThan)
FP_COMPARE(OrdGreaterThan, OpFOrdGreaterThan)
FP_COMPARE(UnordGreaterThan, OpFUnordGreaterThan)
FP_COMPARE(OrdLessThanEqual, OpFOrdLessThanEqual)
FP_COMPARE(UnordLessThanEqual, OpFUnordLessThanEqual)
FP_COMPARE(OrdGreaterThanEqual, OpFOrdGreaterThanEqual)
FP_COMPARE(UnordGreaterThanEqual, OpFUnordGreaterThanEqual)
#undef FP_COMPARE

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.bool_ids[1], value);
}

Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.bool_ids[1], value);
}

Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.bool_ids[1], value);
}

Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.bool_ids[1], value);
}

Id EmitFPCmpClass32(EmitContext&) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
