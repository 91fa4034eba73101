/*
 * Links guest memory events to the GPU caches. Mappings are kept as an interval set under a mutex,
 * and faults, reads and invalidations are checked against it before they go further. An attached
 * buffer cache takes the faults and reads; without one, the installed handlers do. A false result
 * tells the caller that the address was not handled here. The hooks at the end forward memory
 * notices to whichever rasterizer is given.
 */
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include <mutex>

#include "common/recursive_lock.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

Rasterizer::Rasterizer() : page_manager{this} {
    Core::MemoryManager::Instance()->SetRasterizer(this);
}

Rasterizer::~Rasterizer() {
    auto* memory = Core::MemoryManager::Instance();
    // Clears the registration only if it is still this object, so destroying an old rasterizer
    // does not unhook a newer one.
    if (memory->GetRasterizer() == this) {
        memory->SetRasterizer(nullptr);
    }
}

void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    page_manager.OnGpuMap(address, size);
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    std::unique_lock lock{mapped_ranges_mutex};
    // Half-open range: address 0x1000 with size 0x1000 covers up to 0x1FFF, so a neighbour
    // starting at 0x2000 does not overlap it.
    mapped_ranges += boost::icl::interval<VAddr>::right_open(address, address + size);
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    std::unique_lock lock{mapped_ranges_mutex};
    mapped_ranges -= boost::icl::interval<VAddr>::right_open(address, address + size);
}

bool Rasterizer::IsMapped(VAddr address, u64 size) {
    // Refuses empty ranges and those whose end wraps past the top of the address space, which
    // would form a backwards interval.
    if (size == 0 || address + size < address) {
        return false;
    }
    Common::RecursiveSharedLock lock{mapped_ranges_mutex};
    // The whole range must be mapped; one that is only partly covered gives false.
    return boost::icl::contains(mapped_ranges,
                                boost::icl::interval<VAddr>::right_open(address, address + size));
}

bool Rasterizer::IsGpuSideThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return self == command_processor_thread.load(std::memory_order_relaxed) ||
           self == draw_recorder_thread.load(std::memory_order_relaxed);
}

// The two ids are stored separately, so a concurrent reader may see one new and one old. A
// default-constructed id matches no running thread and so clears that role.
void Rasterizer::SetGpuSideThreads(std::thread::id command_processor,
                                   std::thread::id draw_recorder) {
    command_processor_thread.store(command_processor, std::memory_order_relaxed);
    draw_recorder_thread.store(draw_recorder, std::memory_order_relaxed);
}

bool Rasterizer::OnWriteFault(VAddr address, bool gpu_side) {
    if (buffer_cache != nullptr) {
        // A fault supplies only an address, so an 8-byte span stands in for the access.
        if (!IsMapped(address, 8)) {
            return false;
        }
        buffer_cache->OnWriteFault(address, gpu_side);
        return true;
    }
    if (!write_fault_handler || !IsMapped(address, 8)) {
        return false;
    }
    return write_fault_handler(address, gpu_side);
}

// Follows the same order as OnWriteFault: the buffer cache if attached, else the handler, and in
// both cases only for a fully mapped range.
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool gpu_side) {
    if (buffer_cache != nullptr) {
        if (!IsMapped(address, size)) {
            return false;
        }
        buffer_cache->ReadMemory(address, size, false, gpu_side);
        return true;
    }
    if (!read_handler || !IsMapped(address, size)) {
        return false;
    }
    return read_handler(address, size, gpu_side);
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size) {
    if (buffer_cache == nullptr || !IsMapped(address, size)) {
        return false;
    }
    // The calling thread is identified here, since the caller passes no flag for it.
    buffer_cache->InvalidateMemory(address, size, IsGpuSideThread());
    return true;
}

// The hook keeps a raw cache pointer and a reference to the runtime, so call this with null before
// either is destroyed; that also removes the hook from the scheduler.
void Rasterizer::AttachBufferCache(VideoCore::BufferCache* cache, Runtime& runtime,
                                   Scheduler& scheduler) {
    buffer_cache = cache;
    if (cache == nullptr) {
        scheduler.SetPreSubmitHook({});
        return;
    }
    scheduler.SetPreSubmitHook([cache, &runtime](SubmitInfo& info) {
        // Pending barriers are flushed before the submit goes out, so that they are part of the
        // work being submitted; the cache then adds its arena binds to the same submit info.
        runtime.FlushBarriers();
        cache->SubmitPendingArenaBinds(info);
    });
}

void Rasterizer::SetFaultHandlers(WriteFaultHandler on_write_fault, ReadHandler read_memory) {
    write_fault_handler = std::move(on_write_fault);
    read_handler = std::move(read_memory);
}

} // namespace Vulkan

// The memory bridge's notices of runtime mappings.
namespace Core::RasterizerHooks {

// The null checks in these hooks let memory code report mappings while no rasterizer exists.
void RegisterMemory(Vulkan::Rasterizer* rasterizer, u64 address, u64 size) {
    if (rasterizer != nullptr) {
        rasterizer->RegisterMemory(address, size);
    }
}

void MapMemory(Vulkan::Rasterizer* rasterizer, u64 address, u64 size) {
    if (rasterizer != nullptr) {
        rasterizer->MapMemory(address, size);
    }
}

void UnmapMemory(Vulkan::Rasterizer* rasterizer, u64 address, u64 size) {
    if (rasterizer != nullptr) {
        rasterizer->UnmapMemory(address, size);
    }
}

// The unnamed flag is ignored. Without a rasterizer the result is false, the same as for an
// unmapped range.
bool InvalidateMemory(Vulkan::Rasterizer* rasterizer, u64 address, u64 size, bool) {
    return rasterizer != nullptr && rasterizer->InvalidateMemory(address, size);
}

} // namespace Core::RasterizerHooks
