#pragma once

#include <memory>

#include "common/bit_array.h"
#include "common/types.h"
#include "video_core/page_fault_handler.h"
#include "video_core/page_state.h"

namespace VideoCore {

// Guest memory geometry of page tracking: 4 KiB pages, 4 MiB regions, a 40-bit address space.
constexpr u64 kPageBits = 12;
constexpr u64 kPageSize = u64{1} << kPageBits;
constexpr u64 kRegionBits = 22;
constexpr u64 kRegionSize = u64{1} << kRegionBits;
constexpr u64 kPagesPerRegion = kRegionSize / kPageSize;
constexpr u64 kAddressBits = 40;
constexpr u64 kPageCount = u64{1} << (kAddressBits - kPageBits);
constexpr u64 kRegionCount = u64{1} << (kAddressBits - kRegionBits);

using RegionBits = Common::BitArray<kPagesPerRegion>;

// Watcher counts per guest page and the host protection they imply. Owns the guest fault
// handler; one page manager exists per process.
class PageManager {
public:
    explicit PageManager(PageFaultHandler* rasterizer);
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    // Adds (track) or removes one write or read (is_read) watcher on every page the byte range
    // touches.
    template <bool track, bool is_read>
    void UpdatePageWatchers(VAddr address, u64 size) const;

    // The same for page i of the 4 MiB region at base for every set bit i of mask. A mask of
    // several runs needs a region-aligned base.
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask) const;

    void OnGpuMap(VAddr address, u64 size);
    void OnGpuUnmap(VAddr address, u64 size);

    PageState GetPageState(VAddr address) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
