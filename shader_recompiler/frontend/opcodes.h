#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::Gcn {

// Flat opcode: the encoding's base plus the encoding's own op number. The VOP3 forms of the
// VOPC, VOP2 and VOP1 operations share the opcodes of those encodings.
enum class Opcode : u32 {
#define GCN_OPCODE(name, value) name = value,
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OPCODE
};

// The enumerator name, or an empty view for a number without one.
std::string_view NameOf(Opcode opcode);

} // namespace Shader::Gcn

template <>
struct fmt::formatter<Shader::Gcn::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::Gcn::Opcode opcode, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::Gcn::NameOf(opcode), ctx);
    }
};
