/*
 * Maps guest addresses to per-region managers and splits each request at region borders.
 * IteratePages looks up the manager of each piece in a flat table; the managers hold the page bits
 * and change the page protection. Table lookups take no lock, and CreateRegion fills an entry once
 * under create_mutex. State changes hold the region's own lock, which ForEachUploadRange keeps
 * across on_upload when the range is about to be written by the GPU.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "gpu/shim/base/runtime_imports.h"

namespace VideoCore {

namespace {

constexpr u64 kRegionTableBytes = kRegionCount * sizeof(RegionManager*);

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TrackerConfig MemoryTracker::DefaultConfig() {
    return {SteadyNs, RegionManager::HotPagesEnabled(),
            EmulatorSettingsImpl::GetReadbacksMode() == 2};
}

MemoryTracker::MemoryTracker(PageManager& page_manager_, TrackerConfig config_)
    : page_manager{&page_manager_}, config{config_} {
    // Untouched entries read as null: no region.
    void* table = mmap(nullptr, kRegionTableBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_MSG(table != MAP_FAILED, "Could not reserve the region table");
    regions = static_cast<RegionManager**>(table);
}

MemoryTracker::~MemoryTracker() {
    munmap(regions, kRegionTableBytes);
}

RegionManager* MemoryTracker::Region(u64 index) const {
    return std::atomic_ref<RegionManager*>{regions[index]}.load(std::memory_order_acquire);
}

RegionManager* MemoryTracker::CreateRegion(u64 index) {
    std::scoped_lock lock{create_mutex};
    // Two threads can both find the entry empty before either holds the mutex; the second must use
    // the first one's manager, not replace it.
    if (RegionManager* existing = Region(index)) {
        return existing;
    }
    if (free_managers.empty()) {
        // A deque does not move its elements when it grows at the end, so the manager pointers in
        // the table and in free_managers stay valid.
        auto& block = manager_pool.emplace_back();
        for (RegionManager& manager : block) {
            manager.Initialize(page_manager, config);
            free_managers.push_back(&manager);
        }
    }
    RegionManager* manager = free_managers.back();
    free_managers.pop_back();
    manager->base_address = index << kRegionBits;
    // Published complete: a thread that finds the pointer sees the whole manager.
    std::atomic_ref<RegionManager*>{regions[index]}.store(manager, std::memory_order_release);
    return manager;
}

template <bool create, typename F>
bool MemoryTracker::IteratePages(VAddr address, u64 size, F&& func) {
    if (size == 0) {
        return false;
    }
    const VAddr end = address + size;
    // The first test catches a range that wraps around. The second looks at the last byte, so a
    // range may end exactly at the limit.
    ASSERT_MSG(end > address && (end - 1) >> kRegionBits < kRegionCount,
               "Memory range {:#x} + {:#x} outside the guest address space", address, size);
    for (VAddr at = address; at < end;) {
        const u64 index = at >> kRegionBits;
        // A piece stops at the region border: 0x2000 bytes at 0x3FF000 give 0x1000 in region 0,
        // then 0x1000 in region 1.
        const u64 piece = std::min((index + 1) << kRegionBits, end) - at;
        RegionManager* manager = Region(index);
        if (manager == nullptr && create) {
            manager = CreateRegion(index);
        }
        if (manager != nullptr && func(manager, at, piece)) {
            return true;
        }
        at += piece;
    }
    return false;
}

bool MemoryTracker::IsRegionCpuModified(VAddr address, u64 size) {
    return IteratePages<true>(address, size, [](RegionManager* manager, VAddr at, u64 piece) {
        return manager->IsModified(Type::CPU, at, piece);
    });
}

bool MemoryTracker::IsRegionGpuModified(VAddr address, u64 size) {
    return IteratePages<false>(address, size, [](RegionManager* manager, VAddr at, u64 piece) {
        return manager->IsModified(Type::GPU, at, piece);
    });
}

void MemoryTracker::MarkRegionAsCpuModified(VAddr address, u64 size) {
    // A region without a manager can be skipped, since a new manager starts with its pages
    // CPU-modified anyway.
    IteratePages<false>(address, size, [](RegionManager* manager, VAddr at, u64 piece) {
        std::scoped_lock lock{manager->lock};
        manager->ChangeRegionState<Type::CPU, true>(at, piece);
        return false;
    });
}

void MemoryTracker::UnmarkRegionAsGpuModified(VAddr address, u64 size) {
    IteratePages<false>(address, size, [](RegionManager* manager, VAddr at, u64 piece) {
        std::scoped_lock lock{manager->lock};
        manager->ChangeRegionState<Type::GPU, false>(at, piece);
        return false;
    });
}

bool MemoryTracker::MarkCpuModifiedUnlessGpuModified(VAddr address, u64 size, bool check_gpu,
                                                     VAddr window, u64 window_size) {
    bool all_marked = true;
    // A refused piece does not end the walk, so false means that at least one piece was left, not
    // that nothing was marked. Check and marking share one hold of the lock, so the GPU bits
    // cannot be set in between.
    IteratePages<false>(address, size, [&](RegionManager* manager, VAddr at, u64 piece) {
        std::scoped_lock lock{manager->lock};
        if (check_gpu && manager->IsModified(Type::GPU, at, piece)) {
            all_marked = false;
        } else {
            manager->MarkCpuModified(at, piece, window, window_size);
        }
        return false;
    });
    return all_marked;
}

void MemoryTracker::ExtendWriteFault(VAddr address, u64 size) {
    IteratePages<false>(address, size, [](RegionManager* manager, VAddr at, u64 piece) {
        std::scoped_lock lock{manager->lock};
        manager->ExtendWriteFault(at, piece);
        return false;
    });
}

void MemoryTracker::ForEachUploadRange(VAddr address, u64 size, bool is_written,
                                       const RangeFunc& func,
                                       const std::function<void()>& on_upload) {
    constexpr u64 kLockedFirstLook = u64{1} << 6;
    // A read-only request can pass over a region without CPU-modified pages and never lock it. A
    // written one has to lock each region, because the second pass unlocks each. Bit 6 of the
    // disabled optimizations turns the shortcut off.
    const bool look_first =
        !is_written && (VelmoraRuntime::DisabledOptimizations() & kLockedFirstLook) == 0;
    IteratePages<true>(address, size, [&](RegionManager* manager, VAddr at, u64 piece) {
        if (look_first && !manager->IsModified(Type::CPU, at, piece)) {
            return false;
        }
        manager->lock.lock();
        RegionBits taken;
        // The watch is back before func hears of the pages, so a later CPU write is not lost: it
        // faults, or the page is hot and still counts as modified.
        manager->TakeUploadPages(at, piece, taken);
        for (const auto& run : taken) {
            func(manager->base_address + run.start * kPageSize, run.Size() * kPageSize);
        }
        if (!is_written) {
            manager->lock.unlock();
        }
        return false;
    });
    on_upload();
    // The first pass created any missing region, so this one meets the same managers and each lock
    // gets its unlock.
    if (is_written) {
        // Still locked since the first pass: no CPU-write notice comes between the upload and
        // the GPU-modified marking.
        IteratePages<false>(address, size, [](RegionManager* manager, VAddr at, u64 piece) {
            manager->ChangeRegionState<Type::GPU, true>(at, piece);
            manager->lock.unlock();
            return false;
        });
    }
}

void MemoryTracker::ForEachDownloadRange(VAddr address, u64 size, const RangeFunc& func) {
    IteratePages<false>(address, size, [&](RegionManager* manager, VAddr at, u64 piece) {
        std::scoped_lock lock{manager->lock};
        // Runs are whole pages cut at region borders: func may get bytes just outside the range,
        // and a stretch that crosses a border arrives as two calls.
        const RegionBits modified = manager->GpuModifiedIn(at, piece);
        for (const auto& run : modified) {
            func(manager->base_address + run.start * kPageSize, run.Size() * kPageSize);
        }
        return false;
    });
}

} // namespace VideoCore
