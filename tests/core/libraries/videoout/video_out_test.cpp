/*
 * Calls the video output entry points as a game would, with handles, record pointers and event
 * queues, and compares their results with the state of the driver behind them. The fixture puts a
 * new driver without threads into the global that the tests inspect, so queued flips stay put
 * until a test takes them. Most tests first open the port, which yields handle 1, and then use
 * that handle. The registration test stands apart and checks that import names resolve to these
 * same functions.
 */
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "core/base/platform.h"
#include "tests/core/libraries/videoout/display_memory.h"
#include "tests/core/libraries/videoout/fake_presenter.h"
#include "tests/videoout_nids.h"

namespace {

using namespace Libraries::VideoOut;
using Libraries::Kernel::OmbrelKernelEvent;
using videoout_test::FakePresenter;
using Filter = OmbrelKernelEvent::Filter;

constexpr u32 HdrAttribute = 1u << 29;

// Gives each test its own driver, so open ports and queued flips do not carry over from one test
// to the next.
class VideoOutEntryPoints : public testing::Test {
protected:
    VideoOutEntryPoints() {
        driver = std::make_unique<VideoOutDriver>(1920, 1080, &presenter, nullptr,
                                                  VideoOutDriver::Threads::None);
        // The ELF info is a process-wide singleton, so attributes set by an earlier test would
        // still be there without this.
        SetAttributes(0);
    }
    ~VideoOutEntryPoints() override {
        // The driver was given the address of presenter, a member that dies only after this body,
        // so the driver has to go first.
        driver.reset();
    }

    static void SetAttributes(u32 attributes) {
        auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        info->initialized = true;
        info->sdk_and_attributes = {0x05000000, attributes};
    }

    // Address and size match the one buffer RegisterOne hands over: 1280 * 720 pixels of 4 bytes
    // make 3,686,400 bytes. Change them together.
    videoout_test::DisplayMemory display_memory{0x20000000, 1280 * 720 * 4};

    // Registers a single buffer at slot index of handle 1 and passes the result on unchecked, so
    // that tests can also expect it to fail, as before the port is opened.
    s32 RegisterOne(s32 index) {
        BufferAttribute attribute{};
        sceVideoOutSetBufferAttribute(&attribute, PixelFormat::A8B8G8R8Srgb, 1, 0, 1280, 720,
                                      1280);
        void* const addresses[] = {reinterpret_cast<void*>(0x20000000)};
        return sceVideoOutRegisterBuffers(1, index, addresses, 1, &attribute);
    }

    // The kernel service is started before the queue is made. The event test calls this twice, so
    // a repeated start has to be harmless. EXPECT is used because ASSERT cannot appear in a
    // function that returns a value.
    s64 CreateQueue() {
        Libraries::Kernel::StartKernelService();
        s64 handle = 0;
        EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&handle, "video"), 0);
        return handle;
    }

    FakePresenter presenter;
};

