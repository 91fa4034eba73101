#pragma once

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <thread>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"
#include "video_core/page_manager.h"

namespace VideoCore {
class BufferCache;
}

namespace Vulkan {

class Runtime;
class Scheduler;

// The rasterizer's memory side: the set of GPU-mapped guest ranges, the page manager, and the
// entry points through which map notices and guest faults reach the caches.
class Rasterizer {
public:
    // Answer a fault on a watched page; true when the access may be retried.
    using WriteFaultHandler = std::function<bool(VAddr address, bool gpu_side)>;
    using ReadHandler = std::function<bool(VAddr address, u64 size, bool gpu_side)>;

    Rasterizer();
    ~Rasterizer();

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    VideoCore::PageManager& GetPageManager() {
        return page_manager;
    }

    // A newly GPU-mapped range: the page manager learns of it.
    void RegisterMemory(VAddr address, u64 size);
    // The range joins or leaves the mapped set.
    void MapMemory(VAddr address, u64 size);
    void UnmapMemory(VAddr address, u64 size);
    // Whether [address, address + size) lies wholly in the mapped set; false when empty.
    bool IsMapped(VAddr address, u64 size);

    bool IsGpuSideThread() const;
    void SetGpuSideThreads(std::thread::id command_processor, std::thread::id draw_recorder);

    // Declined (false) outside the mapped set and while neither the buffer cache nor a handler
    // is set.
    bool OnWriteFault(VAddr address, bool gpu_side);
    bool ReadMemory(VAddr address, u64 size, bool gpu_side);
    // The CPU wrote, or is about to write, the range.
    bool InvalidateMemory(VAddr address, u64 size);

    // From now on the buffer cache answers faults, reads and write notices, and every
    // submission of scheduler first flushes runtime's barriers and binds pending arena memory.
    // Set before guest code can fault on a page the cache watches; null detaches it.
    void AttachBufferCache(VideoCore::BufferCache* cache, Runtime& runtime, Scheduler& scheduler);

    // Set by their owner before guest code can fault on a page it watches; never changed while
    // a fault may be handled.
    void SetFaultHandlers(WriteFaultHandler on_write_fault, ReadHandler read_memory);

private:
    std::shared_mutex mapped_ranges_mutex;
    boost::icl::interval_set<VAddr> mapped_ranges; // guarded by mapped_ranges_mutex
    std::atomic<std::thread::id> command_processor_thread{};
    std::atomic<std::thread::id> draw_recorder_thread{};
    WriteFaultHandler write_fault_handler;
    ReadHandler read_handler;
    VideoCore::BufferCache* buffer_cache = nullptr;
    // Last: its fault handler may run as soon as it exists and uses everything above.
    VideoCore::PageManager page_manager;
};

} // namespace Vulkan
