/*
 * Checks how the text of an environment variable becomes a flag, an integer or a real number. The
 * first two tests pass text straight to the parsing functions; the last goes through the
 * environment, where the caller's default applies only to an unset variable. The environment is
 * shared by the whole process, so that test clears the variables it sets.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/switches.h"

namespace {

using Common::Switches::Rule;

TEST(Switches, FlagRulesOnBadValues) {
    struct Case {
        Rule rule;
        const char* value;
        bool on;
    };
    // The rows pin down a match on the first character only: under One "10" is on but " 1" is off,
    // under OneTy "yes" is on but "Yes" is off, and under NotZero "00" is off.
    const Case cases[] = {
        {Rule::One, "1", true},          {Rule::One, "10", true},
        {Rule::One, "yes", false},       {Rule::One, "", false},
        {Rule::One, " 1", false},        {Rule::One, "true", false},
        {Rule::OneTy, "1", true},        {Rule::OneTy, "t", true},
        {Rule::OneTy, "yes", true},      {Rule::OneTy, "Yes", false},
        {Rule::OneTy, "on", false},      {Rule::OneTy, "", false},
        {Rule::NotZero, "", true},       {Rule::NotZero, "0", false},
        {Rule::NotZero, "00", false},    {Rule::NotZero, "no", true},
        {Rule::NotZero, "off", true},    {Rule::Set, "", true},
        {Rule::Set, "0", true},          {Rule::NonEmpty, "", false},
        {Rule::NonEmpty, "0", true},     {Rule::NonEmptyNotZero, "", false},
        {Rule::NonEmptyNotZero, "0", false}, {Rule::NonEmptyNotZero, "no", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::Switches::FlagOf(c.rule, c.value), c.on)
            << "rule " << static_cast<int>(c.rule) << " value '" << c.value << "'";
    }
}

TEST(Switches, NumberAndRealRulesOnBadValues) {
    struct NumberCase {
        const char* value;
        std::int64_t number;
    };
    // Parsing is decimal, skips leading space and stops at the first character that does not fit:
    // "0x10" stops at the x and gives 0, " -7x" gives -7. Text without a number gives 0.
    const NumberCase numbers[] = {
        {"42", 42}, {" -7x", -7}, {"abc", 0}, {"", 0}, {"0x10", 0}, {"+3", 3}, {"1.9", 1},
    };
    for (const NumberCase& c : numbers) {
        EXPECT_EQ(Common::Switches::NumberOf(c.value), c.number) << "'" << c.value << "'";
    }
    struct RealCase {
        const char* value;
        double real;
    };
    const RealCase reals[] = {
        {"40.5", 40.5}, {" 2.5ms", 2.5}, {"abc", 0.0}, {"", 0.0}, {"1e2", 100.0}, {"-3", -3.0},
    };
    for (const RealCase& c : reals) {
        EXPECT_DOUBLE_EQ(Common::Switches::RealOf(c.value), c.real) << "'" << c.value << "'";
    }
}

// Each switch is read under the rule its entry names, and holds the given value while unset.
TEST(Switches, ReadersApplyTheSwitchesOwnRule) {
    struct Case {
        Common::Switches::FlagName name;
        const char* value; // null: unset
        bool unset;
        bool on;
    };
    // The third column is the default handed to Flag. A set value overrides it in both directions:
    // "0" turns off a default of true, "1" turns on a default of false.
    const Case cases[] = {
        {"VELMORA_FSR4_OPT", nullptr, true, true},
        {"VELMORA_FSR4_OPT", "", true, true},
        {"VELMORA_FSR4_OPT", "0", true, false},
        {"VELMORA_FULL_BARRIERS", nullptr, false, false},
        {"VELMORA_FULL_BARRIERS", "yes", false, false},
        {"VELMORA_FULL_BARRIERS", "1", false, true},
        {"VELMORA_NGS2_TRACE", "yes", false, true},
        {"VELMORA_FILE_TRACE", "0", false, true},
        {"VELMORA_GUEST_SCALED", "", false, false},
        {"VELMORA_PARALLEL_WARMUP", "0", false, false},
    };
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv(c.name.c_str(), c.value, 1);
        } else {
            unsetenv(c.name.c_str());
        }
        EXPECT_EQ(Common::Switches::Flag(c.name, c.unset), c.on)
            << c.name.c_str() << "=" << (c.value ? c.value : "(unset)");
        // Clearing the variable here keeps one row's value from reaching later tests in the same
        // process.
        unsetenv(c.name.c_str());
    }

    unsetenv("VELMORA_DUMP_FRAMES");
    EXPECT_EQ(Common::Switches::Number("VELMORA_DUMP_FRAMES", 8), 8);
    // Set but unparsable text gives 0 and not the default of 8, which stands in only for an unset
    // variable.
    setenv("VELMORA_DUMP_FRAMES", "many", 1);
    EXPECT_EQ(Common::Switches::Number("VELMORA_DUMP_FRAMES", 8), 0);
    unsetenv("VELMORA_DUMP_FRAMES");
    EXPECT_DOUBLE_EQ(Common::Switches::Real("VELMORA_STALL_MS", 40.0), 40.0);
}

} // namespace
