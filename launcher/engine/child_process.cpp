/*
 * Starts a child process and follows it through a pidfd, a descriptor that polls as readable once
 * the child has ended. Signals and waits go through that descriptor, so they cannot hit another
 * process that was given the same number later. Destroying the object only closes the descriptor;
 * reap must be called to collect the exit status and remove the zombie.
 */
#include "launcher/engine/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Launcher {

namespace {

// Releases the action list on every return path of spawn. Copying is deleted because two owners
// would destroy the same list twice.
class SpawnActions {
public:
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t actions;
};

} // namespace

std::variant<std::shared_ptr<ChildProcess>, int> ChildProcess::spawn(const Options& options) {
    std::error_code ec;
    // Made absolute against the parent's directory, since the child changes directory before the
    // program is loaded.
    const std::filesystem::path executable = std::filesystem::absolute(options.executable, ec);
    if (ec) {
        return ec.value();
    }
    SpawnActions spawnActions;
    int err = 0;
    if (options.workingDirectory) {
        err = posix_spawn_file_actions_addchdir_np(&spawnActions.actions,
                                                   options.workingDirectory->c_str());
    }
    if (err == 0 && options.standardOutput) {
        err = posix_spawn_file_actions_adddup2(&spawnActions.actions, *options.standardOutput, 1);
    }
    if (err == 0 && options.standardError) {
        err = posix_spawn_file_actions_adddup2(&spawnActions.actions, *options.standardError, 2);
    }
    if (err != 0) {
        return err;
    }

    std::vector<std::string> argStore;
    argStore.push_back(executable.string());
    argStore.insert(argStore.end(), options.arguments.begin(), options.arguments.end());
    // The strings must be complete before pointers are taken, as a growing vector can move them,
    // and must live until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& arg : argStore) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            envStore.push_back(name + "=" + value);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : envStore) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    // An environment that is given but empty starts the child with no variables; one that is not
    // given passes on the parent's.
    err = posix_spawn(&pid, argv[0], &spawnActions.actions, nullptr, argv.data(),
                      options.environment ? envp.data() : environ);
    if (err != 0) {
        return err;
    }
    // Not yet reaped (only reap() does), so the id still names our child.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Saved now because kill and waitpid can overwrite errno. The child is then killed and
        // reaped, as nobody could follow it.
        const int openErr = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return openErr;
    }
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

ChildProcess::~ChildProcess() {
    ::close(pidfd_);
}

// A zero timeout makes poll return at once. A child that has ended but is not yet reaped counts as
// not running.
bool ChildProcess::isRunning() const {
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

void ChildProcess::signal(int signo) const {
    syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0);
}

void ChildProcess::waitUntilEnded() const {
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::waitUntilEnded(std::chrono::milliseconds limit) const {
    // The end is fixed once, so retries after an interrupting signal do not prolong the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    pollfd p{pidfd_, POLLIN, 0};
    for (;;) {
        // Rounds up, so 0.4 ms left waits 1 ms instead of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Blocks until the child ends. Exit code 3 gives {3, 0}, death by SIGKILL {0, 9}, and a failed
// wait {-1, 0}.
ChildExit ChildProcess::reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            return {-1, 0};
        }
    }
    if (WIFSIGNALED(status)) {
        return {0, WTERMSIG(status)};
    }
    return {WEXITSTATUS(status), 0};
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        // Splits at the first '=', so "A=b=c" gives "A" the value "b=c".
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        env.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return env;
}

} // namespace Launcher
