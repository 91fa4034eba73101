// Computes double-precision arithmetic in single precision on devices without 64-bit floats.

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::IREmitter;
using IR::Opcode;
using IR::U1;
using IR::U32;

std::optional<Opcode> NarrowOpcode(Opcode op) {
    switch (op) {
#define NARROW(name)                                                                           \
    case Opcode::name##64:                                                                     \
        return Opcode::name##32;
        NARROW(FPAbs)
        NARROW(FPAdd)
        NARROW(FPFma)
        NARROW(FPMax)
        NARROW(FPMin)
        NARROW(FPMul)
        NARROW(FPDiv)
        NARROW(FPNeg)
        NARROW(FPRecip)
        NARROW(FPRecipSqrt)
        NARROW(FPSaturate)
        NARROW(FPClamp)
        NARROW(FPRoundEven)
        NARROW(FPFloor)
        NARROW(FPCeil)
        NARROW(FPTrunc)
        NARROW(FPFract)
        NARROW(FPFrexpSig)
        NARROW(FPFrexpExp)
        NARROW(FPOrdEqual)
        NARROW(FPUnordEqual)
        NARROW(FPOrdNotEqual)
        NARROW(FPUnordNotEqual)
        NARROW(FPOrdLessThan)
        NARROW(FPUnordLessThan)
        NARROW(FPOrdGreaterThan)
        NARROW(FPUnordGreaterThan)
        NARROW(FPOrdLessThanEqual)
        NARROW(FPUnordLessThanEqual)
        NARROW(FPOrdGreaterThanEqual)
        NARROW(FPUnordGreaterThanEqual)
        NARROW(FPIsNan)
        NARROW(FPIsInf)
#undef NARROW
    case Opcode::ConvertS32F64:
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        return std::nullopt;
    }
}

U32 Sel(IREmitter& ir, const U1& cond, const U32& a, const U32& b) {
    return U32{ir.Select(cond, a, b)};
}

// Round to nearest even: rounds up when the dropped part is above half, or exactly half with
// an odd result.
U1 RoundUp(IREmitter& ir, const U32& result, const U1& above_half, const U1& exactly_half) {
    const U1 odd = ir.INotEqual(ir.BitwiseAnd(result, ir.Imm32(1u)), ir.Imm32(0u));
    return ir.LogicalOr(above_half, ir.LogicalAnd(exactly_half, odd));
}

// The float nearest to the double (lo, hi), as a conversion gives it: rounded to nearest even,
// overflowing to infinity and underflowing through denormals to zero.
U32 NarrowDoubleBits(IREmitter& ir, const U32& lo, const U32& hi) {
    const U32 sign = ir.BitwiseAnd(hi, ir.Imm32(0x80000000u));
    const U32 exp = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    const U32 mant_hi = ir.BitwiseAnd(hi, ir.Imm32(0xFFFFFu));
    // The 23 kept mantissa bits and the 29 dropped ones.
    const U32 mant = ir.BitwiseOr(U32{ir.ShiftLeftLogical(mant_hi, ir.Imm32(3u))},
                                  U32{ir.ShiftRightLogical(lo, ir.Imm32(29u))});
    const U32 dropped = ir.BitwiseAnd(lo, ir.Imm32(0x1FFFFFFFu));
    const U32 half = ir.Imm32(0x10000000u);

    // Normal floats: biased exponent e - 896 in 1..254; a carry out of the mantissa moves into
    // the exponent and, at the top, into infinity.
    const U32 normal_exp = ir.ISub(exp, ir.Imm32(896u));
    const U32 normal_bits =
        ir.BitwiseOr(U32{ir.ShiftLeftLogical(normal_exp, ir.Imm32(23u))}, mant);
    const U1 normal_up = RoundUp(ir, normal_bits, ir.IGreaterThan(dropped, half, false),
                                 ir.IEqual(dropped, half));
    const U32 normal = ir.IAdd(normal_bits, Sel(ir, normal_up, ir.Imm32(1u), ir.Imm32(0u)));

    // Denormal floats: the mantissa with its leading one, shifted right by 897 - e (1 to 24).
    const U32 shift = ir.ISub(ir.Imm32(897u), exp);
    const U32 full = ir.BitwiseOr(mant, ir.Imm32(0x800000u));
    const U32 den_bits = U32{ir.ShiftRightLogical(full, shift)};
    const U32 rem = ir.BitwiseAnd(full, ir.ISub(U32{ir.ShiftLeftLogical(ir.Imm32(1u), shift)},
                                                ir.Imm32(1u)));
    const U32 den_half = U32{ir.ShiftLeftLogical(ir.Imm32(1u), ir.ISub(shift, ir.Imm32(1u)))};
    const U1 dropped_zero = ir.IEqual(dropped, ir.Imm32(0u));
    const U1 rem_half = ir.IEqual(rem, den_half);
    const U1 den_above = ir.LogicalOr(ir.IGreaterThan(rem, den_half, false),
                                      ir.LogicalAnd(rem_half, ir.LogicalNot(dropped_zero)));
    const U1 den_up = RoundUp(ir, den_bits, den_above, ir.LogicalAnd(rem_half, dropped_zero));
    const U32 denormal = ir.IAdd(den_bits, Sel(ir, den_up, ir.Imm32(1u), ir.Imm32(0u)));

    // Infinity and NaN keep the upper mantissa; a NaN whose upper bits are clear stays a NaN.
    const U1 any_mant = ir.INotEqual(ir.BitwiseOr(mant_hi, lo), ir.Imm32(0u));
    const U1 keep_quiet = ir.LogicalAnd(any_mant, ir.IEqual(mant, ir.Imm32(0u)));
    const U32 special = ir.BitwiseOr(ir.BitwiseOr(ir.Imm32(0x7F800000u), mant),
                                     Sel(ir, keep_quiet, ir.Imm32(0x400000u), ir.Imm32(0u)));

    U32 magnitude = Sel(ir, ir.IGreaterThanEqual(exp, ir.Imm32(1151u), false),
                        ir.Imm32(0x7F800000u), normal);
    magnitude = Sel(ir, ir.ILessThanEqual(exp, ir.Imm32(896u), false), denormal, magnitude);
    magnitude = Sel(ir, ir.ILessThan(exp, ir.Imm32(873u), false), ir.Imm32(0u), magnitude);
    magnitude = Sel(ir, ir.IEqual(exp, ir.Imm32(2047u)), special, magnitude);
    return ir.BitwiseOr(sign, magnitude);
}

} // Anonymous namespace

