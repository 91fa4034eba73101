/*
 * Checks how the text of an environment variable becomes a flag or a number, with the caller's
 * default returned when the variable is unset. Each test walks a table of cases, sets or clears
 * the one shared variable, queries it by name, and unsets it at the end so that later tests start
 * without it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/emulator_settings.h"

namespace {

constexpr const char* kName = "VELMORA_TEST_SETTING";

// Sets (or, for null, unsets) the test variable for one case.
void SetValue(const char* value) {
    if (value) {
        setenv(kName, value, 1);
    } else {
        unsetenv(kName);
    }
}

TEST(EmulatorSettings, FlagRule) {
    struct Case {
        const char* value;
        bool default_value;
        bool expected;
    };
    // Case matters and blanks are not trimmed: "t0" is true while "True" and " 1" are false. An
    // empty value counts as set, so it beats a default of true.
    const Case cases[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"", true, false},
        {"1", false, true},    {"yes", false, true},    {"true", false, true},
        {"y", false, true},    {"t0", false, true},     {"Y", true, false},
        {"T", true, false},    {"True", true, false},   {"Yes", true, false},
        {"0", true, false},    {"false", true, false},  {"no", true, false},
        {" 1", true, false},
    };
    for (const auto& c : cases) {
        SetValue(c.value);
        EXPECT_EQ(EmulatorSettingsImpl::FlagOfRuntimeName(kName, c.default_value), c.expected)
            << (c.value ? c.value : "(unset)") << " default " << c.default_value;
    }
    unsetenv(kName);
}

TEST(EmulatorSettings, NumberRule) {
    struct Case {
        const char* value;
        i64 expected;
    };
    // Parsing stops at the first character that is not a decimal digit, so " 42abc" gives 42,
    // "0x10" gives 0 and "010" is ten, not octal eight.
    const Case cases[] = {
        {nullptr, 77},   {"", 0},       {" 42abc", 42}, {"-1", -1},  {"abc", 0},
        {"+15", 15},     {"0x10", 0},   {"010", 10},    {"\t-7 ", -7},
        {"9223372036854775807", 9223372036854775807LL},
    };
    for (const auto& c : cases) {
        SetValue(c.value);
        EXPECT_EQ(EmulatorSettingsImpl::NumberOfRuntimeName(kName, 77), c.expected)
            << (c.value ? c.value : "(unset)");
    }
    unsetenv(kName);
}

} // namespace
