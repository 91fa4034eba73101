#include "common/assert.h"

#include <cstdio>
#include <cstdlib>

#include "common/export.h"

void assert_fail_impl() {
    std::fflush(stdout);
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    std::_Exit(23);
}

void unreachable_impl() {
    assert_fail_impl();
}

VELMORA_EXPORT void assert_fail_debug_msg(const char* msg) {
    ::Common::Log::Write("Debug", spdlog::level::critical, __FILE__, 25, "assert_fail_debug_msg",
                         std::string{"Assertion Failed!\n"} + (msg ? msg : ""));
    assert_fail_impl();
}
