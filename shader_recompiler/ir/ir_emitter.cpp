/*
 * Builds shader IR one instruction at a time: a method takes typed operands, checks what their C++
 * types leave open, picks an opcode by width, signedness or number format, and hands it to Inst,
 * whose result it returns. Families with 32- and 64-bit forms choose through ByWidth or
 * ByFloatWidth, while composed operations such as Condition and FPClassMatches call other emitter
 * methods and so add several instructions. Operands are positional, so their order in an Inst call
 * must match what readers of that opcode expect. Unsupported types, sizes and formats end in
 * UNREACHABLE_MSG; there is no silent fallback.
 */
#include <array>
#include <bit>
#include <source_location>

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/guest/pixel_format.h"


namespace Shader::IR {
namespace {

// The default argument is evaluated where the call is written, so the report names the calling
// method and line, not this helper. [[noreturn]] lets a caller end its switch with this call and
// no return after it, which holds only as long as UNREACHABLE_MSG does not return.
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location loc = std::source_location::current()) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, loc.function_name(),
                    loc.line());
}

// U32U64 and F32F64 parameters each admit two types, so the C++ signature alone does not stop a
// caller from mixing a U32 with a U64. The opcode is then chosen from the first operand only; this
// check is what makes that choice valid for the second one too.
void CheckSameType(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

// Comparing b and c with a is enough: if both match a, they also match each other.
void CheckSameType(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

} // Anonymous namespace

// The Imm methods wrap a constant in a Value and emit no instruction, which is why they can be
// const. The overload follows the argument's C++ type: Imm32(1u) and Imm32(1) give a U32,
// Imm32(1.0f) gives an F32. A double such as 1.0 fits no Imm32 overload exactly and is ambiguous,
// so the suffix matters.
U1 IREmitter::Imm1(bool value) const {
    return U1{Value{value}};
}

U8 IREmitter::Imm8(u8 value) const {
    return U8{Value{value}};
}

U16 IREmitter::Imm16(u16 value) const {
    return U16{Value{value}};
}

U32 IREmitter::Imm32(u32 value) const {
    return U32{Value{value}};
}

// The bit pattern is kept, so Imm32(-1) holds 0xFFFFFFFF. Signedness is not stored in the value;
// it comes from the opcode that uses it, as with SMin32 against UMin32.
U32 IREmitter::Imm32(s32 value) const {
    return U32{Value{static_cast<u32>(value)}};
}

F32 IREmitter::Imm32(f32 value) const {
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}

// s64{-1} becomes 0xFFFFFFFFFFFFFFFF. A plain int literal is ambiguous between the u64, s64 and
// f64 overloads, so callers have to name the type they mean.
U64 IREmitter::Imm64(s64 value) const {
    return U64{Value{static_cast<u64>(value)}};
}

F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

// The casts between U32 and F32, and between U16 and F16, change the type and leave the bits
// alone: 1.0f becomes 0x3F800000, not 1. Use the Convert methods for a numeric conversion.
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    return Inst<U32>(Opcode::BitCastU32F32, value);
}

template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Inst<F32>(Opcode::BitCastF32U32, value);
}

template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Inst<U16>(Opcode::BitCastU16F16, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Inst<F16>(Opcode::BitCastF16U16, value);
}

// A U1 has no 32-bit pattern to reinterpret, so this one converts by a select: true gives 1 and
// false gives 0. The way back is INotEqual with zero, as ClassMatches does in its last step.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    return Inst<U32>(Opcode::SelectU32, value, Imm32(1u), Imm32(0u));
}

// Both values exist before this call, so it picks between two finished results and never skips
// work as a branch would. F64, 8- and 16-bit values and vectors have no select here and must be
// split or cast first. The result is an untyped Value, so callers wrap it, as in U32{Select(...)}.
Value IREmitter::Select(const U1& cond, const Value& true_value, const Value& false_value) {
    if (true_value.Type() != false_value.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", true_value.Type(), false_value.Type());
    }
    switch (true_value.Type()) {
    case Type::U1:
        return Inst(Opcode::SelectU1, cond, true_value, false_value);
    case Type::U32:
        return Inst(Opcode::SelectU32, cond, true_value, false_value);
    case Type::U64:
        return Inst(Opcode::SelectU64, cond, true_value, false_value);
    case Type::F32:
        return Inst(Opcode::SelectF32, cond, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

U1 IREmitter::ConditionRef(const U1& value) {
    return Inst<U1>(Opcode::ConditionRef, value);
}

void IREmitter::Prologue() {
    Inst(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    Inst(Opcode::Epilogue);
}

void IREmitter::Discard() {
    Inst(Opcode::Discard);
}

// The condition is an operand of the instruction, so the caller needs no branch around the
// discard.
void IREmitter::Discard(const U1& cond) {
    Inst(Opcode::DiscardCond, cond);
}

void IREmitter::Barrier() {
    Inst(Opcode::Barrier);
}

void IREmitter::WorkgroupMemoryBarrier() {
    Inst(Opcode::WorkgroupMemoryBarrier);
}

void IREmitter::DeviceMemoryBarrier() {
    Inst(Opcode::DeviceMemoryBarrier);
}

void IREmitter::EmitVertex() {
    Inst(Opcode::EmitVertex);
}

void IREmitter::EmitPrimitive() {
    Inst(Opcode::EmitPrimitive);
}

// The instruction has a fixed shape of one format string and four argument slots. Slots without an
// argument take the result of a Void instruction, and the flags hold the real count. With two
// arguments the flags are 2 and args[2] and args[3] are fillers, which a reader can tell apart
// only by that count.
void IREmitter::DebugPrint(const char* fmt, std::span<const Value> format_args) {
    constexpr size_t MAX_ARGS = 4;
    // This has to come before the loop, which stops at MAX_ARGS: a fifth argument would be dropped
    // there while the flags still counted it.
    ASSERT_MSG(format_args.size() <= MAX_ARGS, "DebugPrint only supports up to {} format args",
               MAX_ARGS);
    std::array<Value, MAX_ARGS> args;
    for (size_t i = 0; i < MAX_ARGS; ++i) {
        args[i] = i < format_args.size() ? format_args[i] : Inst(Opcode::Void);
    }
    Inst(Opcode::DebugPrint, Flags<u32>{static_cast<u32>(format_args.size())}, Value{fmt},
         args[0], args[1], args[2], args[3]);
}

// Uses the same register numbering and bound as GetScalarReg but an opcode of its own, so a read
// of user data stays distinct from a read of the scalar register with that number.
U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return Inst<U32>(Opcode::GetUserData, reg);
}

// The F32 variant below is built on this one, so GetScalarRegister is emitted with a U32 result
// whichever type the caller asks for.
template <>
U32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    return Inst<U32>(Opcode::GetScalarRegister, reg);
}

template <>
F32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    return BitCast<F32>(GetScalarReg<U32>(reg));
}

template <>
U32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    return Inst<U32>(Opcode::GetVectorRegister, reg);
}

// Reads the register as U32 and casts, matching SetVectorReg, which stores U32. An F32 written and
// read back thus passes through two bit casts that cancel out.
template <>
F32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    return BitCast<F32>(GetVectorReg<U32>(reg));
}

