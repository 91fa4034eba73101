/*
 * Serves the console's clock, sleep, errno and pointer-check calls from the host runtime. Each
 * clock or errno call fetches its function pointer from VelmoraRuntime anew and falls back to a
 * fixed answer while that pointer is null, so the calls also work without those hooks.
 */
#include "core/libraries/kernel/kernel_utils.h"

#include <chrono>
#include <thread>

#include "common/guest_range.h"
#include "core/libraries/guest_memory.h"
#include "gpu/shim/base/runtime_imports.h"

namespace Libraries::Kernel {

bool GuestReadable(const void* pointer, u64 size) {
    return pointer != nullptr && GuestCpuReadable(reinterpret_cast<u64>(pointer), size);
}

bool GuestWritable(void* pointer, u64 size) {
    return pointer != nullptr && GuestCpuWritable(reinterpret_cast<u64>(pointer), size);
}

s64 GuestStringLength(const char* text, u64 max) {
    return Common::GuestStringLength(text, max, VelmoraRuntime::Get().memory_region);
}

u64 sceKernelGetTscFrequency() {
    const auto f = VelmoraRuntime::Get().tsc_frequency;
    // The fallback of 1000000000 ticks per second makes one tick a nanosecond; callers that divide
    // by the frequency never meet a zero from this branch.
    return f ? f() : 1000000000;
}

u64 sceKernelReadTsc() {
    const auto f = VelmoraRuntime::Get().read_tsc;
    return f ? f() : 0;
}

u64 sceKernelGetProcessTime() {
    const auto f = VelmoraRuntime::Get().process_time_us;
    return f ? f() : 0;
}

u64 sceKernelGetProcessTimeCounter() {
    const auto f = VelmoraRuntime::Get().process_time_counter;
    return f ? f() : 0;
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    return 1000000000;
}

bool sceKernelIsNeoMode() {
    return false;
}

s32 sceKernelGetCompiledSdkVersion(s32* out) {
    if (out == nullptr) {
        return KernelError(GuestErrno::Invalid);
    }
    *out = g_sdk_version;
    return 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    if (microseconds != 0) {
        // Zero returns at once, without giving up the time slice.
        std::this_thread::sleep_for(std::chrono::microseconds{microseconds});
    }
    return 0;
}

int* __Error() {
    if (const auto f = VelmoraRuntime::Get().errno_address) {
        return f();
    }
    // One int per thread, so that without the hook an errno value stored by one thread is not seen
    // by another.
    static thread_local int fallback = 0;
    return &fallback;
}

} // namespace Libraries::Kernel
