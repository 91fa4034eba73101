/*
 * Ends the process through _exit, which flushes no stdio buffers, hence the explicit fflush first.
 */
#include "runtime/core/stop.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

void runtime_stop(int status, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(nullptr);
    _exit(status);
}
