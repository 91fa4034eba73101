#pragma once

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/region_manager.h"
#include "video_core/page_manager.h"

namespace VideoCore {

// Which pages of guest memory the CPU wrote since their last upload and which the GPU wrote
// since they were last read back, kept per 4 MiB region.
class MemoryTracker {
public:
    using RangeFunc = std::function<void(VAddr address, u64 size)>;

    // The process settings: the steady clock, VELMORA_HOT_PAGES and VELMORA_READBACKS.
    static TrackerConfig DefaultConfig();

    explicit MemoryTracker(PageManager& page_manager, TrackerConfig config = DefaultConfig());
    ~MemoryTracker();

    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // Creates the regions it touches; never-touched memory is CPU-modified.
    bool IsRegionCpuModified(VAddr address, u64 size);
    bool IsRegionGpuModified(VAddr address, u64 size);
    void MarkRegionAsCpuModified(VAddr address, u64 size);
    void UnmarkRegionAsGpuModified(VAddr address, u64 size);
    // Marks each region's piece of the range CPU-modified unless, with check_gpu, a page of the
    // piece is GPU-modified; false when a piece was left unmarked for a readback. A marked piece
    // also extends over the window as ExtendWriteFault does, in the same protection change.
    bool MarkCpuModifiedUnlessGpuModified(VAddr address, u64 size, bool check_gpu,
                                          VAddr window = 0, u64 window_size = 0);
    // Lifts the write watch from the watched pages of the window that the GPU did not write.
    void ExtendWriteFault(VAddr address, u64 size);

    // Hands each CPU-modified run of the range to func and watches the pages again, then calls
    // on_upload. With is_written the range's regions stay locked until its pages are marked
    // GPU-modified; on_upload must not use the tracker on them.
    void ForEachUploadRange(VAddr address, u64 size, bool is_written, const RangeFunc& func,
                            const std::function<void()>& on_upload);
    // Each GPU-modified run of the range; the bits stay set.
    void ForEachDownloadRange(VAddr address, u64 size, const RangeFunc& func);

private:
    static constexpr std::size_t kPoolBlock = 32;

    RegionManager* Region(u64 index) const;
    RegionManager* CreateRegion(u64 index);

    // Walks the range one region piece at a time: func(manager, address, size) returning true
    // ends the walk with true. Missing regions are created or skipped.
    template <bool create, typename F>
    bool IteratePages(VAddr address, u64 size, F&& func);

    PageManager* page_manager;
    TrackerConfig config;
    std::mutex create_mutex;
    std::deque<std::array<RegionManager, kPoolBlock>> manager_pool; // guarded by create_mutex
    std::vector<RegionManager*> free_managers;                      // guarded by create_mutex
    // kRegionCount entries, untouched ones null; written once per region under create_mutex.
    RegionManager** regions;
};

} // namespace VideoCore
