#pragma once

namespace Shader::IR {
class Inst;
}

namespace Shader::Backend::SPIRV {

class EmitContext;

// Emits one IR instruction through its opcode's emitter and records the result id.
void EmitInst(EmitContext& ctx, IR::Inst* inst);

} // namespace Shader::Backend::SPIRV
