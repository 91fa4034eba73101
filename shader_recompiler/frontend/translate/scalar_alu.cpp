/*
 * Translates scalar ALU instructions into IR. EmitScalarAlu routes by encoding first, since SOPK
 * and SOPC have switches of their own, and then by opcode to a handler that reads its operands,
 * emits the operation and writes the destination. SCC ties the handlers together: carries,
 * overflows, comparisons and non-zero tests are stored there, and the add with carry, the subtract
 * with borrow and the conditional moves read it back. Whether a handler writes SCC is therefore
 * part of its contract. The 64-bit logic handlers treat their operands as lane masks and give each
 * lane its own bit as SCC.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// Sign bits of a 32-bit add or subtract and its result: does the signed result overflow?
IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b,
                      const IR::U32& result, bool is_sub) {
    const IR::U32 sign_a{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sign_b{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sign_r{ir.ShiftRightLogical(result, ir.Imm32(31u))};
    // An add can overflow only when both operands have the same sign, a subtract only when they
    // differ; overflow then shows as a result whose sign is not that of a. 0x7FFFFFFF + 1 =
    // 0x80000000 has signs 0, 0 and 1, an overflow. 0x80000000 - 1 = 0x7FFFFFFF has signs 1, 0 and
    // 0, also an overflow.
    const IR::U1 operands = is_sub ? ir.INotEqual(sign_a, sign_b) : ir.IEqual(sign_a, sign_b);
    return ir.LogicalAnd(operands, ir.INotEqual(sign_r, sign_a));
}

} // namespace

// Related opcodes share a handler and differ in its arguments: a NegateMode gives the ANDN2, NAND,
// ORN2, NOR and XNOR variants, and a flag separates signed from unsigned. Opcodes without a case
// are passed to LogMissingOpcode.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    switch (inst.encoding) {
    case InstEncoding::SOPK:
        return EmitSOPK(inst);
    case InstEncoding::SOPC:
        return EmitSOPC(inst);
    default:
        break;
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        return S_ADD_U32(inst);
    case Opcode::S_SUB_U32:
        return S_SUB_U32(inst);
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    case Opcode::S_MIN_I32:
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    case Opcode::S_AND_B32:
        return S_AND_B32(NegateMode::None, inst);
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(NegateMode::Result, inst);
    case Opcode::S_OR_B32:
        return S_OR_B32(inst);
    case Opcode::S_OR_B64:
        return S_OR_B64(NegateMode::None, false, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(NegateMode::Result, false, inst);
    case Opcode::S_XOR_B64:
        return S_OR_B64(NegateMode::None, true, inst);
    case Opcode::S_XNOR_B64:
        return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_XOR_B32:
        return S_XOR_B32(inst);
    case Opcode::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Opcode::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Opcode::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Opcode::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32:
        return S_BFM_B32(inst);
    case Opcode::S_MUL_I32:
        return S_MUL_I32(inst);
    case Opcode::S_BFE_U32:
        return S_BFE(inst, false);
    case Opcode::S_BFE_I32:
        return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    case Opcode::S_MOV_B32:
        return S_MOV(inst);
    case Opcode::S_MOV_B64:
        return S_MOV_B64(inst);
    case Opcode::S_NOT_B32:
        return S_NOT_B32(inst);
    case Opcode::S_NOT_B64:
        return S_NOT_B64(inst);
    case Opcode::S_WQM_B64:
        return;
    case Opcode::S_BREV_B32:
        return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(inst, 1);
    case Opcode::S_BITSET0_B64:
        return S_BITSET_B64(inst, 0);
    case Opcode::S_BITSET1_B64:
        return S_BITSET_B64(inst, 1);
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, false, inst);
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
    case Opcode::S_ABS_I32:
        return S_ABS_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // The sum wraps at 32 bits, and a wrapped sum is smaller than either operand: 0xFFFFFFFF + 2
    // gives 1, which is below src0, so the carry is set.
    ir.SetScc(ir.ILessThan(result, src0, false));
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // SCC is the borrow, true when src1 is larger as an unsigned number. S_SUBB_U32 takes it in
    // for the upper half of a 64-bit subtract.
    ir.SetScc(ir.IGreaterThan(src1, src0, false));
}

// Gives the same sum as S_ADD_U32, but SCC reports signed overflow rather than the unsigned carry,
// so it is not a carry for S_ADDC_U32.
void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(SignedOverflow(ir, src0, src1, result, false));
}

void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(SignedOverflow(ir, src0, src1, result, true));
}

// Adds the carry left in SCC, usually by the add of the lower words. SCC has to be read before it
// is replaced with the new carry at the end.
void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 carry{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // The add is done in two steps, and either may wrap, so both are tested. For 0xFFFFFFFF + 0
    // with a carry in, the first sum does not wrap but the second gives 0, which is below it, and
    // the carry is set.
    ir.SetScc(ir.LogicalOr(ir.ILessThan(sum, src0, false), ir.ILessThan(result, sum, false)));
}

void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 borrow{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 diff{ir.ISub(src0, src1)};
    const IR::U32 result{ir.ISub(diff, borrow)};
    SetDst(inst.dst[0], result);
    // A borrow arises when src1 exceeds src0, or when the difference is 0 and a borrow comes in.
    // For 5 - 5 with a borrow, diff is 0, the result is 0xFFFFFFFF and SCC is set.
    ir.SetScc(ir.LogicalOr(ir.IGreaterThan(src1, src0, false),
                           ir.IGreaterThan(borrow, diff, false)));
}

// SCC tells whether the first operand was chosen, which it is only when strictly smaller.
void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMin(src0, src1, is_signed));
    ir.SetScc(ir.ILessThan(src0, src1, is_signed));
}

// As in S_MIN_U32, SCC tells whether src0 was chosen, and equal operands clear it. Signedness
// changes both outputs: for 0xFFFFFFFF and 1 the signed form gives 1 with SCC clear, the unsigned
// form 0xFFFFFFFF with SCC set.
void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMax(src0, src1, is_signed));
    ir.SetScc(ir.IGreaterThan(src0, src1, is_signed));
}

// Both operands are read whatever SCC holds, and the choice is a select rather than a branch. SCC
// is left as it was.
void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), src0, src1)});
}

void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U64 src1{GetSrc64(inst.src[1])};
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), src0, src1)});
}

// Covers AND, ANDN2 and NAND. Src1 inverts the second operand before the operation, Result inverts
// the outcome after it; SCC is tested on the final value, so a NAND of two all-ones operands gives
// 0 and clears SCC.
void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    IR::U32 src1{GetSrc(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U32{ir.BitwiseNot(src1)};
    }
    IR::U32 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U32{ir.BitwiseNot(result)};
    }
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    IR::U64 src1{GetSrc64(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // The 64-bit result is taken as a lane mask, and each lane gets its own bit as SCC, unlike the
    // 32-bit form, which tests the whole value for non-zero. A result of 0b0101 makes SCC true in
    // lanes 0 and 2 and false in lanes 1 and 3.
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseOr(GetSrc(inst.src[0]), GetSrc(inst.src[1]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// Covers OR, ORN2, NOR, XOR and XNOR: is_xor picks the operation and negate the inversion, with
// XNOR being an xor whose result is inverted. SCC is per lane, as in S_AND_B64.
void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    IR::U64 src1{GetSrc64(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseXor(GetSrc(inst.src[0]), GetSrc(inst.src[1]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// Inverts a lane mask. SCC becomes the lane's bit of the inverted value, so it is true exactly in
// the lanes whose bit was clear in the source.
void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 result{ir.BitwiseNot(GetSrc64(inst.src[0]))};
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_LSHL_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    // Only the low five bits of the count are used, so a count of 33 shifts by 1. The mask is
    // needed because an IR shift by 32 or more has no defined result in SPIR-V.
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftLeftLogical(src0, shift)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    // The shift count is the low six bits of the second operand's low dword.
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(63u))};
    const IR::U64 result{ir.ShiftLeftLogical(src0, shift)};
    SetDst64(inst.dst[0], result);
    // The whole 64-bit value is tested here, so unlike the logic handlers this one gives lanes
    // with the same operands the same SCC.
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftRightLogical(src0, shift)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// Copies of the sign bit move in from the left: 0xFFFFFFF8 (-8) shifted by 1 gives 0xFFFFFFFC
// (-4). A negative source therefore never reaches zero, and SCC stays set for it.
void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftRightArithmetic(src0, shift)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    // The shift count is the low six bits of the second operand's low dword.
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(63u))};
    const IR::U64 result{ir.ShiftRightArithmetic(src0, shift)};
    SetDst64(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

// Builds a mask of width ones starting at bit offset: width 4 and offset 8 give 0xF << 8 = 0xF00.
// Both inputs are cut to five bits, so a width of 32 counts as 0 and gives an empty mask. SCC is
// not written.
void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 width{ir.BitwiseAnd(GetSrc(inst.src[0]), ir.Imm32(31u))};
    const IR::U32 offset{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(mask, offset)});
}

// Keeps the low 32 bits of the product, which are the same for signed and unsigned operands. SCC
// is not written.
void Translator::S_MUL_I32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.IMul(GetSrc(inst.src[0]), GetSrc(inst.src[1]))});
}

// A field that runs past bit 31 ends there, as the hardware's shift and mask give.
void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 offset{ir.BitwiseAnd(src1, ir.Imm32(31u))};
    // src1 packs both parameters: the offset in bits 0 to 4 and the width in bits 16 to 22. The
    // width can thus reach 127, more than a register holds.
    const IR::U32 width{ir.BitFieldExtract(src1, ir.Imm32(16u), ir.Imm32(7u), false)};
    // Limits the field to the bits left above the offset, as an extract that runs past bit 31 is
    // undefined in SPIR-V. With src1 = 0x0010001C the offset is 28 and the width 16, so count
    // becomes 4.
    const IR::U32 count = ir.UMin(width, IR::U32{ir.ISub(ir.Imm32(32u), offset)});
    const IR::U32 result{ir.BitFieldExtract(src0, offset, count, is_signed)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// Takes the absolute value of the wrapped 32-bit difference: 3 and 5 give -2 and then 2. SCC is
// clear when the operands are equal.
void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 result{ir.IAbs(IR::U32{ir.ISub(GetSrc(inst.src[0]), GetSrc(inst.src[1]))})};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

// Copies 64 bits through GetSrc64 and SetDst64, without touching SCC.
void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dst[0], GetSrc64(inst.src[0]));
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 result = ir.BitCount(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// Counts the set bits over all 64 bits but writes a 32-bit destination. On a lane mask this is the
// number of lanes set, and SCC tells whether there are any.
void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    const IR::U32 result = ir.BitCount(GetSrc64(inst.src[0]));
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64(inst.src[0])));
}

void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    // Counts leading zeros exactly as the vector form does.
    V_FFBH_U32(inst);
}

// Counts leading zeros as 63 minus the index of the highest set bit: a source with only bit 40 set
// gives 23. Zero has no highest bit, so the Select replaces the count with 0xFFFFFFFF.
void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U32 count{ir.ISub(ir.Imm32(63u), ir.FindUMsb(src0))};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.INotEqual(src0, ir.Imm64(u64{0})), count,
                                          ir.Imm32(0xFFFFFFFFu))});
}

// Changes one bit of the destination, so the old value is read first and the rest kept. The low
// five bits of the source name the bit: with old 0xF, index 2 and value 0 the result is 0xB. value
// must be 0 or 1.
void Translator::S_BITSET_B32(const GcnInst& inst, u32 value) {
    const IR::U32 old{GetSrc(inst.dst[0])};
    const IR::U32 bit{ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u))};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, ir.Imm32(value), bit, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 value) {
    const IR::U64 old{GetSrc64(inst.dst[0])};
    const IR::U32 bit{ir.BitwiseAnd(GetSrc(inst.src[0]), ir.Imm32(63u))};
    // Vulkan's bit-field inserts are 32-bit only: set or clear the bit with a 64-bit mask.
    const IR::U64 mask{ir.ShiftLeftLogical(ir.Imm64(u64{1}), bit)};
    SetDst64(inst.dst[0], value != 0 ? IR::U64{ir.BitwiseOr(old, mask)}
                                     : IR::U64{ir.BitwiseAnd(old, ir.BitwiseNot(mask))});
}

// Saves the current EXEC in the destination and replaces it with a combination of EXEC and the
// source. Src1 inverts EXEC here, not the instruction's operand. For EXEC = 0b1100 and source
// 0b0110, the AND form leaves 0b0100; the ORN2 form gives 0b0111 in the low four bits.
void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    const IR::U64 exec = ir.Ballot(ir.GetExec());
    // The source has to be read before the saved mask is written, because both may name the same
    // register pair.
    const IR::U64 src0{GetSrc64(inst.src[0])};
    SetDst64(inst.dst[0], exec);
    IR::U64 lhs = exec;
    if (negate == NegateMode::Src1) {
        lhs = IR::U64{ir.BitwiseNot(lhs)};
    }
    IR::U64 result{is_or ? ir.BitwiseOr(lhs, src0) : ir.BitwiseAnd(lhs, src0)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // EXEC is kept as one boolean per lane, so the 64-bit mask is turned back into the lane's own
    // bit. SCC takes the same bit.
    const IR::U1 lane = ir.InverseBallot(result);
    ir.SetExec(lane);
    ir.SetScc(lane);
}

void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 result = ir.IAbs(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// Comparisons only write SCC and have no destination register. The equality tests of both
// signednesses share a case, since equal bits mean equal numbers either way; the ordered ones must
// pass their signedness on.
void Translator::EmitSOPC(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_CMP_EQ_I32:
    case Opcode::S_CMP_EQ_U32:
        return S_CMP(ConditionOp::EQ, false, inst);
    case Opcode::S_CMP_LG_I32:
    case Opcode::S_CMP_LG_U32:
        return S_CMP(ConditionOp::LG, false, inst);
    case Opcode::S_CMP_GT_I32:
        return S_CMP(ConditionOp::GT, true, inst);
    case Opcode::S_CMP_GE_I32:
        return S_CMP(ConditionOp::GE, true, inst);
    case Opcode::S_CMP_LT_I32:
        return S_CMP(ConditionOp::LT, true, inst);
    case Opcode::S_CMP_LE_I32:
        return S_CMP(ConditionOp::LE, true, inst);
    case Opcode::S_CMP_GT_U32:
        return S_CMP(ConditionOp::GT, false, inst);
    case Opcode::S_CMP_GE_U32:
        return S_CMP(ConditionOp::GE, false, inst);
    case Opcode::S_CMP_LT_U32:
        return S_CMP(ConditionOp::LT, false, inst);
    case Opcode::S_CMP_LE_U32:
        return S_CMP(ConditionOp::LE, false, inst);
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    ir.SetScc(IntegerCondition(ir, cond, is_signed, src0, src1));
}

// Tests one bit of src[0], picked by src[1], and sets SCC if it matches the expected value. The
// index is cut to the operand's width, so index 35 tests bit 3 of a 32-bit operand but bit 35 of a
// 64-bit one.
void Translator::S_BITCMP(bool compare_to_one, u32 bits, const GcnInst& inst) {
    const IR::U32 src1{GetSrc(inst.src[1])};
    const u32 expected = compare_to_one ? 1u : 0u;
    if (bits == 32) {
        const IR::U32 index{ir.BitwiseAnd(src1, ir.Imm32(31u))};
        const IR::U32 bit{
            ir.BitwiseAnd(ir.ShiftRightLogical(GetSrc(inst.src[0]), index), ir.Imm32(1u))};
        ir.SetScc(ir.IEqual(bit, ir.Imm32(expected)));
    } else if (bits == 64) {
        const IR::U32 index{ir.BitwiseAnd(src1, ir.Imm32(63u))};
        const IR::U64 shifted{ir.ShiftRightLogical(GetSrc64(inst.src[0]), index)};
        const IR::U64 bit{ir.BitwiseAnd(shifted, ir.Imm64(u64{1}))};
        ir.SetScc(ir.IEqual(bit, ir.Imm64(u64{expected})));
    } else {
        UNREACHABLE();
    }
}

// These instructions carry a 16-bit immediate, and dst[0] serves as an input too in the compare,
// add, multiply and conditional move forms.
void Translator::EmitSOPK(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        return S_MOVK(inst, false);
    case Opcode::S_CMOVK_I32:
        return S_MOVK(inst, true);
    case Opcode::S_CMPK_EQ_I32:
        return S_CMPK(ConditionOp::EQ, true, inst);
    case Opcode::S_CMPK_LG_I32:
        return S_CMPK(ConditionOp::LG, true, inst);
    case Opcode::S_CMPK_GT_I32:
        return S_CMPK(ConditionOp::GT, true, inst);
    case Opcode::S_CMPK_GE_I32:
        return S_CMPK(ConditionOp::GE, true, inst);
    case Opcode::S_CMPK_LT_I32:
        return S_CMPK(ConditionOp::LT, true, inst);
    case Opcode::S_CMPK_LE_I32:
        return S_CMPK(ConditionOp::LE, true, inst);
    case Opcode::S_CMPK_EQ_U32:
        return S_CMPK(ConditionOp::EQ, false, inst);
    case Opcode::S_CMPK_LG_U32:
        return S_CMPK(ConditionOp::LG, false, inst);
    case Opcode::S_CMPK_GT_U32:
        return S_CMPK(ConditionOp::GT, false, inst);
    case Opcode::S_CMPK_GE_U32:
        return S_CMPK(ConditionOp::GE, false, inst);
    case Opcode::S_CMPK_LT_U32:
        return S_CMPK(ConditionOp::LT, false, inst);
    case Opcode::S_CMPK_LE_U32:
        return S_CMPK(ConditionOp::LE, false, inst);
    case Opcode::S_ADDK_I32:
        return S_ADDK_I32(inst);
    case Opcode::S_MULK_I32:
        return S_MULK_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {
// Sign-extends the 16-bit immediate by way of s16: 0xFFFE becomes -2, where a direct widening
// would give 65534.
s32 SignedSimm(const GcnInst& inst) {
    return static_cast<s16>(inst.control.sopk.simm);
}
} // namespace

void Translator::S_MOVK(const GcnInst& inst, bool is_conditional) {
    const IR::U32 simm = ir.Imm32(SignedSimm(inst));
    if (!is_conditional) {
        return SetDst(inst.dst[0], simm);
    }
    // If SCC is false the register must keep its contents, so the old value is read and written
    // back.
    const IR::U32 old{GetSrc(inst.dst[0])};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), simm, old)});
}

// The unsigned compares take the immediate zero-extended, the signed ones sign-extended.
void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 old{GetSrc(inst.dst[0])};
    // The extension matters even for equality: an immediate of 0xFFFF is compared as 0xFFFFFFFF in
    // the signed form and as 0x0000FFFF in the unsigned one. That is why, unlike in EmitSOPC, the
    // EQ and LG opcodes keep their signedness.
    const IR::U32 simm = is_signed ? ir.Imm32(SignedSimm(inst))
                                   : ir.Imm32(static_cast<u32>(inst.control.sopk.simm));
    ir.SetScc(IntegerCondition(ir, cond, is_signed, old, simm));
}

// Adds the immediate to the destination register in place. SCC reports signed overflow, as in
// S_ADD_I32, and the old value must be read before the write because the overflow test uses it.
void Translator::S_ADDK_I32(const GcnInst& inst) {
    const IR::U32 old{GetSrc(inst.dst[0])};
    const IR::U32 simm = ir.Imm32(SignedSimm(inst));
    const IR::U32 result{ir.IAdd(old, simm)};
    SetDst(inst.dst[0], result);
    ir.SetScc(SignedOverflow(ir, old, simm, result, false));
}

// Multiplies the destination in place and keeps the low 32 bits. Unlike S_ADDK_I32 it leaves SCC
// alone.
void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 old{GetSrc(inst.dst[0])};
    SetDst(inst.dst[0], IR::U32{ir.IMul(old, ir.Imm32(SignedSimm(inst)))});
}

} // namespace Shader::Gcn