// Registers carry plain 32-bit words, and U32 is their one type in the IR. Writing 1.0f and
// reading it with GetScalarReg<U32> gives 0x3F800000. If an F32 were stored as it is, writes and
// reads of one register would disagree in type.
void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_SCALAR_REGS);
    // U32{value} only restates the type of a value that is already U32; an F32 needs the BitCast
    // instruction to become one.
    const U32 u32_value = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    Inst(Opcode::SetScalarRegister, reg, u32_value);
}

void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NUM_VECTOR_REGS);
    const U32 u32_value = value.Type() == Type::F32 ? BitCast<U32>(F32{value}) : U32{value};
    Inst(Opcode::SetVectorRegister, reg, u32_value);
}

Value IREmitter::GetVirtualReg(const IR::VirtualReg& reg) {
    return Inst(Opcode::GetVirtualRegister, reg);
}

// Neither a bound check nor a cast to U32 happens here, in contrast to scalar and vector
// registers. The value goes in with its own type and GetVirtualReg returns an untyped Value, so
// whoever reads the register must know the type that was written.
void IREmitter::SetVirtualReg(const IR::VirtualReg& reg, const Value& value) {
    Inst(Opcode::SetVirtualRegister, reg, value);
}

// Get and set meet only through the number id, so both sides of one goto must use the same id, and
// different gotos need different ones.
U1 IREmitter::GetGotoVariable(u32 id) {
    return Inst<U1>(Opcode::GetGotoVariable, id);
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Inst(Opcode::SetGotoVariable, id, value);
}

U1 IREmitter::GetScc() {
    return Inst<U1>(Opcode::GetScc);
}

// EXEC is a mask over lanes on the GPU, but the IR models it as a U1, the bit of the current
// invocation. VCC keeps its two 32-bit halves instead, so it has to be reduced to a bit before it
// can decide a branch; Condition does that.
U1 IREmitter::GetExec() {
    return Inst<U1>(Opcode::GetExec);
}

U32 IREmitter::GetVccLo() {
    return Inst<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return Inst<U32>(Opcode::GetVccHi);
}

U32 IREmitter::GetM0() {
    return Inst<U32>(Opcode::GetM0);
}

void IREmitter::SetScc(const U1& value) {
    Inst(Opcode::SetScc, value);
}

void IREmitter::SetExec(const U1& value) {
    Inst(Opcode::SetExec, value);
}

void IREmitter::SetVccLo(const U32& value) {
    Inst(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    Inst(Opcode::SetVccHi, value);
}

void IREmitter::SetM0(const U32& value) {
    Inst(Opcode::SetM0, value);
}

// Gives a U1 that is true when the branch should be taken. The False and True cases are
// immediates, while the others emit a fresh read of the state, so the call has to stand where the
// guest tests the condition: after a later SetScc, SetExec or SetVccLo it would see the new value.
U1 IREmitter::Condition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
    case IR::Condition::Vccnz: {
        // lo is element 0 and hi element 1, so the packed mask has lanes 0 to 31 in its low word
        // and 32 to 63 in its high word. With the halves swapped, lane 0 would read the bit of
        // lane 32. Named locals also fix the order of the two reads, which C++ leaves open for
        // function arguments.
        const U32 lo = GetVccLo();
        const U32 hi = GetVccHi();
        const U1 bit = InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
        // bit is the current invocation's own VCC bit, so Vccz is its negation and Vccnz is the
        // bit itself.
        return cond == IR::Condition::Vccz ? LogicalNot(bit) : bit;
    }
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    // The cases above all return, so control gets here only with a value that none of them names.
    UNREACHABLE_MSG("");
}

// comp and index are C++ numbers, settled while the IR is built, and become immediate operands. An
// index computed by the shader needs the tessellation accessors below, which take IR values.
F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    return Inst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}

U1 IREmitter::GetAttributeU1(IR::Attribute attribute, u32 index) {
    return Inst<U1>(Opcode::GetAttributeU1, attribute, Imm32(index));
}

// There is no component operand here or in GetAttributeU1, so index is the second operand, whereas
// in GetAttribute it is the third.
U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 index) {
    return Inst<U32>(Opcode::GetAttributeU32, attribute, Imm32(index));
}

// The value comes before the component in the instruction, and there is no vertex index as in
// GetAttribute.
void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    Inst(Opcode::SetAttribute, attribute, value, Imm32(comp));
}

// Vertex, attribute and component are all IR values, so each may be computed at run time; nothing
// here checks their range.
F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    return Inst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

// The reads on either side take a vertex index and this write does not: a tessellation control
// invocation may write only its own output vertex, though it can read those of the others through
// ReadTcsGenericOuputAttribute.
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    Inst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Inst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index, comp_index);
}

F32 IREmitter::GetPatch(IR::Patch patch) {
    return Inst<F32>(Opcode::GetPatch, patch);
}

void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    Inst(Opcode::SetPatch, patch, value);
}

U32 IREmitter::GetPcLo(const U32& value) {
    return Inst<U32>(Opcode::GetPcLo, value);
}

