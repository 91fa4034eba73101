#pragma once

#include <string_view>

#include "shader_recompiler/backend/spirv/module_builder.h"

namespace Shader::Backend::SPIRV {

// The scalar types the converters work with.
struct SmallFloatTypes {
    Id f32;
    Id u32;
    Id i32;
    Id bool_type;
};

// Defines `u32 name(f32)`: a float to an unsigned small float with a 5-bit exponent (bias 15) and
// `mantissa_bits` mantissa bits (6 for the 11-bit form, 5 for the 10-bit form), in the low bits.
// Negative values and -0 give 0; values too large for the format give the largest finite value.
// `label` receives the function's block label.
Id DefineFloat32ToUfloatM5(ModuleBuilder& m, const SmallFloatTypes& t, u32 mantissa_bits,
                           std::string_view name, Id& label);

// Defines `f32 name(u32)`, the reverse conversion.
Id DefineUfloatM5ToFloat32(ModuleBuilder& m, const SmallFloatTypes& t, u32 mantissa_bits,
                           std::string_view name, Id& label);

} // namespace Shader::Backend::SPIRV
