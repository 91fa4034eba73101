#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Depth-first post order from the entry; the entry comes last. Numbers each listed block.
BlockList PostOrder(Block* entry);

// Fills the immediate dominators, given the post-order list.
void ComputeDominators(const BlockList& post_order);

} // namespace Shader::IR
