/*
 * Turns three-source vector ALU instructions into IR: 24-bit and 64-bit multiply-add, bit-field
 * work, three-way minimum, maximum and median, cube-map coordinates, and packed or mixed 16-bit
 * arithmetic. A handler reads its operands from the instruction, emits IR through the translator's
 * emitter and writes the result to the first destination. Guest values are not known here, so a
 * choice that depends on them has to be an emitted Select, while plain C++ branches test what
 * translation already knows, such as the opcode, an immediate or the profile. The cube handlers
 * prepare one candidate per axis and leave the choice to SelectCubeResult.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// Just the low 24 bits of the two factors count, and is_signed decides whether bit 23 is extended
// upwards. A factor of 0x00FFFFFF is -1 in the signed form and 16777215 in the unsigned one. The
// third operand is a full 32-bit addend.
void Translator::V_MAD_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 a = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 b = ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.IMul(a, b), src2)});
}

// Offset and width are five-bit fields, constants included; a field past bit 31 ends there.
void Translator::V_BFE_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 offset{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 width{ir.BitwiseAnd(GetSrc(inst.src[2]), ir.Imm32(31u))};
    // The masked offset is at most 31, so the subtraction gives 1 to 32 and cannot wrap. Offset 28
    // with width 8 yields a count of 4, bits 28 to 31, and the signed form then extends from bit
    // 31.
    const IR::U32 count = ir.UMin(width, IR::U32{ir.ISub(ir.Imm32(32u), offset)});
    SetDst(inst.dst[0], ir.BitFieldExtract(src0, offset, count, is_signed));
}

// src0 is a mask applied bit by bit: a set bit takes src1, a clear bit takes src2. With a mask of
// 0x0000FF00, bits 8 to 15 come from src1 and the rest from src2.
void Translator::V_BFI_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.BitwiseAnd(src0, src1),
                                             ir.BitwiseAnd(ir.BitwiseNot(src0), src2))});
}

namespace {
// The low word of s0:s1 shifted right by n (0-31), without a shift by 32.
IR::U32 Align(IR::IREmitter& ir, const IR::U32& high, const IR::U32& low, const IR::U32& n) {
    // Splitting the left shift into 1 and 31 - n keeps both counts within 0 to 31. For n = 8 the
    // high word moves by 1 + 23 = 24 and supplies the top byte; for n = 0 it moves by 1 + 31,
    // which clears it and leaves low unchanged.
    const IR::U32 upper{ir.ShiftLeftLogical(ir.ShiftLeftLogical(high, ir.Imm32(1u)),
                                            IR::U32{ir.ISub(ir.Imm32(31u), n)})};
    return IR::U32{ir.BitwiseOr(ir.ShiftRightLogical(low, n), upper)};
}
} // namespace

void Translator::V_ALIGNBIT_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The mask keeps n in the 0 to 31 range that Align relies on.
    const IR::U32 n{ir.BitwiseAnd(GetSrc(inst.src[2]), ir.Imm32(31u))};
    SetDst(inst.dst[0], Align(ir, src0, src1, n));
}

void Translator::V_ALIGNBYTE_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The low two bits name a byte, and times eight they become a shift of 0, 8, 16 or 24, again
    // inside Align's range.
    const IR::U32 n{ir.ShiftLeftLogical(ir.BitwiseAnd(GetSrc(inst.src[2]), ir.Imm32(3u)),
                                        ir.Imm32(3u))};
    SetDst(inst.dst[0], Align(ir, src0, src1, n));
}

void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    IR::U32 diff;
    // The unsigned distance from zero is the other operand itself, so no arithmetic has to be
    // emitted. IsImmediate comes first so that U32() is asked just of operands known to be
    // immediates.
    if (src0.IsImmediate() && src0.U32() == 0) {
        diff = src1;
    } else if (src1.IsImmediate() && src1.U32() == 0) {
        diff = src0;
    } else {
        // Larger minus smaller, compared as unsigned, cannot wrap: 3 and 10 give 7 in either
        // order, where 3 - 10 would give 0xFFFFFFF9.
        diff = IR::U32{ir.ISub(ir.IMax(src0, src1, false), ir.IMin(src0, src1, false))};
    }
    SetDst(inst.dst[0], IR::U32{ir.IAdd(diff, src2)});
}

// The carry goes to the instruction's own scalar destination.
void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U64 src2{GetSrc64(inst.src[2])};
    // Both factors are widened first to keep the full product. Its largest value, (2^32 - 1)
    // squared, fits in 64 bits, so the addition below is the one step that can overflow.
    const IR::U64 product{ir.IMul(IR::U64{ir.UConvert(64, src0)}, IR::U64{ir.UConvert(64, src1)})};
    const IR::U64 result{ir.IAdd(product, src2)};
    SetDst64(inst.dst[0], result);
    // A wrapped unsigned sum is smaller than both of its addends. Product 2 plus
    // 0xFFFFFFFFFFFFFFFF gives 1, so the carry is set.
    SetCarryOut(inst, ir.LogicalOr(ir.ILessThan(result, product, false),
                                   ir.ILessThan(result, src2, false)));
}

// is_signed changes the order of the values: among 0xFFFFFFFF, 0 and 1 the signed minimum is
// 0xFFFFFFFF (-1) and the unsigned one is 0.
void Translator::V_MIN3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], ir.IMinTri(src0, src1, src2, is_signed));
}

void Translator::V_MAX3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], ir.IMaxTri(src0, src1, src2, is_signed));
}

void Translator::V_MED3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], ir.IMedTri(src0, src1, src2, is_signed));
}

// The float forms differ just in the IR operation they call, so they share one body.
#define TRI_F32(handler, op)                                                                   \
    void Translator::handler(const GcnInst& inst) {                                            \
        const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};                                      \
        const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};                                      \
        const IR::F32 src2{GetSrc<IR::F32>(inst.src[2])};                                      \
        SetDst(inst.dst[0], ir.op(src0, src1, src2));                                          \
    }
TRI_F32(V_MIN3_F32, FPMinTri)
TRI_F32(V_MAX3_F32, FPMaxTri)
#undef TRI_F32

// With a NaN among the operands the median is their minimum.
void Translator::V_MED3_F32(const GcnInst& inst) {
    const IR::F32 src0{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 src1{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 src2{GetSrc<IR::F32>(inst.src[2])};
    const IR::U1 nan = ir.LogicalOr(ir.LogicalOr(ir.FPIsNan(src0), ir.FPIsNan(src1)),
                                    ir.FPIsNan(src2));
    const IR::F32 median = ir.FPMedTri(src0, src1, src2);
    // Whether an operand is NaN is known only when the shader runs, so both results are emitted
    // and Select chooses between them.
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, ir.FPMinTri(src0, src1, src2), median)});
}

// Returns the candidate of the axis with the largest magnitude; ties go to z first, then y.
// Comparing y with x alone is enough, because once z has lost, |y| >= |x| implies that |y| also
// exceeds |z|. The vector (1, 1, 1) takes z_res and (-3, 3, 1) takes y_res.
IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                     const IR::F32& x_res, const IR::F32& y_res,
                                     const IR::F32& z_res) {
    const IR::F32 abs_x{ir.FPAbs(x)};
    const IR::F32 abs_y{ir.FPAbs(y)};
    const IR::F32 abs_z{ir.FPAbs(z)};
    const IR::U1 z_major =
        ir.LogicalAnd(ir.FPGreaterThanEqual(abs_z, abs_x), ir.FPGreaterThanEqual(abs_z, abs_y));
    const IR::U1 y_major = ir.FPGreaterThanEqual(abs_y, abs_x);
    return IR::F32{ir.Select(z_major, z_res, ir.Select(y_major, y_res, x_res))};
}

namespace {
struct Coords {
    IR::F32 x, y, z;
};
Coords ReadCoords(Translator& t, const GcnInst& inst) {
    const IR::F32 x{t.GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 y{t.GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 z{t.GetSrc<IR::F32>(inst.src[2])};
    return {x, y, z};
}
// The comparison is strict, so 0.0 and -0.0 both take the otherwise value.
IR::F32 Pick(IR::IREmitter& ir, const IR::F32& value, const IR::F32& if_negative,
             const IR::F32& otherwise) {
    return IR::F32{ir.Select(ir.FPLessThan(value, ir.Imm32(0.0f)), if_negative, otherwise)};
}
} // namespace

// Faces are numbered in pairs by major axis, x, y, then z, with the odd number for the negative
// direction. For (0.2, -0.9, 0.5) the major axis is y and it is negative, so the result is 3.0, a
// float. If the profile supports the AMD shader extension, a single CubeFaceIndex replaces the
// selects.
void Translator::V_CUBEID_F32(const GcnInst& inst) {
    const auto [x, y, z] = ReadCoords(*this, inst);
    if (profile.supports_amd_gcn_shader) {
        return SetDst(inst.dst[0], ir.CubeFaceIndex(ir.CompositeConstruct(x, y, z)));
    }
    const IR::F32 x_face = Pick(ir, x, ir.Imm32(1.0f), ir.Imm32(0.0f));
    const IR::F32 y_face = Pick(ir, y, ir.Imm32(3.0f), ir.Imm32(2.0f));
    const IR::F32 z_face = Pick(ir, z, ir.Imm32(5.0f), ir.Imm32(4.0f));
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_face, y_face, z_face));
}

// The s coordinate before division by the major axis: on the x faces it is z with the sign
// opposite to x, on the y faces x unchanged, and on the z faces x with its sign flipped when z is
// negative. The vector (0.2, -0.9, 0.5) gives 0.2.
void Translator::V_CUBESC_F32(const GcnInst& inst) {
    const auto [x, y, z] = ReadCoords(*this, inst);
    const IR::F32 x_res = Pick(ir, x, z, IR::F32{ir.FPNeg(z)});
    const IR::F32 z_res = Pick(ir, z, IR::F32{ir.FPNeg(x)}, x);
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, x, z_res));
}

// The t coordinate before division: -y on the x and z faces whatever their direction, and on the y
// faces z, negated when y is negative. The vector (0.2, -0.9, 0.5) gives -0.5.
void Translator::V_CUBETC_F32(const GcnInst& inst) {
    const auto [x, y, z] = ReadCoords(*this, inst);
    const IR::F32 neg_y{ir.FPNeg(y)};
    const IR::F32 y_res = Pick(ir, y, IR::F32{ir.FPNeg(z)}, z);
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, neg_y, y_res, neg_y));
}

// Twice the major coordinate with its sign kept, so (0.2, -0.9, 0.5) gives -1.8. Dividing s and t
// by its magnitude puts them between -0.5 and 0.5.
void Translator::V_CUBEMA_F32(const GcnInst& inst) {
    const auto [x, y, z] = ReadCoords(*this, inst);
    const IR::F32 two = ir.Imm32(2.0f);
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, IR::F32{ir.FPMul(x, two)},
                                         IR::F32{ir.FPMul(y, two)}, IR::F32{ir.FPMul(z, two)}));
}

// Packed 16-bit integer operations; the low halves are computed before the high ones.
void Translator::V_PK_U16(const GcnInst& inst, Opcode opcode) {
    const bool is_signed = opcode == Opcode::V_PK_ADD_I16 || opcode == Opcode::V_PK_SUB_I16;
    const bool three = opcode == Opcode::V_PK_MAD_U16;
    // Signedness is a template argument, so the flag has to choose between two instantiations; the
    // write at the end uses the same flag.
    const auto read = [&](const InstOperand& operand) {
        return is_signed ? GetSrcPk<IR::U32, true>(operand) : GetSrcPk<IR::U32, false>(operand);
    };
    const auto a = read(inst.src[0]);
    const auto b = read(inst.src[1]);
    // Without a third operand c holds empty IR values, so half may use z in the V_PK_MAD_U16 case
    // alone.
    const auto c = three ? read(inst.src[2]) : std::pair<IR::U32, IR::U32>{};
    const auto half = [&](const IR::U32& x, const IR::U32& y, const IR::U32& z) -> IR::U32 {
        switch (opcode) {
        case Opcode::V_PK_MUL_LO_U16:
            return IR::U32{ir.IMul(x, y)};
        case Opcode::V_PK_ADD_I16:
        case Opcode::V_PK_ADD_U16:
            return IR::U32{ir.IAdd(x, y)};
        case Opcode::V_PK_SUB_I16:
        case Opcode::V_PK_SUB_U16:
            return IR::U32{ir.ISub(x, y)};
        case Opcode::V_PK_MAD_U16:
            return IR::U32{ir.IAdd(ir.IMul(x, y), z)};
        case Opcode::V_PK_MAX_U16:
            return ir.UMax(x, y);
        case Opcode::V_PK_MIN_U16:
            return ir.UMin(x, y);
        // The shift count is the low four bits of the first operand's half.
        case Opcode::V_PK_LSHLREV_B16:
            return IR::U32{ir.ShiftLeftLogical(y, IR::U32{ir.BitwiseAnd(x, ir.Imm32(15u))})};
        case Opcode::V_PK_LSHRREV_B16:
            return IR::U32{ir.ShiftRightLogical(y, IR::U32{ir.BitwiseAnd(x, ir.Imm32(15u))})};
        default:
            UNREACHABLE();
        }
    };
    const IR::U32 low = half(a.first, b.first, c.first);
    const IR::U32 high = half(a.second, b.second, c.second);
    if (is_signed) {
        SetDstPk<IR::U32, true>(inst.dst[0], {low, high});
    } else {
        SetDstPk<IR::U32, false>(inst.dst[0], {low, high});
    }
}

// Follows the scheme of V_PK_U16 with the halves handled as F32. The third operand is read for
// V_PK_FMA_F16 alone, and an opcode without a case ends in UNREACHABLE, so routing a new one here
// also means adding its case.
void Translator::V_PK_F16(const GcnInst& inst, Opcode opcode) {
    const bool three = opcode == Opcode::V_PK_FMA_F16;
    const auto a = GetSrcPk<IR::F32, false>(inst.src[0]);
    const auto b = GetSrcPk<IR::F32, false>(inst.src[1]);
    const auto c = three ? GetSrcPk<IR::F32, false>(inst.src[2]) : std::pair<IR::F32, IR::F32>{};
    const auto half = [&](const IR::F32& x, const IR::F32& y, const IR::F32& z) -> IR::F32 {
        switch (opcode) {
        case Opcode::V_PK_ADD_F16:
            return IR::F32{ir.FPAdd(x, y)};
        case Opcode::V_PK_MUL_F16:
            return IR::F32{ir.FPMul(x, y)};
        case Opcode::V_PK_MIN_F16:
            return IR::F32{ir.FPMin(x, y)};
        case Opcode::V_PK_MAX_F16:
            return IR::F32{ir.FPMax(x, y)};
        case Opcode::V_PK_FMA_F16:
            return IR::F32{ir.FPFma(x, y, z)};
        default:
            UNREACHABLE();
        }
    };
    const IR::F32 low = half(a.first, b.first, c.first);
    const IR::F32 high = half(a.second, b.second, c.second);
    SetDstPk<IR::F32, false>(inst.dst[0], {low, high});
}

namespace {
// The product and the sum are separate operations here, unlike the fused FPFma of V_PK_FMA_F16.
IR::F32 MixMad(Translator& t, const GcnInst& inst) {
    const IR::F32 src0 = t.GetSrcMix(inst.src[0]);
    const IR::F32 src1 = t.GetSrcMix(inst.src[1]);
    const IR::F32 src2 = t.GetSrcMix(inst.src[2]);
    return IR::F32{t.ir.FPAdd(t.ir.FPMul(src0, src1), src2)};
}
} // namespace

void Translator::V_MAD_MIX_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], MixMad(*this, inst));
}

void Translator::V_MAD_MIXLO_F16(const GcnInst& inst) {
    const IR::F32 result = MixMad(*this, inst);
    const IR::U16 half = ir.BitCast<IR::U16>(IR::F16{ir.FPConvert(16, result)});
    // Half of the register must survive, so its current value is read and merged. An old value of
    // 0xAAAABBBB with a result of 1.0, which is 0x3C00 as a half float, becomes 0xAAAA3C00.
    const IR::U32 old{GetSrc(inst.dst[0])};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, IR::U32{ir.UConvert(32, half)},
                                                  ir.Imm32(0u), ir.Imm32(16u))});
}

void Translator::V_MAD_MIXHI_F16(const GcnInst& inst) {
    const IR::F32 result = MixMad(*this, inst);
    const IR::U16 half = ir.BitCast<IR::U16>(IR::F16{ir.FPConvert(16, result)});
    const IR::U32 old{GetSrc(inst.dst[0])};
    // The insert starts at bit 16, so the low half is the one kept: 0xAAAABBBB with 1.0 becomes
    // 0x3C00BBBB.
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, IR::U32{ir.UConvert(32, half)},
                                                  ir.Imm32(16u), ir.Imm32(16u))});
}

} // namespace Shader::Gcn
