#pragma once

#include "common/types.h"

namespace Shader::MotionVectors {

// Device addresses shared between the object-motion setup and the shaders that record and read
// per-vertex positions; 0 while object motion is off. Set before motion-vector pipelines are
// compiled, since the backend embeds them as constants.
inline u64 params_address = 0;
inline u64 positions_address = 0;

} // namespace Shader::MotionVectors
