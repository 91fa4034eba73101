/*
 * Turns a type mask into text for messages by walking its bits from the lowest up and joining the
 * names of the set ones, so a single type and a family of types print through the same path.
 */
#include <array>
#include <string_view>

#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

namespace {
// Entry i names bit i of Type, so the order must follow the enum.
constexpr std::array<std::string_view, 27> TYPE_NAMES{
    "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch",  "U1",
    "U8",     "U16",       "U32",       "U64",        "F16",       "F32",    "F64",
    "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4",  "F32x2",
    "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral",
};
} // Anonymous namespace

std::string NameOf(Type type) {
    const u32 bits = static_cast<u32>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    for (std::size_t i = 0; i < TYPE_NAMES.size(); ++i) {
        // For example U32|F32 has bits 9 and 12 set and gives "U32|F32".
        if ((bits & (1u << i)) == 0) {
            continue;
        }
        if (!result.empty()) {
            result += '|';
        }
        result += TYPE_NAMES[i];
    }
    return result;
}

} // namespace Shader::IR
