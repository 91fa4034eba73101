#include <atomic>
#include <cstdlib>
#include <vector>

#include "tests/video_core/texture_cache/cache/cache_fixture.h"

namespace CacheTest {
namespace {

// A collector whose device reports the memory-budget extension with figures the test sets:
// a budget of 1000 MiB gives trigger 700, pressure 850 and critical 950 MiB.
struct Collector : CacheFixture {
    Collector() {
        cache.SetDeviceMemory({
            .budget_extension = true,
            .integrated = true,
            .usage = [this] { return usage; },
            .budget_now = [] { return 1000 * MiB; },
        });
    }

    // count images of size bytes each, stamped at the current GC tick (no host images).
    std::vector<ImageId> Images(u32 count, u64 size) {
        std::vector<ImageId> ids;
        for (u32 i = 0; i < count; ++i) {
            ids.push_back(Register(RangeInfo(next, static_cast<u32>(size))));
            next += size;
        }
        return ids;
    }
    // Runs below the trigger until the GC tick has advanced by ticks.
    void Age(u64 ticks) {
        const u64 saved = usage;
        usage = 0;
        for (u64 i = 0; i < ticks; ++i) {
            cache.RunGarbageCollector();
        }
        usage = saved;
    }
    // Images the collector freed are destroyed once the GPU passed their tick.
    u32 Live(const std::vector<ImageId>& ids) {
        RetireDeletions();
        u32 live = 0;
        for (const ImageId id : ids) {
            live += cache.IsImageLive(id) ? 1 : 0;
        }
        return live;
    }

    u64 usage = 0;
    VAddr next = 0x1000000000;
};

TEST_F(Collector, EvictionsPerPassFollowThePressure) {
    struct Case {
        const char* name;
        u64 usage_mib;
        u64 image_mib;
        u64 age;
        u32 evicted;
    };
    const Case cases[] = {
        {"below the trigger", 600, 1, 200, 0},
        {"above the trigger: 10 older than 16 ticks", 800, 1, 20, 10},
        {"above the trigger, images too young", 800, 1, 15, 0},
        {"pressured: 20 older than 80 ticks", 900, 1, 90, 20},
        {"pressured, only 16 ticks old", 900, 1, 20, 0},
        // 864 -> 848 MiB after 4 evictions: the remaining 16 halve to 8.
        {"halved below the pressure", 864, 4, 90, 12},
        // 20 in the first pass, then 31 until 949 MiB, and the remaining 9 quartered to 2.
        {"critical second pass", 1000, 1, 170, 53},
    };
    for (const Case& c : cases) {
        usage = 0;
        const std::vector<ImageId> ids = Images(60, c.image_mib * MiB);
        Age(c.age);
        usage = c.usage_mib * MiB;
        cache.RunGarbageCollector();
        EXPECT_EQ(60 - Live(ids), c.evicted) << c.name;
        for (const ImageId id : ids) {
            if (cache.IsImageLive(id)) {
                Free(id);
            }
        }
    }
    EXPECT_EQ(cache.Thresholds().trigger, 700 * MiB);
    EXPECT_EQ(cache.Thresholds().pressure, 850 * MiB);
    EXPECT_EQ(cache.Thresholds().critical, 950 * MiB);
}

TEST_F(Collector, KeepsTheOnlyCopyOfGpuData) {
    usage = 0;
    std::vector<ImageId> ids = Images(4, MiB);
    const u32 flags[] = {
        VideoCore::GpuModified,                            // clean: kept
        VideoCore::GpuModified | VideoCore::MaybeCpuDirty, // only maybe dirty: kept too
        VideoCore::GpuModified | VideoCore::CpuDirty,      // the CPU overwrote it: evicted
        VideoCore::CpuDirty,                               // never rendered: evicted
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        VideoCore::Image& image = cache.GetImage(ids[i]);
        image.flags = (image.flags & ~0xFu) | flags[i];
        image.info.tile_mode = AmdGpu::TileMode::Thin1DThin; // tiled: never written back
    }
    Age(200);
    usage = 1000 * MiB; // critical
    cache.RunGarbageCollector();
    EXPECT_EQ(Live({ids[0]}), 1u);
    EXPECT_EQ(Live({ids[1]}), 1u);
    EXPECT_EQ(Live({ids[2], ids[3]}), 0u);
    EXPECT_EQ(cache.WrittenBackImages(), 0u);
    Free(ids[0]);
    Free(ids[1]);
}

TEST_F(Collector, LinearGpuImageIsWrittenBackOnlyInTheCriticalPass) {
    const ImageId id = Register(LinearInfo(GuestArena::Base, 64, 64, vk::Format::eR8G8B8A8Unorm));
    cache.GetImage(id).flags = VideoCore::GpuModified | VideoCore::Registered;
    Age(200);
    usage = 900 * MiB; // pressured, not critical
    cache.RunGarbageCollector();
    EXPECT_EQ(Live({id}), 1u);
    usage = 1000 * MiB;
    cache.RunGarbageCollector();
    EXPECT_EQ(Live({id}), 0u);
    EXPECT_EQ(cache.WrittenBackImages(), 1u);
}

// Counts the Vulkan samplers destroyed while it lives.
class SamplerDestroys {
public:
    SamplerDestroys() {
        original = VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySampler;
        count = 0;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySampler = &Destroy;
    }
    ~SamplerDestroys() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySampler = original;
    }
    SamplerDestroys(const SamplerDestroys&) = delete;
    SamplerDestroys& operator=(const SamplerDestroys&) = delete;

