#pragma once

#include <atomic>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;

// The master timeline semaphore of a scheduler. Its counter values are ticks: the current tick is
// what the next submission signals, the gpu tick the highest value the GPU is known to have
// reached. gpu tick < current tick always.
class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const {
        return semaphore;
    }
    u64 KnownGpuTick() const {
        return gpu_tick.load(std::memory_order_acquire);
    }
    u64 CurrentTick() const {
        return current_tick.load(std::memory_order_acquire);
    }
    bool IsFree(u64 tick) const {
        return KnownGpuTick() >= tick;
    }
    // Only a submission takes ticks.
    u64 NextTick() {
        return current_tick.fetch_add(1, std::memory_order_acq_rel);
    }

    // Raises the gpu tick to the device's counter; never lowers it.
    void Refresh();
    // IsFree, after one refresh when the known gpu tick is below tick.
    bool Reached(u64 tick) {
        if (IsFree(tick)) {
            return true;
        }
        Refresh();
        return IsFree(tick);
    }
    // Returns once the GPU has reached tick.
    void Wait(u64 tick);

private:
    const Instance& instance;
    vk::Semaphore semaphore;
    std::atomic<u64> gpu_tick{0};
    std::atomic<u64> current_tick{1};
};

} // namespace Vulkan
