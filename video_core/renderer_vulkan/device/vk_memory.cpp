/*
 * Splits large driver allocations into smaller pieces and binds them to buffers and images. A
 * create call makes the resource, asks Vulkan for its memory needs, then Allocate tries suitable
 * memory types from best to worst; within a type, a piece comes from an existing block, a new
 * block or memory of its own. Free reverses this and gives surplus empty blocks back to the
 * driver. One mutex guards the pools and statistics: Allocate and Free take it, and the helpers
 * beneath them expect it to be held already.
 */
#include "video_core/renderer_vulkan/device/vk_memory.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"

namespace Vulkan {

// A vkAllocateMemory block with a free list of [offset, size) ranges, coalesced on free.
class MemoryBlock {
public:
    // Takes over memory that is already allocated and, if host-visible, mapped. It starts as one
    // free range covering the whole block. There is no destructor that frees it: the allocator
    // must call ReleaseMemory before dropping the block.
    MemoryBlock(vk::DeviceMemory memory_, vk::DeviceSize size_, u8* mapped_, u32 type_)
        : memory{memory_}, size{size_}, mapped{mapped_}, type{type_} {
        free_ranges.emplace(0, size);
    }

    // First fit by lowest offset. Alignment must be at least 1, since it is used as a divisor. On
    // false, neither the block nor *offset has changed.
    bool TryAllocate(vk::DeviceSize bytes, vk::DeviceSize alignment, vk::DeviceSize* offset) {
        for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
            const vk::DeviceSize start = it->first;
            const vk::DeviceSize end = start + it->second;
            // Rounds up to the next multiple: start 100 with alignment 64 gives 163 / 64 * 64 =
            // 128.
            const vk::DeviceSize aligned = (start + alignment - 1) / alignment * alignment;
            if (aligned + bytes > end) {
                continue;
            }
            // Erasing invalidates it, so the code below works from the copied start and end, and
            // returns before the loop could advance. Taking 256 bytes at alignment 64 from [100,
            // 1000) places them at 128 and leaves [100, 128) and [384, 1000) free.
            free_ranges.erase(it);
            // The alignment gap goes back as a free range, so small requests can still use it.
            if (aligned > start) {
                free_ranges.emplace(start, aligned - start);
            }
            if (aligned + bytes < end) {
                free_ranges.emplace(aligned + bytes, end - aligned - bytes);
            }
            used += bytes;
            ++live;
            *offset = aligned;
            return true;
        }
        return false;
    }

    // Offset and size must be exactly those handed out. With [0, 128) and [384, 1024) free,
    // releasing 256 bytes at 128 merges both ways into [0, 1024).
    void Release(vk::DeviceSize offset, vk::DeviceSize bytes) {
        // The insertion fails when a free range already starts at this offset, which is how a
        // repeated release shows up.
        auto [it, inserted] = free_ranges.emplace(offset, bytes);
        ASSERT_MSG(inserted, "Memory range at {} freed twice", offset);
        used -= bytes;
        --live;
        // The following range is merged first, so that the grown size is what gets folded into the
        // preceding range below.
        if (auto next = std::next(it);
            next != free_ranges.end() && it->first + it->second == next->first) {
            it->second += next->second;
            free_ranges.erase(next);
        }
        if (it != free_ranges.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second == it->first) {
                prev->second += it->second;
                free_ranges.erase(it);
            }
        }
    }

    // Counts live pieces and not bytes, so it does not depend on the sizes involved.
    bool Empty() const {
        return live == 0;
    }

    vk::DeviceMemory memory;
    vk::DeviceSize size;
    // Start of the persistent mapping of the whole block, or null when the memory type is not
    // host-visible.
    u8* mapped;
    u32 type;
    // Sum of the sizes handed out; alignment gaps are not included because they remain free.
    vk::DeviceSize used = 0;
    u64 live = 0;

