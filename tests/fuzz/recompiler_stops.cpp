// The GPU library's assertion path, log and display for the recompiler's fuzz target: a stop is
// thrown back to the target instead of ending the process, nothing is logged, and there is no
// display.

#include "common/assert.h"
#include "common/logging/log.h"
#include "gpu/shim/base/sdl_window.h"
#include "tests/fuzz/fuzz_input.h"

void assert_fail_impl() {
    throw fuzz::Refused{"assertion"};
}

void unreachable_impl() {
    throw fuzz::Refused{"unreachable"};
}

extern "C" void assert_fail_debug_msg(const char*) {
    throw fuzz::Refused{"assertion"};
}

namespace Common::Log {

bool Detail::ShouldLogSlow(Level) {
    return false;
}

void Write(std::string_view, Level, const char*, int, const char*, std::string&&) {}

} // namespace Common::Log

int VelmoraDisplayRefreshHz() {
    return 60;
}
