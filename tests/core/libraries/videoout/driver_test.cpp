/*
 * Runs a VideoOutDriver against a FakePresenter, which records registrations, prepared frames and
 * presentations for the checks. The fixture starts the driver without threads, so a submitted flip
 * stays queued until the test takes it and performs it, and counts, labels and events can be read
 * between the steps. Buffers must be registered before they are flipped, and port fields that
 * other threads could touch are read under the port's own locks. The tests after the fixture build
 * their own driver, with the presenter worker alone or with the vblank thread too.
 */
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/videoout/driver.h"
#include "tests/core/libraries/videoout/display_memory.h"
#include "tests/core/libraries/videoout/fake_presenter.h"

namespace {

using namespace Libraries::VideoOut;
using videoout_test::FakePresenter;
using Filter = Libraries::Kernel::OmbrelKernelEvent::Filter;

// The pitch stays at 1920 whatever the width, so the default passes registration while
// Attribute(1921) is wider than its pitch and gets InvalidPitch.
BufferAttribute Attribute(u32 width = 1920) {
    return BufferAttribute{
        .pixelFormat = PixelFormat::A8R8G8B8Srgb,
        .tilingMode = 0,
        .aspectRatio = 0,
        .width = width,
        .height = 1080,
        .pitchInPixel = 1920,
        .option = 0,
        .reserved0 = 0,
        .reserved1 = 0,
    };
}

// Entry i is base + i * 0x1000. Sixteen entries cover the largest group the tests register, so a
// caller may pass a smaller count with the same array.
std::array<void*, 16> Addresses(u64 base) {
    std::array<void*, 16> addresses{};
    for (u64 i = 0; i < addresses.size(); ++i) {
        addresses[i] = reinterpret_cast<void*>(base + i * 0x1000);
    }
    return addresses;
}

// A new event queue holding the port's flip or vblank event, listed on the port.
std::shared_ptr<Libraries::Kernel::EqueueInternal> QueueWithEvent(VideoOutPort& port, u64 ident) {
    Libraries::Kernel::StartKernelService();
    s64 handle = 0;
    EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&handle, "video"), 0);
    auto queue = Libraries::Kernel::GetEqueue(handle);
    Libraries::Kernel::EqueueEvent event;
    event.event = {ident, Filter::VideoOut, Libraries::Kernel::OmbrelKernelEvent::Add, 0, 0,
                   nullptr};
    EXPECT_TRUE(queue->AddEvent(event));
    // The two lists have different locks: flip_events belongs to port_mutex and vblank_events to
    // vo_mutex. With a driver that runs its vblank thread the port is already in use here, so the
    // matching lock is needed.
    if (ident == FlipEventId) {
        std::scoped_lock lock{port.port_mutex};
        port.flip_events.push_back(handle);
    } else {
        std::scoped_lock lock{port.vo_mutex};
        port.vblank_events.push_back(handle);
    }
    return queue;
}

// Gives each test a fresh driver with port 1 open and memory mapped for its buffers. No driver
// thread runs, so nothing leaves the flip queue unless the test takes it.
class VideoOutDriverTest : public testing::Test {
protected:
    VideoOutDriverTest() : driver{1920, 1080, &presenter, nullptr, VideoOutDriver::Threads::None} {
        EXPECT_EQ(driver.Open(nullptr), 1);
        port = driver.GetPort(1);
    }

    // The 16 buffers of Register, 4 KiB apart, each 1920 x 1080 at 4 bytes a pixel.
    videoout_test::DisplayMemory display_memory{0x10000000, 16 * 0x1000 + 1920 * 1080 * 4};

    // A slot has the same address whichever group it joins: slot 4 is at 0x10004000 whether start
    // is 4 or 0. Returns the new group's index, 0 to 3, or an error code.
    s32 Register(s32 start, s32 count, const BufferAttribute& attribute = Attribute()) {
        const auto addresses = Addresses(0x10000000 + static_cast<u64>(start) * 0x1000);
        return driver.RegisterBuffers(port, start, addresses.data(), count, &attribute);
    }

    // Performs the oldest queued flip as the vblank thread would.
    void FlipNext() {
        // A fatal assertion returns from this helper alone; the calling test goes on and shows the
        // missing flip in its own checks.
        const auto request = driver.TakeRequest();
        ASSERT_TRUE(request.has_value());
        driver.Flip(*request);
    }

