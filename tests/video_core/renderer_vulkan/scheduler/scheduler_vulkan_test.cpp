/*
 * Exercises the Scheduler on the device from VulkanTest::Device(), then the wait statistics and
 * the result check, which need no scheduler. Each submission takes the current tick and moves it
 * on by one, and the master semaphore reports how far the GPU has come. Deferred operations, extra
 * semaphores and the readback all hang on that order: work is recorded, Flush submits it, and
 * Finish submits and waits. Results are read and Vulkan objects destroyed only after such a wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"

namespace {

using Vulkan::Scheduler;

TEST(Scheduler, TicksFollowSubmissions) {
    Scheduler scheduler{VulkanTest::Device(), false};
    auto* semaphore = scheduler.GetMasterSemaphore();
    EXPECT_EQ(semaphore->KnownGpuTick(), 0u);
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    semaphore->Wait(0); // already reached: no device call
    scheduler.WaitSubmitted(); // nothing submitted yet: returns at once
    EXPECT_EQ(scheduler.CurrentTick(), 1u);

    scheduler.Flush();
    // The current tick is the one the next submission will signal: Flush submitted tick 1, so 2 is
    // now open.
    EXPECT_EQ(scheduler.CurrentTick(), 2u);
    scheduler.WaitSubmitted();
    EXPECT_GE(semaphore->KnownGpuTick(), 1u);

    // Waiting on the current tick submits it first.
    scheduler.Wait(scheduler.CurrentTick());
    EXPECT_EQ(scheduler.CurrentTick(), 3u);
    EXPECT_GE(semaphore->KnownGpuTick(), 2u);

    // Nothing is recorded between these calls, yet each one uses up a tick, taking the current
    // tick from 3 to 103.
    for (int i = 0; i < 100; ++i) {
        scheduler.Flush();
    }
    EXPECT_EQ(scheduler.CurrentTick(), 103u);
    scheduler.Finish();
    EXPECT_EQ(scheduler.CurrentTick(), 104u);
    // Equality holds because Finish waited for tick 103 and tick 104 has not been submitted.
    EXPECT_EQ(semaphore->KnownGpuTick(), 103u);
}

TEST(Scheduler, DeferredOperationsRunInOrderAfterTheirTick) {
    Scheduler scheduler{VulkanTest::Device(), true};
    std::vector<int> order;
    const u64 first_tick = scheduler.CurrentTick();
    // The operation is tied to the tick open at this moment, and checks for itself that the GPU
    // has reached it.
    scheduler.DeferOperation([&] {
        EXPECT_GE(scheduler.GetMasterSemaphore()->KnownGpuTick(), first_tick);
        order.push_back(1);
    });
    scheduler.DeferOperation([&] { order.push_back(2); });
    scheduler.PopPendingOperations();
    EXPECT_TRUE(order.empty()); // tick not submitted
    // Flush submits the operations' tick, and Finish submits one more and waits, so by the pop
    // below both operations are due.
    scheduler.Flush();
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // An operation that submits runs outside the submit lock and does not deadlock.
    bool submitted_from_operation = false;
    scheduler.DeferOperation([&] {
        scheduler.Flush();
        submitted_from_operation = true;
    });
    // No explicit pop follows here: the operation has to run within these two calls, and its own
    // Flush takes a further tick on the way.
    scheduler.Finish();
    scheduler.Finish();
    EXPECT_TRUE(submitted_from_operation);
}

TEST(Scheduler, PriorityOperationWaitsForItsTick) {
    Scheduler scheduler{VulkanTest::Device(), false};
    // Stores the known tick plus 1, so that 0 can stand for not having run. It is atomic because
    // the operation runs without this thread popping it.
    std::atomic<u64> seen{0};
    const u64 tick = scheduler.CurrentTick();
    scheduler.DeferPriorityOperation(
        [&] { seen = scheduler.GetMasterSemaphore()->KnownGpuTick() + 1; });
    // Gives an operation that ran too early the time to show itself before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.load(), 0u); // tick not submitted yet
    scheduler.Finish();
    // Polls for at most 200 x 5 ms, about one second, so a lost operation fails the test instead
    // of hanging it.
    for (int i = 0; i < 200 && seen.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With tick 1, the known value is at least 1 when the operation runs and the stored value at
    // least 2.
    EXPECT_GT(seen.load(), tick);
}

TEST(Scheduler, ExtraWaitAndSignalEntries) {
    const auto& instance = VulkanTest::Device();
    const vk::Device device = instance.GetDevice();
    // Chained through pNext into both createSemaphore calls, since a semaphore is binary unless
    // this structure asks for a timeline.
    const vk::SemaphoreTypeCreateInfo type{.semaphoreType = vk::SemaphoreType::eTimeline};
    const vk::Semaphore external = device.createSemaphore({.pNext = &type}).value;
    // The host raises the counter to 5 beforehand, so the three waits for 5 are already met and
    // the submission cannot stall on them.
    ASSERT_EQ(device.signalSemaphore({.semaphore = external, .value = 5}), vk::Result::eSuccess);

    Scheduler scheduler{instance, false};
    // Three waits and three signals: more waits than the two named stages, and the scheduler's
    // own signal as the fourth.
    Vulkan::SubmitInfo info{};
    for (int i = 0; i < 3; ++i) {
        info.AddWait(external, 5);
    }
    const vk::Semaphore signal = device.createSemaphore({.pNext = &type}).value;
    info.AddSignal(signal, 1);
    scheduler.Flush(info);
    // Flush adds the scheduler's own signal to the caller's structure, which turns the one entry
    // added above into two.
    EXPECT_EQ(info.num_signal_semas, 2u);
    // The counter is defined to have reached 1 only after the submission has completed, and
    // neither semaphore may be destroyed while a submission still uses it.
    scheduler.Finish();
    u64 value = 0;
    ASSERT_EQ(device.getSemaphoreCounterValue(signal, &value), vk::Result::eSuccess);
    EXPECT_EQ(value, 1u);
    device.destroySemaphore(signal);
    device.destroySemaphore(external);
}

// Clears a 16 x 16 image through a dynamic-rendering pass recorded on the recording thread and
// reads it back.
TEST(Scheduler, DynamicRenderingClearReadsBack) {
    const auto& instance = VulkanTest::Device();
    const vk::Device device = instance.GetDevice();
    auto& allocator = instance.GetAllocator();
    Scheduler scheduler{instance, true};
    ASSERT_TRUE(scheduler.HasRecordingThread());

    vk::Image image;
    Vulkan::Allocation image_memory;
    ASSERT_EQ(allocator.CreateImage(
                  {.imageType = vk::ImageType::e2D,
                   .format = vk::Format::eR8G8B8A8Unorm,
                   .extent = {16, 16, 1},
                   .mipLevels = 1,
                   .arrayLayers = 1,
                   .samples = vk::SampleCountFlagBits::e1,
                   .tiling = vk::ImageTiling::eOptimal,
                   .usage = vk::ImageUsageFlagBits::eColorAttachment |
                            vk::ImageUsageFlagBits::eTransferSrc},
                  {}, &image, &image_memory),
              vk::Result::eSuccess);
    const vk::ImageView view =
        device
            .createImageView({.image = image,
                              .viewType = vk::ImageViewType::e2D,
                              .format = vk::Format::eR8G8B8A8Unorm,
                              .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
            .value;
    vk::Buffer readback;
    Vulkan::Allocation readback_memory;
    ASSERT_EQ(allocator.CreateBuffer({.size = 16 * 16 * 4,
                                      .usage = vk::BufferUsageFlagBits::eTransferDst},
                                     {.usage = Vulkan::MemoryUsage::Download}, &readback,
                                     &readback_memory),
              vk::Result::eSuccess);

    // The command captures image and both layouts by value, because it is replayed later on
    // another thread, when the parameters of this lambda are gone. The barrier covers all stages
    // and memory writes, so one helper serves both before the pass and before the copy.
    const auto transition = [&scheduler, image](vk::ImageLayout from, vk::ImageLayout to) {
        scheduler.Record([image, from, to](vk::CommandBuffer cmdbuf) {
            const vk::ImageMemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .dstAccessMask =
                    vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                .oldLayout = from,
                .newLayout = to,
                .image = image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        });
    };
    // Starting from eUndefined lets the driver discard the old contents, which is fine as the
    // clear overwrites every pixel.
    transition(vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal);

    Vulkan::RenderState state;
    state.colors[0].image_view = view;
    state.colors[0].layout = static_cast<u32>(vk::ImageLayout::eColorAttachmentOptimal);
    state.colors[0].clear_value.color.float32 = std::array<float, 4>{1.0f, 0.5f, 0.0f, 1.0f};
    // Asks for the clear when the pass begins; no draw is recorded, so the colour read back comes
    // from this alone.
    state.colors[0].clear = 1;
    state.width = 16;
    state.height = 16;
    state.layers = 1;
    state.num_colors = 1;
    scheduler.BeginRendering(state);
    scheduler.BeginRendering(state); // the same pass: nothing more recorded
    EXPECT_TRUE(scheduler.IsRendering());
    // The pass has to be closed first: neither the layout change nor the image copy below is
    // allowed inside it.
    scheduler.EndRendering();
    EXPECT_FALSE(scheduler.IsRendering());
    scheduler.EndRendering(); // no pass open: nothing recorded

    transition(vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eTransferSrcOptimal);
    // The buffer row length is left at 0, which means tightly packed rows, so pixel i starts at
    // byte i * 4 in the readback.
    scheduler.Record([image, readback](vk::CommandBuffer cmdbuf) {
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {16, 16, 1},
        };
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback, region);
    });
    // Submits and waits; before this the mapped memory does not hold the image yet.
    scheduler.Finish();

    const u8* pixels = readback_memory.mapped;
    ASSERT_NE(pixels, nullptr);
    for (u32 i = 0; i < 16 * 16; ++i) {
        ASSERT_EQ(pixels[i * 4 + 0], 255) << i;
        // 0.5 x 255 is 127.5, which may be rounded to 127 or 128, hence the tolerance of 1.
        ASSERT_NEAR(pixels[i * 4 + 1], 128, 1) << i;
        ASSERT_EQ(pixels[i * 4 + 2], 0) << i;
        ASSERT_EQ(pixels[i * 4 + 3], 255) << i;
    }
    device.destroyImageView(view);
    allocator.DestroyImage(image, image_memory);
    allocator.DestroyBuffer(readback, readback_memory);
}

TEST(WaitDiagnostics, GroupsWaitsBySite) {
    Vulkan::WaitDiagnostics diagnostics;
    diagnostics.Add("a/b/file.cpp", 10, 5, 100);
    diagnostics.Add("a/b/file.cpp", 10, 5, 300);
    diagnostics.Add("a/b/file.cpp", 11, 0, 1);
    // Seventy different lines of one file are more sites than there are slots: 61 find a place and
    // the other 9 are counted together.
    for (u32 i = 0; i < 70; ++i) {
        diagnostics.Add("many.cpp", 100 + i, 0, 0);
    }
    const auto entries = diagnostics.TakeSorted();
    EXPECT_EQ(entries[0].site, "a/b/file.cpp");
    EXPECT_EQ(entries[0].line, 10u);
    EXPECT_EQ(entries[0].calls, 2u);
    EXPECT_EQ(entries[0].max_wait, 300u);
    EXPECT_EQ(entries[0].cpu_submit, 10u);
    const auto other = std::find_if(entries.begin(), entries.end(),
                                    [](const auto& e) { return e.site == "other wait sites"; });
    ASSERT_NE(other, entries.end());
    EXPECT_EQ(other->calls, 70u - 61u); // 63 slots, two taken by file.cpp
    EXPECT_EQ(diagnostics.TakeSorted()[0].calls, 0u); // taking clears
}

TEST(WaitDiagnosticsDeathTest, CheckStopsOnFailure) {
    Vulkan::Check(vk::Result::eSuccess);
    // A success value returns normally, as the line above shows; a failure ends the process, so it
    // runs in a child whose exit code and error output are matched.
    EXPECT_EXIT(Vulkan::Check(vk::Result::eErrorDeviceLost), testing::ExitedWithCode(23),
                "vk::Result=ErrorDeviceLost");
}

} // namespace
