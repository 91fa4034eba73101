#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

template <typename T>
IR::U1 FloatCondition(IR::IREmitter& ir, ConditionOp op, bool ordered, const T& lhs,
                      const T& rhs) {
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.FPEqual(lhs, rhs, ordered);
    case ConditionOp::LG:
        return ir.FPNotEqual(lhs, rhs, ordered);
    case ConditionOp::GT:
        return ir.FPGreaterThan(lhs, rhs, ordered);
    case ConditionOp::GE:
        return ir.FPGreaterThanEqual(lhs, rhs, ordered);
    case ConditionOp::LT:
        return ir.FPLessThan(lhs, rhs, ordered);
    case ConditionOp::LE:
        return ir.FPLessThanEqual(lhs, rhs, ordered);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    case ConditionOp::U:
        return ir.LogicalOr(ir.FPIsNan(lhs), ir.FPIsNan(rhs));
    }
    UNREACHABLE();
}

} // namespace

namespace {
void WriteMask(Translator& t, const IR::U1& cond, bool is_cmpx, const GcnInst& inst) {
    IR::U1 result = cond;
    if (is_cmpx) {
        result = t.ir.LogicalAnd(t.ir.GetExec(), cond);
        t.ir.SetExec(result);
    }
    t.SetDst64(inst.dst[1], t.ir.Ballot(result));
}
} // namespace

void Translator::V_CMP_F32(ConditionOp op, bool ordered, bool is_cmpx, const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    WriteMask(*this, FloatCondition(ir, op, ordered, src0, src1), is_cmpx, inst);
}

void Translator::V_CMP_F64(ConditionOp op, bool ordered, bool is_cmpx, const GcnInst& inst) {
    const IR::F64 src0{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 src1{GetSrc64<IR::F64>(inst.src[1])};
    WriteMask(*this, FloatCondition(ir, op, ordered, src0, src1), is_cmpx, inst);
}

void Translator::V_CMP_U32(ConditionOp op, bool is_signed, bool is_cmpx, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    WriteMask(*this, IntegerCondition(ir, op, is_signed, src0, src1), is_cmpx, inst);
}

void Translator::V_CMP_U64(ConditionOp op, bool is_signed, bool is_cmpx, const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U64 src1{GetSrc64(inst.src[1])};
    WriteMask(*this, IntegerCondition(ir, op, is_signed, src0, src1), is_cmpx, inst);
}

// Each mask bit tests exactly its class: signalling NaN, quiet NaN, -inf, -normal, -denormal,
// -0, +0, +denormal, +normal, +inf. Masks with a single cheap test get that test.
void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::U32 mask{GetSrc(inst.src[1])};
    IR::U1 cond;
    if (mask.IsImmediate()) {
        const u32 classes = mask.U32() & 0x3FF;
        if (classes == 0) {
            cond = ir.Imm1(false);
        } else if (classes == 0x3FF) {
            cond = ir.Imm1(true);
        } else if (classes == 0x3) {
            cond = ir.FPIsNan(src0);
        } else if (classes == 0x204) {
            cond = ir.FPIsInf(src0);
        } else {
            cond = ir.FPCmpClass32(src0, ir.Imm32(classes));
        }
    } else {
        cond = ir.FPCmpClass32(src0, mask);
    }
    SetDst64(inst.dst[1], ir.Ballot(cond));
}

} // namespace Shader::Gcn
