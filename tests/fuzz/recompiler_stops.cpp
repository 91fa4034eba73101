// The GPU library's log and display for the recompiler's fuzz target: nothing is logged, and
// there is no display. Stops are the library's own (common/assert.cpp); the target turns a stop
// outside a translation into an abort, so that the fuzzer keeps the input.

#include "common/logging/log.h"
#include "gpu/shim/sdl_window.h"

namespace Common::Log {

bool Detail::ShouldLogSlow(Level) {
    return false;
}

void Write(std::string_view, Level, const char*, int, const char*, std::string&&) {}

} // namespace Common::Log

int VelmoraDisplayRefreshHz() {
    return 60;
}
