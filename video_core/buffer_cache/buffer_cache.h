#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "gpu/shim/base/copy_pool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace AmdGpu {
class Corvane;
}

namespace Core {
class MemoryManager;
}

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan

namespace VideoCore {

class FaultManager;
class PageManager;
class TextureCache;

struct Interval {
    u64 first;
    u64 end; // exclusive
};

// Resident guest pages [first, end) held by memory at memory_offset bytes.
struct ArenaBacking {
    u64 first;
    u64 end;
    vk::DeviceMemory memory;
    u64 memory_offset;
};

// Disjoint intervals sorted by first. Adding one overwrites what it overlaps and merges
// neighbours that continue each other; unit is the bytes per step of a backing's memory offset.
template <typename T>
class IntervalList {
public:
    explicit IntervalList(u64 unit_ = 1) : unit{unit_} {}

    void Add(const T& item);
    // Index of the first element whose end is above value.
    std::size_t FirstEndingAbove(u64 value) const;

    const std::vector<T>& Items() const {
        return items;
    }
    bool Empty() const {
        return items.empty();
    }

private:
    u64 unit;
    std::vector<T> items;
};

// Arena size by device: sparse arenas as large as two fit the device's buffer limit (1 GiB at
// least, 4 GiB at most), else 32 MiB.
u64 ArenaShift(bool sparse, u64 max_buffer_size);
// Residency page: a power-of-two alignment above 16 KiB, else 16 KiB.
u32 ResidencyPageSize(u64 alignment);
// The smallest power of two from 16 KiB whose device-address page table of the whole guest
// address space fits max_storage_range.
u32 DirectAccessPageSize(u64 max_storage_range);
// VELMORA_FAULT_WINDOW in bytes (value null when unset).
u64 FaultWindowFrom(const char* value);
// The range a readback of [address, address + size) covers in a buffer at [cpu, cpu + size).
Interval ReadbackWindow(u64 buffer_cpu, u64 buffer_size, VAddr address, u64 size);
// Ends (exclusive copy indices) of the copy-pool batches of a large upload.
boost::container::small_vector<std::size_t, 8>
UploadBatchEnds(std::span<const vk::BufferCopy> copies);
// Pages of [first, end) that no backing holds, and their count.
u64 MissingPages(const IntervalList<ArenaBacking>& backings, u64 first, u64 end,
                 IntervalList<Interval>& missing);

// Guest memory served as Vulkan buffers: every guest range is an offset into the arena buffer
// that covers it, kept coherent with CPU and GPU writes. Used by the GPU-side threads only,
// except for InvalidateMemory and ReadMemory.
class BufferCache {
public:
    using Backing = ArenaBacking;

    struct ArenaBinds {
        Buffer* buffer;
        boost::container::small_vector<vk::SparseMemoryBind, 32> binds;
    };

    // What the process settings decide; tests give their own.
    struct Config {
        TrackerConfig tracker;
        i64 readbacks_mode;
        u64 fault_window;
        bool direct_memory_access;
        bool stats;
    };
    static Config DefaultConfig();