    // Returns a copy taken under the lock, so the fields a caller compares belong to one moment.
    FlipStatus Status() {
        std::scoped_lock lock{port->port_mutex};
        return port->flip_status;
    }

    // Declared before the driver, which gets its address on construction and is destroyed first.
    // The 32 frames are more than the 18 flips that the full-queue test holds at once.
    FakePresenter presenter{32};
    VideoOutDriver driver;
    VideoOutPort* port = nullptr;
};

TEST_F(VideoOutDriverTest, RegistrationChecksInOrder) {
    struct Case {
        const char* name;
        s32 start;
        s32 count;
        BufferAttribute attribute;
        s32 expected;
    };
    // Each record below departs from a valid one in a single respect, so the expected code points
    // to one check.
    BufferAttribute reserved = Attribute();
    reserved.reserved1 = 1;
    BufferAttribute aspect = Attribute();
    aspect.aspectRatio = 1;
    BufferAttribute pitch = Attribute(1921);
    BufferAttribute tiling = Attribute();
    tiling.tilingMode = 2;
    BufferAttribute no_width = Attribute(0);
    // The pitch is raised along with the width, so the width is not above it and the refusal has
    // to come from another check: InvalidValue, not InvalidPitch.
    BufferAttribute widest = Attribute(0xFFFFFFFF);
    widest.pitchInPixel = 0xFFFFFFFF;
    BufferAttribute no_height = Attribute();
    no_height.height = 0;
    BufferAttribute format = Attribute();
    format.pixelFormat = static_cast<PixelFormat>(0x12345678);
    // Buffers 0 and 1 run past the mapped memory at this height.
    BufferAttribute tall = Attribute();
    // A buffer now takes 1920 * 1200 * 4 = 9,216,000 bytes, while the mapping holds 65,536 +
    // 8,294,400 = 8,359,936.
    tall.height = 1200;
    // Each case runs after the ones before it on the same port.
    const Case cases[] = {
        {"10 + 7 buffers", 10, 7, Attribute(), Error::InvalidValue},
        {"start past the end", 17, 0, Attribute(), Error::InvalidValue},
        {"reserved", 0, 1, reserved, Error::InvalidValue},
        {"aspect", 0, 1, aspect, Error::InvalidAspectRatio},
        {"pitch below width", 0, 1, pitch, Error::InvalidPitch},
        {"tiling", 0, 1, tiling, Error::InvalidTilingMode},
        {"width 0", 0, 1, no_width, Error::InvalidValue},
        {"width 2^32-1", 0, 1, widest, Error::InvalidValue},
        {"height 0", 0, 1, no_height, Error::InvalidValue},
        {"unknown format", 0, 1, format, Error::InvalidValue},
        {"buffer past the game's memory", 0, 1, tall, Error::InvalidAddress},
        {"16 at 0", 0, 16, Attribute(), 0},
        {"slot in use", 15, 1, Attribute(), Error::SlotOccupied},
        {"16 with none", 16, 0, Attribute(), 1},
        {"bad slot before the group runs out", 3, 1, Attribute(), Error::SlotOccupied},
        {"group 2", 16, 0, Attribute(), 2},
        {"group 3", 16, 0, Attribute(), 3},
        {"no fifth group, before any other check", 10, 7, aspect, Error::NoEmptySlot},
    };
    // Order matters in the table. "16 at 0" fills the slots as group 0, and a registration of no
    // buffers at 16 still uses up a group, giving 1, 2 and 3. The refusals in between take no
    // group, or these numbers would skip. With four groups gone, the last case gets NoEmptySlot
    // although its range and aspect ratio are bad too.
    for (const Case& c : cases) {
        EXPECT_EQ(Register(c.start, c.count, c.attribute), c.expected) << c.name;
    }
    // Only the successful registrations reached the presenter.
    ASSERT_EQ(presenter.registered.size(), 16u);
    EXPECT_EQ(presenter.registered[15].address, 0x10000000u + 15 * 0x1000);
    EXPECT_EQ(port->buffer_slots[15].group_index, 0);
}

