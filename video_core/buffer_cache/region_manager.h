#pragma once

#include <array>

#include "common/spin_lock.h"
#include "common/types.h"
#include "video_core/page_manager.h"

namespace VideoCore {

enum class Type : u32 {
    CPU = 0,
    GPU = 1,
};

// Steady-clock nanoseconds; the tracker's clock, which tests replace.
using TrackerClock = s64 (*)();

// What the process settings decide for every region; tests give their own.
struct TrackerConfig {
    TrackerClock clock;
    bool hot_pages;
    // Readbacks mode 2: GPU-modified pages carry a read watcher.
    bool read_watch_gpu;
};

// CPU and GPU state of the pages of one 4 MiB region, and the watchers that keep them true.
// Every member function runs with lock held.
class RegionManager {
public:
    // VELMORA_HOT_PAGES whose first character is '1', read once.
    static bool HotPagesEnabled();

    void Initialize(PageManager* page_manager_, const TrackerConfig& config_);

    template <Type type, bool enable>
    void ChangeRegionState(VAddr address, u64 size);

    template <bool track, bool is_read>
    void UpdateProtection();

    void CountWriteFaults(u64 first_page, u64 end_page);
    void KeepHotPagesModified(u64 first_page, u64 end_page);
    void ExtendWriteFault(VAddr address, u64 size);
    // Marks the range CPU-modified and, as ExtendWriteFault does, the window's part in this
    // region, lifting the watch of both with one protection change per run.
    void MarkCpuModified(VAddr address, u64 size, VAddr window, u64 window_size);

    // Takes the CPU-modified pages of the range for upload and re-watches them; false when
    // there were none. Runs of the taken pages land in taken.
    bool TakeUploadPages(VAddr address, u64 size, RegionBits& taken);
    // The GPU-modified pages of the range.
    RegionBits GpuModifiedIn(VAddr address, u64 size) const;
    bool IsModified(Type type, VAddr address, u64 size) const;

    // Pages [first, end) of this region that the byte range covers; first >= end when none.
    struct PageSpan {
        u64 first;
        u64 end;
        bool Empty() const {
            return first >= end;
        }
    };
    PageSpan Pages(VAddr address, u64 size) const;

    Common::SpinLock lock;
    std::array<u8, kPagesPerRegion> fault_counts{};
    RegionBits hot_bits{};
    u32 hot_page_count = 0;
    s64 hot_since = 0;
    PageManager* page_manager = nullptr;
    VAddr base_address = 0;
    RegionBits cpu_modified{};
    RegionBits gpu_modified{};
    RegionBits write_unwatched{};
    RegionBits read_unwatched{};

private:
    bool HotPagesActive() const;
    // Marks the window's watched pages that the GPU did not write CPU-modified; false when none.
    bool LiftWindow(VAddr window, u64 window_size);

    TrackerConfig config{};
};

} // namespace VideoCore
