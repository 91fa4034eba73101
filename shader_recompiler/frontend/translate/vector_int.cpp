/*
 * Translates the vector ALU's integer, logic, shift, bit-scan and indexed-move instructions into
 * IR. A typical method reads its operands into IR values with GetSrc or GetSrc64, emits the
 * operation and passes the result to SetDst or SetDst64, so the arithmetic happens when the shader
 * runs and not here. Adds and subtracts share a carry path: GetCarryIn turns this lane's bit of a
 * 64-bit mask into 0 or 1, and SetCarryOut gathers one condition per lane into such a mask. The
 * indexed moves share two helpers that select among registers by comparing M0 with constants.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {
IR::VectorReg Vgpr(u32 index) {
    return static_cast<IR::VectorReg>(index);
}
} // namespace

void Translator::V_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    // An undefined third operand means the selector is implicit and comes from VCC; otherwise it
    // is a 64-bit mask named by the instruction.
    const IR::U64 mask = inst.src[2].kind == OperandKind::Undefined
                             ? ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()))
                             : GetSrc64(inst.src[2]);
    // The mask has one bit per lane and InverseBallot tests the bit of the current lane. A set bit
    // picks src1, a clear one src0.
    const IR::U1 cond = ir.InverseBallot(mask);
    SetDst(inst.dst[0], IR::U32F32{ir.Select(cond, src1, src0)});
}

// Lanes without EXEC write 0 into the mask.
void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    // With split_wave the condition is combined with EXEC explicitly before the ballot, so a lane
    // that the guest has switched off gives 0 whatever its comparison yielded.
    const IR::U64 mask = ir.Ballot(split_wave ? ir.LogicalAnd(ir.GetExec(), carry) : carry);
    // Two destinations mean that the instruction names its own register pair for the mask. With
    // one, the mask goes to VCC, split into its low and high dwords.
    if (inst.dst_count == 2) {
        return SetDst64(inst.dst[1], mask);
    }
    const IR::Value halves = ir.UnpackUint2x32(mask);
    ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
    ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
}

// Yields 1 or 0 so that the caller can add or subtract the carry directly. Callers must use it
// before SetCarryOut, because both may refer to VCC and the incoming mask would be overwritten.
IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    const IR::U64 mask = inst.src_count == 3
                             ? GetSrc64(inst.src[2])
                             : ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
    return IR::U32{ir.Select(ir.InverseBallot(mask), ir.Imm32(1u), ir.Imm32(0u))};
}

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // A wrapped unsigned sum is smaller than either operand, so one comparison finds the carry:
    // 0xFFFFFFFF + 2 gives 1, and 1 < 0xFFFFFFFF. The false argument makes the comparison unsigned
    // although the opcode says I32.
    SetCarryOut(inst, ir.ILessThan(result, src0, false));
}

void Translator::V_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // A borrow occurs when the value taken away is larger, as unsigned numbers: 3 - 5 gives
    // 0xFFFFFFFE with the borrow bit set.
    SetCarryOut(inst, ir.IGreaterThan(src1, src0, false));
}

void Translator::V_SUBREV_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The reversed form takes src0 away from src1, so the borrow test swaps its operands too.
    SetDst(inst.dst[0], IR::U32{ir.ISub(src1, src0)});
    SetCarryOut(inst, ir.IGreaterThan(src0, src1, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 carry_in = GetCarryIn(inst);
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry_in)};
    SetDst(inst.dst[0], result);
    // Either of the two additions may wrap, so both are tested. With 0xFFFFFFFF + 0 and a carry of
    // 1, the first sum does not wrap but the second goes to 0, which is below it. They cannot both
    // wrap, since a wrapped first sum is at most 0xFFFFFFFE.
    SetCarryOut(inst, ir.LogicalOr(ir.ILessThan(sum, src0, false),
                                   ir.ILessThan(result, sum, false)));
}

void Translator::V_SUBB_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 borrow_in = GetCarryIn(inst);
    const IR::U32 diff{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(diff, borrow_in)});
    // The second test catches a borrow caused by the incoming one alone: 5 - 5 leaves a diff of 0,
    // and taking 1 from it wraps to 0xFFFFFFFF.
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(src1, src0, false),
                                   ir.IGreaterThan(borrow_in, diff, false)));
}

void Translator::V_SUBBREV_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 borrow_in = GetCarryIn(inst);
    const IR::U32 diff{ir.ISub(src1, src0)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(diff, borrow_in)});
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(src0, src1, false),
                                   ir.IGreaterThan(borrow_in, diff, false)));
}

// Only the low 24 bits of each operand count, widened to 32 bits by sign or by zeros, and the low
// 32 bits of the product are kept. An operand of 0xFFFFFF times 2 gives 0xFFFFFFFE when signed and
// 0x01FFFFFE when not.
void Translator::V_MUL_I32_I24(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 b = ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

void Translator::V_MIN_I32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.SMin(GetSrc(inst.src[0]), GetSrc(inst.src[1])));
}

// Serves the signed maximum as well, chosen by is_signed, despite the U32 in its name.
void Translator::V_MAX_U32(bool is_signed, const GcnInst& inst) {
    SetDst(inst.dst[0], ir.IMax(GetSrc(inst.src[0]), GetSrc(inst.src[1]), is_signed));
}

void Translator::V_MIN_U32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.IMin(GetSrc(inst.src[0]), GetSrc(inst.src[1]), false));
}

namespace {
// Shift counts use their low five bits, so a count of 33 shifts by 1. The mask is emitted
// explicitly because SPIR-V leaves a 32-bit shift by 32 or more undefined.
IR::U32 Count5(IR::IREmitter& ir, const IR::U32& value) {
    return IR::U32{ir.BitwiseAnd(value, ir.Imm32(31u))};
}
} // namespace

void Translator::V_LSHR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightLogical(src0, Count5(ir, src1))});
}

void Translator::V_LSHRREV_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // In the REV shifts src0 is the count and src1 the value, the opposite of the plain forms.
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightLogical(src1, Count5(ir, src0))});
}

void Translator::V_ASHR_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightArithmetic(src0, Count5(ir, src1))});
}

void Translator::V_ASHRREV_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightArithmetic(src1, Count5(ir, src0))});
}

void Translator::V_LSHL_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(src0, Count5(ir, src1))});
}

void Translator::V_LSHLREV_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(src1, Count5(ir, src0))});
}

void Translator::V_AND_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.BitwiseAnd(GetSrc(inst.src[0]), GetSrc(inst.src[1]))});
}

void Translator::V_OR_B32(bool is_xor, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)});
}

void Translator::V_BFM_B32(const GcnInst& inst) {
    // Both fields are cut to five bits, so width and offset lie between 0 and 31 and neither shift
    // can reach 32.
    const IR::U32 width = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 offset = ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(5u));
    // Width 4 gives (1 << 4) - 1 = 0xF, which an offset of 8 moves to 0xF00. Width 0 gives an
    // empty mask, and bits pushed past bit 31 are dropped.
    const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(mask, offset)});
}

void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 count = ir.BitCount(GetSrc(inst.src[0]));
    // Adding src1 lets a shader chain two of these to count the bits of a 64-bit value.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(count, GetSrc(inst.src[1]))});
}

void Translator::V_MBCNT_U32_B32(bool is_high, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.MaskedBitCount(src0, src1, is_high));
}

void Translator::V_NOT_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.BitwiseNot(GetSrc(inst.src[0]))});
}

void Translator::V_BFREV_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::V_FFBH_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    // FindUMsb numbers bits from the bottom while this opcode counts from the top, hence 31 minus
    // the index: 0x00010000 has its top bit at 16 and gives 15. Zero has no such bit, so the
    // Select returns 0xFFFFFFFF.
    const IR::U32 count{ir.ISub(ir.Imm32(31u), ir.FindUMsb(src0))};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.INotEqual(src0, ir.Imm32(0u)), count,
                                          ir.Imm32(0xFFFFFFFFu))});
}

void Translator::V_FFBL_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::V_FFBH_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 count{ir.ISub(ir.Imm32(31u), ir.FindSMsb(src0))};
    // The signed search looks for the highest bit that differs from the sign, as in 0xFFFF0000,
    // where it is bit 15 and the result 16. In 0 and 0xFFFFFFFF no bit differs, so both must yield
    // 0xFFFFFFFF.
    const IR::U1 has_bit = ir.LogicalAnd(ir.INotEqual(src0, ir.Imm32(0u)),
                                         ir.INotEqual(src0, ir.Imm32(0xFFFFFFFFu)));
    SetDst(inst.dst[0], IR::U32{ir.Select(has_bit, count, ir.Imm32(0xFFFFFFFFu))});
}

// M0 is known only when the shader runs, while an IR register must be named now, so this emits a
// chain of selects over the registers from base to the end of the allocation. With base 4 and 8
// allocated registers, M0 = 2 picks v6. An M0 beyond the window matches nothing and leaves v0 as
// the result.
IR::U32 Translator::VMovRelSHelper(u32 base, const IR::U32& m0) {
    const u32 window = runtime_info.num_allocated_vgprs;
    IR::U32 result = ir.GetVectorReg(Vgpr(0));
    for (u32 i = 0; base + i < window; ++i) {
        const IR::U32 value = ir.GetVectorReg(Vgpr(0) + static_cast<int>(base + i));
        result = IR::U32{ir.Select(ir.IEqual(m0, ir.Imm32(i)), value, result)};
    }
    return result;
}

// The write counterpart rewrites each register of the window with either the new value or its own
// old one. An M0 outside the window therefore changes nothing.
void Translator::VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& m0) {
    const u32 window = runtime_info.num_allocated_vgprs;
    for (u32 i = 0; base + i < window; ++i) {
        const IR::VectorReg reg = Vgpr(0) + static_cast<int>(base + i);
        const IR::U32 old = ir.GetVectorReg(reg);
        ir.SetVectorReg(reg, IR::U32{ir.Select(ir.IEqual(m0, ir.Imm32(i)), value, old)});
    }
}

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], VMovRelSHelper(inst.src[0].code, ir.GetM0()));
}

void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.src[0])};
    VMovRelDHelper(inst.dst[0].code, value, ir.GetM0());
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // The source is resolved before the first register is written, so overlapping source and
    // destination windows do not disturb each other. Both use the same M0.
    VMovRelDHelper(inst.dst[0].code, VMovRelSHelper(inst.src[0].code, m0), m0);
}

void Translator::V_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    // The count is the low six bits of the second operand's low dword.
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(63u))};
    SetDst64(inst.dst[0], IR::U64{ir.ShiftLeftLogical(src0, shift)});
}

void Translator::V_LSHR_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    // A 64-bit shift takes six count bits, so 65 shifts by 1.
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(63u))};
    SetDst64(inst.dst[0], IR::U64{ir.ShiftRightLogical(src0, shift)});
}

void Translator::V_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U32 shift{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(63u))};
    SetDst64(inst.dst[0], IR::U64{ir.ShiftRightArithmetic(src0, shift)});
}

void Translator::V_MUL_LO_U32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.IMul(GetSrc(inst.src[0]), GetSrc(inst.src[1]))});
}

void Translator::V_MUL_HI_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMulHi(src0, src1, is_signed));
}

} // namespace Shader::Gcn
