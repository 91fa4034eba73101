#pragma once

#include <span>
#include <string>

#include "common/types.h"

namespace Shader::Backend::SPIRV {

// Whether `EmitSPIRV` runs every module through the SPIR-V validator: with VELMORA_VK_VALIDATION,
// or after a test turned it on.
bool ValidatesModules();
void SetValidatesModules(bool on);

// The validator's first complaint about a module for Vulkan 1.3, on one line; empty when the
// module is valid.
std::string ValidateModule(std::span<const u32> words);

} // namespace Shader::Backend::SPIRV
