#pragma once

// The runtime's one fatal path: writes the formatted line to standard error, flushes the
// standard streams and ends the process with the status.
[[noreturn]] void runtime_stop(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
