#pragma once

#include <string_view>

#include "common/logging/log.h"

[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
extern "C" [[noreturn]] void assert_fail_debug_msg(const char* msg);

namespace Common {

// What a failed assertion on one thread does instead of ending the process: called with the
// assertion's text, it does not return when it takes the failure (it throws); when it returns,
// the process ends as without it.
using AssertionHandler = void (*)(std::string_view text);

// The calling thread's handler while the scope lives, the previous one after it. A null handler
// ends the process at the next failed assertion.
class ScopedAssertionHandler {
public:
    explicit ScopedAssertionHandler(AssertionHandler handler);
    ~ScopedAssertionHandler();
    ScopedAssertionHandler(const ScopedAssertionHandler&) = delete;
    ScopedAssertionHandler& operator=(const ScopedAssertionHandler&) = delete;

private:
    AssertionHandler previous;
};

// A failed assertion: `header` is "Assertion Failed!" or "Unreachable code!", `message` what the
// site says (may be empty).
[[noreturn]] void AssertionFailed(const char* file, int line, const char* function,
                                  std::string_view header, std::string_view message);

} // namespace Common

#define ASSERT(_a_)                                                                            \
    do {                                                                                       \
        if (!(_a_)) [[unlikely]] {                                                             \
            ::Common::AssertionFailed(__FILE__, __LINE__, __func__, "Assertion Failed!", {});  \
        }                                                                                      \
    } while (0)

#define ASSERT_MSG(_a_, ...)                                                                   \
    do {                                                                                       \
        if (!(_a_)) [[unlikely]] {                                                             \
            ::Common::AssertionFailed(__FILE__, __LINE__, __func__, "Assertion Failed!",       \
                                      ::fmt::format(__VA_ARGS__));                             \
        }                                                                                      \
    } while (0)

#define UNREACHABLE()                                                                          \
    do {                                                                                       \
        ::Common::AssertionFailed(__FILE__, __LINE__, __func__, "Unreachable code!", {});      \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                   \
    do {                                                                                       \
        ::Common::AssertionFailed(__FILE__, __LINE__, __func__, "Unreachable code!",           \
                                  ::fmt::format(__VA_ARGS__));                                 \
    } while (0)

#define UNIMPLEMENTED()                                                                        \
    do {                                                                                       \
        ::Common::AssertionFailed(__FILE__, __LINE__, __func__, "Assertion Failed!",           \
                                  "Unimplemented code!");                                      \
    } while (0)

#define UNIMPLEMENTED_MSG(...) ASSERT_MSG(false, __VA_ARGS__)
