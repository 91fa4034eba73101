/*
 * Creates Vulkan buffers with their memory and runs a ring of reusable space on top of one.
 * UniqueBuffer holds the handle and allocation, Buffer adds the mapping state read from the chosen
 * memory type, and StreamBuffer hands out regions in order. A Map must be followed by filling the
 * region and Commit, while Reserve commits at once and leaves filling and flushing to the caller.
 * Both pass through PrepareMap, which waits for ticks recorded in the previous lap, and
 * AdvanceAndWatch, which records the tick of the current region.
 */
#include "video_core/buffer_cache/buffer.h"

#include <cstdlib>
#include <numeric>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include "common/switches.h"

namespace VideoCore {

namespace {

constexpr vk::BufferUsageFlags AllUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
// Pins the exact bit set: 0x1 and 0x2 for transfers, 0x10 uniform, 0x20 storage, 0x40 index, 0x80
// vertex, 0x100 indirect and 0x20000 device address add up to 0x201F3.
static_assert(static_cast<u32>(AllUsage) == 0x201F3);

// Rounds by division, so the alignment need not be a power of two but must not be zero: 200
// aligned to 192 gives 384.
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

vk::BufferUsageFlags BufferUsage() {
    return AllUsage;
}

std::string_view BufferTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return "DeviceLocal";
    case MemoryType::HostUncached:
        return "HostUncached";
    case MemoryType::HostCached:
        return "HostCached";
    case MemoryType::Stream:
        return "Stream";
    case MemoryType::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

StreamPlacement StreamPlacementFrom(const char* value) {
    if (value != nullptr && std::strcmp(value, "device") == 0) {
        return StreamPlacement::Device;
    }
    if (value != nullptr && std::strcmp(value, "host") == 0) {
        return StreamPlacement::Host;
    }
    return StreamPlacement::Cached;
}

StreamPlacement StreamMemory() {
    static const StreamPlacement placement =
        StreamPlacementFrom(Common::Switches::Text("VELMORA_STREAM_MEMORY"));
    return placement;
}

Vulkan::MemoryUsage MemoryUsageFor(MemoryType type, StreamPlacement placement) {
    using Vulkan::MemoryUsage;
    switch (type) {
    case MemoryType::HostUncached:
        return MemoryUsage::Upload;
    case MemoryType::HostCached:
        return MemoryUsage::Download;
    case MemoryType::Stream:
        switch (placement) {
        case StreamPlacement::Device:
            return MemoryUsage::Stream;
        case StreamPlacement::Host:
            return MemoryUsage::Upload;
        case StreamPlacement::Cached:
            return MemoryUsage::Download;
        }
        break;
    // DeviceLocal and Sparse both end here, though Create takes its own path for Sparse and does
    // not ask.
    default:
        break;
    }
    return MemoryUsage::DeviceLocal;
}

std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags required, u32 mask) {
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((mask & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & required) == required) {
            return i;
        }
    }
    return std::nullopt;
}

UniqueBuffer::UniqueBuffer(vk::Device device_, Vulkan::MemoryAllocator& allocator_)
    : device{device_}, allocator{&allocator_} {}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

void UniqueBuffer::Create(vk::BufferCreateInfo& buffer_ci, MemoryType memory_type) {
    if (memory_type == MemoryType::Sparse) {
        // The flags are added to the caller's structure. No memory is allocated, so allocation
        // stays empty and Destroy can tell this case apart.
        buffer_ci.flags |=
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        auto [result, handle] = device.createBuffer(buffer_ci);
        ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", result);
        buffer = handle;
    } else {
        // AllUsage includes the device address bit, so buffers made by Buffer ask for dedicated
        // memory first.
        const bool device_address =
            static_cast<bool>(buffer_ci.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
        Vulkan::AllocationCreateInfo alloc_ci{
            .usage = MemoryUsageFor(memory_type, StreamMemory()),
            .dedicated = device_address,
        };
        vk::Result result = allocator->CreateBuffer(buffer_ci, alloc_ci, &buffer, &allocation);
        if (result != vk::Result::eSuccess) {
            // No budget to relax here: the retry gives up dedicated memory.
            Vulkan::RenderTrace::Count(Vulkan::RenderTrace::Counter::VmaFallback, 1);
            const std::string detail = fmt::format("size={} {}", buffer_ci.size, result);
            Vulkan::RenderTrace::RecordAnomaly(Vulkan::RenderTrace::Anomaly::BufferFallback,
                                               detail.c_str(), false);
            alloc_ci.dedicated = false;
            result = allocator->CreateBuffer(buffer_ci, alloc_ci, &buffer, &allocation);
            ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating buffer with error {}",
                       result);
        }
    }
    if (buffer_ci.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress) {
        device_address = device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = buffer});
        ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
    }
}

