#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Memory, image, attribute and special emitters not written yet: reaching one stops.

void EmitPrologue(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction Prologue");
}

void EmitEpilogue(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction Epilogue");
}

} // namespace Shader::Backend::SPIRV