// bit_size picks both the opcode and the result type: 16 gives a U16, 32 a U32 and 64 a U64.
// Nothing is widened and the signedness is ignored, so a caller that wants a sign-extended 32-bit
// value passes the U16 through SConvert. is_gds travels in the flags, so one opcode serves both
// kinds of memory.
Value IREmitter::LoadShared(int bit_size, bool /*is_signed*/, const U32& offset, bool is_gds) {
    switch (bit_size) {
    case 16:
        return Inst<U16>(Opcode::LoadSharedU16, Flags<u32>{is_gds}, offset);
    case 32:
        return Inst<U32>(Opcode::LoadSharedU32, Flags<u32>{is_gds}, offset);
    case 64:
        return Inst<U64>(Opcode::LoadSharedU64, Flags<u32>{is_gds}, offset);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// In the instruction the offset precedes the value, the reverse of the parameter list. value is
// untyped, so the caller must match it to bit_size: a U16 for 16, a U32 for 32 and a U64 for 64.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    switch (bit_size) {
    case 16:
        Inst(Opcode::WriteSharedU16, Flags<u32>{is_gds}, offset, value);
        break;
    case 32:
        Inst(Opcode::WriteSharedU32, Flags<u32>{is_gds}, offset, value);
        break;
    case 64:
        Inst(Opcode::WriteSharedU64, Flags<u32>{is_gds}, offset, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

namespace {
// Picks the 32- or 64-bit form by the data's type.
Opcode ByWidth(const Value& data, Opcode op32, Opcode op64,
               std::source_location loc = std::source_location::current()) {
    switch (data.Type()) {
    case Type::U32:
        return op32;
    case Type::U64:
        return op64;
    default:
        // loc was captured where ByWidth was called, so passing it on makes the report name the
        // emitter method. Without it, the default argument would name ByWidth.
        ThrowInvalidType(data.Type(), loc);
    }
}
} // Anonymous namespace

// The type of data sets the width: a U32 emits the 32-bit opcode, a U64 the 64-bit one, and the
// address stays a U32 in both. The other shared atomics below follow the same pattern, with is_gds
// in the flags.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByWidth(data, Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicIAdd64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByWidth(data, Opcode::SharedAtomicISub32, Opcode::SharedAtomicISub64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

// Signedness selects the opcode pair, then the width selects within it. The sign matters because
// the bits do not show it: the minimum of 0xFFFFFFFF and 1 is 0xFFFFFFFF when signed, as it means
// -1, and 1 when unsigned.
U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op =
        is_signed ? ByWidth(data, Opcode::SharedAtomicSMin32, Opcode::SharedAtomicSMin64)
                  : ByWidth(data, Opcode::SharedAtomicUMin32, Opcode::SharedAtomicUMin64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    const Opcode op =
        is_signed ? ByWidth(data, Opcode::SharedAtomicSMax32, Opcode::SharedAtomicSMax64)
                  : ByWidth(data, Opcode::SharedAtomicUMax32, Opcode::SharedAtomicUMax64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByWidth(data, Opcode::SharedAtomicAnd32, Opcode::SharedAtomicAnd64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByWidth(data, Opcode::SharedAtomicOr32, Opcode::SharedAtomicOr64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByWidth(data, Opcode::SharedAtomicXor32, Opcode::SharedAtomicXor64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

// The new value comes before the one to compare with. Only data decides the width, so cmp must
// have the same type.
U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& data, const U32U64& cmp,
                                      bool is_gds) {
    const Opcode op =
        ByWidth(data, Opcode::SharedAtomicCmpSwap32, Opcode::SharedAtomicCmpSwap64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data, cmp);
}

// In the guest's increment and decrement the data operand is the limit at which the counter wraps,
// not the step, so it has to be passed on.
U32U64 IREmitter::SharedAtomicInc(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByWidth(data, Opcode::SharedAtomicInc32, Opcode::SharedAtomicInc64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

U32U64 IREmitter::SharedAtomicDec(const U32& address, const U32U64& data, bool is_gds) {
    const Opcode op = ByWidth(data, Opcode::SharedAtomicDec32, Opcode::SharedAtomicDec64);
    return Inst<U32U64>(op, Flags<u32>{is_gds}, address, data);
}

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Inst<U32>(Opcode::ReadConst, base, offset);
}

// info is a u64 but the instruction's flags hold 32 bits, so only the low half is recorded. The
// same narrowing applies to the buffer loads, stores and atomics below; a field placed above bit
// 31 would be lost.
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, u64 info) {
    return Inst<U32>(Opcode::ReadConstBuffer, Flags<u32>{static_cast<u32>(info)}, handle, index);
}

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, u64 info) {
    return Inst<U8>(Opcode::LoadBufferU8, Flags<u32>{static_cast<u32>(info)}, handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, u64 info) {
    return Inst<U16>(Opcode::LoadBufferU16, Flags<u32>{static_cast<u32>(info)}, handle, address);
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, u64 info) {
    return Inst<U64>(Opcode::LoadBufferU64, Flags<u32>{static_cast<u32>(info)}, handle, address);
}

// The count picks the opcode and with it the shape of the result: 1 gives a scalar, 3 gives
// OPS[2], a three-component load. Callers must tell these apart, since CompositeExtract accepts
// the vectors but refuses a scalar.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               u64 info) {
    static constexpr std::array OPS{Opcode::LoadBufferU32, Opcode::LoadBufferU32x2,
                                    Opcode::LoadBufferU32x3, Opcode::LoadBufferU32x4};
    // The check guards the table lookup below: a count of 0 would index before the first entry and
    // 5 past the last.
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    return Inst(OPS[num_dwords - 1], Flags<u32>{static_cast<u32>(info)}, handle, address);
}

// Same table layout as LoadBufferU32 with float opcodes, so the loaded words can go into
// floating-point operations without a BitCast.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               u64 info) {
    static constexpr std::array OPS{Opcode::LoadBufferF32, Opcode::LoadBufferF32x2,
                                    Opcode::LoadBufferF32x3, Opcode::LoadBufferF32x4};
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    return Inst(OPS[num_dwords - 1], Flags<u32>{static_cast<u32>(info)}, handle, address);
}

// No component count is passed, as it is for LoadBufferU32 and LoadBufferF32; one opcode covers
// formatted loads.
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, u64 info) {
    return Inst(Opcode::LoadBufferFormatF32, Flags<u32>{static_cast<u32>(info)}, handle, address);
}

void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              u64 info) {
    Inst(Opcode::StoreBufferU8, Flags<u32>{static_cast<u32>(info)}, handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               u64 info) {
    Inst(Opcode::StoreBufferU16, Flags<u32>{static_cast<u32>(info)}, handle, address, data);
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               u64 info) {
    Inst(Opcode::StoreBufferU64, Flags<u32>{static_cast<u32>(info)}, handle, address, data);
}

// num_dwords alone chooses the opcode, so it has to agree with data: 1 goes with a U32 and 3 with
// a vector of three. data is untyped, and a mismatch is not detected at this point.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, u64 info) {
    static constexpr std::array OPS{Opcode::StoreBufferU32, Opcode::StoreBufferU32x2,
                                    Opcode::StoreBufferU32x3, Opcode::StoreBufferU32x4};
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    Inst(OPS[num_dwords - 1], Flags<u32>{static_cast<u32>(info)}, handle, address, data);
}

void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, u64 info) {
    static constexpr std::array OPS{Opcode::StoreBufferF32, Opcode::StoreBufferF32x2,
                                    Opcode::StoreBufferF32x3, Opcode::StoreBufferF32x4};
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    Inst(OPS[num_dwords - 1], Flags<u32>{static_cast<u32>(info)}, handle, address, data);
}

void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  u64 info) {
    Inst(Opcode::StoreBufferFormatF32, Flags<u32>{static_cast<u32>(info)}, handle, address, data);
}

// Add, min and max are the buffer atomics that come in two widths, chosen by the type of value.
// The others below name a 32-bit opcode outright, so their value must be 32 bits wide.
Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  u64 info) {
    const Opcode op = ByWidth(value, Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicIAdd64);
    return Inst(op, Flags<u32>{static_cast<u32>(info)}, handle, address, value);
}

// The opcode is fixed at 32 bits. A 64-bit subtraction can be had by passing INeg of the value to
// BufferAtomicIAdd, as two's complement arithmetic makes the two equal.
Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  u64 info) {
    return Inst(Opcode::BufferAtomicISub32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, u64 info) {
    const Opcode op =
        is_signed ? ByWidth(value, Opcode::BufferAtomicSMin32, Opcode::BufferAtomicSMin64)
                  : ByWidth(value, Opcode::BufferAtomicUMin32, Opcode::BufferAtomicUMin64);
    return Inst(op, Flags<u32>{static_cast<u32>(info)}, handle, address, value);
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, u64 info) {
    const Opcode op =
        is_signed ? ByWidth(value, Opcode::BufferAtomicSMax32, Opcode::BufferAtomicSMax64)
                  : ByWidth(value, Opcode::BufferAtomicUMax32, Opcode::BufferAtomicUMax64);
    return Inst(op, Flags<u32>{static_cast<u32>(info)}, handle, address, value);
}

// value is an untyped Value but the opcode works on 32-bit floats, so an F32 is expected here and
// in BufferAtomicFMax.
Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  u64 info) {
    return Inst(Opcode::BufferAtomicFMin32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  u64 info) {
    return Inst(Opcode::BufferAtomicFMax32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, const Value& value,
                                 u64 info) {
    return Inst(Opcode::BufferAtomicInc32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, const Value& value,
                                 u64 info) {
    return Inst(Opcode::BufferAtomicDec32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 u64 info) {
    return Inst(Opcode::BufferAtomicAnd32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                u64 info) {
    return Inst(Opcode::BufferAtomicOr32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 u64 info) {
    return Inst(Opcode::BufferAtomicXor32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  u64 info) {
    return Inst(Opcode::BufferAtomicSwap32, Flags<u32>{static_cast<u32>(info)}, handle, address,
                value);
}

// As in SharedAtomicCmpSwap, the new value precedes the value to compare with; swapping them would
// still pass the C++ compiler, since both are plain Values.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address,
                                     const Value& value, const Value& cmp_value, u64 info) {
    return Inst(Opcode::BufferAtomicCmpSwap32, Flags<u32>{static_cast<u32>(info)}, handle,
                address, value, cmp_value);
}

Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address,
                                      const Value& value, const Value& cmp_value, u64 info) {
    return Inst(Opcode::BufferAtomicFCmpSwap32, Flags<u32>{static_cast<u32>(info)}, handle,
                address, value, cmp_value);
}

// An append moves the counter by the number of active lanes, so the guest's Exec bit goes along as
// an operand. It is read here, at the point of the append, because a later SetExec may change it.
// DataConsume does the same.
U32 IREmitter::DataAppend(const U32& counter) {
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataAppend, counter, exec);
}

U32 IREmitter::DataConsume(const U32& counter) {
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataConsume, counter, exec);
}

U32 IREmitter::LaneId() {
    return Inst<U32>(Opcode::LaneId);
}

U32 IREmitter::WarpId() {
    return Inst<U32>(Opcode::WarpId);
}

U32 IREmitter::QuadBroadcast(const U32& value, const U32& id) {
    return Inst<U32>(Opcode::QuadBroadcast, value, id);
}

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::Shuffle, value, index);
}

// The mask is relative to the reading lane, while Shuffle's index names the source lane outright:
// with mask 1, lane 5 reads from lane 4 and lane 4 from lane 5.
U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Inst<U32>(Opcode::ShuffleXor, value, mask);
}

