#pragma once

#include "common/types.h"

namespace Shader::Backend {

// The running counters of one pipeline's resources, carried from stage to stage so that stages
// never share a descriptor binding, a buffer offset slot or a user-data push slot.
struct Bindings {
    u32 unified{};   // next descriptor binding number in set 0
    u32 buffer{};    // next buffer offset slot of the push block
    u32 user_data{}; // next user-data slot of the push block
};

} // namespace Shader::Backend
