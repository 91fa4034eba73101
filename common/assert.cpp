/*
 * Ends the process on a failed assertion, unless the calling thread has installed a handler that
 * throws first. The paths that end it all go through assert_fail_impl.
 */
#include "common/assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/export.h"

void assert_fail_impl() {
    std::fflush(stdout);
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the fflush
    // above.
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

namespace Common {
namespace {

thread_local AssertionHandler t_handler = nullptr;

} // namespace

// Scopes nest by each keeping the handler it replaced, so they must end in reverse order on the
// thread that made them.
ScopedAssertionHandler::ScopedAssertionHandler(AssertionHandler handler) : previous{t_handler} {
    t_handler = handler;
}

ScopedAssertionHandler::~ScopedAssertionHandler() {
    t_handler = previous;
}

void AssertionFailed(const char* file, int line, const char* function, std::string_view header,
                     std::string_view message) {
    if (const AssertionHandler handler = t_handler) {
        if (!message.empty()) {
            handler(message);
        } else {
            const char* const slash = std::strrchr(file, '/');
            handler(fmt::format("{} ({}:{})", header, slash ? slash + 1 : file, line));
        }
    }
    if (Log::ShouldLog(spdlog::level::critical)) {
        Log::Write("Debug", spdlog::level::critical, file, line, function,
                   message.empty() ? std::string{header} : fmt::format("{}\n{}", header, message));
    }
    assert_fail_impl();
}

} // namespace Common
