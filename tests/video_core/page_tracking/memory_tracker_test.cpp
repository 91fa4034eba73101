/*
 * Drives MemoryTracker through uploads, CPU and GPU marks, write faults and hot pages, and checks
 * the runs it reports, the watcher counts in the page manager and the protection changes the
 * runtime received. One test runs thousands of random operations against TrackerModel, a plain
 * per-page restatement of the expected rules; the others check chosen sequences with exact
 * results. TakeCalls hands over the protection changes recorded since it was last called, so a
 * test drains it after its setup and before the step under test. Time comes from g_now and
 * optional behaviour from runtime_disabled_optimizations, both reset before each test.
 */
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/velmora_stats.h"
#include "page_tracking_fixture.h"
#include "video_core/buffer_cache/memory_tracker.h"

// A bit mask in which a set bit switches one behaviour off. The tests below use bits 2, 6 and 15,
// and put the mask back to zero so that later tests start with everything on.
extern "C" uint64_t runtime_disabled_optimizations;

namespace {

using namespace PageTracking;
using VideoCore::MemoryTracker;
using VideoCore::TrackerConfig;

using Runs = std::vector<std::pair<u64, u64>>;

// The tracker's clock in nanoseconds. It moves only when a test assigns it, so the hot-page window
// can be tested to the nanosecond without sleeping.
s64 g_now = 0;
s64 TestClock() {
    return g_now;
}

// What the tracker should hold for one page.
struct ModelPage {
    // Starts true because memory that was never uploaded counts as CPU-modified, which makes the
    // first upload take all of it.
    bool cpu = true;
    // Independent of cpu: a CPU mark leaves it set, so a page can be modified on both sides until
    // UnmarkGpu clears this one.
    bool gpu = false;
    // In this model it is always the opposite of cpu: an upload clears cpu and sets the watch, and
    // whatever sets cpu again also lifts the watch.
    bool write_watch = false;
    bool read_watch = false;
};

// 48 pages around the boundary of two regions.
constexpr u64 kModelStart = kBase + kRegion - 24 * kPage;
// Indices 0 to 23 lie in the lower region and 24 to 47 in the upper one, so random ranges often
// straddle the boundary.
constexpr u64 kModelPages = 48;

// The reference the tracker is compared with. Ranges are half-open page indices counted from
// kModelStart, and an empty range changes nothing. Hot pages are not modelled, so the tracker
// beside it must run with them off.
class TrackerModel {
public:
    // Has to match the last value of the TrackerConfig in use, otherwise the model expects read
    // watches the tracker doesn't set.
    explicit TrackerModel(bool read_watch_gpu_) : read_watch_gpu{read_watch_gpu_} {}

    // Runs of the selected pages of [first, end), split at region boundaries as the tracker
    // reports them.
    template <typename Pred>
    Runs RunsOf(u64 first, u64 end, Pred pred) const {
        Runs runs;
        for (u64 i = first; i < end; ++i) {
            if (!pred(pages[i])) {
                continue;
            }
            const u64 address = kModelStart + i * kPage;
            // A page extends the last run only if it follows it directly and doesn't begin a
            // region. With pages 22 to 25 selected the result is two runs, 22-23 and 24-25,
            // because page 24 starts the upper region.
            const bool joins = !runs.empty() && runs.back().first + runs.back().second == address &&
                               address % kRegion != 0;
            if (joins) {
                runs.back().second += kPage;
            } else {
                runs.push_back({address, kPage});
            }
        }
        return runs;
    }

