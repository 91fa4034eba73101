/*
 * Runs the SPIRV-Tools command line programs on a module held in memory. Each call writes the
 * words to a temporary file, starts the tool through a shell, collects its output and removes the
 * file when the call returns.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "support/spirv_validate.h"

namespace Shader::Backend::SPIRV::TestSupport {

namespace {

struct TempModule {
    std::string path;

    explicit TempModule(std::span<const u32> words) {
        char name[] = "/tmp/velmora_spirv_XXXXXX";
        const int fd = mkstemp(name);
        // The path stays empty if no file could be created; Validate tests for that, and the
        // destructor then has nothing to remove.
        if (fd >= 0) {
            path = name;
            const auto* bytes = reinterpret_cast<const char*>(words.data());
            size_t left = words.size_bytes();
            while (left > 0) {
                // A write may take fewer bytes than asked, so the loop goes on from where it
                // stopped.
                const ssize_t n = write(fd, bytes, left);
                if (n <= 0) {
                    break;
                }
                bytes += n;
                left -= static_cast<size_t>(n);
            }
            close(fd);
        }
    }
    ~TempModule() {
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
};

std::string RunTool(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return "could not run: " + command;
    }
    char buffer[4096];
    size_t n;
    // Reads until the tool closes its end, so output longer than the buffer is kept whole.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    *status = pclose(pipe);
    return output;
}

} // Anonymous namespace

std::string Validate(std::span<const u32> words) {
    const TempModule file{words};
    if (file.path.empty()) {
        return "could not write a temporary module";
    }
    int status = 0;
    std::string output =
        RunTool("spirv-val --target-env vulkan1.3 " + file.path + " 2>&1", &status);
    // This is the wait status from pclose, which is zero just when the command exited normally
    // with code 0; a missing spirv-val therefore counts as a failure too.
    if (status == 0) {
        return {};
    }
    return output.empty() ? std::string("spirv-val failed") : output;
}

std::string Disassemble(std::span<const u32> words) {
    const TempModule file{words};
    int status = 0;
    return RunTool("spirv-dis " + file.path + " 2>&1", &status);
}

} // namespace Shader::Backend::SPIRV::TestSupport
