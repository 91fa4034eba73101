#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// Turns one translated program into the words of a SPIR-V module whose entry point is "main".
// The bindings carry on from the pipeline's previous stages and are advanced past this one.
// A program the backend cannot take, and with `ValidatesModules` a module the SPIR-V validator
// rejects, throws `Refused` (shader_recompiler/refusal.h).
[[nodiscard]] std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                         const IR::Program& program, Bindings& binding);

} // namespace Shader::Backend::SPIRV
