// Linked into every test binary of the GPU library: each module the recompiler emits runs through
// the SPIR-V validator, and one that Vulkan would refuse is refused instead.

#include "shader_recompiler/backend/spirv/module_validation.h"

namespace {

const bool g_validating = [] {
    Shader::Backend::SPIRV::SetValidatesModules(true);
    return true;
}();

} // namespace