TEST_F(VideoOutEntryPoints, ResultCodes) {
    struct Case {
        const char* name;
        std::function<s32()> call;
        s32 expected;
    };
    // The calls write into these locals through reference captures, and the checks after the loop
    // read what was left in them.
    SceVideoOutColorSettings color{};
    SceVideoOutResolutionStatus resolution{};
    u64 labels = 0;
    // The rows form one sequence, and each relies on the state left by those before it: slot 3 is
    // refused as free, then registered, then accepted. The pending count of 2 is the blank flip
    // plus the flip of slot 3, since refused flips are not queued and no thread takes any. Moving
    // or adding a row can change later results.
    const Case cases[] = {
        {"resolution before open", [&] { return sceVideoOutGetResolutionStatus(1, &resolution); },
         Error::InvalidHandle},
        {"register before open", [&] { return RegisterOne(0); }, Error::InvalidHandle},
        {"open index 1", [] { return sceVideoOutOpen(0xFF, 0, 1, nullptr); },
         Error::InvalidValue},
        {"open", [] { return sceVideoOutOpen(0xFF, 0, 0, nullptr); }, 1},
        {"open again", [] { return sceVideoOutOpen(0xFF, 0, 0, nullptr); },
         Error::ResourceBusy},
        {"resolution after open", [&] { return sceVideoOutGetResolutionStatus(1, &resolution); },
         0},
        {"label address", [&] { return sceVideoOutGetBufferLabelAddress(1, &labels); }, 16},
        {"label address, handle 2", [&] { return sceVideoOutGetBufferLabelAddress(2, &labels); },
         Error::InvalidHandle},
        {"gamma 0.1", [&] { return sceVideoOutColorSettingsSetGamma(&color, 0.1f); }, 0},
        {"gamma NaN",
         [&] {
             // Ordered comparisons with NaN are false, so NaN passes a check that only refuses
             // values below 0.1 or above 2.0.
             return sceVideoOutColorSettingsSetGamma(&color,
                                                     std::numeric_limits<f32>::quiet_NaN());
         },
         0},
        {"gamma 2.0", [&] { return sceVideoOutColorSettingsSetGamma(&color, 2.0f); }, 0},
        {"gamma 0.09", [&] { return sceVideoOutColorSettingsSetGamma(&color, 0.09f); },
         Error::InvalidValue},
        {"gamma 2.01", [&] { return sceVideoOutColorSettingsSetGamma(&color, 2.01f); },
         Error::InvalidValue},
        {"flip index 16", [] { return sceVideoOutSubmitFlip(1, 16, 1, 0); }, Error::InvalidIndex},
        {"flip index -2", [] { return sceVideoOutSubmitFlip(1, -2, 1, 0); }, Error::InvalidIndex},
        {"flip of a free slot", [] { return sceVideoOutSubmitFlip(1, 3, 1, 0); },
         Error::InvalidIndex},
        {"blank flip, mode 2", [] { return sceVideoOutSubmitFlip(1, -1, 2, 0); }, 0},
        {"flip, handle 2", [] { return sceVideoOutSubmitFlip(2, -1, 1, 0); },
         Error::InvalidHandle},
        {"register", [&] { return RegisterOne(3); }, 0},
        {"flip of a registered slot", [] { return sceVideoOutSubmitFlip(1, 3, 1, 0); }, 0},
        {"pending", [] { return sceVideoOutIsFlipPending(1); }, 2},
        {"unregister group 1", [] { return sceVideoOutUnregisterBuffers(1, 1); },
         Error::InvalidValue},
        {"unregister, handle 0", [] { return sceVideoOutUnregisterBuffers(0, 0); },
         Error::InvalidHandle},
        {"margins", [] { return sceVideoOutSetWindowModeMargins(1, 5, 6); }, 0},
        {"close", [] { return sceVideoOutClose(1); }, 0},
        {"register after close", [&] { return RegisterOne(0); }, Error::InvalidHandle},
    };
    for (const Case& c : cases) {
        // The calls run here, one row at a time; building the table ran none of them.
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    // The refused 0.09 and 2.01 came after 2.0, so this also shows that a refused call leaves the
    // record alone.
    EXPECT_FLOAT_EQ(color.gamma, 2.0f);
    // The size is the one the fixture gave to the driver, not the 1280 by 720 of the registered
    // buffer.
    EXPECT_EQ(resolution.fullWidth, 1920u);
    EXPECT_EQ(resolution.fullHeight, 1080u);
    EXPECT_EQ(resolution.paneWidth, 1920u);
    EXPECT_EQ(resolution.paneHeight, 1080u);
    EXPECT_EQ(resolution.refreshRate, 3u);
    EXPECT_FLOAT_EQ(resolution.screenSizeInInch, 50.0f);
    // The table has closed the port by now, so this relies on GetPort(1) still returning the port
    // object after a close.
    EXPECT_EQ(labels, reinterpret_cast<u64>(driver->GetPort(1)->buffer_labels.data()));
}

// Mended: the pointers and handles the library leaves unchecked are refused.
TEST_F(VideoOutEntryPoints, NullRecordsAndUnknownHandlesAreRefused) {
    // With the port open, handle 1 is valid, so a null pointer is the only thing wrong in the rows
    // that use it.
    ASSERT_EQ(sceVideoOutOpen(0xFF, 0, 0, nullptr), 1);
    struct Case {
        const char* name;
        std::function<s32()> call;
        s32 expected;
    };
    const Case cases[] = {
        {"set attribute",
         [] {
             return sceVideoOutSetBufferAttribute(nullptr, PixelFormat::A8R8G8B8Srgb, 0, 0, 1, 1,
                                                  1);
         },
         Error::InvalidAddress},
        {"resolution", [] { return sceVideoOutGetResolutionStatus(1, nullptr); },
         Error::InvalidAddress},
        {"capability", [] { return sceVideoOutGetDeviceCapabilityInfo(1, nullptr); },
         Error::InvalidAddress},
        {"gamma", [] { return sceVideoOutColorSettingsSetGamma(nullptr, 1.0f); },
         Error::InvalidAddress},
        {"mode set any", [] { return sceVideoOutModeSetAny_(nullptr, 16); },
         Error::InvalidAddress},
        {"change attribute", [] { return sceVideoOutSubmitChangeBufferAttribute(1, 0, nullptr); },
         Error::InvalidAddress},
        {"output mode",
         [] { return sceVideoOutConfigureOutputMode_(1, 0, nullptr, nullptr, 0, 0); },
         Error::InvalidAddress},
        {"flip rate, handle 2", [] { return sceVideoOutSetFlipRate(2, 1); }, Error::InvalidHandle},
        {"pending, handle 2", [] { return sceVideoOutIsFlipPending(2); }, Error::InvalidHandle},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
}

// An unknown handle, and the port's handle once it is closed, name no open port.
TEST_F(VideoOutEntryPoints, ClosedAndUnknownHandlesAreRefused) {
    ASSERT_EQ(sceVideoOutOpen(0xFF, 0, 0, nullptr), 1);
    // A refused close must not touch the open port: the close of handle 1 on the next line still
    // succeeds.
    EXPECT_EQ(sceVideoOutClose(5), Error::InvalidHandle);
    ASSERT_EQ(sceVideoOutClose(1), 0);
    // The queue is a real one, so the event calls below have only the port handle to object to.
    const s64 queue = CreateQueue();
    FlipStatus flip{};
    SceVideoOutVblankStatus vblank{};
    u64 labels = 0;
    const SceVideoOutColorSettings settings{1.0f};
    for (const s32 handle : {5, 1}) {
        struct Case {
            const char* name;
            s32 result;
        };
        // Unlike the tables of callables above, this one stores results: the calls run while the
        // array is being built, once for handle 5 and once for the closed handle 1.
        const Case cases[] = {
            {"close", sceVideoOutClose(handle)},
            {"flip status", sceVideoOutGetFlipStatus(handle, &flip)},
            {"vblank status", sceVideoOutGetVblankStatus(handle, &vblank)},
            {"labels", sceVideoOutGetBufferLabelAddress(handle, &labels)},
            {"flip rate", sceVideoOutSetFlipRate(handle, 1)},
            {"pending", sceVideoOutIsFlipPending(handle)},
            {"flip", sceVideoOutSubmitFlip(handle, -1, 1, 0)},
            {"end-of-pipe flip", sceVideoOutSubmitEopFlip(handle, 0, 1, 0, nullptr)},
            {"wait", sceVideoOutWaitVblank(handle)},
            {"flip event", sceVideoOutAddFlipEvent(queue, handle, nullptr)},
            {"vblank event", sceVideoOutAddVblankEvent(queue, handle, nullptr)},
            {"delete flip event", sceVideoOutDeleteFlipEvent(queue, handle)},
            {"adjust colour", sceVideoOutAdjustColor(handle, &settings)},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.result, Error::InvalidHandle) << c.name << ", handle " << handle;
        }
    }
}

// Records the game cannot reach, or only read where the call writes, are refused as null ones.
TEST_F(VideoOutEntryPoints, UnreachableRecordsAreRefused) {
    ASSERT_EQ(sceVideoOutOpen(0xFF, 0, 0, nullptr), 1);
    auto* const low = reinterpret_cast<void*>(0x1000);
    // A read-only page.
    void* const page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, not null, so a null check would miss it.
    ASSERT_NE(page, MAP_FAILED);
    // These four calls write to their record, so the readable page must be refused just like the
    // low address.
    for (void* const bad : {low, page}) {
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, static_cast<FlipStatus*>(bad)),
                  Error::InvalidAddress);
        EXPECT_EQ(sceVideoOutGetResolutionStatus(1, static_cast<SceVideoOutResolutionStatus*>(bad)),
                  Error::InvalidAddress);
        EXPECT_EQ(sceVideoOutModeSetAny_(static_cast<Mode*>(bad), 16), Error::InvalidAddress);
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(static_cast<SceVideoOutColorSettings*>(bad),
                                                   1.0f),
                  Error::InvalidAddress);
    }
    // This call only reads its record, so only the low address is tried; being read-only would be
    // no reason to refuse the page.
    EXPECT_EQ(sceVideoOutGetEventId(static_cast<const OmbrelKernelEvent*>(low)),
              Error::InvalidAddress);
    // The mode record is bounded: its length word and mode byte, and no more than 64 bytes.
    alignas(8) u8 mode[128]{};
    // Four bytes leave no room for the mode byte after the length word, and 65 is one more than
    // the upper bound. The array is larger than both sizes, so a stray write would stay inside it.
    EXPECT_EQ(sceVideoOutModeSetAny_(reinterpret_cast<Mode*>(mode), 4), Error::InvalidValue);
    EXPECT_EQ(sceVideoOutModeSetAny_(reinterpret_cast<Mode*>(mode), 65), Error::InvalidValue);
    EXPECT_EQ(mode[0], 0);
    // The page has to stay mapped until the last call that is handed its address.
    munmap(page, 4096);
}