    static inline std::atomic<u32> count{0};

private:
    static void VKAPI_PTR Destroy(VkDevice device, VkSampler sampler,
                                  const VkAllocationCallbacks* allocator) {
        ++count;
        original(device, sampler, allocator);
    }
    static inline PFN_vkDestroySampler original = nullptr;
};

// A device that allows 64 samplers: collection from 48, pressure from 56, a second pass from 60.
TEST_F(Collector, SamplersAreEvictedByAgeUnderTheAllocationLimit) {
    struct Case {
        const char* name;
        u64 made_at; // the GC tick when the samplers are made
        u32 count;
        u64 age;
        u32 evicted;
    };
    const Case cases[] = {
        {"below three quarters", 200, 47, 200, 0},
        {"10 older than 16 ticks", 200, 48, 16, 10},
        {"too young", 200, 48, 15, 0},
        {"a tick below the age limit bounds the walk at 0", 0, 48, 15, 10},
        {"pressured: 20 older than 80 ticks", 200, 56, 80, 20},
        {"pressured, only 79 ticks old", 200, 56, 79, 0},
        {"second pass: 40 more older than 160 ticks", 200, 62, 160, 60},
        {"second pass, none older than 160 ticks", 200, 62, 159, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureCache samplers{instance, scheduler, runtime, nullptr, nullptr};
        samplers.SetSamplerLimit(u64{1} << 20);
        for (u64 i = 0; i < c.made_at; ++i) {
            samplers.RunGarbageCollector();
        }
        for (u32 i = 0; i < c.count; ++i) {
            (void)samplers.GetSampler(AmdGpu::Sampler{}, {}, false, static_cast<f32>(i) / 64);
        }
        for (u64 i = 0; i < c.age; ++i) {
            samplers.RunGarbageCollector();
        }
        ASSERT_EQ(samplers.NumSamplers(), c.count);
        samplers.SetSamplerLimit(64);
        const SamplerDestroys destroys;
        samplers.RunGarbageCollector();
        EXPECT_EQ(samplers.NumSamplers(), c.count - c.evicted);
        // A command recorded before the collection may still use an evicted sampler: it is
        // destroyed only once the GPU has passed that point.
        scheduler.PopPendingOperations();
        EXPECT_EQ(SamplerDestroys::count, 0u);
        RetireDeletions();
        EXPECT_EQ(SamplerDestroys::count, c.evicted);
    }
}

using CollectorDeathTest = Collector;

// The forced budget is read once per process, and only on a device with the extension.
TEST_F(CollectorDeathTest, ForcedBudgetReplacesTheThresholds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VELMORA_GC_BUDGET_MB", "2048", 1);
            const VideoCore::CacheThresholds before = cache.Thresholds();
            cache.SetDeviceMemory(VideoCore::TextureCache::DeviceMemory{});
            cache.RunGarbageCollector();
            const bool unchanged = cache.Thresholds().trigger == before.trigger &&
                                   cache.Thresholds().pressure == before.pressure;
            VideoCore::TextureCache::DeviceMemory extension{};
            extension.budget_extension = true;
            extension.usage = [] { return u64{0}; };
            cache.SetDeviceMemory(extension);
            cache.RunGarbageCollector();
            const VideoCore::CacheThresholds& t = cache.Thresholds();
            std::_Exit(unchanged && t.trigger == 1503238548 && t.pressure == 1825361060 &&
                               t.critical == 2040109420
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace CacheTest