U32 IREmitter::ReadFirstLane(const U32& value) {
    return Inst<U32>(Opcode::ReadFirstLane, value);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Inst<U32>(Opcode::ReadLane, value, lane);
}

// Yields a new value and leaves the old one as it was: the chosen lane gets write_value and the
// other lanes keep value. The caller has to store the result for the write to take effect.
U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Inst<U32>(Opcode::WriteLane, value, write_value, lane);
}

// Collects one bit per lane into a 64-bit mask, lane n in bit n. InverseBallot goes the other way
// and hands each lane its own bit, so for an active lane InverseBallot(Ballot(x)) is x again.
U64 IREmitter::Ballot(const U1& bit) {
    return Inst<U64>(Opcode::Ballot, bit);
}

U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Inst<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::InverseBallot(const U64& mask) {
    return Inst<U1>(Opcode::InverseBallot, mask);
}

U1 IREmitter::GroupAny(const U1& value) {
    return Inst<U1>(Opcode::GroupAny, value);
}

// Takes two scalars, or two pairs of the same type, which go to the x2x2 opcodes. The three- and
// four-element overloads accept scalars only.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    if (e1.Type() != e2.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", e1.Type(), e2.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x2, e1, e2);
    case Type::U32x2:
        return Inst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Inst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        ThrowInvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    if (e1.Type() != e2.Type() || e1.Type() != e3.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", e1.Type(), e2.Type(), e3.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// Every element is compared with e1, because the opcode below is chosen from e1's type alone.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    if (e1.Type() != e2.Type() || e1.Type() != e3.Type() || e1.Type() != e4.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", e1.Type(), e2.Type(), e3.Type(),
                        e4.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        ThrowInvalidType(e1.Type());
    }
}

// The number of values picks the overload, which then checks the types. A single value is refused
// along with an empty span, so a caller with a variable component count has to treat the scalar
// case itself.
Value IREmitter::CompositeConstruct(std::span<const Value> values) {
    switch (values.size()) {
    case 2:
        return CompositeConstruct(values[0], values[1]);
    case 3:
        return CompositeConstruct(values[0], values[1], values[2]);
    case 4:
        return CompositeConstruct(values[0], values[1], values[2], values[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        values.size());
    }
}

// The component is a C++ number fixed while the IR is built, not an IR value, so its range can be
// checked here against the width of the vector. For a U32x3 the valid elements are 0, 1 and 2. The
// result is untyped and the caller wraps it, as in U32{CompositeExtract(v, 0)}.
Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    const auto read{[&](Opcode opcode, size_t limit) -> Value {
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Inst(opcode, vector, Value{static_cast<u32>(element)});
    }};
    switch (vector.Type()) {
    case Type::U32x2:
        return read(Opcode::CompositeExtractU32x2, 2);
    case Type::U32x3:
        return read(Opcode::CompositeExtractU32x3, 3);
    case Type::U32x4:
        return read(Opcode::CompositeExtractU32x4, 4);
    case Type::F32x2:
        return read(Opcode::CompositeExtractF32x2, 2);
    case Type::F32x3:
        return read(Opcode::CompositeExtractF32x3, 3);
    case Type::F32x4:
        return read(Opcode::CompositeExtractF32x4, 4);
    default:
        ThrowInvalidType(vector.Type());
    }
}

// Produces a new vector with one component replaced; the vector passed in keeps its value, so the
// caller must go on with the result. object has to be of the vector's element type, since only the
// vector's type selects the opcode.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, size_t element) {
    const auto insert{[&](Opcode opcode, size_t limit) {
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Inst(opcode, vector, object, Value{static_cast<u32>(element)});
    }};
    switch (vector.Type()) {
    case Type::U32x2:
        return insert(Opcode::CompositeInsertU32x2, 2);
    case Type::U32x3:
        return insert(Opcode::CompositeInsertU32x3, 3);
    case Type::U32x4:
        return insert(Opcode::CompositeInsertU32x4, 4);
    case Type::F32x2:
        return insert(Opcode::CompositeInsertF32x2, 2);
    case Type::F32x3:
        return insert(Opcode::CompositeInsertF32x3, 3);
    case Type::F32x4:
        return insert(Opcode::CompositeInsertF32x4, 4);
    default:
        ThrowInvalidType(vector.Type());
    }
}

// The components index both inputs laid end to end: 0 and 1 are vector1, 2 and 3 are vector2,
// hence the limit of 4. Components 1 and 2 give the second element of vector1 followed by the
// first of vector2. The inputs must have as many elements as the result.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1) {
    CheckSameType(vector1, vector2);
    if (comp0 >= 4 || comp1 >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", comp0, comp1);
    }
    const auto shuffle{[&](Opcode opcode) -> Value {
        return Inst(opcode, vector1, vector2, Value{static_cast<u32>(comp0)},
                    Value{static_cast<u32>(comp1)});
    }};
    switch (vector1.Type()) {
    case Type::U32x2:
        return shuffle(Opcode::CompositeShuffleU32x2);
    case Type::F32x2:
        return shuffle(Opcode::CompositeShuffleF32x2);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// With two three-element inputs the joined range is 0 to 5, and index 3 is the first element of
// vector2.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1, size_t comp2) {
    CheckSameType(vector1, vector2);
    if (comp0 >= 6 || comp1 >= 6 || comp2 >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", comp0, comp1, comp2);
    }
    const auto shuffle{[&](Opcode opcode) -> Value {
        return Inst(opcode, vector1, vector2, Value{static_cast<u32>(comp0)},
                    Value{static_cast<u32>(comp1)}, Value{static_cast<u32>(comp2)});
    }};
    switch (vector1.Type()) {
    case Type::U32x3:
        return shuffle(Opcode::CompositeShuffleU32x3);
    case Type::F32x3:
        return shuffle(Opcode::CompositeShuffleF32x3);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// The joined range is 0 to 7: components 0, 1, 4 and 5 take the first two elements of each input.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1, size_t comp2, size_t comp3) {
    CheckSameType(vector1, vector2);
    if (comp0 >= 8 || comp1 >= 8 || comp2 >= 8 || comp3 >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", comp0, comp1, comp2,
                        comp3);
    }
    const auto shuffle{[&](Opcode opcode) -> Value {
        return Inst(opcode, vector1, vector2, Value{static_cast<u32>(comp0)},
                    Value{static_cast<u32>(comp1)}, Value{static_cast<u32>(comp2)},
                    Value{static_cast<u32>(comp3)});
    }};
    switch (vector1.Type()) {
    case Type::U32x4:
        return shuffle(Opcode::CompositeShuffleU32x4);
    case Type::F32x4:
        return shuffle(Opcode::CompositeShuffleF32x4);
    default:
        ThrowInvalidType(vector1.Type());
    }
}

