/*
 * Stands in for both neighbours of the memory manager and checks what passes between them. The
 * exported runtime functions keep the hooks they are given and answer backing writes with a flag;
 * the renderer functions append a line of text per call. The test plays the runtime by calling the
 * stored hooks, then compares the whole call list, so order and missing calls count too. Nothing
 * may arrive before a rasterizer is set.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "gpu/shim/runtime_imports.h"

namespace {

std::vector<std::string> g_calls;
RuntimeGpuHook g_hooks[3] = {};
bool g_write_ok = true;

// Numbers come out in decimal: a call with 0x1000 and 0x4000 is expected as "4096 16384".
std::string Call(const char* name, u64 address, u64 size) {
    return std::string{name} + " " + std::to_string(address) + " " + std::to_string(size);
}

} // namespace

extern "C" {
// The argument order fixes the indices used below: 0 is map, 1 is unmap, 2 is invalidate.
__attribute__((visibility("default"))) void runtime_memory_set_gpu_hooks(RuntimeGpuHook map,
                                                                         RuntimeGpuHook unmap,
                                                                         RuntimeGpuHook invalidate) {
    g_hooks[0] = map;
    g_hooks[1] = unmap;
    g_hooks[2] = invalidate;
}
__attribute__((visibility("default"))) bool runtime_memory_write_backing(uint64_t, const void*,
                                                                         uint64_t) {
    return g_write_ok;
}
}

// The renderer's side, as the rasterizer will define it.
namespace Core::RasterizerHooks {
void RegisterMemory(Vulkan::Rasterizer*, u64 address, u64 size) {
    g_calls.push_back(Call("register", address, size));
}
void MapMemory(Vulkan::Rasterizer*, u64 address, u64 size) {
    g_calls.push_back(Call("map", address, size));
}
void UnmapMemory(Vulkan::Rasterizer*, u64 address, u64 size) {
    g_calls.push_back(Call("unmap", address, size));
}
bool InvalidateMemory(Vulkan::Rasterizer*, u64 address, u64 size, bool) {
    g_calls.push_back(Call("invalidate", address, size));
    return true;
}
void NoteBackingWrite(Vulkan::Rasterizer*, u64 address, u64 size) {
    g_calls.push_back(Call("backing", address, size));
}
} // namespace Core::RasterizerHooks

namespace {

TEST(RasterizerHooks, NoticesAndBackingWritesReachTheRenderer) {
    VelmoraRuntime::Rebind();
    auto* memory = Core::MemoryManager::Instance();
    u64 data[2] = {};
    memory->InvalidateMemory(1, 2); // no rasterizer yet: nothing
    EXPECT_TRUE(memory->TryWriteBacking(reinterpret_cast<void*>(0x100), data, 16));
    EXPECT_TRUE(g_calls.empty());

    // The address is a mere marker. The fakes above ignore the rasterizer argument, so nothing
    // here reads through it.
    memory->SetRasterizer(reinterpret_cast<Vulkan::Rasterizer*>(0x1));
    ASSERT_NE(g_hooks[0], nullptr);
    // One map notice leads to two renderer calls, register first and then map, with the same
    // range.
    g_hooks[0](0x1000, 0x4000);
    g_hooks[1](0x1000, 0x2000);
    g_hooks[2](0x3000, 0x1000);
    // A write of 8 bytes succeeds without a notice; 9 bytes is enough for one.
    EXPECT_TRUE(memory->TryWriteBacking(reinterpret_cast<void*>(0x100), data, 8)); // too small
    EXPECT_TRUE(memory->TryWriteBacking(reinterpret_cast<void*>(0x200), data, 9));
    g_write_ok = false;
    // A failed backing write is reported to the caller and leaves no "backing 768 16" in the list.
    EXPECT_FALSE(memory->TryWriteBacking(reinterpret_cast<void*>(0x300), data, 16));

    const std::vector<std::string> expected = {
        "register 4096 16384", "map 4096 16384", "unmap 4096 8192", "invalidate 12288 4096",
        "backing 512 9",
    };
    EXPECT_EQ(g_calls, expected);
}

} // namespace