TEST_F(VideoOutDriverTest, UnregisteringAGroupFreesOnlyItsSlots) {
    ASSERT_EQ(Register(0, 2), 0);
    ASSERT_EQ(Register(2, 2), 1);
    ASSERT_EQ(Register(4, 2), 2);
    ASSERT_EQ(Register(6, 1), 3);
    // Set so that the checks below can tell unregistering, which leaves the label alone, from
    // registering, which clears it.
    port->buffer_labels[4] = 1;

    EXPECT_EQ(driver.UnregisterBuffers(port, 2), 0);
    // Slots 4 and 5 were group 2 and now read -1, the mark of a free slot. Slot 6 keeps group 3:
    // groups are not renumbered.
    const std::array<s32, 7> groups{0, 0, 1, 1, -1, -1, 3};
    for (u32 i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(port->buffer_slots[i].group_index, groups[i]) << i;
    }
    // Unregistering gives up the slot's group but leaves its address and label as they were.
    EXPECT_EQ(port->buffer_slots[4].address, 0x10004000u);
    EXPECT_EQ(port->buffer_labels[4], 1u);

    // Group 2 is no longer in use, and 4 and -1 lie outside the groups 0 to 3; the three get the
    // same error.
    EXPECT_EQ(driver.UnregisterBuffers(port, 2), Error::InvalidValue);
    EXPECT_EQ(driver.UnregisterBuffers(port, 4), Error::InvalidValue);
    EXPECT_EQ(driver.UnregisterBuffers(port, -1), Error::InvalidValue);
    // The freed index is handed out again: 0, 1 and 3 are still taken, so the new group is 2.
    EXPECT_EQ(Register(4, 1), 2);
    EXPECT_EQ(port->buffer_labels[4], 0u);
}

TEST_F(VideoOutDriverTest, AttributeChangeKeepsTheGroupAndChecksTheRecord) {
    ASSERT_EQ(Register(0, 2), 0);
    BufferAttribute tiling = Attribute();
    tiling.tilingMode = 3;
    // Group 1 was never registered. The record is bad as well, so InvalidValue here shows that the
    // group is checked before the tiling mode.
    EXPECT_EQ(driver.ChangeBufferAttribute(port, 1, &tiling), Error::InvalidValue);
    EXPECT_EQ(driver.ChangeBufferAttribute(port, 0, &tiling), Error::InvalidTilingMode);
    // Narrower than the pitch of 1920, which is allowed, so the group takes the new record.
    const BufferAttribute narrow = Attribute(1280);
    EXPECT_EQ(driver.ChangeBufferAttribute(port, 0, &narrow), 0);
    EXPECT_TRUE(port->groups[0].used);
    EXPECT_EQ(port->groups[0].attribute.width, 1280u);
}

TEST_F(VideoOutDriverTest, FullFlipQueueRefusesBufferFlipsButNotBlankOnes) {
    ASSERT_EQ(Register(0, 1), 0);
    for (int i = 0; i < MaxPendingFlips; ++i) {
        ASSERT_TRUE(driver.SubmitFlip(port, 0, i));
    }
    // A refused flip leaves no trace: the pending count stays at 17, and the 18 prepared frames
    // below are those 17 and the blank one.
    EXPECT_FALSE(driver.SubmitFlip(port, 0, 99));
    EXPECT_EQ(Status().flipPendingNum, 17);
    EXPECT_TRUE(driver.SubmitFlip(port, -1, 100));
    EXPECT_EQ(Status().flipPendingNum, 18);
    EXPECT_EQ(presenter.prepared.size(), 18u);
    // A blank flip is recorded as 0, where a buffer flip would give a registered buffer.
    EXPECT_EQ(presenter.prepared.back(), 0u);
}

// Mended: a buffer flipped again stays on the screen, so the flip before must not clear the
// label the GPU already set for the next one (its end-of-pipe handler requires 1).
TEST_F(VideoOutDriverTest, BufferFlippedAgainKeepsItsLabel) {
    ASSERT_EQ(Register(0, 1), 0);
    port->buffer_labels[0] = 1;
    ASSERT_TRUE(driver.SubmitFlip(port, 0, 1, true));
    FlipNext();
    port->buffer_labels[0] = 1;
    ASSERT_TRUE(driver.SubmitFlip(port, 0, 2, true));
    FlipNext();
    // The second flip goes from buffer 0 to buffer 0. No buffer leaves the screen, so the label
    // set in between has to survive.
    EXPECT_EQ(port->buffer_labels[0], 1u);
}

