/*
 * Drives a running Corvane with small PM4 buffers and checks what its processor thread makes of
 * them: queue order, sent commands, frame ends, waits and copy space. Buffers go in through
 * SubmitGfx or SubmitAsc; results come back through words that WRITE_DATA sets, a FakeRasterizer's
 * call list or the GpuIdle interrupt. As the processor runs on its own thread, tests hold it with
 * a wait packet or a blocking draw and poll with Eventually or WaitIdle before reading results.
 * Checks that end the process run as death tests.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/base/platform.h"
#include "tests/video_core/amdgpu/fake_rasterizer.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "video_core/amdgpu/corvane.h"

namespace {

using namespace AmdGpu;
using namespace Pm4Test;
using CorvaneTest::FakeRasterizer;
using CorvaneTest::WaitIdle;
using namespace std::chrono_literals;

// The controller is one instance for the whole process, so a test that registers a handler has to
// remove it with the same key before the counter it captures goes away.
Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

// WRITE_DATA of one dword to memory (written at once without a rasterizer).
Packet WriteData(volatile u32* target, u32 value) {
    // Control 0x500 puts 5, memory, in the destination select at bit 8. With header, control, two
    // address halves and one value the packet is 5 dwords long.
    return Type3(PM4ItOpcode::WriteData,
                 {0x500, Lo(const_cast<u32*>(target)), Hi(const_cast<u32*>(target)), value});
}

// WAIT_REG_MEM until the dword equals `value`.
Packet WaitEqual(volatile u32* target, u32 value) {
    // In 0x13 the low three bits are compare function 3, equal, and bit 4 picks memory instead of
    // a register. The mask ~0u compares all 32 bits.
    return Type3(PM4ItOpcode::WaitRegMem, {0x13, Lo(const_cast<u32*>(target)),
                                           Hi(const_cast<u32*>(target)), value, ~0u, 10});
}

// Tests the condition before the deadline, so it runs at least once and returns true without
// sleeping if it already holds. After 5 seconds it gives up with false.
template <typename F>
bool Eventually(F&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Maps compute rings until virtual queue `vqid` has one, each ring with its own read index.
struct Rings {
    // The vector has its full size before the first ring is mapped, because each ring holds a
    // pointer to its element and growth would leave it dangling. Ring i serves virtual queue i +
    // 1, so queue 3 uses read_index[2].
    explicit Rings(Corvane& corvane, u32 count, u32 pipe = 0) : read_index(count, 0) {
        for (u32 i = 0; i < count; ++i) {
            Corvane::AscQueueInfo ring;
            ring.read_index_ptr = &read_index[i];
            ring.ring_dwords = 0x10000;
            ring.pipe = pipe;
            corvane.MapComputeRing(ring);
        }
    }
    std::vector<u32> read_index;
};

TEST(CorvaneProcessor, QueueRunsItsTasksInOrderWhileOtherQueuesKeepRunning) {
    Corvane corvane;
    Rings rings{corvane, 3};
    volatile u32 flag = 0, first = 0, second = 0, compute = 0;
    Buffer a, b, c;
    a.Add({WaitEqual(&flag, 1), WriteData(&first, 1)});
    b.Add(WriteData(&second, 1));
    c.Add(WriteData(&compute, 1));

    corvane.SubmitGfx(a.Span(), {});
    corvane.SubmitGfx(b.Span(), {});
    EXPECT_FALSE(corvane.IsGpuIdle());
    corvane.SubmitAsc(3, c.Span());
    // The graphics queue and the three mapped rings make 4, though queues 1 and 2 were given no
    // work.
    EXPECT_EQ(corvane.active_queue_count.load(), 4u);

    ASSERT_TRUE(Eventually([&] { return compute == 1; }));
    // If the second graphics buffer wrongly started, it would need a moment to show; without the
    // pause the zero checks could pass too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(rings.read_index[2], 5u);

    flag = 1;
    ASSERT_TRUE(WaitIdle(corvane));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 1u);
}

// The first draw is held inside the rasterizer while another thread sends a command. The command
// must run between the two draws, so it sees a count of 1.
TEST(CorvaneProcessor, WaitingCommandRunsAtTheNextPacketBoundary) {
    FakeRasterizer fake;
    Corvane corvane;
    fake.Attach(corvane);
    std::atomic<bool> release{false};
    std::atomic<int> draws{0};
    fake.on_draw = [&] {
        ++draws;
        if (draws == 1) {
            while (!release) {
                std::this_thread::yield();
            }
        }
    };
    Buffer dcb;
    dcb.Add({Type3(PM4ItOpcode::DrawIndexAuto, {3, 2}), Type3(PM4ItOpcode::DrawIndexAuto, {3, 2})});
    corvane.SubmitGfx(dcb.Span(), {});
    ASSERT_TRUE(Eventually([&] { return draws == 1; }));

    int draws_seen = -1;
    bool on_processor = false;
    // SendCommand<true> blocks its caller until the command has run, so it needs its own thread:
    // this one still has to release the draw.
    std::thread sender{[&] {
        corvane.SendCommand<true>([&] {
            draws_seen = draws;
            on_processor = corvane.IsProcessorThread();
        });
    }};
    // The draw may go on only once the command is queued; released earlier, the second draw could
    // run first and the command would see 2.
    ASSERT_TRUE(Eventually([&] { return corvane.PendingCommands() == 1; }));
    release = true;
    sender.join();
    EXPECT_EQ(draws_seen, 1);
    EXPECT_TRUE(on_processor);
    ASSERT_TRUE(WaitIdle(corvane));
    EXPECT_EQ(draws, 2);
}

TEST(CorvaneProcessor, SubmitDoneWithoutWorkRunsTheFrameEndOnce) {
    std::atomic<int> idle{0};
    Irq().Register(
        Platform::InterruptId::GpuIdle, [&](Platform::InterruptId) { ++idle; }, &idle);
    {
        // The inner scope destroys the processor before the handler is removed, so no interrupt
        // can still be using `idle`.
        FakeRasterizer fake;
        Corvane corvane;
        fake.Attach(corvane);
        corvane.SubmitDone();
        ASSERT_TRUE(Eventually([&] { return idle == 1; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"OnSubmit", "Flush"}));
        EXPECT_EQ(idle, 1);
        EXPECT_TRUE(corvane.IsGpuIdle());
    }
    Irq().Unregister(Platform::InterruptId::GpuIdle, &idle);
}

// The first frame end calls SubmitDone again from inside OnSubmit. If the request were cleared
// only after the frame end, that call would be swallowed and `submits` would stay at 1.
TEST(CorvaneProcessor, SubmitDoneDuringTheFrameEndIsNotLost) {
    FakeRasterizer fake;
    Corvane corvane;
    fake.Attach(corvane);
    std::atomic<int> submits{0};
    fake.on_submit = [&] {
        if (++submits == 1) {
            corvane.SubmitDone();
        }
    };
    corvane.SubmitDone();
    ASSERT_TRUE(Eventually([&] { return submits == 2; }));
}

TEST(CorvaneProcessor, RunsWithoutARasterizerAndSignalsIdle) {
    std::atomic<int> idle{0};
    Irq().Register(
        Platform::InterruptId::GpuIdle, [&](Platform::InterruptId) { ++idle; }, &idle);
    {
        Corvane corvane;
        volatile u32 target = 0;
        Buffer dcb;
        dcb.Add({Type3(PM4ItOpcode::DrawIndexAuto, {3, 2}), WriteData(&target, 5)});
        corvane.SubmitGfx(dcb.Span(), {});
        corvane.SubmitDone();
        ASSERT_TRUE(WaitIdle(corvane));
        EXPECT_EQ(target, 5u);
        ASSERT_TRUE(Eventually([&] { return idle >= 1; }));
    }
    Irq().Unregister(Platform::InterruptId::GpuIdle, &idle);
}

// A waiting command sent from the processor thread cannot be queued, as the thread would wait for
// work only it can do. It has to run inside the call.
TEST(CorvaneProcessor, WaitingCommandSentFromTheProcessorThreadRunsAtOnce) {
    Corvane corvane;
    std::atomic<bool> inner{false}, outer{false};
    corvane.SendCommand<false>([&] {
        corvane.SendCommand<true>([&] { inner = true; });
        outer = true;
    });
    ASSERT_TRUE(Eventually([&] { return outer.load(); }));
    EXPECT_TRUE(inner);
}

TEST(CorvaneProcessor, DestructionEndsWhileATaskWaitsForever) {
    auto corvane = std::make_unique<Corvane>();
    volatile u32 never = 0;
    Buffer dcb;
    dcb.Add(WaitEqual(&never, 1));
    corvane->SubmitGfx(dcb.Span(), {});
    std::this_thread::sleep_for(10ms);
    auto destroyed = std::async(std::launch::async, [&] { corvane.reset(); });
    // The future of std::async blocks in its destructor until the task ends, so a stuck Corvane
    // would hang the whole test run. Leaving through _Exit avoids that.
    if (destroyed.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the command processor did not stop";
        std::_Exit(1);
    }
}

// A wait on a label of the video-out port must go on serving commands, since the one that clears
// this label is itself a command. If the wait only slept, neither could finish.
TEST(CorvaneProcessor, LabelWaitServesQueuedCommands) {
    FakeRasterizer fake;
    Corvane corvane;
    fake.Attach(corvane);
    VideoOutLabels port;
    port.buffer_labels[2] = 1;
    corvane.video_out_port = &port;
    auto* label = reinterpret_cast<volatile u32*>(&port.buffer_labels[2]);
    Buffer dcb;
    dcb.Add(WaitEqual(label, 0));
    corvane.SubmitGfx(dcb.Span(), {});
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(corvane.IsGpuIdle());

    // As a CPU flip would: clear the label on the command-processor thread.
    corvane.SendCommand<false>([&] {
        // The label changes under the port's mutex before the notification, so a waiter holding
        // that mutex cannot miss the change between its check and its sleep.
        std::scoped_lock lock{port.vo_mutex};
        port.buffer_labels[2] = 0;
        port.label_cv.notify_one();
    });
    ASSERT_TRUE(WaitIdle(corvane));
}

// The queue is kept busy while the ring table moves, so a reference into the old storage held
// across packets would show. Each NOP is 2 dwords: 200 make 400, and 20 submissions 8000, below
// the ring's 65536.
TEST(CorvaneProcessor, ComputeRingTableGrowsUnderARunningQueue) {
    Corvane corvane;
    Rings rings{corvane, 1};
    Buffer acb;
    for (int i = 0; i < 200; ++i) {
        acb.Add(Type3(PM4ItOpcode::Nop, {0}));
    }
    for (int i = 0; i < 20; ++i) {
        corvane.SubmitAsc(1, acb.Span());
    }
    // Past the 2048 reserved records the table moves its storage.
    std::vector<u32> indices(3000);
    for (u32& index : indices) {
        Corvane::AscQueueInfo ring;
        ring.read_index_ptr = &index;
        ring.ring_dwords = 0x1000;
        corvane.MapComputeRing(ring);
    }
    ASSERT_TRUE(WaitIdle(corvane));
    EXPECT_EQ(rings.read_index[0], 20u * 400u);
}

TEST(CorvaneProcessor, NextPacketRefusesAPacketLongerThanTheRest) {
    const std::vector<u32> words(4);
    testing::internal::CaptureStderr();
    const auto rest = NextPacket({words.data(), words.size()}, 5);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rest.empty());
    EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
    EXPECT_NE(log.find(": packet length exceeds remaining submission size. Packet dword "
                       "count=5, remaining submission dwords=4"),
              std::string::npos)
        << log;
    // A length equal to the rest is allowed and leaves nothing; one dword less leaves one.
    EXPECT_EQ(NextPacket({words.data(), words.size()}, 4).size(), 0u);
    EXPECT_EQ(NextPacket({words.data(), words.size()}, 3).size(), 1u);
}

class CorvaneProcessorDeathTest : public testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style starts the test binary again for a death test instead of only
        // forking, since a fork copies just the calling thread while others may hold locks.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(CorvaneProcessorDeathTest, ComputeQueueIdsOutsideOneTo56Stop) {
    EXPECT_EXIT(
        {
            Corvane corvane;
            corvane.SubmitAsc(0, {});
        },
        testing::ExitedWithCode(23), "Invalid virtual ASC queue index");
    EXPECT_EXIT(
        {
            Corvane corvane;
            corvane.SubmitAsc(57, {});
        },
        testing::ExitedWithCode(23), "Invalid virtual ASC queue index");
}

// IsGpuIdle seen from the frame end of a pass whose task has just finished: 1 when idle.
int IdleBeforeThePassEnds() {
    // The wait on `flag` keeps the task alive until SubmitDone has been called, so its end and the
    // frame end fall into one pass. A timeout returns 9, which matches no expected value.
    volatile u32 flag = 0;
    Buffer dcb;
    dcb.Add(WaitEqual(&flag, 1));
    std::atomic<int> idle{-1};
    FakeRasterizer fake;
    Corvane corvane;
    fake.Attach(corvane);
    fake.on_submit = [&] { idle = corvane.IsGpuIdle() ? 1 : 0; };
    corvane.SubmitGfx(dcb.Span(), {});
    corvane.SubmitDone(); // the task still waits: one pass ends both
    flag = 1;
    return Eventually([&] { return idle >= 0; }) ? idle.load() : 9;
}

// An end-of-pipe fence run from the recording thread: 1 when written, 2 when it was staged
// behind the recorded host copies.
int EopOnTheRecordingThread() {
    FakeRasterizer fake;
    Corvane corvane;
    fake.Attach(corvane);
    alignas(8) static u32 fence = 0;
    // Data select 1, at bit 29, stores the low data dword, 5. The same word carries the upper 16
    // of the 48 address bits.
    const Packet eop = Type3(PM4ItOpcode::EventWriteEop,
                             {0x28, Lo(&fence), (1u << 29) | (Hi(&fence) & 0xFFFF), 5, 0});
    fake.RunInOrder(RunEventWriteEop, eop.data(), 24, u64{1} << 38);
    fake.Consume();
    const auto calls = fake.Calls();
    const bool staged =
        std::find(calls.begin(), calls.end(), "SignalAfterHostCopies") != calls.end();
    // The two bits add up to the exit code: 3 is written and staged, 1 is written without staging.
    return (fence == 5 ? 1 : 0) | (staged ? 2 : 0);
}

// Each case runs in its own child process, so neither its setting nor a value already read from
// the environment can reach the next case.
TEST_F(CorvaneProcessorDeathTest, SwitchesAreReadFromTheEnvironment) {
    struct Case {
        const char* variable;
        const char* value; // unset when null
        int (*run)();
        int expected;
    };
    // Unset acts like 1 for the first switch and like 0 for the second. The value 0ff gives the
    // same result as 0.
    const Case cases[] = {
        {"VELMORA_WORK_RETIRED", nullptr, IdleBeforeThePassEnds, 0},
        {"VELMORA_WORK_RETIRED", "1", IdleBeforeThePassEnds, 0},
        {"VELMORA_WORK_RETIRED", "0", IdleBeforeThePassEnds, 1},
        {"VELMORA_WORK_RETIRED", "0ff", IdleBeforeThePassEnds, 1},
        {"VELMORA_ASYNC_FENCES", nullptr, EopOnTheRecordingThread, 3},
        {"VELMORA_ASYNC_FENCES", "0", EopOnTheRecordingThread, 3},
        {"VELMORA_ASYNC_FENCES", "1", EopOnTheRecordingThread, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                c.value ? setenv(c.variable, c.value, 1) : unsetenv(c.variable);
                std::_Exit(c.run());
            },
            testing::ExitedWithCode(c.expected), "")
            << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

// The walk stops at a REWIND until bit 31 of its control word is set, in a ring and in an indirect
// buffer alike. Without a rasterizer it does not wait, so those cases leave the bit clear and
// still expect the write.
TEST(CorvaneProcessor, RewindHoldsTheWalkUntilItsValidBit) {
    struct Case {
        const char* name;
        bool compute;
        bool nested;
        bool rasterizer;
    };
    const Case cases[] = {
        {"graphics ring", false, false, true},
        {"graphics ring without a rasterizer", false, false, false},
        {"compute ring", true, false, true},
        {"compute indirect buffer", true, true, true},
        {"compute ring without a rasterizer", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        volatile u32 out = 0;
        Buffer held;
        held.Add({Type3(PM4ItOpcode::Rewind, {0}), WriteData(&out, 1)});
        Buffer outer;
        outer.Add(Type3(PM4ItOpcode::IndirectBuffer,
                        {Lo(held.words.data()), Hi(held.words.data()) & 0xFFFF,
                         static_cast<u32>(held.words.size())}));
        FakeRasterizer fake;
        fake.pipe = false;
        Corvane corvane;
        if (c.rasterizer) {
            fake.Attach(corvane);
        }
        Rings rings{corvane, 1};
        const Buffer& walked = c.nested ? outer : held;
        c.compute ? corvane.SubmitAsc(1, walked.Span()) : corvane.SubmitGfx(walked.Span(), {});
        if (c.rasterizer) {
            std::this_thread::sleep_for(10ms);
            EXPECT_EQ(out, 0u);
            EXPECT_FALSE(corvane.IsGpuIdle());
            // words[1] is the control word behind the REWIND header. The processor may be polling
            // it, so the store is atomic; it takes effect because the walk reads the submitted
            // memory itself.
            std::atomic_ref<u32>{held.words[1]}.store(1u << 31);
        }
        ASSERT_TRUE(WaitIdle(corvane));
        EXPECT_EQ(out, 1u);
    }
}

TEST(CorvaneProcessor, QueueId56IsAccepted) {
    Corvane corvane;
    Rings rings{corvane, 56};
    corvane.SubmitAsc(56, {});
    EXPECT_EQ(corvane.active_queue_count.load(), 57u);
    ASSERT_TRUE(WaitIdle(corvane));
}

// A frame of copied buffers fills each 2 MiB area exactly; one dword more stops.
void FillCopyAreas(bool constant) {
    setenv("VELMORA_COPY_GPU_BUFFERS", "1", 1);
    Corvane corvane;
    corvane.ReserveCopyBufferSpace();
    // NOPs of 0x4000 dwords: 32 of them make 524,288 dwords.
    Buffer big;
    for (int i = 0; i < 32; ++i) {
        // A packet is its count field plus 2 dwords long: 0x3FFE + 2 = 0x4000. The 524,288 dwords
        // of all 32 take 4 bytes each, exactly 2 MiB.
        Packet nop(0x4000, 0);
        nop[0] = PM4Type3Header(PM4ItOpcode::Nop, 0x3FFE);
        big.Add(nop);
    }
    ASSERT_EQ(big.words.size(), 524288u);
    Buffer one;
    one.Add(Packet{PM4Type2Header});
    const auto submit = [&](const Buffer& buffer) {
        constant ? corvane.SubmitGfx({}, buffer.Span()) : corvane.SubmitGfx(buffer.Span(), {});
    };
    // Filling the area twice shows that SubmitDone frees it for the next frame; otherwise the
    // second round would already stop.
    for (int frame = 0; frame < 2; ++frame) {
        submit(big);
        ASSERT_TRUE(WaitIdle(corvane));
        corvane.SubmitDone();
    }
    // The death test expects this marker before the stop message, which proves that the stop
    // belongs to the third frame.
    std::fprintf(stderr, "two frames fit\n");
    submit(big);
    submit(one);
}

TEST_F(CorvaneProcessorDeathTest, CopyAreasHoldOneFrame) {
    EXPECT_EXIT(FillCopyAreas(false), testing::ExitedWithCode(23),
                "two frames fit.*dcb copy buffer out of reserved space");
    EXPECT_EXIT(FillCopyAreas(true), testing::ExitedWithCode(23),
                "two frames fit.*ccb copy buffer out of reserved space");
}

} // namespace
