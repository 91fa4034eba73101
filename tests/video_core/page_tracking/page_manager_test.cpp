#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/velmora_stats.h"
#include "core/base/memory.h"
#include "page_tracking_fixture.h"

namespace {

using namespace PageTracking;
using VideoCore::PageManager;
using VideoCore::RegionBits;

constexpr ProtectCall ReadOnly(u64 address, u64 size) {
    return {address, size, 1, 0};
}
constexpr ProtectCall NoAccess(u64 address, u64 size) {
    return {address, size, 0, 0};
}
constexpr ProtectCall ReadWrite(u64 address, u64 size) {
    return {address, size, 1, 1};
}

RegionBits Mask(std::initializer_list<std::pair<u64, u64>> runs) {
    RegionBits mask;
    for (const auto& [start, end] : runs) {
        mask.SetRange(start, end);
    }
    return mask;
}

using PageManagerProtection = PageTrackingTest;

TEST_F(PageManagerProtection, CallsCoverTransitionsInFewestRuns) {
    using Op = std::function<void(const PageManager&)>;
    const auto add_write = [](u64 address, u64 size) -> Op {
        return [=](const PageManager& p) { p.UpdatePageWatchers<true, false>(address, size); };
    };
    const auto remove_write = [](u64 address, u64 size) -> Op {
        return [=](const PageManager& p) { p.UpdatePageWatchers<false, false>(address, size); };
    };
    const auto add_read = [](u64 address, u64 size) -> Op {
        return [=](const PageManager& p) { p.UpdatePageWatchers<true, true>(address, size); };
    };
    const auto remove_read = [](u64 address, u64 size) -> Op {
        return [=](const PageManager& p) { p.UpdatePageWatchers<false, true>(address, size); };
    };
    const auto add_write_mask = [](RegionBits mask) -> Op {
        return [=](const PageManager& p) { p.UpdatePageWatchersForRegion<true, false>(kBase, mask); };
    };
    struct Case {
        const char* name;
        std::vector<Op> setup;
        std::vector<Op> act;
        std::vector<ProtectCall> expected;
    };
    const Case cases[] = {
        {"A-C with B read-only", {add_write(Page(1), kPage)}, {add_write(Page(0), 3 * kPage)},
         {ReadOnly(Page(0), 3 * kPage)}},
        {"A-C with B no-access",
         {add_write(Page(1), kPage), add_read(Page(1), kPage)},
         {add_write(Page(0), 3 * kPage)},
         {ReadOnly(Page(0), kPage), ReadOnly(Page(2), kPage)}},
        {"second watcher, then both removed",
         {add_write(Page(0), kPage)},
         {add_write(Page(0), kPage), remove_write(Page(0), kPage), remove_write(Page(0), kPage)},
         {ReadWrite(Page(0), kPage)}},
        {"read watcher removed over a write watcher",
         {add_write(Page(0), kPage), add_read(Page(0), kPage)},
         {remove_read(Page(0), kPage)},
         {ReadOnly(Page(0), kPage)}},
        {"mask of one run", {}, {add_write_mask(Mask({{5, 10}}))}, {ReadOnly(Page(5), 5 * kPage)}},
        {"mask of two runs",
         {},
         {add_write_mask(Mask({{0, 10}, {20, 30}}))},
         {ReadOnly(Page(0), 10 * kPage), ReadOnly(Page(20), 10 * kPage)}},
        {"mask of two runs over a watched gap",
         {add_write(Page(10), 10 * kPage)},
         {add_write_mask(Mask({{0, 10}, {20, 30}}))},
         {ReadOnly(Page(0), 30 * kPage)}},
        {"empty mask", {}, {add_write_mask(RegionBits{})}, {}},
        {"size 0 at a page boundary", {}, {add_write(Page(3), 0)}, {}},
        {"size 0 at a region boundary", {}, {add_write(kBase + kRegion, 0)}, {}},
        {"size 0 inside a page", {}, {add_write(Page(3) + 100, 0)}, {ReadOnly(Page(3), kPage)}},
        {"unaligned range", {}, {add_write(Page(3) + 100, kPage)}, {ReadOnly(Page(3), 2 * kPage)}},
        {"range across 4 MiB",
         {},
         {add_write(kBase + kRegion - kPage, 2 * kPage)},
         {ReadOnly(kBase + kRegion - kPage, 2 * kPage)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::Rasterizer fresh;
        fresh.MapMemory(kBase, 4 * kRegion);
        const PageManager& p = fresh.GetPageManager();
        for (const Op& op : c.setup) {
            op(p);
        }
        TakeCalls();
        const u64 before = VelmoraStats::protect_calls.load();
        for (const Op& op : c.act) {
            op(p);
        }
        EXPECT_EQ(TakeCalls(), c.expected);
        EXPECT_EQ(VelmoraStats::protect_calls.load() - before, c.expected.size());
    }
}

TEST_F(PageManagerProtection, ManyWatchersKeepThePageProtectedUntilTheLast) {
    constexpr int kWatchers = 300; // more than an 8-bit counter holds
    for (int i = 0; i < kWatchers; ++i) {
        pages.UpdatePageWatchers<true, false>(Page(7), kPage);
    }
    EXPECT_EQ(pages.GetPageState(Page(7)).write_watchers, kWatchers);
    EXPECT_EQ(TakeCalls(), std::vector{ReadOnly(Page(7), kPage)});
    for (int i = 0; i < kWatchers - 1; ++i) {
        pages.UpdatePageWatchers<false, false>(Page(7), kPage);
    }
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(pages.GetPageState(Page(7)).Permission(), Core::MemoryPermission::Read);
    pages.UpdatePageWatchers<false, false>(Page(7), kPage);
    EXPECT_EQ(TakeCalls(), std::vector{ReadWrite(Page(7), kPage)});
}

TEST_F(PageManagerProtection, UnmappedMemoryIsTrackedWithAWarning) {
    const u64 outside = kBase + 8 * kRegion;
    testing::internal::CaptureStderr();
    pages.UpdatePageWatchers<true, false>(outside + 10, kPage);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Tracking memory region 0x1002000000 - 0x1002002000 which is not fully "
                       "GPU mapped."),
              std::string::npos)
        << log;
    EXPECT_EQ(TakeCalls(), std::vector{ReadOnly(outside, 2 * kPage)});
}

TEST_F(PageManagerProtection, OverlappingUpdatesFromSeveralThreadsBalance) {
    // Each thread's ranges span three granules and overlap every other thread's.
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const u64 start = kBase + kRegion - (t + 1) * 3 * kPage;
            const u64 size = kRegion + (t + 1) * 6 * kPage;
            for (int i = 0; i < kRounds; ++i) {
                pages.UpdatePageWatchers<true, false>(start, size);
                pages.UpdatePageWatchers<true, true>(start + kPage, kPage);
                pages.UpdatePageWatchers<false, true>(start + kPage, kPage);
                pages.UpdatePageWatchers<false, false>(start, size);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (u64 address = kBase + kRegion - 16 * kPage; address < kBase + 2 * kRegion + 16 * kPage;
         address += kPage) {
        const auto state = pages.GetPageState(address);
        ASSERT_EQ(state.write_watchers + state.read_watchers, 0) << std::hex << address;
    }
    // The last call on every page left it read-write.
    std::vector<ProtectCall> calls = TakeCalls();
    for (u64 address = kBase + kRegion - 12 * kPage; address < kBase + 2 * kRegion + 12 * kPage;
         address += kPage) {
        const ProtectCall* last = nullptr;
        for (const ProtectCall& call : calls) {
            if (call.address <= address && address < call.address + call.size) {
                last = &call;
            }
        }
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last->write, 1) << std::hex << address;
    }
}

using PageManagerDeathTest = PageTrackingTest;

TEST_F(PageManagerDeathTest, CounterMisuseIsFatal) {
    const auto remove_write = [&] { pages.UpdatePageWatchers<false, false>(Page(0), kPage); };
    const auto remove_read = [&] { pages.UpdatePageWatchers<false, true>(Page(0), kPage); };
    const auto overflow = [&] {
        for (int i = 0; i <= 0xFFFF; ++i) {
            pages.UpdatePageWatchers<true, false>(Page(0), kPage);
        }
    };
    const auto unaligned_mask = [&] {
        pages.UpdatePageWatchersForRegion<true, false>(kBase + kPage, Mask({{0, 1}, {2, 3}}));
    };
    EXPECT_EXIT(remove_write(), testing::ExitedWithCode(23), "Not enough watchers");
    EXPECT_EXIT(remove_read(), testing::ExitedWithCode(23), "Not enough watchers");
    EXPECT_EXIT(overflow(), testing::ExitedWithCode(23), "Too many watchers");
    EXPECT_EXIT(unaligned_mask(), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
