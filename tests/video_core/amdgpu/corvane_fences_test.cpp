/*
 * Checks how fence packets write memory and raise interrupts, and how a later wait sees a fence
 * whose write is still in the draw pipe. The first tests call SignalEop and the packet methods
 * directly on packets built by Eop and Type3. The PendingFences tests use Piped, where a write can
 * be posted to the fake rasterizer, noted in Corvane and consumed later, or a whole buffer can be
 * submitted and walked. The death tests feed select values that must stop the process.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/base/platform.h"
#include "gpu/shim/base/write_log.h"
#include "tests/video_core/amdgpu/fake_rasterizer.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "video_core/amdgpu/corvane.h"

namespace {

using namespace AmdGpu;
using namespace Pm4Test;
using CorvaneTest::FakeRasterizer;
using CorvaneTest::WaitIdle;
using Op = PM4ItOpcode;
using Calls = std::vector<std::string>;

// The write log records performed writes in this binary.
const bool write_log_on = [] { return setenv("VELMORA_WRITE_LOG", "1", 1) == 0; }();

// The packet is 6 dwords, or 24 bytes. Its third dword holds the data select from bit 29, the
// interrupt select from bit 24 and 16 high address bits, so an address has to fit in 48 bits.
Packet Eop(const void* address, u32 data_select, u32 interrupt_select, u64 data) {
    return Type3(Op::EventWriteEop,
                 {0x28, Lo(address),
                  (data_select << 29) | (interrupt_select << 24) | (Hi(address) & 0xFFFF),
                  static_cast<u32>(data), static_cast<u32>(data >> 32)});
}

// The reference points into the packet's own storage. A temporary packet lives to the end of the
// full expression, which is enough for a nested SignalEop call, but the reference must not be kept
// longer.
const PM4CmdEventWriteEop& AsEop(const Packet& packet) {
    return *reinterpret_cast<const PM4CmdEventWriteEop*>(packet.data());
}

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

// Counts end-of-pipe interrupts and copies target at the moment of the signal, so a test can tell
// whether the write came first. The controller is a singleton, so TearDown must remove the handler
// before the fixture it captures goes away.
class EopFences : public testing::Test {
protected:
    void SetUp() override {
        Irq().Register(
            Platform::InterruptId::GfxEop,
            [this](Platform::InterruptId) {
                ++signals;
                seen_at_signal = target;
            },
            this);
    }
    void TearDown() override {
        Irq().Unregister(Platform::InterruptId::GfxEop, this);
    }

    alignas(8) u64 target = 0;
    u64 seen_at_signal = 0;
    int signals = 0;
};

// Data select 0 writes nothing, 1 the low 32 bits, 2 the full 64 and 3 the clock. Interrupt select
// 0 stays silent, while 1 and 2 signal. With data select 1 the upper half of target stays 0, which
// shows the width of the write.
TEST_F(EopFences, WriteThenSignalByDataAndInterruptSelect) {
    struct Case {
        u32 data_select;
        u32 interrupt_select;
        u64 written;
        int signals;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {0, 1, 0, 1},
        {0, 2, 0, 1},
        {1, 0, 0x89ABCDEF, 0},
        {1, 2, 0x89ABCDEF, 1},
        {2, 0, 0x0123456789ABCDEF, 0},
        {2, 2, 0x0123456789ABCDEF, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_select << " " << c.interrupt_select);
        target = 0;
        signals = 0;
        seen_at_signal = ~u64{0};
        SignalEop(AsEop(Eop(&target, c.data_select, c.interrupt_select, 0x0123456789ABCDEF)));
        EXPECT_EQ(target, c.written);
        EXPECT_EQ(signals, c.signals);
        if (c.signals != 0) {
            EXPECT_EQ(seen_at_signal, c.written);
        }
    }

    // The clock value cannot be known in advance, so it is bracketed by one reading before and one
    // after.
    const u64 before = HostClockNs();
    SignalEop(AsEop(Eop(&target, 3, 0, 0)));
    EXPECT_GE(target, before);
    EXPECT_LE(target, HostClockNs());
}

TEST_F(EopFences, FenceWriteIsLoggedThenOfferedToTheBackingThenStored) {
    // The variable is set during static initialization, so the log is switched on before the tests
    // run.
    ASSERT_TRUE(write_log_on);
    const u64 first = VelmoraWriteLog::Count();
    SignalEop(AsEop(Eop(&target, 1, 0, 0x55)));
    ASSERT_EQ(VelmoraWriteLog::Count(), first + 2);
    const auto& fence = VelmoraWriteLog::At(first);
    const auto& backing = VelmoraWriteLog::At(first + 1);
    EXPECT_EQ(fence.source, static_cast<u32>(VelmoraWriteLog::Source::Fence));
    EXPECT_EQ(backing.source, static_cast<u32>(VelmoraWriteLog::Source::Backing));
    EXPECT_EQ(fence.address, reinterpret_cast<u64>(&target));
    EXPECT_EQ(fence.length, 4u);
    EXPECT_EQ(fence.first_bytes, 0x55u);
    EXPECT_EQ(target, 0x55u);
}

TEST(GpuClock, ConvertsTheTimeStampCounterWithoutOverflow) {
    // Three seconds of a 1 GHz counter give 2.4e9 ticks, a rate of 800 MHz.
    EXPECT_EQ(GpuClockTicks(3'000'000'000, 1'000'000'000), 2'400'000'000u);
    EXPECT_EQ(GpuClockTicks(0, 1'000'000'000), 0u);
    const std::pair<u64, u64> samples[] = {
        {0xFFFF'FFFF'FFFFull, 2'999'999'999}, {1ull << 62, 24'000'000}, {123'456'789'012, 3}};
    for (const auto& [tsc, hz] : samples) {
        // The product can pass 64 bits, so the reference is computed in 128. Where the quotient is
        // too large as well, as for 2^62 at 24 MHz, the cast keeps its low 64 bits and
        // GpuClockTicks must wrap in the same way.
        const unsigned __int128 exact = static_cast<unsigned __int128>(tsc) * GpuClockHz / hz;
        EXPECT_EQ(GpuClockTicks(tsc, hz), static_cast<u64>(exact)) << tsc << " " << hz;
    }
}

// The mask 0xFFFF0000 turns 0x1234ABCD into 0x12340000, which equals the reference, so function 3
// (equal) passes. 0x1234FFFF fails function 1 (less) for the same reason. 0xFFFF0000 passes
// function 6 (greater), so the comparison is unsigned.
TEST(WaitRegMemTest, ComparesTheMaskedValueWithTheReference) {
    struct Case {
        u32 function;
        u32 value;
        bool passes;
    };
    const Case cases[] = {
        {0, 0xFFFFFFFF, true},  {3, 0x1234ABCD, true},  {3, 0x1235ABCD, false},
        {1, 0x1233FFFF, true},  {1, 0x1234FFFF, false}, {2, 0x1234FFFF, true},
        {4, 0x1234ABCD, false}, {4, 0x0, true},         {5, 0x12340000, true},
        {5, 0x1233FFFF, false}, {6, 0x12350000, true},  {6, 0x1234FFFF, false},
        {6, 0xFFFF0000, true},
    };
    for (const Case& c : cases) {
        const Packet packet = Type3(Op::WaitRegMem, {c.function, 0, 0, 0x12340000, 0xFFFF0000, 0});
        EXPECT_EQ(reinterpret_cast<const PM4CmdWaitRegMem*>(packet.data())->TestValue(c.value),
                  c.passes)
            << c.function << " " << std::hex << c.value;
    }
}

// The fake is declared first, so it outlives the corvane it is attached to.
struct Piped {
    Piped() {
        fake.Attach(corvane);
    }
    FakeRasterizer fake;
    Corvane corvane;
};

// RunInOrder leaves the write posted until Consume, so memory still reads 0 while
// PendingFenceValue answers from the note: the low half at a, the high half at a + 4. An address
// inside a dword or before the fence gets no answer, and neither does the fence itself once it is
// consumed.
TEST(PendingFences, AnEightBytePendingWriteAnswersWholeDwordsUntilConsumed) {
    Piped gpu;
    alignas(8) static u64 fence = 0;
    const u64 a = reinterpret_cast<u64>(&fence);
    const Packet eop = Eop(&fence, 2, 0, 0x1111222233334444);
    ASSERT_TRUE(gpu.fake.RunInOrder(RunEventWriteEop, eop.data(), 24, u64{1} << 38));
    gpu.corvane.NotePendingFences(reinterpret_cast<const PM4Header*>(eop.data()));
    EXPECT_EQ(gpu.fake.Calls(), (Calls{fmt::format("NotePendingGpuWrite {:#x} 8", a)}));

    u32 value = 0;
    EXPECT_TRUE(gpu.corvane.PendingFenceValue(a, value));
    EXPECT_EQ(value, 0x33334444u);
    EXPECT_TRUE(gpu.corvane.PendingFenceValue(a + 4, value));
    EXPECT_EQ(value, 0x11112222u);
    EXPECT_FALSE(gpu.corvane.PendingFenceValue(a + 5, value));
    EXPECT_FALSE(gpu.corvane.PendingFenceValue(a - 4, value));
    EXPECT_EQ(fence, 0u);

    gpu.fake.Consume();
    EXPECT_EQ(fence, 0x1111222233334444u);
    EXPECT_FALSE(gpu.corvane.PendingFenceValue(a, value));
}

TEST(PendingFences, OnlyDataWritesOfAtMostEightBytesAreNoted) {
    Piped gpu;
    alignas(8) static u32 data[3] = {};
    const Packet twelve = Type3(Op::WriteData, {0x500, Lo(data), Hi(data), 1, 2, 3});
    gpu.fake.RunInOrder(RunWriteData, twelve.data(), 24, 0);
    gpu.corvane.NotePendingWrite(reinterpret_cast<u64>(data), 0x0000000200000001, 12);
    EXPECT_EQ(gpu.corvane.PendingFenceCount(), 0u);
    // The same address with 8 bytes is noted: data[0] stands for the low half, 1, and data[1] for
    // the high half, 2.
    gpu.corvane.NotePendingWrite(reinterpret_cast<u64>(data), 0x0000000200000001, 8);
    EXPECT_EQ(gpu.corvane.PendingFenceCount(), 1u);
    u32 value = 0;
    EXPECT_TRUE(gpu.corvane.PendingFenceValue(reinterpret_cast<u64>(&data[1]), value));
    EXPECT_EQ(value, 2u);
}

// The wait looks at the upper half of the fence, which the pending note can answer with
// 0x11112222. The drain at site 0x3C that the next test expects once must therefore not happen
// here.
TEST(PendingFences, WaitOnAPostedFenceNeedsNoDrain) {
    Piped gpu;
    alignas(8) static u64 fence = 0;
    Buffer dcb;
    dcb.Add({Eop(&fence, 2, 0, 0x1111222233334444),
             Type3(Op::WaitRegMem, {0x13, Lo(&fence) + 4, Hi(&fence), 0x11112222, ~0u, 0}),
             Type3(Op::WriteData, {0x500, Lo(&fence), Hi(&fence), 5})});
    gpu.corvane.SubmitGfx(dcb.Span(), {});
    ASSERT_TRUE(WaitIdle(gpu.corvane));
    const auto sites = gpu.fake.DrainSites();
    EXPECT_EQ(std::count(sites.begin(), sites.end(), 0x3Cu), 0);
    // The data write ran after the fence, in order.
    EXPECT_EQ(fence, 0x1111222200000005u);
}

TEST(PendingFences, WaitOnAWriteNotNotedDrainsThePipeOnce) {
    Piped gpu;
    alignas(8) static u32 data[3] = {};
    alignas(8) static u32 after = 0;
    Buffer dcb;
    // Twelve bytes are not a pending fence: the poll finds them only once the pipe ran.
    dcb.Add({Type3(Op::WriteData, {0x500, Lo(data), Hi(data), 7, 8, 9}),
             Type3(Op::WaitRegMem, {0x13, Lo(&data[1]), Hi(&data[1]), 8, ~0u, 0}),
             Type3(Op::WriteData, {0x500, Lo(&after), Hi(&after), 1})});
    gpu.corvane.SubmitGfx(dcb.Span(), {});
    ASSERT_TRUE(WaitIdle(gpu.corvane));
    const auto sites = gpu.fake.DrainSites();
    EXPECT_EQ(std::count(sites.begin(), sites.end(), 0x3Cu), 1);
    EXPECT_EQ(data[2], 9u);
    EXPECT_EQ(after, 1u);
}

// If the note were read from the game's buffer after posting, it could find 0xFFFFFFFF where the
// packet header was. The log is captured to show that no packet was dropped that way.
TEST(PendingFences, FenceIsNotedFromTheWalkedPacketWhenTheGameReusesItsBufferAtOnce) {
    Piped gpu;
    // The recording thread gets to the fence first, and the game rewrites the buffer the moment
    // the fence's interrupt says it may.
    gpu.fake.record_at_post = true;
    alignas(8) static u64 fence = 0;
    Buffer dcb;
    dcb.Add(Eop(&fence, 2, 2, 0x1111222233334444));
    std::vector<u32>& words = dcb.words;
    Irq().Register(
        Platform::InterruptId::GfxEop,
        [&words](Platform::InterruptId) { std::fill(words.begin(), words.end(), 0xFFFFFFFFu); },
        &words);
    testing::internal::CaptureStderr();
    gpu.corvane.SubmitGfx(dcb.Span(), {});
    const bool idle = WaitIdle(gpu.corvane);
    const std::string log = testing::internal::GetCapturedStderr();
    // Removed before the assertions, because a failed ASSERT leaves the test and destroys words
    // while the singleton would still hold the handler.
    Irq().Unregister(Platform::InterruptId::GfxEop, &words);
    ASSERT_TRUE(idle);
    EXPECT_EQ(log.find("Dropped PM4 packet"), std::string::npos) << log;
    EXPECT_EQ(fence, 0x1111222233334444u);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
}

// The source words form 0x20000000aa and the destination words 0x100000040. Selects 0 and 3 use
// the full address, select 1 takes just the low word and sets that side's flag, and source 2 uses
// 0xAA itself as the fill value.
TEST(DmaData, SelectsPickFillOrCopy) {
    Piped gpu;
    struct Case {
        u32 source;
        u32 destination;
        std::string call;
    };
    const Case cases[] = {
        {2, 1, "FillBuffer 0x40 64 0xaa true"},
        {0, 1, "CopyBuffer 0x40 0x20000000aa 64 true false"},
        {3, 1, "CopyBuffer 0x40 0x20000000aa 64 true false"},
        {1, 0, "CopyBuffer 0x100000040 0xaa 64 false true"},
        {1, 3, "CopyBuffer 0x100000040 0xaa 64 false true"},
        {2, 0, "FillBuffer 0x100000040 64 0xaa false"},
        {0, 3, "CopyBuffer 0x100000040 0x20000000aa 64 false false"},
    };
    for (const Case& c : cases) {
        gpu.fake.ClearCalls();
        const Packet dma = Type3(
            Op::DmaData, {(c.source << 29) | (c.destination << 20), 0xAA, 0x20, 0x40, 0x1, 64});
        RunDmaData(gpu.fake, reinterpret_cast<const u8*>(dma.data()));
        EXPECT_EQ(gpu.fake.Calls(), Calls{c.call}) << c.source << " " << c.destination;
    }
}

// Command 1 reads GDS: the low half of the last dword is the offset, 12, and the upper half the
// count, 1. Finish has to come before the read, or results of recorded work could be missed.
// Command 2 stores the last dword itself, 77.
TEST(EndOfShader, GdsStoreWaitsForTheRecordedWork) {
    Piped gpu;
    gpu.fake.gds_word = 0xFEED;
    alignas(4) static u32 out = 0;
    const Packet eos = Type3(Op::EventWriteEos,
                             {0x2F, Lo(&out), (1u << 29) | (Hi(&out) & 0xFFFF), (1u << 16) | 12});
    RunEventWriteEos(gpu.fake, reinterpret_cast<const u8*>(eos.data()));
    EXPECT_EQ(gpu.fake.Calls(), (Calls{"Finish", "ReadDataFromGds 12"}));
    EXPECT_EQ(out, 0xFEEDu);

    const Packet fence =
        Type3(Op::EventWriteEos, {0x2F, Lo(&out), (2u << 29) | (Hi(&out) & 0xFFFF), 77});
    RunEventWriteEos(gpu.fake, reinterpret_cast<const u8*>(fence.data()));
    EXPECT_EQ(out, 77u);
}

class FencesDeathTest : public testing::Test {
protected:
    // The threadsafe style starts the test binary anew for the child, which matters because a
    // Corvane has a thread of its own that a plain fork would not carry over.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// The exit code and the message together show which check stopped the process. Data select 1 and
// interrupt select 1 are refused as a pair, though both work in other pairs, and an EOS count of 2
// is refused where 1 is accepted. A Piped is built inside the statement, so it exists in the child
// alone.
TEST_F(FencesDeathTest, ImpossibleSelectsStop) {
    alignas(8) static u64 target = 0;
    EXPECT_EXIT(SignalEop(AsEop(Eop(&target, 1, 1, 0))), testing::ExitedWithCode(23),
                "Assertion Failed!");
    EXPECT_EXIT(SignalEop(AsEop(Eop(&target, 0, 3, 0))), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(SignalEop(AsEop(Eop(&target, 5, 0, 0))), testing::ExitedWithCode(23),
                "Unreachable code!");
    const Packet wait = Type3(Op::WaitRegMem, {7, 0, 0, 0, 0, 0});
    EXPECT_EXIT(reinterpret_cast<const PM4CmdWaitRegMem*>(wait.data())->TestValue(0),
                testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(
        {
            Piped gpu;
            const Packet dma = Type3(Op::DmaData, {(1u << 29) | (2u << 20), 0, 0, 0, 0, 4});
            RunDmaData(gpu.fake, reinterpret_cast<const u8*>(dma.data()));
        },
        testing::ExitedWithCode(23), "WriteData src_sel = 1, dst_sel = 2");
    EXPECT_EXIT(
        {
            Piped gpu;
            const Packet eos = Type3(Op::EventWriteEos, {0x2F, 0, 1u << 29, 2u << 16});
            RunEventWriteEos(gpu.fake, reinterpret_cast<const u8*>(eos.data()));
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
