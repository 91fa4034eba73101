/*
 * Translates vector compare instructions into IR. A handler reads its operands, builds a one-bit
 * condition for the current lane and passes it to WriteMask, which gathers the lanes' bits into a
 * 64-bit mask in the instruction's second destination. The cmpx forms also replace EXEC with the
 * same result, so later instructions run only on lanes that passed.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// Shared by the 32-bit and 64-bit compares. The ordered flag goes through to the six relational
// compares, while F, TRU and U ignore it.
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
        // U holds when at least one operand is NaN, so no relational compare is needed.
        return ir.LogicalOr(ir.FPIsNan(lhs), ir.FPIsNan(rhs));
    }
    UNREACHABLE();
}

} // namespace

namespace {
// Lanes without EXEC write 0 into the mask.
void WriteMask(Translator& t, const IR::U1& cond, bool is_cmpx, const GcnInst& inst) {
    IR::U1 result = cond;
    if (is_cmpx) {
        // ANDing with the old EXEC means a cmpx can turn lanes off but not on. EXEC and the mask
        // are both written from this one value, so they agree.
        result = t.ir.LogicalAnd(t.ir.GetExec(), cond);
        t.ir.SetExec(result);
    } else if (t.split_wave) {
        result = t.ir.LogicalAnd(t.ir.GetExec(), cond);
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

// Every mask tests exactly the classes it names, whether constant or per lane.
void Translator::V_CMP_CLASS(bool is_f64, bool is_cmpx, const GcnInst& inst) {
    // The second operand is a set of class bits rather than a number to compare with, and the
    // value is read without asking for a float type.
    const IR::U1 cond = is_f64 ? ir.FPClassMatches(GetSrc64(inst.src[0]), GetSrc(inst.src[1]))
                               : ir.FPClassMatches(GetSrc(inst.src[0]), GetSrc(inst.src[1]));
    WriteMask(*this, cond, is_cmpx, inst);
}

} // namespace Shader::Gcn
