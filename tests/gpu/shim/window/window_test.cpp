/*
 * Starts a private X server, runs the window host program against it through a shell and searches
 * the host's output for the expected sizes, titles and text entry results. The display number has
 * to be known before the host starts, since it goes into the host's environment, and the server
 * object has to outlive the host. The expected lines repeat the host's printf texts, so the two
 * must change together.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <cerrno>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A private X server for the test, on a display number it picks itself.
class Xvfb {
public:
    // Any failure, from the pipe to the server's start, leaves display empty, and the test checks
    // that first.
    Xvfb(const char* screen) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        const std::string fd_text = std::to_string(fds[1]);
        // With -displayfd the server picks a free number and writes it to the given descriptor. A
        // plain pipe() end stays open across exec, so the number in fd_text is valid in the child.
        const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen,
                              "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            // The pid is unspecified after a failed spawn; -1 makes the destructor leave it alone.
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its write end, or the read below would never see the end of the
        // pipe if the server fails to start.
        close(fds[1]);
        // The number and its newline may arrive in separate writes; the pipe stays open until
        // the server ends, since a write into a closed pipe makes the server quit.
        read_fd = fds[0];
        std::string number;
        char ch;
        while (true) {
            const ssize_t n = read(read_fd, &ch, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Stops at the newline, at the end of the pipe or on an error. Reading "99" and a
            // newline gives the display ":99".
            if (n <= 0 || ch == '\n') {
                break;
            }
            number += ch;
        }
        if (!number.empty()) {
            display = ":" + number;
        }
    }
    ~Xvfb() {
        // The check matters: kill with -1 would signal every process this user may signal. Waiting
        // afterwards reaps the child.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        close(read_fd);
    }
    std::string display;

private:
    pid_t pid = -1;
    int read_fd = -1;
};

struct HostRun {
    std::string output;
    int status = -1;
};

HostRun RunHost(const std::string& env) {
    HostRun run;
    // The shell applies the variables placed before the program. Standard error is merged in, so
    // log warnings and the host's own lines land in one text.
    const std::string command = env + " " + WINDOW_HOST + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[512];
    // A line longer than the buffer arrives in pieces and is joined again by appending.
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        run.output += buffer;
    }
    run.status = pclose(pipe);
    return run;
}

TEST(GameWindow, OpensAtTheComputedSizeAndClosesOnQuit) {
    // Width is the limit on this screen: 1440 / 1920 is 0.75, while 858 / 1080 is about 0.79.
    Xvfb xvfb{"1440x858x24"};
    ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
    // mkdtemp replaces the X letters in place, so this has to be a writable array.
    char runtime_dir[] = "/tmp/window_test_XXXXXX";
    ASSERT_NE(mkdtemp(runtime_dir), nullptr);
    // The configuration path lies in a new, empty folder, so no saved settings apply. Monitor 1
    // does not exist on a server with one screen, which provokes the warning checked below.
    const std::string env = "env DISPLAY=" + xvfb.display + " XDG_RUNTIME_DIR=" + runtime_dir +
                            " VELMORA_CONFIG=" + runtime_dir + "/ombrel4.ini" +
                            " VELMORA_WINDOW_TITLE= VELMORA_MONITOR=1 SDL_AUDIODRIVER=dummy";
    const HostRun run = RunHost(env);
    fs::remove_all(runtime_dir);

    const auto expect_line = [&](const std::string& line) {
        // The added newline ties the match to the end of a line, so a longer line that merely
        // starts with the text does not pass.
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
    // The host prints this only when it outlives the quit event by ten seconds.
    EXPECT_EQ(run.output.find("still running"), std::string::npos);
    EXPECT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
}

} // namespace
