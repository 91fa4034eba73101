/*
 * Checks the log file of the render trace: when the environment switches it on, where it goes, how
 * its lines look, what happens if it cannot be created and where it stops growing. The first call
 * that logs creates the file with a title and a start line, and later calls append lines with a
 * time, a key and a value. Switch, path and log state last for the whole process, so each test
 * runs as its own scenario and sets up its folder and environment before it touches the trace.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_scenario.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

namespace {

namespace fs = std::filesystem;
namespace RenderTrace = Vulkan::RenderTrace;
using TraceScenario::Folder;
using TraceScenario::ReadFile;
using TraceScenario::SplitLines;

constexpr std::string_view Title = "=== Ombrel 4 PC Render Trace Log ===";

// One process per value of VELMORA_RENDER_TRACE; the ctest entry sets the variable.
TEST(RenderTraceSwitch, FollowsTheEnvironment) {
    struct Case {
        const char* scenario;
        bool enabled;
        const char* log; // relative to the working folder; empty: no file at all
    };
    // A value that merely begins with a zero is not "off": the double zero case logs to a file
    // named 00. The last two cases get the default file name, below the folder from
    // VELMORA_GPU_USER_DIR or, without that variable, below user.
    const Case cases[] = {
        {"switch_unset", false, ""},
        {"switch_empty", false, ""},
        {"switch_zero", false, ""},
        {"switch_double_zero", true, "00"},
        {"switch_user_dir", true, "gpu_user/render_trace.log"},
        {"switch_no_user_dir", true, "user/render_trace.log"},
    };
    for (const Case& c : cases) {
        if (!TraceScenario::Running(c.scenario)) {
            continue;
        }
        Folder folder;
        // Has to be removed before the first Log call, which is when the path is needed.
        if (c.scenario == std::string_view{"switch_no_user_dir"}) {
            unsetenv("VELMORA_GPU_USER_DIR");
        }
        RenderTrace::Log("test.line", "first");
        EXPECT_EQ(RenderTrace::Enabled(), c.enabled);
        // With the trace off not even an empty file or folder may appear.
        if (c.log[0] == '\0') {
            EXPECT_TRUE(fs::is_empty(folder.path()));
            return;
        }
        const std::vector<std::string> lines = SplitLines(ReadFile(folder.path() / c.log));
        // Title, start line and the line logged above.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], Title);
        EXPECT_TRUE(lines[1].starts_with("[     0 ms] log.start format=1 epoch_ms=")) << lines[1];
        // The line's own time depends on how soon the process got here.
        EXPECT_TRUE(lines[2].starts_with("[") && lines[2].ends_with(" ms] test.line first"))
            << lines[2];
        // A process runs one scenario, so the remaining cases are not for it; only a process
        // without a matching scenario gets to the skip below.
        return;
    }
    GTEST_SKIP() << "runs as one ctest entry per value";
}

// VELMORA_RENDER_TRACE names a file below /proc, where no folder can be made.
TEST(RenderTraceSwitch, UncreatableFolderPrintsBothMessagesAndKeepsTheFirst) {
    SCENARIO_OR_SKIP("switch_uncreatable");
    testing::internal::CaptureStdout();
    // This single call fails twice, first at making the folder and then at opening the file, and
    // each failure prints its own message.
    RenderTrace::Log("test.line", "lost");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string first = "cannot create the log folder /proc/velmora-trace: ";
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_TRUE(lines[0].starts_with("Render trace: " + first)) << out;
    EXPECT_TRUE(lines[1].starts_with("Render trace: cannot open /proc/velmora-trace/trace.log: "));
    EXPECT_TRUE(lines[1].ends_with("; the render trace is not written this session")) << out;
    // The switch stays on although nothing can be written, and the header carries the error. It
    // keeps the first message because that one names the cause; the failed open only follows from
    // it.
    EXPECT_TRUE(RenderTrace::Enabled());
    const std::string header = RenderTrace::FormatHeader();
    EXPECT_NE(header.find("trace_log_error: " + first), std::string::npos) << header;
    EXPECT_EQ(header.find("cannot open"), std::string::npos) << header;
}

TEST(RenderTraceLog, HeaderHoldsTheTextsOfTheFirstCallAndLinesFollowChanges) {
    SCENARIO_OR_SKIP("log");
    Folder folder;
    // Taken before the first trace call, so that the epoch in the start line can be compared with
    // it, with up to 1000 ms of difference allowed.
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The first call opens the log, and its two texts become the lines right after log.start. The
    // second call changes nothing and logs nothing; the third logs the new name alone, since its
    // caps are empty.
    RenderTrace::SetGpuInfo("GPU A", "caps B");
    RenderTrace::SetGpuInfo("GPU A", "");
    RenderTrace::SetGpuInfo("GPU C", "");
    RenderTrace::SetConfigSummary("cfg");
    RenderTrace::SetConfigSummary("cfg");
    // Equal states make one line between them. The call after the loop changes only the second
    // flag, which shows up as rcas=1 in a second line.
    for (int i = 0; i < 2; ++i) {
        RenderTrace::SetDisplayInfo(1920, 1080, 2560, 1440, true, false, true, 0, 0.125f, 1,
                                    0.875f);
    }
    RenderTrace::SetDisplayInfo(1920, 1080, 2560, 1440, true, true, true, 0, 0.125f, 1, 0.875f);
    // Odd sizes show the rounding of the halves: 1921x1081 gives 960x540.
    RenderTrace::SetSceneSize(1921, 1081);
    // One more than the header holds: the log gets all 25 formats, while the header stops at the
    // 24th.
    for (int i = 1; i <= 25; ++i) {
        RenderTrace::AddUnsupportedFormat("format " + std::to_string(i));
    }
    // Both threads use the same key, so whichever comes first writes the line and the other adds
    // nothing.
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back(
            [] { RenderTrace::LogOnce([] { return "key"; }, "test.once", [] { return "made"; }); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    const std::string text = ReadFile(folder.Log());
    ASSERT_GE(text.size(), Title.size() + 1);
    EXPECT_EQ(text.substr(0, Title.size() + 1), std::string{Title} + "\n");
    EXPECT_EQ(Title.size() + 1, 37u);
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_GE(lines.size(), 4u);
    const std::string epoch_prefix = "[     0 ms] log.start format=1 epoch_ms=";
    ASSERT_TRUE(lines[1].starts_with(epoch_prefix)) << lines[1];
    const long long epoch = std::stoll(lines[1].substr(epoch_prefix.size()));
    EXPECT_LE(std::llabs(epoch - wall_ms), 1000);
    EXPECT_EQ(lines[2], "[     0 ms] gpu.info GPU A");
    EXPECT_EQ(lines[3], "[     0 ms] gpu.caps caps B");

    std::vector<RenderTraceReader::Line> expected{
        {"gpu.info", "GPU C"},
        {"config", "cfg"},
        {"display.state", "guest=1920x1080 frame=2560x1440 srgb_in=1 fsr1=1 rcas=0 "
                          "movie_bars=(0.000,0.125,1.000,0.875)"},
        {"display.state", "guest=1920x1080 frame=2560x1440 srgb_in=1 fsr1=1 rcas=1 "
                          "movie_bars=(0.000,0.125,1.000,0.875)"},
        {"scene.size", "raster=1921x1081 half=960x540"},
    };
    for (int i = 1; i <= 25; ++i) {
        expected.emplace_back("gpu.unsupported_format", "format " + std::to_string(i));
    }
    expected.emplace_back("test.once", "made");
    std::vector<RenderTraceReader::Line> logged = RenderTraceReader::LogLines();
    logged.erase(logged.begin(), logged.begin() + 3); // log.start and the header texts
    EXPECT_EQ(logged, expected);

    const std::string header = RenderTrace::FormatHeader();
    EXPECT_NE(header.find("  format 24\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("  format 25\n"), std::string::npos) << header;
    EXPECT_NE(header.find("scene: raster=1921x1081 half=960x540\n"), std::string::npos);
}

TEST(RenderTraceLog, TheLineCrossingTheCapIsWholeAndNothingFollows) {
    SCENARIO_OR_SKIP("log_cap");
    Folder folder;
    const std::string value(1000, 'v');
    u64 lines = 0;
    // The bound ends the test if the log stops growing too early. Each line has more than 1000
    // bytes, so 20000 of them would pass the cap of 16777215 bytes. Checking the size after each
    // call works only because a line reaches the file before Log returns.
    for (; lines < 20'000; ++lines) {
        RenderTrace::Log("test.fill", value);
        if (fs::file_size(folder.Log()) > 0xFFFFFF) {
            break;
        }
    }
    const u64 size = fs::file_size(folder.Log());
    ASSERT_GT(size, 0xFFFFFFu);
    RenderTrace::Log("test.after", "dropped");
    RenderTrace::WriteSessionSummary();
    const std::string text = ReadFile(folder.Log());
    // Neither the extra line nor the session summary may add a byte once the cap is passed.
    EXPECT_EQ(text.size(), size);
    EXPECT_EQ(text.back(), '\n');
    // Starts the search before the final newline, so it finds the one that ends the line before;
    // one further is where the last line begins.
    const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
    // The last line began within the cap and was then written in full, which is why the file may
    // end past it.
    EXPECT_LE(last, 0xFFFFFFu);
    EXPECT_TRUE(text.substr(last).ends_with("] test.fill " + value + "\n"));
    EXPECT_EQ(text.find("test.after"), std::string::npos);
    EXPECT_EQ(text.find("session.summary"), std::string::npos);
}

} // namespace