private:
    // Offset to size, ordered by offset, so map neighbours are also neighbours in memory. Release
    // relies on this to find the ranges it can merge with.
    std::map<vk::DeviceSize, vk::DeviceSize> free_ranges;
};

namespace {

using MP = vk::MemoryPropertyFlagBits;

// A type lacking a required flag is rejected outright; the other two sets only raise its cost.
struct UsageFlags {
    vk::MemoryPropertyFlags required;
    vk::MemoryPropertyFlags preferred;
    vk::MemoryPropertyFlags not_preferred;
};

UsageFlags FlagsFor(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        // Nothing is required, so any permitted type can serve as a fallback. Avoiding
        // host-visible types leaves mappable device memory to uploads when a plain device-local
        // type exists.
        return {{}, MP::eDeviceLocal, MP::eHostVisible};
    case MemoryUsage::Upload:
    case MemoryUsage::Stream:
        // Coherent memory is required so host writes reach the device without explicit flushes.
        return {MP::eHostVisible | MP::eHostCoherent, MP::eDeviceLocal, {}};
    case MemoryUsage::Download:
        return {MP::eHostVisible | MP::eHostCoherent, MP::eHostCached, {}};
    }
    return {};
}

} // namespace

// Memory properties are fixed for a physical device, so they are read once and later used without
// the lock. The device is borrowed and must outlive the allocator.
MemoryAllocator::MemoryAllocator(vk::PhysicalDevice physical_device_, vk::Device device_,
                                 bool buffer_device_address_, vk::DeviceSize block_size_)
    : physical_device{physical_device_}, device{device_},
      buffer_device_address{buffer_device_address_}, block_size{block_size_},
      memory_properties{physical_device.getMemoryProperties()} {}

// Releases only the shared blocks. Dedicated memory is not listed in the pools, so its owners must
// have freed it beforehand.
MemoryAllocator::~MemoryAllocator() {
    std::scoped_lock lock{mutex};
    for (auto& type_pools : pools) {
        for (auto& pool : type_pools) {
            for (auto& block : pool) {
                ReleaseMemory(block->memory, block->mapped != nullptr);
            }
            pool.clear();
        }
    }
}

// Scores each permitted type and returns the cheapest, or -1. For DeviceLocal, a type that is only
// device-local costs 0, one that is also host-visible costs 1, and one that is only host-visible
// costs 2.
s32 MemoryAllocator::FindMemoryType(u32 memory_type_bits, MemoryUsage usage) const {
    const UsageFlags flags = FlagsFor(usage);
    s32 best = -1;
    int best_cost = 0;
    for (u32 i = 0; i < memory_properties.memoryTypeCount; ++i) {
        if (!(memory_type_bits & (1u << i))) {
            continue;
        }
        const vk::MemoryPropertyFlags props = memory_properties.memoryTypes[i].propertyFlags;
        if ((props & flags.required) != flags.required) {
            continue;
        }
        const int cost = std::popcount(u32(flags.preferred & ~props)) +
                         std::popcount(u32(flags.not_preferred & props));
        // The strict comparison lets the lower index win a tie.
        if (best < 0 || cost < best_cost) {
            best = static_cast<s32>(i);
            best_cost = cost;
        }
    }
    return best;
}

