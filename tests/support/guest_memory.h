#pragma once

// Guest memory of the runtime for programs that link the runtime and the GPU library whole:
// the guest range reserved, the runtime's fault handler installed with GPU fault handling on,
// and the GPU library bound to the runtime's exports.

#include <chrono>
#include <mutex>

#include "common/types.h"
#include "gpu/shim/base/runtime_imports.h"
#include "runtime/core/faults.h"
#include "runtime/core/loader.h"
#include "runtime/core/memory.h"

namespace TestSupport {

// Once per process; later calls do nothing.
inline void StartGuestMemory() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime_memory_reserve();
        faults_install();
        loader.gpu_enabled = 1;
        VelmoraRuntime::Rebind();
    });
}

// The clock memory trackers are given.
inline s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace TestSupport