// The double with the same value as the float, as its two dwords (low first). Float denormals
// become normal doubles.
IR::Value F32ToPackedF64(IREmitter& ir, const IR::Value& value) {
    const U32 bits = ir.BitCast<U32>(IR::F32{value});
    const U32 sign = ir.BitwiseAnd(bits, ir.Imm32(0x80000000u));
    const U32 exp = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U32 mant = ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu));

    const U32 normal_exp = Sel(ir, ir.IEqual(exp, ir.Imm32(255u)), ir.Imm32(2047u),
                               ir.IAdd(exp, ir.Imm32(896u)));
    const U32 normal_hi = ir.BitwiseOr(U32{ir.ShiftLeftLogical(normal_exp, ir.Imm32(20u))},
                                       U32{ir.ShiftRightLogical(mant, ir.Imm32(3u))});
    const U32 normal_lo = U32{ir.ShiftLeftLogical(ir.BitwiseAnd(mant, ir.Imm32(7u)), ir.Imm32(29u))};

    // A denormal m * 2^-149 with its top bit at p is 2^(p - 149) * (m / 2^p).
    const U32 top = ir.FindUMsb(mant);
    const U32 den_exp = ir.IAdd(top, ir.Imm32(874u));
    // The 52-bit fraction is m << (52 - p) without the leading one; 52 - p is 30 to 52.
    const U32 frac_shift = ir.ISub(ir.Imm32(52u), top);
    const U1 wide = ir.IGreaterThanEqual(frac_shift, ir.Imm32(32u), false);
    const U32 frac_hi = Sel(ir, wide, U32{ir.ShiftLeftLogical(mant, ir.ISub(frac_shift, ir.Imm32(32u)))},
                            U32{ir.ShiftRightLogical(mant, ir.ISub(ir.Imm32(32u), frac_shift))});
    const U32 frac_lo = Sel(ir, wide, ir.Imm32(0u), U32{ir.ShiftLeftLogical(mant, frac_shift)});
    const U32 den_hi = ir.BitwiseOr(U32{ir.ShiftLeftLogical(den_exp, ir.Imm32(20u))},
                                    ir.BitwiseAnd(frac_hi, ir.Imm32(0xFFFFFu)));

    const U1 is_zero_exp = ir.IEqual(exp, ir.Imm32(0u));
    const U1 is_zero = ir.LogicalAnd(is_zero_exp, ir.IEqual(mant, ir.Imm32(0u)));
    const U1 is_denormal = ir.LogicalAnd(is_zero_exp, ir.LogicalNot(is_zero));
    U32 hi = Sel(ir, is_denormal, den_hi, normal_hi);
    U32 lo = Sel(ir, is_denormal, frac_lo, normal_lo);
    hi = Sel(ir, is_zero, ir.Imm32(0u), hi);
    lo = Sel(ir, is_zero, ir.Imm32(0u), lo);
    return ir.CompositeConstruct(lo, ir.BitwiseOr(sign, hi));
}

// A double constant becomes the float nearest to it; other values keep their type.
IR::Value Narrow(const IR::Value& value) {
    if (value.IsImmediate() && value.Type() == IR::Type::F64) {
        return IR::Value{static_cast<f32>(value.F64())};
    }
    return value;
}

void LowerFp64ToFp32(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (const auto narrow = NarrowOpcode(op)) {
                inst.ReplaceOpcode(*narrow);
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    inst.SetArg(i, Narrow(inst.Arg(i)));
                }
                continue;
            }
            switch (op) {
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32:
                inst.ReplaceUsesWith(Narrow(inst.Arg(0)));
                break;
            case Opcode::PackDouble2x32: {
                IREmitter ir{inst};
                const IR::Value pair = inst.Arg(0);
                const U32 lo = U32{ir.CompositeExtract(pair, 0)};
                const U32 hi = U32{ir.CompositeExtract(pair, 1)};
                inst.ReplaceUsesWith(ir.BitCast<IR::F32>(NarrowDoubleBits(ir, lo, hi)));
                break;
            }
            case Opcode::UnpackDouble2x32: {
                IREmitter ir{inst};
                inst.ReplaceUsesWith(F32ToPackedF64(ir, inst.Arg(0)));
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
