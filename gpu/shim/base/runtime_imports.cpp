/*
 * Looks up the runtime's exports by name with dlsym and keeps the addresses in one table, filled
 * by a library constructor and refilled by Rebind. The copy functions use the thread-local slot
 * found that way to turn a fault in game memory into a false return: they arm it with a jump
 * target, copy, and disarm it again.
 */
#include "gpu/shim/base/runtime_imports.h"

#include <csetjmp>
#include <cstring>

#include <dlfcn.h>

namespace VelmoraRuntime {

namespace {

Imports g_imports{};

template <class T>
void Bind(T& slot, const char* name) {
    slot = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
}

void BindAll() {
    // Filled aside from zero and then copied over, so on a rebind a name that is gone becomes null
    // instead of keeping its old address.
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
        // The offset can be negative: a slot at 0x6ff0 with the thread pointer at 0x7000 gives
        // -16, which FaultRecoverSlot adds to the calling thread's own pointer.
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
    return reinterpret_cast<void**>(static_cast<char*>(__builtin_thread_pointer()) +
                                    g_imports.fault_recover_offset);
}

namespace {

// An aligned word of the game's goes as one access, since other agents change it while the
// caller polls it.
template <typename Word>
void CopyWord(u64 address, void* host, bool store) {
    Word* const guest = reinterpret_cast<Word*>(address);
    Word word;
    if (store) {
        // The host side may be unaligned, hence memcpy; CopyRecovering has already checked the
        // alignment of the guest side.
        std::memcpy(&word, host, sizeof(word));
        __atomic_store(guest, &word, __ATOMIC_RELEASE);
    } else {
        __atomic_load(guest, &word, __ATOMIC_ACQUIRE);
        std::memcpy(host, &word, sizeof(word));
    }
}

bool CopyRecovering(u64 address, void* host, u64 bytes, bool store) {
    if (bytes == 0) {
        return true;
    }
    void** const volatile recover = FaultRecoverSlot();
    sigjmp_buf target;
    if (recover != nullptr) {
        // sigsetjmp answers 0 when arming and nonzero when a fault jumps back here; its 0 argument
        // means the signal mask is neither saved nor restored.
        if (sigsetjmp(target, 0) != 0) {
            *recover = nullptr;
            return false;
        }
        *recover = &target;
    }
    // Eight bytes at 0x1004 miss both tests and go through memcpy, which promises no single
    // access.
    if (bytes == 4 && address % 4 == 0) {
        CopyWord<u32>(address, host, store);
    } else if (bytes == 8 && address % 8 == 0) {
        CopyWord<u64>(address, host, store);
    } else if (store) {
        std::memcpy(reinterpret_cast<void*>(address), host, bytes);
    } else {
        std::memcpy(host, reinterpret_cast<const void*>(address), bytes);
    }
    // The jump target lives in this frame, so the slot must not keep pointing at it after the
    // return.
    if (recover != nullptr) {
        *recover = nullptr;
    }
    return true;
}

} // namespace

bool StoreRecovering(u64 address, const void* source, u64 bytes) {
    return CopyRecovering(address, const_cast<void*>(source), bytes, true);
}

bool LoadRecovering(u64 address, void* out, u64 bytes) {
    return CopyRecovering(address, out, bytes, false);
}

u64 DisabledOptimizations() {
    const u64* mask = g_imports.disabled_optimizations;
    // Read afresh on each call, so a later change of the mask is seen.
    return mask ? __atomic_load_n(mask, __ATOMIC_RELAXED) : 0;
}

} // namespace VelmoraRuntime
