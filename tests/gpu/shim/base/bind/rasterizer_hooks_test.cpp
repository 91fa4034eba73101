/*
 * Checks the path from the runtime's memory notices to the rasterizer's set of mapped ranges, and
 * two switches that decide on optional helpers. The exported runtime_memory_set_gpu_hooks keeps
 * the callbacks it receives in g_hooks, and the first test calls them as the runtime would. Rebind
 * comes first so that the export is found; a living Rasterizer is what the notices reach, and its
 * end clears the registration in the memory manager.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"

namespace {

// Slot 0 is map, 1 is unmap and 2 is invalidate; the test calls them by these numbers.
RuntimeGpuHook g_hooks[3] = {};

constexpr u64 kBase = 0x2000000000;
constexpr u64 kPage = 0x1000;

} // namespace

extern "C" {
__attribute__((visibility("default"))) void runtime_memory_set_gpu_hooks(RuntimeGpuHook map,
                                                                         RuntimeGpuHook unmap,
                                                                         RuntimeGpuHook invalidate) {
    g_hooks[0] = map;
    g_hooks[1] = unmap;
    g_hooks[2] = invalidate;
}
// Accepts every write and stores nothing, so a write can succeed although kBase is only a number
// with no host memory behind it.
__attribute__((visibility("default"))) bool runtime_memory_write_backing(uint64_t, const void*,
                                                                         uint64_t) {
    return true;
}
}

namespace {

// The runtime's map, unmap and invalidate notices reach the rasterizer that registered itself;
// once it is gone they reach nothing.
TEST(RasterizerHooks, RuntimeNoticesReachTheRasterizer) {
    VelmoraRuntime::Rebind();
    auto* memory = Core::MemoryManager::Instance();
    {
        // The inner scope destroys the rasterizer before the last checks, which need it gone.
        Vulkan::Rasterizer rasterizer;
        EXPECT_EQ(memory->GetRasterizer(), &rasterizer);
        ASSERT_NE(g_hooks[0], nullptr);

        g_hooks[0](kBase, kPage);
        g_hooks[0](kBase + kPage, kPage);
        g_hooks[0](kBase + 2 * kPage, kPage);
        EXPECT_TRUE(rasterizer.IsMapped(kBase, 3 * kPage)); // adjacent maps merge

        // Taking out the middle page splits the merged range: pages 0 and 2 stay mapped, the three
        // together do not.
        g_hooks[1](kBase + kPage, kPage);
        EXPECT_TRUE(rasterizer.IsMapped(kBase, kPage));
        EXPECT_TRUE(rasterizer.IsMapped(kBase + 2 * kPage, kPage));
        EXPECT_FALSE(rasterizer.IsMapped(kBase, 3 * kPage));

        // Invalidation answers whether the range is mapped; the memory side has no caches.
        EXPECT_TRUE(rasterizer.InvalidateMemory(kBase, kPage, false));
        EXPECT_FALSE(rasterizer.InvalidateMemory(kBase + kPage, kPage, false));
        g_hooks[2](kBase + kPage, kPage);
        memory->InvalidateMemory(kBase, kPage);

        u64 data[2] = {};
        EXPECT_TRUE(memory->TryWriteBacking(reinterpret_cast<void*>(kBase), data, 16));
    }
    EXPECT_EQ(memory->GetRasterizer(), nullptr);
    // g_hooks still holds the callbacks, so they have to cope with an absent rasterizer.
    g_hooks[0](kBase, kPage); // nothing to reach
    memory->InvalidateMemory(kBase, kPage);
}

struct RangeCase {
    u64 address;
    u64 size;
    bool mapped;
};

TEST(RasterizerHooks, IsMappedEdges) {
    Vulkan::Rasterizer rasterizer;
    rasterizer.MapMemory(kBase, 2 * kPage);
    // Size 0 is not mapped even at a mapped address. The range at kBase - 1 straddles the start
    // and the one at kBase + kPage ends a page too far. In the last row the end wraps past 2^64 to
    // 3, which must not pass as a small end address.
    const RangeCase cases[] = {
        {kBase, 2 * kPage, true},      {kBase + 8, 8, true},
        {kBase, 0, false},             {kBase - 1, 2, false},
        {kBase + kPage, 2 * kPage, false}, {~u64{0} - 4, 8, false},
    };
    for (const RangeCase& c : cases) {
        EXPECT_EQ(rasterizer.IsMapped(c.address, c.size), c.mapped)
            << std::hex << c.address << " + " << c.size;
    }
    // Declined outside the mapped set; nothing answers inside it while no handler is set.
    EXPECT_FALSE(rasterizer.OnWriteFault(kBase + 4 * kPage, false));
    EXPECT_FALSE(rasterizer.ReadMemory(kBase + 4 * kPage, 8, false));
    EXPECT_FALSE(rasterizer.OnWriteFault(kBase, false));
}

TEST(RasterizerHooks, DrawPipeWantedTable) {
    struct Case {
        const char* value;
        u32 threads;
        bool wanted;
    };
    // Unset and empty leave the choice to the thread count, with 8 as the lowest that wants the
    // pipe. Otherwise the first character decides alone: "10" is on with 2 threads, "yes" is off
    // with 64.
    const Case cases[] = {
        {nullptr, 8, true}, {nullptr, 7, false}, {"", 8, true},   {"", 7, false},
        {"0", 64, false},   {"1", 1, true},      {"yes", 64, false}, {"10", 2, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::Rasterizer::DrawPipeWanted(c.value, c.threads), c.wanted)
            << (c.value ? c.value : "(unset)") << " " << c.threads;
    }
}

TEST(RasterizerHooks, BindHelperWantsALeadingOne) {
    struct Case {
        const char* value;
        bool wanted;
    };
    const Case cases[] = {{nullptr, false}, {"1", true}, {"10", true}, {"yes", false}, {"0", false}};
    for (const Case& c : cases) {
        // setenv needs a real string, so the null row removes the variable; an inherited value
        // would decide otherwise. The answer has to follow the variable from row to row, so it
        // cannot be remembered from the first call.
        if (c.value != nullptr) {
            setenv("VELMORA_TEXTURE_HELPER", c.value, 1);
        } else {
            unsetenv("VELMORA_TEXTURE_HELPER");
        }
        EXPECT_EQ(Vulkan::Rasterizer::BindHelperWanted(), c.wanted) << (c.value ? c.value : "");
    }
    unsetenv("VELMORA_TEXTURE_HELPER");
}

} // namespace
