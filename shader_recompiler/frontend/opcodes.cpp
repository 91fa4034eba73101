/*
 * Turns an opcode into its enumerator name through a table filled at compile time.
 */
#include "shader_recompiler/frontend/opcodes.h"

#include <array>

namespace Shader::Gcn {

namespace {

constexpr u32 kOpcodeLimit = 2144;

constexpr auto kNames = [] {
    std::array<std::string_view, kOpcodeLimit> names{};
#define GCN_OPCODE(name, value) names[value] = #name;
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OPCODE
    return names;
}();

} // namespace

std::string_view NameOf(Opcode opcode) {
    const u32 value = static_cast<u32>(opcode);
    // Entries that no opcode fills stay empty views, matching the out-of-range result.
    return value < kOpcodeLimit ? kNames[value] : std::string_view{};
}

} // namespace Shader::Gcn
