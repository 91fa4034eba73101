#include "runtime/core/gpu_link.h"

#include <unistd.h>

void gpu_main_loop() {
    // Without a window request the main thread waits until the process ends.
    for (;;) {
        pause();
    }
}

void gpu_register_kernel() {}

int gpu_init(const VelmoraGpuConfig*) {
    return -1;
}

u32 gpu_symbol_count() {
    return 0;
}

const void* gpu_resolve(const char*) {
    return nullptr;
}

void gpu_session_end() {}

u64 gpu_copy_yields() {
    return 0;
}
