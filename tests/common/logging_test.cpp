#include <gtest/gtest.h>

#include <cstdlib>

#include "common/assert.h"
#include "common/logging/log.h"

namespace {

using Common::Log::Level;

TEST(Log, ThresholdKeywords) {
    struct Case {
        const char* value;
        Level expected;
    };
    const Case cases[] = {
        {nullptr, Level::warn},   {"", Level::warn},       {"Warning", Level::warn},
        {"verbose", Level::warn}, {"trace", Level::trace}, {"debug", Level::debug},
        {"info", Level::info},    {"warning", Level::warn}, {"error", Level::err},
        {"critical", Level::critical},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Log::ParseThreshold(c.value), c.expected)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(Log, LineFormat) {
    testing::internal::CaptureStderr();
    const std::string_view cls = std::string_view{"Render.VulkanXYZ"}.substr(0, 13);
    Common::Log::Write(cls, Level::err, "/a/b/file.cpp", 42, "Func", "hello");
    Common::Log::Write("Common", Level::warn, "plain.cpp", 7, "F", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GPU [Render.Vulkan] <Error> file.cpp:42 Func: hello\n"
              "GPU [Common] <Warning> plain.cpp:7 F: x\n");
}

TEST(LogDeathTest, AssertionPrintsStopAndExits23) {
    EXPECT_EXIT(ASSERT(std::getenv("PATH") == nullptr), testing::ExitedWithCode(23),
                "Assertion Failed!(.|\n)*STOP: GPU library assertion failed \\(see GPU log "
                "above\\)");
    EXPECT_EXIT(ASSERT_MSG(false, "value {}", 5), testing::ExitedWithCode(23),
                "<Critical> .*Assertion Failed!\nvalue 5");
    EXPECT_EXIT(UNREACHABLE(), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
