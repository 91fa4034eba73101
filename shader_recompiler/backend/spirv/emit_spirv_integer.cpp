/*
 * Turns integer, bitwise and boolean IR operations into SPIR-V, returning the result id of each.
 * Integers travel as u32 or u64 ids, and signedness comes from the chosen opcode rather than from
 * the operand type. Some operations need more than one instruction: high multiplication extracts
 * half of a wide product, 64-bit bit counts and scans work on two 32-bit halves, and three-operand
 * or clamp operations have fallbacks chosen by the profile. Comparisons and logical operations
 * yield a bool.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpIAdd(ctx.u32_ids[1], a, b);
}

Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.u64_id, a, b);
}

// The result is a pair of u32 values, the wrapped sum and then the carry: 0xFFFFFFFF + 1 gives (0,
// 1). Users must extract the member they need.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAddCarry(ctx.full_result_u32x2, a, b);
}

Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.u32_ids[1], a, b);
}

Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.u64_id, a, b);
}

Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.u32_ids[1], a, b);
}

Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.u64_id, a, b);
}

Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    const Id s32 = ctx.i32_ids[1];
    // The operands are cast because their type must match the members of the signed result pair.
    // Member 1 is the high word: -1 times 1 has the 64-bit product -1, so the result is
    // 0xFFFFFFFF, where the unsigned version gives 0.
    const Id product =
        ctx.OpSMulExtended(ctx.full_result_i32x2, ctx.OpBitcast(s32, a), ctx.OpBitcast(s32, b));
    return ctx.OpBitcast(ctx.u32_ids[1], ctx.OpCompositeExtract(s32, product, 1u));
}

Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    // Member 1 holds the upper 32 bits of the 64-bit product: 0x80000000 * 4 = 0x200000000 gives
    // 2.
    const Id product = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    return ctx.OpCompositeExtract(ctx.u32_ids[1], product, 1u);
}

// Reads the u32 operands as signed. SPIR-V leaves division by zero undefined, and no check is
// emitted for it.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.u32_ids[1], a, b);
}

Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.u32_ids[1], a, b);
}

// OpSMod takes the sign of the divisor, not of the dividend: -7 modulo 3 is 2. Replacing it with
// OpSRem would give -1.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMod(ctx.u32_ids[1], a, b);
}

Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.u32_ids[1], a, b);
}

Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.u32_ids[1], value);
}

Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.u64_id, value);
}

// Reads the bits as signed, so 0xFFFFFFFB (-5) becomes 5.
Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.u32_ids[1], value);
}

// The count is passed on unmasked. SPIR-V defines shifts only for counts below the operand width,
// here 32 and in the 64-bit versions 64, so IR reaching these emitters must already keep to that.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.u32_ids[1], base, shift);
}

Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.u64_id, base, shift);
}

Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.u32_ids[1], base, shift);
}

Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.u64_id, base, shift);
}

// Copies the sign bit into the vacated positions although the type is u32: 0x80000000 shifted by 4
// gives 0xF8000000, where the logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.u32_ids[1], base, shift);
}

Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.u64_id, base, shift);
}

Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.u32_ids[1], a, b);
}

Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.u64_id, a, b);
}

Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.u32_ids[1], a, b);
}

Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.u64_id, a, b);
}

Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.u32_ids[1], a, b);
}

Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.u64_id, a, b);
}

// Replaces count bits of base, starting at offset, with the low bits of insert: base 0, insert 5,
// offset 8 and count 4 give 0x500. A count of 0 returns base. Offset plus count must not exceed
// the width.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.u32_ids[1], base, insert, offset, count);
}

Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.u64_id, base, insert, offset, count);
}

// The top bit of the field fills the rest of the result: base 0xF0, offset 4 and count 4 give
// 0xFFFFFFFF. The unsigned version gives 0xF for the same input.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.u32_ids[1], base, offset, count);
}

Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.u32_ids[1], base, offset, count);
}

Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.u32_ids[1], value);
}

namespace {
struct Halves {
    Id lo;
    Id hi;
};
// A bitcast from 64 bits to a two-component vector puts the low-order bits in component 0, so lo
// and hi follow from the index. The 64-bit count and scans use this to work with 32-bit
// instructions.
Halves Split64(EmitContext& ctx, Id value) {
    const Id pair = ctx.OpBitcast(ctx.u32_ids[2], value);
    return {ctx.OpCompositeExtract(ctx.u32_ids[1], pair, 0u),
            ctx.OpCompositeExtract(ctx.u32_ids[1], pair, 1u)};
}
} // Anonymous namespace

Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.u32_ids[1], value);
}

Id EmitBitCount64(EmitContext& ctx, Id value) {
    const auto [lo, hi] = Split64(ctx, value);
    const Id t = ctx.u32_ids[1];
    // Each half contributes at most 32, so the sum is at most 64 and fits a u32 result.
    return ctx.OpIAdd(t, ctx.OpBitCount(t, lo), ctx.OpBitCount(t, hi));
}

Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.u32_ids[1], value);
}

Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.u64_id, value);
}

Id EmitMaskedBitCount32(EmitContext&, Id, Id, bool) {
    UNREACHABLE_MSG("Unreachable instruction");
}

// Finds the highest bit that differs from the sign: the highest 1 for positive input, the highest
// 0 for negative input. 0xFFFFFFF0 gives 3, while 0 and 0xFFFFFFFF give -1.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.u32_ids[1], value);
}

Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.u32_ids[1], value);
}

Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const auto [lo, hi] = Split64(ctx, value);
    const Id t = ctx.u32_ids[1];
    const Id msb_hi = ctx.OpFindUMsb(t, hi);
    const Id msb_lo = ctx.OpFindUMsb(t, lo);
    // FindUMsb returns -1, here 0xFFFFFFFF, when no bit is set. The test must be on the raw
    // result, before 32 is added, or the marker would be lost.
    const Id found_hi = ctx.OpINotEqual(ctx.bool_ids[1], msb_hi, ctx.ConstU32(0xFFFFFFFFu));
    // The high half wins if it has a set bit. With hi = 1 the result is 0 + 32 = 32. With hi = 0
    // the low result is used, and for a zero input that is already 0xFFFFFFFF.
    return ctx.OpSelect(t, found_hi, ctx.OpIAdd(t, msb_hi, ctx.ConstU32(32u)), msb_lo);
}

Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.u32_ids[1], value);
}

Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const auto [lo, hi] = Split64(ctx, value);
    const Id t = ctx.u32_ids[1];
    const Id none = ctx.ConstU32(0xFFFFFFFFu);
    const Id lsb_lo = ctx.OpFindILsb(t, lo);
    const Id lsb_hi = ctx.OpFindILsb(t, hi);
    const Id found_lo = ctx.OpINotEqual(ctx.bool_ids[1], lsb_lo, none);
    const Id found_hi = ctx.OpINotEqual(ctx.bool_ids[1], lsb_hi, none);
    // Unlike the search from the top, the half tried last here needs 32 added, so an empty high
    // half must be caught explicitly. Otherwise a zero input would give 0xFFFFFFFF + 32 = 31
    // instead of the marker.
    const Id from_hi =
        ctx.OpSelect(t, found_hi, ctx.OpIAdd(t, lsb_hi, ctx.ConstU32(32u)), none);
    // The low half has priority: bits 3 and 40 set give 3, and bit 40 alone gives 8 + 32 = 40.
    return ctx.OpSelect(t, found_lo, lsb_lo, from_hi);
}

Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.u32_ids[1], a, b);
}

Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.u32_ids[1], a, b);
}

Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.u32_ids[1], a, b);
}

Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.u32_ids[1], a, b);
}

Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.u32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpSMin3AMD(t, a, b, c);
    }
    // Nested pairs give the same result as the AMD instruction, since integer minimum does not
    // depend on grouping.
    return ctx.OpSMin(t, a, ctx.OpSMin(t, b, c));
}

Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.u32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpUMin3AMD(t, a, b, c);
    }
    return ctx.OpUMin(t, a, ctx.OpUMin(t, b, c));
}

Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.u32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpSMax3AMD(t, a, b, c);
    }
    return ctx.OpSMax(t, a, ctx.OpSMax(t, b, c));
}

Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.u32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpUMax3AMD(t, a, b, c);
    }
    return ctx.OpUMax(t, a, ctx.OpUMax(t, b, c));
}

Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.u32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpSMid3AMD(t, a, b, c);
    }
    // Signed median from pairs: for -5, 7, 0 this is min(max(-5, 7), 0) = 0, then max(min(-5, 7),
    // 0) = 0.
    const Id mmx = ctx.OpSMin(t, ctx.OpSMax(t, a, b), c);
    return ctx.OpSMax(t, ctx.OpSMin(t, a, b), mmx);
}

Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.u32_ids[1];
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpUMid3AMD(t, a, b, c);
    }
    // Same steps with unsigned order: for 1, 9, 12 the capped maximum is 9 and the result is
    // max(1, 9) = 9.
    const Id mmx = ctx.OpUMin(t, ctx.OpUMax(t, a, b), c);
    return ctx.OpUMax(t, ctx.OpUMin(t, a, b), mmx);
}

Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    if (!ctx.profile.clamp_workaround) {
        return ctx.OpSClamp(ctx.u32_ids[1], value, min, max);
    }
    const Id s32 = ctx.i32_ids[1];
    // Replaces the clamp instruction with minimum, then maximum, on signed ids: 5 in the range 0
    // to 3 becomes 3, then max(3, 0) = 3. Because the maximum comes last, min wins if the bounds
    // are reversed. The result is cast back to u32 for the IR.
    const Id clamped = ctx.OpSMax(s32, ctx.OpSMin(s32, ctx.OpBitcast(s32, value),
                                                  ctx.OpBitcast(s32, max)),
                                  ctx.OpBitcast(s32, min));
    return ctx.OpBitcast(ctx.u32_ids[1], clamped);
}

Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    const Id t = ctx.u32_ids[1];
    if (!ctx.profile.clamp_workaround) {
        return ctx.OpUClamp(t, value, min, max);
    }
    // Same order as the signed fallback, but no casts are needed because the ids are unsigned
    // already.
    return ctx.OpUMax(t, ctx.OpUMin(t, value, max), min);
}

// Defines the 32-bit and 64-bit emitters of one comparison; the width follows from the operand
// ids. The S or U in the opcode decides how the bits are read: 0xFFFFFFFF is less than 1 for
// SLessThan but not for ULessThan.
#define INT_COMPARE(name, op)                                                                  \
    Id Emit##name##32(EmitContext& ctx, Id a, Id b) {                                          \
        return ctx.op(ctx.bool_ids[1], a, b);                                                  \
    }                                                                                          \
    Id Emit##name##64(EmitContext& ctx, Id a, Id b) {                                          \
        return ctx.op(ctx.bool_ids[1], a, b);                                                  \
    }
INT_COMPARE(SLessThan, OpSLessThan)
INT_COMPARE(ULessThan, OpULessThan)
INT_COMPARE(IEqual, OpIEqual)
INT_COMPARE(SLessThanEqual, OpSLessThanEqual)
INT_COMPARE(ULessThanEqual, OpULessThanEqual)
INT_COMPARE(SGreaterThan, OpSGreaterThan)
INT_COMPARE(UGreaterThan, OpUGreaterThan)
INT_COMPARE(INotEqual, OpINotEqual)
INT_COMPARE(SGreaterThanEqual, OpSGreaterThanEqual)
INT_COMPARE(UGreaterThanEqual, OpUGreaterThanEqual)
#undef INT_COMPARE

Id EmitLogicalOr(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalOr(ctx.bool_ids[1], a, b);
}

Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalAnd(ctx.bool_ids[1], a, b);
}

Id EmitLogicalXor(EmitContext& ctx, Id a, Id b) {
    // Exclusive or on bools is the same as the two being different, which is what
    // OpLogicalNotEqual tests. The bitwise opcode accepts integers only.
    return ctx.OpLogicalNotEqual(ctx.bool_ids[1], a, b);
}

Id EmitLogicalNot(EmitContext& ctx, Id value) {
    return ctx.OpLogicalNot(ctx.bool_ids[1], value);
}

} // namespace Shader::Backend::SPIRV