// Element 0 becomes the low 32 bits and element 1 the high 32: {1, 2} packs to 0x0000000200000001.
// UnpackUint2x32 uses the same order, and both Condition and the 64-bit FPClassMatches depend on
// it.
U64 IREmitter::PackUint2x32(const Value& vector) {
    return Inst<U64>(Opcode::PackUint2x32, vector);
}

Value IREmitter::UnpackUint2x32(const U64& value) {
    return Inst<Value>(Opcode::UnpackUint2x32, value);
}

// Joins two words into the bit pattern of a double, low word first, with no numeric conversion:
// {0, 0x3FF00000} is 1.0.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Inst<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Inst<Value>(Opcode::UnpackDouble2x32, value);
}

// The number format decides how a component is squeezed into 16 bits, and component 0 goes to the
// low half. As Unorm, {1.0, 0.0} becomes 0x0000FFFF; as Float each component turns into a half
// float.
U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2x16, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2x16, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2x16, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2x16, vector);
    case AmdGpu::NumberFormat::Float:
        return Inst<U32>(Opcode::PackHalf2x16, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

// Accepts the same number formats as Pack2x16, and the other unpack methods mirror their pack
// partners in the same way. A format added to one side needs its counterpart, or packed data
// cannot be read back.
Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2x16, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2x16, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2x16, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2x16, value);
    case AmdGpu::NumberFormat::Float:
        return Inst(Opcode::UnpackHalf2x16, value);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

// Four bytes with component 0 lowest: {1.0, 0.0, 0.0, 0.0} as Unorm gives 0x000000FF. Float is
// accepted for 2x16 but refused here.
U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm4x8, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm4x8, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint4x8, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint4x8, vector);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm4x8, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm4x8, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint4x8, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint4x8, value);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

// Only Float is accepted. These small floats have no sign bit, so a negative component cannot
// survive packing.
U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Float:
        return Inst<U32>(Opcode::PackUfloat10_11_11, vector);
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
}

Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Float:
        return Inst(Opcode::UnpackUfloat10_11_11, value);
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
}

// Alpha gets two bits, so as Unorm it can hold only 0, 1/3, 2/3 and 1. Float is refused.
U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2_10_10_10, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2_10_10_10, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}",
                        number_format);
    }
}

Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2_10_10_10, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2_10_10_10, value);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}",
                        number_format);
    }
}

namespace {
// Picks the 32- or 64-bit floating-point form by the operand's type.
Opcode ByFloatWidth(const Value& value, Opcode op32, Opcode op64,
                    std::source_location loc = std::source_location::current()) {
    // An F16 ends in the default case: half floats have to be widened with FPConvert before
    // arithmetic.
    switch (value.Type()) {
    case Type::F32:
        return op32;
    case Type::F64:
        return op64;
    default:
        ThrowInvalidType(value.Type(), loc);
    }
}
} // Anonymous namespace

// Defines one method per name and pastes the name into both opcodes, so FP_BINARY(Add) becomes
// FPAdd, choosing between FPAdd32 and FPAdd64. Both opcodes must exist for a name to be usable.
// ByFloatWidth is called inside the generated method, so a type error is reported under that
// method's name.
#define FP_BINARY(name)                                                                        \
    F32F64 IREmitter::FP##name(const F32F64& a, const F32F64& b) {                             \
        CheckSameType(a, b);                                                                   \
        return Inst<F32F64>(ByFloatWidth(a, Opcode::FP##name##32, Opcode::FP##name##64), a, b); \
    }
FP_BINARY(Add)
FP_BINARY(Mul)
FP_BINARY(Div)
FP_BINARY(Max)
FP_BINARY(Min)
#undef FP_BINARY

F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    // Subtraction stands outside the macro because it handles F32 only. For an F64, add the
    // negated operand with FPAdd and FPNeg, which have both widths.
    CheckSameType(a, b);
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type());
    }
    return Inst<F32>(Opcode::FPSub32, a, b);
}

F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    // All three operands are checked, as the width comes from a alone.
    CheckSameType(a, b, c);
    return Inst<F32F64>(ByFloatWidth(a, Opcode::FPFma32, Opcode::FPFma64), a, b, c);
}

F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    CheckSameType(value, min_value, max_value);
    return Inst<F32F64>(ByFloatWidth(value, Opcode::FPClamp32, Opcode::FPClamp64), value,
                        min_value, max_value);
}

// The result has the type of the operand. One operand leaves nothing to compare, so ByFloatWidth
// does the only type check.
#define FP_UNARY(name)                                                                         \
    F32F64 IREmitter::FP##name(const F32F64& value) {                                          \
        return Inst<F32F64>(ByFloatWidth(value, Opcode::FP##name##32, Opcode::FP##name##64),   \
                            value);                                                            \
    }
FP_UNARY(Abs)
FP_UNARY(Neg)
FP_UNARY(Recip)
FP_UNARY(RecipSqrt)
FP_UNARY(Saturate)
FP_UNARY(RoundEven)
FP_UNARY(Floor)
FP_UNARY(Ceil)
FP_UNARY(Trunc)
FP_UNARY(Fract)
FP_UNARY(FrexpSig)
#undef FP_UNARY

U32 IREmitter::FPFrexpExp(const F32F64& value) {
    // Not part of FP_UNARY, which returns the operand's type: the exponent is an integer and comes
    // back as a U32 for both widths. FPFrexpSig gives the matching fraction; 8.0 is 0.5 times 2 to
    // the 4th, so the fraction is 0.5 and the exponent 4.
    return Inst<U32>(ByFloatWidth(value, Opcode::FPFrexpExp32, Opcode::FPFrexpExp64), value);
}

// Applies the source modifiers of an operand. With neither flag set the value is returned as it
// came and nothing is emitted.
F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    F32F64 result{value};
    // The absolute value has to come first: with both flags, -3.0 becomes 3.0 and then -3.0. In
    // the other order FPAbs would wipe out the negation and leave 3.0.
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}

// From here to FPMedTri the parameters are F32, so no width is chosen and no type check is needed;
// an F64 has to go through FPConvert first.
F32 IREmitter::FPSqrt(const F32& value) {
    return Inst<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPSin(const F32& value) {
    return Inst<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPCos(const F32& value) {
    return Inst<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Inst<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Inst<F32>(Opcode::FPLog2, value);
}

F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Inst<F32>(Opcode::FPPow, x, y);
}

F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    return Inst<F32>(Opcode::FPLdexp, value, exp);
}

