#pragma once

#include <stdexcept>
#include <string_view>

#include "common/assert.h"
#include "common/types.h"

namespace Shader {

struct Info;

// A guest program the recompiler cannot take. Its message is one line naming the stage, the
// program's address and the instruction; whoever asked for the program skips the draw or
// dispatch and goes on.
class Refused : public std::runtime_error {
public:
    // Found at one instruction, before the program is named.
    Refused(u32 pc, std::string_view instruction, std::string_view reason);
    // Found in the whole program (no single instruction is at fault).
    explicit Refused(std::string_view reason);
    // `inner` with the program named: the stage and the program's address first.
    Refused(const Info& info, const Refused& inner);

    // Whether the message names the instruction, and the program.
    bool Located() const {
        return located;
    }
    bool Named() const {
        return named;
    }

private:
    bool located{};
    bool named{};
};

// While one lives on a thread, a failed assertion on that thread (`ASSERT`, `UNREACHABLE` and
// the like) throws `Refused` with the assertion's text instead of ending the process: whatever
// the recompiler cannot take costs one draw. Translation and emission run inside one.
class TranslationScope {
public:
    TranslationScope();

private:
    Common::ScopedAssertionHandler handler;
};

} // namespace Shader
