/*
 * Holds IR operands as a small tagged union: the tag says which payload member is live, and Opaque
 * means a pointer to the instruction that produces the operand. Plain accessors assert on the tag,
 * while Type looks through an instruction reference to its result type. TypedValue adds no data;
 * it narrows a Value to a mask of types, checked at compile time between typed values and at run
 * time when made from a plain one. Equality and hash let a Value serve as a key in hashed
 * containers.
 */
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// Forward declarations suffice because the inline code here stores and returns Inst pointers
// without looking inside them.
class Block;
class Inst;

// One operand: a reference to an instruction's result, an immediate or a name.
class Value {
public:
    // Leaves the tag Void, which is what IsEmpty tests.
    Value() noexcept = default;
    // The pointer is kept without ownership, so the instruction must outlive the operand.
    explicit Value(IR::Inst* value) noexcept : type{IR::Type::Opaque} {
        imm.inst = value;
    }
    explicit Value(IR::ScalarReg reg) noexcept : type{IR::Type::ScalarReg} {
        imm.sreg = reg;
    }
    explicit Value(IR::VectorReg reg) noexcept : type{IR::Type::VectorReg} {
        imm.vreg = reg;
    }
    explicit Value(IR::VirtualReg reg) noexcept : type{IR::Type::VirtualReg} {
        imm.virt = reg;
    }
    explicit Value(IR::Attribute value) noexcept : type{IR::Type::Attribute} {
        imm.attribute = value;
    }
    explicit Value(IR::Patch value) noexcept : type{IR::Type::Patch} {
        imm.patch = value;
    }
    explicit Value(bool value) noexcept : type{IR::Type::U1} {
        imm.v_u1 = value;
    }
    explicit Value(u8 value) noexcept : type{IR::Type::U8} {
        imm.v_u8 = value;
    }
    explicit Value(u16 value) noexcept : type{IR::Type::U16} {
        imm.v_u16 = value;
    }
    explicit Value(u32 value) noexcept : type{IR::Type::U32} {
        imm.v_u32 = value;
    }
    explicit Value(f32 value) noexcept : type{IR::Type::F32} {
        imm.v_f32 = value;
    }
    explicit Value(u64 value) noexcept : type{IR::Type::U64} {
        imm.v_u64 = value;
    }
    explicit Value(f64 value) noexcept : type{IR::Type::F64} {
        imm.v_f64 = value;
    }
    // Keeps the pointer, not a copy of the text, so the characters must stay alive as long as the
    // value.
    explicit Value(const char* value) noexcept : type{IR::Type::StringLiteral} {
        imm.string_literal = value;
    }

    // An F16 immediate from its 16-bit pattern.
    static Value F16(u16 bits) noexcept {
        // Built by hand because a constructor taking u16 would tag the value U16.
        Value value;
        value.type = IR::Type::F16;
        value.imm.v_u16 = bits;
        return value;
    }

    [[nodiscard]] bool IsEmpty() const noexcept {
        return type == IR::Type::Void;
    }
    // Register, attribute and patch names count as immediates too: this only rules out empty
    // values and instruction references. Check the tag before reading a number.
    [[nodiscard]] bool IsImmediate() const noexcept {
        return type != IR::Type::Opaque && type != IR::Type::Void;
    }
    [[nodiscard]] bool IsInst() const noexcept {
        return type == IR::Type::Opaque;
    }
    [[nodiscard]] bool IsPhi() const noexcept;
    // May assert (an instruction's own type): not noexcept, so that a refusal can leave it.
    [[nodiscard]] IR::Type Type() const;
    // The tag itself, without looking through instruction references.
    [[nodiscard]] IR::Type Tag() const noexcept {
        return type;
    }

