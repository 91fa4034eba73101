#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The DX9 multiply: zero times anything, infinity and NaN included, is +0.
IR::F32 LegacyMul(IR::IREmitter& ir, const IR::F32& a, const IR::F32& b) {
    const IR::F32 zero = ir.Imm32(0.0f);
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

void Translator::V_MAC_F32(bool legacy, const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 acc{GetSrc<IR::F32>(inst.dst[0])};
    const IR::F32 product = legacy ? LegacyMul(ir, src0, src1) : IR::F32{ir.FPMul(src0, src1)};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, acc)});
}

void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 k{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(src0, k), src1)});
}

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
    const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(src0), ir.FPIsNan(src1));
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, src1, result)});
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.FPLdexp(src0, src1));
}

#define UNARY_F32(handler, op)                                                                 \
    void Translator::handler(const GcnInst& inst) {                                            \
        SetDst(inst.dst[0], IR::F32{ir.op(GetSrc<IR::F32>(inst.src[0]))});                     \
    }
UNARY_F32(V_FRACT_F32, FPFract)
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
UNARY_F32(V_FREXP_MANT_F32, FPFrexpSig)
#undef UNARY_F32

void Translator::V_FREXP_EXP_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc<IR::F32>(inst.src[0])));
}

// 1/x, with the reciprocal of a zero giving that zero instead of an infinity.
void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 result{ir.FPRecip(GetSrc<IR::F32>(inst.src[0]))};
    const IR::U32 bits = ir.BitCast<IR::U32>(result);
    const IR::U1 negative =
        ir.INotEqual(IR::U32{ir.ShiftRightLogical(bits, ir.Imm32(31u))}, ir.Imm32(0u));
    const IR::F32 zero{ir.Select(negative, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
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

#define UNARY_F64(handler, op)                                                                 \
    void Translator::handler(const GcnInst& inst) {                                            \
        SetDst64(inst.dst[0], IR::F64{ir.op(GetSrc64<IR::F64>(inst.src[0]))});                 \
    }
UNARY_F64(V_FLOOR_F64, FPFloor)
UNARY_F64(V_RCP_F64, FPRecip)
UNARY_F64(V_FRACT_F64, FPFract)
UNARY_F64(V_FREXP_MANT_F64, FPFrexpSig)
#undef UNARY_F64

void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc64<IR::F64>(inst.src[0])));
}

} // namespace Shader::Gcn