// Mended: a negative rate would make the vblank thread divide by zero or less.
TEST_F(VideoOutEntryPoints, NegativeFlipRateKeepsTheOldRate) {
    ASSERT_EQ(sceVideoOutOpen(0xFF, 0, 0, nullptr), 1);
    // A rate of 2 is set first, so that the final check can tell the kept rate from the refused
    // -1.
    EXPECT_EQ(sceVideoOutSetFlipRate(1, 2), 0);
    EXPECT_EQ(sceVideoOutSetFlipRate(1, -1), Error::InvalidValue);
    EXPECT_EQ(driver->GetPort(1)->flip_rate, 2);
}

// Mended: the flip handler reads the buffer's label, and there are 16.
TEST_F(VideoOutEntryPoints, EndOfPipeFlipPastTheLabelsRegistersNothing) {
    ASSERT_EQ(sceVideoOutOpen(0xFF, 0, 0, nullptr), 1);
    ASSERT_EQ(RegisterOne(2), 0);
    // Labels run from 0 to 15, so 16 is the first index past them. The refused calls carry
    // argument 5 and the accepted one 6, which tells them apart below.
    EXPECT_EQ(sceVideoOutSubmitEopFlip(1, 16, 1, 5, nullptr), Error::InvalidIndex);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(2, 2, 1, 5, nullptr), Error::InvalidHandle);
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 2, 1, 6, nullptr), 0);

    VideoOutPort* port = driver->GetPort(1);
    // The label is written before the signal because the flip handler reads it when the interrupt
    // arrives.
    port->buffer_labels[2] = 1;
    Common::Singleton<Platform::IrqController>::Instance()->Signal(
        Platform::InterruptId::GfxFlip);
    FlipStatus status{};
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    // One queued flip, not three: the two refused submissions left nothing behind.
    EXPECT_EQ(status.gcQueueNum, 1);
    EXPECT_EQ(status.flipPendingNum, 1);
    // No driver thread runs, so the request is still queued for the test to take.
    const auto request = driver->TakeRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->index, 2);
    EXPECT_EQ(request->flip_arg, 6);
    EXPECT_TRUE(request->eop);
}

