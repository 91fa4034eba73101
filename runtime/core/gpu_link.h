#pragma once

// The runtime's calls into the GPU library, in one place. Until the library exports its C
// interface these answer as a library that was never asked for a window would.

#include "common/types.h"

struct VelmoraGpuConfig {
    const char* title;
    const char* serial;
    const char* user_dir;
    u32 sdk_version;
    u32 attributes;
    s32 width;
    s32 height;
};

[[noreturn]] void gpu_main_loop();
void gpu_register_kernel();
int gpu_init(const VelmoraGpuConfig* config);
u32 gpu_symbol_count();
const void* gpu_resolve(const char* import);
void gpu_session_end();
u64 gpu_copy_yields();