    static constexpr u64 StreamThreshold = 0x4000;
    static constexpr u64 ReadbackWindowSize = 0x80000;

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Corvane* corvane, TextureCache& texture_cache,
                PageManager& page_manager, Config config = DefaultConfig());
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // Arenas and residency.
    Buffer* GetArena(u64 first_page, u64 last_page);
    void EnsureResident(Buffer* buffer, u64 first_page, u64 last_page);
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);

    // Lookup and upload. A null buffer: the range cannot be served (logged); skip the use.
    std::pair<Buffer*, u64> ObtainBuffer(VAddr address, u32 size, bool is_written,
                                         bool is_texel_buffer = false);
    std::pair<Buffer*, u64> ObtainBufferForImage(VAddr address, u32 size);
    bool IsRegionGpuModified(VAddr address, u64 size);
    bool IsRegionCpuModified(VAddr address, u64 size);
    void SynchronizeDmaBuffers();

    // Readback and invalidation.
    void InvalidateMemory(VAddr address, u64 size, bool on_gpu_thread);
    void ExtendWriteFault(VAddr address);
    // InvalidateMemory of the 8 bytes at address, then ExtendWriteFault, lifting the watch of
    // both in one protection change unless a readback comes between.
    void OnWriteFault(VAddr address, bool on_gpu_thread);
    void ReadMemory(VAddr address, u64 size, bool is_write, bool on_gpu_thread);
    void DownloadMemory(Buffer* buffer, VAddr address, u64 size);
    void ProcessFaultBuffer();

    static void RunGuestCopy(const VelmoraCopy::Item& item);

    StreamBuffer& GetStreamBuffer() {
        return *stream_buffer;
    }
    Buffer& GetGdsBuffer() {
        return *gds_buffer;
    }
    Buffer* GetPageTableBuffer() {
        return page_table.get();
    }
    // Null unless direct memory access is on.
    FaultManager* GetFaultManager() {
        return fault_manager.get();
    }
    MemoryTracker& GetMemoryTracker() {
        return *memory_tracker;
    }
    const RangeSet& WrittenRanges() const {
        return written_ranges;
    }
    const IntervalList<Backing>& Backings() const {
        return backings;
    }
    u64 ArenaSize() const {
        return arena_size;
    }
    u32 PageSize() const {
        return page_size;
    }
    u32 PageShift() const {
        return page_shift;
    }
    bool IsSparse() const {
        return sparse;
    }
    // The arena buffer of an arena index, null before first use.
    Buffer* ArenaAt(u64 index) const {
        return arena_table[index];
    }

private:
    struct TexelAliasMemo {
        u64 address;
        u32 size;
        u64 generation;
    };

    void SynchronizeMemory(Buffer* buffer, VAddr address, u32 size, bool is_written,
                           bool is_texel_buffer);
    Buffer* UploadCopies(Buffer* buffer, std::span<vk::BufferCopy> copies, u64 total);
    bool SynchronizeMemoryFromImage(Buffer* buffer, VAddr address, u32 size);
    void SmallGuestCopy(const VelmoraCopy::Item& item);
    VelmoraCopy::Item CopyItem(VAddr address, u8* destination, u64 size, Buffer* buffer);

    // The arenas [first, last] in one buffer: existing buffers copied in (or bound) at their
    // offsets and the table pointed at it; null when the merged buffer would be too large.
    Buffer* MigrateArenas(u64 first_arena, u64 last_arena);
    Buffer* CreateArena(u64 first_arena, u64 arena_count);
    // Without sparse binding a merged buffer needs memory of its own: at most one allocation
    // and half the device's memory.
    bool MayMerge(u64 arenas) const;
    Buffer* RefuseRequest();
    ArenaBinds& PendingBindsOf(Buffer* buffer);
    void WritePageTable(Buffer* buffer, std::span<const Interval> pages);
    void ReadOnGpuThread(VAddr address, u64 size, bool is_write);
    // InvalidateMemory whose marked pieces also take the fault window; false when a piece
    // needed a readback first.
    bool InvalidateWithWindow(VAddr address, u64 size, bool on_gpu_thread, VAddr window,
                              u64 window_size);
    bool FaultWindowOn() const;

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    std::array<TexelAliasMemo, 256> texel_alias_memo;
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging;
    AmdGpu::Corvane* corvane;
    Core::MemoryManager* memory;
    TextureCache& texture_cache;
    Config config;
    std::unique_ptr<MemoryTracker> memory_tracker;
    std::unique_ptr<StreamBuffer> stream_buffer;
    std::unique_ptr<Buffer> gds_buffer;
    RangeSet written_ranges;
    std::unique_ptr<Buffer> page_table;
    std::unique_ptr<FaultManager> fault_manager;
    std::vector<Buffer*> arena_table;
    bool sparse = false;
    u64 arena_shift = 0;
    u64 arena_size = 0;
    u64 arena_count = 0;
    u64 max_merged_size = 0;
    // Every live arena buffer. Sparse ones stay until the cache ends (others may share their
    // memory); a replaced non-sparse one is released once the GPU has passed its last use.
    std::vector<std::unique_ptr<Buffer>> arena_store;
    std::vector<ArenaBinds> pending_binds;
    Vulkan::Semaphore bind_semaphore;
    IntervalList<Backing> backings;
    u32 sparse_memory_type = 0;
    u32 page_size = 0;
    u32 page_shift = 0;
    u32 pages_per_arena = 0;
    u32 arena_page_shift = 0;
};

} // namespace VideoCore
