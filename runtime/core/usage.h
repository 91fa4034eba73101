#pragma once

// Prints the command-line usage line to standard error.
void runtime_print_usage(const char* argv0);
