#pragma once

#include <span>
#include <string>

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

// The most shared memory a guest workgroup may have.
constexpr u32 MaxWorkgroupSharedMemory = 64 * 1024;

// Why the device cannot run a compute stage's workgroup: a dimension of 0, a dimension or an
// invocation count past `limits`, or more shared memory than a guest workgroup may have; empty
// when it can.
[[nodiscard]] std::string WorkgroupFault(const RuntimeInfo& runtime_info,
                                         const WorkgroupLimits& limits);

// Translates one guest program into a structured IR program ready for the SPIR-V backend,
// filling `info` on the way. The result lives in `pools` until the next call on them. A program
// the recompiler cannot take throws `Refused` (shader_recompiler/refusal.h); a compute stage
// whose workgroup is past `limits` (WorkgroupFault) is refused before any translation.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile,
                                           const WorkgroupLimits& limits = {});

// `converged`: branches on EXEC are taken by the whole workgroup (see `Gcn::CFG`).
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile,
                          bool converged = false);

// The blocks of the syntax list's Block nodes, in list order.
[[nodiscard]] IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

} // namespace Shader
