/*
 * Checks how a render trace handles anomaly reports, counters, summaries and requests for
 * automatic captures. A report enters through RecordAnomaly and may come out as a log line, as an
 * entry in the recent list and as a capture reason that ConsumeAutoCapture hands over. Budgets,
 * counters, pending requests and the single session summary belong to the process, so each test is
 * a named scenario that counts on a trace nobody has used before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_scenario.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

namespace {

namespace RenderTrace = Vulkan::RenderTrace;
using RenderTrace::Anomaly;
using RenderTrace::Counter;
using TraceScenario::Folder;

// Reads the log again on each call, so a count covers what has been written up to then.
std::size_t LinesWithKey(std::string_view key) {
    const auto lines = RenderTraceReader::LogLines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const RenderTraceReader::Line& l) { return l.first == key; }));
}

// Gives the reason of a pending capture, or an empty text if there is none. Taking a request also
// clears it. "unchanged" would come out only if a capture were announced without a reason.
std::string Consumed() {
    std::string reason = "unchanged";
    return RenderTrace::ConsumeAutoCapture(reason) ? reason : "";
}

TEST(RenderTraceAnomalies, OffKeepsTheFirstEightReportsInMemoryOnly) {
    SCENARIO_OR_SKIP("anomalies_off");
    Folder folder;
    int made = 0;
    for (int i = 1; i <= 12; ++i) {
        // The detail is a callable so that its text is built only for an accepted report; made
        // counts how often that happens.
        RenderTrace::RecordAnomaly(
            Anomaly::OverlapFail, [&] { return "detail " + std::to_string(++made); }, true);
    }
    EXPECT_EQ(made, 8); // the 9th and later reports are refused before their detail is made
    const auto recent = RenderTraceReader::RecentEntries();
    ASSERT_EQ(recent.size(), 8u);
    EXPECT_TRUE(recent.back().ends_with("] tex.overlap_fail detail 8")) << recent.back();
    std::string reason = "unchanged";
    // The reports above asked for a capture, yet with the trace off none is pending and the
    // caller's string is left alone.
    EXPECT_FALSE(RenderTrace::ConsumeAutoCapture(reason));
    EXPECT_EQ(reason, "unchanged");

    RenderTrace::Count(Counter::Presented, 2);
    RenderTrace::SetPresentMode("Fifo");
    const std::string header = RenderTrace::FormatHeader();
    // Counters are kept even when the trace is off. The overlap reports raised none, as presented
    // is the only count in the header.
    EXPECT_TRUE(header.starts_with("anomalies: presented=2\nrecent_anomalies:\n  [")) << header;
    EXPECT_NE(header.find("] tex.overlap_fail detail 8\n"), std::string::npos);

    // One summary line for three calls: the saved capture prints nothing, and the second summary
    // is dropped.
    testing::internal::CaptureStdout();
    RenderTrace::OnFrameCaptureSaved("a.txt", "a.png", "manual");
    RenderTrace::WriteSessionSummary();
    RenderTrace::WriteSessionSummary();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Present summary: presented=2 present_skips=0 acquire_timeouts=0 acquire_errors=0 "
              "swapchain_recreates=0 last_acquire_failure=none present_mode=Fifo\n");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Each step acts, then the frame capture asks for an automatic capture.
TEST(RenderTraceAnomalies, OnLogsWithinBudgetsAndAsksForCaptures) {
    SCENARIO_OR_SKIP("anomalies_on");
    // From here on the trace takes its time from the scenario, so flips fall on exact milliseconds
    // without any sleeping.
    RenderTrace::detail::SetSteadyClock(TraceScenario::ReadNow);
    Folder folder;
    // Takes the time since the first flip and advances the clock by the difference: 3500 after
    // 1000 adds 2500. All flips share the one static last, so their times must not go down, or the
    // unsigned subtraction would wrap.
    const auto flip_at = [](u64 ms) {
        return [ms] {
            static u64 last = 0;
            TraceScenario::AdvanceMs(ms - last);
            last = ms;
            RenderTrace::OnFlip();
        };
    };
    const auto movie_frames = [](int count) {
        return [count] {
            for (int i = 0; i < count; ++i) {
                RenderTrace::OnMovieFrame();
            }
        };
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* consumed;
    };
    // The steps build on each other, so their order matters. The startup capture is due somewhere
    // after 1000 ms and by 3500 ms, and the flip at 9000 ms shows that it does not come again. The
    // movie capture needs the 15th frame.
    const Step steps[] = {
        {"nothing pending", [] {}, ""},
        {"first flip", flip_at(0), ""},
        {"flip at 1000 ms", flip_at(1000), ""},
        {"flip at 3500 ms", flip_at(3500), "auto_startup"},
        {"flip at 9000 ms", flip_at(9000), ""},
        {"14 movie frames", movie_frames(14), ""},
        {"15th movie frame, then an anomaly asking for a capture",
         [] {
             // Two requests meet in one step and one reason comes out, the movie's. The anomaly's
             // own request does not turn up in the next step either.
             RenderTrace::OnMovieFrame();
             RenderTrace::RecordAnomaly(Anomaly::ShaderCompileFail, "0x1/0 refused", true);
         },
         "auto_movie"},
        {"a later anomaly asking for a capture",
         [] { RenderTrace::RecordAnomaly(Anomaly::GfxCreateFail, "gfx refused", true); }, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(Consumed(), step.consumed);
    }

    // 100 reports of each kind meet different limits: equal details are logged once, and distinct
    // ones stop at 64 lines per kind. The three calls also pass the detail as a literal, as a C
    // string and as a callable.
    for (int i = 0; i < 100; ++i) {
        RenderTrace::RecordAnomaly(Anomaly::InvalidTsharp, "same", false);
        RenderTrace::RecordAnomaly(Anomaly::OverlapFail, ("distinct " + std::to_string(i)).c_str(),
                                   false);
        RenderTrace::RecordAnomaly(
            Anomaly::OverlapViewKept, [i] { return "kept " + std::to_string(i); }, false);
    }
    int made = 0;
    RenderTrace::RecordAnomaly(
        Anomaly::OverlapFail, [&] { return std::to_string(++made); }, false);
    EXPECT_EQ(made, 0); // a spent budget makes no detail
    // A lost device is logged each time, even with the same detail: three reports, three lines.
    for (int i = 0; i < 3; ++i) {
        RenderTrace::RecordAnomaly(Anomaly::DeviceLost, "queue submit", false);
    }
    EXPECT_EQ(LinesWithKey("tex.invalid_tsharp"), 1u);
    EXPECT_EQ(LinesWithKey("tex.overlap_fail"), 64u);
    EXPECT_EQ(LinesWithKey("tex.overlap_view_kept"), 64u);
    EXPECT_EQ(LinesWithKey("device.lost"), 3u);
    // From the step with the 15th movie frame, which is the one report of this kind.
    EXPECT_EQ(LinesWithKey("shader.compile_fail"), 1u);

    // 40 fresh entries after all of the above: the newest 32 remain, oldest first.
    for (int i = 0; i < 40; ++i) {
        // This kind has no earlier reports, so all 40 fit its budget of 64. Dropping the oldest 8
        // leaves skip 8 at the front and skip 39 at the back.
        RenderTrace::RecordAnomaly(Anomaly::PresentSkip, "skip " + std::to_string(i), false);
    }
    const auto recent = RenderTraceReader::RecentEntries();
    ASSERT_EQ(recent.size(), 32u);
    EXPECT_TRUE(recent.front().ends_with("] present.skip skip 8")) << recent.front();
    EXPECT_TRUE(recent.back().ends_with("] present.skip skip 39")) << recent.back();

    RenderTrace::WriteSessionSummary();
    const auto lines = RenderTraceReader::LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().first, "session.summary");
    // Names the kinds that used up their 64 lines. tex.invalid_tsharp is absent, because its 100
    // equal reports made a single line.
    EXPECT_TRUE(lines.back().second.ends_with(
        " avplayer_err=0 details_budget_reached=tex.overlap_fail,tex.overlap_view_kept"))
        << lines.back().second;
}

TEST(RenderTraceSummaries, PresentSummaryHeaderAndOneSessionSummary) {
    SCENARIO_OR_SKIP("summaries");
    Folder folder;
    RenderTrace::Count(Counter::Presented, 7);
    RenderTrace::Count(Counter::VmaFallback, 2);
    EXPECT_EQ(RenderTrace::FormatPresentSummary(),
              "Present summary: presented=7 present_skips=0 acquire_timeouts=0 acquire_errors=0 "
              "swapchain_recreates=0 last_acquire_failure=none present_mode=none\n");
    // Noting a timeout does two things: it raises acquire_timeouts and keeps the text as the last
    // failure.
    RenderTrace::NoteAcquireFailure(RenderTrace::AcquireFailure::Timeout, "Timeout");
    RenderTrace::SetPresentMode("Mailbox");
    EXPECT_EQ(RenderTrace::FormatPresentSummary(),
              "Present summary: presented=7 present_skips=0 acquire_timeouts=1 acquire_errors=0 "
              "swapchain_recreates=0 last_acquire_failure=Timeout present_mode=Mailbox\n");
    // The header lists only counters above zero, and with no anomaly recorded it has no recent
    // list.
    EXPECT_EQ(RenderTrace::FormatHeader(), "anomalies: presented=7 acquire_timeouts=1 "
                                           "vma_fallback=2\n");

    RenderTrace::OnFrameCaptureSaved("cap/frame.txt", "cap/frame.png", "auto_movie");
    testing::internal::CaptureStdout();
    RenderTrace::WriteSessionSummary();
    // Must add nothing, neither on stdout nor in the log, which the comparison with one summary
    // and the three lines below both confirm.
    RenderTrace::WriteSessionSummary();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, RenderTrace::FormatPresentSummary());
    // The session summary closes the log, so this line is dropped.
    RenderTrace::Log("test.after", "closed");

    const auto lines = RenderTraceReader::LogLines();
    // The start line, the saved capture and the summary.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], (RenderTraceReader::Line{
                            "capture.saved",
                            "reason=auto_movie trace=cap/frame.txt screenshot=cap/frame.png"}));
    // Unlike the header, the session summary lists counters that are zero. No kind spent its
    // budget, so no budget note follows.
    EXPECT_EQ(lines[2],
              (RenderTraceReader::Line{
                  "session.summary",
                  "presented=7 present_skips=0 acquire_timeouts=1 acquire_errors=0 "
                  "swapchain_recreates=0 shader_cap_fail=0 shader_comp_fail=0 gfx_pipe_fail=0 "
                  "cs_pipe_fail=0 pipe_pending_drop=0 bind_false=0 invalid_tsharp=0 depth_sub=0 "
                  "fmt_retry=0 still_not_fit=0 pool_mismatch=0 overlap_fail=0 "
                  "overlap_view_lost=0 overlap_view_kept=0 vma_fallback=2 avplayer_err=0"}));
}

} // namespace
