#pragma once

// A child process started directly (no shell) and reached through a process descriptor, so a
// signal sent after the child was reaped never lands on a process that reused its id.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace Launcher {

// How a child ended: by exiting with a status, or by a signal.
struct ChildExit {
    // The exit status; -1 when the child could not be waited for.
    int code = 0;
    // The signal that ended it; 0 for a child that exited.
    int signal = 0;

    bool clean() const {
        return code == 0 && signal == 0;
    }
    bool operator==(const ChildExit&) const = default;
};

class ChildProcess {
public:
    struct Options {
        std::filesystem::path executable;
        // Arguments after the program name.
        std::vector<std::string> arguments;
        std::optional<std::filesystem::path> workingDirectory;
        // None: the launcher's own.
        std::optional<std::map<std::string, std::string>> environment;
        // Where standard output and standard error go; none: inherited.
        std::optional<int> standardOutput;
        std::optional<int> standardError;
    };

    // The child, or the errno of the failed start.
    static std::variant<std::shared_ptr<ChildProcess>, int> spawn(const Options& options);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const {
        return pid_;
    }
    // The process descriptor: readable once the child has ended.
    int pidfd() const {
        return pidfd_;
    }
    // False once the child has ended, reaped or not.
    bool isRunning() const;
    // Nothing happens once the child has ended.
    void signal(int signo) const;
    // Blocks until the child has ended; does not reap it.
    void waitUntilEnded() const;
    // The same for at most `limit`: true when the child has ended.
    bool waitUntilEnded(std::chrono::milliseconds limit) const;
    // Blocks until the child has ended and reaps it. Called once.
    ChildExit reap();

private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    pid_t pid_;
    int pidfd_;
};

// The process's own environment.
std::map<std::string, std::string> processEnvironment();

} // namespace Launcher
