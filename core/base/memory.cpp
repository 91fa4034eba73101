/*
 * Connects guest memory, reached through functions the runtime supplies, with the GPU side. Map,
 * unmap and invalidate events travel from the runtime through the hooks to the registered
 * rasterizer. Sparse reads travel the other way: a large one is split over the copy pool, each
 * part walks the runtime's regions, and whatever is unmapped or unreadable arrives as zeros.
 * Backing writes and protection changes are forwarded to the runtime, with a log entry or counters
 * kept beside them. The runtime's memory functions are tested for null before use.
 */
#include "core/base/memory.h"

#include <setjmp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/velmora_stats.h"
#include "gpu/shim/base/copy_pool.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/write_log.h"

namespace VelmoraStats {
// Calls and pages are counted on every Protect; t_protect, in nanoseconds, grows only while
// statistics are enabled.
std::atomic<u64> protect_calls{0};
std::atomic<u64> protect_pages{0};
std::atomic<u64> protect_revoke_calls{0};
std::atomic<u64> protect_revoke_pages{0};
std::atomic<u64> t_protect{0};
} // namespace VelmoraStats

namespace Core {

namespace {

// Copies of 2 MiB or more may be split, into chunks of 512 KiB; the fallback after a failed read
// works in 4 KiB pages.
constexpr u64 kParallelThreshold = 0x200000;
constexpr u64 kChunkSize = 0x80000;
constexpr u64 kHostPage = 0x1000;

// The hooks look the rasterizer up on each call, so a replaced or cleared one takes effect without
// installing them again.
void MapHook(u64 address, u64 size) {
    if (GpuMemoryHooks* rasterizer = MemoryManager::Instance()->GetRasterizer()) {
        rasterizer->RegisterMemory(address, size);
        rasterizer->MapMemory(address, size);
    }
}

void UnmapHook(u64 address, u64 size) {
    if (GpuMemoryHooks* rasterizer = MemoryManager::Instance()->GetRasterizer()) {
        rasterizer->UnmapMemory(address, size);
    }
}

void InvalidateHook(u64 address, u64 size) {
    if (GpuMemoryHooks* rasterizer = MemoryManager::Instance()->GetRasterizer()) {
        rasterizer->InvalidateMemory(address, size, false);
    }
}

// The kernel reads for us: a page it cannot read fails the call instead of faulting.
bool ReadThroughKernel(u64 address, u8* destination, u64 size) {
    iovec local{destination, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // A short count means that part of the range was unreadable. It counts as failure, though some
    // bytes may already have been written to the destination.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// memcpy with the runtime's fault-recovery slot armed. A fault that the GPU's own handlers
// resolve (tracked pages) is retried as usual; any other lands back here.
bool CopyRecovering(void** slot, u64 address, u8* destination, u64 size) {
    // This buffer lives in the current stack frame, so the slot must not point to it once the
    // function returns; the normal path clears the slot after the copy.
    sigjmp_buf recover;
    if (sigsetjmp(recover, 0) != 0) {
        return false; // the runtime cleared the slot before jumping back
    }
    *slot = &recover;
    std::memcpy(destination, reinterpret_cast<const void*>(address), size);
    *slot = nullptr;
    return true;
}

bool CopyPiece(void** slot, u64 address, u8* destination, u64 size) {
    if (slot != nullptr) {
        return CopyRecovering(slot, address, destination, size);
    }
    return ReadThroughKernel(address, destination, size);
}

void CopyWalk(u64 address, u8* destination, u64 size) {
    const auto& runtime = VelmoraRuntime::Get();
    u64 done = 0;
    while (done < size) {
        const u64 at = address + done;
        u64 start = 0;
        u64 end = 0;
        int mapped = 0;
        // The walk needs end to lie beyond at, or it would not advance. With 0x3000 bytes wanted
        // at 0x5000 and a region ending at 0x6000, this step covers 0x1000 and the next query
        // starts at 0x6000. If the region is unknown, the whole remainder is zeroed in one step.
        const bool known = runtime.memory_region != nullptr &&
                           runtime.memory_region(at, &start, &end, &mapped) != 0;
        const u64 length = known ? std::min(end - at, size - done) : size - done;
        if (known && mapped != 0) {
            CopyGuardedPiece(at, destination + done, length);
        } else {
            std::memset(destination + done, 0, length);
        }
        done += length;
    }
}

} // namespace

void CopyGuardedPiece(u64 address, u8* destination, u64 size) {
    void** slot = VelmoraRuntime::FaultRecoverSlot();
    if (CopyPiece(slot, address, destination, size)) {
        return;
    }
    // Something in the piece cannot be read: page by page, zeros where a page fails.
    u64 done = 0;
    while (done < size) {
        const u64 at = address + done;
        // The first step stops at a page boundary, so one bad page costs only its own bytes. For
        // 0x1100 bytes at 0x1F80 the steps are 0x80, 0x1000 and 0x80.
        const u64 length = std::min(kHostPage - (at % kHostPage), size - done);
        if (!CopyPiece(slot, at, destination + done, length)) {
            std::memset(destination + done, 0, length);
        }
        done += length;
    }
}

MemoryManager* MemoryManager::Instance() {
    static MemoryManager instance;
    return &instance;
}

void MemoryManager::SetRasterizer(GpuMemoryHooks* rasterizer_) {
    // Stored before the hooks are installed, so an event arriving at once already finds the
    // rasterizer.
    rasterizer = rasterizer_;
    if (const auto set_hooks = VelmoraRuntime::Get().memory_set_gpu_hooks) {
        set_hooks(MapHook, UnmapHook, InvalidateHook);
    }
}

void MemoryManager::InvalidateMemory(u64 address, u64 size) {
    if (rasterizer != nullptr) {
        rasterizer->InvalidateMemory(address, size, false);
    }
}

// Ranges added by the host are searched before the runtime is asked. For a range at 0x10000 of
// size 0x4000, a request for 0x2000 bytes at 0x13000 is cut to 0x1000. Without a runtime clamp
// function, an address outside these ranges yields 0.
u64 MemoryManager::ClampRangeSize(u64 address, u64 size) {
    const u32 count = host_range_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i) {
        const HostRange& range = host_ranges[i];
        if (address >= range.address && address - range.address < range.size) {
            return std::min(size, range.size - (address - range.address));
        }
    }
    const auto clamp = VelmoraRuntime::Get().memory_clamp;
    return clamp ? clamp(address, size) : 0;
}

bool MemoryManager::InHostReadableRange(u64 address, u64 size) const {
    const u32 count = host_range_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i) {
        const HostRange& range = host_ranges[i];
        // True for any overlap, not only full containment. The unsigned differences wrap to huge
        // values when negative, so no end address is computed that could overflow. A query of
        // 0x2000 bytes at 0xF000 meets a range at 0x10000 through the second test, as 0x1000 <
        // 0x2000.
        if (size != 0 &&
            (address - range.address < range.size || range.address - address < size)) {
            return true;
        }
    }
    return false;
}

void MemoryManager::AddHostReadableRange(u64 address, u64 size) {
    static std::mutex mutex;
    std::scoped_lock lock{mutex};
    const u32 count = host_range_count.load(std::memory_order_relaxed);
    ASSERT_MSG(count < MaxHostRanges, "Too many host ranges");
    host_ranges[count] = {address, size};
    // Readers take no lock. The entry is filled in before this release store, so a reader that
    // acquires the new count also sees the complete entry; the mutex only keeps adders apart.
    host_range_count.store(count + 1, std::memory_order_release);
}

void MemoryManager::CopySparseMemory(u64 guest_address, u8* destination, u64 size) {
    if (size == 0) {
        return;
    }
    if (size >= kParallelThreshold && VelmoraCopy::Enabled()) {
        // Rounded up so the tail gets its own chunk: 0x210000 bytes make 5 chunks, the last
        // starting at 0x200000 with 0x10000 bytes. The body captures locals by reference, so
        // ParallelFor must not return before every chunk is done.
        const u64 chunks = (size + kChunkSize - 1) / kChunkSize;
        VelmoraCopy::ParallelFor(chunks, [&](u64 i) {
            const u64 offset = i * kChunkSize;
            CopyWalk(guest_address + offset, destination + offset,
                     std::min(size, offset + kChunkSize) - offset);
        });
        return;
    }
    CopyWalk(guest_address, destination, size);
}

bool MemoryManager::TryWriteBacking(void* guest_address, const void* source, u64 size) {
    const u64 address = reinterpret_cast<u64>(guest_address);
    // Logged before the write is attempted, so the log also holds writes that then fail.
    VelmoraWriteLog::Note(address, source, size, VelmoraWriteLog::Source::Backing);
    const auto write = VelmoraRuntime::Get().memory_write_backing;
    const bool ok = write != nullptr && write(address, source, size);
    // The rasterizer hears only of successful writes larger than 8 bytes.
    if (ok && rasterizer != nullptr && size > 8) {
        rasterizer->NoteBackingWrite(address, size);
    }
    return ok;
}

void AddressSpace::Protect(u64 address, u64 size, MemoryPermission permission) {
    const auto begin = std::chrono::steady_clock::now();
    // A partial page counts as a whole one: 4097 bytes give 2.
    const u64 pages = (size + 4095) / 4096;
    ++VelmoraStats::protect_calls;
    VelmoraStats::protect_pages += pages;
    const u32 bits = static_cast<u32>(permission);
    // A permission without bit 2 is counted as a revoke; the same bit becomes the last argument of
    // the runtime call below.
    if ((bits & 2) == 0) {
        ++VelmoraStats::protect_revoke_calls;
        VelmoraStats::protect_revoke_pages += pages;
    }
    if (const auto protect = VelmoraRuntime::Get().memory_gpu_protect) {
        protect(address, size, (bits & 1) != 0, (bits & 2) != 0);
    }
    if (VelmoraStats::enabled) {
        VelmoraStats::t_protect += static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 begin)
                .count());
    }
}

// Returns one fixed range, from 64 GiB up to but excluding 1008 GiB, without asking the runtime
// what is already mapped there.
boost::icl::interval_set<u64> AddressSpace::GetUsableRegions() const {
    boost::icl::interval_set<u64> regions;
    regions.insert(boost::icl::interval<u64>::right_open(0x1000000000ull, 0xFC00000000ull));
    return regions;
}

} // namespace Core
