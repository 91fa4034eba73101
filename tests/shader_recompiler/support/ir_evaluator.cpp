/*
 * Interprets shader IR on the host for a single lane, so that tests can compare a program's
 * results bit for bit. Run walks the blocks from the entry and settles phis, then hands each
 * instruction to Step, which collects the operand values, has Evaluate compute a result and
 * records it in values for later users. Values travel as Bits, a type tag with four 64-bit slots
 * of raw patterns. Registers, memories and logs live in state, which Evaluate both reads and
 * changes, so instructions must be evaluated in program order. A failure ends the run with false
 * and a message in error.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/ir_evaluator.h"

namespace Shader::Test {

using IR::Opcode;
using IR::Type;

// Keeps the bit pattern in the low half of slot 0, so 1.0f is stored as 0x3F800000. The upper half
// and the other slots stay zero, which equality depends on.
Bits Bits::F32(f32 v) {
    return {Type::F32, {std::bit_cast<u32>(v)}};
}

// A double fills the whole 64-bit slot and is not split over two, so 1.0 is stored as
// 0x3FF0000000000000 in slot 0.
Bits Bits::F64(f64 v) {
    return {Type::F64, {std::bit_cast<u64>(v)}};
}

// The cut to 32 bits comes first because bit_cast needs source and target of the same size.
// Whatever is in the upper half of the slot is ignored.
f32 Bits::AsF32(size_t i) const {
    return std::bit_cast<f32>(static_cast<u32>(c[i]));
}

f64 Bits::AsF64(size_t i) const {
    return std::bit_cast<f64>(c[i]);
}

bool Bits::operator==(const Bits& other) const {
    return type == other.type && c == other.c;
}

// Prints all four slots in hex whatever the type, since equality looks at all of them too.
std::string ToString(const Bits& bits) {
    return fmt::format("{}{{{:#x}, {:#x}, {:#x}, {:#x}}}", bits.type, bits.c[0], bits.c[1],
                       bits.c[2], bits.c[3]);
}

// Turns a constant operand into the same form that computed values have. Floats are taken through
// their raw bits, so NaN payloads and the sign of zero survive.
Bits Bits::FromImmediate(const IR::Value& value) {
    switch (value.Tag()) {
    case Type::U1:
        return U1(value.U1());
    case Type::U8:
        return {Type::U8, {value.U8()}};
    case Type::U16:
        return {Type::U16, {value.U16()}};
    case Type::F16:
        return {Type::F16, {value.U16()}};
    case Type::U32:
        return U32(value.U32());
    case Type::F32:
        return {Type::F32, {value.Raw32()}};
    case Type::U64:
        return U64(value.U64());
    case Type::F64:
        return {Type::F64, {value.Raw64()}};
    default:
        // Other tags keep their own type and raw payload. Register and attribute operands can thus
        // sit in the argument list, while Evaluate reads their real meaning from inst.Arg.
        return {value.Tag(), {value.Raw64()}};
    }
}

namespace {

// Fills the slots in list order and leaves the rest zero. There is no bounds check, so a list may
// hold at most four entries.
Bits Vec(Type type, std::initializer_list<u64> comps) {
    Bits b{type, {}};
    size_t i = 0;
    for (u64 v : comps) {
        b.c[i++] = v;
    }
    return b;
}

// Does the same for floats, storing each one as a 32-bit pattern in its own slot.
Bits F32s(Type type, std::initializer_list<f32> comps) {
    Bits b{type, {}};
    size_t i = 0;
    for (f32 v : comps) {
        b.c[i++] = std::bit_cast<u32>(v);
    }
    return b;
}

// The conversion to _Float16 rounds to the nearest half, and values too large for the format
// become infinity. For example, 1.0f gives 0x3C00.
u16 ToHalf(f32 v) {
    return std::bit_cast<u16>(static_cast<_Float16>(v));
}

f32 FromHalf(u16 bits) {
    return static_cast<f32>(std::bit_cast<_Float16>(bits));
}

// Converts a float to a normalized integer field: clamp, scale, round, then cut to the field
// width. With 8 unsigned bits 1.0 becomes 255, and with 8 signed bits -1.0 becomes -127, stored as
// 0x81.
u32 PackNorm(f32 v, f32 scale, bool is_signed, u32 bits) {
    const f32 lo = is_signed ? -1.0f : 0.0f;
    // NaN is replaced by zero before the clamp, because clamp does not remove it and converting
    // NaN to an integer is undefined.
    const f32 clamped = std::clamp(std::isnan(v) ? 0.0f : v, lo, 1.0f);
    // nearbyint follows the current rounding mode. In the default mode ties go to even, so 0.5 *
    // 255 = 127.5 becomes 128.
    const s32 q = static_cast<s32>(std::nearbyint(clamped * scale));
    // The mask drops the sign extension of negative values, which would otherwise spill into
    // neighbouring fields. The shift requires bits to be below 32.
    return static_cast<u32>(q) & ((1u << bits) - 1);
}

// Reverses PackNorm for one field that is already masked and shifted down to bit 0.
f32 UnpackNorm(u32 field, f32 scale, bool is_signed, u32 bits) {
    if (is_signed) {
        // Moves the field's top bit to bit 31 and shifts back arithmetically, which extends the
        // sign. An 8-bit 0x81 becomes -127.
        const s32 v = static_cast<s32>(field << (32 - bits)) >> (32 - bits);
        // The signed range has one more negative code than positive ones. An 8-bit 0x80 gives -128
        // / 127, just below -1, so the result is held at -1.
        return std::max(static_cast<f32>(v) / scale, -1.0f);
    }
    return static_cast<f32>(field) / scale;
}

// Packs components of the given widths, low first; kind 0 unorm, 1 snorm, 2 uint, 3 sint.
u32 PackFields(const Bits& v, std::initializer_list<u32> widths, int kind) {
    u32 result = 0;
    u32 shift = 0;
    size_t i = 0;
    for (u32 w : widths) {
        // A full-width field needs its own case, because shifting a 32-bit value by 32 is
        // undefined.
        const u32 mask = w == 32 ? ~0u : (1u << w) - 1;
        u32 field;
        if (kind <= 1) {
            // The largest code doubles as the scale: 8 bits give 255 unsigned and 127 signed. A
            // 2-bit signed field has scale 1, so it only yields -1, 0 and 1.
            const f32 scale = static_cast<f32>(kind == 0 ? mask : mask >> 1);
            field = PackNorm(v.AsF32(i), scale, kind == 1, w);
        } else {
            // Integer kinds keep the low bits without clamping, so 0x1FF in an 8-bit field becomes
            // 0xFF. Signed and unsigned are treated alike here, since the sign matters only when
            // unpacking.
            field = v.AsU32(i) & mask;
        }
        result |= field << shift;
        shift += w;
        ++i;
    }
    return result;
}

// Splits a word into fields, low first, with the same kind numbers as PackFields. The caller
// chooses the type tag independently of the kind. Widths must be from 1 to 31, as the mask has no
// full-width case.
Bits UnpackFields(u32 value, Type type, std::initializer_list<u32> widths, int kind) {
    Bits b{type, {}};
    u32 shift = 0;
    size_t i = 0;
    for (u32 w : widths) {
        const u32 mask = (1u << w) - 1;
        const u32 field = (value >> shift) & mask;
        if (kind <= 1) {
            const f32 scale = static_cast<f32>(kind == 0 ? mask : mask >> 1);
            b.c[i] = std::bit_cast<u32>(UnpackNorm(field, scale, kind == 1, w));
        } else if (kind == 2) {
            b.c[i] = field;
        } else {
            // Extends the sign within 32 bits and then stores it unsigned, so the slot's upper
            // half stays zero. A 10-bit 0x3FF becomes 0xFFFFFFFF, not a 64-bit -1.
            b.c[i] = static_cast<u32>(static_cast<s32>(field << (32 - w)) >> (32 - w));
        }
        shift += w;
        ++i;
    }
    return b;
}

// Unsigned small floats: 5 exponent bits and the given mantissa bits.
u32 PackUfloat(f32 v, u32 mantissa_bits) {
    if (std::isnan(v)) {
        // All exponent bits set with a nonzero mantissa is a NaN; the added 1 keeps it from
        // reading as infinity.
        return (0x1Fu << mantissa_bits) | 1;
    }
    // The format has no sign bit, so negative values, negative infinity and both zeros all become
    // zero.
    if (v <= 0.0f) {
        return 0;
    }
    const u16 half = ToHalf(v);
    if ((half & 0x8000) != 0) {
        return 0;
    }
    // Half floats have the same 5-bit exponent, so dropping low mantissa bits is enough. With 6
    // mantissa bits, 1.0 goes from 0x3C00 to 0x3C0. The dropped bits are truncated, not rounded.
    return (half >> (10 - mantissa_bits)) & ((1u << (5 + mantissa_bits)) - 1);
}

// Moves the field up to where a half float keeps its exponent and mantissa, with the sign bit
// clear. With 6 mantissa bits, 0x3C0 becomes 0x3C00, which is 1.0.
f32 UnpackUfloat(u32 field, u32 mantissa_bits) {
    return FromHalf(static_cast<u16>(field << (10 - mantissa_bits)));
}

// Truncates toward zero and saturates, with NaN giving 0. A plain cast would be undefined for NaN
// and for values out of range. Taking f64 lets both 32-bit limits be represented exactly, and f32
// inputs widen without loss.
u32 FloatToS32(f64 v) {
    if (std::isnan(v)) {
        return 0;
    }
    v = std::trunc(v);
    if (v >= 2147483647.0) {
        return 0x7FFFFFFF;
    }
    if (v <= -2147483648.0) {
        return 0x80000000;
    }
    return static_cast<u32>(static_cast<s32>(v));
}

// Negative values and NaN give 0 and large ones saturate at 0xFFFFFFFF, so the final cast only
// sees values in range. For example, 3.9 gives 3 and -1.5 gives 0.
u32 FloatToU32(f64 v) {
    if (std::isnan(v) || v <= 0.0) {
        return 0;
    }
    v = std::trunc(v);
    if (v >= 4294967295.0) {
        return 0xFFFFFFFF;
    }
    return static_cast<u32>(v);
}

// Sorts the value into one of ten classes, then tests that class's bit in the mask. Classes 2 to 9
// run from negative infinity up to positive infinity, and 0 and 1 are the NaNs. A mask of 0x60
// therefore accepts either zero, bits 5 and 6.
bool CmpClass(f32 v, u32 mask) {
    const u32 bits = std::bit_cast<u32>(v);
    const bool neg = (bits >> 31) != 0;
    int cls;
    if (std::isnan(v)) {
        // The top mantissa bit separates quiet NaNs, class 1, from signalling ones, class 0. It is
        // read from the raw pattern because isnan does not tell them apart.
        cls = (bits & 0x400000) ? 1 : 0;
    } else if (std::isinf(v)) {
        cls = neg ? 2 : 9;
    } else if (v == 0.0f) {
        // The sign must come from the bit pattern, since -0.0 and +0.0 compare equal.
        cls = neg ? 5 : 6;
    } else if (std::fpclassify(v) == FP_SUBNORMAL) {
        cls = neg ? 4 : 7;
    } else {
        cls = neg ? 3 : 8;
    }
    return ((mask >> cls) & 1) != 0;
}

// Gives the number of 32-bit words a buffer load has to fetch. Types outside the listed vectors
// count as one.
size_t ComponentCount(Type type) {
    switch (type) {
    case Type::U32x2:
    case Type::F32x2:
        return 2;
    case Type::U32x3:
    case Type::F32x3:
        return 3;
    case Type::U32x4:
    case Type::F32x4:
        return 4;
    default:
        return 1;
    }
}

// Returns the bit index counted from bit 0, or all ones when no bit is set. A 32-bit argument
// widened to 64 bits gives the same index: for 0x10, 63 - 59 = 4.
u32 FindUMsb(u64 v) {
    return v == 0 ? ~0u : static_cast<u32>(63 - std::countl_zero(v));
}

// Takes the larger of min(a, b) and min(max(a, b), c). For 5, 1, 3 that is max(1, min(5, 3)) = 3.
template <typename T>
T Median(T a, T b, T c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Derives the comparison from the opcode's name, so one function serves the ordered and unordered
// forms at both widths. Widening f32 operands to f64 is exact and leaves the outcome unchanged.
bool FloatCompare(Opcode op, f64 a, f64 b) {
    const std::string_view name = IR::NameOf(op);
    const bool unordered = std::isnan(a) || std::isnan(b);
    bool result;
    // Longer names have to be tested first: "NotEqual" before the final equality case, and
    // "GreaterThanEqual" before "GreaterThan", which it contains.
    if (name.find("NotEqual") != std::string_view::npos) {
        result = a != b;
    } else if (name.find("GreaterThanEqual") != std::string_view::npos) {
        result = a >= b;
    } else if (name.find("LessThanEqual") != std::string_view::npos) {
        result = a <= b;
    } else if (name.find("GreaterThan") != std::string_view::npos) {
        result = a > b;
    } else if (name.find("LessThan") != std::string_view::npos) {
        result = a < b;
    } else {
        result = a == b;
    }
    // With a NaN operand the ordered form is false and the unordered form is true, whatever the
    // raw comparison gave. This matters for NotEqual, where a != b is already true for NaN.
    if (name.starts_with("FPOrd")) {
        return !unordered && result;
    }
    return unordered || result;
}

// Reads at a byte address. An access that does not fit completely in the memory yields zero and
// leaves the size unchanged.
template <typename T>
T Load(const std::vector<u8>& memory, u64 address) {
    T value{};
    if (address + sizeof(T) <= memory.size()) {
        // memcpy permits unaligned addresses, which a cast pointer would not.
        std::memcpy(&value, memory.data() + address, sizeof(T));
    }
    return value;
}

// Grows the memory to fit the write, and resize fills any gap with zeros. Writing a u32 at address
// 8 of an empty memory leaves 12 bytes, the first eight of them zero.
template <typename T>
void Store(std::vector<u8>& memory, u64 address, T value) {
    if (address + sizeof(T) > memory.size()) {
        memory.resize(address + sizeof(T));
    }
    std::memcpy(memory.data() + address, &value, sizeof(T));
}

// Buffer addresses are element indices of the access width, as resource patching leaves them.
template <typename T>
T LoadElement(const std::vector<u8>& memory, u64 index) {
    return Load<T>(memory, index * sizeof(T));
}

template <typename T>
void StoreElement(std::vector<u8>& memory, u64 index, T value) {
    // Scales the index by the access width, so index 3 is byte 12 for a u32 but byte 24 for a u64.
    Store<T>(memory, index * sizeof(T), value);
}

// Computes the value an atomic leaves in memory; the callers return the old one. The operation is
// found by name, so shared and buffer opcodes of either width go through the same code. T sets the
// width at which arithmetic wraps.
template <typename T>
std::optional<T> AtomicResult(Opcode op, T old, T data, T cmp) {
    using S = std::make_signed_t<T>;
    const std::string_view name = IR::NameOf(op);
    if (name.find("IAdd") != std::string_view::npos) return old + data;
    if (name.find("ISub") != std::string_view::npos) return old - data;
    // Memory values are unsigned, so signed minimum and maximum compare them as S. For u32,
    // 0xFFFFFFFF counts as -1 and is less than 0.
    if (name.find("SMin") != std::string_view::npos) return static_cast<T>(std::min<S>(old, data));
    if (name.find("UMin") != std::string_view::npos) return std::min(old, data);
    if (name.find("SMax") != std::string_view::npos) return static_cast<T>(std::max<S>(old, data));
    if (name.find("UMax") != std::string_view::npos) return std::max(old, data);
    if (name.find("And") != std::string_view::npos) return old & data;
    if (name.find("Or") != std::string_view::npos) return old | data;
    if (name.find("Xor") != std::string_view::npos) return old ^ data;
    // Counts up to data and then wraps to 0. With data 3 the values run 0, 1, 2, 3, 0, and an old
    // value above data also goes to 0.
    if (name.find("Inc") != std::string_view::npos) return old >= data ? T{0} : T(old + 1);
    if (name.find("Dec") != std::string_view::npos) {
        // Counts down and restarts at data, both from 0 and from an old value above data. With
        // data 3, 0 gives 3, 2 gives 1 and 7 gives 3.
        return old == 0 || old > data ? data : T(old - 1);
    }
    // Must be tested before "Swap", which is part of this name. On a mismatch the old value is
    // written back, so memory stays the same.
    if (name.find("CmpSwap") != std::string_view::npos) return old == cmp ? data : old;
    if (name.find("Swap") != std::string_view::npos) return data;
    return std::nullopt;
}

} // Anonymous namespace

// Reads eight bytes at a byte address and gives zero when they do not all lie inside lds.
u64 LaneState::LoadLds(u32 address) const {
    return Load<u64>(lds, address);
}

// Writes eight bytes and enlarges lds when needed, so a test can fill it without setting a size
// first.
void LaneState::StoreLds(u32 address, u64 value) {
    Store<u64>(lds, address, value);
}

// Computes one instruction from operands that are already resolved and applies its side effects to
// state. Opcodes without a value return an empty Bits, whereas nullopt means the instruction
// cannot be evaluated and makes Step fail.
std::optional<Bits> IrEvaluator::Evaluate(const IR::Inst& inst, const std::vector<Bits>& a) {
    // The test's hook is asked first and can replace any opcode, including those handled below.
    // When it returns nullopt, normal evaluation goes on.
    if (stand_in) {
        if (auto answer = stand_in(inst, a)) {
            return answer;
        }
    }
    const Opcode op = inst.GetOpcode();
    const Type result_type = inst.Type();
    const auto u32_ = [&](u32 v) { return Bits::U32(v); };
    const auto f32_ = [&](f32 v) { return Bits::F32(v); };
    const auto f64_ = [&](f64 v) { return Bits::F64(v); };
    const auto u1_ = [&](bool v) { return Bits::U1(v); };
    const auto x = [&](size_t i) { return a[i].AsU32(); };
    const auto sx = [&](size_t i) { return static_cast<s32>(a[i].AsU32()); };
    const auto fx = [&](size_t i) { return a[i].AsF32(); };
    const auto dx = [&](size_t i) { return a[i].AsF64(); };
    // The width follows the result type, so this suits only opcodes whose result is as wide as
    // their operands. Tests such as FPIsNan64 return a bool and read dx directly.
    const bool is64 = result_type == Type::F64 || result_type == Type::U64;
    // Takes both versions as callables and runs just the one that fits. A 32-bit operation is thus
    // computed in f32 and not rounded a second time from f64.
    const auto fp = [&](auto f32_op, auto f64_op) -> Bits {
        return is64 ? f64_(f64_op()) : f32_(f32_op());
    };
    // Nonzero flags select gds and zero selects lds. The reference is bound for every opcode, but
    // only the shared loads, writes and atomics use it.
    std::vector<u8>& shared = inst.Flags<u32>() != 0 ? state.gds : state.lds;

    switch (op) {
    case Opcode::Void:
        return Bits{};
    case Opcode::ConditionRef:
        return a[0];
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
        return Bits{};
    case Opcode::Barrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
        // Logs the opcode's name, so a test can check which of these ran and in what order.
        state.events.emplace_back(IR::NameOf(op));
        return Bits{};
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
        // Joins the first two slots of the handle into a 64-bit base and looks up the pair of base
        // and offset. The offset is part of the key and is not added to the base.
        return u32_(state.memory[{a[0].c[0] | a[0].c[1] << 32, x(1)}]);
    case Opcode::GetPcLo:
        return u32_(x(0));
    case Opcode::Memtime:
        return Bits::U64(state.clock);
    case Opcode::Discard:
        state.discarded = true;
        return Bits{};
    case Opcode::DiscardCond:
        state.discarded |= a[0].AsU1();
        return Bits{};
    case Opcode::DebugPrint:
        state.prints.push_back(inst.Arg(0).StringLiteral());
        return Bits{};

    // Shared memory
    case Opcode::LoadSharedU16:
        return Bits{Type::U16, {Load<u16>(shared, x(0))}};
    case Opcode::LoadSharedU32:
        return u32_(Load<u32>(shared, x(0)));
    case Opcode::LoadSharedU64:
        return Bits::U64(Load<u64>(shared, x(0)));
    case Opcode::WriteSharedU16:
        Store<u16>(shared, x(0), static_cast<u16>(a[1].c[0]));
        // Logs address, width in bits and the value after narrowing. Only these plain writes are
        // logged; shared atomics change the memory without an entry.
        state.shared_writes.emplace_back(x(0), 16, static_cast<u16>(a[1].c[0]));
        return Bits{};
    case Opcode::WriteSharedU32:
        Store<u32>(shared, x(0), x(1));
        state.shared_writes.emplace_back(x(0), 32, x(1));
        return Bits{};
    case Opcode::WriteSharedU64:
        Store<u64>(shared, x(0), a[1].c[0]);
        state.shared_writes.emplace_back(x(0), 64, a[1].c[0]);
        return Bits{};

    // Registers and hardware state
    case Opcode::GetUserData:
        // A register index beyond the supplied user data reads as zero. It comes from inst.Arg
        // because the operand is a register name, not a number in a.
        return u32_(static_cast<u32>(inst.Arg(0).ScalarReg()) < state.user_data.size()
                        ? state.user_data[static_cast<u32>(inst.Arg(0).ScalarReg())]
                        : 0);
    case Opcode::GetScalarRegister:
        return u32_(state.sgpr[static_cast<u32>(inst.Arg(0).ScalarReg())]);
    case Opcode::SetScalarRegister:
        state.sgpr[static_cast<u32>(inst.Arg(0).ScalarReg())] = x(1);
        return Bits{};
    case Opcode::GetVectorRegister:
        return u32_(state.vgpr[static_cast<u32>(inst.Arg(0).VectorReg())]);
    case Opcode::SetVectorRegister:
        state.vgpr[static_cast<u32>(inst.Arg(0).VectorReg())] = x(1);
        return Bits{};
    case Opcode::GetVirtualRegister: {
        const IR::VirtualReg reg = inst.Arg(0).VirtualReg();
        // Puts the type above the 32-bit index, so registers with the same index but different
        // types are separate. SetVirtualRegister must build its key in the same way.
        const u64 key = (static_cast<u64>(reg.type) << 32) | reg.index;
        const auto it = state.virtual_regs.find(key);
        // A register that was never written reads as zero with its declared type, which keeps the
        // type tag right for later comparisons.
        return it != state.virtual_regs.end() ? it->second : Bits{reg.type, {}};
    }
    case Opcode::SetVirtualRegister: {
        const IR::VirtualReg reg = inst.Arg(0).VirtualReg();
        state.virtual_regs[(static_cast<u64>(reg.type) << 32) | reg.index] = a[1];
        return Bits{};
    }
    case Opcode::GetGotoVariable:
        return u1_(state.goto_vars[x(0)]);
    case Opcode::SetGotoVariable:
        state.goto_vars[x(0)] = a[1].AsU1();
        return Bits{};
    case Opcode::GetAttribute:
        return f32_(state.attributes[{inst.Arg(0).Attribute(), x(1)}]);
    case Opcode::GetAttributeU32:
        return u32_(std::bit_cast<u32>(state.attributes[{inst.Arg(0).Attribute(), x(1)}]));
    case Opcode::SetAttribute:
        // The component is operand 2 here but operand 1 in GetAttribute, because the value to
        // store sits between them.
        state.attributes[{inst.Arg(0).Attribute(), x(2)}] = fx(1);
        return Bits{};
    case Opcode::GetPatch:
        return f32_(state.patches[inst.Arg(0).Patch()]);
    case Opcode::SetPatch:
        state.patches[inst.Arg(0).Patch()] = fx(1);
        return Bits{};
    case Opcode::GetScc:
        return u1_(state.scc);
    case Opcode::GetExec:
        return u1_(state.exec);
    case Opcode::GetVccLo:
        return u32_(state.vcc_lo);
    case Opcode::GetVccHi:
        return u32_(state.vcc_hi);
    case Opcode::GetM0:
        return u32_(state.m0);
    case Opcode::SetScc:
        state.scc = a[0].AsU1();
        return Bits{};
    case Opcode::SetExec:
        state.exec = a[0].AsU1();
        return Bits{};
    case Opcode::SetVccLo:
        state.vcc_lo = x(0);
        return Bits{};
    case Opcode::SetVccHi:
        state.vcc_hi = x(0);
        return Bits{};
    case Opcode::SetM0:
        state.m0 = x(0);
        return Bits{};

    case Opcode::UndefU1:
    case Opcode::UndefU8:
    case Opcode::UndefU16:
    case Opcode::UndefU32:
    case Opcode::UndefU32x2:
    case Opcode::UndefU32x3:
    case Opcode::UndefU32x4:
    case Opcode::UndefF32:
    case Opcode::UndefU64:
        // Undefined values are fixed at zero with the proper type, so runs are repeatable.
        return Bits{result_type, {}};

    // Buffers, addressed by the handle's low word and an element index
    case Opcode::LoadBufferU8:
        return Bits{Type::U8, {LoadElement<u8>(state.buffers[x(0)], x(1))}};
    case Opcode::LoadBufferU16:
        return Bits{Type::U16, {LoadElement<u16>(state.buffers[x(0)], x(1))}};
    case Opcode::LoadBufferU32:
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferU32x4:
    case Opcode::LoadBufferF32:
    case Opcode::LoadBufferF32x2:
    case Opcode::LoadBufferF32x3:
    case Opcode::LoadBufferF32x4: {
        const size_t count = ComponentCount(result_type);
        Bits b{result_type, {}};
        for (size_t i = 0; i < count; ++i) {
            // Each component is the next 32-bit element: x3 at index 2 reads elements 2, 3 and 4.
            // The index is widened first so that adding i cannot wrap at 32 bits. Floats are
            // copied as raw bits.
            b.c[i] = LoadElement<u32>(state.buffers[x(0)], u64{x(1)} + i);
        }
        return b;
    }
    case Opcode::LoadBufferU64:
        return Bits::U64(LoadElement<u64>(state.buffers[x(0)], x(1)));
    case Opcode::StoreBufferU8:
        StoreElement<u8>(state.buffers[x(0)], x(1), static_cast<u8>(a[2].c[0]));
        return Bits{};
    case Opcode::StoreBufferU16:
        StoreElement<u16>(state.buffers[x(0)], x(1), static_cast<u16>(a[2].c[0]));
        return Bits{};
    case Opcode::StoreBufferU32:
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferU32x4: {
        // Gets the component count from the distance to the scalar opcode, so U32, x2, x3 and x4
        // must stay consecutive in the enum. The x3 form is two places on, giving 3.
        const size_t count = 1 + static_cast<size_t>(op) - static_cast<size_t>(Opcode::StoreBufferU32);
        for (size_t i = 0; i < count; ++i) {
            StoreElement<u32>(state.buffers[x(0)], u64{x(1)} + i, a[2].AsU32(i));
        }
        return Bits{};
    }
    case Opcode::StoreBufferF32:
    case Opcode::StoreBufferF32x2:
    case Opcode::StoreBufferF32x3:
    case Opcode::StoreBufferF32x4: {
        const size_t count = 1 + static_cast<size_t>(op) - static_cast<size_t>(Opcode::StoreBufferF32);
        for (size_t i = 0; i < count; ++i) {
            // Stores the float's bit pattern as a u32, so NaN payloads reach memory unchanged.
            StoreElement<u32>(state.buffers[x(0)], u64{x(1)} + i, a[2].AsU32(i));
        }
        return Bits{};
    }
    case Opcode::StoreBufferU64:
        StoreElement<u64>(state.buffers[x(0)], x(1), a[2].c[0]);
        return Bits{};

    // Composites
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x2:
    case Opcode::CompositeConstructF32x3:
    case Opcode::CompositeConstructF32x4: {
        Bits b{result_type, {}};
        for (size_t i = 0; i < a.size(); ++i) {
            // Each operand supplies one component from its first slot, and components beyond the
            // operands stay zero.
            b.c[i] = a[i].c[0];
        }
        return b;
    }
    case Opcode::CompositeConstructU32x2x2:
    case Opcode::CompositeConstructF32x2x2:
        // Joins two pairs into a four-component value, with the first operand in slots 0 and 1.
        return Vec(result_type, {a[0].c[0], a[0].c[1], a[1].c[0], a[1].c[1]});
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4:
        // The mask keeps the index within the four slots. It does not depend on the vector's
        // width, so component 3 of an x2 reads the unused slot.
        return Bits{result_type, {a[0].c[x(1) & 3]}};
    case Opcode::CompositeInsertU32x2:
    case Opcode::CompositeInsertU32x3:
    case Opcode::CompositeInsertU32x4:
    case Opcode::CompositeInsertF32x2:
    case Opcode::CompositeInsertF32x3:
    case Opcode::CompositeInsertF32x4: {
        // Works on a copy, because the operand's own value may still be used by other
        // instructions.
        Bits b = a[0];
        b.type = result_type;
        b.c[x(2) & 3] = a[1].c[0];
        return b;
    }
    case Opcode::CompositeShuffleU32x2:
    case Opcode::CompositeShuffleU32x3:
    case Opcode::CompositeShuffleU32x4:
    case Opcode::CompositeShuffleF32x2:
    case Opcode::CompositeShuffleF32x3:
    case Opcode::CompositeShuffleF32x4: {
        // The first two operands are the source vectors and the rest are indices, so the number of
        // indices is the result's size.
        const size_t n = a.size() - 2;
        Bits b{result_type, {}};
        for (size_t i = 0; i < n; ++i) {
            const u32 index = x(2 + i);
            // The indices number both sources in a row. With n = 4, index 2 takes component 2 of
            // the first source and index 5 takes component 1 of the second.
            b.c[i] = index < n ? a[0].c[index] : a[1].c[index - n];
        }
        return b;
    }

    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
    case Opcode::SelectU64:
        // Both choices have been evaluated already, so this only picks one and passes it on with
        // its own type and bits.
        return a[0].AsU1() ? a[1] : a[2];

    case Opcode::BitCastU16F16:
        // Changes just the type tag, as the slot already holds the raw pattern.
        return Bits{Type::U16, {a[0].c[0]}};
    case Opcode::BitCastF16U16:
        return Bits{Type::F16, {a[0].c[0]}};
    case Opcode::BitCastU32F32:
        return u32_(x(0));
    case Opcode::BitCastF32U32:
        return Bits{Type::F32, {x(0)}};
    case Opcode::PackUint2x32:
        // The first component is the low word: {1, 2} becomes 0x0000000200000001.
        return Bits::U64(a[0].c[0] | (a[0].c[1] << 32));
    case Opcode::PackDouble2x32:
        return Bits{Type::F64, {a[0].c[0] | (a[0].c[1] << 32)}};
    case Opcode::UnpackUint2x32:
    case Opcode::UnpackDouble2x32:
        // Serves the integer and the double form alike, since a double is held as its raw 64 bits.
        // The low word comes first.
        return Vec(Type::U32x2, {a[0].c[0] & 0xFFFFFFFF, a[0].c[0] >> 32});
    case Opcode::PackUnorm2x16:
        return u32_(PackFields(a[0], {16, 16}, 0));
    case Opcode::PackSnorm2x16:
        return u32_(PackFields(a[0], {16, 16}, 1));
    case Opcode::PackUint2x16:
        return u32_(PackFields(a[0], {16, 16}, 2));
    case Opcode::PackSint2x16:
        return u32_(PackFields(a[0], {16, 16}, 3));
    case Opcode::UnpackUnorm2x16:
        return UnpackFields(x(0), Type::F32x2, {16, 16}, 0);
    case Opcode::UnpackSnorm2x16:
        return UnpackFields(x(0), Type::F32x2, {16, 16}, 1);
    case Opcode::UnpackUint2x16:
        return UnpackFields(x(0), Type::F32x2, {16, 16}, 2);
    case Opcode::UnpackSint2x16:
        return UnpackFields(x(0), Type::F32x2, {16, 16}, 3);
    case Opcode::PackHalf2x16:
        // The second half is widened to u32 before the shift, as a u16 would be promoted to signed
        // int and could overflow.
        return u32_(ToHalf(a[0].AsF32(0)) | (u32{ToHalf(a[0].AsF32(1))} << 16));
    case Opcode::UnpackHalf2x16:
        return F32s(Type::F32x2, {FromHalf(static_cast<u16>(x(0))),
                                  FromHalf(static_cast<u16>(x(0) >> 16))});
    case Opcode::PackUnorm4x8:
        return u32_(PackFields(a[0], {8, 8, 8, 8}, 0));
    case Opcode::PackSnorm4x8:
        return u32_(PackFields(a[0], {8, 8, 8, 8}, 1));
    case Opcode::PackUint4x8:
        return u32_(PackFields(a[0], {8, 8, 8, 8}, 2));
    case Opcode::PackSint4x8:
        return u32_(PackFields(a[0], {8, 8, 8, 8}, 3));
    case Opcode::UnpackUnorm4x8:
        return UnpackFields(x(0), Type::F32x4, {8, 8, 8, 8}, 0);
    case Opcode::UnpackSnorm4x8:
        return UnpackFields(x(0), Type::F32x4, {8, 8, 8, 8}, 1);
    case Opcode::UnpackUint4x8:
        return UnpackFields(x(0), Type::F32x4, {8, 8, 8, 8}, 2);
    case Opcode::UnpackSint4x8:
        return UnpackFields(x(0), Type::F32x4, {8, 8, 8, 8}, 3);
    case Opcode::PackUnorm2_10_10_10:
        return u32_(PackFields(a[0], {10, 10, 10, 2}, 0));
    case Opcode::PackSnorm2_10_10_10:
        return u32_(PackFields(a[0], {10, 10, 10, 2}, 1));
    case Opcode::PackUint2_10_10_10:
        return u32_(PackFields(a[0], {10, 10, 10, 2}, 2));
    case Opcode::PackSint2_10_10_10:
        return u32_(PackFields(a[0], {10, 10, 10, 2}, 3));
    case Opcode::UnpackUnorm2_10_10_10:
        return UnpackFields(x(0), Type::F32x4, {10, 10, 10, 2}, 0);
    case Opcode::UnpackSnorm2_10_10_10:
        return UnpackFields(x(0), Type::F32x4, {10, 10, 10, 2}, 1);
    case Opcode::UnpackUint2_10_10_10:
        return UnpackFields(x(0), Type::F32x4, {10, 10, 10, 2}, 2);
    case Opcode::UnpackSint2_10_10_10:
        return UnpackFields(x(0), Type::F32x4, {10, 10, 10, 2}, 3);
    case Opcode::PackUfloat10_11_11:
        // The first two fields have 11 bits, 5 exponent and 6 mantissa, and the last has 10 bits.
        // They start at bits 0, 11 and 22 and fill the word exactly.
        return u32_(PackUfloat(a[0].AsF32(0), 6) | (PackUfloat(a[0].AsF32(1), 6) << 11) |
                    (PackUfloat(a[0].AsF32(2), 5) << 22));
    case Opcode::UnpackUfloat10_11_11:
        return F32s(Type::F32x3, {UnpackUfloat(x(0) & 0x7FF, 6),
                                  UnpackUfloat((x(0) >> 11) & 0x7FF, 6),
                                  UnpackUfloat(x(0) >> 22, 5)});

    // Floating point
    case Opcode::FPAbs32:
    case Opcode::FPAbs64:
        return fp([&] { return std::fabs(fx(0)); }, [&] { return std::fabs(dx(0)); });
    case Opcode::FPAdd32:
    case Opcode::FPAdd64:
        return fp([&] { return fx(0) + fx(1); }, [&] { return dx(0) + dx(1); });
    case Opcode::FPSub32:
        return f32_(fx(0) - fx(1));
    case Opcode::FPFma32:
    case Opcode::FPFma64:
        // std::fma rounds once at the end. A separate multiply and add would round twice and could
        // differ in the last bit.
        return fp([&] { return std::fma(fx(0), fx(1), fx(2)); },
                  [&] { return std::fma(dx(0), dx(1), dx(2)); });
    case Opcode::FPMax32:
    case Opcode::FPMax64:
        // With one NaN operand, fmax and fmin return the other one. A comparison with std::max
        // would instead depend on operand order.
        return fp([&] { return std::fmax(fx(0), fx(1)); }, [&] { return std::fmax(dx(0), dx(1)); });
    case Opcode::FPMin32:
    case Opcode::FPMin64:
        return fp([&] { return std::fmin(fx(0), fx(1)); }, [&] { return std::fmin(dx(0), dx(1)); });
    case Opcode::FPMinTri32:
        return f32_(std::fmin(std::fmin(fx(0), fx(1)), fx(2)));
    case Opcode::FPMaxTri32:
        return f32_(std::fmax(std::fmax(fx(0), fx(1)), fx(2)));
    case Opcode::FPMedTri32:
        return f32_(Median(fx(0), fx(1), fx(2)));
    case Opcode::FPMul32:
    case Opcode::FPMul64:
        return fp([&] { return fx(0) * fx(1); }, [&] { return dx(0) * dx(1); });
    case Opcode::FPDiv32:
    case Opcode::FPDiv64:
        return fp([&] { return fx(0) / fx(1); }, [&] { return dx(0) / dx(1); });
    case Opcode::FPNeg32:
        // Flips the sign bit directly, so zeros and NaNs change sign as well and NaN payloads are
        // kept.
        return Bits{Type::F32, {x(0) ^ 0x80000000u}};
    case Opcode::FPNeg64:
        return Bits{Type::F64, {a[0].c[0] ^ (u64{1} << 63)}};
    case Opcode::FPRecip32:
    case Opcode::FPRecip64:
        return fp([&] { return 1.0f / fx(0); }, [&] { return 1.0 / dx(0); });
    case Opcode::FPRecipSqrt32:
    case Opcode::FPRecipSqrt64:
        return fp([&] { return 1.0f / std::sqrt(fx(0)); }, [&] { return 1.0 / std::sqrt(dx(0)); });
    case Opcode::FPSqrt:
        return f32_(std::sqrt(fx(0)));
    case Opcode::FPSin:
        return f32_(std::sin(fx(0)));
    case Opcode::FPCos:
        return f32_(std::cos(fx(0)));
    case Opcode::FPExp2:
        return f32_(std::exp2(fx(0)));
    case Opcode::FPLog2:
        return f32_(std::log2(fx(0)));
    case Opcode::FPPow:
        return f32_(std::pow(fx(0), fx(1)));
    case Opcode::FPLdexp:
        return f32_(std::ldexp(fx(0), sx(1)));
    case Opcode::FPSaturate32:
    case Opcode::FPSaturate64:
        // The order settles NaN: fmax(NaN, 0) gives 0, so a NaN input saturates to 0.
        return fp([&] { return std::fmin(std::fmax(fx(0), 0.0f), 1.0f); },
                  [&] { return std::fmin(std::fmax(dx(0), 0.0), 1.0); });
    case Opcode::FPClamp32:
    case Opcode::FPClamp64:
        // The lower bound is applied first and the upper one last, so the upper bound wins if they
        // cross. Clamping 5 to [8, 3] gives 3. A NaN input ends up at the lower bound when the
        // bounds are in order.
        return fp([&] { return std::fmin(std::fmax(fx(0), fx(1)), fx(2)); },
                  [&] { return std::fmin(std::fmax(dx(0), dx(1)), dx(2)); });
    case Opcode::FPRoundEven32:
    case Opcode::FPRoundEven64:
        // Relies on the default rounding mode, in which ties go to even: 2.5 gives 2 and 3.5 gives
        // 4.
        return fp([&] { return std::nearbyint(fx(0)); }, [&] { return std::nearbyint(dx(0)); });
    case Opcode::FPFloor32:
    case Opcode::FPFloor64:
        return fp([&] { return std::floor(fx(0)); }, [&] { return std::floor(dx(0)); });
    case Opcode::FPCeil32:
    case Opcode::FPCeil64:
        return fp([&] { return std::ceil(fx(0)); }, [&] { return std::ceil(dx(0)); });
    case Opcode::FPTrunc32:
    case Opcode::FPTrunc64:
        return fp([&] { return std::trunc(fx(0)); }, [&] { return std::trunc(dx(0)); });
    case Opcode::FPFract32:
    case Opcode::FPFract64:
        // Subtracting the floor keeps the fraction of negative inputs non-negative: -0.25 gives
        // -0.25 - (-1) = 0.75.
        return fp([&] { return fx(0) - std::floor(fx(0)); }, [&] { return dx(0) - std::floor(dx(0)); });
    case Opcode::FPFrexpSig32:
    case Opcode::FPFrexpSig64: {
        int e;
        // For nonzero finite inputs the significand's magnitude lies in [0.5, 1). The exponent is
        // discarded here and has its own opcodes: 8.0 splits into 0.5 and 4.
        return fp([&] { return std::frexp(fx(0), &e); }, [&] { return std::frexp(dx(0), &e); });
    }
    case Opcode::FPFrexpExp32: {
        int e;
        std::frexp(fx(0), &e);
        return u32_(static_cast<u32>(e));
    }
    case Opcode::FPFrexpExp64: {
        int e;
        std::frexp(dx(0), &e);
        return u32_(static_cast<u32>(e));
    }
    case Opcode::FPIsNan32:
        return u1_(std::isnan(fx(0)));
    case Opcode::FPIsNan64:
        return u1_(std::isnan(dx(0)));
    case Opcode::FPIsInf32:
        return u1_(std::isinf(fx(0)));
    case Opcode::FPIsInf64:
        return u1_(std::isinf(dx(0)));
    case Opcode::FPCmpClass32:
        return u1_(CmpClass(fx(0), x(1)));

    // Integers
    case Opcode::IAdd32:
        return u32_(x(0) + x(1));
    case Opcode::IAdd64:
        return Bits::U64(a[0].c[0] + a[1].c[0]);
    case Opcode::IAddCarry32: {
        const u64 sum = u64{x(0)} + x(1);
        // Slot 0 holds the wrapped sum and slot 1 the carry. 0xFFFFFFFF + 1 gives {0, 1}.
        return Vec(Type::U32x2, {sum & 0xFFFFFFFF, sum >> 32});
    }
    case Opcode::ISub32:
        return u32_(x(0) - x(1));
    case Opcode::ISub64:
        return Bits::U64(a[0].c[0] - a[1].c[0]);
    case Opcode::IMul32:
        return u32_(x(0) * x(1));
    case Opcode::IMul64:
        return Bits::U64(a[0].c[0] * a[1].c[0]);
    case Opcode::SMulHi:
        // Both factors are sign-extended to 64 bits so that the whole product fits. For -1 * 1 the
        // high word is 0xFFFFFFFF, where UMulHi gives 0 for the same bits.
        return u32_(static_cast<u32>((s64{sx(0)} * s64{sx(1)}) >> 32));
    case Opcode::UMulHi:
        return u32_(static_cast<u32>((u64{x(0)} * u64{x(1)}) >> 32));
    case Opcode::SDiv32:
        // A zero divisor gives 0 instead of trapping the host. Dividing in 64 bits avoids the
        // overflow of the smallest s32 divided by -1, which then wraps to 0x80000000.
        return u32_(x(1) == 0 ? 0 : static_cast<u32>(s64{sx(0)} / s64{sx(1)}));
    case Opcode::UDiv32:
        return u32_(x(1) == 0 ? 0 : x(0) / x(1));
    case Opcode::SMod32:
        return u32_(x(1) == 0 ? 0 : static_cast<u32>(s64{sx(0)} % s64{sx(1)}));
    case Opcode::UMod32:
        return u32_(x(1) == 0 ? 0 : x(0) % x(1));
    case Opcode::INeg32:
        return u32_(0u - x(0));
    case Opcode::INeg64:
        return Bits::U64(0 - a[0].c[0]);
    case Opcode::IAbs32:
        // Negates in unsigned arithmetic, where 0x80000000 stays as it is. Negating that value as
        // s32 would overflow.
        return u32_(sx(0) < 0 ? 0u - x(0) : x(0));
    case Opcode::ShiftLeftLogical32:
        // Uses only the low five bits of the amount, so a shift by 33 acts as a shift by 1. The
        // 64-bit forms use six bits. Larger amounts would be undefined in C++.
        return u32_(x(0) << (x(1) & 31));
    case Opcode::ShiftLeftLogical64:
        return Bits::U64(a[0].c[0] << (x(1) & 63));
    case Opcode::ShiftRightLogical32:
        return u32_(x(0) >> (x(1) & 31));
    case Opcode::ShiftRightLogical64:
        return Bits::U64(a[0].c[0] >> (x(1) & 63));
    case Opcode::ShiftRightArithmetic32:
        // Shifting the signed value copies the sign bit in from the top: 0x80000000 shifted by 4
        // gives 0xF8000000.
        return u32_(static_cast<u32>(sx(0) >> (x(1) & 31)));
    case Opcode::ShiftRightArithmetic64:
        return Bits::U64(static_cast<u64>(static_cast<s64>(a[0].c[0]) >> (x(1) & 63)));
    case Opcode::BitwiseAnd32:
        return u32_(x(0) & x(1));
    case Opcode::BitwiseAnd64:
        return Bits::U64(a[0].c[0] & a[1].c[0]);
    case Opcode::BitwiseOr32:
        return u32_(x(0) | x(1));
    case Opcode::BitwiseOr64:
        return Bits::U64(a[0].c[0] | a[1].c[0]);
    case Opcode::BitwiseXor32:
        return u32_(x(0) ^ x(1));
    case Opcode::BitwiseXor64:
        return Bits::U64(a[0].c[0] ^ a[1].c[0]);
    case Opcode::BitFieldInsert32: {
        const u32 offset = x(2) & 31;
        const u32 count = x(3) & 31;
        // Offset 8 and count 4 give the mask 0xF00, so bits 8 to 11 come from the second operand
        // and the rest from the first. A count of 0 gives an empty mask and returns the base
        // unchanged.
        const u32 mask = ((1u << count) - 1) << offset;
        return u32_((x(0) & ~mask) | ((x(1) << offset) & mask));
    }
    case Opcode::BitFieldInsert64: {
        const u32 offset = x(2) & 63;
        const u32 count = x(3) & 63;
        const u64 mask = ((u64{1} << count) - 1) << offset;
        return Bits::U64((a[0].c[0] & ~mask) | ((a[1].c[0] << offset) & mask));
    }
    case Opcode::BitFieldUExtract: {
        const u32 offset = x(1);
        const u32 count = x(2);
        // Neither the offset nor the count is masked here. An empty field, or one starting past
        // bit 31, is zero, and returning early also avoids an invalid shift.
        if (count == 0 || offset >= 32) {
            return u32_(0);
        }
        const u32 value = x(0) >> offset;
        // A field reaching past bit 31 just yields the bits that exist. Counts of 32 or more skip
        // the mask, whose shift would be undefined.
        return u32_(count >= 32 ? value : value & ((1u << count) - 1));
    }
    case Opcode::BitFieldSExtract: {
        const u32 offset = x(1);
        const u32 count = x(2);
        if (count == 0) {
            return u32_(0);
        }
        // A signed field that does not fit in the word has no sign bit to extend, so this is
        // reported as not evaluable. The unsigned form accepts such fields.
        if (count > 32 || offset + count > 32) {
            return std::nullopt;
        }
        // Moves the field's top bit to bit 31, then shifts back arithmetically. For 0xF0 with
        // offset 4 and count 4, the shift left by 24 gives 0xF0000000 and the shift right by 28
        // gives -1.
        return u32_(static_cast<u32>(static_cast<s32>(x(0) << (32 - offset - count)) >>
                                     (32 - count)));
    }
    case Opcode::BitReverse32: {
        u32 r = 0;
        for (u32 i = 0; i < 32; ++i) {
            r |= ((x(0) >> i) & 1) << (31 - i);
        }
        return u32_(r);
    }
    case Opcode::BitCount32:
        return u32_(static_cast<u32>(std::popcount(x(0))));
    case Opcode::BitCount64:
        return u32_(static_cast<u32>(std::popcount(a[0].c[0])));
    case Opcode::BitwiseNot32:
        return u32_(~x(0));
    case Opcode::BitwiseNot64:
        return Bits::U64(~a[0].c[0]);
    case Opcode::FindSMsb32: {
        // Negative values are inverted to find the highest bit that differs from the sign. Both 0
        // and -1 have no such bit and give all ones, while -2 inverts to 1 and gives 0.
        const u32 v = sx(0) < 0 ? ~x(0) : x(0);
        return u32_(FindUMsb(v));
    }
    case Opcode::FindUMsb32:
        return u32_(FindUMsb(x(0)));
    case Opcode::FindUMsb64:
        return u32_(FindUMsb(a[0].c[0]));
    case Opcode::FindILsb32:
        // Zero gets all ones, the same "none found" result as the most significant bit searches,
        // where countr_zero alone would give 32.
        return u32_(x(0) == 0 ? ~0u : static_cast<u32>(std::countr_zero(x(0))));
    case Opcode::FindILsb64:
        return u32_(a[0].c[0] == 0 ? ~0u : static_cast<u32>(std::countr_zero(a[0].c[0])));
    case Opcode::SMin32:
        return u32_(static_cast<u32>(std::min(sx(0), sx(1))));
    case Opcode::UMin32:
        return u32_(std::min(x(0), x(1)));
    case Opcode::SMax32:
        return u32_(static_cast<u32>(std::max(sx(0), sx(1))));
    case Opcode::UMax32:
        return u32_(std::max(x(0), x(1)));
    case Opcode::SMinTri32:
        return u32_(static_cast<u32>(std::min({sx(0), sx(1), sx(2)})));
    case Opcode::UMinTri32:
        return u32_(std::min({x(0), x(1), x(2)}));
    case Opcode::SMaxTri32:
        return u32_(static_cast<u32>(std::max({sx(0), sx(1), sx(2)})));
    case Opcode::UMaxTri32:
        return u32_(std::max({x(0), x(1), x(2)}));
    case Opcode::SMedTri32:
        return u32_(static_cast<u32>(Median(sx(0), sx(1), sx(2))));
    case Opcode::UMedTri32:
        return u32_(Median(x(0), x(1), x(2)));
    case Opcode::SClamp32:
        // As in the float clamp, the upper bound is applied last and wins when the bounds cross.
        return u32_(static_cast<u32>(std::min(std::max(sx(0), sx(1)), sx(2))));
    case Opcode::UClamp32:
        return u32_(std::min(std::max(x(0), x(1)), x(2)));
    case Opcode::SLessThan32:
        return u1_(sx(0) < sx(1));
    case Opcode::SLessThan64:
        return u1_(static_cast<s64>(a[0].c[0]) < static_cast<s64>(a[1].c[0]));
    case Opcode::ULessThan32:
        return u1_(x(0) < x(1));
    case Opcode::ULessThan64:
        return u1_(a[0].c[0] < a[1].c[0]);
    case Opcode::IEqual32:
        return u1_(x(0) == x(1));
    case Opcode::IEqual64:
        return u1_(a[0].c[0] == a[1].c[0]);
    case Opcode::SLessThanEqual32:
        return u1_(sx(0) <= sx(1));
    case Opcode::SLessThanEqual64:
        return u1_(static_cast<s64>(a[0].c[0]) <= static_cast<s64>(a[1].c[0]));
    case Opcode::ULessThanEqual32:
        return u1_(x(0) <= x(1));
    case Opcode::ULessThanEqual64:
        return u1_(a[0].c[0] <= a[1].c[0]);
    case Opcode::SGreaterThan32:
        return u1_(sx(0) > sx(1));
    case Opcode::SGreaterThan64:
        return u1_(static_cast<s64>(a[0].c[0]) > static_cast<s64>(a[1].c[0]));
    case Opcode::UGreaterThan32:
        return u1_(x(0) > x(1));
    case Opcode::UGreaterThan64:
        return u1_(a[0].c[0] > a[1].c[0]);
    case Opcode::INotEqual32:
        return u1_(x(0) != x(1));
    case Opcode::INotEqual64:
        return u1_(a[0].c[0] != a[1].c[0]);
    case Opcode::SGreaterThanEqual32:
        return u1_(sx(0) >= sx(1));
    case Opcode::SGreaterThanEqual64:
        return u1_(static_cast<s64>(a[0].c[0]) >= static_cast<s64>(a[1].c[0]));
    case Opcode::UGreaterThanEqual32:
        return u1_(x(0) >= x(1));
    case Opcode::UGreaterThanEqual64:
        return u1_(a[0].c[0] >= a[1].c[0]);
    case Opcode::LogicalOr:
        return u1_(a[0].AsU1() || a[1].AsU1());
    case Opcode::LogicalAnd:
        return u1_(a[0].AsU1() && a[1].AsU1());
    case Opcode::LogicalXor:
        return u1_(a[0].AsU1() != a[1].AsU1());
    case Opcode::LogicalNot:
        return u1_(!a[0].AsU1());

    // Conversions
    case Opcode::ConvertS32F32:
        // Widens to f64 on the way in, so the 32-bit and 64-bit sources share the same truncation
        // and saturation.
        return u32_(FloatToS32(fx(0)));
    case Opcode::ConvertS32F64:
        return u32_(FloatToS32(dx(0)));
    case Opcode::ConvertU32F32:
        return u32_(FloatToU32(fx(0)));
    case Opcode::ConvertF16F32:
        return Bits{Type::F16, {ToHalf(fx(0))}};
    case Opcode::ConvertF32F16:
        return f32_(FromHalf(static_cast<u16>(a[0].c[0])));
    case Opcode::ConvertF32F64:
        return f32_(static_cast<f32>(dx(0)));
    case Opcode::ConvertF64F32:
        return f64_(static_cast<f64>(fx(0)));
    case Opcode::ConvertF32S32:
        return f32_(static_cast<f32>(sx(0)));
    case Opcode::ConvertF32U32:
        return f32_(static_cast<f32>(x(0)));
    case Opcode::ConvertF64S32:
        return f64_(static_cast<f64>(sx(0)));
    case Opcode::ConvertF64U32:
        return f64_(static_cast<f64>(x(0)));
    case Opcode::ConvertF32U16:
        return f32_(static_cast<f32>(static_cast<u16>(a[0].c[0])));
    case Opcode::ConvertU16U32:
        // Narrowing keeps the low bits and does not saturate: 0x12345 becomes 0x2345. The slot
        // then holds nothing above the type's width, as equality expects.
        return Bits{Type::U16, {x(0) & 0xFFFF}};
    case Opcode::ConvertU32U16:
        return u32_(static_cast<u16>(a[0].c[0]));
    case Opcode::ConvertU64U32:
        return Bits::U64(x(0));
    case Opcode::ConvertU8U32:
        return Bits{Type::U8, {x(0) & 0xFF}};
    case Opcode::ConvertU32U8:
        return u32_(static_cast<u8>(a[0].c[0]));
    case Opcode::ConvertS32S8:
        // The casts narrow first and then extend the sign, so 0x80 becomes 0xFFFFFF80. The last
        // cast to u32 keeps the slot's upper half clear.
        return u32_(static_cast<u32>(static_cast<s32>(static_cast<s8>(a[0].c[0]))));
    case Opcode::ConvertS32S16:
        return u32_(static_cast<u32>(static_cast<s32>(static_cast<s16>(a[0].c[0]))));

    // One lane of a wave
    case Opcode::LaneId:
        return u32_(state.lane);
    case Opcode::WarpId:
        return u32_(0);
    case Opcode::QuadBroadcast:
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
        // With a single lane, reading from another lane gives this lane's own value, whatever
        // index is passed.
        return a[0];
    case Opcode::WriteLane:
        // Only lane 0 is modelled for writes: index 0 takes the new value, and any other index
        // leaves the old one in place. state.lane is not consulted.
        return x(2) == 0 ? a[1] : a[0];
    case Opcode::Ballot:
        // The mask has one bit, bit 0, for the modelled lane. InverseBallot tests that same bit,
        // so the two agree.
        return Bits::U64(a[0].AsU1() ? 1 : 0);
    case Opcode::BallotFindLsb:
        return u32_(a[0].c[0] == 0 ? ~0u : static_cast<u32>(std::countr_zero(a[0].c[0])));
    case Opcode::InverseBallot:
        return u1_((a[0].c[0] & 1) != 0);
    case Opcode::GroupAny:
        return a[0];
    case Opcode::DataAppend:
    case Opcode::DataConsume: {
        const u32 old = Load<u32>(state.gds, x(0));
        // The counter is always in gds, whatever the flags say. Both opcodes return the value
        // before the change, and consuming from 0 wraps to 0xFFFFFFFF.
        Store<u32>(state.gds, x(0), op == Opcode::DataAppend ? old + 1 : old - 1);
        return u32_(old);
    }
    default:
        break;
    }

    // Shared and buffer atomics
    const u32 number = static_cast<u32>(op);
    // Selects the atomics by enum range, so the shared atomics must stay together between these
    // two opcodes. Each one in the range needs a branch in AtomicResult, because its result is
    // dereferenced without a check.
    if (number >= static_cast<u32>(Opcode::SharedAtomicIAdd32) &&
        number <= static_cast<u32>(Opcode::SharedAtomicCmpSwap64)) {
        const bool wide = result_type == Type::U64;
        const u64 address = x(0);
        // Operations without a data or compare operand have shorter argument lists, and the absent
        // ones count as zero.
        const u64 data = a.size() > 1 ? a[1].c[0] : 0;
        const u64 cmp = a.size() > 2 ? a[2].c[0] : 0;
        if (wide) {
            // The address is in bytes for both widths. The old value is read first because it is
            // the instruction's result, while memory receives the new one.
            const u64 old = Load<u64>(shared, address);
            const auto next = AtomicResult<u64>(op, old, data, cmp);
            Store<u64>(shared, address, *next);
            return Bits::U64(old);
        }
        const u32 old = Load<u32>(shared, address);
        const auto next = AtomicResult<u32>(op, old, static_cast<u32>(data), static_cast<u32>(cmp));
        Store<u32>(shared, address, *next);
        return u32_(old);
    }
    // Float minimum and maximum lie inside this range but have no branch in AtomicResult. They are
    // excluded here and end as not evaluable unless stand_in answers them.
    if (number >= static_cast<u32>(Opcode::BufferAtomicIAdd32) &&
        number <= static_cast<u32>(Opcode::BufferAtomicCmpSwap32) &&
        op != Opcode::BufferAtomicFMin32 && op != Opcode::BufferAtomicFMax32) {
        auto& memory = state.buffers[x(0)];
        const u64 address = x(1);
        // Operands sit one place later than in the shared atomics, because the buffer handle comes
        // first.
        const u64 data = a.size() > 2 ? a[2].c[0] : 0;
        const u64 cmp = a.size() > 3 ? a[3].c[0] : 0;
        if (result_type == Type::U64) {
            // The address is an element index, as in plain buffer accesses, so a 64-bit atomic at
            // index 1 works on bytes 8 to 15.
            const u64 old = LoadElement<u64>(memory, address);
            StoreElement<u64>(memory, address, *AtomicResult<u64>(op, old, data, cmp));
            return Bits::U64(old);
        }
        const u32 old = LoadElement<u32>(memory, address);
        StoreElement<u32>(memory, address,
                   *AtomicResult<u32>(op, old, static_cast<u32>(data), static_cast<u32>(cmp)));
        return u32_(old);
    }
    if (IR::NameOf(op).starts_with("FPOrd") || IR::NameOf(op).starts_with("FPUnord")) {
        // The result is a bool and says nothing about the operand width, so the width is taken
        // from the opcode's first argument type.
        const bool wide = IR::ArgTypeOf(op, 0) == Type::F64;
        return u1_(FloatCompare(op, wide ? dx(0) : fx(0), wide ? dx(1) : fx(1)));
    }
    return std::nullopt;
}

// Looks up an instruction's recorded result or converts an immediate. An instruction that has not
// run yet gives an empty Bits and no error, so a wrong evaluation order shows up as wrong values.
Bits IrEvaluator::ValueOf(const IR::Value& value) const {
    if (value.IsInst()) {
        const auto it = values.find(value.Inst());
        return it != values.end() ? it->second : Bits{};
    }
    return Bits::FromImmediate(value);
}

// Runs one instruction and records its result. When Evaluate gives up, error names the opcode and
// values keeps what it had.
bool IrEvaluator::Step(const IR::Inst& inst) {
    std::vector<Bits> args;
    const size_t num_args = inst.NumArgs();
    for (size_t i = 0; i < num_args; ++i) {
        // Operands are resolved in order, so positions in the vector match the instruction's
        // argument numbers.
        args.push_back(ValueOf(inst.Arg(i)));
    }
    const auto result = Evaluate(inst, args);
    if (!result) {
        error = fmt::format("cannot evaluate {}", inst.GetOpcode());
        return false;
    }
    // Assignment replaces the result of an earlier pass, so in a loop later users see the latest
    // iteration.
    values[&inst] = *result;
    return true;
}

// Runs one block without following its successors. State and values carry over, so a test can
// prepare registers beforehand and inspect them afterwards.
bool IrEvaluator::RunBlock(const IR::Block& block) {
    for (const IR::Inst& inst : block) {
        // A phi needs to know which edge was taken, and a lone block has no predecessor to tell.
        if (inst.GetOpcode() == Opcode::Phi) {
            error = "phi in a straight-line run";
            return false;
        }
        if (!Step(inst)) {
            return false;
        }
    }
    return true;
}

// Follows control flow until a block without successors is reached and returns true at that point.
// Values and state are not cleared first, so whatever the caller set up is visible to the program.
bool IrEvaluator::Run(const IR::Program& program, size_t max_steps) {
    // The entry is last in post order, hence back(). Without that order the first listed block is
    // used, and an empty program succeeds without running anything.
    const IR::Block* block = !program.post_order_blocks.empty() ? program.post_order_blocks.back()
                             : !program.blocks.empty()          ? program.blocks.front()
                                                                : nullptr;
    const IR::Block* pred = nullptr;
    size_t steps = 0;
    while (block) {
        // Phis read their operands as they stood on entry, all at once.
        std::vector<std::pair<const IR::Inst*, Bits>> phi_values;
        // Reads every phi before writing any. If two phis swap values around a loop, writing the
        // first at once would make the second read the new value instead of the old.
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                continue;
            }
            bool found = false;
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                // Picks the operand that belongs to the edge just taken. The first match is
                // enough, and pred is null only while the entry block runs for the first time.
                if (inst.PhiBlock(i) == pred) {
                    phi_values.emplace_back(&inst, ValueOf(inst.Arg(i)));
                    found = true;
                    break;
                }
            }
            if (!found) {
                error = "phi without an operand for the edge taken";
                return false;
            }
        }
        for (const auto& [phi, value] : phi_values) {
            values[phi] = value;
        }
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::Phi) {
                continue;
            }
            // Counts executed instructions over the whole run, not per block, and leaves out phis.
            // With max_steps at 10 the eleventh instruction ends the run, so a loop that keeps
            // running instructions cannot hang the test.
            if (++steps > max_steps) {
                error = "step limit reached";
                return false;
            }
            if (!Step(inst)) {
                return false;
            }
        }
        const auto& succs = block->ImmSuccessors();
        // Must be set before block moves on, because the phis of the next block select their
        // operand by it.
        pred = block;
        if (succs.empty()) {
            break;
        }
        if (succs.size() == 1) {
            block = succs.front();
            continue;
        }
        // The condition is read after the block's instructions have run, so it may be computed in
        // that same block. The first successor is the true side and the second the false side.
        block = ValueOf(block->BranchCondition()).AsU1() ? succs[0] : succs[1];
    }
    return true;
}

} // namespace Shader::Test