F32 IREmitter::FPMinTri(const F32& a, const F32& b, const F32& c) {
    return Inst<F32>(Opcode::FPMinTri32, a, b, c);
}

F32 IREmitter::FPMaxTri(const F32& a, const F32& b, const F32& c) {
    return Inst<F32>(Opcode::FPMaxTri32, a, b, c);
}

// Gives the middle value: for 5, 1 and 3 it is 3. With a lower bound and an upper bound as two of
// the operands, it acts as a clamp on the third.
F32 IREmitter::FPMedTri(const F32& a, const F32& b, const F32& c) {
    return Inst<F32>(Opcode::FPMedTri32, a, b, c);
}

// The ordered flag settles the outcome for NaN: an ordered comparison is false if either side is
// NaN, an unordered one is true. To invert a comparison, flip the flag as well as the relation:
// the negation of an ordered less-than is an unordered greater-than-or-equal. The name is pasted
// into four opcodes, two per width.
#define FP_COMPARE(name)                                                                       \
    U1 IREmitter::FP##name(const F32F64& lhs, const F32F64& rhs, bool ordered) {               \
        CheckSameType(lhs, rhs);                                                               \
        const Opcode op =                                                                      \
            ordered ? ByFloatWidth(lhs, Opcode::FPOrd##name##32, Opcode::FPOrd##name##64)      \
                    : ByFloatWidth(lhs, Opcode::FPUnord##name##32, Opcode::FPUnord##name##64); \
        return Inst<U1>(op, lhs, rhs);                                                         \
    }
FP_COMPARE(Equal)
FP_COMPARE(NotEqual)
FP_COMPARE(LessThan)
FP_COMPARE(GreaterThan)
FP_COMPARE(LessThanEqual)
FP_COMPARE(GreaterThanEqual)
#undef FP_COMPARE

U1 IREmitter::FPIsNan(const F32F64& value) {
    return Inst<U1>(ByFloatWidth(value, Opcode::FPIsNan32, Opcode::FPIsNan64), value);
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    return Inst<U1>(ByFloatWidth(value, Opcode::FPIsInf32, Opcode::FPIsInf64), value);
}

// Leaves the whole test to one opcode and covers F32 only. FPClassMatches below answers the same
// sort of question from the raw bits, for both widths.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Inst<U1>(Opcode::FPCmpClass32, value, op);
}

namespace {
// Works out the number of the value's class, 0 to 9, and tests that bit of mask. high is the word
// with sign and exponent; the caller supplies the field masks for its width and says whether any
// fraction bit is set. Only integer operations and selects are emitted, so no float instruction
// can flush a denormal or alter a NaN on the way. For the float 1.0, 0x3F800000, the exponent is
// neither zero nor full and the sign is clear, so the class is 8.
U1 ClassMatches(IREmitter& ir, const U32& high, const U1& fraction_set, u32 exponent_mask,
                u32 quiet_bit, const U32& mask) {
    const U32 exponent = ir.BitwiseAnd(high, ir.Imm32(exponent_mask));
    // Reads the sign from bit 31, not from a comparison with zero, so that -0.0 and negative NaNs
    // count as negative.
    const U1 negative = ir.INotEqual(ir.ShiftRightLogical(high, ir.Imm32(31u)), ir.Imm32(0u));
    // Class numbers mirror around the middle: the negative and positive members of a pair add up
    // to 11, as in 5 and 6 for the zeros or 2 and 9 for the infinities.
    const auto by_sign = [&](u32 neg, u32 pos) {
        return U32{ir.Select(negative, ir.Imm32(neg), ir.Imm32(pos))};
    };
    // Used when the exponent is zero: a set fraction means a denormal, 4 or 7, and a clear one
    // means zero, 5 or 6. So -0.0f, 0x80000000, gets 5.
    const U32 zero_or_denormal{ir.Select(fraction_set, by_sign(4, 7), by_sign(5, 6))};
    // The top fraction bit separates the NaNs: 0x7FC00000 is quiet, class 1, and 0x7F800001 is
    // signalling, class 0. Their sign plays no part.
    const U1 quiet = ir.INotEqual(ir.BitwiseAnd(high, ir.Imm32(quiet_bit)), ir.Imm32(0u));
    const U32 nan{ir.Select(quiet, ir.Imm32(1u), ir.Imm32(0u))};
    // Used when the exponent is all ones: a set fraction means NaN, a clear one infinity.
    const U32 nan_or_infinity{ir.Select(fraction_set, nan, by_sign(2, 9))};
    // Starts from the two special cases' complement: unless the exponent is zero the value is
    // taken as normal, 3 or 8.
    U32 index{ir.Select(ir.IEqual(exponent, ir.Imm32(0u)), zero_or_denormal, by_sign(3, 8))};
    // Has to follow the line above, which calls an all-ones exponent normal; this select replaces
    // that answer with NaN or infinity.
    index = U32{ir.Select(ir.IEqual(exponent, ir.Imm32(exponent_mask)), nan_or_infinity, index)};
    // Moves the bit of the found class to position 0. With mask 0x204, bits 2 and 9, positive
    // infinity has index 9, and 0x204 shifted right by 9 is 1, so it matches.
    const U32 bit = ir.BitwiseAnd(ir.ShiftRightLogical(mask, index), ir.Imm32(1u));
    return ir.INotEqual(bit, ir.Imm32(0u));
}
} // namespace

// Single precision: 23 fraction bits, 8 exponent bits below the sign, and the highest fraction bit
// as the quiet bit. The caller passes the raw bits, so an F32 goes through BitCast<U32> first.
U1 IREmitter::FPClassMatches(const U32& bits, const U32& mask) {
    const U1 fraction_set = INotEqual(BitwiseAnd(bits, Imm32(0x7FFFFFu)), Imm32(0u));
    return ClassMatches(*this, bits, fraction_set, 0x7F800000u, 0x400000u, mask);
}

// Sign, exponent and the top 20 fraction bits of a double all sit in the high word, so
// ClassMatches can work on that word alone; the low word matters only for whether the fraction is
// zero.
U1 IREmitter::FPClassMatches(const U64& bits, const U32& mask) {
    const Value halves = UnpackUint2x32(bits);
    const U32 low{CompositeExtract(halves, 0)};
    const U32 high{CompositeExtract(halves, 1)};
    // The low word must be included: 0x7FF0000000000001 is a signalling NaN, and from its high
    // word alone it would look like infinity. Likewise the smallest denormal has only bit 0 set
    // and would pass for zero.
    const U1 fraction_set =
        INotEqual(BitwiseOr(BitwiseAnd(high, Imm32(0xFFFFFu)), low), Imm32(0u));
    return ClassMatches(*this, high, fraction_set, 0x7FF00000u, 0x80000u, mask);
}

// True when neither operand is NaN; the values themselves are not compared. Taking the two tests
// into locals fixes the order in which their instructions are emitted.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    const U1 lhs_ok = LogicalNot(FPIsNan(lhs));
    const U1 rhs_ok = LogicalNot(FPIsNan(rhs));
    return LogicalAnd(lhs_ok, rhs_ok);
}