TEST_F(VideoOutDriverTest, EndOfPipeFlipsMoveLabelsAndCounts) {
    ASSERT_EQ(Register(0, 2), 0);
    // The GPU writes a buffer's label just before its end-of-pipe flip.
    port->buffer_labels[0] = 1;
    ASSERT_TRUE(driver.SubmitFlip(port, 0, 10, true));
    port->buffer_labels[1] = 1;
    ASSERT_TRUE(driver.SubmitFlip(port, 1, 11, true));
    ASSERT_TRUE(driver.SubmitFlip(port, 1, 12, false));
    // Flips 10 and 11 are end-of-pipe and count in both numbers; flip 12 is not and counts as
    // pending alone, hence 2 and 3.
    EXPECT_EQ(Status().gcQueueNum, 2);
    EXPECT_EQ(Status().flipPendingNum, 3);

    FlipNext();
    FlipNext();
    // Two flips have moved the screen from nothing to buffer 0 and then to buffer 1. Buffer 0 has
    // left it, so its label is cleared; buffer 1 is showing and keeps its own.
    EXPECT_EQ(port->buffer_labels[0], 0u);
    EXPECT_EQ(port->buffer_labels[1], 1u);
    FlipNext();
    EXPECT_EQ(Status().gcQueueNum, 0);

    port->buffer_labels[0] = 1;
    ASSERT_TRUE(driver.SubmitFlip(port, 0, 13, true));
    FlipNext();
    FlipStatus status = Status();
    // Flip 13 replaces buffer 1 with buffer 0, so this time label 1 is cleared and label 0 stays.
    EXPECT_EQ(port->buffer_labels[0], 1u);
    EXPECT_EQ(port->buffer_labels[1], 0u);
    EXPECT_EQ(status.currentBuffer, 0);
    // Flips 10, 11, 12 and 13 have been performed.
    EXPECT_EQ(status.count, 4u);
    EXPECT_EQ(status.flipArg, 13);
    EXPECT_EQ(status.gcQueueNum, 0);
    EXPECT_EQ(status.flipPendingNum, 0);

    // A blank flip takes the shown buffer off the screen too, so label 0 is cleared and the
    // current buffer becomes -1.
    ASSERT_TRUE(driver.SubmitFlip(port, -1, 14));
    FlipNext();
    EXPECT_EQ(Status().currentBuffer, -1);
    EXPECT_EQ(port->buffer_labels[0], 0u);
    // Without the worker every flip was presented on the flipping thread.
    EXPECT_EQ(presenter.PresentedCount(), 5u);
}

TEST_F(VideoOutDriverTest, FlipEventCarriesTheFlipArgument) {
    const auto queue = QueueWithEvent(*port, FlipEventId);

    struct Case {
        s64 flip_arg;
        u64 expected;
    };
    // The argument sits above the low 16 bits of the event data, which leaves it 48 bits: 5 comes
    // back as 5, but -1 comes back as 0xFFFFFFFFFFFF.
    for (const Case c : {Case{5, 5}, Case{-1, 0xFFFFFFFFFFFF}}) {
        ASSERT_TRUE(driver.SubmitFlip(port, -1, c.flip_arg));
        FlipNext();
        Libraries::Kernel::OmbrelKernelEvent out{};
        // A timeout of zero does not wait. The flip ran on this thread, so its event must be there
        // already.
        const u32 poll = 0;
        ASSERT_EQ(queue->WaitForEvents(&out, 1, &poll), 1);
        EXPECT_EQ(out.ident, FlipEventId);
        EXPECT_EQ(out.data >> 16, c.expected) << c.flip_arg;
    }
    ASSERT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(queue->Handle()), 0);
}

