/*
 * Checks the ring of draw and dispatch descriptions that a device-loss report matches against
 * checkpoint markers read back from the queue. Record hands out rising ids and fills ring entries,
 * ReadEntry copies an entry back if it still holds the asked id, and the report prints the markers
 * followed by the newest descriptions. Ring, counter and enabled flag are shared by the whole
 * process, so a test sets the ones it relies on before it records or reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"

namespace {

namespace GpuCheckpoint = Vulkan::GpuCheckpoint;
using Checkpoints = GpuCheckpoint::detail::Checkpoints;

// An empty ring with checkpoints on and the counter at start.
void ResetRing(u64 start) {
    // Tests restart the counter and so reuse ids; an entry left from an earlier test could
    // otherwise pass for a new one with the same id. With a start of 0 the first recorded id is 1,
    // so 0 belongs to no recorded description.
    for (u32 i = 0; i < GpuCheckpoint::RingSize; ++i) {
        GpuCheckpoint::Ring()[i].id.store(0);
    }
    // The counter holds the last id handed out, not the next one.
    GpuCheckpoint::Counter().store(start);
    GpuCheckpoint::EnabledFlag().store(true);
}

// The report gets its checkpoints from a callback, which here returns the given list in place of a
// queue readback. Stderr is captured only to be dropped; the tests compare stdout.
std::string Report(const Checkpoints& checkpoints) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GpuCheckpoint::detail::Report("queue submit", [&] { return checkpoints; });
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

// The ids listed under the newest descriptions.
std::vector<u64> NewestIds(const std::string& out) {
    std::vector<u64> ids;
    // Searching from this heading leaves out the ids in the stage lines above it. If the heading
    // is missing, at is npos, the next find fails as well and the list comes back empty.
    std::size_t at = out.find("GPU: the newest 12 descriptions (most recent last):\n");
    while ((at = out.find("\n  #", at)) != std::string::npos) {
        // Steps over the newline, two spaces and the hash to the digits, where stoull stops at the
        // first non-digit. The next search starts inside this line and so finds the following one.
        at += 4;
        ids.push_back(std::stoull(out.substr(at)));
    }
    return ids;
}

// Both ends are included: Range(2, 13) gives twelve ids.
std::vector<u64> Range(u64 first, u64 last) {
    std::vector<u64> ids;
    for (u64 id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

TEST(GpuCheckpoint, ReportListsTheNewestTwelveDescriptions) {
    struct Case {
        u64 recorded;
        std::vector<u64> listed;
    };
    // Below, at and just past the limit of twelve: with 13 recorded, id 1 drops out and 2 to 13
    // remain.
    const Case cases[] = {{5, Range(1, 5)}, {12, Range(1, 12)}, {13, Range(2, 13)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        ResetRing(0);
        for (u64 i = 0; i < c.recorded; ++i) {
            GpuCheckpoint::Record("draw", i, 0, 3, 1);
        }
        EXPECT_EQ(NewestIds(Report({})), c.listed);
    }
}

TEST(GpuCheckpoint, ReportMatchesMarkersWithTheirEntriesAndImages) {
    ResetRing(0);
    // 37 and 126 are the Vulkan format values that the report prints as R8G8B8A8Unorm and
    // D32Sfloat. The last field holds flag bits: 0b110 is printed as "target general" and 0b001 as
    // "depth".
    const GpuCheckpoint::ImageSlot images[] = {{0x20000, 37, 64, 32, 1, 1, 0b110},
                                               {0x30000, 126, 16, 16, 2, 6, 0b001}};
    const u64 dispatch = GpuCheckpoint::Record("dispatch", 0xabc, 8, 4, 1, images);
    const u64 overwritten = GpuCheckpoint::Record("draw", 1, 2, 3, 4);
    // The dispatch took id 1 and the draw id 2, so these records take 3 to 16386 with a ring of
    // 16384 entries. Ids 16385 and 16386 land on the entries of 1 and 2, which makes both early
    // markers stale.
    for (u32 i = 0; i < GpuCheckpoint::RingSize; ++i) {
        GpuCheckpoint::Record("draw-indir", 5, 0, 1, 1);
    }
    const std::string out =
        Report({{vk::PipelineStageFlagBits::eTopOfPipe, dispatch},
                {vk::PipelineStageFlagBits::eBottomOfPipe, overwritten},
                {vk::PipelineStageFlagBits::eNone, dispatch + GpuCheckpoint::RingSize}});
    // No other thread records here, so the counter is the id of the final draw, 16386.
    const u64 last = GpuCheckpoint::Counter().load();
    EXPECT_NE(out.find("GPU: 3 checkpoint(s) read back from the queue; last draws/dispatches "
                       "issued before it, newest id last: \n"
                       "  stage TopOfPipe: #1 (description already overwritten)\n"
                       "  stage BottomOfPipe: #2 (description already overwritten)\n"
                       "  stage None: #16385 draw-indir a=0x5 b=0 c=1 d=1\n"
                       "GPU: the newest 12 descriptions"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  #" + std::to_string(last) + " draw-indir a=0x5 b=0 c=1 d=1\n"),
              std::string::npos);
    // The dispatch's two images must vanish with its description; a reused entry that kept the old
    // image count would list them under a draw.
    EXPECT_EQ(out.find("        image"), std::string::npos) << out;

    // The dispatch's own entry, while it still holds it.
    ResetRing(0);
    const u64 id = GpuCheckpoint::Record("dispatch", 0xabc, 8, 4, 1, images);
    EXPECT_NE(Report({{vk::PipelineStageFlagBits::eFragmentShader, id}})
                  .find("  stage FragmentShader: #1 dispatch a=0xabc b=0x8 c=4 d=1\n"
                        "        image 0x20000 R8G8B8A8Unorm 64x32 levels 1 layers 1 target "
                        "general\n"
                        "        image 0x30000 D32Sfloat 16x16 levels 2 layers 6 depth\n"),
              std::string::npos);
}

TEST(GpuCheckpoint, RecordingKeepsToTheEntryLayout) {
    ResetRing(0);
    // Both inputs exceed an entry: the description is cut to 15 characters and its terminator, and
    // the seven images are cut to MaxImages.
    const GpuCheckpoint::ImageSlot seven[7] = {};
    const u64 id = GpuCheckpoint::Record("a-description-too-long", 0, 0, 0, 0, seven);
    GpuCheckpoint::Entry copy{};
    ASSERT_TRUE(GpuCheckpoint::ReadEntry(id, copy));
    EXPECT_STREQ(copy.description, "a-description-t");
    EXPECT_EQ(copy.image_count, GpuCheckpoint::MaxImages);

    // An entry another thread is still writing stays its own; the command keeps its marker.
    GpuCheckpoint::Ring()[2].id.store(GpuCheckpoint::Busy);
    // The record above took id 1, so this one gets 2 and meets the busy entry. The id is still
    // returned, while the entry stays busy and cannot be read.
    EXPECT_EQ(GpuCheckpoint::Record("draw", 7, 0, 0, 0), 2u);
    EXPECT_FALSE(GpuCheckpoint::ReadEntry(2, copy));
    EXPECT_EQ(GpuCheckpoint::Ring()[2].id.load(), GpuCheckpoint::Busy);
    GpuCheckpoint::EnabledFlag().store(false);
    EXPECT_EQ(GpuCheckpoint::Record("draw", 0, 0, 0, 0), 0u);
    GpuCheckpoint::EnabledFlag().store(true);
    // Needs the flag switched back on, or the 0 would only prove the switch again. The increment
    // from the largest u64 gives 0, the value that stands for no marker.
    GpuCheckpoint::Counter().store(~u64{0});
    EXPECT_EQ(GpuCheckpoint::Record("draw", 0, 0, 0, 0), 0u); // wrapped: no marker
}

// Recording threads rewrite entries while a report reads them: a copy is either whole or
// refused. Run under ThreadSanitizer too.
TEST(GpuCheckpoint, ReadersSeeWholeEntriesWhileWritersRewriteThem) {
    ResetRing(0);
    std::atomic<bool> done{false};
    std::atomic<u64> torn{0};
    std::vector<std::thread> writers;
    // Two writers make 40000 records, more than twice the ring's 16384 entries, so entries are
    // rewritten as well as filled.
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            const char* name = t == 0 ? "draw" : "dispatch";
            for (int i = 0; i < 20000; ++i) {
                // The same number goes into all four values and the image address, so a copy mixed
                // from two different numbers shows up as unequal fields.
                const u64 v = static_cast<u64>(i);
                const GpuCheckpoint::ImageSlot image{v, 1, 2, 3, 4, 5, 6};
                GpuCheckpoint::Record(name, v, v, v, v, std::span{&image, 1});
            }
        });
    }
    std::thread reader{[&] {
        GpuCheckpoint::Entry copy{};
        while (!done.load()) {
            const u64 last = GpuCheckpoint::Counter().load();
            // Stays close to the newest ids, where the writers are at work: a last id of 100 reads
            // 36 to 100, 10 reads 1 to 10, and 0 reads nothing.
            for (u64 id = last > 64 ? last - 64 : 1; id <= last; ++id) {
                // A refusal is a valid outcome, for instance for an id whose entry is not yet
                // written; only an accepted copy is judged.
                if (!GpuCheckpoint::ReadEntry(id, copy)) {
                    continue;
                }
                const bool named = std::strcmp(copy.description, "draw") == 0 ||
                                   std::strcmp(copy.description, "dispatch") == 0;
                const bool even = copy.a == copy.b && copy.b == copy.c && copy.c == copy.d;
                const bool images = copy.image_count == 1 && copy.images[0].address == copy.a;
                if (!named || !even || !images) {
                    ++torn;
                }
            }
        }
    }};
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Set after both writers have ended, so the reader keeps going for as long as they write.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
}

// Relies on no earlier ReportLost call in this process, since the first one uses up the report;
// the tests above call detail::Report instead.
TEST(GpuCheckpoint, OnlyTheFirstLossIsReported) {
    GpuCheckpoint::EnabledFlag().store(false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GpuCheckpoint::ReportLost({}, "Semaphore::Wait");
    const std::string first = testing::internal::GetCapturedStdout();
    // The stderr capture has to be ended before the next one starts, because gtest allows a single
    // capture of a stream at a time.
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GpuCheckpoint::ReportLost({}, "Swapchain::Present");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(first.find("GPU: DEVICE LOST in Semaphore::Wait"), std::string::npos) << first;
    EXPECT_NE(first.find("GPU: checkpoints were not available, the faulting draw is unknown\n"),
              std::string::npos);
}

} // namespace