TEST_F(VideoOutEntryPoints, EventsOfFlipsAndVblanks) {
    ASSERT_EQ(sceVideoOutOpen(0xFF, 0, 0, nullptr), 1);
    const s64 queue_handle = CreateQueue();
    int udata = 0;
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue_handle + 1, 1, &udata), Error::InvalidEventQueue);
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue_handle, 2, &udata), Error::InvalidHandle);
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue_handle, 1, &udata), 0);
    // Adding the same queue again succeeds and is not merged: the port's list then holds two
    // entries for it.
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue_handle, 1, &udata), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(queue_handle, 1, &udata), 0);
    VideoOutPort* port = driver->GetPort(1);
    EXPECT_EQ(port->flip_events.size(), 2u);
    // Never added as a vblank queue elsewhere: nothing changes.
    EXPECT_EQ(sceVideoOutDeleteVblankEvent(CreateQueue(), 1), 0);
    EXPECT_EQ(port->vblank_events.size(), 1u);

    ASSERT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 5), 0);
    // The test does the flip thread's work here. Taking the request without a check relies on the
    // submission just above having succeeded.
    driver->Flip(*driver->TakeRequest());
    auto queue = Libraries::Kernel::GetEqueue(queue_handle);
    OmbrelKernelEvent event{};
    // A timeout of zero polls instead of waiting, so the event must already be in the queue when
    // Flip returns.
    const u32 poll = 0;
    ASSERT_EQ(queue->WaitForEvents(&event, 1, &poll), 1);
    EXPECT_EQ(event.udata, &udata);
    EXPECT_EQ(sceVideoOutGetEventId(&event), 0);
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventData(&event, &data), 0);
    // The event carries the flip argument given to the submission, here 5.
    EXPECT_EQ(data, 5);
    EXPECT_EQ(sceVideoOutGetEventCount(&event), 0);

    // These events are built by hand to reach each branch of the id lookup. A video filter with
    // the vblank id gives 1, the graphics filter is refused whatever it carries, and 0x40 is
    // refused although its filter is right. A null event is a bad address, not a bad event.
    OmbrelKernelEvent vblank{VblankEventId, Filter::VideoOut, 0, 0, 3u << 16, nullptr};
    EXPECT_EQ(sceVideoOutGetEventId(&vblank), 1);
    OmbrelKernelEvent graphics{6, Filter::GraphicsCore, 0, 0, 0, nullptr};
    EXPECT_EQ(sceVideoOutGetEventId(&graphics), Error::InvalidEvent);
    EXPECT_EQ(sceVideoOutGetEventData(&graphics, &data), Error::InvalidEvent);
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), Error::InvalidAddress);
    OmbrelKernelEvent other{0x40, Filter::VideoOut, 0, 0, 0, nullptr};
    EXPECT_EQ(sceVideoOutGetEventId(&other), Error::InvalidEvent);

    // One delete removes the event and one of the two list entries.
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(queue_handle, 1), 0);
    EXPECT_EQ(port->flip_events.size(), 1u);
    // The queue has lost its event although the port's list still holds one entry for that queue.
    EXPECT_FALSE(queue->EventExists(FlipEventId, Filter::VideoOut));
}