// Shared by blocks and dedicated memory. The outputs are meaningful only on eSuccess; next is an
// optional extension chain for the driver.
vk::Result MemoryAllocator::AllocateMemory(vk::DeviceSize size, u32 type, const void* next,
                                           vk::DeviceMemory* memory, u8** mapped) {
    const u32 heap = memory_properties.memoryTypes[type].heapIndex;
    // Vulkan does not permit a request larger than its heap, so it is turned into an ordinary
    // out-of-memory result and the caller can try another type.
    if (size > memory_properties.memoryHeaps[heap].size) {
        return vk::Result::eErrorOutOfDeviceMemory;
    }
    // Memory behind buffers whose device address is taken needs this flag. The structure goes in
    // front of next, so a dedicated-allocation structure stays in the chain.
    vk::MemoryAllocateFlagsInfo flags_info{
        .pNext = next,
        .flags = vk::MemoryAllocateFlagBits::eDeviceAddress,
    };
    const vk::MemoryAllocateInfo info{
        .pNext = buffer_device_address ? static_cast<const void*>(&flags_info) : next,
        .allocationSize = size,
        .memoryTypeIndex = type,
    };
    VkDeviceMemory raw{};
    const vk::Result result = vk::Result(VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateMemory(
        device, reinterpret_cast<const VkMemoryAllocateInfo*>(&info), nullptr, &raw));
    if (result != vk::Result::eSuccess) {
        return result;
    }
    *memory = raw;
    *mapped = nullptr;
    // Mapped once for its whole life, because a memory object cannot be mapped twice at the same
    // time; sub-allocations therefore share this one pointer.
    if (memory_properties.memoryTypes[type].propertyFlags & MP::eHostVisible) {
        void* pointer = nullptr;
        const vk::Result map_result = vk::Result(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkMapMemory(device, raw, 0, VK_WHOLE_SIZE, 0, &pointer));
        if (map_result != vk::Result::eSuccess) {
            // Without this, memory that could be allocated but not mapped would leak, as the
            // caller gets no usable handle on failure.
            VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(device, raw, nullptr);
            return map_result;
        }
        *mapped = static_cast<u8*>(pointer);
    }
    return vk::Result::eSuccess;
}

void MemoryAllocator::ReleaseMemory(vk::DeviceMemory memory, bool mapped) {
    if (mapped) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkUnmapMemory(device, memory);
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(device, memory, nullptr);
}

vk::Result MemoryAllocator::AllocateDedicated(const Request& request, u32 type,
                                              Allocation* allocation) {
    const vk::MemoryDedicatedAllocateInfo dedicated_info{
        .image = request.dedicated_image,
        .buffer = request.dedicated_buffer,
    };
    // Vulkan lets the dedicated structure name an image or a buffer, not both; with neither it is
    // left out of the chain.
    const bool has_resource = request.dedicated_image || request.dedicated_buffer;
    vk::DeviceMemory memory{};
    u8* mapped = nullptr;
    const vk::Result result =
        AllocateMemory(request.requirements.size, type, has_resource ? &dedicated_info : nullptr,
                       &memory, &mapped);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    *allocation = Allocation{
        .memory = memory,
        .offset = 0,
        .size = request.requirements.size,
        .mapped = mapped,
        .memory_type = type,
        .dedicated = true,
        .block = nullptr,
    };
    ++stats.dedicated_count;
    stats.dedicated_bytes += request.requirements.size;
    return vk::Result::eSuccess;
}

