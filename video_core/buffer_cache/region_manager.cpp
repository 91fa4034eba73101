/*
 * Keeps the page state of one region in bit sets and turns changes of it into page watchers. A
 * page is write-watched while it is not CPU-modified and, with read_watch_gpu, read-watched while
 * it is GPU-modified. Methods change the bits first and call UpdateProtection last, which compares
 * them with the state last applied and passes on only the difference. Pages that keep faulting
 * turn hot and stay CPU-modified across uploads, trading faults for repeated uploads. No lock is
 * taken here; MemoryTracker holds the region's lock around changes.
 */
#include "video_core/buffer_cache/region_manager.h"

#include <algorithm>
#include <cstdlib>

#include "common/emulator_settings.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "gpu/shim/base/runtime_imports.h"

namespace VideoCore {

namespace {

constexpr u64 kHotPagesOff = u64{1} << 15;
constexpr s64 kHotWindowNs = 20'000'000'000;
constexpr u8 kFaultsBeforeHot = 2;

} // namespace

bool RegionManager::HotPagesEnabled() {
    static const bool enabled = Common::Switches::Flag("VELMORA_HOT_PAGES");
    return enabled;
}

void RegionManager::Initialize(PageManager* page_manager_, const TrackerConfig& config_) {
    fault_counts.fill(0);
    hot_bits.Reset();
    hot_page_count = 0;
    hot_since = 0;
    page_manager = page_manager_;
    // All pages start CPU-modified and unwatched. The two sets agree, so no protection call is
    // needed until the first upload takes pages.
    cpu_modified.Fill();
    gpu_modified.Reset();
    write_unwatched.Fill();
    read_unwatched.Fill();
    config = config_;
}

// Gives a half-open span clipped to the region, counting partly covered pages whole. A range that
// starts two pages before the region and is five pages long gives {0, 3}; the signed offset is
// what lets the part in front be cut off.
RegionManager::PageSpan RegionManager::Pages(VAddr address, u64 size) const {
    const s64 offset = static_cast<s64>(address - base_address);
    if (offset >= static_cast<s64>(kRegionSize)) {
        return {0, 0};
    }
    const s64 end_byte = offset + static_cast<s64>(size);
    const u64 first = static_cast<u64>(std::max<s64>(offset, 0)) >> kPageBits;
    const u64 end = (static_cast<u64>(std::max<s64>(end_byte, 0)) + kPageSize - 1) >> kPageBits;
    return {first, std::min(end, kPagesPerRegion)};
}

template <Type type, bool enable>
void RegionManager::ChangeRegionState(VAddr address, u64 size) {
    if constexpr (type == Type::CPU) {
        // CPU bits are cleared through TakeUploadPages instead, which also reports the pages it
        // took.
        static_assert(enable);
        MarkCpuModified(address, size, 0, 0);
    } else {
        const PageSpan span = Pages(address, size);
        if (span.Empty()) {
            return;
        }
        if constexpr (enable) {
            gpu_modified.SetRange(span.first, span.end);
            if (config.read_watch_gpu) {
                UpdateProtection<true, true>();
            }
        } else {
            gpu_modified.ClearRange(span.first, span.end);
            if (config.read_watch_gpu) {
                UpdateProtection<false, true>();
            }
        }
    }
}

template <bool track, bool is_read>
void RegionManager::UpdateProtection() {
    // Each call follows a change of one direction, so the difference holds exactly the pages
    // whose watcher this region must add (track) or remove.
    if constexpr (!is_read) {
        // If pages 0 to 3 are watched and page 2 becomes CPU-modified, only bit 2 differs and only
        // its watcher is removed.
        const RegionBits difference = cpu_modified ^ write_unwatched;
        if (difference.None()) {
            return;
        }
        write_unwatched = cpu_modified;
        page_manager->UpdatePageWatchersForRegion<track, false>(base_address, difference);
    } else {
        const RegionBits unwatched = ~gpu_modified;
        const RegionBits difference = unwatched ^ read_unwatched;
        if (difference.None()) {
            return;
        }
        read_unwatched = unwatched;
        page_manager->UpdatePageWatchersForRegion<track, true>(base_address, difference);
    }
}

bool RegionManager::HotPagesActive() const {
    return config.hot_pages && (VelmoraRuntime::DisabledOptimizations() & kHotPagesOff) == 0;
}

void RegionManager::CountWriteFaults(u64 first_page, u64 end_page) {
    // Only pages this region watched really faulted.
    const RegionBits faulted = (~write_unwatched).Slice(first_page, end_page);
    if (faulted.None()) {
        return;
    }
    VelmoraStats::tracker_faults += faulted.Count();
    if (!HotPagesActive()) {
        return;
    }
    for (const auto& run : faulted) {
        for (u64 page = run.start; page < run.end; ++page) {
            // The first two faults bring the count to 2, and the third makes the page hot.
            if (fault_counts[page] < kFaultsBeforeHot) {
                ++fault_counts[page];
                continue;
            }
            if (hot_bits.Test(page)) {
                continue;
            }
            if (hot_page_count == 0) {
                hot_since = config.clock();
            }
            hot_bits.Set(page);
            ++hot_page_count;
            ++VelmoraStats::hot_pages;
        }
    }
}

void RegionManager::KeepHotPagesModified(u64 first_page, u64 end_page) {
    if (hot_page_count == 0) {
        return;
    }
    // The 20 s run from the region's first hot page and end for all its hot pages together: one
    // that turned hot after 15 s has 5 s left. The end is noticed at a later upload, which resets
    // the counts, so a page must fault three times again to turn hot.
    if (HotPagesActive() && config.clock() - hot_since <= kHotWindowNs) {
        if (first_page < end_page && end_page <= kPagesPerRegion) {
            cpu_modified |= hot_bits.Slice(first_page, end_page);
        }
        return;
    }
    VelmoraStats::hot_pages -= hot_page_count;
    fault_counts.fill(0);
    hot_bits.Reset();
    hot_page_count = 0;
}

bool RegionManager::LiftWindow(VAddr window, u64 window_size) {
    // The default window of 0, 0 gives an empty span and lifts nothing.
    const PageSpan span = Pages(window, window_size);
    if (span.Empty()) {
        return false;
    }
    // GPU-modified pages stay watched, so their data is read back before the CPU changes them.
    const RegionBits candidates = (~write_unwatched & ~gpu_modified).Slice(span.first, span.end);
    cpu_modified |= candidates;
    return candidates.Any();
}

void RegionManager::ExtendWriteFault(VAddr address, u64 size) {
    if (LiftWindow(address, size)) {
        UpdateProtection<false, false>();
    }
}

void RegionManager::MarkCpuModified(VAddr address, u64 size, VAddr window, u64 window_size) {
    const PageSpan span = Pages(address, size);
    if (span.Empty()) {
        return;
    }
    // Faults have to be counted first, while write_unwatched still shows the state before this
    // write. The window's extra pages are not counted, and one protection change at the end covers
    // both.
    CountWriteFaults(span.first, span.end);
    cpu_modified.SetRange(span.first, span.end);
    LiftWindow(window, window_size);
    UpdateProtection<false, false>();
}

bool RegionManager::TakeUploadPages(VAddr address, u64 size, RegionBits& taken) {
    constexpr u64 kAlwaysUpdate = u64{1} << 2;
    const PageSpan span = Pages(address, size);
    taken = span.Empty() ? RegionBits{} : cpu_modified.Slice(span.first, span.end);
    if (taken.None()) {
        // With nothing taken the CPU bits are unchanged, so the rest is skipped unless bit 2 of
        // the disabled optimizations is set.
        if ((VelmoraRuntime::DisabledOptimizations() & kAlwaysUpdate) == 0) {
            return false;
        }
    } else {
        cpu_modified &= ~taken;
    }
    // Hot pages are put back after the clear and before the protection update, so they are handed
    // out now yet stay modified and unwatched for the next call.
    KeepHotPagesModified(span.first, span.end);
    UpdateProtection<true, false>();
    return taken.Any();
}

RegionBits RegionManager::GpuModifiedIn(VAddr address, u64 size) const {
    const PageSpan span = Pages(address, size);
    return span.Empty() ? RegionBits{} : gpu_modified.Slice(span.first, span.end);
}

bool RegionManager::IsModified(Type type, VAddr address, u64 size) const {
    const PageSpan span = Pages(address, size);
    const RegionBits& bits = type == Type::CPU ? cpu_modified : gpu_modified;
    return !span.Empty() && bits.AnyInRange(span.first, span.end);
}

// The template's body is only in this file, so combinations used by other files are instantiated
// here. CPU with false would fail the static_assert.
template void RegionManager::ChangeRegionState<Type::CPU, true>(VAddr, u64);
template void RegionManager::ChangeRegionState<Type::GPU, true>(VAddr, u64);
template void RegionManager::ChangeRegionState<Type::GPU, false>(VAddr, u64);

} // namespace VideoCore