TEST_F(VideoOutEntryPoints, OutputModeAndCapabilityFollowTheHdrAttribute) {
    ASSERT_EQ(sceVideoOutOpen(0xFF, 0, 0, nullptr), 1);
    VideoOutPort* port = driver->GetPort(1);
    // The mode call fills in the record's own size and the mode 0xFF; the test then changes only
    // the mode byte.
    Mode mode{};
    ASSERT_EQ(sceVideoOutModeSetAny_(&mode, sizeof(mode)), 0);
    EXPECT_EQ(mode.size, sizeof(mode));
    EXPECT_EQ(mode.mode, 0xFF);
    mode.mode = 12;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0), 0);
    // Mode 12 is accepted without the HDR attribute, but the port stays out of HDR.
    EXPECT_FALSE(port->is_hdr);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 1, &mode, nullptr, 0, 0), Error::InvalidValue);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(3, 0, &mode, nullptr, 0, 0), Error::InvalidHandle);

    presenter.hdr_supported = true;
    // All bits start set, so reading 0 proves that the call wrote the field. The presenter
    // supports HDR here, yet without the attribute none is reported.
    SceVideoOutDeviceCapabilityInfo info{~u64{0}};
    ASSERT_EQ(sceVideoOutGetDeviceCapabilityInfo(1, &info), 0);
    EXPECT_EQ(info.capability, 0u);

    // The port is already open, so the attribute is looked up at each call and not remembered from
    // the open. Mode 12 now turns HDR on, and the capability becomes 0x80.
    SetAttributes(HdrAttribute);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0), 0);
    EXPECT_TRUE(port->is_hdr);
    ASSERT_EQ(sceVideoOutGetDeviceCapabilityInfo(1, &info), 0);
    EXPECT_EQ(info.capability, 0x80u);
    mode.mode = 3;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0), Error::InvalidValue);
    // The 0xFF mode is accepted with the attribute set as well, and it takes the port out of HDR
    // again.
    mode.mode = 0xFF;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0), 0);
    EXPECT_FALSE(port->is_hdr);

    const SceVideoOutColorSettings color{1.5f};
    EXPECT_EQ(sceVideoOutAdjustColor(1, &color), 0);
    // The gamma goes through to the presenter's settings, where drawing can pick it up.
    EXPECT_FLOAT_EQ(presenter.pp_settings.gamma, 1.5f);
}

