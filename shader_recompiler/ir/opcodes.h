/*
 * Turns one opcode list, opcodes.inc, into an enum and a constexpr table holding the name, result
 * type and argument types of an opcode. The list is included twice under different OPCODE macros,
 * so an enumerator's value is also the index of its row. The query functions at the end rely on
 * that match and index the table directly, and the fmt formatter prints an opcode through the same
 * table.
 */
#pragma once

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

struct OpcodeMeta {
    std::string_view name;
    Type type;
    // A row that lists fewer than six types leaves the rest value-initialised, and CountArgs
    // depends on those reading as Type::Void.
    std::array<Type, 6> arg_types;
};

// Short names for the table rows below.
constexpr Type Void{Type::Void};
constexpr Type Opaque{Type::Opaque};
constexpr Type ScalarReg{Type::ScalarReg};
constexpr Type VectorReg{Type::VectorReg};
constexpr Type VirtualReg{Type::VirtualReg};
constexpr Type Attribute{Type::Attribute};
constexpr Type Patch{Type::Patch};
constexpr Type U1{Type::U1};
constexpr Type U8{Type::U8};
constexpr Type U16{Type::U16};
constexpr Type U32{Type::U32};
constexpr Type U64{Type::U64};
constexpr Type F16{Type::F16};
constexpr Type F32{Type::F32};
constexpr Type F64{Type::F64};
constexpr Type U32x2{Type::U32x2};
constexpr Type U32x3{Type::U32x3};
constexpr Type U32x4{Type::U32x4};
constexpr Type F16x2{Type::F16x2};
constexpr Type F16x3{Type::F16x3};
constexpr Type F16x4{Type::F16x4};
constexpr Type F32x2{Type::F32x2};
constexpr Type F32x3{Type::F32x3};
constexpr Type F32x4{Type::F32x4};
constexpr Type F64x2{Type::F64x2};
constexpr Type F64x3{Type::F64x3};
constexpr Type F64x4{Type::F64x4};
constexpr Type StringLiteral{Type::StringLiteral};

// A plain array: deducing std::array's size from this many rows exceeds some compilers' limits.
constexpr OpcodeMeta META_TABLE[]{
// Stringising the token keeps the printed name equal to the enumerator's. The type columns resolve
// to the constants above, so a type used in the list needs a constant there.
#define OPCODE(name_token, type_token, ...)                                                    \
    OpcodeMeta{                                                                                \
        .name{#name_token},                                                                    \
        .type = type_token,                                                                    \
        .arg_types{__VA_ARGS__},                                                               \
    },
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

constexpr size_t NUM_OPCODES = std::size(META_TABLE);

constexpr u8 CountArgs(const OpcodeMeta& meta) {
    u8 count = 0;
    while (count < meta.arg_types.size() && meta.arg_types[count] != Type::Void) {
        ++count;
    }
    return count;
}

// Counted at compile time, so NumArgsOf is a single array read.
constexpr std::array<u8, NUM_OPCODES> NUM_ARGS = [] {
    std::array<u8, NUM_OPCODES> counts{};
    for (size_t i = 0; i < NUM_OPCODES; ++i) {
        counts[i] = CountArgs(META_TABLE[i]);
    }
    return counts;
}();

// True when no Void stands between two used argument positions.
constexpr bool ArgsAreLeading() {
    for (size_t i = 0; i < NUM_OPCODES; ++i) {
        for (size_t arg = NUM_ARGS[i]; arg < 6; ++arg) {
            if (META_TABLE[i].arg_types[arg] != Type::Void) {
                return false;
            }
        }
    }
    return true;
}
// Adding or removing an opcode in the list means updating this number.
static_assert(NUM_OPCODES == 415);
static_assert(ArgsAreLeading());

} // namespace Detail

constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].type;
}

constexpr size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[static_cast<size_t>(op)];
}

// The index must be below 6. Positions past the argument count give Type::Void, which
// ArgsAreLeading guarantees.
constexpr Type ArgTypeOf(Opcode op, size_t arg_index) {
    return Detail::META_TABLE[static_cast<size_t>(op)].arg_types[arg_index];
}

constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].name;
}

} // namespace Shader::IR

// Inheriting the string_view formatter lets width and alignment options work on opcodes too.
template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