void UniqueBuffer::Destroy() {
    // An allocation means the allocator made the buffer and must free both together; a handle
    // alone is a sparse buffer. Clearing the fields afterwards makes a second call, such as the
    // one from the destructor, do nothing.
    if (allocation) {
        allocator->DestroyBuffer(buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    buffer = vk::Buffer{};
    device_address = 0;
    allocation = {};
}

Buffer::Buffer(const Vulkan::Instance& instance_, u64 cpu_addr_, u64 size_, MemoryType type,
               std::string_view name)
    : instance{&instance_}, cpu_addr{cpu_addr_}, size_bytes{size_}, memory_type{type},
      buffer{instance_.GetDevice(), instance_.GetAllocator()} {
    vk::BufferCreateInfo buffer_ci{
        .size = size_bytes,
        .usage = AllUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    buffer.Create(buffer_ci, memory_type);
    if (name.empty()) {
        Vulkan::SetObjectName(instance->GetDevice(), Handle(), "Buffer {:#x}:{:#x}", cpu_addr,
                              size_bytes);
    } else {
        Vulkan::SetObjectName(instance->GetDevice(), Handle(), name);
    }
    // A sparse buffer has no allocation to look up. Its mapped size stays 0, which turns Flush and
    // Invalidate into no-ops.
    if (memory_type == MemoryType::Sparse) {
        return;
    }
    const auto flags = instance->GetMemoryProperties()
                           .memoryTypes[buffer.allocation.memory_type]
                           .propertyFlags;
    // Device-local memory may be host-visible (lavapipe); it is not mapped for its owner.
    if (buffer.allocation.mapped != nullptr && memory_type != MemoryType::DeviceLocal) {
        mapped_data = buffer.allocation.mapped;
        mapped_size = size_bytes;
    }
    coherent = static_cast<bool>(flags & vk::MemoryPropertyFlagBits::eHostCoherent);
}

namespace {

// Vulkan wants ranges relative to the memory object and in whole atoms. With atom 64, allocation
// offset 256, offset 48 and size 20, the bytes 304 to 324 become the range 256 to 384. The end is
// capped at the allocation's end, which can cut the last atom short.
vk::MappedMemoryRange AtomRange(const Vulkan::Instance& instance,
                                const Vulkan::Allocation& allocation, u64 offset, u64 size) {
    const u64 atom = std::max<u64>(instance.GetProperties().limits.nonCoherentAtomSize, 1);
    const u64 begin = (allocation.offset + offset) / atom * atom;
    const u64 end = std::min(AlignUp(allocation.offset + offset + size, atom),
                             allocation.offset + allocation.size);
    return vk::MappedMemoryRange{
        .memory = allocation.memory,
        .offset = begin,
        .size = end > begin ? end - begin : 0,
    };
}

} // namespace

void Buffer::Flush(u64 offset, u64 size) const {
    if (mapped_size == 0 || coherent || size == 0) {
        return;
    }
    const auto range = AtomRange(*instance, buffer.allocation, offset, size);
    const vk::Result result = instance->GetDevice().flushMappedMemoryRanges(range);
    ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", result);
}

void Buffer::Invalidate(u64 offset, u64 size) const {
    if (mapped_size == 0 || coherent || size == 0) {
        return;
    }
    const auto range = AtomRange(*instance, buffer.allocation, offset, size);
    const vk::Result result = instance->GetDevice().invalidateMappedMemoryRanges(range);
    ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", result);
}

// The ring mirrors no guest range, so its guest address is 0.
StreamBuffer::StreamBuffer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           MemoryType type, u64 size)
    : Buffer{instance_, 0, size, type, {}}, scheduler{scheduler_},
      atom{instance_.GetProperties().limits.nonCoherentAtomSize} {
    ReserveWatches(current_watches, WatchGrowStep);
    ReserveWatches(previous_watches, WatchGrowStep);
    Vulkan::SetObjectName(instance->GetDevice(), Handle(), "StreamBuffer({}):{:#x}",
                          BufferTypeName(type), size);
}

// Grows the number of live entries, not just the capacity, because AdvanceAndWatch writes by index
// and counts used entries separately.
void StreamBuffer::ReserveWatches(std::vector<Watch>& watches, u64 count) {
    watches.resize(watches.size() + count);
}

// The least common multiple keeps both the caller's alignment and the atom: size 100, alignment 48
// and atom 64 give 128 and 192. Regions that share no atom can be flushed or invalidated without
// touching a neighbour.
std::pair<u64, u64> StreamBuffer::AtomRounded(u64 size, u64 alignment, u64 atom) {
    return {AlignUp(size, atom), alignment == 0 ? atom : std::lcm(alignment, atom)};
}

// Picks the place of the next region without committing it. A failed call may already have aligned
// or wrapped the offset, but it records no watch.
bool StreamBuffer::PrepareMap(u64 size, u64 alignment, bool allow_wait) {
    if (mapped_size != 0 && !coherent) {
        std::tie(size, alignment) = AtomRounded(size, alignment, atom);
    }
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        offset = AlignUp(offset, alignment);
    }
    // The region does not fit in the tail, so a new lap starts at 0. The watches of the finished
    // lap become the ones to wait on, and invalidation_mark says how many of them are valid.
    if (offset + size > size_bytes) {
        invalidation_mark = current_watch_count;
        wrapped = true;
        current_watch_count = 0;
        offset = 0;
        std::swap(current_watches, previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
    }
    if (!WaitPendingOperations(offset + size, allow_wait)) {
        return false;
    }
    prepared_size = size;
    return true;
}

// Walks the previous lap's watches until one reaches the end of the wanted region. With bounds
// 100, 300 and 600, a region ending at 250 waits for the first two and sets wait_bound to 300, so
// a following one ending at 290 returns at once.
bool StreamBuffer::WaitPendingOperations(u64 end, bool allow_wait) {
    if (!wrapped || wait_bound >= end) {
        return true;
    }
    auto* semaphore = scheduler.GetMasterSemaphore();
    while (wait_cursor < invalidation_mark) {
        const Watch& watch = previous_watches[wait_cursor];
        // The last known tick is tried first, then a refreshed one, and only then a blocking wait.
        // Without permission to wait, the cursor stays on this watch and a later call resumes
        // here.
        if (semaphore->KnownGpuTick() < watch.tick) {
            semaphore->Refresh();
            if (semaphore->KnownGpuTick() < watch.tick) {
                if (!allow_wait) {
                    return false;
                }
                scheduler.Wait(watch.tick);
            }
        }
        wait_bound = watch.upper_bound;
        ++wait_cursor;
        if (watch.upper_bound >= end) {
            break;
        }
    }
    return true;
}

// Until Commit moves the offset, another Map can return the same space.
std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    return {mapped_data != nullptr ? mapped_data + offset : nullptr, offset};
}

void StreamBuffer::Commit() {
    // Cached download memory was written by the GPU and must be invalidated before the CPU reads
    // it; the other types are flushed after CPU writes.
    if (memory_type == MemoryType::HostCached) {
        Invalidate(offset, prepared_size);
    } else {
        Flush(offset, prepared_size);
    }
    AdvanceAndWatch();
}

void StreamBuffer::AdvanceAndWatch() {
    offset += prepared_size;
    last_tick = scheduler.CurrentTick();
    // Regions used under the same tick share one watch, so its bound is simply moved forward.
    if (current_watch_count != 0 && current_watches[current_watch_count - 1].tick == last_tick) {
        current_watches[current_watch_count - 1].upper_bound = offset;
        return;
    }
    if (current_watch_count + 1 >= current_watches.size()) {
        ReserveWatches(current_watches, WatchGrowStep);
    }
    current_watches[current_watch_count++] = Watch{.tick = last_tick, .upper_bound = offset};
}

// The watch carries the tick current at this call, and nothing is flushed here: whoever fills the
// region later has to flush it.
std::pair<u64, bool> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {0, false};
    }
    const u64 start = offset;
    AdvanceAndWatch();
    return {start, true};
}

} // namespace VideoCore