// Tries one memory type only; the caller holds the mutex and moves on to another type if this
// fails.
vk::Result MemoryAllocator::AllocateInType(const Request& request, u32 type,
                                           Allocation* allocation) {
    const vk::DeviceSize size = request.requirements.size;
    const vk::DeviceSize alignment = std::max<vk::DeviceSize>(request.requirements.alignment, 1);
    // With 64 MiB blocks, 32 MiB is still shared and anything larger gets its own memory, as it
    // would leave most blocks with little usable space.
    if (request.dedicated || size > block_size / 2) {
        return AllocateDedicated(request, type, allocation);
    }
    // Slot 0 holds buffers and linear images, slot 1 the other images.
    auto& pool = pools[type][request.linear ? 0 : 1];
    // Offsets the block's mapping so that mapped points at this piece's own first byte. The stored
    // block pointer stays valid when the pool grows, because the vector holds unique_ptrs.
    const auto finish = [&](MemoryBlock& block, vk::DeviceSize offset) {
        *allocation = Allocation{
            .memory = block.memory,
            .offset = offset,
            .size = size,
            .mapped = block.mapped ? block.mapped + offset : nullptr,
            .memory_type = type,
            .dedicated = false,
            .block = &block,
        };
        return vk::Result::eSuccess;
    };
    for (auto& block : pool) {
        vk::DeviceSize offset = 0;
        if (block->TryAllocate(size, alignment, &offset)) {
            return finish(*block, offset);
        }
    }
    // A new block; when the driver refuses the full size, smaller ones down to what fits.
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    // For 20 MiB and 64 MiB blocks this tries 64 and then 32; 16 would be too small, so control
    // falls through to the dedicated attempt.
    for (vk::DeviceSize new_size = block_size; new_size >= size; new_size /= 2) {
        vk::DeviceMemory memory{};
        u8* mapped = nullptr;
        result = AllocateMemory(new_size, type, nullptr, &memory, &mapped);
        if (result == vk::Result::eSuccess) {
            pool.push_back(std::make_unique<MemoryBlock>(memory, new_size, mapped, type));
            ++stats.block_count;
            stats.block_bytes += new_size;
            // The fresh block begins at offset 0, which suits every alignment, and is at least
            // size bytes long, so this placement cannot fail.
            vk::DeviceSize offset = 0;
            const bool placed = pool.back()->TryAllocate(size, alignment, &offset);
            ASSERT(placed);
            return finish(*pool.back(), offset);
        }
        if (new_size / 2 < size) {
            break;
        }
    }
    // Last resort in this type: exactly the bytes asked for.
    return AllocateDedicated(request, type, allocation);
}

// Must not be called with the mutex held, as it is not recursive. On failure *allocation is left
// untouched.
vk::Result MemoryAllocator::Allocate(const Request& request, MemoryUsage usage,
                                     Allocation* allocation) {
    std::scoped_lock lock{mutex};
    u32 candidates = request.requirements.memoryTypeBits;
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    // Falls back to the next acceptable memory type whenever one runs out.
    while (true) {
        const s32 type = FindMemoryType(candidates, usage);
        // Either no type was acceptable from the start, giving out of device memory, or all have
        // been tried and the last one's error is returned.
        if (type < 0) {
            return result;
        }
        result = AllocateInType(request, static_cast<u32>(type), allocation);
        if (result == vk::Result::eSuccess) {
            stats.used_bytes += allocation->size;
            ++stats.allocation_count;
            return result;
        }
        // Dropping the failed type guarantees the loop ends: candidates 1011 in binary with type 1
        // failing become 1001.
        candidates &= ~(1u << type);
    }
}

// Accepts an empty allocation and empties the one it is given, so a second call with the same
// object does nothing. Copies of it are not reset.
void MemoryAllocator::Free(Allocation& allocation) {
    if (!allocation) {
        return;
    }
    std::scoped_lock lock{mutex};
    stats.used_bytes -= allocation.size;
    --stats.allocation_count;
    if (allocation.dedicated) {
        ReleaseMemory(allocation.memory, allocation.mapped != nullptr);
        --stats.dedicated_count;
        stats.dedicated_bytes -= allocation.size;
    } else {
        MemoryBlock* block = allocation.block;
        block->Release(allocation.offset, allocation.size);
        if (block->Empty()) {
            // Keep one empty block per pool for the next allocation; free any further ones.
            for (auto& pool : pools[block->type]) {
                // A block knows its memory type but not which of the two pools holds it, so both
                // are searched.
                const auto it = std::find_if(pool.begin(), pool.end(),
                                             [block](const auto& b) { return b.get() == block; });
                if (it == pool.end()) {
                    continue;
                }
                // Includes the block just emptied, so a count of 1 means it is the only spare and
                // stays, which avoids a driver call each time a single resource comes and goes.
                const auto empty_blocks =
                    std::count_if(pool.begin(), pool.end(), [](const auto& b) { return b->Empty(); });
                if (empty_blocks > 1) {
                    stats.block_bytes -= block->size;
                    --stats.block_count;
                    // The driver memory goes first, as erasing the entry destroys the MemoryBlock
                    // and leaves block dangling.
                    ReleaseMemory(block->memory, block->mapped != nullptr);
                    pool.erase(it);
                }
                break;
            }
        }
    }
    allocation = {};
}

