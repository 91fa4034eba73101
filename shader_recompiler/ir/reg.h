#pragma once

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/refusal.h"

namespace Shader::IR {

constexpr u32 NUM_SCALAR_REGS = 104;
constexpr u32 NUM_VECTOR_REGS = 256;

enum class ScalarReg : u32 {};
enum class VectorReg : u32 {};

// A variable made by the compiler; it carries the type of what it holds.
struct VirtualReg {
    u32 index{};
    Type type{};

    VirtualReg() = default;
    VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
        ASSERT(type != Type::Opaque);
    }

    bool operator==(const VirtualReg&) const = default;
};

// Branch condition of a guest block, as the frontend hands it over.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

std::string_view NameOf(Condition condition);

namespace Detail {
template <typename Reg, u32 Limit>
constexpr Reg RegAdd(Reg reg, s64 offset) {
    const s64 result = static_cast<s64>(reg) + offset;
    // Register numbers come from the guest's encodings: a range past the last register is the
    // program's fault.
    if (result >= static_cast<s64>(Limit)) {
        throw Refused{"Overflow on register arithmetic"};
    }
    if (result < 0) {
        throw Refused{"Underflow on register arithmetic"};
    }
    return static_cast<Reg>(result);
}
} // namespace Detail

constexpr ScalarReg operator+(ScalarReg reg, int offset) {
    return Detail::RegAdd<ScalarReg, NUM_SCALAR_REGS>(reg, offset);
}
constexpr ScalarReg operator+(ScalarReg reg, size_t offset) {
    return Detail::RegAdd<ScalarReg, NUM_SCALAR_REGS>(reg, static_cast<s64>(offset));
}
constexpr VectorReg operator+(VectorReg reg, int offset) {
    return Detail::RegAdd<VectorReg, NUM_VECTOR_REGS>(reg, offset);
}
constexpr VectorReg operator+(VectorReg reg, size_t offset) {
    return Detail::RegAdd<VectorReg, NUM_VECTOR_REGS>(reg, static_cast<s64>(offset));
}

// The flags word of buffer instructions.
union BufferInstInfo {
    u32 raw{};
    struct {
        u32 index_enable : 1;
        u32 offset_enable : 1;
        u32 imm_offset : 12;
        u32 slc : 1;
        u32 glc : 1;
        u32 typed : 1;
        u32 dfmt : 4;
        u32 nfmt : 3;
        u32 : 8;
    };

    BufferInstInfo() = default;
    explicit BufferInstInfo(u32 raw_) : raw{raw_} {}
};
static_assert(sizeof(BufferInstInfo) == sizeof(u32));

// The flags word of image instructions.
union TextureInstInfo {
    u32 raw{};
    struct {
        u32 pcf : 1;
        u32 bias : 1;
        u32 lod_clamp : 1;
        u32 level0 : 1;
        u32 lod : 1;
        u32 offsets : 1;
        u32 gather_component : 2;
        u32 derivatives : 1;
        u32 array : 1;
        u32 unnormalized : 1;
        u32 gather : 1;
        u32 descriptor_128 : 1;
        u32 : 3;
        u32 pc_low : 16;
    };

    TextureInstInfo() = default;
    explicit TextureInstInfo(u32 raw_) : raw{raw_} {}
};
static_assert(sizeof(TextureInstInfo) == sizeof(u32));

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::ScalarReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::ScalarReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "SGPR{}", static_cast<u32>(reg));
    }
};
template <>
struct fmt::formatter<Shader::IR::VectorReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::VectorReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "VGPR{}", static_cast<u32>(reg));
    }
};
template <>
struct fmt::formatter<Shader::IR::VirtualReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Shader::IR::VirtualReg& reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "REG{}_{}", reg.index, reg.type);
    }
};
template <>
struct fmt::formatter<Shader::IR::Condition> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Condition cond, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(cond), ctx);
    }
};

namespace Shader::IR {

// Names a register-like variable of the guest program. For the kinds up to M0, kind + index
// is the variable's slot in a block.
struct RegTag {
    enum Kind : u32 {
        Sgpr = 0,
        Vgpr = 104,
        Scc = 360,
        Exec = 361,
        VccLo = 362,
        VccHi = 363,
        M0 = 364,
        Goto = 366,
        Virtual = 367,
        None = 368,
    };

    u32 kind{None};
    u32 index{};
    Type type{};

    bool operator==(const RegTag&) const = default;

    static RegTag Scalar(u32 index) {
        return {Sgpr, index, Type::U32};
    }
    static RegTag Vector(u32 index) {
        return {Vgpr, index, Type::U32};
    }
    static RegTag Flag(Kind kind) {
        return {kind, 0, kind == Scc || kind == Exec ? Type::U1 : Type::U32};
    }
    static RegTag GotoVar(u32 index) {
        return {Goto, index, Type::U1};
    }
    static RegTag VirtualVar(const VirtualReg& reg) {
        return {Virtual, reg.index, reg.type};
    }
};

// Slots a block keeps for the register-like variables of kinds 0 to M0.
constexpr size_t NUM_REG_SLOTS = 365;

std::string NameOf(const RegTag& tag);

} // namespace Shader::IR
