#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// Where a resource's memory should live.
enum class MemoryUsage {
    DeviceLocal, // GPU only; device-local preferred
    Upload,      // written by the host, read by the GPU; host-visible and coherent, mapped
    Download,    // written by the GPU, read by the host; host-visible, cached preferred, mapped
    Stream,      // rewritten every frame; host-visible and coherent, device-local preferred
};

struct AllocationCreateInfo {
    MemoryUsage usage = MemoryUsage::DeviceLocal;
    bool dedicated = false; // ask for memory of its own
};

class MemoryBlock;

// One piece of device memory handed out by the allocator.
struct Allocation {
    vk::DeviceMemory memory{};
    vk::DeviceSize offset = 0;
    vk::DeviceSize size = 0;
    u8* mapped = nullptr; // null unless the memory type is host-visible
    u32 memory_type = 0;
    bool dedicated = false;
    MemoryBlock* block = nullptr; // owner for sub-allocations

    explicit operator bool() const {
        return static_cast<bool>(memory);
    }
};

struct AllocatorStats {
    u64 block_count = 0;      // shared blocks alive
    u64 block_bytes = 0;      // bytes of memory in shared blocks
    u64 dedicated_count = 0;  // dedicated allocations alive
    u64 dedicated_bytes = 0;
    u64 used_bytes = 0;       // bytes handed out (sub-allocations and dedicated)
    u64 allocation_count = 0; // live allocations
};

// Device-memory allocator over vkAllocateMemory: small resources are placed in shared blocks of
// one memory type, large ones (or those the driver wants alone) get memory of their own. Thread
// safe.
class MemoryAllocator {
public:
    static constexpr vk::DeviceSize DefaultBlockSize = 64ull << 20;

    MemoryAllocator(vk::PhysicalDevice physical_device, vk::Device device,
                    bool buffer_device_address, vk::DeviceSize block_size = DefaultBlockSize);
    ~MemoryAllocator();
    MemoryAllocator(const MemoryAllocator&) = delete;
    MemoryAllocator& operator=(const MemoryAllocator&) = delete;

    // Creates the resource and binds memory to it. On failure nothing is left behind and the
    // result says why (eErrorOutOfDeviceMemory when no memory type can hold it).
    vk::Result CreateBuffer(const vk::BufferCreateInfo& create_info,
                            const AllocationCreateInfo& alloc_info, vk::Buffer* buffer,
                            Allocation* allocation);
    vk::Result CreateImage(const vk::ImageCreateInfo& create_info,
                           const AllocationCreateInfo& alloc_info, vk::Image* image,
                           Allocation* allocation);
    void DestroyBuffer(vk::Buffer buffer, Allocation& allocation);
    void DestroyImage(vk::Image image, Allocation& allocation);

    void Free(Allocation& allocation);

    AllocatorStats GetStats() const;

    // The memory type chosen first for the usage among memory_type_bits, or -1 when none fits.
    s32 FindMemoryType(u32 memory_type_bits, MemoryUsage usage) const;

private:
    struct Request {
        vk::MemoryRequirements requirements;
        bool linear = true;
        bool dedicated = false;
        vk::Buffer dedicated_buffer{};
        vk::Image dedicated_image{};
    };

    vk::Result Allocate(const Request& request, MemoryUsage usage, Allocation* allocation);
    vk::Result AllocateInType(const Request& request, u32 type, Allocation* allocation);
    vk::Result AllocateDedicated(const Request& request, u32 type, Allocation* allocation);
    vk::Result AllocateMemory(vk::DeviceSize size, u32 type, const void* next,
                              vk::DeviceMemory* memory, u8** mapped);
    void ReleaseMemory(vk::DeviceMemory memory, bool mapped);

    vk::PhysicalDevice physical_device;
    vk::Device device;
    bool buffer_device_address;
    vk::DeviceSize block_size;
    vk::PhysicalDeviceMemoryProperties memory_properties;

    mutable std::mutex mutex; // guards the pools and the statistics
    // One pool per memory type and resource kind: buffers (and linear images) and optimal
    // images never share a block, so the buffer-image granularity never applies.
    std::vector<std::unique_ptr<MemoryBlock>> pools[VK_MAX_MEMORY_TYPES][2];
    AllocatorStats stats;
};

} // namespace Vulkan
