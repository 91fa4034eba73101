#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace Gcn {
class CFG;
}

// Translates one guest program into a structured IR program ready for the SPIR-V backend,
// filling `info` on the way. The result lives in `pools` until the next call on them. A program
// the recompiler cannot take throws `Refused` (shader_recompiler/refusal.h).
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile);

// `converged`: branches on EXEC are taken by the whole workgroup (see `Gcn::CFG`).
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile,
                          bool converged = false);

// The blocks of the syntax list's Block nodes, in list order.
[[nodiscard]] IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

} // namespace Shader
