/*
 * Runs the --displays mode through probe_main, first against a virtual X server and then with no
 * server to reach, and checks what it prints. The environment decides which screen SDL finds, so
 * the test sets or clears the variables before each run.
 */
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "runtime/core/startup.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

int run_displays() {
    // argv takes pointers to writable characters, so these are arrays and not literals.
    char program[] = "ombrel4-core";
    char mode[] = "--displays";
    char* argv[] = {program, mode, nullptr};
    return probe_main(2, argv);
}

// The X screen is listed as the primary display; with no screen to reach, nothing stands in.
TEST(Displays, ListsTheScreenAndRefusesWhenNoneCanBeReached) {
    // An empty runtime folder keeps SDL from finding a Wayland socket of the machine that runs the
    // test.
    const TestSupport::TempDir runtime{"displays_test"};
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("WAYLAND_DISPLAY");
    {
        TestSupport::Xvfb xvfb{"1280x720x24"};
        ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
        setenv("DISPLAY", xvfb.display.c_str(), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_displays(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // The pattern must match the whole output, so a line for a second display would fail.
        EXPECT_TRUE(std::regex_match(out, std::regex("0\t[^\t\n]+\t1\t0\t0\t1280\t720\n"))) << out;
    }

    unsetenv("DISPLAY");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_displays(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("Displays: cannot initialize SDL video: ", 0), 0u) << err;
}

} // namespace
