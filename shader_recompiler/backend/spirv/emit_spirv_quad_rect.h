#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// A fragment shader for pipelines without one whose vertex stage emulates clip distances: it
// demotes every fragment with a negative clip distance.
[[nodiscard]] std::vector<u32> EmitDiscardFragmentShader(std::array<OutputMap, 3> output_map);

enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

// The tessellation stages that draw rectangle and quad lists as four-point patches, passing
// through the varyings the fragment stage reads.
[[nodiscard]] std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type,
                                                      const HwFragmentRuntimeInfo& fs_info);

} // namespace Shader::Backend::SPIRV
