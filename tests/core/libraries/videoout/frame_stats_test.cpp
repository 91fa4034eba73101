/*
 * Checks the frame-time summary and the text FrameStats prints, using made-up flip times instead
 * of real waiting. The FrameStats tests advance a time point by hand, pass it to OnFlip, and
 * search the text collected in a memory stream. The fault counter is static and outlives each
 * FrameStats, so it is set again for every case.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/velmora_stats.h"
#include "core/libraries/videoout/frame_stats.h"

namespace {

using namespace Libraries::VideoOut;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(VideoOutFrameStats, PacingSummary) {
    const auto summary = SummarizePacing({30.0, 10.0, 20.0});
    ASSERT_TRUE(summary.has_value());
    EXPECT_DOUBLE_EQ(summary->median_ms, 20.0);
    EXPECT_DOUBLE_EQ(summary->p99_ms, 30.0);
    EXPECT_EQ(summary->over, 0u);
    // This is the population deviation: the mean is 20, the squares are 100, 100 and 0, and
    // sqrt(200 / 3) is 8.165. Dividing by n - 1 would give 10.
    EXPECT_NEAR(summary->stddev_ms, 8.165, 0.001);

    const auto spiky = SummarizePacing({16.0, 16.0, 17.0, 16.0, 50.0});
    ASSERT_TRUE(spiky.has_value());
    EXPECT_EQ(spiky->over, 1u);
    EXPECT_FALSE(SummarizePacing({10.0, 20.0}).has_value());
}

// Collects what a report prints.
class Printed {
public:
    Printed() : file{open_memstream(&buffer, &size)} {}
    ~Printed() {
        // Closing comes first because it flushes and may still move the buffer; the block is then
        // the caller's to free.
        std::fclose(file);
        std::free(buffer);
    }
    std::FILE* File() {
        return file;
    }
    std::string Text() {
        // The stream brings buffer and size up to date only on a flush or close.
        std::fflush(file);
        return std::string{buffer, size};
    }
    std::size_t Count(const std::string& needle) {
        const std::string text = Text();
        std::size_t count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }

private:
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file;
};

TEST(VideoOutFrameStats, StallsAreStrictlyLongerThanTheThresholdAndCapped) {
    Printed out;
    FrameStats stats{true, 40.0, out.File()};
    FrameStats::Clock::time_point t{std::chrono::seconds{1000}};
    // The first flip only starts the window.
    stats.OnFlip(t);
    t += milliseconds{40};
    stats.OnFlip(t);
    EXPECT_EQ(out.Count("Stall:"), 0u);
    t += microseconds{40'100};
    stats.OnFlip(t);
    EXPECT_EQ(out.Count("Stall: 40.1 ms frame"), 1u);
    EXPECT_EQ(out.Count("       fault handlers:"), 1u);

    for (int i = 0; i < 12; ++i) {
        t += milliseconds{100};
        stats.OnFlip(t);
    }
    // One stall came before the loop and twelve inside it, yet only ten of the 13 are printed.
    EXPECT_EQ(out.Count("Stall:"), 10u);
    EXPECT_EQ(out.Count("Frame stats:"), 0u);
}

TEST(VideoOutFrameStats, WindowReportResetsItsCountersOnlyWhenSwitchedOn) {
    struct Case {
        bool enabled;
        const char* printed;
        u64 faults_left;
    };
    for (const Case c : {Case{false, "", 7}, Case{true, "Frame stats: ", 0}}) {
        VelmoraStats::tracker_faults = 7;
        Printed out;
        FrameStats stats{c.enabled, 40.0, out.File()};
        FrameStats::Clock::time_point t{std::chrono::seconds{1000}};
        // Flips at 0 to 6 seconds are enough for exactly one window report.
        for (int i = 0; i < 7; ++i) {
            stats.OnFlip(t);
            t += milliseconds{1000};
        }
        EXPECT_EQ(VelmoraStats::tracker_faults, c.faults_left) << c.enabled;
        if (c.enabled) {
            EXPECT_EQ(out.Count("Frame stats: 1.2 FPS, worst frame 1000.0 ms"), 1u) << out.Text();
            EXPECT_EQ(out.Count("Frame pacing: median 1000.00 ms"), 1u);
        } else {
            EXPECT_EQ(out.Text(), "");
        }
    }
}

} // namespace
