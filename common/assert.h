#pragma once

#include "common/logging/log.h"

[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
extern "C" [[noreturn]] void assert_fail_debug_msg(const char* msg);

#define ASSERT(_a_)                                                                            \
    do {                                                                                       \
        if (!(_a_)) [[unlikely]] {                                                             \
            LOG_CRITICAL(Debug, "Assertion Failed!");                                          \
            assert_fail_impl();                                                                \
        }                                                                                      \
    } while (0)

#define ASSERT_MSG(_a_, ...)                                                                   \
    do {                                                                                       \
        if (!(_a_)) [[unlikely]] {                                                             \
            LOG_CRITICAL(Debug, "Assertion Failed!\n{}", ::fmt::format(__VA_ARGS__));          \
            assert_fail_impl();                                                                \
        }                                                                                      \
    } while (0)

#define UNREACHABLE()                                                                          \
    do {                                                                                       \
        LOG_CRITICAL(Debug, "Unreachable code!");                                              \
        unreachable_impl();                                                                    \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                   \
    do {                                                                                       \
        LOG_CRITICAL(Debug, "Unreachable code!\n{}", ::fmt::format(__VA_ARGS__));             \
        unreachable_impl();                                                                    \
    } while (0)

#define UNIMPLEMENTED()                                                                        \
    do {                                                                                       \
        LOG_CRITICAL(Debug, "Assertion Failed!\nUnimplemented code!");                         \
        assert_fail_impl();                                                                    \
    } while (0)

#define UNIMPLEMENTED_MSG(...) ASSERT_MSG(false, __VA_ARGS__)
