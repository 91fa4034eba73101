#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

// Pages that shaders reached through device addresses without a GPU copy: shaders set one bit
// per caching page in the fault buffer; a pass after each submission lists the set bits in a
// download slot, and once the GPU is done the buffer cache obtains those pages.
class FaultManager {
public:
    static constexpr u32 NumSlots = 8;
    static constexpr u64 SlotSize = 8192;
    // Entry 0 of a slot is the count, so a slot holds one address fewer.
    static constexpr u32 MaxPageFaults = SlotSize / sizeof(u64);

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache, u32 caching_pagebits, u64 caching_page_count);
    ~FaultManager();
    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    // Records one parse pass and defers the parse of its slot.
    void ProcessFaultBuffer();

    const Buffer& GetFaultBuffer() const {
        return fault_buffer;
    }
    const Buffer& GetDownloadBuffer() const {
        return download_buffer;
    }
    u64 FaultBufferSize() const {
        return fault_buffer_size;
    }
    u64 CachingPageSize() const {
        return caching_page_size;
    }
    u32 CurrentSlot() const {
        return current_slot;
    }
    u64 SlotTick(u32 slot) const {
        return slot_ticks[slot];
    }
    // The ranges the last parse obtained.
    const RangeSet& FaultRanges() const {
        return fault_ranges;
    }

private:
    // Deferred parses reach the manager through this while it lives. Recursive: a parse's
    // obtain may submit, and a submission runs due parses.
    struct DeferredTarget {
        std::recursive_mutex mutex;
        FaultManager* manager = nullptr;
    };

    void ParseSlot(const u8* slot_data, u32 slot);

    Vulkan::Scheduler* scheduler;
    BufferCache* buffer_cache;
    RangeSet fault_ranges;
    u64 caching_page_size;
    u64 caching_page_count;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    // Scheduler tick of the pass that last used each slot; 0 once its parse has run.
    std::array<u64, NumSlots> slot_ticks{};
    u32 current_slot = 0;
    vk::Device device;
    Vulkan::PushDescriptorLayout layout;
    vk::Pipeline pipeline;
    std::shared_ptr<DeferredTarget> deferred_target;
};

} // namespace VideoCore