    Runs Upload(u64 first, u64 end, bool is_written) {
        // The runs must be collected before the loop clears cpu, or the result would be empty.
        Runs runs = RunsOf(first, end, [](const ModelPage& p) { return p.cpu; });
        for (u64 i = first; i < end; ++i) {
            pages[i].cpu = false;
            // Pages that were already clean are included; they simply stay watched. A read-only
            // upload also leaves an earlier GPU mark in place.
            pages[i].write_watch = true;
            if (is_written) {
                pages[i].gpu = true;
                pages[i].read_watch = read_watch_gpu;
            }
        }
        return runs;
    }
    // Returns how many pages lost a write watch, which is what tracker_faults should grow by.
    // Pages that were already unwatched are marked again without being counted.
    u64 MarkCpu(u64 first, u64 end) {
        u64 faults = 0;
        for (u64 i = first; i < end; ++i) {
            faults += pages[i].write_watch ? 1 : 0;
            pages[i].cpu = true;
            pages[i].write_watch = false;
        }
        return faults;
    }
    void UnmarkGpu(u64 first, u64 end) {
        for (u64 i = first; i < end; ++i) {
            pages[i].gpu = false;
            pages[i].read_watch = false;
        }
    }
    void Extend(u64 first, u64 end) {
        for (u64 i = first; i < end; ++i) {
            // GPU-modified pages keep their watch so that a later store into them still faults.
            // Nothing is counted here, since these pages did not fault themselves.
            if (pages[i].write_watch && !pages[i].gpu) {
                pages[i].cpu = true;
                pages[i].write_watch = false;
            }
        }
    }
    // A write fault on [first, end) with a window: each region piece free of GPU-modified pages
    // is marked and takes the window's part in its region. False when a piece was left for a
    // readback; faults counts the faulted pages.
    bool Fault(u64 first, u64 end, u64 window_first, u64 window_end, u64& faults) {
        bool marked = true;
        // The two regions are decided separately: a GPU-modified page in one piece leaves that
        // piece untouched while the other is still marked.
        for (const auto& [lo, hi] : {std::pair{u64{0}, kSplit}, std::pair{kSplit, kModelPages}}) {
            const u64 a = std::max(first, lo);
            const u64 b = std::min(end, hi);
            if (a >= b) {
                continue;
            }
            bool gpu = false;
            // Only the faulted pages can refuse the piece. A GPU-modified page elsewhere in the
            // window is merely skipped by Extend.
            for (u64 i = a; i < b; ++i) {
                gpu = gpu || pages[i].gpu;
            }
            if (gpu) {
                marked = false;
                continue;
            }
            // Marking comes before extending because the window may cover the faulted pages. In
            // the other order Extend would lift their watches first and they would be missing from
            // the count.
            faults += MarkCpu(a, b);
            // The window is cut to this region and may end up empty. For a fault on pages 2 to 4
            // with a window of 20 to 29, only pages 20 to 23 are added.
            Extend(std::max(window_first, lo), std::min(window_end, hi));
        }
        return marked;
    }
    static constexpr u64 kSplit = kModelPages / 2; // the region boundary

    bool read_watch_gpu;
    ModelPage pages[kModelPages];
};

class MemoryTrackerTest : public PageTrackingTest {
protected:
    void SetUp() override {
        PageTrackingTest::SetUp();
        runtime_disabled_optimizations = 0;
        g_now = 0;
    }
    void TearDown() override {
        runtime_disabled_optimizations = 0;
    }

