#include "runtime/core/pending.h"

#include <atomic>
#include <cstdlib>

#include <sys/mman.h>

namespace {
std::atomic<u64> low_next{0x800000000ULL};
}

extern "C" {

void runtime_memory_reserve() {}

void* runtime_low_map(u64 length, int host_prot) {
    const u64 size = (length + 0xFFFF) & ~u64{0xFFFF};
    const u64 at = low_next.fetch_add(size);
    if (at + size > 0xE00000000ULL) {
        return nullptr;
    }
    void* p = mmap(reinterpret_cast<void*>(at), size, host_prot,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

u32 runtime_thread_tcb_offset() {
    return 0;
}

void runtime_thread_attach_main() {}

void runtime_set_main_tls(void*, u64, u64, u64) {}

void* velmoraport_low_malloc(std::size_t size) {
    return std::malloc(size);
}

void* velmoraport_low_calloc(std::size_t count, std::size_t size) {
    return std::calloc(count, size);
}

void velmoraport_low_free(void* pointer) {
    std::free(pointer);
}
}
