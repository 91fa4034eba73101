/*
 * Backs the runtime's memory query with one address range in two globals, which construction and
 * SetMappedBytes set and destruction clears, so the lifetimes of two instances must not overlap.
 */
#include "fake_guest_memory.h"

#include <algorithm>
#include <cstdlib>

#include "gpu/shim/base/runtime_imports.h"

namespace {
u64 g_run_start = 0;
u64 g_run_end = 0;
} // namespace

// An address 0x1000 into a run of 0x2000 bytes, asked for 0x4000, yields 0x1000.
extern "C" __attribute__((visibility("default"))) uint64_t runtime_memory_clamp(uint64_t address,
                                                                                 uint64_t length) {
    if (address < g_run_start || address >= g_run_end) {
        return 0;
    }
    return std::min<u64>(length, g_run_end - address);
}

namespace ShaderTest {

void FakeGuestMemory::Free::operator()(u32* p) const {
    std::free(p);
}

// The size is rounded up to whole pages because aligned_alloc expects a multiple of the alignment.
FakeGuestMemory::FakeGuestMemory(u64 size_bytes)
    : words(static_cast<u32*>(std::aligned_alloc(4096, (size_bytes + 4095) & ~u64{4095}))) {
    std::memset(words.get(), 0, size_bytes);
    SetMappedBytes(size_bytes);
    VelmoraRuntime::Rebind();
}

FakeGuestMemory::~FakeGuestMemory() {
    g_run_start = g_run_end = 0;
}

void FakeGuestMemory::SetMappedBytes(u64 bytes) {
    g_run_start = Address();
    g_run_end = Address() + bytes;
}

} // namespace ShaderTest
