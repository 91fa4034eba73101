/*
 * Feeds hand-built PM4 packets to a command processor and checks what reaches memory, the register
 * state and the recording rasterizer. ComputeGpu::Run submits a span to the compute ring and waits
 * for idle, so results can be read right after it. The semaphore test submits directly, because it
 * has to observe a processor that is held up, and the constant RAM test goes through the graphics
 * queue. Packets carry the raw addresses of test variables, which must therefore outlive the
 * processing.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
using Op = PM4ItOpcode;
using Calls = std::vector<std::string>;

// A command processor with one compute ring on virtual queue 1 and a recording rasterizer.
struct ComputeGpu {
    // The ring is given the address of read_index, so a ComputeGpu must stay where it was built.
    explicit ComputeGpu(u32 pipe = 0) {
        fake.Attach(corvane);
        Corvane::AscQueueInfo ring;
        ring.read_index_ptr = &read_index;
        ring.ring_dwords = 0x1000;
        ring.pipe = pipe;
        corvane.MapComputeRing(ring);
    }
    void Run(std::span<const u32> span) {
        corvane.SubmitAsc(1, span);
        EXPECT_TRUE(WaitIdle(corvane));
    }

    // Declared before corvane, so that corvane is destroyed first, while the index it was given
    // and the attached fake still exist.
    u32 read_index = 0;
    FakeRasterizer fake;
    Corvane corvane;
};

// The packets take 6 + 1 + 6 dwords, so a cut at 10 leaves three dwords of the WriteData on either
// side. read_index advances by the full span even though the packet is unfinished, and nothing is
// written until the rest arrives.
TEST(CorvaneCompute, PacketCutByItsSpanIsCompletedFromTheNext) {
    ComputeGpu gpu;
    alignas(8) static u32 out[2] = {};
    Buffer ring;
    ring.Add({Type3(Op::Nop, {0, 0, 0, 0, 0}), Packet{PM4Type2Header},
              Type3(Op::WriteData, {0x500, Lo(out), Hi(out), 0xA, 0xB})});
    ASSERT_EQ(ring.words.size(), 13u);
    const std::span<const u32> all = ring.Span();

    gpu.Run(all.first(10));
    EXPECT_EQ(gpu.read_index, 10u);
    EXPECT_EQ(out[0], 0u);
    gpu.Run(all.subspan(10));
    EXPECT_EQ(gpu.read_index, 13u);
    EXPECT_EQ(out[0], 0xAu);
    EXPECT_EQ(out[1], 0xBu);

    // Cut twice: 2 dwords, then 1, then the last 3.
    out[0] = out[1] = 0;
    gpu.Run(all.subspan(7, 2));
    gpu.Run(all.subspan(9, 1));
    EXPECT_EQ(out[0], 0u);
    gpu.Run(all.subspan(10, 3));
    EXPECT_EQ(gpu.read_index, 19u);
    EXPECT_EQ(out[1], 0xBu);
}

// Twelve bytes cover exactly the three dimensions behind the dispatch header, so the dispatch can
// read dims itself and the copy disappears. Sixteen would replace the initiator too, so copy and
// dispatch stay separate.
TEST(CorvaneCompute, TwelveByteCopyIntoALaterDispatchBecomesAnIndirectDispatch) {
    alignas(8) static u32 dims[3] = {4, 5, 6};
    for (const u32 bytes : {12u, 16u}) {
        SCOPED_TRACE(bytes);
        ComputeGpu gpu;
        Buffer acb;
        // The copy's destination is computed before the dispatch is added, so words must not
        // reallocate. DmaData takes 7 dwords and the filler 1, which puts the dispatch at 8.
        acb.words.reserve(32);
        const u32* dispatch = acb.words.data() + 8;
        acb.Add(
            Type3(Op::DmaData, {0, Lo(dims), Hi(dims), Lo(dispatch + 1), Hi(dispatch + 1), bytes}));
        acb.Add(Packet{PM4Type2Header});
        acb.Add(Type3(Op::DispatchDirect, {1, 1, 1, 1}));
        ASSERT_EQ(acb.words.data() + 8, dispatch);
        gpu.Run(acb.Span());
        if (bytes == 12) {
            EXPECT_EQ(gpu.fake.Calls(), Calls{fmt::format("DispatchIndirect {:#x} 0 12",
                                                          reinterpret_cast<u64>(dims))});
        } else {
            EXPECT_EQ(gpu.fake.Calls(), (Calls{fmt::format("CopyBuffer {:#x} {:#x} 16 false false",
                                                           reinterpret_cast<u64>(dispatch + 1),
                                                           reinterpret_cast<u64>(dims)),
                                               "DispatchDirect q1 1 1 1"}));
        }
    }
}

// The last dword of the packet decides alone: 1 dispatches with no earlier initiator, and 0 does
// not, whatever a direct dispatch left behind.
TEST(CorvaneCompute, IndirectDispatchTakesTheInitiatorItCarries) {
    alignas(8) static u32 dims[3] = {4, 5, 6};
    const std::string indirect =
        fmt::format("DispatchIndirect {:#x} 0 12", reinterpret_cast<u64>(dims));
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"enabled, before any direct one",
         {Type3(Op::DispatchIndirect, {Lo(dims), Hi(dims), 1})},
         {indirect}},
        {"disabled, after an enabled direct one",
         {Type3(Op::DispatchDirect, {1, 1, 1, 1}),
          Type3(Op::DispatchIndirect, {Lo(dims), Hi(dims), 0})},
         {"DispatchDirect q1 1 1 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComputeGpu gpu;
        Buffer acb;
        for (const Packet& packet : c.packets) {
            acb.Add(packet);
        }
        gpu.Run(acb.Span());
        EXPECT_EQ(gpu.fake.Calls(), c.calls);
    }
}

TEST(CorvaneCompute, ReleaseMemWritesThenSignalsItsPipe) {
    ComputeGpu gpu{2};
    alignas(8) static u64 fence = 0;
    std::atomic<u64> seen{0};
    auto& irq = *Common::Singleton<Platform::IrqController>::Instance();
    // The handler copies the fence at the moment of the signal, so an interrupt raised before the
    // write would leave 0 in seen.
    irq.RegisterOnce(Platform::InterruptId::Compute2RelMem,
                     [&](Platform::InterruptId) { seen = fence; });
    Buffer acb;
    acb.Add(
        Type3(Op::ReleaseMem, {0x28, (2u << 29) | (2u << 24), Lo(&fence), Hi(&fence), 0x33, 0x44}));
    gpu.Run(acb.Span());
    EXPECT_EQ(fence, 0x4400000033u);
    EXPECT_EQ(seen.load(), 0x4400000033u);
}

// User data at 0x240 lands in the record of queue 1, not queue 0, while the other offsets go to
// reg_file at 0x2C00 + offset, so 0x100 becomes 0x2D00. The last write starts at 0x2C00 + 0xA3FF =
// 0xCFFF, and the values behind its first must not disturb color_extents.
TEST(CorvaneCompute, ShaderRegistersGoToTheQueueOrTheFile) {
    ComputeGpu gpu;
    std::vector<u32> user_data(16);
    for (u32 i = 0; i < 16; ++i) {
        user_data[i] = 0x200 + i;
    }
    const Packet file_write = SetReg(Op::SetShReg, 0x100, {7, 8});
    Buffer acb;
    acb.Add({SetReg(Op::SetShReg, 0x240, user_data), file_write,
             SetReg(Op::SetShReg, 0xA3FF, {9, 10, 11})});
    gpu.corvane.color_extents[0] = 0x5A5A;
    gpu.Run(acb.Span());
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(gpu.corvane.queues[1].compute_regs.user_data[i], 0x200 + i);
    }
    EXPECT_EQ(gpu.corvane.queues[0].compute_regs.user_data[0], 0u);
    EXPECT_EQ(gpu.corvane.reg_file[0x2D00], 7u);
    EXPECT_EQ(gpu.corvane.reg_file[0x2D01], 8u);
    EXPECT_EQ(gpu.corvane.reg_file[0xCFFF], 9u);
    EXPECT_EQ(gpu.corvane.color_extents[0], 0x5A5Au);
    EXPECT_NE(gpu.corvane.register_state_hash, 0u);
}

TEST(CorvaneCompute, SemaphoreWaitTakesOneAndWaitsAtZero) {
    ComputeGpu gpu;
    // The packet has room for 8 high address bits, so the semaphore has to lie in low memory.
    u64& semaphore = *LowMemory<u64>();
    u32& out = *LowMemory<u32>();
    semaphore = 2;
    const Packet wait =
        Type3(Op::MemSemaphore, {Lo(&semaphore), (7u << 29) | (Hi(&semaphore) & 0xFF)});
    Buffer acb;
    acb.Add({wait, wait, wait, Type3(Op::WriteData, {0x500, Lo(&out), Hi(&out), 1})});
    // Two waits take the semaphore from 2 to 0 and the third holds. Run would wait here for an
    // idle state that cannot come before the store below.
    gpu.corvane.SubmitAsc(1, acb.Span());
    ASSERT_TRUE(
        CorvaneTest::WaitUntil([&] { return std::atomic_ref<u64>{semaphore}.load() == 0; }));
    // The last wait holds at zero: the write behind it must not happen.
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_EQ(std::atomic_ref<u32>{out}.load(), 0u);
    std::atomic_ref<u64>{semaphore}.store(1);
    ASSERT_TRUE(WaitIdle(gpu.corvane));
    EXPECT_EQ(semaphore, 0u);
    EXPECT_EQ(out, 1u);
}

// Bit 15 of the count field adds no dwords: 0x8000 means a count of 0, so the 0xEE stays although
// constant RAM holds 0x77.
TEST(CorvaneCompute, ConstantRamDumpOfCountFieldBitFifteenCopiesNothing) {
    ComputeGpu gpu;
    alignas(8) static u32 dumped = 0xEE;
    Buffer ccb;
    ccb.Add({Type3(Op::WriteConstRam, {0x100, 0x77}),
             Type3(Op::DumpConstRam, {0x100, 0x8000, Lo(&dumped), Hi(&dumped)}),
             Type3(Op::Nop, {0})});
    gpu.corvane.SubmitGfx({}, ccb.Span());
    ASSERT_TRUE(WaitIdle(gpu.corvane));
    EXPECT_EQ(dumped, 0xEEu);
}

} // namespace
