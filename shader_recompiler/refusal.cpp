/*
 * Words a refusal as one line in two steps, first the instruction, its pc and the reason, then the
 * program's stage and address in front, and turns a failed assertion into the same exception.
 */
#include "shader_recompiler/refusal.h"

#include <exception>

#include <fmt/format.h>

#include "shader_recompiler/info.h"

namespace Shader {

Refused::Refused(u32 pc, std::string_view instruction, std::string_view reason)
    : std::runtime_error{fmt::format("{} at pc {:#x}: {}", instruction, pc, reason)},
      located{true} {}

Refused::Refused(std::string_view reason) : std::runtime_error{std::string{reason}} {}

// An `inner` that is already named keeps its message as it is, so wrapping it again adds no second
// prefix.
Refused::Refused(const Info& info, const Refused& inner)
    : std::runtime_error{inner.named ? std::string{inner.what()}
                                     : fmt::format("{} program at {:#x} refused: {}",
                                                   StageName(info.stage), info.pgm_base,
                                                   inner.what())},
      located{inner.located}, named{true} {}

namespace {

void RefuseAssertion(std::string_view text) {
    // With an exception in flight (a destructor's assertion) the process ends as without a scope.
    if (std::uncaught_exceptions() == 0) {
        throw Refused{text};
    }
}

} // Anonymous namespace

TranslationScope::TranslationScope() : handler{&RefuseAssertion} {}

} // namespace Shader
