#pragma once

// Media fixtures made by the ffmpeg command-line tools at test time. Tests that need them skip
// with a message where the tools are not installed.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace TestSupport {

inline bool ToolOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

inline bool HaveFfmpegTools() {
    static const bool found = ToolOnPath("ffmpeg") && ToolOnPath("ffprobe");
    return found;
}

// Runs a command line through the shell; its standard output, and its exit status in `status`.
inline std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// `ffmpeg -v error -nostdin -y <arguments>`: true when it succeeded.
inline bool Ffmpeg(const std::string& arguments) {
    int status = 0;
    RunCommand("ffmpeg -v error -nostdin -y " + arguments + " 2>&1", &status);
    return status == 0;
}

// What ffmpeg decodes from a file, as raw bytes of the given sample format ("s16le", ...).
inline std::vector<unsigned char> FfmpegDecode(const std::string& path, const std::string& format) {
    int status = 0;
    const std::string out =
        RunCommand("ffmpeg -v error -nostdin -i '" + path + "' -f " + format + " -", &status);
    if (status != 0) {
        return {};
    }
    return {out.begin(), out.end()};
}

// `ffprobe -v error <arguments>`: its standard output, empty when it failed.
inline std::string Ffprobe(const std::string& arguments) {
    int status = 0;
    std::string out = RunCommand("ffprobe -v error " + arguments, &status);
    return status == 0 ? out : std::string{};
}

// One field of every entry of a section ffprobe lists ("packet" with "pos", "frame" with
// "best_effort_timestamp_time", ...), in file order; `select` picks the streams ("v", "a").
inline std::vector<std::string> FfprobeField(const std::string& path, const std::string& select,
                                             const std::string& section, const std::string& field) {
    std::istringstream lines{Ffprobe("-select_streams " + select + " -show_entries " + section + "=" +
                                     field + " -of compact=p=0:nk=1 '" + path + "'")};
    std::vector<std::string> values;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            values.push_back(line.substr(0, line.find('|')));
        }
    }
    return values;
}

} // namespace TestSupport

#define SKIP_WITHOUT_FFMPEG_TOOLS()                                                                \
    do {                                                                                           \
        if (!TestSupport::HaveFfmpegTools()) {                                                     \
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed: media fixtures cannot be made"; \
        }                                                                                          \
    } while (false)
