/*
 * Ages out cached images and samplers. Each run of the collector applies backing writes, scans the
 * images, then the samplers, and finally moves gc_tick on by one, so ages grow with collector
 * runs. The image scan goes ahead only when used_memory reaches the trigger threshold; EvictImage
 * then decides on each candidate, with an EvictionPass carrying the allowance and the pressure
 * state from one candidate to the next. The image scan runs under mutex, the sampler scan under
 * sampler_mutex.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/switches.h"
#include "common/velmora_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

constexpr u64 MiB = u64{1} << 20;
constexpr u32 DirtyFlags = MaybeCpuDirty | CpuDirty | GpuDirty;

// VELMORA_GC_BUDGET_MB in bytes, read once per process; 0 when unset or not a number.
u64 ForcedBudget() {
    static const u64 bytes = [] {
        const char* value = Common::Switches::Text("VELMORA_GC_BUDGET_MB");
        return value == nullptr ? 0 : std::strtoull(value, nullptr, 10) * MiB;
    }();
    return bytes;
}

// Stops at 0 for an early tick: tick 5 with age 16 gives 0, where plain unsigned subtraction would
// wrap to a huge bound and make new items look old.
u64 Below(u64 tick, u64 age) {
    return tick < age ? 0 : tick - age;
}

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

void TextureCache::RunGarbageCollector() {
    // The destructor runs on leaving the method, after both scans, so they still compare ages
    // against the tick of this run.
    struct Advance {
        std::atomic<u64>& tick;
        ~Advance() {
            tick.fetch_add(1, std::memory_order_relaxed);
        }
    } advance{gc_tick};
    {
        std::scoped_lock lock{mutex};
        ApplyBackingWrites();
    }
    GarbageCollectImages();
    GarbageCollectSamplers();
}

void TextureCache::GarbageCollectImages() {
    const u64 begin = VelmoraStats::enabled ? SteadyNs() : 0;
    struct Timer {
        u64 begin;
        ~Timer() {
            if (VelmoraStats::enabled) {
                VelmoraStats::t_gc += SteadyNs() - begin;
            }
        }
    } timer{begin};

    if (device_memory.budget_extension) {
        used_memory = device_memory.usage ? device_memory.usage() : 0;
        const u64 forced = ForcedBudget();
        if (forced != 0 || device_memory.integrated) {
            const u64 budget =
                forced != 0 ? forced : (device_memory.budget_now ? device_memory.budget_now() : 0);
            if (budget != 0) {
                // A budget of 1000 MiB gives limits of 700, 850 and 950 MiB. A budget of 0 is
                // skipped above, since zero limits would make any usage count as critical.
                thresholds.trigger = (budget / 10) * 7;
                thresholds.pressure = (budget / 100) * 85;
                thresholds.critical = (budget / 100) * 95;
            }
        }
    }
    if (used_memory < thresholds.trigger) {
        return;
    }

    std::scoped_lock lock{mutex};
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    const bool pressured = used_memory >= thresholds.pressure;
    EvictionPass pass{pressured ? 20u : 10u, pressured, false};
    image_lru.ForEachItemBelow(Below(tick, pressured ? 80 : 16),
                               [&](ImageId id) { EvictImage(id, pass); });
    if (used_memory >= thresholds.critical) {
        // Usage is still critical after the first pass: start a fresh allowance of 40, with
        // critical set so that EvictImage may write linear images back before freeing them.
        pass = {40, used_memory >= thresholds.pressure, true};
        image_lru.ForEachItemBelow(Below(tick, 160), [&](ImageId id) { EvictImage(id, pass); });
    }

    const auto now = std::chrono::steady_clock::now();
    if ((pass.pressured || written_back_images != 0) &&
        now - last_eviction_report >= std::chrono::seconds{5}) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu images "
                    "evicted, %llu written back since the last report\n",
                    static_cast<unsigned long long>(used_memory >> 20),
                    static_cast<unsigned long long>(thresholds.pressure >> 20),
                    static_cast<unsigned long long>(thresholds.critical >> 20),
                    static_cast<unsigned long long>(evicted_images),
                    static_cast<unsigned long long>(written_back_images));
        std::fflush(stdout);
        last_eviction_report = now;
        evicted_images = 0;
        written_back_images = 0;
    }
}

// A candidate uses up allowance even when it is kept, which bounds the work of a pass. At 0 the
// scan's further calls return at once.
void TextureCache::EvictImage(ImageId image_id, EvictionPass& pass) {
    if (pass.remaining == 0) {
        return;
    }
    --pass.remaining;
    Image& image = slot_images[image_id];
    // A queued readback of this range has to land first, or its older bytes could later overwrite
    // what DownloadImageMemory writes below.
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::CacheCleanup);
    // GPU data that no CPU write overtook is the only copy: a maybe-dirty mark does not change
    // that until a hash finds the guest bytes changed.
    const bool only_copy = (image.flags & GpuModified) != 0 &&
                           (image.flags & (DirtyFlags & ~MaybeCpuDirty)) == 0;
    if (only_copy) {
        // An only copy is kept unless it is linear and the pass is critical; freeing it without
        // the download would lose what the GPU drew.
        if (image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned || !pass.critical) {
            return;
        }
        DownloadImageMemory(image_id, true);
        ++written_back_images;
    }
    ++evicted_images;
    FreeImage(image_id);
    if (used_memory >= thresholds.critical) {
        return;
    }
    // Below the critical limit the pass winds down: 39 left become 9, and write-backs stop. A
    // later eviction that finds usage under the pressure limit halves the rest once, for example 8
    // to 4.
    if (pass.critical) {
        pass.remaining >>= 2;
        pass.critical = false;
    } else if (pass.pressured && used_memory < thresholds.pressure) {
        pass.remaining >>= 1;
        pass.pressured = false;
    }
}

void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{sampler_mutex};
    sampler_count = samplers.size();
    if (sampler_count < thresholds.sampler_low) {
        return;
    }
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    const bool pressured = sampler_count >= thresholds.sampler_high;
    u32 remaining = pressured ? 20 : 10;
    // Each key in sampler_lru must also be in samplers, as the find result is used unchecked.
    const auto evict = [&](u64 key) {
        if (remaining == 0) {
            return;
        }
        --remaining;
        const auto it = samplers.find(key);
        const u64 lru_id = it->second.lru_id;
        // Commands recorded before this point may still sample with it.
        scheduler.DeferOperation([evicted = std::move(it.value())] {});
        samplers.erase(it);
        sampler_lru.Free(lru_id);
    };
    sampler_lru.ForEachItemBelow(Below(tick, pressured ? 80 : 16), evict);
    // sampler_count is still the size from before the first scan, so this test does not see what
    // that scan evicted.
    if (sampler_count >= thresholds.sampler_critical) {
        remaining = 40;
        sampler_lru.ForEachItemBelow(Below(tick, 160), evict);
    }
}

void TextureCache::SetSamplerLimit(u64 max_allocations) {
    const CacheThresholds limits = ComputeThresholds({.max_sampler_allocations = max_allocations});
    thresholds.sampler_low = limits.sampler_low;
    thresholds.sampler_high = limits.sampler_high;
    thresholds.sampler_critical = limits.sampler_critical;
}

} // namespace VideoCore
