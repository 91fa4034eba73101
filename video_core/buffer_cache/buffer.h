#pragma once

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// Where a buffer's memory lives.
enum class MemoryType : u8 {
    DeviceLocal = 0,  // GPU memory, not mapped
    HostUncached = 1, // host-visible, write-combined, mapped: CPU writes, GPU reads
    HostCached = 2,   // host-visible, cached, mapped: GPU writes, CPU reads
    Stream = 3,       // ring memory placed by StreamMemory()
    Sparse = 4,       // sparse residency, no memory of its own
};

std::string_view BufferTypeName(MemoryType type);

enum class StreamPlacement : u8 {
    Device = 0,
    Host = 1,
    Cached = 2,
};

// VELMORA_STREAM_MEMORY, read on first use and kept for the process.
StreamPlacement StreamMemory();
// "device" and "host" exactly; anything else (null included) is Cached.
StreamPlacement StreamPlacementFrom(const char* value);

// Allocator placement of a memory type (Stream by the process's placement).
Vulkan::MemoryUsage MemoryUsageFor(MemoryType type, StreamPlacement placement);

// Lowest memory-type index in mask whose properties hold all of required.
std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags required, u32 mask);

// The usage every Buffer is created with.
vk::BufferUsageFlags BufferUsage();

// Owner of one allocator-backed Vulkan buffer.
struct UniqueBuffer {
    UniqueBuffer(vk::Device device, Vulkan::MemoryAllocator& allocator);
    ~UniqueBuffer();
    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;

    void Create(vk::BufferCreateInfo& buffer_ci, MemoryType memory_type);
    void Destroy();

    vk::Device device;
    vk::Buffer buffer{};
    u64 device_address = 0;
    Vulkan::MemoryAllocator* allocator;
    Vulkan::Allocation allocation{};
};

// A Vulkan buffer with its memory, mirroring the guest range at cpu_addr (0 for none).
class Buffer {
public:
    Buffer(const Vulkan::Instance& instance, u64 cpu_addr, u64 size, MemoryType type,
           std::string_view name);
    ~Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Make CPU writes visible to the GPU, or GPU writes to the CPU; no-ops on unmapped or
    // coherent memory.
    void Flush(u64 offset, u64 size) const;
    void Invalidate(u64 offset, u64 size) const;

    u64 BufferDeviceAddress() const {
        ASSERT_MSG(buffer.device_address != 0, "Can't get BDA from a non BDA buffer");
        return buffer.device_address;
    }
    vk::Buffer Handle() const {
        return buffer.buffer;
    }
    u64 CpuAddr() const {
        return cpu_addr;
    }
    u64 SizeBytes() const {
        return size_bytes;
    }
    u8* MappedData() const {
        return mapped_data;
    }
    u64 MappedSize() const {
        return mapped_size;
    }
    bool IsCoherent() const {
        return coherent;
    }
    MemoryType GetMemoryType() const {
        return memory_type;
    }

protected:
    const Vulkan::Instance* instance;
    u64 cpu_addr = 0;
    u64 size_bytes = 0;
    u8* mapped_data = nullptr;
    u64 mapped_size = 0;
    bool coherent = false;
    MemoryType memory_type;
    UniqueBuffer buffer;
};

// A buffer used as a ring: space is handed out in order and reused once the GPU has passed the
// tick of the work that used it in the previous lap.
class StreamBuffer : public Buffer {
public:
    struct Watch {
        u64 tick;
        u64 upper_bound;
    };
    static constexpr u64 WatchGrowStep = 256;

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
                 u64 size);

    // (pointer, offset); (null, 0) when the region cannot be had; (null, offset) when unmapped.
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    void Commit();
    void AdvanceAndWatch();
    // (offset, success): the region is committed at once, for space filled later.
    std::pair<u64, bool> Reserve(u64 size, u64 alignment = 0, bool allow_wait = true);

    template <typename T>
    u64 Copy(const T* data, u64 size, u64 alignment = 0) {
        const auto [pointer, offset] = Map(size, alignment, true);
        ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
        std::memcpy(pointer, data, size);
        Commit();
        return offset;
    }

    bool PrepareMap(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 end, bool allow_wait);

    // Size and alignment of a region of non-coherent memory: whole atoms, atom-aligned.
    static std::pair<u64, u64> AtomRounded(u64 size, u64 alignment, u64 atom);

    u64 Offset() const {
        return offset;
    }
    u64 PreparedSize() const {
        return prepared_size;
    }
    u64 LastTick() const {
        return last_tick;
    }
    bool Wrapped() const {
        return wrapped;
    }
    u64 WatchCount() const {
        return current_watch_count;
    }
    u64 WatchCapacity() const {
        return current_watches.size();
    }
    const Watch& CurrentWatch(u64 index) const {
        return current_watches[index];
    }
    u64 WaitCursor() const {
        return wait_cursor;
    }

private:
    static void ReserveWatches(std::vector<Watch>& watches, u64 count);

    Vulkan::Scheduler& scheduler;
    u64 atom;
    u64 offset = 0;
    u64 prepared_size = 0;
    u64 last_tick = 0;
    std::vector<Watch> current_watches;
    u64 current_watch_count = 0;
    u64 invalidation_mark = 0;
    bool wrapped = false;
    std::vector<Watch> previous_watches;
    u64 wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore
