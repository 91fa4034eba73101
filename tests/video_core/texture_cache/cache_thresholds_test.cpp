/*
 * Checks the limits the cache derives from device properties: memory use at which collection
 * starts and tightens, and sampler counts measured against the allocation limit.
 */
#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::CacheBudgetInputs;
using VideoCore::ComputeThresholds;

constexpr u64 GiB = 1ull << 30;

TEST(CacheThresholds, MemoryBudgetsFromTheUsableEstimate) {
    struct Case {
        bool extension;
        s64 usable;
        u64 trigger;
        u64 pressure;
        u64 critical;
    };
    // Without the budget extension the usable size is ignored and fixed amounts of 1.5 and 3 GiB
    // apply. With it, 4 GiB gives 40% and 80%, rounded up, and 16 GiB gives 70% and 90%. For 2 GiB
    // the shares would fall below the fixed amounts, so those are used.
    const Case cases[] = {
        {false, 64 * GiB, 0, 0x60000000, 0xC0000000},
        {false, 0, 0, 0x60000000, 0xC0000000},
        {true, 4 * GiB, 0, 1'717'986'919, 3'435'973'837},
        {true, 16 * GiB, 4 * GiB, 12'025'908'429, 15'461'882'266},
        {true, 2 * GiB, 0, 0x60000000, 0xC0000000},
        {true, 0, 0, 0x60000000, 0xC0000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usable);
        const auto t = ComputeThresholds({.memory_budget = c.extension,
                                          .usable_memory = c.usable,
                                          .max_sampler_allocations = 4000});
        EXPECT_EQ(t.trigger, c.trigger);
        EXPECT_EQ(t.pressure, c.pressure);
        EXPECT_EQ(t.critical, c.critical);
    }
}

TEST(CacheThresholds, SamplerBudgetsFromTheAllocationLimit) {
    // The levels are 3/4, 7/8 and 15/16 of the limit, rounded down: 1000 gives 937, not 937.5.
    // Driver 28 is treated as if its limit were 1024, whatever it reports.
    const auto generic = ComputeThresholds({.max_sampler_allocations = 4000});
    EXPECT_EQ(generic.sampler_low, 3000u);
    EXPECT_EQ(generic.sampler_high, 3500u);
    EXPECT_EQ(generic.sampler_critical, 3750u);
    const auto kosmic = ComputeThresholds({.driver_id = 28, .max_sampler_allocations = 4000000});
    EXPECT_EQ(kosmic.sampler_low, 768u);
    EXPECT_EQ(kosmic.sampler_high, 896u);
    EXPECT_EQ(kosmic.sampler_critical, 960u);
    const auto odd = ComputeThresholds({.max_sampler_allocations = 1000});
    EXPECT_EQ(odd.sampler_high, 875u);
    EXPECT_EQ(odd.sampler_critical, 937u);
}

} // namespace
