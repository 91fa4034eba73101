/*
 * Reports a device loss twice on a working device with checkpoints off, then compares stderr,
 * stdout and the trace log. The first report must be the one that counts: the second call, with
 * another place name, adds nothing to either stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_scenario.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"

namespace {

TEST(DeviceLoss, WithoutCheckpointsTheReportSaysSoAndEndsTheLog) {
    TraceScenario::Folder folder;
    Vulkan::Instance& device = VulkanTest::Device();
    // With checkpoints on, the last stdout line expected below would not hold.
    ASSERT_FALSE(Vulkan::GpuCheckpoint::EnabledFlag().load());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Vulkan::GpuCheckpoint::ReportLost(device.GetGraphicsQueue(), "queue submit");
    Vulkan::GpuCheckpoint::ReportLost(device.GetGraphicsQueue(), "Semaphore::Wait");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string lost =
        "GPU: DEVICE LOST in queue submit (Windows event nvlddmkm 153 / a driver-reported GPU "
        "error)\n";
    EXPECT_EQ(err, lost);
    EXPECT_EQ(out, lost + Vulkan::RenderTrace::FormatPresentSummary() +
                       "GPU: checkpoints were not available, the faulting draw is unknown\n");
    const auto lines = RenderTraceReader::LogLines();
    // Three lines at least, so that the second to last cannot be log.start itself.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, "log.start");
    // The loss is followed by the session summary, which closes the log.
    EXPECT_EQ(lines[lines.size() - 2], (RenderTraceReader::Line{"device.lost", "queue submit"}));
    EXPECT_EQ(lines.back().first, "session.summary");
}

} // namespace
