#pragma once

#include <array>
#include <atomic>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"
#include "core/base/gpu_memory_hooks.h"

namespace VelmoraStats {
// Page-protection changes asked for by GPU tracking; t_protect only while statistics are on.
extern std::atomic<u64> protect_calls;
extern std::atomic<u64> protect_pages;
extern std::atomic<u64> protect_revoke_calls;
extern std::atomic<u64> protect_revoke_pages;
extern std::atomic<u64> t_protect;
} // namespace VelmoraStats

namespace Core {

enum class MemoryPermission : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

// The GPU library's side of guest memory, which belongs to the runtime program.
class MemoryManager {
public:
    static MemoryManager* Instance();

    // Called once by the rasterizer; registers the map, unmap and invalidate notices.
    void SetRasterizer(GpuMemoryHooks* rasterizer);
    void InvalidateMemory(u64 address, u64 size);
    // The part of the range that is mapped without a gap.
    u64 ClampRangeSize(u64 address, u64 size);
    // A read-only range of the library's own that ClampRangeSize answers for, as the runtime
    // does for guest memory. At most MaxHostRanges; never removed.
    void AddHostReadableRange(u64 address, u64 size);
    static constexpr u32 MaxHostRanges = 4;
    // Whether the range meets one of those ranges.
    bool InHostReadableRange(u64 address, u64 size) const;
    // Copies a guest range; holes and pages that cannot be read arrive as zeros.
    void CopySparseMemory(u64 guest_address, u8* destination, u64 size);
    // Writes into the guest's backing store; false when part of the range is not mapped.
    bool TryWriteBacking(void* guest_address, const void* source, u64 size);

    GpuMemoryHooks* GetRasterizer() const {
        return rasterizer;
    }

private:
    struct HostRange {
        u64 address;
        u64 size;
    };

    GpuMemoryHooks* rasterizer = nullptr;
    std::array<HostRange, MaxHostRanges> host_ranges{};
    std::atomic<u32> host_range_count{0}; // published after the range is stored
};

class AddressSpace {
public:
    void Protect(u64 address, u64 size, MemoryPermission permission);
    // The guest range the GPU library may track.
    boost::icl::interval_set<u64> GetUsableRegions() const;
};

// Copies one readable-looking piece of guest memory; a page that faults reads as zeros.
// Exposed for tests.
void CopyGuardedPiece(u64 guest_address, u8* destination, u64 size);

} // namespace Core
