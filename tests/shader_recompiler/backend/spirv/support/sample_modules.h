#pragma once

#include <vector>

#include "common/types.h"

namespace Shader::Backend::SPIRV::TestSupport {

// A compute shader (8 lanes per group) that writes, for invocation n, the sum 0 + 1 + ... + (n-1)
// plus 6 into word n of the storage buffer at binding 0. It exercises a loop with deferred phis,
// a call to a function declared after its caller, and a 64-bit constant.
std::vector<u32> BuildLoopSumModule();

} // namespace Shader::Backend::SPIRV::TestSupport
