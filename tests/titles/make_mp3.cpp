// Writes the test MP3 stream (an Info frame with its LAME extension, then LAME's frames) of the
// given number of samples per channel: make_mp3 out.mp3 samples
#include <cstdio>
#include <cstdlib>

#include "tests/support/mp3_stream.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_mp3 out.mp3 samples\n");
        return 1;
    }
    const auto bytes = TestSupport::make_mp3_stream(static_cast<unsigned>(std::atoi(argv[2]))).bytes();
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
