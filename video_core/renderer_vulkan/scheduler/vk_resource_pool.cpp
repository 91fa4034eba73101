/*
 * Recycles Vulkan command buffers and descriptor sets by comparing ticks of the master semaphore
 * with the tick the GPU has reached. Command buffers sit in slots stamped at each commit and are
 * reused one by one. Descriptor sets are allocated in batches and never returned singly: their
 * whole pool is retired with a tick and reset later. Both grow when nothing is free yet instead of
 * waiting for the GPU.
 */
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

// Starts without slots. The first commit creates them, since a base constructor could not reach
// the derived Allocate.
ResourcePool::ResourcePool(Semaphore* master_semaphore_, u64 grow_step_)
    : master_semaphore{master_semaphore_}, grow_step{grow_step_} {}

// Finds the first slot in [from, to) whose stamp the GPU has reached; an empty range finds
// nothing.
std::optional<std::size_t> ResourcePool::Search(u64 gpu_tick, std::size_t from,
                                                std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
        if (gpu_tick >= ticks[i]) {
            return i;
        }
    }
    return std::nullopt;
}

// Searches from the slot after the last one handed out, where the oldest stamps tend to be, and
// wraps around only if that fails.
std::size_t ResourcePool::CommitResource() {
    std::optional<std::size_t> found = Search(master_semaphore->KnownGpuTick(), hint, ticks.size());
    if (!found) {
        // The semaphore is refreshed only when the tick already known frees no slot, and the same
        // range is then tried again before the slots in front of hint.
        master_semaphore->Refresh();
        const u64 gpu_tick = master_semaphore->KnownGpuTick();
        found = Search(gpu_tick, hint, ticks.size());
        if (!found) {
            found = Search(gpu_tick, 0, hint);
        }
    }
    const std::size_t index = found ? *found : ManageOverflow();
    // Keeps the slot busy until the GPU reaches the current tick. The caller's work therefore has
    // to belong to that tick.
    ticks[index] = master_semaphore->CurrentTick();
    // With four slots, committing slot 3 puts hint back at 0. The size is read after any growth,
    // so it is not zero here.
    hint = (index + 1) % ticks.size();
    return index;
}

// Adds grow_step slots and returns the first of them. Their stamp of 0 makes them free at any GPU
// tick: growing from 4 to 8 returns slot 4 and leaves 5 to 7 for the next commits.
std::size_t ResourcePool::ManageOverflow() {
    const std::size_t old_size = ticks.size();
    ticks.resize(old_size + grow_step, 0);
    Allocate(old_size, old_size + grow_step);
    return old_size;
}

// The grow step of 4 has to equal Count in Allocate, which fills exactly that many buffers. The
// reset flag lets a single buffer be recorded again without resetting the whole pool.
CommandPool::CommandPool(const Instance& instance_, Semaphore* master_semaphore)
    : ResourcePool{master_semaphore, 4}, instance{instance_} {
    const vk::CommandPoolCreateInfo info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance.GetQueueFamilyIndex(),
    };
    auto [result, pool] = instance.GetDevice().createCommandPool(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}", result);
    command_pool = pool;
    SetObjectName(instance.GetDevice(), command_pool, "CommandPool");
}

// Destroying the pool frees its command buffers too, so none of them may still be executing.
CommandPool::~CommandPool() {
    instance.GetDevice().destroyCommandPool(command_pool);
}

void CommandPool::Allocate(std::size_t begin, std::size_t end) {
    constexpr u32 Count = 4;
    // Only handles move if the vector reallocates, so buffers handed out earlier stay valid.
    command_buffers.resize(end);
    const vk::CommandBufferAllocateInfo info{
        .commandPool = command_pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = Count,
    };
    const vk::Result result = instance.GetDevice().allocateCommandBuffers(
        &info, command_buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (std::size_t i = begin; i < begin + Count; ++i) {
        SetObjectName(instance.GetDevice(), command_buffers[i], "CommandPool: Command Buffer {}",
                      i);
    }
}

vk::CommandBuffer CommandPool::Commit() {
    return command_buffers[CommitResource()];
}

// Only a view of pool_sizes_ is kept and read again for each new pool, so the array behind it must
// outlive the heap. sets_per_pool_ has to be at least 32, or not even a fresh pool can serve one
// batch.
DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* master_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 sets_per_pool_)
    : device{instance.GetDevice()}, master_semaphore{master_semaphore_},
      sets_per_pool{sets_per_pool_}, pool_sizes{pool_sizes_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(curr_pool);
    while (!pending_pools.empty()) {
        const auto [pool, tick] = pending_pools.front();
        pending_pools.pop_front();
        master_semaphore->Wait(tick);
        device.destroyDescriptorPool(pool);
    }
}

