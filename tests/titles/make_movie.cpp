// Writes the movie title's movie: 10 lossless H.264 pictures of 64x48 at 25 per second, no sound:
// make_movie out.mp4
#include <cstdio>
#include <exception>

#include "tests/support/test_movie.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_movie out.mp4\n");
        return 1;
    }
    TestSupport::MovieSpec spec;
    spec.audio = false;
    spec.lossless = true;
    try {
        TestSupport::WriteTestMovie(argv[1], spec);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
