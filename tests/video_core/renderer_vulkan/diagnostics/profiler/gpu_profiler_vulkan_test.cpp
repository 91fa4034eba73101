/*
 * Runs a GPU profiler on a Vulkan device and checks how it times labelled spans of work.
 * WriteTimestamp puts a label into the current slot, BeginFrame closes that slot and moves on, and
 * a closed frame is collected into the totals when the ring of slots comes round to it again.
 * Print then turns the totals into a summary at intervals of a clock that the tests move by hand.
 * The static instance_ptr is how a scheduler's submissions reach the profiler, so tests that set
 * it also clear it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "shaders/spin_comp.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace {

using Vulkan::GpuProfiler;
using namespace std::chrono_literals;

// Read by the profiler through the lambda given in SetUp, so a test can let seconds pass without
// sleeping.
std::chrono::steady_clock::time_point fake_now{};

// A newline at the end of the text adds no empty last line, so the result's size is the number of
// printed lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct ProfilerFixture : testing::Test {
    // The capture starts before the constructor because that is what prints the line. The expected
    // text ties these tests to a device whose timestamp period is 1 ns.
    void SetUp() override {
        fake_now = {};
        testing::internal::CaptureStdout();
        profiler = std::make_unique<GpuProfiler>(instance, scheduler, [] { return fake_now; });
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "GPU profile: on (timestamp period 1.00 ns)\n");
    }
    // The pointer is cleared first, so that the final submission no longer reaches the profiler.
    // Finish then waits for the GPU before the profiler and the queries it owns go away.
    void TearDown() override {
        GpuProfiler::instance_ptr = nullptr;
        scheduler.Finish();
        profiler.reset();
    }
    // Turns the ring until the frame of slot 0 (closed before) is collected.
    void CollectFirstFrame() {
        // With the GPU done, results are ready and BeginFrame can move on each time. From slot 1
        // it takes three calls, to 2, 3 and back to 0, and the last one collects the frame. If
        // slot 0 is still open the loop does not run at all.
        scheduler.Finish();
        while (profiler->CurrentSlot() != 0) {
            profiler->BeginFrame();
        }
    }

    Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{instance, false};
    // Declared after the scheduler it refers to, so it is also destroyed before it.
    std::unique_ptr<GpuProfiler> profiler;
};

// A compute pipeline that spins for a number of rounds per invocation.
struct Spin {
    explicit Spin(Vulkan::Instance& instance) : device{instance.GetDevice()} {
        const vk::DescriptorSetLayoutBinding binding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
        // Push descriptors are written straight into the command buffer, so no descriptor pool or
        // set has to be kept until the GPU has finished.
        auto [set_result, set] = device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 1,
            .pBindings = &binding,
        });
        Vulkan::Check(set_result);
        set_layout = std::move(set);
        // Four bytes hold the single u32 with the number of rounds.
        const vk::PushConstantRange range{.stageFlags = vk::ShaderStageFlagBits::eCompute,
                                          .size = 4};
        auto [layout_result, pipeline_layout] = device.createPipelineLayoutUnique({
            .setLayoutCount = 1,
            .pSetLayouts = &*set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &range,
        });
        Vulkan::Check(layout_result);
        layout = std::move(pipeline_layout);
        const vk::ShaderModule module = Vulkan::CompileSPV(SPIN_COMP, device);
        auto [pipeline_result, compute] = device.createComputePipelineUnique(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = module,
                           .pName = "main"},
                 .layout = *layout});
        // A module is no longer needed once pipeline creation has returned. Destroying it ahead of
        // the check releases it on failure too.
        device.destroyShaderModule(module);
        Vulkan::Check(pipeline_result);
        pipeline = std::move(compute);

        auto [buffer_result, out] = device.createBufferUnique(
            {.size = Size, .usage = vk::BufferUsageFlagBits::eStorageBuffer});
        Vulkan::Check(buffer_result);
        buffer = std::move(out);
        const vk::MemoryRequirements needs = device.getBufferMemoryRequirements(*buffer);
        // Takes the lowest memory type the buffer permits: bits 0b0110 give type 1. The CPU never
        // maps this memory, so any permitted type will do.
        auto [memory_result, backing] = device.allocateMemoryUnique(
            {.allocationSize = needs.size,
             .memoryTypeIndex = static_cast<u32>(std::countr_zero(needs.memoryTypeBits))});
        Vulkan::Check(memory_result);
        memory = std::move(backing);
        Vulkan::Check(device.bindBufferMemory(*buffer, *memory, 0));
    }

    void Record(Vulkan::Scheduler& scheduler, u32 groups, u32 rounds) {
        // The lambda holds this object's address and the commands use its pipeline and buffer, so
        // a Spin must live until the GPU has finished with them. The counts are captured by value,
        // which keeps &rounds valid while the commands are recorded.
        scheduler.Record([this, groups, rounds](vk::CommandBuffer cmdbuf) {
            const vk::DescriptorBufferInfo info{.buffer = *buffer, .range = Size};
            const vk::WriteDescriptorSet write{
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eStorageBuffer,
                .pBufferInfo = &info,
            };
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, write);
            cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &rounds);
            cmdbuf.dispatch(groups, 1, 1);
        });
    }

    static constexpr vk::DeviceSize Size = 64 * 64 * 4;
    // A borrowed handle, whereas the unique handles below own their objects.
    vk::Device device;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
};

TEST(GpuProfilerSwitch, OnOnlyWhenTheValueBeginsWithOne) {
    // Works out the expected state from the environment, so the test holds for whichever value the
    // process has: "1" and "10" are on, while "0", an empty value and an unset variable are off.
    const char* value = std::getenv("VELMORA_GPU_PROFILE");
    const bool on = value != nullptr && value[0] == '1';
    Vulkan::Instance& instance = VulkanTest::Device();
    Vulkan::Scheduler scheduler{instance, false};
    testing::internal::CaptureStdout();
    GpuProfiler::Init(instance, scheduler);
    GpuProfiler* const first = GpuProfiler::instance_ptr;
    // A second Init must keep the first profiler and print nothing, hence a single line for both
    // calls.
    GpuProfiler::Init(instance, scheduler);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first != nullptr, on);
    EXPECT_EQ(GpuProfiler::instance_ptr, first);
    EXPECT_EQ(out, on ? "GPU profile: on (timestamp period 1.00 ns)\n" : "");
    // Must happen while the local scheduler still exists. Deleting null is fine when the profiler
    // is off.
    delete GpuProfiler::instance_ptr;
    GpuProfiler::instance_ptr = nullptr;
}

TEST_F(ProfilerFixture, SpansOfRealDispatchesGoToTheirLabels) {
    Spin spin{instance};
    // The driver may finish building the pipeline at its first dispatch: that time is no span's.
    spin.Record(scheduler, 1, 1);
    // Waits for the warm-up, so that none of it runs into the first span.
    scheduler.Finish();
    // A span lasts from its own timestamp to the next one: 11 covers the single group with one
    // round, 22 covers 64 groups with 100000 rounds up to the timestamp written by BeginFrame.
    profiler->WriteTimestamp(11);
    spin.Record(scheduler, 1, 1);
    profiler->WriteTimestamp(22);
    spin.Record(scheduler, 64, 100000);
    profiler->BeginFrame();
    // Two labels plus the closing timestamp.
    EXPECT_EQ(profiler->QueryCount(0), 3u);
    CollectFirstFrame();

    const auto& totals = profiler->Totals();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(profiler->Frames(), 1u);
    EXPECT_EQ(totals.at(11).count, 1u);
    EXPECT_EQ(totals.at(22).count, 1u);
    EXPECT_GT(totals.at(11).ms, 0.0);
    EXPECT_GT(totals.at(22).ms, totals.at(11).ms);
}

TEST_F(ProfilerFixture, AFullSlotKeepsItsFirstLabelsAndTheSummaryListsThirty) {
    for (u64 label = 1; label <= 5000; ++label) {
        profiler->WriteTimestamp(label);
    }
    // Labels 4096 to 5000 are refused. One query stays in reserve for the closing timestamp: 4095
    // labels and 1 make the 4096 of a full slot, and without it the last label would have no end.
    EXPECT_EQ(profiler->QueryCount(0), GpuProfiler::MaxLabels);
    EXPECT_EQ(profiler->last_label, 4095u);
    profiler->BeginFrame();
    EXPECT_EQ(profiler->QueryCount(0), GpuProfiler::SlotQueries);
    CollectFirstFrame();
    const auto& totals = profiler->Totals();
    EXPECT_EQ(totals.size(), 4095u);
    EXPECT_TRUE(totals.contains(4095));
    EXPECT_FALSE(totals.contains(4096));

    testing::internal::CaptureStdout();
    // The clock has stood still since the constructor, so this is one millisecond short of the
    // five-second interval and nothing may be printed.
    fake_now += 4999ms;
    profiler->Print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fake_now += 1ms;
    testing::internal::CaptureStdout();
    profiler->Print();
    const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStdout());
    // One heading and MaxListed labels, although 4095 were measured.
    ASSERT_EQ(lines.size(), 1u + GpuProfiler::MaxListed);
    EXPECT_TRUE(lines[0].starts_with("GPU profile: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ms/frame over 1 frames, 4095 labels")) << lines[0];
    // Printing starts a new interval, so frames and totals are empty again.
    EXPECT_EQ(profiler->Frames(), 0u);
    EXPECT_TRUE(profiler->Totals().empty());
    // Listed labels without a name get an empty one.
    EXPECT_EQ(profiler->names.size(), GpuProfiler::MaxListed);
}

TEST_F(ProfilerFixture, SkipsFramesWhileTheGpuIsBehindWithoutWaiting) {
    const vk::Device device = instance.GetDevice();
    // A timeline semaphore starts at 0 and can be signalled from the CPU, which lets the test
    // decide when the GPU may go on.
    vk::SemaphoreTypeCreateInfo timeline{.semaphoreType = vk::SemaphoreType::eTimeline};
    auto [gate_result, gate] = device.createSemaphoreUnique({.pNext = &timeline});
    Vulkan::Check(gate_result);

    // Frame 0's submission waits for the gate; frames 1 to 3 queue behind it.
    profiler->WriteTimestamp(1);
    profiler->BeginFrame();
    Vulkan::SubmitInfo held;
    held.AddWait(*gate, 1);
    scheduler.Flush(held);
    // Labels 2, 3 and 4 go into slots 1, 2 and 3. The third BeginFrame would need slot 0, whose
    // results are still held back, so it stays in slot 3 and starts skipping.
    for (u64 frame = 2; frame <= 4; ++frame) {
        profiler->WriteTimestamp(frame);
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        profiler->BeginFrame();
        // The gate opens only after the loop, so a BeginFrame that waited for results would not
        // return in time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        scheduler.Flush();
    }
    EXPECT_TRUE(profiler->Skipping());
    EXPECT_EQ(profiler->CurrentSlot(), 3u);
    profiler->WriteTimestamp(9);
    profiler->BeginFrame();
    // Label 4 and its closing timestamp; label 9 and the second BeginFrame added nothing while
    // skipping.
    EXPECT_EQ(profiler->QueryCount(3), 2u);
    EXPECT_EQ(profiler->CurrentSlot(), 3u);

    // Has to come before Finish, which would otherwise wait for work that the gate never releases.
    Vulkan::Check(device.signalSemaphore({.semaphore = *gate, .value = 1}));
    scheduler.Finish();
    profiler->BeginFrame();
    EXPECT_FALSE(profiler->Skipping());
    EXPECT_EQ(profiler->CurrentSlot(), 0u);
    EXPECT_EQ(profiler->Frames(), 1u);
    EXPECT_EQ(profiler->Totals().at(1).count, 1u);
}

TEST_F(ProfilerFixture, TheSubmissionLabelEndsEverySubmittedCommandBuffer) {
    Vulkan::Scheduler other{instance, false};
    GpuProfiler::instance_ptr = profiler.get();
    profiler->WriteTimestamp(7);
    scheduler.Flush();
    scheduler.Flush();
    // A submission of another scheduler leaves no label: two flushes of the profiled one give
    // exactly two.
    other.Flush();
    constexpr u64 Idle = GpuProfiler::SubmissionLabel;
    EXPECT_EQ(profiler->Labels(0), (std::vector<u64>{7, Idle, Idle}));
    EXPECT_EQ(profiler->names.at(Idle), "(between submissions: GPU idle)");
    // Keeps the submissions made below from writing further labels.
    GpuProfiler::instance_ptr = nullptr;
    profiler->BeginFrame();
    CollectFirstFrame();
    // The first idle span ends at the second idle label, and the second one at the timestamp
    // written by BeginFrame.
    EXPECT_EQ(profiler->Totals().at(Idle).count, 2u);
    other.Finish();
}

} // namespace
