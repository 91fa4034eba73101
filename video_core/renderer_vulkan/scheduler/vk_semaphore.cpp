/*
 * Wraps a Vulkan timeline semaphore and caches the highest counter value read from it, so waiting
 * for a tick already passed needs no device call. A wait tries the cached value, then one counter
 * query, and blocks on the device only when both are below the tick.
 */
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"

namespace Vulkan {

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    // Starting at 0 matches gpu_tick, while current_tick starts at 1, so the first submission's
    // signal raises the counter.
    const vk::SemaphoreTypeCreateInfo type_info{
        .semaphoreType = vk::SemaphoreType::eTimeline,
        .initialValue = 0,
    };
    const vk::SemaphoreCreateInfo info{.pNext = &type_info};
    auto [result, handle] = instance.GetDevice().createSemaphore(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}", result);
    semaphore = handle;
}

Semaphore::~Semaphore() {
    instance.GetDevice().destroySemaphore(semaphore);
}

void Semaphore::Refresh() {
    u64 old_tick = gpu_tick.load(std::memory_order_acquire);
    while (true) {
        u64 counter = 0;
        const vk::Result result = vk::Result(VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue(
            instance.GetDevice(), semaphore, &counter));
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to get master semaphore value: {}",
                   result);
        // Threads may refresh at the same time. A failed exchange reloads old_tick and queries
        // again, and a counter below the cached value is dropped, so gpu_tick cannot fall.
        if (counter < old_tick) {
            return;
        }
        if (gpu_tick.compare_exchange_weak(old_tick, counter, std::memory_order_release,
                                           std::memory_order_acquire)) {
            return;
        }
    }
}

void Semaphore::Wait(u64 tick) {
    if (KnownGpuTick() >= tick) {
        return;
    }
    Refresh();
    if (KnownGpuTick() >= tick) {
        return;
    }
    const vk::SemaphoreWaitInfo wait_info{
        .semaphoreCount = 1,
        .pSemaphores = &semaphore,
        .pValues = &tick,
    };
    vk::Result result;
    do {
        result = instance.GetDevice().waitSemaphores(wait_info, std::numeric_limits<u64>::max());
    } while (result == vk::Result::eTimeout);
    // Only a timeout repeats the wait; any other failure, such as a lost device, is reported here
    // first.
    if (result != vk::Result::eSuccess) {
        GpuCheckpoint::ReportLost(instance.GetGraphicsQueue(), "Semaphore::Wait");
        UNREACHABLE_MSG("Vulkan semaphore wait failed: {} (tick {})", result, tick);
    }
    // Lifts gpu_tick to at least tick, so later IsFree calls for it succeed without a query.
    Refresh();
}

} // namespace Vulkan
