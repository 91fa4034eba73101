/*
 * Passes the process arguments to runtime_main and returns its status.
 */
#include "runtime/core/startup.h"

int main(int argc, char** argv) {
    return runtime_main(argc, argv);
}
