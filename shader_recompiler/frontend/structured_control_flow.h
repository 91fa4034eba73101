#pragma once

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/pools.h"

namespace Shader::Gcn {

// Structures the translated blocks of a graph into the syntax list the backend walks. The IR
// blocks' edges must be empty; they are rebuilt here.
[[nodiscard]] IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info& info);

} // namespace Shader::Gcn
