#pragma once

#include <vector>

#include "common/types.h"

namespace Shader::Backend::SPIRV::TestSupport {

// A compute shader (8 lanes per group) that writes, for invocation n, the sum 0 + 1 + ... + (n-1)
// plus 6 into word n of the storage buffer at binding 0. It exercises a loop with deferred phis,
// a call to a function declared after its caller, and a 64-bit constant.
std::vector<u32> BuildLoopSumModule();

} // namespace Shader::Backend::SPIRV::TestSupport

#include <functional>

#include "shader_recompiler/backend/spirv/module_builder.h"

namespace Shader::Backend::SPIRV::TestSupport {

// Scalar types handed to the body of a mapping module.
struct MapTypes {
    Id bool_type;
    Id u32;
    Id i32;
    Id f32;
};

// A compute shader (8 lanes per group) that maps word n of the buffer at binding 0 into word n of
// the buffer at binding 1. `prepare` runs before main (it may define functions); `body` emits the
// mapping of one u32 inside main.
std::vector<u32> BuildMapModule(const std::function<void(ModuleBuilder&, const MapTypes&)>& prepare,
                                const std::function<Id(ModuleBuilder&, const MapTypes&, Id)>& body);

} // namespace Shader::Backend::SPIRV::TestSupport
