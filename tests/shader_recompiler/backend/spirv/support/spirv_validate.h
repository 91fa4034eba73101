#pragma once

#include <span>
#include <string>

#include "common/types.h"

namespace Shader::Backend::SPIRV::TestSupport {

// Runs spirv-val --target-env vulkan1.3 on the module; returns "" when it passes, else the
// validator's output.
std::string Validate(std::span<const u32> words);

// The module as text (spirv-dis), for test messages and instruction checks.
std::string Disassemble(std::span<const u32> words);

} // namespace Shader::Backend::SPIRV::TestSupport