TEST_F(VideoOutDriverTest, FlipJobAppliesTheHdrRequestWhereSupported) {
    presenter.hdr_supported = true;
    port->is_hdr = true;
    ASSERT_TRUE(driver.SubmitFlip(port, -1, 0));
    FlipNext();
    ASSERT_EQ(presenter.hdr_calls.size(), 1u);
    EXPECT_TRUE(presenter.hdr_calls[0]);
    EXPECT_EQ(presenter.pp_settings.hdr, 1u);

    presenter.hdr_supported = false;
    port->is_hdr = false;
    ASSERT_TRUE(driver.SubmitFlip(port, -1, 0));
    FlipNext();
    // Without support the port's request is not passed on: there is still one call, and the
    // setting keeps the 1 from the first flip although is_hdr is now false.
    EXPECT_EQ(presenter.hdr_calls.size(), 1u);
    EXPECT_EQ(presenter.pp_settings.hdr, 1u);
}

TEST_F(VideoOutDriverTest, ReopeningAfterCloseStartsFromTheInitialState) {
    // The fixture already holds the port open, and it cannot be opened twice.
    EXPECT_EQ(driver.Open(nullptr), Error::ResourceBusy);
    ASSERT_EQ(Register(0, 2), 0);
    // The port is moved away from its initial values first, so that a field the reopening fails to
    // reset shows up below.
    port->buffer_labels[1] = 1;
    port->is_hdr = true;
    port->flip_rate = 1;
    ASSERT_TRUE(driver.SubmitFlip(port, 0, 7));
    FlipNext();
    {
        std::scoped_lock lock{port->vo_mutex};
        port->vblank_status.count = 9;
    }

    driver.Close(1);
    EXPECT_FALSE(port->is_open);
    EXPECT_EQ(driver.Open(nullptr), 1);
    const FlipStatus status = Status();
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(status.flipArg, -1);
    EXPECT_EQ(status.currentBuffer, -1);
    EXPECT_EQ(status.flipPendingNum, 0);
    EXPECT_EQ(port->vblank_status.count, 0u);
    EXPECT_EQ(port->buffer_labels[1], 0u);
    EXPECT_EQ(port->buffer_slots[0].group_index, -1);
    EXPECT_EQ(port->buffer_slots[0].address, 0u);
    EXPECT_FALSE(port->groups[0].used);
    EXPECT_EQ(port->flip_rate, 0);
    EXPECT_EQ(port->prev_index, -1);
    // The HDR request and the resolution outlive the close, unlike the flip state, labels, slots
    // and groups above.
    EXPECT_TRUE(port->is_hdr);
    EXPECT_EQ(port->resolution.fullWidth, 1920u);
    EXPECT_EQ(port->resolution.paneHeight, 1080u);
    EXPECT_EQ(Register(0, 2), 0);
}

// The command-processor thread prepares flips while the game closes the port, opens it again
// and registers its buffers anew: each flip is prepared from a whole registration or ends as a
// blank flip, never from a group the close is clearing.
TEST_F(VideoOutDriverTest, FlipsPreparedWhileThePortClosesAndReopens) {
    ASSERT_EQ(Register(0, 2), 0);
    std::atomic<bool> done{false};
    std::thread processor{[&] {
        for (s32 flip = 0; !done.load(); ++flip) {
            // Alternates between buffers 0 and 1 and marks each third flip as end-of-pipe, so both
            // kinds meet the closing port.
            driver.SubmitFlipInternal(port, flip % 2, flip, flip % 3 == 0);
            // Emptied on each pass, so the queue does not fill up while the other thread keeps
            // closing and opening the port.
            while (const auto request = driver.TakeRequest()) {
                driver.Flip(*request);
            }
        }
    }};
    for (int round = 0; round < 300; ++round) {
        driver.Close(1);
        ASSERT_EQ(driver.Open(nullptr), 1);
        ASSERT_EQ(Register(0, 2), 0);
    }
    done = true;
    processor.join();
    std::scoped_lock lock{presenter.mutex};
    EXPECT_EQ(presenter.broken_groups, 0u);
    EXPECT_GT(presenter.prepared.size(), 0u);
}

