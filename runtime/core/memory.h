#pragma once

#include <atomic>
#include <cstddef>

#include "common/types.h"
#include "runtime/core/low_heap.h"

// Guest address map (host addresses are the guest's addresses).
namespace memory {
constexpr u64 kLowWindowStart = 0x800000000ull;
constexpr u64 kLowWindowEnd = 0xE00000000ull;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// AddressSanitizer's shadow gap covers the usual range, and it lies outside ThreadSanitizer's
// application memory: their test programs get one below 2 GiB.
constexpr u64 kGuestStart = 0x10000000ull;
constexpr u64 kGuestEnd = 0x60000000ull;
#else
constexpr u64 kGuestStart = 0x7000000000ull;
constexpr u64 kGuestEnd = 0xFC00000000ull;
#endif
constexpr u64 kGranule = 0x4000;
constexpr u64 kFlexibleSize = 64ull << 20;
constexpr u64 kDefaultPoolSize = 0xC4000000ull;
constexpr u32 kMaxAllocations = 4096;

// Console kernel codes of this family.
constexpr s32 kErrInvalid = static_cast<s32>(0x80020016);
constexpr s32 kErrNoMemory = static_cast<s32>(0x8002000C);
constexpr s32 kErrAgain = static_cast<s32>(0x80020023);
constexpr s32 kErrNotFound = static_cast<s32>(0x8002000D);

// Guest protection bits and mapping flags.
constexpr u32 kProtCpuRead = 0x01;
constexpr u32 kProtCpuWrite = 0x02;
constexpr u32 kProtCpuExec = 0x04;
constexpr u32 kProtGpuRead = 0x10;
constexpr u32 kProtGpuWrite = 0x20;
constexpr u32 kProtValid = 0x37;
constexpr int kMapFixed = 0x10;
constexpr int kMapNoOverwrite = 0x80;

enum VmaKind : u32 { kVmaReserved = 1, kVmaDirect = 2, kVmaFlexible = 3 };

struct VmaEntry {
    u64 start;
    u64 end; // exclusive
    u32 kind;
    u32 protection;
    u32 memory_type;
    u32 zero;
    u64 backing_offset;
};

// 72-byte record of sceKernelVirtualQuery.
struct VirtualQueryInfo {
    u64 start;
    u64 end;
    u64 offset;
    s32 protection;
    s32 memory_type;
    u32 flags;
    char name[32];
    u32 pad;
};
static_assert(sizeof(VirtualQueryInfo) == 72);

// 32-byte entry of sceKernelBatchMap.
struct BatchMapEntry {
    u64 address;
    u64 offset;
    u64 length;
    u8 protection;
    s8 memory_type;
    u16 unused;
    s32 operation;
};
static_assert(sizeof(BatchMapEntry) == 32);

// The pool size chosen for a VELMORA_DMEM_MB value (null: unset).
u64 pool_size_for(const char* value);
u64 pool_size();

// Guest entry points.
u64 direct_size();
s32 direct_allocate(s64 search_start, s64 search_end, u64 length, u64 alignment, s32 type, s64* out);
s32 direct_map(u64* address, u64 length, s32 protection, s32 flags, s64 offset, u64 alignment);
s32 direct_map_named(u64* address, u64 length, s32 protection, s32 flags, s64 offset, u64 alignment,
                     const char* name);
s32 direct_release(s64 start, u64 length);
s32 direct_unmap(u64 address, u64 length);
s32 map_flexible(u64* address, u64 length, s32 protection, s32 flags);
s32 map_flexible_named(u64* address, u64 length, s32 protection, s32 flags, const char* name);
s32 release_flexible(u64 address, u64 length);
s32 reserve_range(u64* address, u64 length, s32 flags, u64 alignment);
s32 kernel_mprotect(u64 address, u64 length, s32 protection);
s32 query_protection(u64 address, u64* start, u64* end, u32* protection);
s32 virtual_query(u64 address, s32 flags, VirtualQueryInfo* info, u64 info_size);
s32 direct_memory_type(s64 offset, s32* type, s64* start, s64* end);
s32 batch_map(BatchMapEntry* entries, s32 count, s32* done);
s32 batch_map2(BatchMapEntry* entries, s32 count, s32* done, s32 flags);
void* posix_mmap(void* address, u64 length, s32 protection, s32 flags, s32 fd, s64 offset);
s32 posix_msync(void* address, u64 length, s32 flags);

// A copy of the mapping table, taken under the read lock (for tests and reports).
std::size_t snapshot(VmaEntry* out, std::size_t capacity);

// The table's answer for a pointer a call reads or writes through (runtime_memory_region's form):
// mapped when the row's protection lets the host read, or write, its pages.
int readable_region(u64 address, u64* start, u64* end, int* mapped);
int writable_region(u64 address, u64* start, u64* end, int* mapped);

// The last region those two vouched for on the calling thread, [0] for reading and [1] for
// writing, with the stamps of the table and of the image's protections it was taken under: while
// both are current the region's answer holds, and a check inside it asks nothing (a game locks
// the same mutex in its data again and again).
struct VouchedRegion {
    u64 start;
    u64 end; // 0: none
    u64 table;
    u64 image;
};
// Odd while the table changes; moves on with every change.
extern std::atomic<u64> table_generation;
} // namespace memory

extern __thread memory::VouchedRegion vouched_regions[2] __attribute__((tls_model("initial-exec")));

using GpuHook = void (*)(u64 address, u64 size);

extern "C" {
// Reserves the guest virtual range; once per process. Failure ends the process (status 21).
void runtime_memory_reserve();
void* runtime_memory_resolve(const char* import);
// A fixed low mapping in 0x800000000..0xE00000000, or null when the window is used up.
void* runtime_low_map(u64 length, int host_protection);
void runtime_memory_report();

// The GPU library's view of guest memory.
void runtime_memory_set_gpu_hooks(GpuHook map, GpuHook unmap, GpuHook invalidate);
// mapped: a mapping the game gave some right; a page it protected to none is not mapped.
int runtime_memory_region(u64 address, u64* start, u64* end, int* mapped);
u64 runtime_memory_clamp(u64 address, u64 length);
bool runtime_memory_write_backing(u64 address, const void* source, u64 length);
void runtime_memory_gpu_protect(u64 address, u64 length, int read, int write);
bool runtime_memory_is_mapped(u64 address, u64 length);
// 1 when a GPU write may change every byte of [address, address + length), 0 when the runtime
// holds some byte of it that may not be written (a mapping without the GPU write right, a reserved
// range or a gap of the guest range, a page of the game's image or import pages that is not
// writable), -1 when none of the range is the runtime's.
int runtime_memory_writable(u64 address, u64 length);
// The same for a write of the game's own code: the CPU write right.
int runtime_memory_cpu_writable(u64 address, u64 length);

// Each set bit switches one fast path off; written only by the toggle-file watcher.
extern u64 runtime_disabled_optimizations;
}
