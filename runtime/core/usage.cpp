/*
 * Writes the one-line summary of the accepted command-line options to standard error, with the
 * caller's program name filled in, and leaves exiting to the caller.
 */
#include "runtime/core/usage.h"

#include <cstdio>

void runtime_print_usage(const char* argv0) {
    std::fprintf(stderr,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
                 "[--content-profile file] [--app0 dir] [--user dir] [--dlc-dir dir] "
                 "[--patches file] [--isa-rewrite file] [--pause-menu R_UI.WAD] "
                 "[--mount guest=host]... [--timeout seconds] | --vulkan-only | --cpu-features "
                 "| --gamepad | --displays\n",
                 argv0);
}
