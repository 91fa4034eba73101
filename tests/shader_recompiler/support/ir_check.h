#pragma once

#include <string>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Test {

// Checks that every instruction's use list holds exactly the (user, operand) pairs that refer to
// it from the given blocks, Returns an
// empty string when everything holds, otherwise a description of the first fault.
std::string CheckUseLists(const IR::BlockList& blocks);

} // namespace Shader::Test
