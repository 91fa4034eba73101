#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/logging/log.h"

[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
extern "C" [[noreturn]] void assert_fail_debug_msg(const char* msg);

namespace Common {

// An assertion that failed while a refusal scope was open on its thread.
class AssertionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace Detail {
inline thread_local bool refusing_assertions = false;

// Inside a refusal scope, throws the assertion's text (or, without one, where it failed).
inline void RefuseIfScoped(std::string_view text, const char* kind, const char* file, int line) {
    if (!refusing_assertions) {
        return;
    }
    if (!text.empty()) {
        throw AssertionFailure{std::string{text}};
    }
    const std::string_view path{file};
    const std::size_t slash = path.find_last_of('/');
    throw AssertionFailure{::fmt::format("{} at {}:{}", kind,
                                         slash == path.npos ? path : path.substr(slash + 1),
                                         line)};
}
} // namespace Detail

// While a refusal scope is open on a thread, an assertion that fails there throws an
// AssertionFailure with its text instead of ending the process, so that whoever opened the scope
// refuses the input that raised it. A stop scope inside one restores the ending path, for
// assertions that guard the program's own state.
class RefusalScope {
public:
    RefusalScope() : previous{std::exchange(Detail::refusing_assertions, true)} {}
    ~RefusalScope() {
        Detail::refusing_assertions = previous;
    }
    RefusalScope(const RefusalScope&) = delete;
    RefusalScope& operator=(const RefusalScope&) = delete;

    // Opens the scope again after something in it closed it (a coroutine resumed inside it).
    void Reopen() {
        Detail::refusing_assertions = true;
    }

private:
    bool previous;
};

class StopScope {
public:
    StopScope() : previous{std::exchange(Detail::refusing_assertions, false)} {}
    ~StopScope() {
        Detail::refusing_assertions = previous;
    }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    bool previous;
};

} // namespace Common

#define ASSERT(_a_)                                                                            \
    do {                                                                                       \
        if (!(_a_)) [[unlikely]] {                                                             \
            ::Common::Detail::RefuseIfScoped({}, "assertion", __FILE__, __LINE__);             \
            LOG_CRITICAL(Debug, "Assertion Failed!");                                          \
            assert_fail_impl();                                                                \
        }                                                                                      \
    } while (0)

#define ASSERT_MSG(_a_, ...)                                                                   \
    do {                                                                                       \
        if (!(_a_)) [[unlikely]] {                                                             \
            ::Common::Detail::RefuseIfScoped(::fmt::format(__VA_ARGS__), "assertion", __FILE__, \
                                             __LINE__);                                        \
            LOG_CRITICAL(Debug, "Assertion Failed!\n{}", ::fmt::format(__VA_ARGS__));          \
            assert_fail_impl();                                                                \
        }                                                                                      \
    } while (0)

#define UNREACHABLE()                                                                          \
    do {                                                                                       \
        ::Common::Detail::RefuseIfScoped({}, "unreachable code", __FILE__, __LINE__);          \
        LOG_CRITICAL(Debug, "Unreachable code!");                                              \
        unreachable_impl();                                                                    \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                   \
    do {                                                                                       \
        ::Common::Detail::RefuseIfScoped(::fmt::format(__VA_ARGS__), "unreachable code",       \
                                         __FILE__, __LINE__);                                  \
        LOG_CRITICAL(Debug, "Unreachable code!\n{}", ::fmt::format(__VA_ARGS__));             \
        unreachable_impl();                                                                    \
    } while (0)

#define UNIMPLEMENTED()                                                                        \
    do {                                                                                       \
        ::Common::Detail::RefuseIfScoped("Unimplemented code!", "assertion", __FILE__,         \
                                         __LINE__);                                            \
        LOG_CRITICAL(Debug, "Assertion Failed!\nUnimplemented code!");                         \
        assert_fail_impl();                                                                    \
    } while (0)

#define UNIMPLEMENTED_MSG(...) ASSERT_MSG(false, __VA_ARGS__)
