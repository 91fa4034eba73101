/*
 * Tests the log and the fatal checks built on it: how the threshold is parsed and kept, what a
 * printed line looks like, and what the process writes before it stops. Ordinary output is
 * compared through captured stderr. Anything that ends the process, or needs a threshold not yet
 * read, runs in a death-test child whose exit status and stderr are matched.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/assert.h"
#include "common/logging/log.h"

namespace {

using Common::Log::Level;

TEST(Log, ThresholdKeywords) {
    struct Case {
        const char* value;
        Level expected;
    };
    // Keywords must match exactly, including case and length: "INFO" and "critical " with its
    // trailing space both fall back to warn.
    const Case cases[] = {
        {nullptr, Level::warn},   {"", Level::warn},       {"Warning", Level::warn},
        {"verbose", Level::warn}, {"trace", Level::trace}, {"debug", Level::debug},
        {"info", Level::info},    {"warning", Level::warn}, {"error", Level::err},
        {"critical", Level::critical}, {"critical ", Level::warn}, {"INFO", Level::warn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Log::ParseThreshold(c.value), c.expected)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(Log, LineFormat) {
    testing::internal::CaptureStderr();
    // This view covers 13 characters, "Render.Vulkan", and no NUL follows them. Output that ran on
    // to "XYZ" would mean the view's length was ignored.
    const std::string_view cls = std::string_view{"Render.VulkanXYZ"}.substr(0, 13);
    Common::Log::Write(cls, Level::err, "/a/b/file.cpp", 42, "Func", "hello");
    Common::Log::Write("Common", Level::warn, "plain.cpp", 7, "F", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GPU [Render.Vulkan] <Error> file.cpp:42 Func: hello\n"
              "GPU [Common] <Warning> plain.cpp:7 F: x\n");
}

TEST(Log, SiteMacrosSpellDottedClassesAndSkipFilteredLevels) {
    // With the variable set, the hidden message below might be shown, or the shown one filtered.
    if (std::getenv("VELMORA_GPU_LOG") != nullptr) {
        GTEST_SKIP() << "needs the default threshold";
    }
    int formatted = 0;
    auto counted = [&formatted] {
        ++formatted;
        return 7;
    };
    testing::internal::CaptureStderr();
    // Info is below the default threshold of warn, so the argument must not even be evaluated. The
    // count of 1 at the end comes from the error call alone.
    LOG_INFO(Render_Vulkan, "hidden {}", counted());
    // Keep this directly above the LOG_ERROR call, because the value must equal the line that the
    // macro reports.
    const int line = __LINE__ + 1;
    LOG_ERROR(Common_Filesystem, "shown {}", counted());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("GPU [Common.Filesystem] <Error> logging_test.cpp:{} TestBody: shown 7\n",
                          line));
    EXPECT_EQ(formatted, 1);
}

// The threshold is read once per process, so each case runs in a fresh child.
TEST(LogDeathTest, ThresholdFromEnvironment) {
    // This style runs the test binary anew for each child instead of just forking, so a threshold
    // already read by the parent is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        Level lowest_shown;
    };
    const Case cases[] = {{"critical", Level::critical}, {"", Level::warn},
                          {"Warning", Level::warn},      {"debug", Level::debug}};
    for (const auto& c : cases) {
        // The child reports its finding through its exit status: the lowest level shown, or 9 if
        // the answer for trace changed after the variable was altered. For "debug" the levels from
        // critical down to debug pass and trace does not, so the status is that of debug.
        EXPECT_EXIT(
            {
                setenv("VELMORA_GPU_LOG", c.value, 1);
                int lowest = 6;
                for (int l = 5; l >= 0; --l) {
                    // The loop runs downwards, so the last hit is the lowest level shown; 6 would
                    // remain if none were.
                    if (Common::Log::ShouldLog(static_cast<Level>(l))) {
                        lowest = l;
                    }
                }
                setenv("VELMORA_GPU_LOG", "trace", 1); // kept value must not move
                std::_Exit(Common::Log::ShouldLog(Level::trace) == (lowest == 0) ? lowest : 9);
            },
            testing::ExitedWithCode(static_cast<int>(c.lowest_shown)), "")
            << c.value;
    }
}

TEST(LogDeathTest, FailedChecksLogThenStopWithStatus23) {
    // A condition evaluated at run time, which fails as long as PATH is set. The closing $ makes
    // the STOP line the last output.
    EXPECT_EXIT(ASSERT(std::getenv("PATH") == nullptr), testing::ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> logging_test.cpp:[0-9]+ TestBody: Assertion "
                "Failed!\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n$");
    EXPECT_EXIT(ASSERT_MSG(false, "value {}", 5), testing::ExitedWithCode(23),
                "<Critical> .*Assertion Failed!\nvalue 5\nSTOP:");
    EXPECT_EXIT(UNIMPLEMENTED(), testing::ExitedWithCode(23),
                "Assertion Failed!\nUnimplemented code!\nSTOP:");
    EXPECT_EXIT(UNREACHABLE(), testing::ExitedWithCode(23), "<Critical> .*Unreachable code!\nSTOP:");
    EXPECT_EXIT(UNREACHABLE_MSG("reg {:#x}", 255), testing::ExitedWithCode(23),
                "Unreachable code!\nreg 0xff\nSTOP:");
    // The expected text includes a position inside assert.cpp, so moving code there means updating
    // this pattern.
    EXPECT_EXIT(assert_fail_debug_msg("from C"), testing::ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> assert.cpp:25 assert_fail_debug_msg: Assertion "
                "Failed!\nfrom C\nSTOP:");
    // A null message is accepted and printed as an empty line.
    EXPECT_EXIT(assert_fail_debug_msg(nullptr), testing::ExitedWithCode(23), "Failed!\n\nSTOP:");
}

TEST(LogDeathTest, AssertionKeepsBufferedStandardOutput) {
    // Standard output is sent to stderr, where the death test can see it, and is fully buffered so
    // that printf alone writes nothing. The text then appears between the failure and the STOP
    // line only if the assertion flushes it before stopping.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            std::setvbuf(stdout, nullptr, _IOFBF, 4096);
            std::printf("kept-output\n");
            ASSERT(false);
        },
        testing::ExitedWithCode(23), "Assertion Failed!\nkept-output\nSTOP:");
}

TEST(Log, AssertionConditionEvaluatedOnce) {
    // The condition has a side effect, so a macro that expanded it twice would push the count past
    // 2.
    int evaluations = 0;
    ASSERT(++evaluations == 1);
    ASSERT_MSG(++evaluations == 2, "never shown");
    EXPECT_EQ(evaluations, 2);
}

} // namespace
