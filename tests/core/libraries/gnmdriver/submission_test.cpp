/*
 * Calls the sceGnm entry points for submission, flips, compute queues, graphics-core events and
 * workloads, and checks their answers and what reaches the GPU. The tests on the Gpu fixture share
 * one command processor, whose fake rasterizer logs its calls as strings: a test submits,
 * Submitted waits for idle, and the strings are compared in order. The first accepted submission
 * of a frame is preceded by an init sequence, so many expected lists open with BuildPrepared 117.
 * The frame gate, compute queue slots and interrupt handlers outlive a single test, so SetUp
 * starts a new frame and tests undo their mappings and events.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/base/platform.h"
#include "tests/core/libraries/videoout/fake_presenter.h"
#include "tests/support/guarded_buffer.h"
#include "tests/video_core/amdgpu/fake_rasterizer.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "video_core/amdgpu/corvane.h"

namespace Libraries::GnmDriver {
namespace {

using namespace Pm4Test;
using AmdGpu::PM4ItOpcode;
using CorvaneTest::FakeRasterizer;
using CorvaneTest::WaitUntil;
using Calls = std::vector<std::string>;

// The library's command processor, with a rasterizer that records the size of every graphics
// task and the dispatches. Made once: the GPU-idle handler can be registered only once.
class Gpu : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (corvane != nullptr) {
            return;
        }
        fake = new FakeRasterizer;
        fake->preparation = true;
        fake->pipe = false;
        corvane = std::make_unique<AmdGpu::Corvane>();
        fake->Attach(*corvane);
        // sceGnmSubmitDone closes a gate that ResetSubmissionLock opens once the GPU is idle.
        // Without this registration no idle signal would reach it, and SetUp would wait in vain
        // for submits to be allowed.
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            Platform::InterruptId::GpuIdle, &ResetSubmissionLock, nullptr);
    }

    // The order matters: work left from the previous test has to finish before the frame ends, and
    // the log is cleared last so that late calls do not land in the next test's list.
    void SetUp() override {
        ASSERT_TRUE(CorvaneTest::WaitIdle(*corvane));
        // Each test starts a frame of its own.
        EXPECT_EQ(sceGnmSubmitDone(), 0);
        ASSERT_TRUE(WaitUntil([] { return sceGnmAreSubmitsAllowed() == 1; }));
        // Version 0 selects the 117-dword init sequence that most lists below start with.
        sdk_version = 0;
        fake->ClearCalls();
    }

    // The graphics tasks, draws and dispatches so far, once the GPU is idle.
    static Calls Submitted() {
        // Tasks run on after the submitting call has returned, so reading the log any earlier
        // could give a partial list.
        EXPECT_TRUE(CorvaneTest::WaitIdle(*corvane));
        Calls submitted;
        for (const std::string& call : fake->Calls()) {
            if (call.starts_with("BuildPrepared") || call.starts_with("Draw") ||
                call.starts_with("Dispatch")) {
                submitted.push_back(call);
            }
        }
        // Clearing makes each call report just what was submitted since the previous one, so a
        // test can check several steps within one frame.
        fake->ClearCalls();
        return submitted;
    }

    // Sizes go to the library in bytes while BuildPrepared reports dwords: a buffer of 3 words is
    // sent as 12 and logged as 3.
    static s32 Submit(std::vector<const Buffer*> buffers) {
        std::vector<const u32*> addresses;
        std::vector<u32> sizes;
        for (const Buffer* buffer : buffers) {
            addresses.push_back(buffer->words.data());
            sizes.push_back(static_cast<u32>(buffer->words.size() * 4));
        }
        return sceGnmSubmitCommandBuffers(static_cast<u32>(buffers.size()), addresses.data(),
                                          sizes.data(), nullptr, nullptr);
    }

    static inline FakeRasterizer* fake = nullptr; // outlives the command processor
};

// Type-2 packets are one-dword fillers that do nothing, so such a buffer leaves one BuildPrepared
// entry with its length and no draw or dispatch.
Buffer Fillers(std::size_t dwords) {
    return Buffer{std::vector<u32>(dwords, AmdGpu::PM4Type2Header)};
}

TEST_F(Gpu, InitSequenceOncePerFrameBySdkVersion) {
    const Buffer a = Fillers(3);
    const Buffer b = Fillers(5);
    struct Case {
        u32 version;
        std::string init;
    };
    // 0x1FFFFFF lies one below 0x2000000, so the first two cases pin the exact version at which
    // the sequence grows from 117 to 120 dwords.
    for (const Case& c : {Case{0x1FFFFFF, "BuildPrepared 117"}, Case{0x2000000, "BuildPrepared 120"},
                          Case{0x4000000, "BuildPrepared 126"}}) {
        sdk_version = c.version;
        EXPECT_EQ(Submit({&a, &b}), 0);
        EXPECT_EQ(Submit({&b}), 0);
        EXPECT_EQ(Submitted(), (Calls{c.init, "BuildPrepared 3", "BuildPrepared 5",
                                      "BuildPrepared 5"}));
        // A new frame is what makes the next case get an init sequence again. The last pass leaves
        // a fresh frame with version 0x4000000 still set, hence the 126 after the loop.
        EXPECT_EQ(sceGnmSubmitDone(), 0);
        ASSERT_TRUE(WaitUntil([] { return sceGnmAreSubmitsAllowed() == 1; }));
    }
    // A count of 0 still sends the init sequence of the new frame.
    const u32* none[1] = {nullptr};
    u32 no_sizes[1] = {0};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(0, none, no_sizes, nullptr, nullptr), 0);
    EXPECT_EQ(Submitted(), Calls{"BuildPrepared 126"});
}

TEST_F(Gpu, SubmissionSizesAndArguments) {
    // 0x3FFFFC bytes are 1048575 dwords, the largest size accepted; one byte more is refused.
    static const Buffer largest = Fillers(0x3FFFFC / 4);
    const u32* dcb[1] = {largest.words.data()};
    const u32* ccb[1] = {largest.words.data()};
    struct Case {
        u32 size;
        s32 result;
        Calls submitted;
    };
    // The first case takes the frame's init sequence, so the later accepted size has no 117 entry;
    // reordering the cases would change the lists. A size of 6 is rounded down to whole dwords, 6
    // / 4 = 1.
    for (const Case& c : {Case{0x3FFFFC, 0, {"BuildPrepared 117", "BuildPrepared 1048575"}},
                          Case{0x3FFFFD, ErrorInvalidCommandBuffer, {}},
                          Case{6, 0, {"BuildPrepared 1"}}, Case{0, ErrorInvalidCommandBuffer, {}}}) {
        u32 sizes[1] = {c.size};
        EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr), c.result) << c.size;
        EXPECT_EQ(Submitted(), c.submitted) << c.size;
    }
    u32 sizes[1] = {8};
    u32 too_large[1] = {0x3FFFFD};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, nullptr, sizes, nullptr, nullptr),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, nullptr, nullptr, nullptr),
              ErrorInvalidCommandBuffer);
    // Constant buffer sizes without their array of addresses are refused, although both may be
    // null together, as in the calls above.
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, sizes),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, sizes, ccb, too_large),
              ErrorInvalidCommandBuffer);
    // Buffers and arrays the game cannot reach, a constant buffer that is null with a size, and
    // a draw buffer of less than one dword are refused before anything is copied.
    TestSupport::GuardedBuffer guard;
    const u32 words[2] = {AmdGpu::PM4Type2Header, AmdGpu::PM4Type2Header};
    // The guarded buffer holds 8 bytes here; the size of 16 used with it below runs 8 bytes past
    // their end.
    const u32* tail[1] = {reinterpret_cast<const u32*>(guard.place(words, sizeof(words)))};
    const u32* unmapped[1] = {reinterpret_cast<const u32*>(0x1000)};
    const u32* null_ccb[1] = {nullptr};
    // 3 / 4 gives 0 whole dwords, so this size is refused although it is not zero.
    u32 three[1] = {3};
    u32 sixteen[1] = {16};
    // Here the address of the array itself is bad, not an entry in it, so the library has to check
    // the array before it reads the first element.
    const auto* low_array = reinterpret_cast<const u32* const*>(0x1000);
    const auto* low_sizes = reinterpret_cast<const u32*>(0x1000);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, unmapped, sizes, nullptr, nullptr),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, tail, sixteen, nullptr, nullptr),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, three, nullptr, nullptr),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, sizes, null_ccb, sizes),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, low_array, sizes, nullptr, nullptr),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, low_sizes, nullptr, nullptr),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, sizes, low_array, sizes),
              ErrorInvalidCommandBuffer);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcb, sizes, ccb, low_sizes),
              ErrorInvalidCommandBuffer);
    // One empty log covers the whole run of refusals above: had one of them got through, its task
    // would show here.
    EXPECT_EQ(Submitted(), Calls{});
}

TEST_F(Gpu, LockedSubmissionWaitsForGpuIdle) {
    // The GPU stays busy until the test releases a polled word.
    alignas(4) static u32 release = 0;
    // The word is static, so a repeated run would find the 1 stored by the previous one and the
    // GPU would not be held.
    release = 0;
    // A header and six operands make 7 dwords, the BuildPrepared 7 expected at the end. The packet
    // holds the ring until the word reads 1.
    const Buffer busy{Type3(PM4ItOpcode::WaitRegMem, {0x13, Lo(&release), Hi(&release), 1,
                                                      0xFFFFFFFF, 10})};
    const Buffer next = Fillers(2);
    EXPECT_EQ(Submit({&busy}), 0);
    EXPECT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    // The idle signal of a pass that ended before the busy buffer was queued (the init
    // sequence's, or the last frame's) may arrive only now: it must not open the gate.
    ResetSubmissionLock(Platform::InterruptId::GpuIdle);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);

    std::atomic<bool> submitted{false};
    std::thread game{[&] {
        EXPECT_EQ(Submit({&next}), 0);
        submitted = true;
    }};
    // The pause gives the game thread time to reach the gate; a submission that wrongly went
    // through would most likely have set the flag by then.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(submitted);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);

    // The command processor polls this word at the same time, so the store has to be atomic. It
    // ends the wait, the GPU goes idle, the idle handler opens the gate, and the game thread's
    // submission can return.
    std::atomic_ref<u32>{release}.store(1);
    game.join();
    EXPECT_TRUE(submitted);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    // The second 117 is there because sceGnmSubmitDone came between the two submissions, so the
    // waiting one opened a new frame.
    EXPECT_EQ(Submitted(), (Calls{"BuildPrepared 117", "BuildPrepared 7", "BuildPrepared 117",
                                  "BuildPrepared 2"}));
}

// A DCB that ends in the game's prepare-flip block.
std::vector<u32> FlipBuffer(u32 kind) {
    // The block starts at index 6 and so takes the last 64 of the 70 dwords, up to the end of the
    // buffer.
    std::vector<u32> dcb(70, AmdGpu::PM4Type2Header);
    dcb[6] = 0xC03E1000;
    dcb[7] = kind;
    return dcb;
}

TEST_F(Gpu, SubmitAndFlipPatchesTheBlockAndFlipsBehindTheBuffers) {
    videoout_test::FakePresenter fake_presenter;
    // The driver is given a pointer to the local presenter, so it must be destroyed before this
    // test returns, which the reset at the end does. It is made without threads, so that the flip
    // stays pending long enough to be seen.
    VideoOut::driver = std::make_unique<VideoOut::VideoOutDriver>(
        1280, 720, &fake_presenter, corvane.get(), VideoOut::VideoOutDriver::Threads::None);
    const s32 handle = VideoOut::sceVideoOutOpen(0xFF, 0, 0, nullptr);
    ASSERT_EQ(handle, 1);
    VideoOut::BufferAttribute attribute{};
    VideoOut::sceVideoOutSetBufferAttribute(&attribute, VideoOut::PixelFormat::A8B8G8R8Srgb, 1,
                                            0, 1280, 720, 1280);
    static std::vector<u32> pixels(1280 * 720);
    void* const addresses[] = {pixels.data(), pixels.data()};
    ASSERT_EQ(VideoOut::sceVideoOutRegisterBuffers(handle, 0, addresses, 2, &attribute), 0);
    u64 labels = 0;
    ASSERT_EQ(VideoOut::sceVideoOutGetBufferLabelAddress(handle, &labels), 16);

    const Buffer first = Fillers(4);
    std::vector<u32> last = FlipBuffer(0x68750777);
    u32* dcb[2] = {const_cast<u32*>(first.words.data()), last.data()};
    u32 sizes[2] = {16, 70 * 4};
    // A handle that names no port: nothing is patched or submitted.
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, dcb, sizes, nullptr, nullptr, 5, 1, 1, 7),
              static_cast<s32>(0x8029000B));
    // Comparing with a freshly built buffer shows that the refused call wrote nothing into the
    // game's memory.
    EXPECT_EQ(last, FlipBuffer(0x68750777));
    EXPECT_EQ(Submitted(), Calls{});
    EXPECT_EQ(VideoOut::sceVideoOutIsFlipPending(handle), 0);

    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, dcb, sizes, nullptr, nullptr, handle, 1, 1, 7),
              0);
    // The 117 entry shows that the refused call did not use up the frame's init sequence. The last
    // buffer is patched in place, so its size stays 70.
    EXPECT_EQ(Submitted(), (Calls{"BuildPrepared 117", "BuildPrepared 4", "BuildPrepared 70"}));
    // Labels are 8 bytes apart, so the one for buffer 1 is at labels + 8. The block receives that
    // address as two dwords, low half first.
    const u64 slot = labels + 8;
    EXPECT_EQ(last[6], 0xC0033700u);
    EXPECT_EQ(last[8], static_cast<u32>(slot));
    EXPECT_EQ(last[9], static_cast<u32>(slot >> 32));
    EXPECT_EQ(last[12], 0x68750776u);
    // The graphics ring reached the flip point: video output took the flip of buffer 1.
    EXPECT_TRUE(WaitUntil([&] { return VideoOut::sceVideoOutIsFlipPending(handle) == 1; }));
    VideoOut::driver.reset();
}

// A command buffer made by the writers, leftovers included, is walked to exactly these calls.
TEST_F(Gpu, WriterOutputIsWhatTheGraphicsRingRuns) {
    std::vector<u32> dcb(1024, 0xFFFFFFFF); // leftovers: an invalid type-3 header everywhere
    u32* at = dcb.data();
    // These writers answer 0 on success. The position moves by the size handed in, not by what was
    // written, so a writer that left part of its space untouched would leave 0xFFFFFFFF in the
    // path of the walk.
    const auto put = [&at](u32 size, auto&& write) {
        EXPECT_EQ(write(at, size), 0);
        at += size;
    };
    // These writers answer the number of dwords they used, which must equal the space given or the
    // next packet would start in the wrong place.
    const auto put_sized = [&at](u32 size, auto&& write) {
        EXPECT_EQ(write(at, size), static_cast<s32>(size));
        at += size;
    };
    // Already holds the 1 that the wait below is given as its reference, so the ring gets past it
    // without help from another thread.
    alignas(4) static u32 done = 1;
    put_sized(256, &sceGnmDrawInitDefaultHardwareState350);
    put_sized(32, &sceGnmDrawInitToDefaultContextState);
    put(3, [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 0x3F, 0, 0); });
    put(40, [](u32* b, u32 s) { return sceGnmSetEmbeddedPsShader(b, s, 0, 0); });
    put(29, [](u32* b, u32 s) { return sceGnmSetEmbeddedVsShader(b, s, 0, 0); });
    put(7, &sceGnmInsertSetColorMarker);
    put(5, &sceGnmInsertThreadTraceMarker);
    put(1, &sceGnmInsertThreadTraceMarker);
    put(9, [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "frame"); });
    put(7, [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 0); });
    put(10, [](u32* b, u32 s) { return sceGnmDrawIndex(b, s, 30, 0x2000, 0, 0); });
    put(9, [](u32* b, u32 s) { return sceGnmDrawIndexOffset(b, s, 7, 6, 0); });
    put(6, &sceGnmInsertPopMarker);
    put(14, [](u32* b, u32 s) {
        return sceGnmComputeWaitOnAddress(b, s, reinterpret_cast<u64>(&done), 1, 3, 1);
    });
    put(25, [](u32* b, u32 s) {
        static const u32 cs[7] = {0x700, 0, 0, 0, 8, 1, 1};
        return sceGnmSetCsShader(b, s, cs);
    });
    put(9, [](u32* b, u32 s) { return sceGnmDispatchDirect(b, s, 2, 3, 4, 0); });
    put(3, &sceGnmResetVgtControl);
    put(4, &sceGnmInsertDingDongMarker);
    // The sizes above add up to 469 dwords, or 1876 bytes; the leftovers behind them are not
    // submitted.
    const u32 size = static_cast<u32>((at - dcb.data()) * 4);
    const u32* addresses[1] = {dcb.data()};
    u32 sizes[1] = {size};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addresses, sizes, nullptr, nullptr), 0);
    // The buffer is one task, followed by the work found in it: three draws and a dispatch. State,
    // markers and the wait add no entry to this list, and the 7 is the offset given to
    // sceGnmDrawIndexOffset.
    EXPECT_EQ(Submitted(), (Calls{"BuildPrepared 117", fmt::format("BuildPrepared {}", size / 4),
                                  "Draw false 0 true", "Draw true 0 true", "Draw true 7 true",
                                  "DispatchDirect q0 2 3 4"}));
}

// The submission lock is read without a lock while the GPU-idle handler and sceGnmSubmitDone
// change it; a thread sanitizer build reports a plain flag here.
TEST_F(Gpu, SubmissionLockReadWhileFramesEnd) {
    std::atomic<bool> stop{false};
    std::thread reader{[&] {
        while (!stop) {
            // Either answer is right at any moment; what matters is that the reads overlap with
            // the changes made by the frames below.
            const s32 allowed = sceGnmAreSubmitsAllowed();
            EXPECT_TRUE(allowed == 0 || allowed == 1);
        }
    }};
    const Buffer frame = Fillers(16);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(Submit({&frame}), 0);
        EXPECT_EQ(sceGnmSubmitDone(), 0);
    }
    stop = true;
    reader.join();
    EXPECT_TRUE(WaitUntil([] { return sceGnmAreSubmitsAllowed() == 1; }));
}

// A ring whose doorbell spans each start with a dispatch that names the span's first dword.
struct Ring {
    // Allocates 64 dwords more than the ring's size. Clear and the mapping go by size, so the
    // extra dwords lie outside the ring.
    explicit Ring(u32 dwords) : words(LowMemory<u32>(dwords + 64)), size(dwords) {
        Clear();
    }
    void Clear() {
        std::fill(words, words + size, AmdGpu::PM4Type2Header);
    }
    // Writes a 5-dword dispatch whose first group count is the span's own offset, so the log tells
    // which span ran. The 5 dwords from first on must lie within the allocation.
    void MarkSpan(u32 first) {
        const u32 header = AmdGpu::PM4Type3Header(PM4ItOpcode::DispatchDirect, 3,
                                                  AmdGpu::PM4ShaderType::Compute);
        const u32 packet[5] = {header, first, 1, 1, 1};
        std::copy(std::begin(packet), std::end(packet), words + first);
    }
    u64 Base() const {
        return reinterpret_cast<u64>(words);
    }
    u32* words;
    u32 size;
    u32* read_index = LowMemory<u32>();
};

std::string Dispatched(u32 vqid, u32 first) {
    return fmt::format("DispatchDirect q{} {} 1 1", vqid, first);
}

TEST_F(Gpu, DoorbellsSubmitTheRingUpToTheirOffset) {
    Ring ring{256};
    *ring.read_index = 7;
    const s32 vqid = sceGnmMapComputeQueue(1, 2, ring.Base(), ring.size, ring.read_index);
    ASSERT_GE(vqid, 1);
    // The 7 stored before the mapping must be gone: mapping a queue resets its read index.
    EXPECT_EQ(*ring.read_index, 0u);
    const u32 q = static_cast<u32>(vqid);

    struct Step {
        u32 offset;
        std::vector<u32> spans; // first dwords
    };
    // Each doorbell submits from the previous offset to the new one. After 64, offset 0 submits 64
    // to 256, the ring's end; the repeated 32 submits nothing; and 16 after 200 wraps, giving 200
    // to 256 and then 0 to 16 as two dispatches.
    const Step steps[] = {{64, {0}}, {0, {64}}, {32, {0}}, {32, {}}, {200, {32}}, {16, {200, 0}}};
    for (const Step& step : steps) {
        // The previous step ended in Submitted, which waits for idle, so the ring can be rewritten
        // without the GPU reading it.
        ring.Clear();
        for (const u32 first : step.spans) {
            ring.MarkSpan(first);
        }
        sceGnmDingDong(q, step.offset);
        Calls expected;
        for (const u32 first : step.spans) {
            expected.push_back(Dispatched(q, first));
        }
        EXPECT_EQ(Submitted(), expected) << step.offset;
    }
    // vqid 0 and an unmapped id do nothing; unmapping twice is refused and changes nothing.
    sceGnmDingDong(0, 8);
    EXPECT_EQ(sceGnmUnmapComputeQueue(q), 0);
    EXPECT_EQ(sceGnmUnmapComputeQueue(q), ErrorInvalidQueueId);
    EXPECT_EQ(sceGnmUnmapComputeQueue(0), ErrorInvalidQueueId);
    sceGnmDingDong(q, 8);
    EXPECT_EQ(Submitted(), Calls{});

    // The id comes back with a new ring, which starts at offset 0.
    Ring again{64};
    // The old queue stopped at offset 16, and the doorbell below rings 16 again. Had the old
    // offset survived the unmapping, that span would be empty and no dispatch would be logged.
    ASSERT_EQ(sceGnmMapComputeQueue(0, 0, again.Base(), again.size, again.read_index), vqid);
    again.MarkSpan(0);
    sceGnmDingDong(q, 16);
    EXPECT_EQ(Submitted(), Calls{Dispatched(q, 0)});
    EXPECT_EQ(sceGnmUnmapComputeQueue(q), 0);
}

TEST_F(Gpu, ComputeQueueMappingCodes) {
    Ring ring{1};
    TestSupport::GuardedBuffer guard;
    struct Case {
        u32 pipe;
        u32 queue;
        u64 base;
        u32 size;
        u32* read;
        s32 result;
    };
    u32* const read = ring.read_index;
    u32* const unaligned = reinterpret_cast<u32*>(reinterpret_cast<u64>(read) + 2);
    // Each row departs from a valid mapping in one argument. A size of 1 is accepted further down,
    // while 0 and 3 are not, and 1u << 31 is refused because the ring would reach beyond the
    // game's memory.
    const Case cases[] = {
        {7, 0, ring.Base(), 1, read, ErrorInvalidPipeId},
        {0, 8, ring.Base(), 1, read, ErrorInvalidQueueId},
        {0, 0, ring.Base() + 4, 1, read, ErrorInvalidRingBase},
        {0, 0, ring.Base(), 0, read, ErrorInvalidRingSize},
        {0, 0, ring.Base(), 3, read, ErrorInvalidRingSize},
        {0, 0, ring.Base(), 1, unaligned, ErrorInvalidReadPointer},
        // The ring in the game's memory for its whole size, the read pointer writable.
        {0, 0, 0x1000, 1, read, ErrorInvalidRingBase},
        {0, 0, 0xFFFF800000000000, 1, read, ErrorInvalidRingBase},
        {0, 0, ring.Base(), 1u << 31, read, ErrorInvalidRingSize},
        {0, 0, ring.Base(), 1, static_cast<u32*>(guard.read_only()), ErrorInvalidReadPointer},
        {0, 0, ring.Base(), 1, nullptr, ErrorInvalidReadPointer},
    };
    // None of these calls may take a slot, as the count of 56 below relies on all of them being
    // free.
    for (const Case& c : cases) {
        EXPECT_EQ(sceGnmMapComputeQueue(c.pipe, c.queue, c.base, c.size, c.read), c.result);
    }
    // 56 queues can be rung; a 57th mapping is refused and leaves nothing behind. The slot
    // table lives as long as the command processor, across tests and repeats, so the order in
    // which earlier unmaps left the ids is not known here: the ids are compared as a set.
    std::vector<s32> ids;
    // Pipe 6 and queue 7 are the highest accepted, one below the 7 and 8 refused above. The same
    // pair can be mapped repeatedly, and each mapping gets an id of its own, from 1 to 56.
    for (u32 i = 0; i < MaxComputeQueues; ++i) {
        ids.push_back(sceGnmMapComputeQueueWithPriority(6, 7, ring.Base(), 1, read, 3));
    }
    std::vector<s32> every(MaxComputeQueues);
    std::iota(every.begin(), every.end(), 1);
    std::vector<s32> sorted = ids;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, every);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, ring.Base(), 1, read), ErrorInvalidQueueId);
    // The id released last is the next one handed out.
    EXPECT_EQ(sceGnmUnmapComputeQueue(30), 0);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, ring.Base(), 1, read), 30);
    // Releasing in the order of ids puts ids.back() last, so that is the id the next mapping must
    // return.
    for (const s32 id : ids) {
        EXPECT_EQ(sceGnmUnmapComputeQueue(static_cast<u32>(id)), 0);
    }
    const s32 last = sceGnmMapComputeQueue(0, 0, ring.Base(), 1, read);
    EXPECT_EQ(last, ids.back());
    EXPECT_EQ(sceGnmUnmapComputeQueue(static_cast<u32>(last)), 0);
    // Ids that are not mapped.
    for (const u32 vqid : {static_cast<u32>(last), 0u, 57u, 0xFFFFFFFFu}) {
        EXPECT_EQ(sceGnmUnmapComputeQueue(vqid), ErrorInvalidQueueId) << vqid;
    }
}

// Without a command processor: anything past the check would fault.
TEST(GnmDoorbell, IdAbove56ReturnsBeforeTouchingAnything) {
    // Holds just in a process where the Gpu fixture has not been set up, since that makes corvane
    // and has no teardown to remove it.
    ASSERT_EQ(corvane, nullptr);
    sceGnmDingDong(57, 4);
    sceGnmDingDong(0xFFFFFFFF, 4);
}

TEST_F(Gpu, GraphicsCoreEvents) {
    s64 handle = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&handle, "gnm"), 0);
    // Its address is handed in as user data and must come back unchanged in udata.
    int marker = 0;
    EXPECT_EQ(sceGnmAddEqEvent(handle, 64, &marker), 0);
    EXPECT_EQ(sceGnmAddEqEvent(handle, 8, &marker), 0);
    // One handler per queue and interrupt, and 65 interrupts.
    EXPECT_EQ(sceGnmAddEqEvent(handle, 8, &marker), static_cast<s32>(0x80020011));
    EXPECT_EQ(sceGnmAddEqEvent(handle, 65, &marker), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceGnmDeleteEqEvent(handle, 65), static_cast<s32>(0x80020016));
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    // The second round shows that an event already handed out by a wait can arrive again. The flip
    // interrupt is signalled too, but no event was added for it, so the count stays 1 although
    // there is room for 4.
    for (int round = 0; round < 2; ++round) {
        irq->Signal(Platform::InterruptId::GfxEop);
        irq->Signal(Platform::InterruptId::GfxFlip);
        Kernel::OmbrelKernelEvent events[4]{};
        int count = 0;
        // With a timeout of 0 the wait returns at once, so it reports just what the signals have
        // already queued.
        u32 timeout = 0;
        ASSERT_EQ(Kernel::sceKernelWaitEqueue(handle, events, 4, &count, &timeout), 0);
        ASSERT_EQ(count, 1) << round;
        EXPECT_EQ(events[0].ident, 64u);
        EXPECT_EQ(events[0].filter, Kernel::OmbrelKernelEvent::Filter::GraphicsCore);
        EXPECT_EQ(events[0].udata, &marker);
        EXPECT_EQ(sceGnmGetEqEventType(&events[0]), 64);
    }
    EXPECT_EQ(sceGnmDeleteEqEvent(handle, 64), 0);
    EXPECT_EQ(sceGnmDeleteEqEvent(handle, 8), 0);
    irq->Signal(Platform::InterruptId::GfxEop);
    Kernel::OmbrelKernelEvent event{};
    int count = 0;
    u32 timeout = 0;
    Kernel::sceKernelWaitEqueue(handle, &event, 1, &count, &timeout);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(handle), 0);

    // The handle now names a deleted queue, which has a code of its own, different from the one
    // for an id out of range.
    EXPECT_EQ(sceGnmAddEqEvent(handle, 64, nullptr), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceGnmDeleteEqEvent(handle, 64), static_cast<s32>(0x80020009));
}

// A queue deleted with its graphics-core events still added takes their interrupt handlers with
// it: interrupts run only the live queues' handlers, however many queues came and went, and a
// live queue's events keep coming.
TEST_F(Gpu, DeletedQueuesLeaveNoInterruptHandlers) {
    using Platform::InterruptId;
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    const std::array<InterruptId, 3> interrupts{InterruptId::GfxEop, InterruptId::GfxFlip,
                                                InterruptId::Compute0RelMem};
    // Other handlers may be registered already, so the checks compare with these counts and not
    // with fixed numbers.
    std::array<std::size_t, 3> before{};
    for (std::size_t i = 0; i < interrupts.size(); ++i) {
        before[i] = irq->HandlerCount(interrupts[i]);
    }
    // This queue lives through both parts of the test and accounts for the + 1 in the GfxEop
    // checks.
    s64 kept = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&kept, "kept"), 0);
    ASSERT_EQ(sceGnmAddEqEvent(kept, 64, nullptr), 0);
    // 300 rounds add 900 events: 150 are deleted by hand and the other 750 have to go with their
    // queues.
    for (int round = 0; round < 300; ++round) {
        s64 handle = 0;
        ASSERT_EQ(Kernel::sceKernelCreateEqueue(&handle, "churned"), 0);
        for (const InterruptId id : interrupts) {
            ASSERT_EQ(sceGnmAddEqEvent(handle, static_cast<u64>(id), nullptr), 0) << round;
        }
        // Half of them also delete one of their events first, as the lifecycle has it.
        if (round % 2 == 0) {
            ASSERT_EQ(sceGnmDeleteEqEvent(handle, 8), 0);
        }
        ASSERT_EQ(Kernel::sceKernelDeleteEqueue(handle), 0);
        EXPECT_EQ(sceGnmDeleteEqEvent(handle, 64), static_cast<s32>(0x80020009));
    }
    EXPECT_EQ(irq->HandlerCount(InterruptId::GfxEop), before[0] + 1);
    EXPECT_EQ(irq->HandlerCount(InterruptId::GfxFlip), before[1]);
    EXPECT_EQ(irq->HandlerCount(InterruptId::Compute0RelMem), before[2]);

    // Events added and queues deleted from two threads at once: none is left behind.
    std::vector<s64> handles(200);
    for (s64& handle : handles) {
        ASSERT_EQ(Kernel::sceKernelCreateEqueue(&handle, "raced"), 0);
    }
    // The answers are ignored because a queue may be gone before its event is added. Either order
    // is fine as long as no handler remains.
    std::thread adder{[&handles] {
        for (const s64 handle : handles) {
            sceGnmAddEqEvent(handle, 64, nullptr);
        }
    }};
    for (const s64 handle : handles) {
        EXPECT_EQ(Kernel::sceKernelDeleteEqueue(handle), 0);
    }
    adder.join();
    // Counted after the join, when no add can still be under way.
    EXPECT_EQ(irq->HandlerCount(InterruptId::GfxEop), before[0] + 1);

    irq->Signal(InterruptId::GfxEop);
    Kernel::OmbrelKernelEvent event{};
    int count = 0;
    u32 timeout = 0;
    ASSERT_EQ(Kernel::sceKernelWaitEqueue(kept, &event, 1, &count, &timeout), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(event.ident, 64u);
    // This queue's event is not deleted first, so the final count also shows its handler leaving
    // with the queue.
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(kept), 0);
    EXPECT_EQ(irq->HandlerCount(InterruptId::GfxEop), before[0]);
}

TEST(GnmWorkloads, Answers) {
    u32 stream = 0;
    // Starts at 7 so that the 1 and the 0 written below can be told from an untouched value.
    u64 workload = 7;
    EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, nullptr), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, &stream), 0);
    EXPECT_EQ(stream, 1u);
    // A null or unreachable address answers 3 and uses up no id: the first success below still
    // gets workload 1.
    EXPECT_EQ(sceGnmBeginWorkload(15, nullptr), 3);
    EXPECT_EQ(sceGnmBeginWorkload(15, reinterpret_cast<u64*>(0x1000)), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, reinterpret_cast<u32*>(0x1000)), 3);
    EXPECT_EQ(sceGnmBeginWorkload(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    // Stream 15 is accepted although this test created just stream 1, and 16 is the first one
    // refused. The refusal also overwrites the caller's workload id with 0.
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(sceGnmEndWorkload(1), 0);
    EXPECT_EQ(sceGnmEndWorkload(1), 2) << "ended twice";
    EXPECT_EQ(sceGnmEndWorkload(5), 2) << "never begun";
    EXPECT_EQ(sceGnmEndWorkload(0), 2);
    EXPECT_EQ(sceGnmEndWorkload(0x1000000000000000), 2);
    EXPECT_EQ(sceGnmDestroyWorkloadStream(), 0);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3F), 0x3F);
}

} // namespace
} // namespace Libraries::GnmDriver
