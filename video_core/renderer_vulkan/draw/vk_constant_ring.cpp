/*
 * Copies constants into a mapped ring whose positions only grow; the buffer offset is the position
 * modulo Size. Retire queues the last position of a tick once a later tick begins, and Copy takes
 * entries whose tick the GPU has completed to move ring_free_to forward. Each side advances its
 * own index of the queue, so no lock is needed.
 */
#include "video_core/renderer_vulkan/draw/vk_constant_ring.h"

#include <cstring>

#include "common/assert.h"
#include "core/base/memory.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler{&scheduler_},
      buffer{instance, 0, Size, VideoCore::MemoryType::Stream, "velmoraport constant ring"} {
    ASSERT(buffer.MappedData() != nullptr);
}

ConstantRing::~ConstantRing() = default;

std::optional<u64> ConstantRing::Copy(const void* data, u64 address, u64 size, u64 alignment) {
    u64 pos = (ring_write + alignment - 1) / alignment * alignment;
    // A copy stays in one piece: at position 33554400 with size 64 and alignment 16 it moves to
    // 33554432, which is offset 0.
    if ((pos % Size) + size > Size) {
        pos = (pos / Size + 1) * Size;
    }
    const u64 end = pos + size;
    // The copy overwrites the previous lap up to end - Size. On failure ring_write is unchanged,
    // so the call can be repeated.
    if (end > Size && end - Size > ring_free_to) {
        Semaphore& semaphore = *scheduler->GetMasterSemaphore();
        semaphore.Refresh();
        const u64 completed = semaphore.KnownGpuTick();
        u64 read = retire_read.load(std::memory_order_relaxed);
        const u64 written = retire_write.load(std::memory_order_acquire);
        while (read != written && completed >= retire_queue[read % RetireEntries].tick) {
            ring_free_to = retire_queue[read % RetireEntries].position;
            ++read;
        }
        retire_read.store(read, std::memory_order_release);
        if (end - Size > ring_free_to) {
            return std::nullopt;
        }
    }
    ring_write = end;
    const u64 offset = pos % Size;
    u8* const out = buffer.MappedData() + offset;
    if (data != nullptr) {
        std::memcpy(out, data, size);
    } else {
        Core::MemoryManager::Instance()->CopySparseMemory(address, out, size);
    }
    buffer.Flush(offset, size);
    return offset;
}

void ConstantRing::Retire(u64 position) {
    if (position == ring_last_pos) {
        return;
    }
    const u64 tick = scheduler->CurrentTick();
    const u64 written = retire_write.load(std::memory_order_relaxed);
    // Calls (100, tick 5), (300, tick 5), (400, tick 6) queue {300, 5} at the third. If the queue
    // is full, a later entry with a higher position covers the skipped one.
    if (tick != ring_last_tick && ring_last_pos != ring_last_pushed &&
        written - retire_read.load(std::memory_order_acquire) < RetireEntries) {
        retire_queue[written % RetireEntries] = {ring_last_pos, ring_last_tick};
        retire_write.store(written + 1, std::memory_order_release);
        ring_last_pushed = ring_last_pos;
    }
    ring_last_pos = position;
    ring_last_tick = tick;
}

} // namespace Vulkan
