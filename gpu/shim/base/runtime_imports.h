#pragma once

#include "common/types.h"
#include "gpu/shim/velmoraportgpu.h"

namespace VelmoraRuntime {

// The runtime program's exports, looked up in the main program when the library loads. A
// name the main program does not export stays null, and callers work without it.
struct Imports {
    decltype(&runtime_memory_set_gpu_hooks) memory_set_gpu_hooks;
    decltype(&runtime_memory_region) memory_region;
    decltype(&runtime_memory_clamp) memory_clamp;
    decltype(&runtime_memory_write_backing) memory_write_backing;
    decltype(&runtime_memory_gpu_protect) memory_gpu_protect;
    decltype(&runtime_memory_writable) memory_writable;
    decltype(&runtime_memory_cpu_writable) memory_cpu_writable;
    decltype(&runtime_process_time_us) process_time_us;
    decltype(&runtime_process_time_counter) process_time_counter;
    decltype(&runtime_read_tsc) read_tsc;
    decltype(&runtime_tsc_frequency) tsc_frequency;
    decltype(&runtime_file_translate) file_translate;
    decltype(&runtime_errno) errno_address;
    decltype(&runtime_thread_attach_host) thread_attach_host;
    decltype(&runtime_report) report;
    decltype(&runtime_audio_marker) audio_marker;
    // runtime_fault_recover is thread-local data of the executable: its offset from the thread
    // pointer is the same in every thread, so the offset is what gets bound.
    bool fault_recover_bound;
    intptr_t fault_recover_offset;
    const u64* disabled_optimizations;
};

// Bound once, before anything else in the library runs; never changes afterwards.
const Imports& Get();

// Looks the names up again (tests that export the symbols after load use it).
void Rebind();

// The calling thread's fault-recovery slot, or null when the runtime does not export one.
void** FaultRecoverSlot();

// Copies `bytes` between host memory and the game's memory at `address` with the calling thread's
// fault-recovery slot armed, an aligned word of 4 or 8 bytes as one access: false when the game's
// memory went away since it was checked (a fault the GPU library's own handler does not take),
// and then not every byte was copied.
bool StoreRecovering(u64 address, const void* source, u64 bytes);
bool LoadRecovering(u64 address, void* out, u64 bytes);

// The disabled-optimisations mask, 0 without a runtime.
u64 DisabledOptimizations();

} // namespace VelmoraRuntime
