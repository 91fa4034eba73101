/*
 * Prepares a game folder for launch by running Python scripts one after another and turning their
 * exit codes and output into one result. The image steps are skipped when checkImageReady accepts
 * what is there; then the content profile is run with the add-on folder, and patches come last, if
 * the settings call for them. Scripts up to that point write to the preparation log, from which a
 * failure's text is taken, while the patch runner is read through pipes. All of it blocks the
 * calling thread, which also receives the progress calls.
 */
#include "launcher/engine/preparation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "launcher/engine/child_process.h"
#include "launcher/engine/file_io.h"
#include "launcher/engine/image_stamp.h"
#include "launcher/engine/l10n.h"

namespace Launcher {

namespace fs = std::filesystem;

namespace {

// One image step: a script's file name and what it takes after the arguments common to all steps.
struct Step {
    const char* script;
    std::vector<std::string> arguments;
};

// The steps run in this order, and their positions, counted from 1, appear in the progress and
// failure texts.
const std::array<Step, 5>& preparationSteps() {
    static const std::array<Step, 5> steps{{
        {"prepare.py", {}},
        {"link_libc.py", {}},
        {"link_modules.py", {}},
        {"content_profile.py", {"--sku", "full"}},
        {"isa_rewrite.py", {}},
    }};
    return steps;
}

// Sole owner of a file descriptor, with -1 for none. A copy would close the same number twice, the
// second time perhaps after it had been reused for another file.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        reset();
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const {
        return fd_;
    }
    bool valid() const {
        return fd_ >= 0;
    }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// A log that could not be opened becomes nullopt, with which runSubprocess collects the output
// through pipes and the step still runs.
std::optional<int> handleOf(const Descriptor& fd) {
    return fd.valid() ? std::optional<int>{fd.get()} : std::nullopt;
}

// Meant for a whole buffer and not for single reads, since a read can end in the middle of a
// character.
std::string decoded(const std::string& bytes) {
    return encodeUtf8(decodeUtf8({reinterpret_cast<const u8*>(bytes.data()), bytes.size()}));
}

// Reads what is in the pipe now; false once its writers are gone.
bool readAvailable(int fd, std::string& into) {
    char chunk[65536];
    // Needs a non-blocking descriptor: on a blocking one the last read would wait for more output
    // instead of returning EAGAIN.
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means empty but still open; end of file and other errors both count as closed.
        return got < 0 && errno == EAGAIN;
    }
}

// Both pipes drained while the child runs; once it has ended, what is left in them is read and
// the drain stops, so a grandchild holding a pipe open cannot stall it.
void drainPipes(const ChildProcess& child, int outFd, int errFd, std::string& out,
                std::string& err) {
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        // poll ignores negative descriptors, so a finished pipe no longer wakes it with its
        // lasting hang-up. The pidfd becomes readable when the child ends.
        std::array<pollfd, 3> fds{{{outOpen ? outFd : -1, POLLIN, 0},
                                   {errOpen ? errFd : -1, POLLIN, 0},
                                   {child.pidfd(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Any event leads to a read, not just POLLIN, because a hang-up without data must be read
        // to find the end of file.
        if (outOpen && fds[0].revents != 0) {
            outOpen = readAvailable(outFd, out);
        }
        if (errOpen && fds[1].revents != 0) {
            errOpen = readAvailable(errFd, err);
        }
        // The child may have written between the reads above and its end, so the open pipes are
        // read once more.
        if (fds[2].revents != 0) {
            if (outOpen) {
                readAvailable(outFd, out);
            }
            if (errOpen) {
                readAvailable(errFd, err);
            }
            break;
        }
    }
}

// The last line of the log that reads as an error (a Python exception, "error", "failed"),
// else its last non-empty line; shortened to fit the status line.
std::string lastErrorLine(const fs::path& log) {
    constexpr std::size_t tailBytes = 64 * 1024;
    constexpr std::size_t longest = 160;
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    if (ec) {
        return {};
    }
    Descriptor fd{::open(log.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd.valid()) {
        return {};
    }
    // For a log of 100000 bytes the read starts at 34464 and takes the last 65536.
    const off_t from = size > tailBytes ? static_cast<off_t>(size - tailBytes) : 0;
    std::string bytes(static_cast<std::size_t>(size) - static_cast<std::size_t>(from), '\0');
    const ssize_t got = ::pread(fd.get(), bytes.data(), bytes.size(), from);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::string text = decoded(bytes);

    auto lower = [](std::string line) {
        for (char& c : line) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return line;
    };
    std::string lastLine;
    std::string lastError;
    // When the tail holds no newline, npos + 1 wraps to 0 and the whole tail is taken as one line.
    std::size_t start = from > 0 ? text.find('\n') + 1 : 0; // a cut first line is skipped
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos) {
            line = line.substr(first);
            const std::string l = lower(line);
            if (l.find("error") != std::string::npos || l.find("failed") != std::string::npos ||
                l.find("exception") != std::string::npos) {
                // A later match replaces an earlier one, so a Python traceback yields its closing
                // line, such as "ValueError: bad size".
                lastError = line;
            }
            lastLine = std::move(line);
        }
        start = end + 1;
    }
    std::string chosen = lastError.empty() ? lastLine : lastError;
    if (chosen.size() > longest) {
        std::size_t cut = longest;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to where
        // one begins. With a three-byte character at 159 to 161, byte 160 is a continuation, the
        // cut becomes 159 and the character is dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(chosen[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        chosen = chosen.substr(0, cut) + "…";
    }
    return chosen;
}

bool positiveInteger(const nlohmann::json& value) {
    // Unsigned values are tested first, since is_number_integer accepts them too and a huge one
    // read as s64 would turn negative. Zero, negative numbers and floating-point values such as
    // 3.0 fail.
    if (value.is_number_unsigned()) {
        return value.get<u64>() > 0;
    }
    return value.is_number_integer() && value.get<s64>() > 0;
}

// A script ended by a signal reports the signal number, as its status line has always read.
s32 statusOf(const ChildExit& exit) {
    // A script ended by SIGKILL gives 9, which the callers treat like any other non-zero code.
    return exit.signal != 0 ? exit.signal : exit.code;
}

} // namespace

std::vector<std::string> defaultPythonCandidates() {
    return {"/usr/local/bin/python3", "/usr/bin/python3"};
}

std::optional<std::string> findPython3(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Runs a program and blocks until it has ended. With a log handle both streams go there and the
// returned texts are empty; without one they are collected through pipes. Exit code -1 means that
// the program was not started, and standardError then holds the system's reason.
SubprocessResult runSubprocess(const fs::path& executable,
                               const std::vector<std::string>& arguments,
                               std::optional<int> logHandle) {
    const auto failure = [](int err) { return SubprocessResult{-1, "", std::strerror(err)}; };
    if (logHandle) {
        auto started =
            ChildProcess::spawn({executable, arguments, std::nullopt, std::nullopt, logHandle,
                                 logHandle});
        if (const int* err = std::get_if<int>(&started)) {
            return failure(*err);
        }
        return {statusOf(std::get<std::shared_ptr<ChildProcess>>(started)->reap()), "", ""};
    }

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends out of other programs; a stray copy of a write end would
    // hold the pipe open after the child is gone.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return failure(errno);
    }
    // Each end gets its owner at once, so the early returns below close whatever exists by then.
    Descriptor outRead{outPipe[0]};
    Descriptor outWrite{outPipe[1]};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        return failure(errno);
    }
    Descriptor errRead{errPipe[0]};
    Descriptor errWrite{errPipe[1]};
    // Only the read ends become non-blocking, as readAvailable needs; the child's own writes still
    // wait when a pipe is full.
    for (const int fd : {outRead.get(), errRead.get()}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    auto started = ChildProcess::spawn(
        {executable, arguments, std::nullopt, std::nullopt, outWrite.get(), errWrite.get()});
    // The parent's write ends must be closed before the drain, because a pipe reports no end of
    // file while one is open.
    outWrite.reset();
    errWrite.reset();
    if (const int* err = std::get_if<int>(&started)) {
        return failure(*err);
    }
    const auto child = std::get<std::shared_ptr<ChildProcess>>(started);
    std::string out;
    std::string err;
    drainPipes(*child, outRead.get(), errRead.get(), out, err);
    return {statusOf(child->reap()), decoded(out), decoded(err)};
}

// Returns at the first script that fails, with the error text set. A default result means that the
// launch can go on without patches.
PrepResult runPreparationPipeline(const PreparationInputs& in) {
    const L10n l10n{in.lang};
    const std::string game = in.gameFolder.string();
    const std::string out = in.outDir.string();
    std::error_code ignored;
    fs::create_directories(in.outDir, ignored);
    fs::create_directories(in.userDir, ignored);

    if (!checkImageReady(in.eboot, in.outDir, in.stampFile)) {
        // The log starts afresh only when the image is built; the add-on step below appends, so
        // with a ready image it adds to the existing log.
        Descriptor log{::open(in.prepareLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              0644)};
        const auto& steps = preparationSteps();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const std::string script = steps[i].script;
            in.progress(l10n.statusPreparing(static_cast<int>(i + 1), static_cast<int>(steps.size()),
                                             fs::path{script}.stem().string()));
            std::vector<std::string> arguments{(in.scriptsDir / script).string(), game, "--out",
                                               out};
            arguments.insert(arguments.end(), steps[i].arguments.begin(),
                             steps[i].arguments.end());
            const SubprocessResult result = runSubprocess(in.pythonPath, arguments, handleOf(log));
            if (result.exitCode != 0) {
                log.reset();
                return {l10n.preparationFailed(static_cast<int>(i + 1),
                                               static_cast<int>(steps.size()), script,
                                               result.exitCode, lastErrorLine(in.prepareLog)),
                        {},
                        false};
            }
        }
        // Reached only after every step returned 0, so a failed run writes no stamp. Without a
        // digest none is written either, and the preparation goes on.
        if (const std::optional<std::string> digest = sha256Hex(in.eboot)) {
            writeImageStamp(in.stampFile, *digest, game);
        }
    }

    in.progress(l10n.statusLoadingDlc());
    {
        Descriptor log{::open(in.prepareLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                              0644)};
        if (log.valid()) {
            // The script of the fourth image step again, now with the add-on folder. It runs for a
            // ready image too, so the profile follows the folder given for this Play.
            const SubprocessResult result = runSubprocess(
                in.pythonPath,
                {(in.scriptsDir / "content_profile.py").string(), game, "--out", out, "--sku",
                 "full", "--dlc-dir", in.dlcDir},
                log.get());
            if (result.exitCode != 0) {
                log.reset();
                // This run is not one of the numbered steps, hence 0 of 0.
                return {l10n.preparationFailed(0, 0, "content_profile.py", result.exitCode,
                                               lastErrorLine(in.prepareLog)),
                        {},
                        false};
            }
        }
    }

    const bool customFps = in.fpsLimit != FpsLimit::fps60;
    // At 60 fps without cheats, the native resolution needs no patches and returns here, while
    // 720p goes on to the patch runner.
    if (!customFps && in.cheats.empty() && in.resolution == ResolutionPreset::native) {
        return {};
    }

    in.progress(l10n.statusBuildingPatches());
    const std::string patches = (in.outDir / "patches.bin").string();
    std::vector<std::string> arguments{(in.launcherPyDir / "patch_runner.py").string(),
                                       "--elf",
                                       (in.outDir / "eboot.elf").string(),
                                       "--out",
                                       patches,
                                       "--game",
                                       game,
                                       "--resolution",
                                       std::string{rawValue(in.resolution)}};
    if (customFps) {
        arguments.push_back("--unlimited-fps");
    }
    if (!in.cheats.empty()) {
        std::string joined;
        for (const std::string& cheat : in.cheats) {
            // The comma is added only once something is there, so cheats a and b become "a,b".
            joined += (joined.empty() ? "" : ",") + cheat;
        }
        arguments.push_back("--cheats");
        arguments.push_back(joined);
    }
    // No log handle, because the report is read from standard output and the error text from
    // standard error.
    const SubprocessResult result = runSubprocess(in.pythonPath, arguments, std::nullopt);
    if (result.exitCode != 0) {
        std::string message = trimmedPath(result.standardError);
        if (message.empty()) {
            message = "Patch compilation failed (exit " + std::to_string(result.exitCode) + ")";
        }
        return {std::move(message), {}, false};
    }
    // The last argument turns exceptions off: output that is not JSON gives a discarded value,
    // which fails the object test.
    const nlohmann::json report = nlohmann::json::parse(result.standardOutput, nullptr, false);
    if (!report.is_object()) {
        return {};
    }
    const auto writes = report.find("writes");
    const auto unlimited = report.find("has_unlimited_fps");
    PrepResult prepared;
    // With 0 writes the patch arguments stay empty, and the game is launched without a patch file.
    if (writes != report.end() && positiveInteger(*writes)) {
        prepared.patchArgs = {"--patches", patches};
    }
    // Set when a limit other than 60 was asked for and the report does not confirm it; a missing
    // or non-boolean key counts as not confirmed.
    prepared.fpsFallback =
        customFps && !(unlimited != report.end() && unlimited->is_boolean() && unlimited->get<bool>());
    // The report lists the cheats it wrote; one it does not list was not applied.
    const auto applied = report.find("cheats");
    // If the report has no cheats array, each requested cheat ends up as unavailable.
    for (const std::string& cheat : in.cheats) {
        const bool listed = applied != report.end() && applied->is_array() &&
                            std::find(applied->begin(), applied->end(), cheat) != applied->end();
        if (!listed) {
            prepared.unavailableCheats.push_back(cheat);
        }
    }
    return prepared;
}

} // namespace Launcher