TEST(VideoOutRegistration, RowsCarryTheNidsOfTheirNames) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    struct Row {
        const char* nid;
        u64 address;
    };
    // Turns function pointers of different types into plain numbers, so one table can hold them
    // all.
    const auto at = [](auto* function) { return reinterpret_cast<u64>(function); };
    // The NIDs of the names; three are those of the name spelled with a trailing '_'.
    const Row derived[] = {
        {NID_sceVideoOutGetFlipStatus, at(&sceVideoOutGetFlipStatus)},
        {NID_sceVideoOutSubmitFlip, at(&sceVideoOutSubmitFlip)},
        {NID_sceVideoOutRegisterBuffers, at(&sceVideoOutRegisterBuffers)},
        {NID_sceVideoOutAddFlipEvent, at(&sceVideoOutAddFlipEvent)},
        {NID_sceVideoOutAddVblankEvent, at(&sceVideoOutAddVblankEvent)},
        {NID_sceVideoOutSetFlipRate, at(&sceVideoOutSetFlipRate)},
        {NID_sceVideoOutSetBufferAttribute, at(&sceVideoOutSetBufferAttribute)},
        {NID_sceVideoOutGetResolutionStatus, at(&sceVideoOutGetResolutionStatus)},
        {NID_sceVideoOutOpen, at(&sceVideoOutOpen)},
        {NID_sceVideoOutIsFlipPending, at(&sceVideoOutIsFlipPending)},
        {NID_sceVideoOutUnregisterBuffers, at(&sceVideoOutUnregisterBuffers)},
        {NID_sceVideoOutGetBufferLabelAddress, at(&sceVideoOutGetBufferLabelAddress)},
        {NID_sceVideoOutClose, at(&sceVideoOutClose)},
        {NID_sceVideoOutGetVblankStatus, at(&sceVideoOutGetVblankStatus)},
        {NID_sceVideoOutGetDeviceCapabilityInfo_, at(&sceVideoOutGetDeviceCapabilityInfo)},
        {NID_sceVideoOutWaitVblank, at(&sceVideoOutWaitVblank)},
        {NID_sceVideoOutGetEventId, at(&sceVideoOutGetEventId)},
        {NID_sceVideoOutGetEventData, at(&sceVideoOutGetEventData)},
        {NID_sceVideoOutGetEventCount, at(&sceVideoOutGetEventCount)},
        {NID_sceVideoOutColorSettingsSetGamma_, at(&sceVideoOutColorSettingsSetGamma)},
        {NID_sceVideoOutAdjustColor_, at(&sceVideoOutAdjustColor)},
        {NID_sceVideoOutDeleteFlipEvent, at(&sceVideoOutDeleteFlipEvent)},
        {NID_sceVideoOutDeleteVblankEvent, at(&sceVideoOutDeleteVblankEvent)},
        {NID_sceVideoOutModeSetAny_, at(&sceVideoOutModeSetAny_)},
        {NID_sceVideoOutConfigureOutputMode_, at(&sceVideoOutConfigureOutputMode_)},
        {NID_sceVideoOutSetWindowModeMargins, at(&sceVideoOutSetWindowModeMargins)},
        {NID_sceVideoOutSubmitChangeBufferAttribute,
         at(&sceVideoOutSubmitChangeBufferAttribute)},
    };
    // Second NIDs of three functions, as data.
    const Row second[] = {
        {"8XGijEoThE0", at(&sceVideoOutGetResolutionStatus)},
        {"Ek+VR4lcJQI", at(&sceVideoOutAddVblankEvent)},
        {"d1AjT2uZJn0", at(&sceVideoOutGetVblankStatus)},
    };
    for (const Row& row : derived) {
        // These names are looked up with the library's suffix and the second ones without it, so
        // both spellings have to resolve.
        EXPECT_EQ(Core::Loader::ResolveImport(std::string{row.nid} + "#libSceVideoOut"),
                  row.address)
            << row.nid;
    }
    for (const Row& row : second) {
        EXPECT_EQ(Core::Loader::ResolveImport(row.nid), row.address) << row.nid;
    }
    // The 27 derived rows and 3 second ones make 30. A newly registered function needs a row above
    // and a higher count here.
    EXPECT_EQ(Core::Loader::SymbolCount(), 30u);
    // No fixture destructor runs for this test, so it empties the driver global itself.
    driver.reset();
}

} // namespace
