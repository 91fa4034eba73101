#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Vulkan::DescriptorHeap;

struct Heap : testing::Test {
    Heap() {
        const vk::DescriptorSetLayoutBinding binding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
        for (auto& layout : layouts) {
            layout = device.createDescriptorSetLayout(
                               {.bindingCount = 1, .pBindings = &binding})
                         .value;
        }
    }
    ~Heap() override {
        for (auto layout : layouts) {
            device.destroyDescriptorSetLayout(layout);
        }
    }

    vk::Device device = VulkanTest::Device().GetDevice();
    Vulkan::Scheduler scheduler{VulkanTest::Device(), false};
    std::array<vk::DescriptorSetLayout, 2> layouts{};
};

TEST_F(Heap, HandsOutBatchesOf32PerLayout) {
    DescriptorHeap heap{VulkanTest::Device(), scheduler.GetMasterSemaphore(),
                        Vulkan::DescriptorHeapSizes};
    std::set<VkDescriptorSet> seen;
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(seen.insert(static_cast<VkDescriptorSet>(heap.Commit(layouts[0]))).second);
        EXPECT_EQ(heap.BatchAllocations(), 1u) << i; // the other 31 come from the cache
    }
    EXPECT_TRUE(seen.insert(static_cast<VkDescriptorSet>(heap.Commit(layouts[0]))).second);
    EXPECT_EQ(heap.BatchAllocations(), 2u);
    EXPECT_TRUE(seen.insert(static_cast<VkDescriptorSet>(heap.Commit(layouts[1]))).second);
    EXPECT_EQ(heap.BatchAllocations(), 3u);
    EXPECT_EQ(heap.RetiredPools(), 0u);
}

TEST_F(Heap, RotatesPoolsByTickAndDropsEveryCache) {
    const std::vector<vk::DescriptorPoolSize> sizes{{vk::DescriptorType::eStorageBuffer, 256}};
    {
        DescriptorHeap heap{VulkanTest::Device(), scheduler.GetMasterSemaphore(), sizes, 64};
        const vk::DescriptorPool first = heap.CurrentPool();
        heap.Commit(layouts[1]); // 31 cached for layout 1
        for (int i = 0; i < 32; ++i) {
            heap.Commit(layouts[0]);
        }
        EXPECT_EQ(heap.BatchAllocations(), 2u);
        // The pool has handed out its 64 sets: the first is retired, still in use, so a new one.
        heap.Commit(layouts[0]);
        const vk::DescriptorPool second = heap.CurrentPool();
        EXPECT_NE(second, first);
        EXPECT_EQ(heap.RetiredPools(), 1u);
        EXPECT_EQ(heap.BatchAllocations(), 3u);
        // Layout 1's cached sets belonged to the retired pool: gone.
        heap.Commit(layouts[1]);
        EXPECT_EQ(heap.BatchAllocations(), 4u);
        EXPECT_EQ(heap.RetiredPools(), 1u);

        scheduler.Finish(); // the GPU passes the first pool's tick
        for (int i = 0; i < 31 + 31; ++i) {
            heap.Commit(layouts[i % 2]);
        }
        EXPECT_EQ(heap.BatchAllocations(), 4u);
        heap.Commit(layouts[0]); // second pool exhausted: the first comes back
        EXPECT_EQ(heap.CurrentPool(), first);
        EXPECT_EQ(heap.RetiredPools(), 1u);
        EXPECT_EQ(heap.BatchAllocations(), 5u);
        scheduler.Flush(); // submits the second pool's tick; the heap waits for it when destroyed
    }
    EXPECT_GE(scheduler.GetMasterSemaphore()->KnownGpuTick(), 2u);
}

} // namespace