// The buffer has to exist before its memory needs can be asked for. *buffer is written only on
// full success.
vk::Result MemoryAllocator::CreateBuffer(const vk::BufferCreateInfo& create_info,
                                         const AllocationCreateInfo& alloc_info,
                                         vk::Buffer* buffer, Allocation* allocation) {
    auto [result, handle] = device.createBuffer(create_info);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    const auto chain = device.getBufferMemoryRequirements2<vk::MemoryRequirements2,
                                                           vk::MemoryDedicatedRequirements>(
        vk::BufferMemoryRequirementsInfo2{.buffer = handle});
    const auto& dedicated = chain.get<vk::MemoryDedicatedRequirements>();
    const Request request{
        .requirements = chain.get<vk::MemoryRequirements2>().memoryRequirements,
        .linear = true,
        .dedicated = alloc_info.dedicated || dedicated.requiresDedicatedAllocation ||
                     dedicated.prefersDedicatedAllocation,
        .dedicated_buffer = handle,
    };
    // Allocate and Free each lock for themselves, so no lock may be held across this sequence.
    result = Allocate(request, alloc_info.usage, allocation);
    if (result == vk::Result::eSuccess) {
        result = device.bindBufferMemory(handle, allocation->memory, allocation->offset);
        if (result != vk::Result::eSuccess) {
            // Returns the piece and resets the caller's Allocation, so a failed bind looks no
            // different from having no memory.
            Free(*allocation);
        }
    }
    if (result != vk::Result::eSuccess) {
        device.destroyBuffer(handle);
        return result;
    }
    *buffer = handle;
    return result;
}

vk::Result MemoryAllocator::CreateImage(const vk::ImageCreateInfo& create_info,
                                        const AllocationCreateInfo& alloc_info, vk::Image* image,
                                        Allocation* allocation) {
    auto [result, handle] = device.createImage(create_info);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    const auto chain = device.getImageMemoryRequirements2<vk::MemoryRequirements2,
                                                          vk::MemoryDedicatedRequirements>(
        vk::ImageMemoryRequirementsInfo2{.image = handle});
    const auto& dedicated = chain.get<vk::MemoryDedicatedRequirements>();
    // Tiling picks the pool: linear images may share blocks with buffers, while any other tiling
    // goes to the image pool.
    const Request request{
        .requirements = chain.get<vk::MemoryRequirements2>().memoryRequirements,
        .linear = create_info.tiling == vk::ImageTiling::eLinear,
        .dedicated = alloc_info.dedicated || dedicated.requiresDedicatedAllocation ||
                     dedicated.prefersDedicatedAllocation,
        .dedicated_image = handle,
    };
    result = Allocate(request, alloc_info.usage, allocation);
    if (result == vk::Result::eSuccess) {
        result = device.bindImageMemory(handle, allocation->memory, allocation->offset);
        if (result != vk::Result::eSuccess) {
            Free(*allocation);
        }
    }
    if (result != vk::Result::eSuccess) {
        device.destroyImage(handle);
        return result;
    }
    *image = handle;
    return result;
}

// The buffer is destroyed before its memory is given back, so the range cannot be reused while
// still bound. Null handles and empty allocations are accepted.
void MemoryAllocator::DestroyBuffer(vk::Buffer buffer, Allocation& allocation) {
    if (buffer) {
        device.destroyBuffer(buffer);
    }
    Free(allocation);
}

void MemoryAllocator::DestroyImage(vk::Image image, Allocation& allocation) {
    if (image) {
        device.destroyImage(image);
    }
    Free(allocation);
}

// Returns a copy taken under the lock, so the figures agree with each other but may be out of date
// once returned.
AllocatorStats MemoryAllocator::GetStats() const {
    std::scoped_lock lock{mutex};
    return stats;
}

} // namespace Vulkan