// The exact opposite of FPOrdered: one NaN on either side is enough.
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    const U1 lhs_nan = FPIsNan(lhs);
    const U1 rhs_nan = FPIsNan(rhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

// Builds the integer operations that need no sign flag: in two's complement the low bits of a sum,
// difference or product are the same for signed and unsigned operands. Results wrap at the operand
// width, so 0xFFFFFFFF plus 1 as U32 is 0.
#define INT_BINARY(method, opname)                                                             \
    U32U64 IREmitter::method(const U32U64& a, const U32U64& b) {                               \
        CheckSameType(a, b);                                                                   \
        return Inst<U32U64>(ByWidth(a, Opcode::opname##32, Opcode::opname##64), a, b);         \
    }
INT_BINARY(IAdd, IAdd)
INT_BINARY(ISub, ISub)
INT_BINARY(IMul, IMul)
INT_BINARY(BitwiseAnd, BitwiseAnd)
INT_BINARY(BitwiseOr, BitwiseOr)
INT_BINARY(BitwiseXor, BitwiseXor)
#undef INT_BINARY

Value IREmitter::IAddCarry(const U32& a, const U32& b) {
    // The result holds the carry beside the sum and is therefore an untyped Value: 0xFFFFFFFF plus
    // 1 gives sum 0 and carry 1. That lets a caller add 64-bit numbers kept as two 32-bit halves.
    CheckSameType(a, b);
    if (a.Type() != Type::U32) {
        ThrowInvalidType(a.Type());
    }
    return Inst(Opcode::IAddCarry32, a, b);
}

// Gives the upper 32 bits of the 64-bit product, where the sign does matter, unlike in the lower
// half that IMul returns. 0xFFFFFFFF times 2 has the upper half 1 when unsigned, and 0xFFFFFFFF
// when signed, since the product is then -2.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// 0xFFFFFFFE divided by 2 is 0x7FFFFFFF unsigned and -1 signed. A zero divisor gets no special
// treatment here, so a caller whose shader can produce one has to deal with it.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

U32U64 IREmitter::INeg(const U32U64& value) {
    return Inst<U32U64>(ByWidth(value, Opcode::INeg32, Opcode::INeg64), value);
}

U32 IREmitter::IAbs(const U32& value) {
    return Inst<U32>(Opcode::IAbs32, value);
}

namespace {
// IsImmediate is tested first, so Raw32 is read only from a constant. An amount computed at run
// time counts as not zero even if it turns out to be zero.
bool IsImmediateZero(const Value& value) {
    return value.IsImmediate() && value.Raw32() == 0;
}
} // Anonymous namespace

// A constant shift by zero returns base itself and emits nothing, so callers may pass a computed
// constant without testing it first. Only base sets the width; the amount is a U32 even for a
// 64-bit base. The two right shifts behave the same way.
U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    if (IsImmediateZero(shift)) {
        return base;
    }
    return Inst<U32U64>(
        ByWidth(base, Opcode::ShiftLeftLogical32, Opcode::ShiftLeftLogical64), base, shift);
}

U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    if (IsImmediateZero(shift)) {
        return base;
    }
    return Inst<U32U64>(
        ByWidth(base, Opcode::ShiftRightLogical32, Opcode::ShiftRightLogical64), base, shift);
}

// Copies the sign bit into the vacated positions: 0x80000000 shifted by 4 becomes 0xF8000000,
// where ShiftRightLogical gives 0x08000000.
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    if (IsImmediateZero(shift)) {
        return base;
    }
    return Inst<U32U64>(
        ByWidth(base, Opcode::ShiftRightArithmetic32, Opcode::ShiftRightArithmetic64), base,
        shift);
}

// Replaces count bits of base, starting at offset, with the low bits of insert: base 0xFFFFFFFF,
// insert 0, offset 8 and count 8 give 0xFFFF00FF. offset and count stay U32 for 64-bit operands,
// so only base and insert are compared.
U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    CheckSameType(base, insert);
    return Inst<U32U64>(ByWidth(base, Opcode::BitFieldInsert32, Opcode::BitFieldInsert64), base,
                        insert, offset, count);
}

// The signed form repeats the top bit of the field: from 0x0000F000 with offset 12 and count 4,
// unsigned gives 0xF and signed gives 0xFFFFFFFF.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base,
                     offset, count);
}

U32 IREmitter::BitReverse(const U32& value) {
    return Inst<U32>(Opcode::BitReverse32, value);
}

// The count is a U32 for both widths, since it never exceeds 64.
U32 IREmitter::BitCount(const U32U64& value) {
    return Inst<U32>(ByWidth(value, Opcode::BitCount32, Opcode::BitCount64), value);
}

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    return Inst<U32U64>(ByWidth(value, Opcode::BitwiseNot32, Opcode::BitwiseNot64), value);
}

// ignore_exec is decided while the IR is built and becomes a U1 immediate, the third operand.
U32 IREmitter::MaskedBitCount(const U32& value, const U32& mask, bool ignore_exec) {
    return Inst<U32>(Opcode::MaskedBitCount32, value, mask, Imm1(ignore_exec));
}

// For a negative number this looks for the highest clear bit, where FindUMsb looks for the highest
// set one: for 0xFFFFFFF0 the signed form gives 3 and the unsigned form 31.
U32 IREmitter::FindSMsb(const U32& value) {
    return Inst<U32>(Opcode::FindSMsb32, value);
}

U32 IREmitter::FindUMsb(const U32U64& value) {
    return Inst<U32>(ByWidth(value, Opcode::FindUMsb32, Opcode::FindUMsb64), value);
}

U32 IREmitter::FindILsb(const U32U64& value) {
    return Inst<U32>(ByWidth(value, Opcode::FindILsb32, Opcode::FindILsb64), value);
}

U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMin32, a, b);
}

// The flag is a C++ bool, so the choice is made while the IR is built and a single instruction
// results. The other methods with an is_signed parameter that forward to an S and a U variant work
// alike.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}

U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMax32, a, b);
}

U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}

U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}

U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMaxTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}

U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMedTri32, a, b, c);
}

// The sign changes the order of the operands and so the middle one: for 0xFFFFFFFF, 0 and 1 the
// signed median is 0 and the unsigned median is 1.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}

U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::SClamp32, value, min, max);
}

U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::UClamp32, value, min, max);
}

// Equality depends on the bits alone, so neither this nor INotEqual has a sign flag, unlike the
// ordering comparisons below.
U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(ByWidth(lhs, Opcode::IEqual32, Opcode::IEqual64), lhs, rhs);
}

U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(ByWidth(lhs, Opcode::INotEqual32, Opcode::INotEqual64), lhs, rhs);
}

// Compares as signed or unsigned by the flag: 0xFFFFFFFF is less than 1 when signed and greater
// when unsigned. name is pasted after S or U and before the width, so an entry needs four opcodes.
#define INT_COMPARE(method, name)                                                              \
    U1 IREmitter::method(const U32U64& lhs, const U32U64& rhs, bool is_signed) {               \
        CheckSameType(lhs, rhs);                                                               \
        const Opcode op = is_signed ? ByWidth(lhs, Opcode::S##name##32, Opcode::S##name##64)   \
                                    : ByWidth(lhs, Opcode::U##name##32, Opcode::U##name##64);  \
        return Inst<U1>(op, lhs, rhs);                                                         \
    }
INT_COMPARE(ILessThan, LessThan)
INT_COMPARE(ILessThanEqual, LessThanEqual)
INT_COMPARE(IGreaterThan, GreaterThan)
INT_COMPARE(IGreaterThanEqual, GreaterThanEqual)
#undef INT_COMPARE

U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    // Both operands are already computed, so the logical operations do not short-circuit as their
    // C++ counterparts do.
    return Inst<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalXor, a, b);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Inst<U1>(Opcode::LogicalNot, value);
}

