/*
 * Runs a separate host program on a virtual X display and checks the text it prints. RunHost
 * starts the program through a shell pipe, collects its output in one string and keeps its wait
 * status. The test then searches that string for the expected lines and wants a normal exit with
 * code 0. The display object sits in the outer scope because it must still be there while the host
 * runs.
 */
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

using TestSupport::Xvfb;

struct HostRun {
    std::string output;
    // Stays -1 when popen fails; WIFEXITED is false for that value, so a host that never started
    // cannot pass as a normal exit.
    int status = -1;
};

HostRun RunHost(const std::string& env) {
    HostRun run;
    const std::string command = env + " " + WINDOW_HOST + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        run.output += buffer;
    }
    run.status = pclose(pipe);
    return run;
}

TEST(GameWindow, OpensAtTheComputedSizeAndClosesOnQuit) {
    // The width allows 1440 / 1920 = 0.75 and the height 858 / 1080, about 0.79. The smaller
    // factor wins, which gives 1440 x 810.
    Xvfb xvfb{"1440x858x24"};
    ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
    HostRun run;
    {
        const TestSupport::TempDir runtime{"window_test"};
        const std::string runtime_dir = runtime.path().string();
        const std::string env = "env DISPLAY=" + xvfb.display + " XDG_RUNTIME_DIR=" + runtime_dir +
                                " VELMORA_CONFIG=" + runtime_dir + "/ombrel4.ini" +
                                " VELMORA_WINDOW_TITLE= VELMORA_MONITOR=1 SDL_AUDIODRIVER=dummy";
        run = RunHost(env);
    }

    const auto expect_line = [&](const std::string& line) {
        // The added newline ties the match to the end of a line, so "init=0" is not found in a
        // line that goes on after the 0.
        EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << "missing: " << line;
    };
    // A usable area of 1440 x 858 scales a 1920 x 1080 render size by 0.75.
    expect_line("Window: Windowed (1440x810)");
    expect_line("host: init=0");
    expect_line("host: window 1440x810 \"Ombrel 4 PC\"");
    expect_line("host: entry title \"Ombrel 4 PC \u2014 Name: ab_  (Enter = OK, Esc = cancel)\"");
    expect_line("host: text state=1 \"abc\" title \"Ombrel 4 PC\"");
    expect_line("host: cancelled state=2");
    expect_line("host: runtime_report called");
    EXPECT_NE(run.output.find("<Warning> sdl_window.cpp:"), std::string::npos);
    EXPECT_NE(run.output.find("VELMORA_MONITOR 1 is out of range for 1 display(s); using the "
                              "primary display"),
              std::string::npos);
    EXPECT_EQ(run.output.find("still running"), std::string::npos);
    EXPECT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
}

} // namespace
