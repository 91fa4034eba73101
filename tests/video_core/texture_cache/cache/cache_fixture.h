#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

extern "C" uint64_t runtime_disabled_optimizations;

namespace CacheTest {

using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;

// Guest memory the cache may hash: mapped below the 40-bit limit (below 2 GiB under
// AddressSanitizer, whose shadow gap covers the rest of that range).
class GuestArena {
public:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr VAddr Base = 0x50000000;
#else
    static constexpr VAddr Base = 0x7f00000000;
#endif
    static constexpr u64 Size = 8 * MiB;

    GuestArena();
    ~GuestArena();
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;
};

// Write watchers per 4 KiB page, as the page manager would count them.
struct WatcherCounts {
    static void Hook(void* context, VAddr address, u64 size, bool track);

    int At(u64 page) const;
    // Pages with a non-zero count.
    std::map<u64, int> NonZero() const;

    mutable std::mutex mutex;
    std::map<u64, int> counts;
    int negative = 0; // removals below zero
};

// A linear single-sample colour image of 32-bit texels at address.
ImageInfo LinearInfo(VAddr address, u32 width, u32 height, vk::Format format,
                     u32 levels = 1, u32 layers = 1);
// A description of size bytes without a host image (no Vulkan image is made for it).
ImageInfo RangeInfo(VAddr address, u32 size);
// A texture request for the description, viewed in its own type and format.
TextureCache::ImageDesc Request(
    const ImageInfo& info,
    TextureCache::BindingType binding = TextureCache::BindingType::Texture);

struct CacheFixture : testing::Test {
    CacheFixture();
    void TearDown() override;

    // Registers a new image of the description as the lookups do.
    ImageId Register(const ImageInfo& info);
    void Free(ImageId id);
    // Runs the deferred destructions that are due.
    void RetireDeletions();

    const Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{VulkanTest::Device(), true};
    Vulkan::Runtime runtime{VulkanTest::Device(), scheduler};
    GuestArena arena;
    WatcherCounts watchers;
    TextureCache cache{instance, scheduler, runtime, nullptr, nullptr};
};

} // namespace CacheTest
