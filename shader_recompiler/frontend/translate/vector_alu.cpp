/*
 * Routes each decoded vector ALU instruction to the Translator handler that emits its IR. The
 * choice rests on the opcode alone. Opcodes that differ in signedness, legacy rules, byte index or
 * compare condition often share a handler, and the variant travels as a constant argument. No
 * state is kept here: what a handler reads and writes goes through the instruction's operands and
 * the Translator's own members. An opcode with no case goes to LogMissingOpcode, so supporting a
 * new one takes a case here as well as a handler.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// One handler per operation whatever its encoding: the VOP3 forms carry the 32-bit opcode.
// The negated float compares (NGE, NLT, ...) are the unordered opposite: true on NaN.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    // Every case returns, so the order of the cases has no effect, and labels run together only
    // where several opcodes are meant to share one handler.
    switch (inst.opcode) {
    // Needs its own case although it emits nothing: the default would report it as missing and
    // fail the program.
    case Opcode::V_NOP:
        return;
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);
    // The lane operations sit among the vector opcodes, but the two reads deliver one lane's value
    // to a scalar register instead of a result per lane.
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_ADD_F32:
        return V_ADD_F32(inst);
    case Opcode::V_SUB_F32:
        return V_SUB_F32(inst);
    // The REV forms take their operands in swapped order: V_SUB_F32 is src0 - src1 and
    // V_SUBREV_F32 is src1 - src0, so 5 and 3 give 2 and -2.
    case Opcode::V_SUBREV_F32:
        return V_SUBREV_F32(inst);
    case Opcode::V_MUL_F32:
        return V_MUL_F32(inst);
    // Under the legacy rule a zero factor makes the product 0 even against infinity or NaN, where
    // the IEEE product is NaN. It can't be folded into V_MUL_F32.
    case Opcode::V_MUL_LEGACY_F32:
        return V_MUL_LEGACY_F32(inst);
    // A MAC adds the product to the old value of its destination register, so the destination is
    // an input too. The flag selects the legacy multiply rule.
    case Opcode::V_MAC_F32:
        return V_MAC_F32(false, inst);
    case Opcode::V_MAC_LEGACY_F32:
        return V_MAC_F32(true, inst);
    // Only the low 24 bits of each operand count, and the flag says how they are extended:
    // 0xFFFFFF is -1 when signed and 16777215 when unsigned.
    case Opcode::V_MUL_I32_I24:
        return V_MUL_I32_I24(true, inst);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(false, inst);
    // Legacy and plain forms differ in what they return when an operand is NaN, so the flag has to
    // reach the handler.
    case Opcode::V_MIN_LEGACY_F32:
        return V_MIN_F32(inst, true);
    case Opcode::V_MIN_F32:
        return V_MIN_F32(inst, false);
    case Opcode::V_MAX_LEGACY_F32:
        return V_MAX_F32(inst, true);
    case Opcode::V_MAX_F32:
        return V_MAX_F32(inst, false);
    case Opcode::V_MIN_I32:
        return V_MIN_I32(inst);
    // Both maxima share the U32 handler and the flag picks the comparison: for 0xFFFFFFFF and 1
    // the signed maximum is 1, the unsigned one 0xFFFFFFFF. The minima have a handler each.
    case Opcode::V_MAX_I32:
        return V_MAX_U32(true, inst);
    case Opcode::V_MAX_U32:
        return V_MAX_U32(false, inst);
    case Opcode::V_MIN_U32:
        return V_MIN_U32(inst);
    case Opcode::V_LSHR_B32:
        return V_LSHR_B32(inst);
    // In the REV shifts the shift amount is the first operand and the value the second, the
    // reverse of V_LSHR_B32.
    case Opcode::V_LSHRREV_B32:
        return V_LSHRREV_B32(inst);
    case Opcode::V_ASHR_I32:
        return V_ASHR_I32(inst);
    case Opcode::V_ASHRREV_I32:
        return V_ASHRREV_I32(inst);
    case Opcode::V_LSHL_B32:
        return V_LSHL_B32(inst);
    case Opcode::V_LSHLREV_B32:
        return V_LSHLREV_B32(inst);
    case Opcode::V_AND_B32:
        return V_AND_B32(inst);
    case Opcode::V_OR_B32:
        return V_OR_B32(false, inst);
    case Opcode::V_XOR_B32:
        return V_OR_B32(true, inst);
    // Builds a mask from a width and an offset: width 4 at offset 8 gives 0xF00.
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_BCNT_U32_B32:
        return V_BCNT_U32_B32(inst);
    // The inline constant is the multiplier here, src0 * K + src1, so the operand roles differ
    // from a plain multiply-add.
    case Opcode::V_MADMK_F32:
        return V_MADMK_F32(inst);
    // The inline constant is the addend, src0 * src1 + K, which is the place of an FMA's third
    // operand, so both opcodes fit one handler.
    case Opcode::V_MADAK_F32:
    case Opcode::V_FMA_F32:
        return V_FMA_F32(inst);
    // The LO and HI forms count mask bits below the current lane in the low and high 32 bits of a
    // 64-bit lane mask. Guests chain the two, with the second adding to the first one's count, to
    // get a lane's index among the set bits.
    case Opcode::V_MBCNT_LO_U32_B32:
        return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(true, inst);
    // Despite the I32 name these also produce a carry or borrow per lane, which the ADDC and SUBB
    // forms below take in to build wider arithmetic.
    case Opcode::V_ADD_I32:
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(inst);
    case Opcode::V_SUBREV_I32:
        return V_SUBREV_I32(inst);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(inst);
    case Opcode::V_SUBBREV_U32:
        return V_SUBBREV_U32(inst);
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);
    case Opcode::V_CVT_PKNORM_I16_F32:
        return V_CVT_PKNORM_I16_F32(inst);
    case Opcode::V_CVT_PKNORM_U16_F32:
        return V_CVT_PKNORM_U16_F32(inst);
    case Opcode::V_CVT_PKRTZ_F16_F32:
        return V_CVT_PKRTZ_F16_F32(inst);
    case Opcode::V_CVT_PK_U16_U32:
        return V_CVT_PK_U16_U32(inst);
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK_I16_I32(inst);
    case Opcode::V_MOV_B32:
        return V_MOV(inst);
    case Opcode::V_CVT_I32_F64:
        return V_CVT_I32_F64(inst);
    case Opcode::V_CVT_F64_I32:
        return V_CVT_F64_I32(inst);
    case Opcode::V_CVT_F32_I32:
        return V_CVT_F32_I32(inst);
    case Opcode::V_CVT_F32_U32:
        return V_CVT_F32_U32(inst);
    case Opcode::V_CVT_U32_F32:
        return V_CVT_U32_F32(inst);
    case Opcode::V_CVT_I32_F32:
        return V_CVT_I32_F32(inst);
    case Opcode::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    // Three roundings to integer exist and must stay apart: V_CVT_I32_F32 truncates, FLR takes the
    // floor and RPI takes the floor of x + 0.5. For 2.7 they give 2, 2 and 3; for -2.3 they give
    // -2, -3 and -2.
    case Opcode::V_CVT_RPI_I32_F32:
        return V_CVT_RPI_I32_F32(inst);
    case Opcode::V_CVT_FLR_I32_F32:
        return V_CVT_FLR_I32_F32(inst);
    // Turns a signed 4-bit value into sixteenths: 7 gives 0.4375, 8 (which is -8) gives -0.5.
    case Opcode::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);
    case Opcode::V_CVT_F32_F64:
        return V_CVT_F32_F64(inst);
    case Opcode::V_CVT_F64_F32:
        return V_CVT_F64_F32(inst);
    case Opcode::V_CVT_F64_U32:
        return V_CVT_F64_U32(inst);
    // The index counts bytes from the least significant one, and the result is the byte's integer
    // value, not a normalized one: 0x11223344 gives 68.0 for index 0 and 17.0 for index 3.
    case Opcode::V_CVT_F32_UBYTE0:
        return V_CVT_F32_UBYTE(0, inst);
    case Opcode::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(1, inst);
    case Opcode::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(2, inst);
    case Opcode::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(3, inst);
    case Opcode::V_FLOOR_F64:
        return V_FLOOR_F64(inst);
    case Opcode::V_FRACT_F32:
        return V_FRACT_F32(inst);
    case Opcode::V_TRUNC_F32:
        return V_TRUNC_F32(inst);
    case Opcode::V_CEIL_F32:
        return V_CEIL_F32(inst);
    case Opcode::V_RNDNE_F32:
        return V_RNDNE_F32(inst);
    case Opcode::V_FLOOR_F32:
        return V_FLOOR_F32(inst);
    case Opcode::V_EXP_F32:
        return V_EXP_F32(inst);
    case Opcode::V_LOG_CLAMP_F32:
    case Opcode::V_LOG_F32:
        return V_LOG_F32(inst);
    case Opcode::V_RCP_CLAMP_F32:
    case Opcode::V_RCP_F32:
    // Differs from V_RCP_F32 in the exception it raises, not in the value.
    case Opcode::V_RCP_IFLAG_F32:
        return V_RCP_F32(inst);
    case Opcode::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    case Opcode::V_RCP_F64:
        return V_RCP_F64(inst);
    case Opcode::V_RSQ_CLAMP_F32:
    case Opcode::V_RSQ_LEGACY_F32:
    case Opcode::V_RSQ_F32:
        return V_RSQ_F32(inst);
    case Opcode::V_SQRT_F32:
        return V_SQRT_F32(inst);
    case Opcode::V_SIN_F32:
        return V_SIN_F32(inst);
    case Opcode::V_COS_F32:
        return V_COS_F32(inst);
    case Opcode::V_NOT_B32:
        return V_NOT_B32(inst);
    case Opcode::V_BFREV_B32:
        return V_BFREV_B32(inst);
    // FFBH counts from the top bit and FFBL from the bottom one: 0x00010000 gives 15 and 16. With
    // no set bit the result is -1, not 32.
    case Opcode::V_FFBH_U32:
        return V_FFBH_U32(inst);
    case Opcode::V_FFBL_B32:
        return V_FFBL_B32(inst);
    // Looks for the first bit from the top that differs from the sign bit, so 0xFFFF0000 gives 16,
    // and both 0 and -1 give -1.
    case Opcode::V_FFBH_I32:
        return V_FFBH_I32(inst);
    // Exponent and mantissa are separate instructions that must agree on one split, with the
    // mantissa's magnitude in [0.5, 1): 12.0 is 0.75 * 2^4, so the exponent is 4.
    case Opcode::V_FREXP_EXP_I32_F64:
        return V_FREXP_EXP_I32_F64(inst);
    case Opcode::V_FREXP_MANT_F64:
        return V_FREXP_MANT_F64(inst);
    case Opcode::V_FRACT_F64:
        return V_FRACT_F64(inst);
    case Opcode::V_FREXP_EXP_I32_F32:
        return V_FREXP_EXP_I32_F32(inst);
    case Opcode::V_FREXP_MANT_F32:
        return V_FREXP_MANT_F32(inst);
    // Register-relative moves: M0 is added to the destination's index (D), the source's (S) or
    // both (SD). With M0 = 2, a base of v4 means v6, so the register is known only at run time.
    case Opcode::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);
    case Opcode::V_MAD_LEGACY_F32:
        return V_MAD_F32(true, inst);
    case Opcode::V_MAD_F32:
        return V_MAD_F32(false, inst);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_I32_I24(inst, true);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_I32_I24(inst, false);
    // Guests run these four on the same x, y, z to get the face id, the two face coordinates and
    // the major axis. All four must choose the same axis on ties, or the coordinates would belong
    // to another face.
    case Opcode::V_CUBEID_F32:
        return V_CUBEID_F32(inst);
    case Opcode::V_CUBESC_F32:
        return V_CUBESC_F32(inst);
    case Opcode::V_CUBETC_F32:
        return V_CUBETC_F32(inst);
    case Opcode::V_CUBEMA_F32:
        return V_CUBEMA_F32(inst);
    // The flag decides whether the extracted field is sign-extended: 4 bits at offset 4 of 0xF0
    // give 15 unsigned and -1 signed.
    case Opcode::V_BFE_U32:
        return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(true, inst);
    case Opcode::V_BFI_B32:
        return V_BFI_B32(inst);
    // Shifts the 64-bit pair src0:src1 right and keeps the low 32 bits: 0x11223344 and 0x55667788
    // shifted by 8 bits give 0x44556677. The BYTE form counts its shift in bytes, so 1 gives the
    // same result.
    case Opcode::V_ALIGNBIT_B32:
        return V_ALIGNBIT_B32(inst);
    case Opcode::V_ALIGNBYTE_B32:
        return V_ALIGNBYTE_B32(inst);
    // Adds the unsigned distance of two operands to the third: 3, 5 and 10 give 12.
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);
    case Opcode::V_FMA_F64:
        return V_FMA_F64(inst);
    case Opcode::V_ADD_F64:
        return V_ADD_F64(inst);
    case Opcode::V_MUL_F64:
        return V_MUL_F64(inst);
    case Opcode::V_MAX_F64:
        return V_MAX_F64(inst);
    case Opcode::V_MIN3_F32:
        return V_MIN3_F32(inst);
    case Opcode::V_MAX3_F32:
        return V_MAX3_F32(inst);
    case Opcode::V_MED3_F32:
        return V_MED3_F32(inst);
    case Opcode::V_MIN3_I32:
        return V_MIN3_U32(true, inst);
    case Opcode::V_MIN3_U32:
        return V_MIN3_U32(false, inst);
    case Opcode::V_MAX3_I32:
        return V_MAX3_U32(true, inst);
    case Opcode::V_MAX3_U32:
        return V_MAX3_U32(false, inst);
    // Signedness changes which value is the middle one: 0xFFFFFFFF, 0 and 1 have the median 0 when
    // signed and 1 when unsigned.
    case Opcode::V_MED3_I32:
        return V_MED3_U32(true, inst);
    case Opcode::V_MED3_U32:
        return V_MED3_U32(false, inst);
    case Opcode::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);
    case Opcode::V_LSHL_B64:
        return V_LSHL_B64(inst);
    case Opcode::V_LSHR_B64:
        return V_LSHR_B64(inst);
    case Opcode::V_ASHR_I64:
        return V_ASHR_I64(inst);
    // One handler serves both, since the low 32 bits of a product don't depend on sign: 0xFFFFFFFF
    // * 2 ends in 0xFFFFFFFE either way. The high half does: it is 1 unsigned and 0xFFFFFFFF
    // signed, hence the flag on V_MUL_HI_U32.
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
        return V_MUL_LO_U32(inst);
    case Opcode::V_MUL_HI_U32:
        return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32:
        return V_MUL_HI_U32(true, inst);
    // The packed operations share a handler per element type, and the opcode goes along so that it
    // can pick the operation. A packed opcode added here must be known there too.
    case Opcode::V_PK_MUL_LO_U16:
    case Opcode::V_PK_ADD_I16:
    case Opcode::V_PK_SUB_I16:
    case Opcode::V_PK_LSHLREV_B16:
    case Opcode::V_PK_LSHRREV_B16:
    case Opcode::V_PK_MAD_U16:
    case Opcode::V_PK_ADD_U16:
    case Opcode::V_PK_SUB_U16:
    case Opcode::V_PK_MAX_U16:
    case Opcode::V_PK_MIN_U16:
        return V_PK_U16(inst, inst.opcode);
    case Opcode::V_PK_FMA_F16:
    case Opcode::V_PK_ADD_F16:
    case Opcode::V_PK_MUL_F16:
    case Opcode::V_PK_MIN_F16:
    case Opcode::V_PK_MAX_F16:
        return V_PK_F16(inst, inst.opcode);
    case Opcode::V_MAD_MIX_F32:
        return V_MAD_MIX_F32(inst);
    // LO and HI write a 16-bit result to the lower or upper half of the destination, unlike
    // V_MAD_MIX_F32, which fills the whole register.
    case Opcode::V_MAD_MIXLO_F16:
        return V_MAD_MIXLO_F16(inst);
    case Opcode::V_MAD_MIXHI_F16:
        return V_MAD_MIXHI_F16(inst);
    // For float compares the first flag is `ordered` and the second `is_cmpx`. A constant false
    // still needs its handler, because the guest may read the mask it writes.
    case Opcode::V_CMP_F_F32:
        return V_CMP_F32(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, false, inst);
    // The condition is itself the NaN test, true when either operand is NaN.
    case Opcode::V_CMP_U_F32:
        return V_CMP_F32(ConditionOp::U, true, false, inst);
    // Not-greater-or-equal becomes less-than with `ordered` false: 1 against 2 is true, 2 against
    // 2 false, and NaN against anything true. Passing true here would lose the NaN case.
    case Opcode::V_CMP_NGE_F32:
        return V_CMP_F32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, false, inst);
    // Same condition as V_CMP_LG_F32, apart from NaN: NaN against NaN is false for LG and true for
    // NEQ.
    case Opcode::V_CMP_NEQ_F32:
        return V_CMP_F32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMP_F_F64:
        return V_CMP_F64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F64:
        return V_CMP_F64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F64:
        return V_CMP_F64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F64:
        return V_CMP_F64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F64:
        return V_CMP_F64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F64:
        return V_CMP_F64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F64:
        return V_CMP_F64(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_U_F64:
        return V_CMP_F64(ConditionOp::U, true, false, inst);
    case Opcode::V_CMP_NGE_F64:
        return V_CMP_F64(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F64:
        return V_CMP_F64(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F64:
        return V_CMP_F64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F64:
        return V_CMP_F64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F64:
        return V_CMP_F64(ConditionOp::GE, false, false, inst);
    // The CMPX forms differ from the CMP ones only in the last flag: their result also becomes
    // EXEC, so it decides which lanes run the instructions that follow.
    case Opcode::V_CMPX_F_F32:
        return V_CMP_F32(ConditionOp::F, true, true, inst);
    case Opcode::V_CMPX_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMPX_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, true, inst);
    case Opcode::V_CMPX_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMPX_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMPX_TRU_F32:
        return V_CMP_F32(ConditionOp::TRU, true, true, inst);
    case Opcode::V_CMPX_NGE_F32:
        return V_CMP_F32(ConditionOp::LT, false, true, inst);
    // Not-less-or-greater is equal or unordered, so EQ with `ordered` false.
    case Opcode::V_CMPX_NLG_F32:
        return V_CMP_F32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMPX_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMPX_NEQ_F32:
        return V_CMP_F32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMPX_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, true, inst);
    // From here the first flag means `is_signed`, not `ordered`; both are plain bools, so the
    // compiler won't notice a mix-up. 0xFFFFFFFF < 1 is true when signed and false when unsigned.
    case Opcode::V_CMP_LT_I32:
        return V_CMP_U32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMPX_LT_I32:
        return V_CMP_U32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMP_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMPX_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMP_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMPX_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMP_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMPX_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, true, inst);
    // Integers have no NaN, so NE maps straight to LG. U must not be passed for integers:
    // IntegerCondition has no case for it.
    case Opcode::V_CMP_NE_I32:
        return V_CMP_U32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMPX_NE_I32:
        return V_CMP_U32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMP_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMPX_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMP_F_U32:
        return V_CMP_U32(ConditionOp::F, false, false, inst);
    case Opcode::V_CMPX_F_U32:
        return V_CMP_U32(ConditionOp::F, false, true, inst);
    case Opcode::V_CMP_LT_U32:
        return V_CMP_U32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMPX_LT_U32:
        return V_CMP_U32(ConditionOp::LT, false, true, inst);
    case Opcode::V_CMP_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMPX_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMP_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMPX_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMP_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMPX_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMP_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMPX_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMP_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMPX_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, true, inst);
    // T is the always-true compare, TRU in ConditionOp.
    case Opcode::V_CMP_T_U32:
        return V_CMP_U32(ConditionOp::TRU, false, false, inst);
    case Opcode::V_CMPX_T_U32:
        return V_CMP_U32(ConditionOp::TRU, false, true, inst);
    case Opcode::V_CMP_F_I64:
        return V_CMP_U64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_I64:
        return V_CMP_U64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I64:
        return V_CMP_U64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_I64:
        return V_CMP_U64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_NE_I64:
        return V_CMP_U64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_I64:
        return V_CMP_U64(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_T_I64:
        return V_CMP_U64(ConditionOp::TRU, true, false, inst);
    case Opcode::V_CMPX_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMP_LT_U64:
        return V_CMP_U64(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return V_CMP_U64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMPX_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, true, inst);
    // A class test checks a value against a mask of float categories such as NaN, infinity or
    // zero, which no ConditionOp can express. Here the first flag is `is_f64`.
    case Opcode::V_CMP_CLASS_F32:
        return V_CMP_CLASS(false, false, inst);
    case Opcode::V_CMPX_CLASS_F32:
        return V_CMP_CLASS(false, true, inst);
    case Opcode::V_CMP_CLASS_F64:
        return V_CMP_CLASS(true, false, inst);
    case Opcode::V_CMPX_CLASS_F64:
        return V_CMP_CLASS(true, true, inst);
    // Unlike Refuse, this call returns, so translation goes on without a result for this
    // instruction. The caller has to look at MissingOpcode before using the program.
    default:
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
