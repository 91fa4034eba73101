/*
 * Checks the rules for ranking physical devices, sizing the memory budget and formatting driver
 * versions on hand-built values, so no driver is needed. Make fills a FakeDevice and Before passes
 * two of them to the ranking. The pipeline binary cases use an empty first argument, as both end
 * in refusal.
 */
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using Vulkan::ComputeMemoryBudget;
using Vulkan::PhysicalDeviceRanksBefore;

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;

struct FakeDevice {
    vk::PhysicalDeviceProperties props;
    vk::PhysicalDeviceMemoryProperties memory;
};

FakeDevice Make(u32 api, vk::PhysicalDeviceType type, std::vector<u64> local_heaps) {
    FakeDevice d{};
    d.props.apiVersion = api;
    d.props.deviceType = type;
    for (const u64 size : local_heaps) {
        // The heap count doubles as the next free index. The array holds VK_MAX_MEMORY_HEAPS
        // entries, so a longer list would write past it.
        d.memory.memoryHeaps[d.memory.memoryHeapCount++] =
            vk::MemoryHeap{size, vk::MemoryHeapFlagBits::eDeviceLocal};
    }
    return d;
}

bool Before(const FakeDevice& a, const FakeDevice& b) {
    return PhysicalDeviceRanksBefore(a.props, a.memory, b.props, b.memory);
}

TEST(DeviceRanking, OrderOfTests) {
    using T = vk::PhysicalDeviceType;
    const auto integrated13 = Make(VK_API_VERSION_1_3, T::eIntegratedGpu, {2 * GiB});
    const auto discrete12 = Make(VK_API_VERSION_1_2, T::eDiscreteGpu, {16 * GiB});
    EXPECT_TRUE(Before(integrated13, discrete12)); // version beats type
    EXPECT_FALSE(Before(discrete12, integrated13));

    const auto two_heaps = Make(VK_API_VERSION_1_3, T::eDiscreteGpu, {4 * GiB, 4 * GiB});
    const auto one_heap = Make(VK_API_VERSION_1_3, T::eDiscreteGpu, {6 * GiB});
    EXPECT_TRUE(Before(one_heap, two_heaps)); // largest heap, not the total

    const auto cpu = Make(VK_API_VERSION_1_3, T::eCpu, {64 * GiB});
    const auto virt = Make(VK_API_VERSION_1_3, T::eVirtualGpu, {1 * GiB});
    EXPECT_TRUE(Before(virt, cpu));
    EXPECT_FALSE(Before(cpu, virt));
    // A device must not rank before itself, as a sort comparator requires.
    EXPECT_FALSE(Before(virt, virt));
}

TEST(DeviceRanking, MemoryBudget) {
    // An eighth is held back, at most 1 GiB: 8 GiB leaves 7, 16 leaves 15 instead of 14, and 4
    // leaves 3.5.
    EXPECT_EQ(ComputeMemoryBudget(false, 8 * GiB, 0, 8 * GiB), 7 * GiB);
    EXPECT_EQ(ComputeMemoryBudget(false, 16 * GiB, 0, 16 * GiB), 15 * GiB);
    EXPECT_EQ(ComputeMemoryBudget(false, 4 * GiB, 0, 4 * GiB), 3584 * MiB);
    EXPECT_EQ(ComputeMemoryBudget(true, 24 * GiB, 2 * GiB, 24 * GiB), 24 * GiB);
    EXPECT_EQ(ComputeMemoryBudget(true, 6 * GiB, 1 * GiB, 6 * GiB), 2560 * MiB);
    // 512 MiB is a floor here, kept even when the last argument is only 256 MiB.
    EXPECT_EQ(ComputeMemoryBudget(true, 900 * MiB, 0, 900 * MiB), 512 * MiB);
    EXPECT_EQ(ComputeMemoryBudget(true, 2 * GiB, 0, 256 * MiB), 512 * MiB);
}

TEST(DeviceRanking, DriverVersionText) {
    // This driver packs 10, 8, 8 and 6 bits: 0x8C8C8C8C splits into 562, 50, 50 and 12.
    EXPECT_EQ(Vulkan::FormatDriverVersion(4, 0x8C8C8C8C), "562.50.50.12");
    EXPECT_EQ(Vulkan::FormatDriverVersion(5, (101u << 14) | 4146), "101.4146");
    EXPECT_EQ(Vulkan::FormatDriverVersion(13, VK_MAKE_VERSION(22, 3, 6)), "22.3.6");
}

TEST(PipelineBinaryCache, DisabledOrUnsupported) {
    Vulkan::PipelineBinaryKey key{.key_size = 7};
    setenv("VELMORA_PIPELINE_BINARIES", "0", 1);
    EXPECT_FALSE(Vulkan::InitializePipelineBinaryCache({}, true, key));
    // A refusal also resets the key, so the starting 7 must be gone.
    EXPECT_EQ(key.key_size, 0u);
    unsetenv("VELMORA_PIPELINE_BINARIES");
    EXPECT_FALSE(Vulkan::InitializePipelineBinaryCache({}, false, key));
}

} // namespace
