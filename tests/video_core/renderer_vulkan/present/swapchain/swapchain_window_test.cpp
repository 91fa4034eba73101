/*
 * Tests the swapchain in two ways: on the real window, where frames are cleared and presented, and
 * through fake Vulkan entry points that play back scripted surface, acquire and present results.
 * Both kinds use one scheduler, made at first use and destroyed by a global test environment, and
 * a base fixture that resets the vsync setting and the trace counts. The fake functions find their
 * script through a global pointer, so the fakes are installed before a swapchain is made and
 * removed after it is gone. Apart from the death tests, re-creation, vsync and HDR switches and
 * presents on an existing swapchain run under Scheduler::submit_mutex, while acquires run without
 * it.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/shim/base/settings.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/video_core/renderer_vulkan/window_device.h"
#include "video_core/renderer_vulkan/present/vk_swapchain.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using RenderTraceReader::Since;
using Vulkan::RenderTrace::Anomaly;
using Vulkan::RenderTrace::Counter;

// Reads the name of the mode from the renderer's trace state, so a test can compare what was
// recorded with the mode that creation asked for.
std::string PresentMode() {
    return RenderTraceReader::Stored(&Vulkan::RenderTrace::detail::State::present_mode);
}

} // namespace

namespace {

using Vulkan::Scheduler;
using Vulkan::Swapchain;
using VulkanTest::GameWindow;
using VulkanTest::WindowDevice;

// The presentation scheduler, gone before the device.
struct SchedulerState {
    std::unique_ptr<Scheduler> scheduler;
};

// A function-local static is built at its first use, so it doesn't depend on the order in which
// globals are initialised. It holds a pointer so that the scheduler can be destroyed while the
// state itself lives on until exit.
SchedulerState& Schedulers() {
    static SchedulerState state;
    return state;
}

// Makes the scheduler on the first call and returns the same one until the environment's teardown.
// That first call also asks for the device, so the cost and the output of making both fall here.
Scheduler& PresentScheduler() {
    auto& state = Schedulers();
    if (!state.scheduler) {
        state.scheduler = std::make_unique<Scheduler>(WindowDevice(), false);
    }
    return *state.scheduler;
}

// GoogleTest tears environments down after the last test but before static destructors run, which
// gives the scheduler a fixed point of destruction while the device still exists.
class SchedulerEnvironment : public testing::Environment {
public:
    void TearDown() override {
        Schedulers().scheduler.reset();
    }
};

// The initialiser registers the environment before main starts the tests. GoogleTest takes
// ownership of the object, so it must not be deleted here.
testing::Environment* const scheduler_environment =
    testing::AddGlobalTestEnvironment(new SchedulerEnvironment);

// Each call gives a new swapchain on the one shared device, window and scheduler. The caller must
// destroy the previous one first, as both would present to the same window.
std::unique_ptr<Swapchain> MakeSwapchain() {
    return std::make_unique<Swapchain>(WindowDevice(), GameWindow(), PresentScheduler());
}

u32 WindowWidth() {
    return static_cast<u32>(GameWindow().GetWidth());
}
u32 WindowHeight() {
    return static_cast<u32>(GameWindow().GetHeight());
}

// Resizes the game window and waits until its event loop has seen the new size.
bool ResizeWindow(int width, int height) {
    Frontend::WindowSDL& window = GameWindow();
    // This is a request to the window system; the window's own size changes once the resulting
    // event has been polled, hence the loop.
    SDL_SetWindowSize(window.GetSDLWindow(), width, height);
    for (int i = 0; i < 300; ++i) {
        window.PollEvents();
        if (window.GetWidth() == width && window.GetHeight() == height) {
            return true;
        }
        // 300 rounds of 10 ms give the event about three seconds to arrive before the function
        // reports failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gives each test the same start: a scheduler that exists, trace counts from zero and vsync on.
class SwapchainTest : public testing::Test {
protected:
    void SetUp() override {
        // The window and the device print while they are made: not inside a test's capture.
        PresentScheduler();
        // Comes after the scheduler is made, so that whatever setup recorded is not counted for
        // the test.
        Since().Reset();
        VelmoraSettings::Get()->vsync.store(true);
    }
    void TearDown() override {
        // The setting is shared by the whole process, so a test that turned vsync off would
        // otherwise pass that on to later tests.
        VelmoraSettings::Get()->vsync.store(true);
    }
};

// ---- On the Xvfb window with lavapipe's own surface ----

class SwapchainWindow : public SwapchainTest {};

// One frame as the presenter makes it: re-create when needed, acquire, clear the image in a
// submission that waits on the acquire and signals present-ready, present.
bool PresentClearedFrame(Swapchain& swapchain, Scheduler& scheduler, float shade) {
    // Takes the lock itself because it is called after a failed acquire, when this function holds
    // no lock.
    const auto recreate = [&] {
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain.Recreate(WindowWidth(), WindowHeight());
    };
    {
        // The scope releases the lock before the acquire, which may block for its timeout and
        // would hold up other submitters meanwhile.
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain.UpdateVsync();
        // Compares with the size last asked for, not with the extent. A surface may dictate
        // another extent, and comparing that would re-create the swapchain on every frame.
        if (swapchain.NeedsRecreation() || swapchain.GetWidth() != WindowWidth() ||
            swapchain.GetHeight() != WindowHeight()) {
            swapchain.Recreate(WindowWidth(), WindowHeight());
        }
    }
    // A failure that leaves the swapchain valid, such as a timeout, just skips this frame. A
    // failure that made it stale gets one re-creation and one more try.
    if (!swapchain.AcquireNextImage()) {
        if (!swapchain.NeedsRecreation()) {
            return false;
        }
        recreate();
        // Re-creation may be postponed, for example for a window of zero size; the swapchain then
        // still needs it and there is no image to acquire.
        if (swapchain.NeedsRecreation() || !swapchain.AcquireNextImage()) {
            return false;
        }
    }
    const vk::Image image = swapchain.GetImage();
    const vk::ImageSubresourceRange range{
        .aspectMask = vk::ImageAspectFlagBits::eColor,
        .levelCount = 1,
        .layerCount = 1,
    };
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // The undefined old layout lets the driver drop the previous contents. That suits both a new
    // image and one presented earlier, and loses nothing because the clear overwrites the whole
    // image.
    const vk::ImageMemoryBarrier to_transfer{
        .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = vk::ImageLayout::eTransferDstOptimal,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = range,
    };
    // The source stage covers all commands, so the layout change comes after the semaphore wait
    // whichever stage that wait blocks. With a narrower stage the change could start before the
    // image was really acquired.
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_transfer);
    const vk::ClearColorValue color{std::array<float, 4>{shade, 0.25f, 0.5f, 1.0f}};
    cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, color, range);
    // No destination access is given, as presentation itself makes the image visible. The barrier
    // has to make the clear's writes available and move the image to the layout that presenting
    // requires.
    const vk::ImageMemoryBarrier to_present{
        .srcAccessMask = vk::AccessFlagBits::eTransferWrite,
        .oldLayout = vk::ImageLayout::eTransferDstOptimal,
        .newLayout = vk::ImageLayout::ePresentSrcKHR,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = range,
    };
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                           vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, to_present);
    Vulkan::SubmitInfo info{};
    // Acquire and present use binary semaphores, for which the value in the submission is ignored;
    // 0 just fills the place.
    info.AddWait(swapchain.GetImageAcquiredSemaphore(), 0);
    info.AddSignal(swapchain.GetPresentReadySemaphore(), 0);
    // The submission has to be handed over before Present, which waits for the semaphore it
    // signals.
    scheduler.Flush(info);

    std::scoped_lock lock{Scheduler::submit_mutex};
    // A present that reports a stale swapchain re-creates it at once for the next frame. This
    // frame still counts as made, since its work was submitted.
    if (!swapchain.Present()) {
        swapchain.Recreate(WindowWidth(), WindowHeight());
    }
    return true;
}

// Checks the state after construction, then after one explicit re-creation at a smaller size,
// including the trace record that the re-creation leaves.
TEST_F(SwapchainWindow, CreatedAtTheWindowSizeAndRecreatedAfterAResize) {
    ASSERT_TRUE(ResizeWindow(960, 540));
    // The supported modes and the chosen mode are printed during construction, so the capture
    // surrounds just that call.
    testing::internal::CaptureStdout();
    auto swapchain = MakeSwapchain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Swapchain: present modes supported: Immediate, Mailbox, Fifo, "
                       "FifoRelaxed\nSwapchain: VSync on (Fifo)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(PresentMode(), "Fifo");

    EXPECT_FALSE(swapchain->NeedsRecreation());
    EXPECT_EQ(swapchain->GetSurfaceFormat().format, vk::Format::eB8G8R8A8Unorm);
    EXPECT_EQ(swapchain->GetExtent().width, 960u);
    EXPECT_EQ(swapchain->GetExtent().height, 540u);
    EXPECT_EQ(swapchain->GetWidth(), 960u);
    EXPECT_EQ(swapchain->GetImageCount(), 4u);
    EXPECT_FALSE(swapchain->IsHDRSupported());
    EXPECT_FALSE(swapchain->IsHDR());
    // The accessors must give valid handles before any acquire, for the indices the swapchain
    // starts with.
    EXPECT_TRUE(swapchain->GetImage());
    EXPECT_TRUE(swapchain->GetImageView());
    EXPECT_TRUE(swapchain->GetImageAcquiredSemaphore());
    EXPECT_TRUE(swapchain->GetPresentReadySemaphore());

    ASSERT_TRUE(ResizeWindow(640, 360));
    {
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain->Recreate(WindowWidth(), WindowHeight());
    }
    EXPECT_FALSE(swapchain->NeedsRecreation());
    EXPECT_EQ(swapchain->GetExtent().width, 640u);
    EXPECT_EQ(swapchain->GetExtent().height, 360u);
    EXPECT_EQ(swapchain->GetHeight(), 360u);
    EXPECT_EQ(swapchain->GetImageCount(), 4u);
    // The count was reset before the swapchain was made, so 1 shows that the first creation is not
    // counted as a re-creation.
    EXPECT_EQ(Since().Counted(Counter::SwapchainRecreates), 1u);
    // The detail holds the requested size, the HDR flag and the surface format, here 640x360, 0
    // and B8G8R8A8Unorm.
    EXPECT_EQ(Since().Anomalies(),
              (std::vector<std::pair<Anomaly, std::string>>{
                  {Anomaly::SwapchainRecreate, "640x360 hdr=0 fmt=B8G8R8A8Unorm"}}));
}

TEST_F(SwapchainWindow, VsyncSettingChoosesFifoOrMailbox) {
    ASSERT_TRUE(ResizeWindow(640, 360));
    testing::internal::CaptureStdout();
    auto swapchain = MakeSwapchain();
    testing::internal::GetCapturedStdout();

    // Stores the setting, lets the swapchain react to it and returns what was printed meanwhile.
    // An empty string therefore means that no mode was chosen anew.
    const auto switch_vsync = [&](bool on) {
        VelmoraSettings::Get()->vsync.store(on);
        testing::internal::CaptureStdout();
        {
            std::scoped_lock lock{Scheduler::submit_mutex};
            swapchain->UpdateVsync();
        }
        return testing::internal::GetCapturedStdout();
    };
    // The swapchain was made with vsync on, so storing the same value again must neither print nor
    // re-create.
    EXPECT_EQ(switch_vsync(true), "");
    EXPECT_EQ(Since().Counted(Counter::SwapchainRecreates), 0u);

    // Mailbox is taken although Immediate stands before it in this surface's list.
    EXPECT_NE(switch_vsync(false).find("Swapchain: VSync off (Mailbox)\n"), std::string::npos);
    EXPECT_EQ(PresentMode(), "Mailbox");
    EXPECT_EQ(Since().Counted(Counter::SwapchainRecreates), 1u);
    EXPECT_FALSE(swapchain->NeedsRecreation());
    // A second call with the same value is again silent, which shows that the swapchain has
    // remembered the new setting.
    EXPECT_EQ(switch_vsync(false), "");

    EXPECT_NE(switch_vsync(true).find("Swapchain: VSync on (Fifo)\n"), std::string::npos);
    EXPECT_EQ(PresentMode(), "Fifo");
    // Two real switches give two re-creations; the two unchanged calls between them added none.
    EXPECT_EQ(Since().Counted(Counter::SwapchainRecreates), 2u);
    EXPECT_FALSE(swapchain->NeedsRecreation());
}

// Every frame's acquire semaphore is handed to a later acquire; the layer reports a reuse
// before the submission that waited on it completed.
TEST_F(SwapchainWindow, AcquireClearPresentCyclesReportNoValidationMessage) {
    ASSERT_TRUE(ResizeWindow(800, 450));
    Scheduler& scheduler = PresentScheduler();
    // Both streams are captured because a validation message is looked for in each of them below.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    u32 presented = 0;
    {
        auto swapchain = MakeSwapchain();
        for (int cycle = 0; cycle < 200; ++cycle) {
            // From this cycle on the window is smaller, so the size check in PresentClearedFrame
            // has to re-create the swapchain in the middle of the run.
            if (cycle == 80) {
                ResizeWindow(640, 360);
            }
            // The next frame's UpdateVsync sees the change and switches the mode, a second kind of
            // re-creation while earlier frames may still be in flight.
            if (cycle == 140) {
                VelmoraSettings::Get()->vsync.store(false);
            }
            presented += PresentClearedFrame(*swapchain, scheduler, cycle / 200.0f) ? 1 : 0;
        }
        // Waits for all submissions, since the images and semaphores they use are destroyed with
        // the swapchain just below.
        scheduler.Finish();
        EXPECT_EQ(swapchain->GetExtent().width, 640u);
        // Declared after the swapchain, the lock would be released before the pointer's own
        // destructor ran. The explicit reset makes the destruction happen while the lock is held.
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain.reset();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Leaves room for five skipped frames out of 200, for instance acquires that ran into their
    // timeout, without letting a swapchain that stays broken pass.
    EXPECT_GE(presented, 195u);
    EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
    EXPECT_FALSE(VulkanTest::HasValidationMessage(out)) << out;
    // Proves that the switch at cycle 140 took effect, so the run did cover a change of mode.
    EXPECT_NE(out.find("Swapchain: VSync off (Mailbox)\n"), std::string::npos);
}


// ---- Through fakes of the surface queries, the swapchain, acquire and present ----

// What the fake surface and driver answer, and what the swapchain asked of them. Fake handles
// stand for the swapchain, its images and views; semaphores and the surface are real.
struct FakeDriver {
    // The sRGB format comes first so that the default already makes the swapchain pass over an
    // entry before it reaches the UNORM one.
    std::vector<VkSurfaceFormatKHR> formats{
        {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
        {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
    };
    // Unlike the queues below, this result holds for every query until a test changes it; the same
    // goes for modes_result.
    VkResult formats_result = VK_SUCCESS;
    std::vector<VkPresentModeKHR> modes{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                        VK_PRESENT_MODE_FIFO_KHR,
                                        VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    VkResult modes_result = VK_SUCCESS;
    // A minimum of 3 with maximum 0, which means no limit, leads to four images. The fixed current
    // extent makes the extent 1280x720 whatever the window's size is.
    VkSurfaceCapabilitiesKHR caps{
        .minImageCount = 3,
        .maxImageCount = 0,
        .currentExtent = {1280, 720},
        .minImageExtent = {1, 1},
        .maxImageExtent = {16384, 16384},
        .maxImageArrayLayers = 1,
        .supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
        .currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
        .supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
        .supportedUsageFlags = 0x1F,
    };
    // Results handed out one per call; success once a list is used up.
    std::deque<VkResult> caps_results;
    std::deque<VkResult> create_results;
    std::deque<VkResult> acquire_results;
    std::deque<VkResult> present_results;
    // Images returned beyond the number asked for, as Vulkan allows a driver to create more than
    // the requested minimum.
    u32 extra_images = 0;
    // Runs at the start of a fake acquire, before its result is chosen, so a test can look at the
    // state of that moment.
    std::function<void()> on_acquire;

    std::vector<VkSwapchainCreateInfoKHR> creates; // their pointers are not kept
    // One entry for each view created, in order; its length also numbers the fake view handles.
    std::vector<VkFormat> view_formats;
    std::vector<std::string> names;
    // The image count of the current fake swapchain: set by a successful create, zero after a
    // destroy.
    u32 images = 0;
    u32 acquires = 0;
    u32 presents = 0;
    u32 idle_waits = 0;
};

// Vulkan entry points have no argument for user data, so the fakes reach the test's script through
// this pointer. It is valid just while a FakeDispatch exists.
FakeDriver* fake = nullptr;
// The entry point that CountedWaitIdle forwards to; FakeDispatch fills it before installing the
// counted one.
PFN_vkDeviceWaitIdle real_wait_idle = nullptr;

// Takes the oldest scripted result, one per call. With {VK_ERROR_SURFACE_LOST_KHR} the first call
// fails and the second succeeds.
VkResult Next(std::deque<VkResult>& results) {
    if (results.empty()) {
        return VK_SUCCESS;
    }
    const VkResult result = results.front();
    results.pop_front();
    return result;
}

// Follows Vulkan's two-call listing: without an output array it reports the size, otherwise it
// copies what fits and writes back the number copied. For a list of three and room for two it
// copies two and returns VK_INCOMPLETE.
template <typename T>
VkResult Fill(const std::vector<T>& list, uint32_t* count, T* out) {
    if (out == nullptr) {
        *count = static_cast<uint32_t>(list.size());
        return VK_SUCCESS;
    }
    const uint32_t n = std::min(*count, static_cast<uint32_t>(list.size()));
    std::copy_n(list.begin(), n, out);
    *count = n;
    return n < list.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Turns a number into a handle that is not null and can be told apart from others. It refers to no
// object, so it may be passed just to entry points that are faked.
template <typename Handle>
Handle FakeHandle(u64 value) {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
}

// A scripted error is returned before the count is written, so the call that asks for the size
// fails as well as the one that fetches the list.
VKAPI_ATTR VkResult VKAPI_CALL FakeFormats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                           VkSurfaceFormatKHR* out) {
    return fake->formats_result != VK_SUCCESS ? fake->formats_result
                                              : Fill(fake->formats, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL FakeModes(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                         VkPresentModeKHR* out) {
    return fake->modes_result != VK_SUCCESS ? fake->modes_result : Fill(fake->modes, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCapabilities(VkPhysicalDevice, VkSurfaceKHR,
                                                VkSurfaceCapabilitiesKHR* out) {
    // On a failure the output stays untouched, so the caller must not read it.
    const VkResult result = Next(fake->caps_results);
    if (result == VK_SUCCESS) {
        *out = fake->caps;
    }
    return result;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCreateSwapchain(VkDevice,
                                                   const VkSwapchainCreateInfoKHR* info,
                                                   const VkAllocationCallbacks*,
                                                   VkSwapchainKHR* out) {
    // Recorded before the result is known, so failed attempts count too. Tests compare this list's
    // size to learn whether the driver was asked at all.
    fake->creates.push_back(*info);
    const VkResult result = Next(fake->create_results);
    if (result == VK_SUCCESS) {
        // The number of images follows the request, for example 4 asked for and 2 extra give 6,
        // and FakeImages then lists that many.
        fake->images = info->minImageCount + fake->extra_images;
        *out = FakeHandle<VkSwapchainKHR>(0x5000 + fake->creates.size());
    }
    return result;
}
VKAPI_ATTR void VKAPI_CALL FakeDestroySwapchain(VkDevice, VkSwapchainKHR,
                                                const VkAllocationCallbacks*) {
    // Clears the count without looking at the handle, so the old swapchain must be destroyed
    // before the new one is created. In the other order the new swapchain would list no images.
    fake->images = 0;
}
VKAPI_ATTR VkResult VKAPI_CALL FakeImages(VkDevice, VkSwapchainKHR, uint32_t* count,
                                          VkImage* out) {
    std::vector<VkImage> images;
    for (u32 i = 0; i < fake->images; ++i) {
        // The handles are numbered from 0x6000 and are the same on each call, so the size query
        // and the fetch agree.
        images.push_back(FakeHandle<VkImage>(0x6000 + i));
    }
    return Fill(images, count, out);
}
VKAPI_ATTR VkResult VKAPI_CALL FakeCreateView(VkDevice, const VkImageViewCreateInfo* info,
                                              const VkAllocationCallbacks*, VkImageView* out) {
    // Stored first, so the handle made from the list's size differs for each view; the first is
    // 0x7001.
    fake->view_formats.push_back(info->format);
    *out = FakeHandle<VkImageView>(0x7000 + fake->view_formats.size());
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL FakeDestroyView(VkDevice, VkImageView, const VkAllocationCallbacks*) {}
// Signals neither the semaphore nor the fence, so a submission in these tests must not wait for
// the acquire semaphore or it would never finish.
VKAPI_ATTR VkResult VKAPI_CALL FakeAcquire(VkDevice, VkSwapchainKHR, uint64_t timeout,
                                           VkSemaphore, VkFence, uint32_t* index) {
    // The timeout is in nanoseconds, so the swapchain is expected to wait for at most 100 ms.
    EXPECT_EQ(timeout, 100'000'000u);
    if (fake->on_acquire) {
        fake->on_acquire();
    }
    const VkResult result = Next(fake->acquire_results);
    // An index is written just for the two results that deliver an image. The max avoids a
    // division by zero when no swapchain exists.
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        *index = fake->acquires % std::max(fake->images, 1u);
    }
    // Failed acquires are counted as well, so a test can tell whether the driver was reached; the
    // count also picks the next image.
    ++fake->acquires;
    return result;
}
// Counts the call and plays back its result without looking at the present info, so nothing here
// waits for the present-ready semaphore.
VKAPI_ATTR VkResult VKAPI_CALL FakePresent(VkQueue, const VkPresentInfoKHR*) {
    ++fake->presents;
    return Next(fake->present_results);
}
VKAPI_ATTR VkResult VKAPI_CALL FakeName(VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
    // Copies the text, since the pointer need not stay valid after the call.
    fake->names.emplace_back(info->pObjectName);
    return VK_SUCCESS;
}
// Forwards to the real function after counting, because the device, its queue and the semaphores
// are real and their work has to be finished before they are destroyed.
VKAPI_ATTR VkResult VKAPI_CALL CountedWaitIdle(VkDevice device) {
    ++fake->idle_waits;
    return real_wait_idle(device);
}

// Replaces the dispatcher's entry points with the fakes for its lifetime.
class FakeDispatch {
public:
    // The whole function table is copied before the first replacement, so the destructor can put
    // it back in one assignment.
    explicit FakeDispatch(FakeDriver& driver) : saved{VULKAN_HPP_DEFAULT_DISPATCHER} {
        fake = &driver;
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        // Must be read before the entry is replaced below. Read afterwards, it would hold
        // CountedWaitIdle, which would then call itself without end.
        real_wait_idle = d.vkDeviceWaitIdle;
        d.vkGetPhysicalDeviceSurfaceFormatsKHR = FakeFormats;
        d.vkGetPhysicalDeviceSurfacePresentModesKHR = FakeModes;
        d.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = FakeCapabilities;
        d.vkCreateSwapchainKHR = FakeCreateSwapchain;
        d.vkDestroySwapchainKHR = FakeDestroySwapchain;
        d.vkGetSwapchainImagesKHR = FakeImages;
        d.vkCreateImageView = FakeCreateView;
        d.vkDestroyImageView = FakeDestroyView;
        d.vkAcquireNextImageKHR = FakeAcquire;
        d.vkQueuePresentKHR = FakePresent;
        d.vkSetDebugUtilsObjectNameEXT = FakeName;
        d.vkDeviceWaitIdle = CountedWaitIdle;
    }
    // The real functions come back before the pointer is cleared, so no fake is left in the table
    // while it has no script to read.
    ~FakeDispatch() {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        fake = nullptr;
    }
    // A copy would restore the table and clear the pointer in its own destructor, while the first
    // object was still in use.
    FakeDispatch(const FakeDispatch&) = delete;
    FakeDispatch& operator=(const FakeDispatch&) = delete;

private:
    vk::DispatchLoaderDynamic saved;
};

// Runs a real Swapchain on the fakes. A test changes `driver` first and then calls Make or
// Recreate, which is when the swapchain reads the new answers.
class SwapchainFake : public SwapchainTest {
protected:
    void SetUp() override {
        SwapchainTest::SetUp();
        // The base setup has already made the window, device and scheduler with the real
        // functions; from here on the surface and swapchain calls go to the fakes.
        dispatch.emplace(driver);
    }
    void TearDown() override {
        // The swapchain goes first, while the fakes are still installed. Its images and views are
        // made-up handles that the real driver must not be given to destroy.
        swapchain.reset();
        dispatch.reset();
        SwapchainTest::TearDown();
    }
    // A new swapchain on the fakes; what it printed is kept in `printed`.
    Swapchain& Make() {
        // A plain assignment would make the new swapchain before destroying the old one. The reset
        // keeps to one swapchain at a time, which the fake's single image count needs.
        swapchain.reset();
        testing::internal::CaptureStdout();
        swapchain = MakeSwapchain();
        printed = testing::internal::GetCapturedStdout();
        return *swapchain;
    }
    // Wraps the call in the submission lock that re-creation is done under; don't call it while
    // the lock is already held.
    void Recreate(u32 width, u32 height) {
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain->Recreate(width, height);
    }
    bool Present() {
        std::scoped_lock lock{Scheduler::submit_mutex};
        return swapchain->Present();
    }

    // Declared before the dispatch and the swapchain, so it outlives both; the fakes hold a
    // pointer to it.
    FakeDriver driver;
    // Optional so that installing can wait until setup has made the real device, and removing can
    // come after the swapchain's reset.
    std::optional<FakeDispatch> dispatch;
    std::unique_ptr<Swapchain> swapchain;
    std::string printed;
};

using SwapchainFakeDeathTest = SwapchainFake;

// An undefined first entry gives R8G8B8A8 with the sRGB colour space, not the Display P3 space
// listed beside it. In the other cases the sRGB and 10-bit formats are passed over, the earlier of
// two 8-bit UNORM formats wins, and its own colour space is kept.
TEST_F(SwapchainFake, PresentFormatIsTheFirstListedEightBitUnormFormat) {
    struct Case {
        std::vector<VkSurfaceFormatKHR> formats;
        VkFormat format;
        VkColorSpaceKHR space;
    };
    const std::vector<Case> cases{
        {{{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT},
          {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}},
         VK_FORMAT_R8G8B8A8_UNORM,
         VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
        {{{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
          {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}},
         VK_FORMAT_R8G8B8A8_UNORM,
         VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
        {{{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
          {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
          {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}},
         VK_FORMAT_B8G8R8A8_UNORM,
         VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
        // HDR10 offered while VELMORA_HDR is unset: not supported.
        {{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT},
          {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT}},
         VK_FORMAT_R8G8B8A8_UNORM,
         VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vk::to_string(vk::Format(c.format)));
        driver.formats = c.formats;
        // Cleared so that the last check sees just the views of this case's swapchain.
        driver.view_formats.clear();
        Make();
        EXPECT_EQ(swapchain->GetSurfaceFormat().format, vk::Format(c.format));
        EXPECT_EQ(swapchain->GetSurfaceFormat().colorSpace, vk::ColorSpaceKHR(c.space));
        EXPECT_FALSE(swapchain->IsHDRSupported());
        ASSERT_FALSE(driver.creates.empty());
        EXPECT_EQ(driver.creates.back().imageFormat, c.format);
        EXPECT_EQ(driver.creates.back().imageColorSpace, c.space);
        // Four views, for the minimum of three images plus one, each in the format of the images.
        EXPECT_EQ(driver.view_formats, std::vector<VkFormat>(4, c.format));
    }
}

// Neither an empty list nor one with just sRGB and 10-bit formats may fall back to some other
// format. Creation ends the process with code 23, as it does when the query itself fails.
TEST_F(SwapchainFakeDeathTest, NoUsableFormatStops) {
    for (const auto& formats :
         {std::vector<VkSurfaceFormatKHR>{},
          std::vector<VkSurfaceFormatKHR>{
              {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
              {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}}}) {
        driver.formats = formats;
        // The statement runs in a child process, so the exit can be checked while this process
        // goes on to the next list.
        EXPECT_EXIT(MakeSwapchain(), testing::ExitedWithCode(23),
                    "Unable to find required swapchain format!");
    }
    driver.formats_result = VK_ERROR_SURFACE_LOST_KHR;
    EXPECT_EXIT(MakeSwapchain(), testing::ExitedWithCode(23),
                "Failed to query surface formats: ErrorSurfaceLostKHR");
}

// Each case scripts one failing call in acquire, present or create. For a lost device the pattern
// wants two messages in this order: the device-loss line and the error of the call itself.
TEST_F(SwapchainFakeDeathTest, DeviceLossAndUnknownResultsStop) {
    struct Case {
        std::deque<VkResult> acquire;
        std::deque<VkResult> present;
        std::deque<VkResult> create;
        const char* message;
    };
    const std::vector<Case> cases{
        {{VK_ERROR_DEVICE_LOST}, {}, {},
         "GPU: DEVICE LOST in Swapchain::AcquireNextImage.*Device lost during "
         "Swapchain::AcquireNextImage"},
        {{VK_ERROR_OUT_OF_HOST_MEMORY}, {}, {},
         "Swapchain acquire returned unknown result ErrorOutOfHostMemory"},
        {{}, {VK_ERROR_DEVICE_LOST}, {},
         "GPU: DEVICE LOST in Swapchain::Present.*Swapchain presentation failed: "
         "ErrorDeviceLost"},
        {{}, {VK_ERROR_OUT_OF_DEVICE_MEMORY}, {},
         "Swapchain presentation failed: ErrorOutOfDeviceMemory"},
        {{}, {}, {VK_ERROR_OUT_OF_HOST_MEMORY}, "Failed to create swapchain: ErrorOutOfHostMemory"},
    };
    // Made before any failure is scripted, so each child starts with a working swapchain.
    Make();
    for (const Case& c : cases) {
        // A child takes results from its own copy of the queues, so all three are overwritten
        // here; otherwise the results of the case before would still be waiting.
        driver.acquire_results = c.acquire;
        driver.present_results = c.present;
        driver.create_results = c.create;
        // Reaching _Exit(0) means that the failure did not stop the process, and the expected code
        // 23 then fails the check. Present runs just when the acquire went through, which is how
        // the present cases get to their scripted error.
        EXPECT_EXIT(
            {
                if (!c.create.empty()) {
                    // A forked child has none of the driver's threads to wait for.
                    real_wait_idle = [](VkDevice) { return VK_SUCCESS; };
                    swapchain->Recreate(640, 360);
                }
                if (swapchain->AcquireNextImage()) {
                    swapchain->Present();
                }
                std::_Exit(0);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

// The image count asked for is the minimum plus one, held to the maximum unless that is 0: 3 gives
// 4, while 2 with a maximum of 2 stays 2. The extent is the surface's own, or the window size
// clamped to the limits when the surface leaves it open.
TEST_F(SwapchainFake, SurfaceCapabilitiesDecideExtentAndImageCount) {
    // The value with which a Vulkan surface says that the swapchain's extent decides its size.
    constexpr u32 Any = 0xFFFFFFFF;
    struct Case {
        VkExtent2D current, min, max;
        u32 min_images, max_images, extra_images;
        u32 width, height;
        VkExtent2D extent;
        u32 requested, images;
    };
    // In the first case the window is 2000x50 and the limits are 200x100 to 1000x500, so the width
    // is cut to 1000 and the height raised to 100. The last case asks for 4 images, gets 6 and
    // must use all of them.
    const std::vector<Case> cases{
        {{Any, Any}, {200, 100}, {1000, 500}, 3, 0, 0, 2000, 50, {1000, 100}, 4, 4},
        {{Any, Any}, {1, 1}, {4096, 4096}, 3, 0, 0, 300, 200, {300, 200}, 4, 4},
        {{800, 600}, {1, 1}, {4096, 4096}, 3, 0, 0, 300, 200, {800, 600}, 4, 4},
        {{800, 600}, {1, 1}, {4096, 4096}, 2, 0, 0, 300, 200, {800, 600}, 3, 3},
        {{800, 600}, {1, 1}, {4096, 4096}, 2, 2, 0, 300, 200, {800, 600}, 2, 2},
        {{800, 600}, {1, 1}, {4096, 4096}, 3, 0, 2, 300, 200, {800, 600}, 4, 6},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " images "
                                        << c.min_images << "/" << c.max_images);
        driver.caps.currentExtent = c.current;
        driver.caps.minImageExtent = c.min;
        driver.caps.maxImageExtent = c.max;
        driver.caps.minImageCount = c.min_images;
        driver.caps.maxImageCount = c.max_images;
        driver.extra_images = c.extra_images;
        // Cleared so that the count below covers just the objects of this re-creation.
        driver.names.clear();
        Recreate(c.width, c.height);
        EXPECT_FALSE(swapchain->NeedsRecreation());
        EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{c.extent.width, c.extent.height}));
        // The width reported is the one asked for, even where the extent differs: 2000 against
        // 1000 in the first case.
        EXPECT_EQ(swapchain->GetWidth(), c.width);
        EXPECT_EQ(driver.creates.back().minImageCount, c.requested);
        EXPECT_EQ(driver.creates.back().imageExtent.width, c.extent.width);
        EXPECT_EQ(swapchain->GetImageCount(), c.images);
        // One image, view and two semaphores per returned image, each named.
        EXPECT_EQ(driver.names.size(), 4u * c.images);
        // Names are numbered from 0, so finding the highest number, 5 for six images, shows that
        // the naming went through to the last one.
        const std::string last = std::to_string(c.images - 1);
        for (const std::string& name :
             {"Swapchain Image " + last, "Swapchain ImageView " + last,
              "Swapchain Semaphore: image_acquired " + last,
              "Swapchain Semaphore: present_ready " + last}) {
            EXPECT_NE(std::find(driver.names.begin(), driver.names.end(), name),
                      driver.names.end())
                << name;
        }
    }
    const VkSwapchainCreateInfoKHR& info = driver.creates.back();
    // 0x13 is transfer source 0x1, transfer destination 0x2 and colour attachment 0x10.
    EXPECT_EQ(info.imageUsage, 0x13u);
    EXPECT_EQ(info.imageSharingMode, VK_SHARING_MODE_EXCLUSIVE);
    EXPECT_EQ(info.queueFamilyIndexCount, 1u);
    EXPECT_EQ(info.preTransform, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR);
    EXPECT_EQ(info.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    EXPECT_EQ(info.clipped, VK_TRUE);
    // The old swapchain is not handed to the driver for reuse.
    EXPECT_EQ(info.oldSwapchain, VK_NULL_HANDLE);
}

// A zero window size, a zero surface extent or a failed capabilities query leave no swapchain.
TEST_F(SwapchainFake, PostponedCreationLeavesNoSwapchain) {
    struct Case {
        u32 width, height;
        VkExtent2D current;
        std::deque<VkResult> caps;
        const char* warning; // empty: none
    };
    const std::vector<Case> cases{
        {0, 720, {1280, 720}, {}, ""},
        {1280, 0, {1280, 720}, {}, ""},
        {1280, 720, {0, 0}, {}, ""},
        {1280, 720, {1280, 0}, {}, ""},
        {1280, 720, {1280, 720}, {VK_ERROR_OUT_OF_HOST_MEMORY},
         "Failed to query surface capabilities: ErrorOutOfHostMemory"},
    };
    Make();
    // Counts each Recreate call of the test, both the postponed one and the one that recovers, as
    // the trace counter is expected to do.
    u32 recreates = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " surface "
                                        << c.current.width << "x" << c.current.height);
        driver.caps.currentExtent = c.current;
        driver.caps_results = c.caps;
        const size_t creates = driver.creates.size();
        testing::internal::CaptureStderr();
        Recreate(c.width, c.height);
        const std::string err = testing::internal::GetCapturedStderr();
        // Zero sizes are an ordinary state, such as a minimised window, and must stay quiet; just
        // the failed query is worth a warning.
        if (c.warning[0] == '\0') {
            EXPECT_EQ(err.find("<Warning>"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        }
        // The driver must not have been asked to create anything.
        EXPECT_EQ(driver.creates.size(), creates);
        EXPECT_EQ(Since().Counted(Counter::SwapchainRecreates), ++recreates);
        EXPECT_TRUE(swapchain->NeedsRecreation());
        EXPECT_EQ(swapchain->GetImageCount(), 0u);
        // Without a swapchain the accessors return null handles, so they must not index into the
        // empty lists.
        EXPECT_FALSE(swapchain->GetImage());
        EXPECT_FALSE(swapchain->GetImageView());
        EXPECT_FALSE(swapchain->GetImageAcquiredSemaphore());
        EXPECT_FALSE(swapchain->GetPresentReadySemaphore());
        // Acquire and present refuse by themselves; the zero counts at the end of this block show
        // that neither call reached the driver.
        EXPECT_FALSE(swapchain->AcquireNextImage());
        EXPECT_FALSE(Present());
        EXPECT_TRUE(swapchain->NeedsRecreation());
        EXPECT_EQ(swapchain->GetFrameIndex(), 0u);
        EXPECT_EQ(driver.acquires + driver.presents, 0u);

        driver.caps.currentExtent = {1280, 720};
        // With a usable size the same object recovers, which also gives the next case a valid
        // swapchain to lose.
        Recreate(1280, 720);
        EXPECT_FALSE(swapchain->NeedsRecreation());
        ++recreates;
    }
}

// A failed create leaves no swapchain but does not stop the process, and the next Recreate
// succeeds. A surface lost during the capabilities query is replaced within the same call, which
// then completes.
TEST_F(SwapchainFake, RecoverableCreationFailuresPostponeUntilTheNextRecreate) {
    struct Case {
        std::deque<VkResult> caps;
        std::deque<VkResult> create;
        const char* warning;
        // True where a new surface is expected. The mode is then chosen again, so its line is
        // printed once more, and the test uses that line as the sign.
        bool new_surface;
    };
    const std::vector<Case> cases{
        {{}, {VK_ERROR_OUT_OF_DATE_KHR}, "Failed to create swapchain (ErrorOutOfDateKHR), "
                                         "postponing until window is ready", false},
        {{}, {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR}, "(ErrorNativeWindowInUseKHR), postponing",
         false},
        {{}, {VK_ERROR_INITIALIZATION_FAILED}, "(ErrorInitializationFailed), postponing", false},
        {{}, {VK_ERROR_SURFACE_LOST_KHR}, "(ErrorSurfaceLostKHR), postponing", true},
        {{VK_ERROR_SURFACE_LOST_KHR}, {},
         "Surface lost while querying capabilities; recreating surface...", true},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        Since().Reset();
        // A queue holds at most one failure, so a second query in the same Recreate, or the next
        // Recreate, already succeeds.
        driver.caps_results = c.caps;
        driver.create_results = c.create;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Recreate(1280, 720);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        EXPECT_EQ(out.find("Swapchain: VSync on (Fifo)\n") != std::string::npos, c.new_surface)
            << out;
        // The last case scripts no create failure: the second capabilities query works and the
        // swapchain is ready straight away.
        if (c.create.empty()) {
            EXPECT_FALSE(swapchain->NeedsRecreation());
            continue;
        }
        const auto anomalies = Since().Anomalies();
        ASSERT_FALSE(anomalies.empty());
        // The re-creation may leave a record of its own, so the failure is looked for as the
        // newest one.
        EXPECT_EQ(anomalies.back(), std::make_pair(Anomaly::SwapchainCreateFail,
                                                   vk::to_string(vk::Result(c.create[0]))));
        EXPECT_TRUE(swapchain->NeedsRecreation());
        EXPECT_EQ(swapchain->GetImageCount(), 0u);
        Recreate(1280, 720);
        EXPECT_FALSE(swapchain->NeedsRecreation());
        EXPECT_EQ(swapchain->GetImageCount(), 4u);
    }
}

// Tells apart three outcomes: an image, no image yet with the swapchain still good, and no image
// with a stale swapchain. Suboptimal lies between them, as it delivers an image and also marks the
// swapchain stale.
TEST_F(SwapchainFake, AcquireResults) {
    struct Case {
        VkResult result;
        bool acquired;
        bool stale;
        u64 timeouts;
        u64 errors;
        const char* failure;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    const std::vector<Case> cases{
        {VK_SUCCESS, true, false, 0, 0, "", {}},
        {VK_SUBOPTIMAL_KHR, true, true, 0, 0, "", {}},
        {VK_TIMEOUT, false, false, 1, 0, "Timeout", {}},
        {VK_NOT_READY, false, false, 1, 0, "NotReady", {}},
        {VK_ERROR_OUT_OF_DATE_KHR, false, true, 0, 1, "ErrorOutOfDateKHR",
         {{"swapchain.acquire", "ErrorOutOfDateKHR"}}},
        {VK_ERROR_SURFACE_LOST_KHR, false, true, 0, 1, "ErrorSurfaceLostKHR",
         {{"swapchain.acquire", "ErrorSurfaceLostKHR"}}},
        {VK_ERROR_UNKNOWN, false, true, 0, 1, "ErrorUnknown",
         {{"swapchain.acquire", "ErrorUnknown"}}},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(vk::to_string(vk::Result(c.result)));
        // Clears the stale mark and the indices that the case before left behind.
        Recreate(1280, 720);
        Since().Reset();
        driver.acquire_results = {c.result};
        driver.acquires = 1; // the fake hands out image 1
        EXPECT_EQ(swapchain->AcquireNextImage(), c.acquired);
        EXPECT_EQ(swapchain->NeedsRecreation(), c.stale);
        // 1 modulo the four images gives index 1, which differs from the index 0 after a
        // re-creation. A failed acquire must leave that 0 in place.
        EXPECT_EQ(swapchain->GetImageIndex(), c.acquired ? 1u : 0u);
        // Acquiring does not move the frame index; presenting does, as the last check of the loop
        // shows.
        EXPECT_EQ(swapchain->GetFrameIndex(), 0u);
        EXPECT_EQ(Since().Counted(Counter::AcquireTimeouts), c.timeouts);
        EXPECT_EQ(Since().Counted(Counter::AcquireErrors), c.errors);
        // Looked at just after a failure, since a successful acquire has no reason to change the
        // text.
        if (c.timeouts + c.errors != 0) {
            EXPECT_EQ(RenderTraceReader::Stored(
                          &Vulkan::RenderTrace::detail::State::last_acquire_failure),
                      c.failure);
        }
        EXPECT_EQ(Since().Lines(), c.lines);
        if (c.acquired) {
            // A stale swapchain still presents the image, and says it needs re-creation.
            EXPECT_EQ(Present(), !c.stale);
            EXPECT_EQ(swapchain->GetFrameIndex(), 1u);
        }
    }
}

// The frame index must advance and wrap even when a present fails, giving 1, 2, 3, 0. A frame that
// did not advance would reuse semaphores already given to a submission.
TEST_F(SwapchainFake, PresentResultsAndFrameIndexWrap) {
    struct Case {
        VkResult result;
        bool presented;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    const std::vector<Case> cases{
        {VK_SUCCESS, true, {}},
        {VK_SUBOPTIMAL_KHR, false, {{"swapchain.present", "SuboptimalKHR"}}},
        {VK_ERROR_OUT_OF_DATE_KHR, false, {{"swapchain.present", "ErrorOutOfDateKHR"}}},
        {VK_ERROR_SURFACE_LOST_KHR, false, {{"swapchain.present", "ErrorSurfaceLostKHR"}}},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(vk::to_string(vk::Result(c.result)));
        Recreate(1280, 720);
        ASSERT_EQ(swapchain->GetImageCount(), 4u);
        Since().Reset();
        // Four presents on four images: the failing one in the middle still advances.
        for (u32 i = 0; i < 4; ++i) {
            ASSERT_TRUE(swapchain->AcquireNextImage());
            // Replaces the queue with a single result for this present, so the scripted failure
            // falls on the third frame.
            driver.present_results = {i == 2 ? c.result : VK_SUCCESS};
            // After the failure the fourth present gets success from the driver but still returns
            // false, because the swapchain stays stale until it is re-created.
            EXPECT_EQ(Present(), i < 2 || c.presented);
            EXPECT_EQ(swapchain->GetFrameIndex(), (i + 1) % 4);
        }
        EXPECT_EQ(swapchain->NeedsRecreation(), !c.presented);
        // One line for the failing present; the fourth, which also returns false, must not add
        // another.
        EXPECT_EQ(Since().Lines(), c.lines);
    }
}

// With vsync off the order of preference is Mailbox, Immediate, Fifo, whatever the order of the
// list. With vsync on it is Fifo, even where the list lacks it. The odd values check the printed
// names: 0x2a has none and appears as invalid.
TEST_F(SwapchainFake, PresentModeFollowsVsyncAndTheListedModes) {
    struct Case {
        std::vector<VkPresentModeKHR> modes;
        bool vsync;
        VkPresentModeKHR mode;
        const char* name;
        const char* printed;
    };
    const std::vector<Case> cases{
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR}, false,
         VK_PRESENT_MODE_FIFO_KHR, "Fifo",
         "Swapchain: present modes supported: Fifo, FifoRelaxed\nSwapchain: VSync off (Fifo)\n"},
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}, false,
         VK_PRESENT_MODE_IMMEDIATE_KHR, "Immediate",
         "Swapchain: present modes supported: Fifo, Immediate\nSwapchain: VSync off "
         "(Immediate)\n"},
        {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR}, false,
         VK_PRESENT_MODE_MAILBOX_KHR, "Mailbox",
         "Swapchain: present modes supported: Immediate, Mailbox\nSwapchain: VSync off "
         "(Mailbox)\n"},
        {{VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR,
          VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR, static_cast<VkPresentModeKHR>(1000361000),
          static_cast<VkPresentModeKHR>(0x2a)},
         true, VK_PRESENT_MODE_FIFO_KHR, "Fifo",
         "Swapchain: present modes supported: Mailbox, SharedDemandRefresh, "
         "SharedContinuousRefresh, FifoLatestReady, invalid ( 2a )\nSwapchain: VSync on "
         "(Fifo)\n"},
        {{}, false, VK_PRESENT_MODE_FIFO_KHR, "Fifo",
         "Swapchain: present modes supported: none\nSwapchain: VSync off (Fifo)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        driver.modes = c.modes;
        // Stored before Make, since the mode is chosen while the swapchain is being constructed.
        VelmoraSettings::Get()->vsync.store(c.vsync);
        Make();
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(driver.creates.back().presentMode, c.mode);
        EXPECT_EQ(PresentMode(), c.name);
    }
}

// When the modes can't be listed, the swapchain falls back to Fifo and does not take over the new
// vsync value. The second round checks that the next call therefore tries again.
TEST_F(SwapchainFake, FailingPresentModeQueryKeepsVsyncAndPicksFifo) {
    // Made while the query still works and vsync is on, so the off setting below counts as a
    // change.
    Make();
    driver.modes_result = VK_ERROR_SURFACE_LOST_KHR;
    VelmoraSettings::Get()->vsync.store(false);
    for (int round = 0; round < 2; ++round) {
        const size_t creates = driver.creates.size();
        const u32 idle_waits = driver.idle_waits;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            std::scoped_lock lock{Scheduler::submit_mutex};
            swapchain->UpdateVsync();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Compared as a whole, so the usual line that names the vsync state must be absent.
        EXPECT_EQ(out, "Swapchain: present modes unknown (query failed: ErrorSurfaceLostKHR), "
                       "using Fifo\n");
        EXPECT_NE(err.find("<Error>"), std::string::npos);
        EXPECT_NE(err.find("Failed to query available present modes, falling back to Fifo as "
                           "guaranteed supported option."),
                  std::string::npos)
            << err;
        // vsync kept its old value: every call waits and re-creates again.
        EXPECT_EQ(driver.creates.size(), creates + 1);
        // Each such call waits for the device to go idle twice.
        EXPECT_EQ(driver.idle_waits, idle_waits + 2);
        EXPECT_EQ(driver.creates.back().presentMode, VK_PRESENT_MODE_FIFO_KHR);
        EXPECT_EQ(PresentMode(), "Fifo");
    }
}

// UpdateVsync and SetHDR are given the state the swapchain already has. They must not wait,
// create, print or leave any trace, so callers can call them without checking first.
TEST_F(SwapchainFake, UnchangedSwitchesDoNothing) {
    Make();
    const size_t creates = driver.creates.size();
    const u32 idle_waits = driver.idle_waits;
    // Placed after Make so that the trace of the creation itself does not count.
    Since().Reset();
    testing::internal::CaptureStdout();
    {
        std::scoped_lock lock{Scheduler::submit_mutex};
        swapchain->UpdateVsync();
        swapchain->SetHDR(false);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(driver.creates.size(), creates);
    EXPECT_EQ(driver.idle_waits, idle_waits);
    EXPECT_TRUE(Since().Counts().empty());
    EXPECT_TRUE(Since().Anomalies().empty());
    EXPECT_TRUE(Since().Lines().empty());
}

// HDR changes the images and views to a 10-bit format in the HDR10 colour space, while
// GetSurfaceFormat goes on reporting the SDR format. Switching back must restore the first state.
TEST_F(SwapchainFake, HdrSwitchesTheImagesAndKeepsTheSurfaceFormat) {
    Make();
    const vk::SurfaceFormatKHR sdr = swapchain->GetSurfaceFormat();
    ASSERT_EQ(sdr.format, vk::Format::eB8G8R8A8Unorm);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        driver.view_formats.clear();
        Since().Reset();
        {
            std::scoped_lock lock{Scheduler::submit_mutex};
            // SetHDR re-creates the swapchain by itself; the test does not call Recreate.
            swapchain->SetHDR(on);
        }
        const VkFormat format = on ? VK_FORMAT_A2B10G10R10_UNORM_PACK32 : VK_FORMAT_B8G8R8A8_UNORM;
        EXPECT_EQ(swapchain->IsHDR(), on);
        // This is why the re-creation detail below names B8G8R8A8Unorm even while HDR is on.
        EXPECT_EQ(swapchain->GetSurfaceFormat(), sdr);
        EXPECT_EQ(driver.creates.back().imageFormat, format);
        EXPECT_EQ(driver.creates.back().imageColorSpace,
                  on ? VK_COLOR_SPACE_HDR10_ST2084_EXT : VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
        EXPECT_EQ(driver.view_formats, std::vector<VkFormat>(4, format));
        // A re-creation is logged every time, its detail only the first time it is met.
        const std::string recreated = fmt::format("{}x{} hdr={} fmt=B8G8R8A8Unorm", WindowWidth(),
                                                  WindowHeight(), on ? 1 : 0);
        // Asks whether the detail was recorded at any time, not just since the reset, because an
        // earlier test may have met the same one.
        EXPECT_TRUE(RenderTraceReader::Recorded(Anomaly::SwapchainRecreate, recreated));
        // This line has the surface's extent, fixed by the fake at 1280x720, and the real image
        // format, while the line before it has the window's size.
        const std::string created =
            fmt::format("1280x720 count=4 fmt={} mode=Fifo", vk::to_string(vk::Format(format)));
        EXPECT_EQ(Since().Lines(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"swapchain.recreate", recreated}, {"swapchain.created", created}}));
    }
}

// Each image-acquired semaphore goes to a new acquire only after the presentation submission
// that waited on it has completed. Here the first frame's submission is held back by a
// timeline semaphore that the host signals later.
TEST_F(SwapchainFake, AcquireWaitsForTheSubmissionThatConsumedItsSemaphore) {
    Make();
    Scheduler& scheduler = PresentScheduler();
    const vk::Device device = WindowDevice().GetDevice();
    // A timeline semaphore starts at 0 here and the host can raise it, so a submission that waits
    // for 1 stays pending as long as the test wants.
    const vk::SemaphoreTypeCreateInfo gate_type{.semaphoreType = vk::SemaphoreType::eTimeline};
    const auto [gate_result, gate] = device.createSemaphore({.pNext = &gate_type});
    ASSERT_EQ(gate_result, vk::Result::eSuccess);
    std::vector<u64> gate_at_acquire;
    // Notes the gate's value at the moment the driver's acquire is reached. Any waiting that the
    // swapchain does beforehand is thus already over.
    driver.on_acquire = [&] {
        gate_at_acquire.push_back(device.getSemaphoreCounterValue(gate).value);
    };

    const u32 count = swapchain->GetImageCount();
    ASSERT_EQ(count, 4u);
    // Opens the gate a while after the last acquire began (or after 5 s, so that nothing hangs).
    std::atomic<bool> armed{false};
    // The thread joins in its destructor, so a failed ASSERT that leaves the test early still
    // waits for it while the variables it refers to exist.
    std::jthread opener([&] {
        for (int i = 0; i < 500 && !armed.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Gives an acquire that does not wait time to reach the driver while the gate is still at
        // 0, so that the mistake would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const vk::SemaphoreSignalInfo signal{.semaphore = gate, .value = 1};
        EXPECT_EQ(device.signalSemaphore(signal), vk::Result::eSuccess);
    });
    // One frame more than there are images: frames 0 to 3 use each semaphore once, and frame 4
    // comes back to the one from frame 0.
    for (u32 frame = 0; frame <= count; ++frame) {
        // Set before the last acquire, which blocks until the opener signals; set after it, the
        // opening would have to wait for the time limit.
        armed.store(frame == count);
        ASSERT_TRUE(swapchain->AcquireNextImage());
        Vulkan::SubmitInfo info{};
        // Just the first frame waits for the gate, so its submission is the one that holds back
        // the reuse.
        if (frame == 0) {
            info.AddWait(gate, 1);
        }
        scheduler.Flush(info);
        ASSERT_TRUE(Present());
    }
    // The gate is surely open after the join; Finish can then wait for the held submission without
    // hanging.
    opener.join();
    scheduler.Finish();
    // The first four acquires went ahead with the gate shut, and the fifth reached the driver
    // after it opened. A 0 at the end would mean that a semaphore was reused too early.
    EXPECT_EQ(gate_at_acquire, (std::vector<u64>{0, 0, 0, 0, 1}));
    // Destroyed after Finish, since the first submission waits on it and must have completed.
    device.destroySemaphore(gate);
}

} // namespace