    // Collects the reported runs and also expects the second callback to have run, even when no
    // page needed uploading and the result is empty.
    static Runs Upload(MemoryTracker& tracker, u64 address, u64 size, bool is_written = false) {
        Runs runs;
        bool uploaded = false;
        tracker.ForEachUploadRange(
            address, size, is_written, [&](u64 a, u64 s) { runs.push_back({a, s}); },
            [&] { uploaded = true; });
        EXPECT_TRUE(uploaded);
        return runs;
    }
    static Runs Download(MemoryTracker& tracker, u64 address, u64 size) {
        Runs runs;
        tracker.ForEachDownloadRange(address, size, [&](u64 a, u64 s) { runs.push_back({a, s}); });
        return runs;
    }
};

TEST_F(MemoryTrackerTest, FollowsAPerPageModelOnRandomSequences) {
    for (const bool mode2 : {false, true}) {
        SCOPED_TRACE(mode2 ? "readbacks mode 2" : "readbacks mode 1");
        Vulkan::Rasterizer fresh;
        fresh.MapMemory(kBase, 4 * kRegion);
        const auto& p = fresh.GetPageManager();
        // Declared after the rasterizer whose page manager it uses, so it is destroyed first.
        MemoryTracker tracker{fresh.GetPageManager(), TrackerConfig{TestClock, false, mode2}};
        TrackerModel model{mode2};
        // The protection each page got last, as the runtime saw it.
        std::vector<std::pair<int, int>> host(kModelPages, {1, 1});
        TakeCalls();
        // Fixed seeds repeat the same sequence on each run, so a step number from a failure can be
        // reached again.
        std::mt19937 random{mode2 ? 7u : 3u};
        for (int step = 0; step < 3000; ++step) {
            const u64 first = random() % kModelPages;
            // Between 1 and 12 pages, never past the model's end. From page 40 the limit is 8, so
            // end is at most 48; from page 47 it is 1, so end is 48.
            const u64 end = first + 1 + random() % std::min<u64>(12, kModelPages - first);
            const u64 address = kModelStart + first * kPage;
            const u64 size = (end - first) * kPage;
            const u64 faults_before = VelmoraStats::tracker_faults.load();
            const int op = static_cast<int>(random() % 8);
            SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
            switch (op) {
            case 0:
            case 1: {
                const bool is_written = op == 1;
                const Runs expected = model.Upload(first, end, is_written);
                ASSERT_EQ(Upload(tracker, address, size, is_written), expected);
                break;
            }
            case 2:
                tracker.MarkRegionAsCpuModified(address, size);
                ASSERT_EQ(VelmoraStats::tracker_faults.load() - faults_before,
                          model.MarkCpu(first, end));
                break;
            case 3:
                tracker.UnmarkRegionAsGpuModified(address, size);
                model.UnmarkGpu(first, end);
                break;
            case 4:
                tracker.ExtendWriteFault(address, size);
                model.Extend(first, end);
                break;
            case 7: {
                // Chosen independently of the faulted range, so the window may contain it, overlap
                // it or lie wholly apart from it.
                const u64 window_first = random() % kModelPages;
                const u64 window_end = window_first + 1 + random() % (kModelPages - window_first);
                u64 faults = 0;
                const bool marked = model.Fault(first, end, window_first, window_end, faults);
                ASSERT_EQ(tracker.MarkCpuModifiedUnlessGpuModified(
                              address, size, true, kModelStart + window_first * kPage,
                              (window_end - window_first) * kPage),
                          marked);
                ASSERT_EQ(VelmoraStats::tracker_faults.load() - faults_before, faults);
                break;
            }
            case 5:
                // Reporting a download leaves the GPU marks as they are, so the model doesn't
                // change here.
                ASSERT_EQ(Download(tracker, address, size),
                          model.RunsOf(first, end, [](const ModelPage& m) { return m.gpu; }));
                break;
            default: {
                const auto any = [&](auto field) {
                    for (u64 i = first; i < end; ++i) {
                        if (model.pages[i].*field) {
                            return true;
                        }
                    }
                    return false;
                };
                ASSERT_EQ(tracker.IsRegionCpuModified(address, size), any(&ModelPage::cpu));
                ASSERT_EQ(tracker.IsRegionGpuModified(address, size), any(&ModelPage::gpu));
                break;
            }
            }
            // Only CPU marks and write faults may move the counter. An upload, a GPU unmark or a
            // window extension that counted faults would fail here.
            if (op != 2 && op != 7) {
                ASSERT_EQ(VelmoraStats::tracker_faults.load(), faults_before);
            }
            // Calls are replayed in order, so the last one for a page wins. Pages outside the
            // modelled 48 are ignored.
            for (const ProtectCall& call : TakeCalls()) {
                for (u64 a = call.address; a < call.address + call.size; a += kPage) {
                    if (a >= kModelStart && a < kModelStart + kModelPages * kPage) {
                        host[(a - kModelStart) / kPage] = {call.read, call.write};
                    }
                }
            }
            // All the modelled pages are checked after each step, not just the range used, so a
            // change that spills onto a neighbour is caught at once.
            for (u64 i = 0; i < kModelPages; ++i) {
                const ModelPage& m = model.pages[i];
                const auto state = p.GetPageState(kModelStart + i * kPage);
                ASSERT_EQ(state.write_watchers, m.write_watch ? 1 : 0) << "page " << i;
                ASSERT_EQ(state.read_watchers, m.read_watch ? 1 : 0) << "page " << i;
                // A read watch outranks a write watch, since reads can only fault with no access
                // at all. A page written by the GPU and then marked by the CPU has no write watch
                // left but still gets {0, 0} in mode 2.
                const std::pair<int, int> derived =
                    m.read_watch ? std::pair{0, 0} : m.write_watch ? std::pair{1, 0} : std::pair{1, 1};
                ASSERT_EQ(host[i], derived) << "page " << i;
            }
        }
    }
}

TEST_F(MemoryTrackerTest, NewRegionsAreCpuModifiedAndUnwatched) {
    MemoryTracker tracker{pages, TrackerConfig{TestClock, false, false}};
    // Never-touched memory: CPU-modified, not GPU-modified, and a CPU write changes nothing.
    tracker.MarkRegionAsCpuModified(Page(0), kPage);
    EXPECT_FALSE(tracker.IsRegionGpuModified(Page(0), kRegion));
    EXPECT_TRUE(tracker.IsRegionCpuModified(Page(0), kPage));
    EXPECT_TRUE(TakeCalls().empty());

    // The first upload takes one run per contiguous range and protects it in one call.
    EXPECT_EQ(Upload(tracker, Page(2), 5 * kPage), (Runs{{Page(2), 5 * kPage}}));
    EXPECT_EQ(TakeCalls(), (std::vector<ProtectCall>{{Page(2), 5 * kPage, 1, 0}}));
    // Pages 2 to 6 are clean from the upload above, so only the pages on either side of them are
    // reported.
    EXPECT_EQ(Upload(tracker, Page(0), 10 * kPage),
              (Runs{{Page(0), 2 * kPage}, {Page(7), 3 * kPage}}));
    // One call spans all ten pages. It includes pages 2 to 6, which are already read-only, instead
    // of splitting around them.
    EXPECT_EQ(TakeCalls(), (std::vector<ProtectCall>{{Page(0), 10 * kPage, 1, 0}}));
    EXPECT_FALSE(tracker.IsRegionCpuModified(Page(0), 10 * kPage));

    // A range across the region boundary is two pieces.
    EXPECT_EQ(Upload(tracker, kBase + kRegion - kPage, 2 * kPage),
              (Runs{{kBase + kRegion - kPage, kPage}, {kBase + kRegion, kPage}}));
}

TEST_F(MemoryTrackerTest, WriteFaultWindowSkipsGpuModifiedPages) {
    MemoryTracker tracker{pages, TrackerConfig{TestClock, false, false}};
    Upload(tracker, Page(0), 8 * kPage);
    // The page was just uploaded and is clean, so this only adds the GPU mark. Read watching is
    // off, so it stays readable.
    Upload(tracker, Page(3), kPage, true);
    const u64 faults = VelmoraStats::tracker_faults.load();
    TakeCalls();
    tracker.ExtendWriteFault(Page(0), 8 * kPage);
    EXPECT_EQ(VelmoraStats::tracker_faults.load(), faults);
    EXPECT_EQ(TakeCalls(), (std::vector<ProtectCall>{{Page(0), 3 * kPage, 1, 1},
                                                     {Page(4), 4 * kPage, 1, 1}}));
    EXPECT_EQ(pages.GetPageState(Page(3)).write_watchers, 1);
}

TEST_F(MemoryTrackerTest, AFaultAndItsWindowChangeProtectionOncePerRun) {
    struct Case {
        const char* name;
        u64 address;
        u64 size;
        u64 window;
        bool marked;
        std::vector<ProtectCall> expected;
    };
    // The last eight pages of the first region: a window of eight pages from here ends exactly at
    // the region boundary.
    const u64 last_window = kBase + kRegion - 8 * kPage;
    // In the last case the 8-byte store puts 4 bytes in each region. The lower piece takes its
    // whole window in one call, while the upper piece gets only its own page because the window
    // doesn't reach into that region.
    const Case cases[] = {
        {"fault inside, window split by the GPU page", Page(5) + 8, 8, Page(0), true,
         {{Page(0), 3 * kPage, 1, 1}, {Page(4), 4 * kPage, 1, 1}}},
        {"fault at the window's end", Page(7), 8, Page(0), true,
         {{Page(0), 3 * kPage, 1, 1}, {Page(4), 4 * kPage, 1, 1}}},
        {"fault on the GPU page", Page(3) + 8, 8, Page(0), false, {}},
        {"store across the region boundary", kBase + kRegion - 4, 8, last_window, true,
         {{last_window, 8 * kPage, 1, 1}, {kBase + kRegion, kPage, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::Rasterizer fresh;
        fresh.MapMemory(kBase, 4 * kRegion);
        MemoryTracker tracker{fresh.GetPageManager(), TrackerConfig{TestClock, false, false}};
        Upload(tracker, Page(0), 8 * kPage);
        Upload(tracker, Page(3), kPage, true);
        // Eight pages below the boundary and two above it. The second of those two is never part
        // of a fault or window, which gives the final check a page that must stay watched.
        Upload(tracker, last_window, 10 * kPage);
        TakeCalls();
        EXPECT_EQ(tracker.MarkCpuModifiedUnlessGpuModified(c.address, c.size, true, c.window,
                                                           8 * kPage),
                  c.marked);
        EXPECT_EQ(TakeCalls(), c.expected);
        // Neither the GPU page nor the page past the fault's own leaves its watch.
        const auto& p = fresh.GetPageManager();
        EXPECT_EQ(p.GetPageState(Page(3)).write_watchers, 1);
        EXPECT_EQ(p.GetPageState(kBase + kRegion + kPage).write_watchers, 1);
    }
}

TEST_F(MemoryTrackerTest, ThirdFaultMakesAPageHotForTwentySeconds) {
    MemoryTracker tracker{pages, TrackerConfig{TestClock, true, false}};
    // The counter is shared by the whole process and goes down again when a hot set is dropped, so
    // the test compares against its starting value.
    const u64 hot_before = VelmoraStats::hot_pages.load();
    g_now = 1000;
    // Leaves page 20 clean, so that later uploads of it are passes over the region that find
    // nothing to take.
    Upload(tracker, Page(20), kPage);
    // One full round: the upload protects the page, then the CPU mark lifts the watch and counts
    // as a fault. It can't be used on a page that is already hot, because such a page gets no
    // watch.
    const auto fault = [&](u64 page) {
        Upload(tracker, Page(page), kPage);
        ASSERT_EQ(pages.GetPageState(Page(page)).write_watchers, 1);
        tracker.MarkRegionAsCpuModified(Page(page), kPage);
    };
    fault(4);
    fault(4);
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before);
    fault(4);
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before + 1);
    // A hot page is uploaded on every use and never protected again.
    EXPECT_EQ(Upload(tracker, Page(4), kPage), (Runs{{Page(4), kPage}}));
    EXPECT_EQ(pages.GetPageState(Page(4)).write_watchers, 0);
    EXPECT_TRUE(tracker.IsRegionCpuModified(Page(4), kPage));

    // A second hot page later does not restart the region's window.
    g_now = 1000 + 15'000'000'000;
    // Page 9 becomes hot 15 seconds into the window that page 4 opened, so it stays hot for the
    // remaining 5 seconds only.
    for (int i = 0; i < 3; ++i) {
        fault(9);
    }
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before + 2);
    g_now = 1000 + 20'000'000'000; // exactly 20 s: still inside
    Upload(tracker, Page(9), kPage);
    EXPECT_EQ(pages.GetPageState(Page(9)).write_watchers, 0);

    // Nothing to take in the range: with bit 2 clear the pass leaves the hot set alone.
    g_now += 1;
    EXPECT_TRUE(Upload(tracker, Page(20), kPage).empty());
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before + 2);
    // With bit 2 set (and bit 6, which skips the unlocked first look) the same pass finds the
    // window over and drops the region's hot set.
    runtime_disabled_optimizations = (1u << 2) | (1u << 6);
    EXPECT_TRUE(Upload(tracker, Page(20), kPage).empty());
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before);
    runtime_disabled_optimizations = 0;
    // The page is still CPU-modified from its hot time, so it is uploaded once more, and this time
    // the watch comes back.
    EXPECT_EQ(Upload(tracker, Page(4), kPage), (Runs{{Page(4), kPage}}));
    EXPECT_EQ(pages.GetPageState(Page(4)).write_watchers, 1);

    // Counts start over: two more faults are not enough.
    fault(4);
    fault(4);
    Upload(tracker, Page(4), kPage);
    EXPECT_EQ(pages.GetPageState(Page(4)).write_watchers, 1);
}

