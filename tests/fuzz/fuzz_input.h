#pragma once

// The readers under test take a path: each input is handed to them as a memory-backed regular
// file, rewritten in place for every run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

class InputFile {
public:
    InputFile() : fd_(memfd_create("fuzz_input", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
    // The path of a file that now holds exactly these bytes.
    const char* Hold(const std::uint8_t* data, std::size_t size) {
        if (ftruncate(fd_, 0) != 0 ||
            (size != 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
            std::abort();
        }
        return path_.c_str();
    }

private:
    int fd_;
    std::string path_;
};

// A loader failure: the runtime would end the process, the fuzz target goes on to the next input.
struct Refused {
    const char* message;
};

} // namespace fuzz
