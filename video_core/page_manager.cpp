/*
 * Keeps write and read watcher counts for 4 KiB guest pages and applies the host protection the
 * counts imply. Both update paths change the counts under region spin locks, pass the pages
 * through a run collector and make one Protect call per gathered run. An access that faults enters
 * the static signal handler, which hands it to the registered rasterizer and returns its verdict
 * on a retry. Counts and locks share one anonymous mapping, made by the constructor and released
 * by the destructor.
 */
#include "video_core/page_manager.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>

#include "common/range_lock.h"
#include "common/signal_context.h"
#include "common/spin_lock.h"
#include "common/velmora_stats.h"
#include "core/base/memory.h"
#include "core/base/signals.h"

namespace VideoCore {

namespace {

// With 2^28 pages of four bytes the states take 1 GiB of address space, and the 2^18 region locks
// add 256 KiB behind them.
constexpr u64 kStatesBytes = kPageCount * sizeof(PageState);
constexpr u64 kTableBytes = kStatesBytes + kRegionCount * sizeof(Common::SpinLock);
// One-byte locks need no alignment, so the lock array can start right where the states end.
static_assert(sizeof(Common::SpinLock) == 1);

// A steady clock keeps the measured durations right when the wall clock is changed.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

// Does the counting, locking and run gathering; a derived class supplies Protect, the step that
// changes host memory.
class PageManager::Impl {
public:
    explicit Impl(PageFaultHandler* rasterizer_) {
        // Untouched pages of the mapping read as zero: no watchers, unlocked locks.
        void* table = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure as MAP_FAILED, not as null.
        ASSERT_MSG(table != MAP_FAILED, "Could not reserve the page-state table");
        page_states = static_cast<PageState*>(table);
        range_locks = reinterpret_cast<Common::SpinLock*>(static_cast<u8*>(table) + kStatesBytes);
        own_rasterizer = rasterizer_;
        // Stored before the handler is registered, so a fault arriving right after registration
        // finds a rasterizer. The release pairs with the acquire loads in the handler and the
        // range walk.
        rasterizer.store(rasterizer_, std::memory_order_release);
        Core::SignalDispatch::Instance()->RegisterAccessFaultHandler(&GuestFaultSignalHandler, 0);
    }

    virtual ~Impl() {
        PageFaultHandler* expected = own_rasterizer;
        // Clears the shared pointer only if it still holds this instance's rasterizer; one stored
        // since by another instance stays in place.
        rasterizer.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        munmap(page_states, kTableBytes);
    }

    virtual void OnMap(VAddr, u64) {}
    virtual void OnUnmap(VAddr, u64) {}
    virtual void Protect(VAddr address, u64 size, Core::MemoryPermission permission) = 0;

    static bool GuestFaultSignalHandler(void* context, void* fault_address);

    template <bool track, bool is_read>
    void UpdatePageWatchers(VAddr address, u64 size);
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask);

    // Indexed by absolute guest page number. This is also the start of the mapping, so unmapping
    // it frees the locks too.
    PageState* page_states = nullptr;
    Common::SpinLock* range_locks = nullptr;
    // Class-wide: the fault handler is a plain function. Cleared when its rasterizer's page
    // manager goes, so a late fault is declined instead of reaching a destroyed object.
    static inline std::atomic<PageFaultHandler*> rasterizer{nullptr};

private:
    PageFaultHandler* own_rasterizer = nullptr;

    // Gathers the pages of one walk into as few protection calls as possible: a run ends where
    // the protection changes and never goes past its last page whose counter made a transition.
    struct ProtectRuns {
        Impl& impl;
        Core::MemoryPermission running;
        u64 start_page = 0;
        // Bytes from start_page through the last page that made a transition; this is what Flush
        // protects.
        u64 pending = 0;
        // Bytes from start_page through the current page. They move into pending when a later page
        // of the run makes a transition.
        u64 potential = 0;

        // Say pages 10 to 12 share a permission and 10 and 12 make transitions. Page 10 sets
        // pending to 4096, page 11 raises potential to 8192, and page 12 makes both 12288, so one
        // call covers three pages. Without the transition on 12, the call would stop after page
        // 10.
        void Step(u64 page, Core::MemoryPermission permission, bool transition) {
            if (permission != running) {
                // Has to precede the assignment, because the gathered pages need the old
                // permission.
                Flush();
                running = permission;
            } else if (pending != 0) {
                potential += kPageSize;
            }
            if (transition) {
                if (pending == 0) {
                    start_page = page;
                    potential = kPageSize;
                }
                pending = potential;
            }
        }
        void Flush() {
            if (pending != 0) {
                impl.Protect(start_page << kPageBits, pending, running);
                pending = 0;
                potential = 0;
            }
        }
    };

    // True when the counter goes from 0 to 1 on adding or from 1 to 0 on removing. The permission
    // may still stay the same: a first write watcher on a page with a read watcher leaves it at
    // None.
    template <bool track, bool is_read>
    static bool Change(PageState& state) {
        return state.AddDelta<track ? 1 : -1, is_read>() == (track ? 1 : 0);
    }
};

class SignalImpl final : public PageManager::Impl {
public:
    using Impl::Impl;

