// Sub-allocating 64 KiB buffers from shared blocks against one vkAllocateMemory per buffer,
// on the same device. The ratio of the two times is the allocator's gain.

#include <benchmark/benchmark.h>

#include "bench/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using Bench::Device;

// Both benchmarks create a whole batch of buffers and only then destroy it, so 64 of them are
// alive together, 4 MiB of payload, and creation and destruction are both timed. Each counts
// buffers as its items, which makes the per-item rates comparable.
constexpr vk::DeviceSize BufferSize = 64 << 10;
constexpr int Batch = 64;

vk::BufferCreateInfo BufferInfo() {
    return {.size = BufferSize,
            .usage = vk::BufferUsageFlagBits::eStorageBuffer |
                     vk::BufferUsageFlagBits::eTransferDst};
}

void BM_SubAllocate64K(benchmark::State& state) {
    auto& allocator = Device().GetAllocator();
    vk::Buffer buffers[Batch];
    Vulkan::Allocation allocations[Batch];
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            // A failure ends the run through SkipWithError, since a time taken over missing
            // buffers would mean nothing.
            if (allocator.CreateBuffer(BufferInfo(), {}, &buffers[i], &allocations[i]) !=
                vk::Result::eSuccess) {
                state.SkipWithError("allocation failed");
                return;
            }
        }
        for (int i = 0; i < Batch; ++i) {
            allocator.DestroyBuffer(buffers[i], allocations[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}
BENCHMARK(BM_SubAllocate64K);

void BM_AllocateMemoryPerBuffer64K(benchmark::State& state) {
    const vk::Device device = Device().GetDevice();
    // Looked up once before the loop, so the search stays out of the measured time.
    const s32 type = Device().GetAllocator().FindMemoryType(~0u, Vulkan::MemoryUsage::DeviceLocal);
    vk::Buffer buffers[Batch];
    vk::DeviceMemory memories[Batch];
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            buffers[i] = device.createBuffer(BufferInfo()).value;
            const auto requirements = device.getBufferMemoryRequirements(buffers[i]);
            // The size comes from the driver's requirements, which may exceed the 65536 bytes
            // asked for; offset 0 in the bind below meets any alignment.
            memories[i] = device
                              .allocateMemory({.allocationSize = requirements.size,
                                               .memoryTypeIndex = static_cast<u32>(type)})
                              .value;
            (void)device.bindBufferMemory(buffers[i], memories[i], 0);
        }
        for (int i = 0; i < Batch; ++i) {
            // The buffer goes before the memory bound to it, so no live buffer is left on freed
            // memory.
            device.destroyBuffer(buffers[i]);
            device.freeMemory(memories[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}
BENCHMARK(BM_AllocateMemoryPerBuffer64K);

} // namespace
