#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"

namespace VulkanTest {

// A device test that keeps what it logs; the validation layer must have said nothing.
class LoggedDeviceTest : public testing::Test {
protected:
    void StartCapture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // What was logged to standard error since StartCapture.
    std::string EndCapture() {
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(HasValidationMessage(out)) << out;
        EXPECT_FALSE(HasValidationMessage(err)) << err;
        if (HasFailure()) {
            // The failure messages went into the capture.
            std::fputs(out.c_str(), stdout);
            std::fputs(err.c_str(), stderr);
        }
        return err;
    }
    // What was logged so far, capturing on.
    std::string Logged() {
        const std::string err = EndCapture();
        StartCapture();
        return err;
    }
    // `text` appears exactly once in `log`.
    static void ExpectOnce(const std::string& log, const std::string& text) {
        const auto first = log.find(text);
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(text, first + 1), std::string::npos) << log;
    }
};

} // namespace VulkanTest
