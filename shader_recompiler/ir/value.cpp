/*
 * Implements the parts of Value that need the full Inst definition or depend on the tag: type
 * lookup, equality and hashing. Equality and hash switch over the same tags and read the same
 * payload width, which hashed containers rely on, so a change to one needs the matching change in
 * the other.
 */
#include <cstring>

#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

bool Value::IsPhi() const noexcept {
    return type == IR::Type::Opaque && imm.inst->GetOpcode() == Opcode::Phi;
}

// Looks through an instruction reference to the type of its result; Tag gives the bare Opaque
// instead.
IR::Type Value::Type() const {
    if (type == IR::Type::Opaque) {
        return imm.inst->Type();
    }
    return type;
}

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case IR::Type::Void:
        return true;
    case IR::Type::Opaque:
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        // Instruction references are equal when they point to the same instruction; two
        // instructions with the same operands still differ.
        return imm.v_u64 == other.imm.v_u64;
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        // Floats are compared by bit pattern: 0.0 and -0.0 differ, and a NaN equals a NaN with the
        // same bits.
        return imm.v_u32 == other.imm.v_u32;
    case IR::Type::U1:
    case IR::Type::U8:
        return imm.v_u8 == other.imm.v_u8;
    case IR::Type::U16:
    case IR::Type::F16:
        return imm.v_u16 == other.imm.v_u16;
    case IR::Type::StringLiteral:
        return std::strcmp(imm.string_literal, other.imm.string_literal) == 0;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid type {}", type);
}

u64 Value::Hash() const {
    const u64 tag = static_cast<u64>(static_cast<s64>(static_cast<s32>(type)));
    // Mixes the tag in, so that U32 1 and F32 with the same bits, which are unequal, tend to get
    // different hashes.
    const u64 h0 = tag ^ ((tag << 12) + (tag >> 4) + 0x9E3779B9ULL);
    u64 payload{};
    switch (type) {
    case IR::Type::Void:
        return h0;
    case IR::Type::Opaque:
        // The address alone identifies the instruction, so this hash changes from run to run.
        return reinterpret_cast<u64>(imm.inst);
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        payload = imm.v_u32;
        break;
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        payload = imm.v_u64;
        break;
    case IR::Type::U1:
    case IR::Type::U8:
        payload = imm.v_u8;
        break;
    case IR::Type::U16:
    case IR::Type::F16:
        payload = imm.v_u16;
        break;
    case IR::Type::StringLiteral: {
        // Equality compares the text, so the hash must follow the text too.
        u64 text_hash = 0xcbf29ce484222325ULL;
        for (const char* c = imm.string_literal; *c != '\0'; ++c) {
            text_hash = (text_hash ^ static_cast<u8>(*c)) * 0x100000001b3ULL;
        }
        payload = text_hash;
        break;
    }
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
    return payload ^ ((payload << 12) + (payload >> 4) + h0 + 0x9E3779B9ULL);
}

} // namespace Shader::IR
