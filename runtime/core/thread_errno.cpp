/*
 * Gives each host thread its own guest errno, zero until something writes it.
 */
#include "runtime/core/thread.h"

namespace {
thread_local int guest_errno = 0;
}

extern "C" int* runtime_errno() {
    return &guest_errno;
}