    void Protect(VAddr address, u64 size, Core::MemoryPermission permission) override {
        ASSERT_MSG(permission != Core::MemoryPermission::Write,
                   "Attempted to protect region as write-only which is not a valid permission");
        Core::AddressSpace{}.Protect(address, size, permission);
    }
};

// Rounds outward to whole pages: address 0x1FFF with size 2 gives page 1 and page_end 3, so pages
// 1 and 2 are counted.
template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchers(VAddr address, u64 size) {
    const u64 page = address >> kPageBits;
    const u64 page_end = (address + size + kPageSize - 1) >> kPageBits;
    // The first test catches a sum that wraps around, the second keeps the page and lock indices
    // inside the table.
    ASSERT_MSG(address + size >= address && page_end <= kPageCount,
               "Tracking memory region {:#x} + {:#x} outside the guest address space", address,
               size);
    if (page >= page_end) {
        return;
    }
    // Locks the regions touched, with the end rounded up: pages 1000 to 1099 need locks 0 and 1.
    // Holding them until return keeps other updates from slipping between a count change and its
    // Protect call.
    Common::RangeLockGuard guard{range_locks + (address >> kRegionBits),
                                 range_locks + ((page_end + kPagesPerRegion - 1) >>
                                                (kRegionBits - kPageBits))};
    ProtectRuns runs{*this, page_states[page].Permission()};
    const VAddr aligned_start = page << kPageBits;
    const VAddr aligned_end = page_end << kPageBits;
    PageFaultHandler* r = rasterizer.load(std::memory_order_acquire);
    // An unmapped range is just logged; the counts and protection are updated all the same.
    if (r != nullptr && !r->IsMapped(aligned_start, aligned_end - aligned_start)) {
        LOG_WARNING(Render, "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    aligned_start, aligned_end);
    }
    for (u64 p = page; p < page_end; ++p) {
        PageState& state = page_states[p];
        // The count changes first, so that Permission below reflects the new value.
        const bool transition = Change<track, is_read>(state);
        runs.Step(p, state.Permission(), transition);
    }
    runs.Flush();
}

template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask) {
    if (mask.None()) {
        return;
    }
    const auto first = mask.FirstRange();
    const auto last = mask.LastRange();
    // Equal ends mean the mask is a single run, which the range version handles without needing an
    // aligned base.
    if (first.end == last.end) {
        UpdatePageWatchers<track, is_read>(base + first.start * kPageSize,
                                           first.Size() * kPageSize);
        return;
    }
    // Alignment keeps the mask's pages within one region, so a single lock covers them.
    ASSERT((base & (kRegionSize - 1)) == 0);
    ASSERT((base >> kRegionBits) < kRegionCount);
    Common::SpinLock& lock = range_locks[base >> kRegionBits];
    lock.lock();
    const u64 base_page = base >> kPageBits;
    ProtectRuns runs{*this, page_states[base_page + first.start].Permission()};
    // Walks the gaps too. A clear bit skips Change but still reaches Step, so one call can bridge
    // a gap whose pages have the same permission.
    for (u64 i = first.start; i < last.end; ++i) {
        PageState& state = page_states[base_page + i];
        const bool transition = mask.Test(i) && Change<track, is_read>(state);
        runs.Step(base_page + i, state.Permission(), transition);
    }
    runs.Flush();
    lock.unlock();
}

// Runs on the faulting thread inside the runtime's signal handler. It takes no lock itself; the
// rasterizer's handlers lift the protection through the caches' watchers.
bool PageManager::Impl::GuestFaultSignalHandler(void* context, void* fault_address) {
    PageFaultHandler* r = rasterizer.load(std::memory_order_acquire);
    if (r == nullptr) {
        return false;
    }
    const bool gpu_side = r->IsGpuSideThread();
    if (gpu_side) {
        ++VelmoraStats::gpu_signal_faults;
    }
    const VAddr address = reinterpret_cast<VAddr>(fault_address);
    // Read once, so a flag switched on during the call cannot pair a begin of 0 with a real end
    // time.
    const bool enabled = VelmoraStats::enabled;
    // A null context cannot be tested for a write and takes the read path.
    if (context != nullptr && Common::IsWriteError(context)) {
        const u64 begin = enabled ? NowNs() : 0;
        const bool handled = r->OnWriteFault(address, gpu_side);
        if (enabled) {
            VelmoraStats::t_write_faults += NowNs() - begin;
        }
        return handled;
    }
    ++VelmoraStats::read_faults;
    const u64 begin = enabled ? NowNs() : 0;
    const bool handled = r->ReadMemory(address, 8, gpu_side);
    if (enabled) {
        VelmoraStats::t_read_faults += NowNs() - begin;
    }
    return handled;
}

PageManager::PageManager(PageFaultHandler* rasterizer)
    : impl{std::make_unique<SignalImpl>(rasterizer)} {}

PageManager::~PageManager() = default;

template <bool track, bool is_read>
void PageManager::UpdatePageWatchers(VAddr address, u64 size) const {
    impl->UpdatePageWatchers<track, is_read>(address, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask) const {
    impl->UpdatePageWatchersForRegion<track, is_read>(base, mask);
}

void PageManager::OnGpuMap(VAddr address, u64 size) {
    impl->OnMap(address, size);
}

void PageManager::OnGpuUnmap(VAddr address, u64 size) {
    impl->OnUnmap(address, size);
}

// Copies the counts without taking the region lock. An address beyond the 40-bit space yields zero
// counts, as for an unwatched page.
PageState PageManager::GetPageState(VAddr address) const {
    const u64 page = address >> kPageBits;
    return page < kPageCount ? impl->page_states[page] : PageState{};
}

// The template bodies are in this source file, so other translation units link against these
// instantiations.
template void PageManager::UpdatePageWatchers<true, false>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<false, false>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<true, true>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<false, true>(VAddr, u64) const;
template void PageManager::UpdatePageWatchersForRegion<true, false>(VAddr,
                                                                    const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, false>(VAddr,
                                                                     const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<true, true>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, true>(VAddr,
                                                                    const RegionBits&) const;

} // namespace VideoCore
