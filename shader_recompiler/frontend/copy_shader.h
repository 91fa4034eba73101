#pragma once

#include <map>
#include <span>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader {

// Where the copy shader of a geometry stage finds each exported output in the ring.
struct CopyShaderData {
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    u32 num_attrs{0};
    u32 copy_output_vertices{0};
    u32 dwords_per_vertex{0};
};

CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader
