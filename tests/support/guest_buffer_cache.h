#pragma once

// A buffer cache on the shared test device over real guest memory (three 32 MiB arenas of it,
// mapped by the runtime, its fault chain answered by the cache). For test programs that link
// the runtime and the GPU library whole.

#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guest_memory.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace TestSupport {

// A buffer cache and the texture cache built with it, as the rasterizer builds them: the buffer
// cache first, holding a reference to the texture cache that follows.
struct GuestCaches {
    GuestCaches(Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime, AmdGpu::Corvane& corvane,
                VideoCore::PageManager& page_manager, const VideoCore::BufferCache::Config& config)
        : buffer{VulkanTest::Device(), scheduler, runtime, &corvane, texture, page_manager, config},
          texture{VulkanTest::Device(), scheduler, runtime, &corvane, buffer, page_manager} {}

    VideoCore::BufferCache buffer;
    VideoCore::TextureCache texture;
};

// Guest memory mapped by the runtime with its fault handler installed, and a buffer cache on the
// shared device that answers the faults. The test thread is the GPU-side thread unless a test
// says otherwise.
class GuestBufferCache : public testing::Test {
public:
    static constexpr u64 kArena = u64{32} << 20;
    static constexpr u64 kLength = 3 * kArena;

protected:
    static void SetUpTestSuite() {
        StartGuestMemory();
    }

    void SetUp() override {
        rasterizer = std::make_unique<Vulkan::Rasterizer>();
        ASSERT_EQ(memory::direct_allocate(0, static_cast<s64>(memory::pool_size()), kLength, 0, 0,
                                          &offset),
                  0);
        // The GPU's writes reach guest memory only where it has the write right.
        ASSERT_EQ(memory::direct_map(&base, kLength,
                                     memory::kProtCpuRead | memory::kProtCpuWrite |
                                         memory::kProtGpuRead | memory::kProtGpuWrite,
                                     0, offset, kArena),
                  0);
        ASSERT_TRUE(rasterizer->IsMapped(base, kLength));
        rasterizer->SetGpuSideThreads(std::this_thread::get_id(), {});
        Make(1);
    }

    void TearDown() override {
        runtime_disabled_optimizations = 0;
        scheduler.Finish();
        rasterizer->AttachBufferCache(nullptr, runtime, scheduler);
        caches.reset();
        memory::direct_unmap(base, kLength);
        memory::direct_release(offset, kLength);
        rasterizer.reset();
    }

    // A new cache in readbacks mode; ranges the previous one watched must not be written again.
    void Make(i64 mode, u64 fault_window = 0x40000, bool direct_access = false) {
        scheduler.Finish();
        rasterizer->AttachBufferCache(nullptr, runtime, scheduler);
        caches.reset();
        const VideoCore::BufferCache::Config config{
            {SteadyNs, false, mode == 2}, mode, fault_window, direct_access, false};
        caches = std::make_unique<GuestCaches>(scheduler, runtime, corvane,
                                               rasterizer->GetPageManager(), config);
        cache = &caches->buffer;
        texture_cache = &caches->texture;
        rasterizer->AttachBufferCache(cache, runtime, scheduler);
    }

    static void Fill(VAddr address, u64 size, u8 seed) {
        auto* bytes = reinterpret_cast<u8*>(address);
        for (u64 i = 0; i < size; ++i) {
            bytes[i] = static_cast<u8>(i * 7 + seed + (i >> 12));
        }
    }
    static std::vector<u8> Guest(VAddr address, u64 size) {
        std::vector<u8> bytes(size);
        std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), size);
        return bytes;
    }
    std::vector<u8> Read(const VideoCore::Buffer& buffer, u64 offset, u64 size) {
        VideoCore::Buffer target{VulkanTest::Device(), 0, size, VideoCore::MemoryType::HostCached,
                                 "read"};
        const vk::BufferCopy copy{offset, 0, size};
        runtime.CopyBuffer(&buffer, &target, std::span{&copy, 1});
        scheduler.Finish();
        target.Invalidate(0, size);
        return {target.MappedData(), target.MappedData() + size};
    }
    std::pair<VideoCore::Buffer*, u64> Obtain(VAddr address, u32 size, bool written = false) {
        return cache->ObtainBuffer(address, size, written);
    }
    // Obtains the range as written and fills it on the GPU.
    void GpuFill(VAddr address, u32 size, u32 value) {
        const auto [buffer, offset] = Obtain(address, size, true);
        ASSERT_NE(buffer, nullptr);
        runtime.FillBuffer(buffer, offset, size, value);
    }
    bool IsStream(const VideoCore::Buffer* buffer) {
        return buffer == &cache->GetStreamBuffer();
    }
    u64 HostCopies() {
        return scheduler.GetRecorder().HostCopiesRecorded();
    }
    u64 DedicatedAllocations() {
        return VulkanTest::Device().GetAllocator().GetStats().dedicated_count;
    }

    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    Vulkan::Scheduler scheduler{VulkanTest::Device(), true};
    Vulkan::Runtime runtime{VulkanTest::Device(), scheduler};
    AmdGpu::Corvane corvane;
    std::unique_ptr<GuestCaches> caches;
    VideoCore::BufferCache* cache = nullptr;
    VideoCore::TextureCache* texture_cache = nullptr;
    s64 offset = -1;
    VAddr base = 0; // three whole arenas of guest memory
};

} // namespace TestSupport