// The pool is created without the flag for freeing single sets, so its sets come back only when
// the whole pool is reset.
void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo info{
        .flags = vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
        .maxSets = sets_per_pool,
        .poolSizeCount = static_cast<u32>(pool_sizes.size()),
        .pPoolSizes = pool_sizes.data(),
    };
    auto [result, pool] = device.createDescriptorPool(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}", result);
    curr_pool = pool;
    sets_taken = 0;
}

vk::Result DescriptorHeap::AllocateBatch(vk::DescriptorSetLayout layout, SetBatch& sets) {
    // Some drivers (lavapipe) never report an exhausted pool: the heap counts its sets itself.
    if (sets_taken + SetsPerBatch > sets_per_pool) {
        return vk::Result::eErrorOutOfPoolMemory;
    }
    std::array<vk::DescriptorSetLayout, SetsPerBatch> layouts;
    layouts.fill(layout);
    const vk::DescriptorSetAllocateInfo info{
        .descriptorPool = curr_pool,
        .descriptorSetCount = SetsPerBatch,
        .pSetLayouts = layouts.data(),
    };
    // Counts failed calls as well, but not batches refused by the check above.
    ++batch_allocations;
    const vk::Result result = device.allocateDescriptorSets(&info, sets.data());
    if (result == vk::Result::eSuccess) {
        sets_taken += SetsPerBatch;
    }
    return result;
}

// Returns the last set of the batch and caches the other 31 for the layout. The assignment
// replaces the cached list, which is empty whenever this is reached.
vk::DescriptorSet DescriptorHeap::HandOut(vk::DescriptorSetLayout layout, const SetBatch& sets) {
    auto& cached = descriptor_sets[static_cast<VkDescriptorSetLayout>(layout)];
    cached.assign(sets.begin(), sets.end() - 1);
    return sets.back();
}

// Serves from the layout's cached sets, then from a new batch, and retires the pool when it has no
// room for one. Vulkan is thus called about once per 32 commits of a layout.
vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    auto& cached = descriptor_sets[static_cast<VkDescriptorSetLayout>(layout)];
    if (!cached.empty()) {
        const vk::DescriptorSet set = cached.back();
        cached.pop_back();
        return set;
    }
    SetBatch sets{};
    vk::Result result = AllocateBatch(layout, sets);
    if (result == vk::Result::eSuccess) {
        return HandOut(layout, sets);
    }
    ASSERT_MSG(result == vk::Result::eErrorOutOfPoolMemory ||
                   result == vk::Result::eErrorFragmentedPool,
               "Unexpected error during descriptor set allocation: {}", result);
    // Sets from this pool may be used by work up to the current tick, so it must not be reset
    // before the GPU gets there.
    pending_pools.emplace_back(curr_pool, master_semaphore->CurrentTick());
    // The front is the pool retired longest ago. If no other is pending, it is the one just added,
    // and a new pool is created unless the GPU has already reached its tick.
    if (const auto [pool, tick] = pending_pools.front(); master_semaphore->KnownGpuTick() >= tick) {
        curr_pool = pool;
        sets_taken = 0;
        pending_pools.pop_front();
        // The reset returns every set of the pool at once, which is why sets_taken starts again
        // from 0.
        const auto reset = vk::Result(VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(
            device, static_cast<VkDescriptorPool>(curr_pool), 0));
        ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting descriptor pool: {}",
                   reset);
    } else {
        CreateDescriptorPool();
    }
    result = AllocateBatch(layout, sets);
    ASSERT_MSG(result == vk::Result::eSuccess, "Unexpected error during descriptor set allocation {}",
               result);
    // Cached sets of all layouts came from the retired pool and would turn invalid at its reset.
    // If another layout still had 10 cached, those are dropped too.
    descriptor_sets.clear();
    return HandOut(layout, sets);
}

// Does nothing when the debug utils function is not loaded. A failure is only logged, as names do
// not affect rendering.
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name) {
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT == nullptr) {
        return;
    }
    const vk::DebugUtilsObjectNameInfoEXT info{
        .objectType = type,
        .objectHandle = handle,
        .pObjectName = name,
    };
    const vk::Result result = device.setDebugUtilsObjectNameEXT(info);
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG(Render_Vulkan, "Could not set object debug name: {}", result);
    }
}

} // namespace Vulkan
