#pragma once

#include <array>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

// A ring of objects stamped with the tick of their last use; a slot is free once the GPU has
// reached its stamp.
class ResourcePool {
public:
    ResourcePool(Semaphore* master_semaphore, u64 grow_step);
    virtual ~ResourcePool() = default;
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

protected:
    // A slot free now, stamped with the current tick.
    std::size_t CommitResource();
    // Creates the objects of slots [begin, end).
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

private:
    std::size_t ManageOverflow();
    std::optional<std::size_t> Search(u64 gpu_tick, std::size_t from, std::size_t to) const;

    Semaphore* master_semaphore;
    u64 grow_step;
    std::size_t hint = 0;
    std::vector<u64> ticks;
};

class CommandPool final : public ResourcePool {
public:
    CommandPool(const Instance& instance, Semaphore* master_semaphore);
    ~CommandPool() override;

    vk::CommandBuffer Commit();

    std::size_t Size() const {
        return command_buffers.size();
    }

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    const Instance& instance;
    vk::CommandPool command_pool;
    std::vector<vk::CommandBuffer> command_buffers;
};

// Pool sizes of the pipeline cache's heap.
inline constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eCombinedImageSampler, 8192},
    {vk::DescriptorType::eSampledImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

// Hands out descriptor sets, allocated 32 at a time per layout. An exhausted pool is retired with
// the current tick and reset for reuse once the GPU has passed it. Not locked.
class DescriptorHeap final {
public:
    static constexpr u32 SetsPerBatch = 32;

    DescriptorHeap(const Instance& instance, Semaphore* master_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes, u32 sets_per_pool = 1024);
    ~DescriptorHeap();
    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout);

    vk::DescriptorPool CurrentPool() const {
        return curr_pool;
    }
    std::size_t RetiredPools() const {
        return pending_pools.size();
    }
    // Vulkan allocation calls made so far.
    u64 BatchAllocations() const {
        return batch_allocations;
    }

private:
    using SetBatch = std::array<vk::DescriptorSet, SetsPerBatch>;

    void CreateDescriptorPool();
    vk::Result AllocateBatch(vk::DescriptorSetLayout layout, SetBatch& sets);
    vk::DescriptorSet HandOut(vk::DescriptorSetLayout layout, const SetBatch& sets);

    vk::Device device;
    Semaphore* master_semaphore;
    u32 sets_per_pool;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool{};
    u32 sets_taken = 0; // from curr_pool
    u64 batch_allocations = 0;
    std::deque<std::pair<vk::DescriptorPool, u64>> pending_pools;
    tsl::robin_map<VkDescriptorSetLayout, std::vector<vk::DescriptorSet>> descriptor_sets;
};

void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name);

template <typename T>
void SetObjectName(vk::Device device, T object, std::string_view name) {
    const std::string text{name};
    SetObjectNameRaw(device, T::objectType,
                     reinterpret_cast<u64>(static_cast<typename T::CType>(object)), text.c_str());
}

template <typename T, typename... Args>
    requires(sizeof...(Args) > 0)
void SetObjectName(vk::Device device, T object, fmt::format_string<Args...> format,
                   Args&&... args) {
    SetObjectName(device, object, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace Vulkan
