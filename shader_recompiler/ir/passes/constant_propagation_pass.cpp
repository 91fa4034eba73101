/*
 * Simplifies IR instructions whose operands are constants or undo one another. The pass walks the
 * blocks and hands each instruction to a switch on its opcode, which either evaluates it on the
 * host, rewrites its operands into a simpler form, or redirects its uses to an existing value.
 * Typed lambdas describe most evaluations, and their parameter types decide how the immediates are
 * read. Folded instructions are left in their block without uses, so a later dead code pass is
 * needed to drop them. Folds that need a new vector emit it just before the instruction being
 * replaced.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <tuple>
#include <type_traits>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Reads an immediate as the host type T. Signed types reinterpret the unsigned bits, as the IR
// immediates are read through U32 and U64 here; 0xFFFFFFFF read as s32 is -1. The value must be an
// immediate of the matching width.
template <typename T>
T Arg(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.U1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.U32();
    } else if constexpr (std::is_same_v<T, s32>) {
        return static_cast<s32>(value.U32());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.F32();
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.U64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.U64());
    } else {
        // The condition depends on T, so it fires when an unsupported type is instantiated and not
        // when the template is parsed.
        static_assert(!sizeof(T), "Unsupported argument type");
    }
}

// The reverse of Arg: signed results go back to their unsigned bit pattern, so s32 -1 is stored as
// 0xFFFFFFFF. A bool result, as the comparisons give, becomes a U1 immediate.
template <typename T>
Value ImmOf(T value) {
    if constexpr (std::is_same_v<T, s32>) {
        return Value{static_cast<u32>(value)};
    } else if constexpr (std::is_same_v<T, s64>) {
        return Value{static_cast<u64>(value)};
    } else {
        return Value{value};
    }
}

// Recovers a lambda's parameter types from its call operator. The match needs a single const
// operator(), so generic and mutable lambdas do not work with the folding helpers.
template <typename F>
struct LambdaTraits : LambdaTraits<decltype(&F::operator())> {};

template <typename C, typename R, typename... A>
struct LambdaTraits<R (C::*)(A...) const> {
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <typename Func, size_t... I>
auto CallWithArgs(const Func& func, const Inst& inst, std::index_sequence<I...>) {
    using Args = typename LambdaTraits<Func>::Args;
    return func(Arg<std::tuple_element_t<I, Args>>(inst.Arg(I))...);
}

// Evaluates the instruction on the host if it has constant operands throughout, and otherwise
// leaves it untouched and returns false. The lambda's return type sets the type of the new
// immediate, so it has to agree with the opcode's result type.
template <typename Func>
bool FoldWhenAllImmediates(Inst& inst, const Func& func) {
    if (!inst.AreAllArgsImmediates()) {
        return false;
    }
    using Args = typename LambdaTraits<Func>::Args;
    const auto result =
        CallWithArgs(func, inst, std::make_index_sequence<std::tuple_size_v<Args>>{});
    inst.ReplaceUsesWith(ImmOf(result));
    return true;
}

// Folds an operation that is both commutative and associative. Two constants are evaluated. With
// one constant, a nested instruction of the same opcode is merged, so 3 + (x + 5) and (x + 5) + 3
// both become x + 8. Regrouping is exact for wrapping u32 arithmetic and for booleans, but would
// change results for floating point, so op must not be a float operation.
template <typename T>
void FoldCommutative(Inst& inst, T (*op)(T, T)) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    const bool lhs_imm = lhs.IsImmediate();
    const bool rhs_imm = rhs.IsImmediate();
    if (lhs_imm && rhs_imm) {
        inst.ReplaceUsesWith(ImmOf(op(Arg<T>(lhs), Arg<T>(rhs))));
        return;
    }
    if (lhs_imm && !rhs_imm) {
        Inst* const rhs_inst = rhs.Inst();
        if (rhs_inst->GetOpcode() == inst.GetOpcode() && rhs_inst->Arg(1).IsImmediate()) {
            // The nested instruction is bypassed, not edited, because it may have other users that
            // still need its value.
            inst.SetArg(0, rhs_inst->Arg(0));
            inst.SetArg(1, ImmOf(op(Arg<T>(lhs), Arg<T>(rhs_inst->Arg(1)))));
        } else {
            // A lone constant moves to argument 1. The nested match above and the identity checks
            // in the callers look for it there and nowhere else.
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    if (!lhs_imm && rhs_imm) {
        Inst* const lhs_inst = lhs.Inst();
        if (lhs_inst->GetOpcode() == inst.GetOpcode() && lhs_inst->Arg(1).IsImmediate()) {
            inst.SetArg(0, lhs_inst->Arg(0));
            inst.SetArg(1, ImmOf(op(Arg<T>(rhs), Arg<T>(lhs_inst->Arg(1)))));
        }
    }
}

void FoldAdd(Inst& inst) {
    FoldCommutative<u32>(inst, +[](u32 a, u32 b) { return a + b; });
    // FoldCommutative may already have replaced this instruction, so the opcode is tested again
    // before the operands are read. What remains to catch is x + 0, which can also arise from a
    // merge such as (x + 0xFFFFFFFF) + 1, where the constants wrap to 0.
    if (inst.GetOpcode() == Opcode::IAdd32 && inst.Arg(1).IsImmediate() &&
        inst.Arg(1).U32() == 0) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldMul(Inst& inst) {
    FoldCommutative<u32>(inst, +[](u32 a, u32 b) { return a * b; });
    if (inst.GetOpcode() != Opcode::IMul32 || !inst.Arg(1).IsImmediate()) {
        return;
    }
    // Multiplying by 1 passes the other operand through, while multiplying by 0 discards it. Both
    // checks rely on FoldCommutative having moved the constant to argument 1.
    const u32 rhs = inst.Arg(1).U32();
    if (rhs == 1) {
        inst.ReplaceUsesWith(inst.Arg(0));
    } else if (rhs == 0) {
        inst.ReplaceUsesWith(Value{0u});
    }
}

void FoldLogicalAnd(Inst& inst) {
    FoldCommutative<bool>(inst, +[](bool a, bool b) { return a && b; });
    if (inst.GetOpcode() == Opcode::LogicalAnd && inst.Arg(1).IsImmediate()) {
        // x && true is x, and x && false is false whatever x holds.
        if (inst.Arg(1).U1()) {
            inst.ReplaceUsesWith(inst.Arg(0));
        } else {
            inst.ReplaceUsesWith(Value{false});
        }
    }
}

void FoldLogicalOr(Inst& inst) {
    FoldCommutative<bool>(inst, +[](bool a, bool b) { return a || b; });
    if (inst.GetOpcode() == Opcode::LogicalOr && inst.Arg(1).IsImmediate()) {
        // The mirror image of the AND case: x || true is true, and x || false is x.
        if (inst.Arg(1).U1()) {
            inst.ReplaceUsesWith(Value{true});
        } else {
            inst.ReplaceUsesWith(inst.Arg(0));
        }
    }
}

void FoldLogicalNot(Inst& inst) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
        return;
    }
    Inst* const arg = value.Inst();
    // Two negations cancel, so the uses go straight to the inner operand.
    if (arg->GetOpcode() == Opcode::LogicalNot) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

// A constant condition is enough to pick a side; the two candidates may be any values. With an
// unknown condition, a boolean select between true and false is the condition itself.
void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    if (inst.GetOpcode() == Opcode::SelectU1 && inst.Arg(1) == Value{true} &&
        inst.Arg(2) == Value{false}) {
        inst.ReplaceUsesWith(cond);
    }
}

// f(g(x)) becomes x when g is the exact inverse of f.
bool FoldInverseFunc(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (!value.IsInst()) {
        return false;
    }
    Inst* const arg = value.Inst();
    if (arg->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg->Arg(0));
        return true;
    }
    return false;
}

// Handles both cast directions. A constant keeps its bits and changes type, so 1.0f becomes
// 0x3F800000 and back; a cast of the opposite cast yields the original value. An opcode other than
// BitCastU32F32 is taken to be the U32 to F32 direction.
void FoldBitCast(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        if (inst.GetOpcode() == Opcode::BitCastU32F32) {
            inst.ReplaceUsesWith(Value{std::bit_cast<u32>(value.F32())});
        } else {
            inst.ReplaceUsesWith(Value{std::bit_cast<f32>(value.U32())});
        }
        return;
    }
    FoldInverseFunc(inst, reverse);
}

// Splits a 64-bit constant into a vector with the low word first: 0x0000000200000001 gives (1, 2).
// Raw64 reads the bits without regard to type, as the operand can be an integer or a double. A
// non-constant operand can still cancel against the matching pack.
void FoldUnpack32x2(IR::Block& block, Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        const u64 bits = value.Raw64();
        // The emitter inserts before inst, so the new vector is defined ahead of the uses it takes
        // over.
        IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
        const Value pair = ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)),
                                                 ir.Imm32(static_cast<u32>(bits >> 32)));
        inst.ReplaceUsesWith(pair);
        return;
    }
    FoldInverseFunc(inst, reverse);
}

// Expands the low 16 bits as a half float without rounding, since a float can represent every half
// value. For example 0x3C00 has exponent 15 and mantissa 0, which gives exponent 127, or 1.0f.
f32 HalfToFloat(u32 half) {
    const u32 sign = (half & 0x8000u) << 16;
    const u32 exponent = (half >> 10) & 0x1F;
    const u32 mantissa = half & 0x3FF;
    // All exponent bits set means infinity or NaN; the shifted mantissa keeps the two apart.
    if (exponent == 0x1F) {
        return std::bit_cast<f32>(sign | 0x7F800000u | mantissa << 13);
    }
    // 112 is the difference between the float exponent bias of 127 and the half bias of 15. The
    // 10-bit mantissa moves up by 13 to fill the top of the 23-bit field.
    if (exponent != 0) {
        return std::bit_cast<f32>(sign | (exponent + 112) << 23 | mantissa << 13);
    }
    // Zero or a denormal: mantissa * 2^-24, exact in a float.
    const f32 magnitude = static_cast<f32>(mantissa) * 0x1p-24f;
    // The sign is joined as a bit so that 0x8000 stays negative zero.
    return std::bit_cast<f32>(sign | std::bit_cast<u32>(magnitude));
}

// An unpack of a constant word into floats becomes a constant vector: a driver need not fold
// it (one folds a half pair wrongly). NaN halves stay, so every folded component is a number.
void FoldUnpackFloats(IR::Block& block, Inst& inst) {
    const Value value = inst.Arg(0);
    if (!value.IsImmediate()) {
        return;
    }
    const u32 word = value.U32();
    std::array<f32, 4> parts{};
    size_t count = 2;
    switch (inst.GetOpcode()) {
    case Opcode::UnpackHalf2x16:
        for (size_t i = 0; i < 2; ++i) {
            parts[i] = HalfToFloat(word >> (16 * i) & 0xFFFF);
            // A NaN is the one value that differs from itself. Returning here leaves the whole
            // unpack in place, even if the other half is an ordinary number.
            if (parts[i] != parts[i]) {
                return;
            }
        }
        break;
    case Opcode::UnpackUnorm2x16:
        for (size_t i = 0; i < 2; ++i) {
            parts[i] = static_cast<f32>(word >> (16 * i) & 0xFFFF) / 65535.0f;
        }
        break;
    case Opcode::UnpackSnorm2x16:
        for (size_t i = 0; i < 2; ++i) {
            // The narrowing cast keeps the low 16 bits and makes them signed. The code 0x8000 is
            // -32768, and -32768 / 32767 falls just below -1, so the result is clamped to -1.0.
            const s16 code = static_cast<s16>(word >> (16 * i));
            parts[i] = std::max(static_cast<f32>(code) / 32767.0f, -1.0f);
        }
        break;
    case Opcode::UnpackUnorm4x8:
        count = 4;
        for (size_t i = 0; i < 4; ++i) {
            parts[i] = static_cast<f32>(word >> (8 * i) & 0xFF) / 255.0f;
        }
        break;
    case Opcode::UnpackSnorm4x8:
        count = 4;
        for (size_t i = 0; i < 4; ++i) {
            // The same rule for bytes: 0x81 is -127 and gives -1.0, and 0x80 is -128, which the
            // clamp also brings to -1.0.
            const s8 code = static_cast<s8>(word >> (8 * i));
            parts[i] = std::max(static_cast<f32>(code) / 127.0f, -1.0f);
        }
        break;
    default:
        return;
    }
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    std::array<Value, 4> imms;
    // count is 2 or 4, and only that many parts were filled; the span below passes the same number
    // on, which sets the vector's width.
    for (size_t i = 0; i < count; ++i) {
        imms[i] = Value{parts[i]};
    }
    inst.ReplaceUsesWith(ir.CompositeConstruct(std::span<const Value>{imms.data(), count}));
}

// The opcodes that belong to one vector type, so that a single extraction fold serves the
// different widths and element types.
struct CompositeShape {
    Opcode construct;
    Opcode insert;
    Opcode extract;
};

// Follows a chain of inserts back to the value last written at the index. Extracting component 1
// from insert(insert(v, a, 1), b, 0) skips the outer insert, which wrote component 0, and finds a.
// The search ends with nullopt at an instruction of another kind, since its components are
// unknown.
std::optional<Value> FoldCompositeExtractImpl(const Value& composite, const CompositeShape& shape,
                                              u32 index) {
    Value current = composite;
    while (current.IsInst()) {
        Inst* const inst = current.Inst();
        if (inst->GetOpcode() == shape.construct) {
            // An index beyond the constructed components has no operand to return, so the extract
            // is kept.
            if (index >= inst->NumArgs()) {
                return std::nullopt;
            }
            return inst->Arg(index);
        }
        if (inst->GetOpcode() != shape.insert) {
            return std::nullopt;
        }
        const Value insert_index = inst->Arg(2);
        // An insert at an unknown position might have overwritten the wanted component, so nothing
        // behind it can be relied on.
        if (!insert_index.IsImmediate()) {
            return std::nullopt;
        }
        if (insert_index.U32() == index) {
            return inst->Arg(1);
        }
        current = inst->Arg(0);
    }
    return std::nullopt;
}

void FoldCompositeExtract(Inst& inst, const CompositeShape& shape) {
    const Value composite = inst.Arg(0);
    const Value index = inst.Arg(1);
    if (!composite.IsInst() || !index.IsImmediate()) {
        return;
    }
    if (const auto found = FoldCompositeExtractImpl(composite, shape, index.U32())) {
        inst.ReplaceUsesWith(*found);
    }
}

// Rebuilding a vector from its own components in order gives the vector itself:
// construct(extract(v, 0), extract(v, 1)) becomes v. The extract opcode names the vector type, so
// taking two components out of a wider vector does not match. A swapped order or a second source
// vector also stops the fold.
void FoldCompositeConstruct(Inst& inst, Opcode extract) {
    Value source;
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        const Value arg = inst.Arg(i);
        if (!arg.IsInst() || arg.Inst()->GetOpcode() != extract) {
            return;
        }
        const Inst* const ext = arg.Inst();
        if (ext->Arg(1) != Value{static_cast<u32>(i)}) {
            return;
        }
        if (i == 0) {
            source = ext->Arg(0);
        } else if (ext->Arg(0) != source) {
            return;
        }
    }
    inst.ReplaceUsesWith(source);
}

// Testing a ballot of x for the current invocation gives back x. For a constant mask, all ones is
// true and zero is false for every invocation; other masks depend on which invocation asks, so
// they stay.
void FoldInverseBallot(Inst& inst) {
    const Value mask = inst.Arg(0);
    if (mask.IsInst()) {
        if (mask.Inst()->GetOpcode() == Opcode::Ballot) {
            inst.ReplaceUsesWith(mask.Inst()->Arg(0));
        }
        return;
    }
    if (mask.U64() == ~u64{0}) {
        inst.ReplaceUsesWith(Value{true});
    } else if (mask.U64() == 0) {
        inst.ReplaceUsesWith(Value{false});
    }
}

// A condition known to be true turns the instruction into an unconditional discard, and one known
// to be false removes its effect. The condition operand is cleared before the opcode changes, so
// the new form does not keep it.
void FoldDiscardCond(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (!cond.IsImmediate()) {
        return;
    }
    if (cond.U1()) {
        inst.ClearArgs();
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

u32 BitFieldUExtract(u32 base, u32 offset, u32 count) {
    // Tested before any shift, because the range check lets offset 32 with count 0 through and
    // shifting a u32 by 32 is undefined.
    if (count == 0) {
        return 0;
    }
    // A full-width field needs no mask, and building one would shift by 32.
    if (count >= 32) {
        return base >> offset;
    }
    return (base >> offset) & ((1u << count) - 1);
}

// Guest code can hand the extraction any 7-bit width; out-of-range fields are left to the
// backend rather than folded.
bool UExtractInRange(const Inst& inst) {
    // The sum is taken in 64 bits, as in u32 an offset of 0xFFFFFFFF plus a count of 1 would wrap
    // to 0 and pass.
    const u64 offset = inst.Arg(1).U32();
    const u64 count = inst.Arg(2).U32();
    return offset + count <= 32;
}

// Unlike the unsigned form this also needs a count of at least 1, because the sign extension
// shifts right by 32 - count.
bool SExtractInRange(const Inst& inst) {
    const u64 offset = inst.Arg(1).U32();
    const u64 count = inst.Arg(2).U32();
    return count >= 1 && offset + count <= 32;
}

// Replaces count bits of base, starting at offset, with the low bits of insert. With base 0xFF00,
// insert 0xAB, offset 4 and count 8 the mask is 0xFF0 and the result is 0xF000 | 0xAB0 = 0xFAB0. A
// count of 0 gives an empty mask and returns base.
template <typename T>
void FoldBitFieldInsert(Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    constexpr u32 bits = sizeof(T) * 8;
    const T base = Arg<T>(inst.Arg(0));
    const T insert = Arg<T>(inst.Arg(1));
    const u32 offset = inst.Arg(2).U32();
    const u32 count = inst.Arg(3).U32();
    // Both values must stay below the width of T, since the shifts that build the mask are
    // undefined otherwise.
    if (offset >= bits || count >= bits) {
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {}, {})", inst.GetOpcode(), base, insert,
                        offset, count);
    }
    // T{1} makes the shift as wide as the operand, which the 64-bit insert needs for counts above
    // 31.
    const T field_mask = ((T{1} << count) - 1) << offset;
    inst.ReplaceUsesWith(ImmOf<T>((base & ~field_mask) | ((insert << offset) & field_mask)));
}

// Dispatches on the opcode; one without a case is left as it is. The lambda's parameter types
// carry meaning here: they select signed or unsigned reading of the same bits, and 32 or 64 bits
// of width.
void ConstantPropagation(IR::Block& block, Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::IAdd32:
        return FoldAdd(inst);
    case Opcode::ISub32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a - b; });
        return;
    case Opcode::IMul32:
        return FoldMul(inst);
    case Opcode::UDiv32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) {
            ASSERT_MSG(b != 0, "Folding UDiv32 with divisor 0");
            return a / b;
        });
        return;
    case Opcode::UMod32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) {
            ASSERT_MSG(b != 0, "Folding UMod32 with modulo 0");
            return a % b;
        });
        return;
    case Opcode::ShiftLeftLogical32:
        // Only the low five bits of the amount count, so a shift by 33 acts as a shift by 1 and
        // the host shift stays defined.
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a << (b & 31); });
        return;
    case Opcode::ShiftRightLogical32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a >> (b & 31); });
        return;
    case Opcode::ShiftRightArithmetic32:
        // The signed operand makes the shift copy the sign bit: 0xFFFFFFF8 shifted by 1 gives
        // 0xFFFFFFFC.
        FoldWhenAllImmediates(inst, [](s32 a, u32 b) { return a >> (b & 31); });
        return;
    case Opcode::FPNeg32:
        FoldWhenAllImmediates(inst, [](f32 a) {
            // Flipping the sign bit negates zeros too and leaves a NaN's payload alone.
            return std::bit_cast<f32>(std::bit_cast<u32>(a) ^ 0x80000000u);
        });
        return;
    case Opcode::ConvertF32U32:
        FoldWhenAllImmediates(inst, [](u32 a) { return static_cast<f32>(a); });
        return;
    case Opcode::UMin32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return std::min(a, b); });
        return;
    case Opcode::UMax32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return std::max(a, b); });
        return;
    case Opcode::SLessThan32:
        // Signedness decides the answer: 0xFFFFFFFF is less than 1 here, as -1, but not in the
        // ULessThan32 case.
        FoldWhenAllImmediates(inst, [](s32 a, s32 b) { return a < b; });
        return;
    case Opcode::SLessThan64:
        FoldWhenAllImmediates(inst, [](s64 a, s64 b) { return a < b; });
        return;
    case Opcode::SLessThanEqual32:
        FoldWhenAllImmediates(inst, [](s32 a, s32 b) { return a <= b; });
        return;
    case Opcode::SLessThanEqual64:
        FoldWhenAllImmediates(inst, [](s64 a, s64 b) { return a <= b; });
        return;
    case Opcode::SGreaterThan32:
        FoldWhenAllImmediates(inst, [](s32 a, s32 b) { return a > b; });
        return;
    case Opcode::SGreaterThan64:
        FoldWhenAllImmediates(inst, [](s64 a, s64 b) { return a > b; });
        return;
    case Opcode::SGreaterThanEqual32:
        FoldWhenAllImmediates(inst, [](s32 a, s32 b) { return a >= b; });
        return;
    case Opcode::SGreaterThanEqual64:
        FoldWhenAllImmediates(inst, [](s64 a, s64 b) { return a >= b; });
        return;
    case Opcode::ULessThan32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a < b; });
        return;
    case Opcode::ULessThan64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a < b; });
        return;
    case Opcode::ULessThanEqual32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a <= b; });
        return;
    case Opcode::ULessThanEqual64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a <= b; });
        return;
    case Opcode::UGreaterThan32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a > b; });
        return;
    case Opcode::UGreaterThan64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a > b; });
        return;
    case Opcode::UGreaterThanEqual32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a >= b; });
        return;
    case Opcode::UGreaterThanEqual64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a >= b; });
        return;
    case Opcode::IEqual32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a == b; });
        return;
    case Opcode::IEqual64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a == b; });
        return;
    case Opcode::INotEqual32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a != b; });
        return;
    case Opcode::INotEqual64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a != b; });
        return;
    case Opcode::BitwiseAnd32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a & b; });
        return;
    case Opcode::BitwiseOr32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a | b; });
        return;
    case Opcode::BitwiseXor32:
        FoldWhenAllImmediates(inst, [](u32 a, u32 b) { return a ^ b; });
        return;
    case Opcode::BitwiseAnd64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a & b; });
        return;
    case Opcode::BitwiseOr64:
        FoldWhenAllImmediates(inst, [](u64 a, u64 b) { return a | b; });
        return;
    case Opcode::BitwiseNot32:
        FoldWhenAllImmediates(inst, [](u32 a) { return ~a; });
        return;
    case Opcode::BitReverse32:
        FoldWhenAllImmediates(inst, [](u32 a) {
            u32 result = 0;
            for (u32 i = 0; i < 32; ++i) {
                result |= ((a >> i) & 1u) << (31 - i);
            }
            return result;
        });
        return;
    case Opcode::BitCount32:
        FoldWhenAllImmediates(inst, [](u32 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::BitCount64:
        // The count of a 64-bit operand is still a 32-bit result, hence the cast to u32.
        FoldWhenAllImmediates(inst, [](u64 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::BitFieldUExtract:
        // Constant operands are confirmed first, because the range check reads them as immediates.
        if (inst.AreAllArgsImmediates() && UExtractInRange(inst)) {
            FoldWhenAllImmediates(
                inst, [](u32 base, u32 offset, u32 count) { return BitFieldUExtract(base, offset, count); });
        }
        return;
    case Opcode::BitFieldSExtract:
        if (inst.AreAllArgsImmediates() && SExtractInRange(inst)) {
            FoldWhenAllImmediates(inst, [](s32 base, u32 offset, u32 count) {
                // Moves the field's top bit up to bit 31, then shifts back arithmetically. For
                // base 0xF0, offset 4 and count 4, left is 24, the word becomes 0xF0000000, and
                // shifting right by 28 gives -1.
                const u32 left = 32 - offset - count;
                return static_cast<s32>(static_cast<u32>(base) << left) >> (32 - count);
            });
        }
        return;
    case Opcode::BitFieldInsert32:
        return FoldBitFieldInsert<u32>(inst);
    case Opcode::BitFieldInsert64:
        return FoldBitFieldInsert<u64>(inst);
    case Opcode::LogicalAnd:
        return FoldLogicalAnd(inst);
    case Opcode::LogicalOr:
        return FoldLogicalOr(inst);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    // F16 -> F32 -> F16 is exact; F32 -> F16 -> F32 loses precision and is kept.
    case Opcode::ConvertF16F32:
        FoldInverseFunc(inst, Opcode::ConvertF32F16);
        return;
    case Opcode::PackUint2x32:
        FoldInverseFunc(inst, Opcode::UnpackUint2x32);
        return;
    case Opcode::PackDouble2x32:
        FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
        return;
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackDouble2x32);
    case Opcode::UnpackHalf2x16:
    case Opcode::UnpackUnorm2x16:
    case Opcode::UnpackSnorm2x16:
    case Opcode::UnpackUnorm4x8:
    case Opcode::UnpackSnorm4x8:
        return FoldUnpackFloats(block, inst);
    // Pack(Unpack(x)) gives x back for these formats. Unpack(Pack(v)) quantises v, and the
    // signed-normalised formats map their most negative code onto its neighbour, so those
    // pairs stay.
    case Opcode::PackUnorm2x16:
        FoldInverseFunc(inst, Opcode::UnpackUnorm2x16);
        return;
    case Opcode::PackUint2x16:
        FoldInverseFunc(inst, Opcode::UnpackUint2x16);
        return;
    case Opcode::PackSint2x16:
        FoldInverseFunc(inst, Opcode::UnpackSint2x16);
        return;
    case Opcode::PackUnorm4x8:
        FoldInverseFunc(inst, Opcode::UnpackUnorm4x8);
        return;
    case Opcode::PackUint4x8:
        FoldInverseFunc(inst, Opcode::UnpackUint4x8);
        return;
    case Opcode::PackSint4x8:
        FoldInverseFunc(inst, Opcode::UnpackSint4x8);
        return;
    case Opcode::PackUnorm2_10_10_10:
        FoldInverseFunc(inst, Opcode::UnpackUnorm2_10_10_10);
        return;
    case Opcode::PackUint2_10_10_10:
        FoldInverseFunc(inst, Opcode::UnpackUint2_10_10_10);
        return;
    case Opcode::PackSint2_10_10_10:
        FoldInverseFunc(inst, Opcode::UnpackSint2_10_10_10);
        return;
    case Opcode::CompositeExtractU32x2:
        // The construct and insert opcodes must be those of the extract's own vector type, or the
        // chain would not be recognised.
        return FoldCompositeExtract(inst, {Opcode::CompositeConstructU32x2,
                                           Opcode::CompositeInsertU32x2, inst.GetOpcode()});
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, {Opcode::CompositeConstructU32x3,
                                           Opcode::CompositeInsertU32x3, inst.GetOpcode()});
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, {Opcode::CompositeConstructU32x4,
                                           Opcode::CompositeInsertU32x4, inst.GetOpcode()});
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, {Opcode::CompositeConstructF32x2,
                                           Opcode::CompositeInsertF32x2, inst.GetOpcode()});
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, {Opcode::CompositeConstructF32x3,
                                           Opcode::CompositeInsertF32x3, inst.GetOpcode()});
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, {Opcode::CompositeConstructF32x4,
                                           Opcode::CompositeInsertF32x4, inst.GetOpcode()});
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    default:
        return;
    }
}

} // Anonymous namespace

// Visits blocks from last to first, which for a list in post-order means definitions come before
// their uses, apart from loop back edges. Within a block the order is forward, so an instruction
// sees operands that were already folded. There is one sweep and no repeat. The folds must not
// erase the current instruction, as the loop still has to step on from it.
void ConstantPropagationPass(IR::BlockList& program) {
    for (auto it = program.rbegin(); it != program.rend(); ++it) {
        IR::Block* const block = *it;
        for (Inst& inst : block->Instructions()) {
            ConstantPropagation(*block, inst);
        }
    }
}

} // namespace Shader::Optimization