    // For callers that know the operand is a reference; InstOrNull serves those that have yet to
    // find out.
    [[nodiscard]] IR::Inst* Inst() const {
        ASSERT(type == IR::Type::Opaque);
        return imm.inst;
    }
    [[nodiscard]] IR::Inst* InstOrNull() const noexcept {
        return type == IR::Type::Opaque ? imm.inst : nullptr;
    }
    [[nodiscard]] IR::ScalarReg ScalarReg() const {
        ASSERT(type == IR::Type::ScalarReg);
        return imm.sreg;
    }
    [[nodiscard]] IR::VectorReg VectorReg() const {
        ASSERT(type == IR::Type::VectorReg);
        return imm.vreg;
    }
    [[nodiscard]] IR::VirtualReg VirtualReg() const {
        ASSERT(type == IR::Type::VirtualReg);
        return imm.virt;
    }
    [[nodiscard]] IR::Attribute Attribute() const {
        ASSERT(type == IR::Type::Attribute);
        return imm.attribute;
    }
    [[nodiscard]] IR::Patch Patch() const {
        ASSERT(type == IR::Type::Patch);
        return imm.patch;
    }
    [[nodiscard]] bool U1() const {
        ASSERT(type == IR::Type::U1);
        return imm.v_u1;
    }
    [[nodiscard]] u8 U8() const {
        ASSERT(type == IR::Type::U8);
        return imm.v_u8;
    }
    [[nodiscard]] u16 U16() const {
        // An F16 has no accessor of its own, so its bit pattern is read through here.
        ASSERT(type == IR::Type::U16 || type == IR::Type::F16);
        return imm.v_u16;
    }
    [[nodiscard]] u32 U32() const {
        ASSERT(type == IR::Type::U32);
        return imm.v_u32;
    }
    [[nodiscard]] f32 F32() const {
        ASSERT(type == IR::Type::F32);
        return imm.v_f32;
    }
    [[nodiscard]] u64 U64() const {
        ASSERT(type == IR::Type::U64);
        return imm.v_u64;
    }
    [[nodiscard]] f64 F64() const {
        ASSERT(type == IR::Type::F64);
        return imm.v_f64;
    }
    [[nodiscard]] const char* StringLiteral() const {
        ASSERT(type == IR::Type::StringLiteral);
        return imm.string_literal;
    }
    // The payload's low 32 bits whatever the tag (the backend's view of an immediate).
    [[nodiscard]] u32 Raw32() const noexcept {
        return imm.v_u32;
    }
    // The full payload without a tag check. For an instruction reference this is the pointer's
    // bits, not a number.
    [[nodiscard]] u64 Raw64() const noexcept {
        return imm.v_u64;
    }

    [[nodiscard]] bool operator==(const Value& other) const;
    [[nodiscard]] bool operator!=(const Value& other) const {
        return !(*this == other);
    }
    [[nodiscard]] u64 Hash() const;

private:
    // Names the live member of the payload; the two must be set together, as the constructors and
    // F16 do.
    IR::Type type{};
    // The payload starts as eight zero bytes, so a narrow immediate is read by Raw32 and Raw64
    // with zeros above it: U8 5 reads as 5. Equality on an attribute also compares all eight
    // bytes. The initializer must stay, since VirtualReg's default member values leave the union
    // without a default constructor.
    union Payload {
        IR::Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg virt;
        IR::Attribute attribute;
        IR::Patch patch;
        bool v_u1;
        u8 v_u8;
        u16 v_u16;
        u32 v_u32;
        f32 v_f32;
        u64 v_u64;
        f64 v_f64;
        const char* string_literal;
    } imm{.v_u64 = 0};
};
// Keeps values copyable as plain bytes; a member with its own copy or destructor would break this.
static_assert(std::is_trivially_copyable_v<Value>);

// A value whose type shares a bit with the mask; checked when made from a Value.
template <IR::Type type_>
class TypedValue : public Value {
public:
    // Makes an empty value that has not met the mask; passing an empty Value to the checking
    // constructor fails instead.
    TypedValue() = default;

    // Implicit between masks that share a bit, with no run-time check. U32 converts to U32U64, and
    // U32U64 also converts to U32 even if it holds a U64, so narrowing relies on the caller; U32
    // to F32 does not compile.
    template <IR::Type other_type>
        requires((other_type & type_) != IR::Type::Void)
    explicit(false) TypedValue(const TypedValue<other_type>& value) : Value(value) {}

    explicit TypedValue(const Value& value) : Value(value) {
        // Uses Type and not Tag, so an instruction reference is judged by its result: an
        // instruction yielding F32 fits F32F64 but not U32.
        if ((value.Type() & type_) == IR::Type::Void) [[unlikely]] {
            ASSERT_MSG(false, "Incompatible types {} and {}", type_, value.Type());
        }
    }

    // Goes through the checking constructor, so the instruction's result type must fit the mask.
    explicit TypedValue(IR::Inst* inst_) : TypedValue(Value(inst_)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;
using U16U32U64 = TypedValue<Type::U16 | Type::U32 | Type::U64>;
using UAny = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;

} // namespace Shader::IR

// Lets Value be a key in the standard unordered containers, paired with its operator==.
template <>
struct std::hash<Shader::IR::Value> {
    std::size_t operator()(const Shader::IR::Value& value) const {
        return static_cast<std::size_t>(value.Hash());
    }
};