// bitsize is the width of the result and must be 32; the source width comes from the type of
// value.
U32 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    return Inst<U32>(ByFloatWidth(value, Opcode::ConvertS32F32, Opcode::ConvertS32F64), value);
}

U32 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    // The unsigned conversion exists for F32 only, so the type is checked here instead of through
    // ByFloatWidth. ConvertFToS takes an F64 too.
    if (value.Type() != Type::F32) {
        ThrowInvalidType(value.Type());
    }
    return Inst<U32>(Opcode::ConvertU32F32, value);
}

U32 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

// value is untyped, so the caller states its width, and it must be the true one. The bits are read
// as signed: 0xFFFFFFFF becomes -1.0, while ConvertUToF makes it 4294967296.0 as an F32, the
// nearest value that type can hold.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32S32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32U32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64U32, value);
    }
    // A 16-bit source can go to F32 only, and only as unsigned; ConvertSToF has no such case.
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Inst<F32>(Opcode::ConvertF32U16, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                              const Value& value) {
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value)
                     : ConvertUToF(dest_bitsize, src_bitsize, value);
}

// Changes the width without regard to sign: widening fills with zeros, narrowing keeps the low
// bits. Narrowing starts from U32 only, and so does the step to U64, so a U8 or U16 reaches 64
// bits by way of 32. A value that already has the requested width is refused as well.
U8U16U32U64 IREmitter::UConvert(size_t result_bitsize, const U8U16U32U64& value) {
    switch (result_bitsize) {
    case 8:
        if (value.Type() == Type::U32) {
            return Inst<U8>(Opcode::ConvertU8U32, value);
        }
        break;
    case 16:
        if (value.Type() == Type::U32) {
            return Inst<U16>(Opcode::ConvertU16U32, value);
        }
        break;
    case 32:
        if (value.Type() == Type::U16) {
            return Inst<U32>(Opcode::ConvertU32U16, value);
        }
        if (value.Type() == Type::U8) {
            return Inst<U32>(Opcode::ConvertU32U8, value);
        }
        break;
    case 64:
        if (value.Type() == Type::U32) {
            return Inst<U64>(Opcode::ConvertU64U32, value);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", value.Type(), result_bitsize);
}

// Widens U8 or U16 to 32 bits and repeats the sign bit: the byte 0xFF becomes 0xFFFFFFFF here and
// 255 in UConvert.
U8U16U32U64 IREmitter::SConvert(size_t result_bitsize, const U8U16U32U64& value) {
    if (result_bitsize == 32) {
        if (value.Type() == Type::U16) {
            return Inst<U32>(Opcode::ConvertS32S16, value);
        }
        if (value.Type() == Type::U8) {
            return Inst<U32>(Opcode::ConvertS32S8, value);
        }
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", value.Type(), result_bitsize);
}

// Each step goes to or from F32; there is no direct path between F16 and F64, so that conversion
// takes two calls. Asking for the width the value already has is an error, not a no-op.
F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    switch (result_bitsize) {
    case 16:
        if (value.Type() == Type::F32) {
            return Inst<F16>(Opcode::ConvertF16F32, value);
        }
        break;
    case 32:
        if (value.Type() == Type::F64) {
            return Inst<F32>(Opcode::ConvertF32F64, value);
        }
        if (value.Type() == Type::F16) {
            return Inst<F32>(Opcode::ConvertF32F16, value);
        }
        break;
    case 64:
        if (value.Type() == Type::F32) {
            return Inst<F64>(Opcode::ConvertF64F32, value);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", value.Type(), result_bitsize);
}

// Joins an image and a sampler into one operand. ImageSampleRaw, by contrast, takes the two
// handles separately.
Value IREmitter::ImageHandle(const Value& image, const Value& sampler) {
    return Inst(Opcode::ImageHandle, image, sampler);
}

// These atomics exist for 32-bit data only, as the opcode names say and the method names do not.
// The whole TextureInstInfo goes into the flags, not into an operand, so it is fixed while the IR
// is built.
#define IMAGE_ATOMIC(method, opcode)                                                           \
    Value IREmitter::method(const Value& handle, const Value& coords, const Value& value,      \
                            TextureInstInfo info) {                                            \
        return Inst(Opcode::opcode, Flags{info}, handle, coords, value);                       \
    }
IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
IMAGE_ATOMIC(ImageAtomicSMin, ImageAtomicSMin32)
IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
IMAGE_ATOMIC(ImageAtomicSMax, ImageAtomicSMax32)
IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)
#undef IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMin(handle, coords, value, info)
                     : ImageAtomicUMin(handle, coords, value, info);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info)
                     : ImageAtomicUMax(handle, coords, value, info);
}

// The compare value comes last, after the new one, as in the buffer and shared forms.
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp, TextureInstInfo info) {
    return Inst(Opcode::ImageAtomicCmpSwap32, Flags{info}, handle, coords, value, cmp);
}

// Takes four untyped address values in place of the named coordinates, bias, lod and offset of the
// other sampling methods, so the caller decides how the address words are spread over them.
Value IREmitter::ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                const Value& address1, const Value& address2,
                                const Value& address3, const Value& address4,
                                TextureInstInfo info) {
    return Inst(Opcode::ImageSampleRaw, Flags{info}, image_handle, sampler_handle, address1,
                address2, address3, address4);
}

// The mip level follows from how coords changes between neighbouring pixels, and bias shifts it.
// Where no such neighbours exist the level must be given through ImageSampleExplicitLod.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleImplicitLod, Flags{info}, handle, coords, bias, offset);
}

Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleExplicitLod, Flags{info}, handle, coords, lod, offset);
}

// dref is the reference depth to compare with. It stands right after coords, ahead of the bias,
// and in the explicit form ahead of the lod.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& bias, const Value& offset,
                                            TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefImplicitLod, Flags{info}, handle, coords, dref, bias,
                offset);
}

Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& lod, const Value& offset,
                                            TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefExplicitLod, Flags{info}, handle, coords, dref, lod,
                offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return Inst(Opcode::ImageGather, Flags{info}, handle, coords, offset);
}

// Here offset comes before dref, the reverse of the depth-comparing sample methods, so arguments
// cannot be carried over in the same order.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    return Inst(Opcode::ImageGatherDref, Flags{info}, handle, coords, offset, dref);
}

Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    return Inst(Opcode::ImageQueryDimensions, Flags{info}, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, const Value& sampler,
                               TextureInstInfo info) {
    return Inst(Opcode::ImageQueryLod, Flags{info}, handle, coords, sampler);
}

// The caller supplies the derivatives, from which the mip level follows, so no neighbouring pixels
// are needed. lod_clamp is the last operand, after the offset.
Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    return Inst(Opcode::ImageGradient, Flags{info}, handle, coords, derivatives_dx,
                derivatives_dy, offset, lod_clamp);
}

Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    return Inst(Opcode::ImageRead, Flags{info}, handle, coords, lod, multisampling);
}

// The operands match ImageRead up to multisampling, with the color added at the end; nothing is
// returned.
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    Inst(Opcode::ImageWrite, Flags{info}, handle, coords, lod, multisampling, color);
}

F32 IREmitter::CubeFaceIndex(const Value& cube_coords) {
    return Inst<F32>(Opcode::CubeFaceIndex, cube_coords);
}

U64 IREmitter::Memtime() {
    return Inst<U64>(Opcode::Memtime);
}

} // namespace Shader::IR