TEST(VideoOutPresenterWorker, BlankFrameIsSkippedWhenNoFrameIsFree) {
    // The only frame is held by a flip that queues on the worker behind the blank frame;
    // waiting for a frame there would hold that flip back for ever.
    FakePresenter presenter{1};
    VideoOutDriver driver{1920, 1080, &presenter, nullptr,
                          VideoOutDriver::Threads::PresenterWorker};
    if (!driver.PresenterThreadEnabled()) {
        GTEST_SKIP() << "VELMORA_PRESENT_THREAD switches the worker off";
    }
    Vulkan::Frame* held = presenter.TakeFrame(false);
    ASSERT_NE(held, nullptr);
    // The order is the point of the test: the blank frame has to be ahead of the flip that holds
    // the frame.
    driver.QueueBlankFrame();
    driver.Flip(VideoOutDriver::Request{
        .frame = held, .port = driver.GetPort(1), .flip_arg = 0, .index = -1, .eop = false});
    // The time limit turns a stuck worker into a failed check instead of a test that hangs.
    EXPECT_TRUE(presenter.WaitPresented(held, std::chrono::milliseconds{1500}));
    std::scoped_lock lock{presenter.mutex};
    // The blank frame was tried once but not shown; the single presentation is the held frame.
    EXPECT_EQ(presenter.blank_attempts, 1u);
    EXPECT_EQ(presenter.presented.size(), 1u);
}

TEST(VideoOutPresenterWorker, StopPresentsTheQueuedJobsFirst) {
    FakePresenter presenter;
    auto driver = std::make_unique<VideoOutDriver>(1920, 1080, &presenter, nullptr,
                                                   VideoOutDriver::Threads::PresenterWorker);
    if (!driver->PresenterThreadEnabled()) {
        GTEST_SKIP() << "VELMORA_PRESENT_THREAD switches the worker off";
    }
    std::promise<void> release;
    std::atomic<int> ran{0};
    // The first job blocks the worker until release is set, which keeps the later jobs queued
    // behind it. The shared future keeps the lambda copyable.
    driver->RunPresenter(
        [gate = release.get_future().share(), &ran] {
            gate.wait();
            ++ran;
        },
        false);
    for (int i = 0; i < 3; ++i) {
        driver->RunPresenter([&ran] { ++ran; }, false);
    }
    // Dropped: the worker is busy.
    driver->RunPresenter([&ran] { ran += 100; }, true);
    // Destroying the driver waits for the blocked worker, so it needs its own thread; on this one,
    // release would never be set.
    std::thread stopper{[&driver] { driver.reset(); }};
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    release.set_value();
    stopper.join();
    // The gated job and the three queued ones make 4. Had the dropped job run, the sum would be
    // 104.
    EXPECT_EQ(ran, 4);
}

TEST(VideoOutVblank, TicksAboutSixtyTimesASecond) {
    if (std::getenv("VELMORA_VBLANK_HZ") != nullptr) {
        GTEST_SKIP() << "VELMORA_VBLANK_HZ changes the rate";
    }
    FakePresenter presenter;
    VideoOutDriver driver{1920, 1080, &presenter, nullptr, VideoOutDriver::Threads::All};
    VideoOutPort* port = driver.GetPort(1);
    const auto queue = QueueWithEvent(*port, VblankEventId);

    const auto start = std::chrono::steady_clock::now();
    // The vblank thread is already counting, so the ticks are measured from this value and not
    // from zero.
    u64 first = 0;
    {
        std::scoped_lock lock{port->vo_mutex};
        first = port->vblank_status.count;
    }
    u32 events = 0;
    u64 last_data = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds{1}) {
        Libraries::Kernel::OmbrelKernelEvent out{};
        // At most 100 ms a wait, so a missing event cannot hold the loop much beyond its one
        // second.
        const u32 timeout_us = 100'000;
        if (queue->WaitForEvents(&out, 1, &timeout_us) == 1) {
            ++events;
            last_data = out.data >> 16;
        }
    }
    u64 ticks = 0;
    {
        std::scoped_lock lock{port->vo_mutex};
        ticks = port->vblank_status.count - first;
    }
    // Wide bounds around 60 leave room for a busy machine. Fewer events than ticks are accepted,
    // down to 20.
    EXPECT_GE(ticks, 30u);
    EXPECT_LE(ticks, 90u);
    EXPECT_GE(events, 20u);
    EXPECT_LE(events, 90u);
    EXPECT_GT(last_data, 0u);
    // The port is closed: the idle worker got a blank frame to show.
    EXPECT_GT(presenter.PresentedCount(), 0u);
    ASSERT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(queue->Handle()), 0);
}

} // namespace
