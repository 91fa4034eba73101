#include "shader_recompiler/refusal.h"

#include <fmt/format.h>

#include "shader_recompiler/info.h"

namespace Shader {

Refused::Refused(u32 pc, std::string_view instruction, std::string_view reason)
    : std::runtime_error{fmt::format("{} at pc {:#x}: {}", instruction, pc, reason)},
      located{true} {}

Refused::Refused(std::string_view reason) : std::runtime_error{std::string{reason}} {}

Refused::Refused(const Info& info, const Refused& inner)
    : std::runtime_error{inner.named ? std::string{inner.what()}
                                     : fmt::format("{} program at {:#x} refused: {}",
                                                   StageName(info.stage), info.pgm_base,
                                                   inner.what())},
      located{inner.located}, named{true} {}

} // namespace Shader
