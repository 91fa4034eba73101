#include "runtime/core/usage.h"

int main(int /*argc*/, char** argv) {
    runtime_print_usage(argv[0]);
    return 1;
}
