/*
 * Finds the runtime's exports by name with dlsym and keeps their addresses in one table, which is
 * read through Get. A load-time constructor fills the table and Rebind fills it again. A name that
 * is not found leaves a null pointer, so an entry has to be tested before use. The thread-local
 * recovery slot is held as an offset and turned into an address for the thread that asks.
 */
#include "gpu/shim/base/runtime_imports.h"

#include <dlfcn.h>

namespace VelmoraRuntime {

namespace {

// Zero-initialised statically, so no later initialiser can wipe what the load-time constructor has
// bound.
Imports g_imports{};

template <class T>
void Bind(T& slot, const char* name) {
    slot = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
}

void BindAll() {
    // Starting from zeros also clears fault_recover_bound when a new lookup no longer finds the
    // slot.
    Imports imports{};
    Bind(imports.memory_set_gpu_hooks, "runtime_memory_set_gpu_hooks");
    Bind(imports.memory_region, "runtime_memory_region");
    Bind(imports.memory_clamp, "runtime_memory_clamp");
    Bind(imports.memory_write_backing, "runtime_memory_write_backing");
    Bind(imports.memory_gpu_protect, "runtime_memory_gpu_protect");
    Bind(imports.memory_writable, "runtime_memory_writable");
    Bind(imports.memory_cpu_writable, "runtime_memory_cpu_writable");
    Bind(imports.process_time_us, "runtime_process_time_us");
    Bind(imports.process_time_counter, "runtime_process_time_counter");
    Bind(imports.read_tsc, "runtime_read_tsc");
    Bind(imports.tsc_frequency, "runtime_tsc_frequency");
    Bind(imports.file_translate, "runtime_file_translate");
    Bind(imports.errno_address, "runtime_errno");
    Bind(imports.thread_attach_host, "runtime_thread_attach_host");
    Bind(imports.report, "runtime_report");
    Bind(imports.audio_marker, "runtime_audio_marker");
    // For a TLS symbol dlsym answers the loading thread's instance.
    if (void* slot = dlsym(RTLD_DEFAULT, "runtime_fault_recover")) {
        imports.fault_recover_bound = true;
        imports.fault_recover_offset = reinterpret_cast<intptr_t>(slot) -
                                       reinterpret_cast<intptr_t>(__builtin_thread_pointer());
    }
    Bind(imports.disabled_optimizations, "runtime_disabled_optimizations");
    g_imports = imports;
}

// Runs when the library is loaded, before the runtime calls any export.
[[gnu::constructor]] void BindAtLoad() {
    BindAll();
}

} // namespace

const Imports& Get() {
    return g_imports;
}

void Rebind() {
    BindAll();
}

void** FaultRecoverSlot() {
    if (!g_imports.fault_recover_bound) {
        return nullptr;
    }
    // A slot that lay 64 bytes below the loading thread's pointer has offset -64, and is found 64
    // bytes below the pointer of the calling thread.
    return reinterpret_cast<void**>(static_cast<char*>(__builtin_thread_pointer()) +
                                    g_imports.fault_recover_offset);
}

u64 DisabledOptimizations() {
    const u64* mask = g_imports.disabled_optimizations;
    return mask ? __atomic_load_n(mask, __ATOMIC_RELAXED) : 0;
}

} // namespace VelmoraRuntime