TEST_F(MemoryTrackerTest, BitFifteenSwitchesHotPagesOff) {
    MemoryTracker tracker{pages, TrackerConfig{TestClock, true, false}};
    const u64 hot_before = VelmoraStats::hot_pages.load();
    const auto faults = [&](u64 page, int count) {
        for (int i = 0; i < count; ++i) {
            Upload(tracker, Page(page), kPage);
            tracker.MarkRegionAsCpuModified(Page(page), kPage);
        }
    };
    runtime_disabled_optimizations = 1u << 15;
    // Five faults are well past the three that normally make a page hot.
    faults(1, 5);
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before);
    runtime_disabled_optimizations = 0;
    faults(2, 3);
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before + 1);
    // Switched off: the next pass that takes pages of the region drops the hot set.
    runtime_disabled_optimizations = 1u << 15;
    // Page 2 was last marked by the CPU, so this upload has a page to take, which the drop depends
    // on.
    Upload(tracker, Page(2), kPage);
    EXPECT_EQ(VelmoraStats::hot_pages.load(), hot_before);
    EXPECT_EQ(pages.GetPageState(Page(2)).write_watchers, 1);
}

TEST_F(MemoryTrackerTest, SettingsComeFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* readbacks;
        const char* hot_pages;
        int expected; // read-watch bit 1, hot-pages bit 0
    };
    // The last two cases show how the hot-page text is read: "yes" leaves it off, while "1x" turns
    // it on despite the trailing letter.
    for (const Case& c : {Case{nullptr, nullptr, 0}, Case{"2", "1", 3}, Case{"1", "yes", 0},
                          Case{"0", "1x", 1}}) {
        // Each case runs in a child process, so the changed environment never reaches this one.
        // The two settings come back packed in the exit code: "2" and "1" give 2 + 1 = 3.
        EXPECT_EXIT(
            {
                c.readbacks ? setenv("VELMORA_READBACKS", c.readbacks, 1)
                            : unsetenv("VELMORA_READBACKS");
                c.hot_pages ? setenv("VELMORA_HOT_PAGES", c.hot_pages, 1)
                            : unsetenv("VELMORA_HOT_PAGES");
                const TrackerConfig config = MemoryTracker::DefaultConfig();
                std::_Exit((config.read_watch_gpu ? 2 : 0) + (config.hot_pages ? 1 : 0));
            },
            testing::ExitedWithCode(c.expected), "");
    }
}

} // namespace
