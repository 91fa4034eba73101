#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace TestSupport {

// A private X server for a test, on a display number it picks itself; `display` stays empty
// when it did not start.
class Xvfb {
public:
    explicit Xvfb(const char* screen) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        // The server gets only its display pipe (as descriptor 3): an inherited one, such as a
        // death test's status pipe or the test's output, would stay open as long as it lives.
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                              "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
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
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        close(read_fd);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Points this process's DISPLAY at the server and XDG_RUNTIME_DIR at `runtimeDir`, made
    // private to the user.
    void exportTo(const std::filesystem::path& runtimeDir) const {
        std::filesystem::create_directories(runtimeDir);
        std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    }

    std::string display;

private:
    pid_t pid = -1;
    int read_fd = -1;
};

} // namespace TestSupport
