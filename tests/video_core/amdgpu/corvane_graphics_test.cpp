/*
 * Submits graphics command buffers, some with a constant-engine buffer beside them, and compares
 * the calls, registers, memory and log output they lead to. Gpu::Run clears the recorded calls,
 * submits, waits for idle and returns the new calls as text, so a test states its expectation as a
 * list of strings. Tests in which an engine gets stuck call SubmitGfx themselves and look at the
 * processor while it waits. The last test runs in a child process, because the statistics report
 * depends on time since start-up.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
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

constexpr u32 Hint = 0xC0001000;

// A command processor with a recording rasterizer attached.
struct Gpu {
    Gpu() {
        fake->Attach(*corvane);
    }
    // Clearing first makes the returned list belong to this submission alone. The buffers are
    // passed as spans, so Run stays until idle; the default ccb is a temporary that lives through
    // the call.
    Calls Run(const Buffer& dcb, const Buffer& ccb = {}) {
        fake->ClearCalls();
        corvane->SubmitGfx(dcb.Span(), ccb.Span());
        EXPECT_TRUE(WaitIdle(*corvane));
        return fake->Calls();
    }
    std::unique_ptr<FakeRasterizer> fake = std::make_unique<FakeRasterizer>();
    // Declared last and so destroyed first, while the attached fake still exists.
    std::unique_ptr<Corvane> corvane = std::make_unique<Corvane>();
};

Packet DrawAuto() {
    return Type3(Op::DrawIndexAuto, {3, 2});
}

// Address and size are taken now, so target must already be complete: a later Add could move its
// words and would not be counted in the size.
Packet IndirectBuffer(const Buffer& target) {
    return Type3(Op::IndirectBuffer, {Lo(target.words.data()), Hi(target.words.data()) & 0xFFFF,
                                      static_cast<u32>(target.words.size())});
}

TEST(CorvaneGraphics, OpcodeTable) {
    // Condition bytes sit at dword addresses.
    alignas(4) static u8 zero[4] = {0};
    alignas(4) static u8 one[4] = {1};
    // The indirect arguments lie in memory the game mapped, with a draw count after them.
    alignas(8) static u32 arguments[128] = {};
    const u64 base = reinterpret_cast<u64>(arguments);
    const u32* const count = &arguments[120];
    const std::string b = fmt::format(" {:#x} ", base);
    const Packet set_base =
        Type3(Op::SetBase, {1, static_cast<u32>(base), static_cast<u32>(base >> 32)});
    // DrawIndexAuto takes 3 dwords with its header, so a count of 3 skips exactly one draw.
    const Packet cond_false = Type3(Op::CondExec, {Lo(zero), Hi(zero), 3});
    struct Case {
        std::string name;
        std::vector<Packet> packets;
        Calls calls;
    };
    // A DrawIndirect string lists the indexed flag, base, offset, stride, count, count address and
    // two register offsets. Packet offset 0x40 shows up as 64. A packet without a stride gets 16,
    // or 20 when indexed, and the register offsets keep their low 16 bits, so 0x12345 becomes
    // 0x2345. The count address is passed on when bit 30 is set and is 0 otherwise, even if the
    // packet carries one.
    const std::vector<Case> cases = {
        {"fillers only", {{PM4Type2Header}, {PM4Type2Header}}, {}},
        {"draw index 2", {Type3(Op::DrawIndex2, {100, 0x2000, 0, 30, 0})}, {"Draw true 0 false"}},
        {"draw index auto", {DrawAuto()}, {"Draw false 0 false"}},
        {"draw index offset 2",
         {Type3(Op::DrawIndexOffset2, {50, 7, 6, 0})},
         {"Draw true 7 false"}},
        {"draw indirect",
         {set_base, Type3(Op::DrawIndirect, {0x40, 0x12345, 0x6789A, 0})},
         {"DrawIndirect false" + b + "64 16 1 0x0 0x2345 0x789a"}},
        {"draw index indirect",
         {set_base, Type3(Op::DrawIndexIndirect, {0x40, 1, 2, 0})},
         {"DrawIndirect true" + b + "64 20 1 0x0 0x1 0x2"}},
        {"draw indirect multi",
         {set_base, Type3(Op::DrawIndirectMulti, {8, 1, 2, 5, 32, 0})},
         {"DrawIndirect false" + b + "8 32 5 0x0 0x1 0x2"}},
        {"draw index indirect multi",
         {set_base, Type3(Op::DrawIndexIndirectMulti, {8, 1, 2, 5, 40, 0})},
         {"DrawIndirect true" + b + "8 40 5 0x0 0x1 0x2"}},
        {"count multi with a count address",
         {set_base,
          Type3(Op::DrawIndexIndirectCountMulti,
                {8, 1, 2, 1u << 30, 9, Lo(count), Hi(count), 24, 0})},
         {fmt::format("DrawIndirect true{}8 24 9 {:#x} 0x1 0x2", b, reinterpret_cast<u64>(count))}},
        {"count multi without",
         {set_base, Type3(Op::DrawIndexIndirectCountMulti, {8, 1, 2, 0, 9, 0x1000, 0x2, 24, 0})},
         {"DrawIndirect true" + b + "8 24 9 0x0 0x1 0x2"}},
        {"dispatch with initiator bit",
         {Type3(Op::DispatchDirect, {4, 5, 6, 1})},
         {"DispatchDirect q0 4 5 6"}},
        {"dispatch without", {Type3(Op::DispatchDirect, {4, 5, 6, 0})}, {}},
        {"indirect dispatch with its initiator bit, before any direct one",
         {set_base, Type3(Op::DispatchIndirect, {0x30, 1})},
         {"DispatchIndirect" + b + "48 12"}},
        {"indirect dispatch without, after an enabled direct one",
         {set_base, Type3(Op::DispatchDirect, {1, 1, 1, 1}),
          Type3(Op::DispatchIndirect, {0x30, 0})},
         {"DispatchDirect q0 1 1 1"}},
        {"cond exec 0 with count 0 skips itself",
         {Type3(Op::CondExec, {Lo(zero), Hi(zero), 0}), DrawAuto()},
         {"Draw false 0 false"}},
        {"cond exec 0 skips the next packet",
         {cond_false, DrawAuto(), DrawAuto()},
         {"Draw false 0 false"}},
        {"cond exec 1 runs it",
         {Type3(Op::CondExec, {Lo(one), Hi(one), 3}), DrawAuto()},
         {"Draw false 0 false"}},
        {"two nested buffers reach the draw", {}, {"Draw false 0 false"}},
    };

    Buffer inner, outer;
    inner.Add(DrawAuto());
    outer.Add(IndirectBuffer(inner));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new processor for each case keeps a base or an initiator from leaking into the next
        // one.
        Gpu gpu;
        Buffer dcb;
        for (const Packet& packet : c.packets) {
            dcb.Add(packet);
        }
        // An empty packet list selects the nested buffers: dcb points to outer, which points to
        // inner with its draw.
        if (c.packets.empty()) {
            dcb.Add(IndirectBuffer(outer));
        }
        EXPECT_EQ(gpu.Run(dcb), c.calls);
    }
}

TEST(CorvaneGraphics, DirectDispatchStoresItsRegistersEvenWhenItDoesNotDispatch) {
    Gpu gpu;
    Buffer dcb;
    // 0x40 leaves bit 0 of the initiator clear, which is the bit that lets a dispatch run.
    dcb.Add(Type3(Op::DispatchDirect, {4, 5, 6, 0x40}));
    gpu.Run(dcb);
    const ComputeProgram& program = gpu.corvane->queues[0].compute_regs;
    EXPECT_EQ(program.dispatch_initiator, 0x40u);
    EXPECT_EQ(program.dim_x, 4u);
    EXPECT_EQ(program.dim_y, 5u);
    EXPECT_EQ(program.dim_z, 6u);
}

// Offsets 0x240 to 0x24F go to the user data of queue 0 and leave reg_file[0x2C00 + 0x240] at 0.
// Offset 0x251 lies outside that range and reaches the file at 0x2E51.
TEST(CorvaneGraphics, ComputeMirrorFillsTheGraphicsQueuesRecord) {
    Gpu gpu;
    std::vector<u32> values(16);
    for (u32 i = 0; i < 16; ++i) {
        values[i] = 0x100 + i;
    }
    Buffer dcb;
    dcb.Add({SetReg(Op::SetShReg, 0x240, values), SetReg(Op::SetShReg, 0x251, {7})});
    gpu.Run(dcb);
    const ComputeProgram& program = gpu.corvane->queues[0].compute_regs;
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(program.user_data[i], 0x100 + i);
    }
    EXPECT_EQ(gpu.corvane->reg_file[0x2E40], 0u);
    EXPECT_EQ(gpu.corvane->reg_file[0x2E51], 7u);
}

// Colour targets are 15 registers apart, so + 30 means target 2 and + 75 means target 5. The hint
// is the payload of a Nop behind the register write, and the number of registers written matters:
// 11 for a colour base, 4 for a CMASK and 8 for depth find their hints here.
TEST(CorvaneGraphics, ExtentHintsFollowTheRenderTargetSetup) {
    Gpu gpu;
    Buffer dcb;
    // Colour target 2's base with 11 registers, then its hint.
    dcb.Add({SetReg(Op::SetContextReg, 0x318 + 30, std::vector<u32>(11, 1)),
             Type3(Op::Nop, {0xAB0040})});
    // Colour target 5's CMASK with 4 registers and a hint.
    dcb.Add({SetReg(Op::SetContextReg, 0x31F + 75, std::vector<u32>(4, 1)),
             Type3(Op::Nop, {0x500080})});
    // The depth target with 8 registers; the hint comes 12 dwords later.
    dcb.Add({SetReg(Op::SetContextReg, 0x10, std::vector<u32>(8, 1)),
             SetReg(Op::SetContextReg, 0x100, std::vector<u32>(10, 0)), Type3(Op::Nop, {0x77})});
    gpu.corvane->color_extents[3] = 9;
    gpu.Run(dcb);
    EXPECT_EQ(gpu.corvane->color_extents[2], 0xAB0040u);
    EXPECT_EQ(gpu.corvane->color_extents[5], 0x500080u);
    EXPECT_EQ(gpu.corvane->depth_extent, 0x77u);

    // Another register count clears the hint of a base write, not of a CMASK write.
    Buffer again;
    again.Add({SetReg(Op::SetContextReg, 0x318 + 30, std::vector<u32>(2, 1)),
               SetReg(Op::SetContextReg, 0x31F + 75, std::vector<u32>(2, 1)),
               SetReg(Op::SetContextReg, 0x10, std::vector<u32>(2, 1))});
    gpu.Run(again);
    EXPECT_EQ(gpu.corvane->color_extents[2], 0u);
    EXPECT_EQ(gpu.corvane->color_extents[5], 0x500080u);
    EXPECT_EQ(gpu.corvane->depth_extent, 0u);
}

TEST(CorvaneGraphics, MarkersAndDrawLabels) {
    Gpu gpu;
    // "Frame" in two dwords after the marker word.
    Packet push = Type3(Op::Nop, {0x68750001, 0, 0, 0});
    // Six bytes take in the terminating zero. push[0] is the header and push[1] the marker word,
    // so the text starts at push[2].
    std::memcpy(&push[2], "Frame", 6);
    Packet color = Type3(Op::Nop, {0x6875000E, 0, 0, 0x00FF00FF});
    std::memcpy(&color[2], "Hi", 3);
    const Packet pop = Type3(Op::Nop, {0x68750002, 0});
    Buffer dcb;
    dcb.Add({push, color, Type3(Op::DrawIndexAuto, {3, 2}), pop});
    Buffer lone;
    // This pop has a body of one dword where the one above has two, and it must not end a marker.
    lone.Add(Packet{PM4Type3Header(Op::Nop, 0), 0x68750002});

    // With both switches off, the markers leave no trace and the draw gets no label.
    EXPECT_EQ(gpu.Run(dcb), (Calls{"Draw false 0 false"}));

    gpu.corvane->guest_markers = true;
    gpu.fake->markers = true;
    // The label holds the address of the draw packet itself, 5 + 5 dwords into the buffer.
    const std::string draw_label =
        fmt::format("MarkerBegin gfx:{}:DrawIndexAuto false",
                    static_cast<const void*>(dcb.words.data() + push.size() + color.size()));
    EXPECT_EQ(gpu.Run(dcb),
              (Calls{"MarkerBegin Frame true", "MarkerColor Hi 0xff00ff true", draw_label,
                     "Draw false 0 false", "MarkerEnd false", "MarkerEnd true"}));
    EXPECT_EQ(gpu.Run(lone), Calls{});
}

TEST(CorvaneGraphics, FlipRunsOnTheProcessorThreadAfterTheDrawPipe) {
    Gpu gpu;
    alignas(8) static u32 fence = 0;
    std::atomic<u32> handler_tid{0};
    // The expected value is 0, so starting at ~0 makes the test fail if the handler never runs.
    std::atomic<u64> posted_at_flip{~u64{0}};
    std::atomic<u32> fence_at_flip{0};
    auto& irq = *Common::Singleton<Platform::IrqController>::Instance();
    // The handler samples its state at the moment of the flip: it must run on the processor
    // thread, with nothing left posted and the fence before it already stored as 7.
    irq.RegisterOnce(Platform::InterruptId::GfxFlip, [&](Platform::InterruptId) {
        handler_tid = static_cast<u32>(syscall(SYS_gettid));
        posted_at_flip = gpu.fake->Posted();
        fence_at_flip = fence;
    });
    Buffer dcb;
    dcb.Add({DrawAuto(),
             Type3(Op::EventWriteEop, {0x28, Lo(&fence), (1u << 29) | (Hi(&fence) & 0xFFFF), 7, 0}),
             Type3(Op::Nop, {0x68750776, 0})});
    gpu.Run(dcb);
    EXPECT_EQ(handler_tid.load(), gpu.corvane->processor_tid.load());
    EXPECT_EQ(posted_at_flip.load(), 0u);
    EXPECT_EQ(fence_at_flip.load(), 7u);
}

// Constant RAM gets 0x11 at byte 0 and 0x22 at byte 4, and the dump of both comes last, so 0x22
// arrives only if the constant engine got past its wait. The draw engine waits for the constant
// counter, then counts once itself, which leaves de_counter at 1.
TEST(CorvaneGraphics, ConstantEngineRunsOneCounterAheadOfTheDrawEngine) {
    Gpu gpu;
    alignas(8) static u32 dumped[2] = {};
    Buffer ccb;
    ccb.Add({Type3(Op::WriteConstRam, {0, 0x11}), Type3(Op::IncrementCeCounter, {0}),
             Type3(Op::WaitOnDeCounterDiff, {0}), Type3(Op::WriteConstRam, {4, 0x22}),
             Type3(Op::DumpConstRam, {0, 2, Lo(dumped), Hi(dumped)})});
    Buffer dcb;
    dcb.Add({Type3(Op::WaitOnCeCounter, {0}), Type3(Op::IncrementDeCounter, {0}),
             Type3(Op::WaitOnCeCounter, {0})});
    gpu.Run(dcb, ccb);
    EXPECT_EQ(dumped[0], 0x11u);
    EXPECT_EQ(dumped[1], 0x22u);
    EXPECT_EQ(gpu.corvane->constant_engine.de_counter, 1u);
}

// Operation 6 signals and 7 waits. Bit 20 makes a signal store 1 instead of adding, which is why
// the 5 drops to 1. The packet has 8 high address bits, so the semaphore comes from low memory.
TEST(CorvaneGraphics, SemaphoreSignalsCountOrStoreOneAndWaitsTakeOne) {
    Gpu gpu;
    u64& semaphore = *LowMemory<u64>();
    u32& out = *LowMemory<u32>();
    semaphore = 5;
    const u32 high = Hi(&semaphore) & 0xFF;
    const Packet store_one =
        Type3(Op::MemSemaphore, {Lo(&semaphore), (6u << 29) | (1u << 20) | high});
    const Packet signal = Type3(Op::MemSemaphore, {Lo(&semaphore), (6u << 29) | high});
    const Packet wait = Type3(Op::MemSemaphore, {Lo(&semaphore), (7u << 29) | high});
    Buffer dcb;
    // 5 -> 1 -> 2 -> 1 -> 0, then a wait at zero holds the write back.
    dcb.Add({store_one, signal, wait, wait, wait,
             Type3(Op::WriteData, {0x500, Lo(&out), Hi(&out), 1})});
    // Run is not used, since it would wait for an idle state that the last wait prevents.
    gpu.corvane->SubmitGfx(dcb.Span(), {});
    ASSERT_TRUE(
        CorvaneTest::WaitUntil([&] { return std::atomic_ref<u64>{semaphore}.load() == 0; }));
    // The last wait holds at zero: the write behind it must not happen.
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_EQ(std::atomic_ref<u32>{out}.load(), 0u);
    // The held wait takes this 1, so the semaphore returns to 0 and the write behind it runs.
    // Access is atomic because the processor thread uses the same word.
    std::atomic_ref<u64>{semaphore}.store(1);
    ASSERT_TRUE(WaitIdle(*gpu.corvane));
    EXPECT_EQ(semaphore, 0u);
    EXPECT_EQ(out, 1u);
}

// The constant counter gets to 1 and the draw counter to 2, and then both engines wait with nobody
// left to move either on. The processor thread must still serve a sent command, while the open
// submission keeps it from being idle. The test ends in that state, so corvane is destroyed with
// work pending.
TEST(CorvaneGraphics, StuckConstantEngineSuspendsTheDrawEngine) {
    Gpu gpu;
    Buffer ccb;
    ccb.Add({Type3(Op::IncrementCeCounter, {0}), Type3(Op::WaitOnDeCounterDiff, {1})});
    Buffer dcb;
    dcb.Add({Type3(Op::IncrementDeCounter, {0}), Type3(Op::IncrementDeCounter, {0}),
             Type3(Op::WaitOnCeCounter, {0})});
    gpu.corvane->SubmitGfx(dcb.Span(), ccb.Span());
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
    bool ran = false;
    // The command sets a local by reference, so the test relies on SendCommand<true> returning
    // after the command has run.
    gpu.corvane->SendCommand<true>([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(gpu.corvane->IsGpuIdle());
}

// BuildPrepared shows 10, the length of dcb: 6 dwords of DrawIndex2 and 4 of IndirectBuffer. The
// last flag of a Draw is true for the prepared top-level draw and false for the nested one.
// Submissions are numbered from 0, so the second run gets 1.
TEST(CorvaneGraphics, PreparedSubmissionsAreNumberedAndTheirTopLevelDrawsPrepared) {
    Gpu gpu;
    gpu.fake->preparation = true;
    Buffer nested;
    nested.Add(DrawAuto());
    Buffer dcb;
    dcb.Add({Type3(Op::DrawIndex2, {100, 0x2000, 0, 30, 0}), IndirectBuffer(nested)});
    EXPECT_EQ(gpu.Run(dcb), (Calls{"BuildPrepared 10", "EnqueuePrepared 0", "BeginSubmission 0",
                                   "Draw true 0 true", "Draw false 0 false", "RetireSubmission",
                                   "EndSubmission"}));
    const Calls second = gpu.Run(dcb);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[1], "EnqueuePrepared 1");
    EXPECT_EQ(second[2], "BeginSubmission 1");
}

// A dump stores the current value with bit 63 set and then advances it, once for both pairs: the
// second run stores 0x2FFFFFF while the total ends at twice that. Pairs lie two u64 apart, and the
// second half of the first pair stays 0.
TEST(CorvaneGraphics, OcclusionDumpWritesEachPairAndAdvances) {
    Gpu gpu;
    gpu.corvane->occlusion_pair_count = 2;
    alignas(8) static u64 pairs[4] = {};
    Buffer dcb;
    dcb.Add(Type3(Op::EventWrite, {0x139, Lo(pairs), Hi(pairs)}));
    gpu.Run(dcb);
    gpu.Run(dcb);
    EXPECT_EQ(pairs[0], (u64{1} << 63) | 0x2FFFFFF);
    EXPECT_EQ(pairs[1], 0u);
    EXPECT_EQ(pairs[2], (u64{1} << 63) | 0x2FFFFFF);
    EXPECT_EQ(gpu.corvane->occlusion_value, 2u * 0x2FFFFFF);
}

TEST(CorvaneGraphics, UnimplementedPacketsWarnAndAreSkipped) {
    struct Case {
        Packet packet;
        const char* log_class;
        const char* message;
        int warnings; // of two packets
    };
    // The fields are packed to be read back from the message: (3 << 8) | (2 << 1) | 1 prints as
    // buffer 3, source 2 (SrcAddress) and update_memory 1.
    const Case cases[] = {
        {Type3(Op::SetPredication, {0, 0, 0}), "[Render]", "Unimplemented IT_SET_PREDICATION", 1},
        {Type3(Op::StrmoutBufferUpdate, {(3u << 8) | (2u << 1) | 1, 0, 0, 0}), "[Render.Vulkan]",
         "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = 1, source_select = SrcAddress, "
         "buffer_select = 3",
         2},
        {Type3(Op::CopyData, {(3u << 30) | (1u << 20) | (1u << 16) | (2u << 8) | 5, 0, 0, 0, 0}),
         "[Render]",
         "unhandled IT_COPY_DATA src_sel = 5, dst_sel = 2, count_sel = 1, wr_confirm = 1, "
         "engine_sel = 3",
         2},
        {Type3(Op::GetLodStats, {0, 0, 0}), "[Render.Vulkan]", "Unimplemented IT_GET_LOD_STATS",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Gpu gpu;
        Buffer dcb;
        // The draw at the end shows that the walk goes on behind the two skipped packets.
        dcb.Add({c.packet, c.packet, DrawAuto()});
        testing::internal::CaptureStderr();
        const Calls calls = gpu.Run(dcb);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls, Calls{"Draw false 0 false"});
        int warnings = 0;
        for (std::size_t at = 0; (at = log.find(c.message, at)) != std::string::npos; ++at) {
            // On the first line rfind finds no newline and returns npos; adding 1 wraps it to 0,
            // the start of the log.
            const std::size_t line = log.rfind('\n', at) + 1;
            const std::string head = log.substr(line, at - line);
            EXPECT_NE(head.find(c.log_class), std::string::npos) << head;
            EXPECT_NE(head.find("<Warning>"), std::string::npos) << head;
            ++warnings;
        }
        // SET_PREDICATION warns once per process.
        EXPECT_EQ(warnings, c.warnings) << log;
    }
}

class CorvaneGraphicsDeathTest : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// Submits two buffers around the end of the first five seconds after start-up and exits; the
// statistics report goes to standard error.
void ReportDcbStatistics() {
    // A death test matches standard error, so standard output is sent there as well.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // Set before the Gpu is built, so it is in place whenever the processor reads it.
    setenv("VELMORA_DCB_STATS", "1", 1);
    Gpu gpu;
    Buffer inner;
    inner.Add(DrawAuto());
    Buffer first;
    // Three context and two shader register values come before the first draw; the {6} behind the
    // draws is not counted. The nested draw belongs to the indirect line of the report, which
    // leaves 2 draws for this buffer.
    first.Add({Type3(Op::ClearState, {0}), SetReg(Op::SetContextReg, 0x100, {1, 2, 3}),
               SetReg(Op::SetShReg, 0x10, {4, 5}), DrawAuto(), IndirectBuffer(inner), DrawAuto(),
               SetReg(Op::SetShReg, 0x10, {6})});
    gpu.Run(first);
    std::this_thread::sleep_for(std::chrono::milliseconds{5200});
    Buffer second;
    // This buffer has no draws, so it fills the 0 bin and stays out of the ClearState share, which
    // remains 100%. Its submission after the pause brings out the report.
    second.Add(Type3(Op::Nop, {0}));
    gpu.Run(second);
    // _Exit runs no destructors and need not flush streams, so pending output is written out
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
}

TEST_F(CorvaneGraphicsDeathTest, DcbStatisticsReportAfterFiveSeconds) {
    // Rates depend on timing, so any number matches. Parentheses and plus signs are escaped
    // because the text is a regular expression.
    const std::string rates = "[0-9]+ buffers/s \\([0-9]+ with draws\\), [0-9]+ draws/s, [0-9]+ "
                              "dispatches/s, ";
    const std::string tail = ", [0-9]+ IBs/s, [0-9]+ kdw/s; draw buffers: ";
    // One report covers both buffers: none came before the five seconds.
    EXPECT_EXIT(ReportDcbStatistics(), testing::ExitedWithCode(0),
                "DCB stats submitted: " + rates + "max 2 draws in one buffer" + tail +
                    "100% start with ClearState, 3 ctx \\+ 2 sh reg writes before first draw; "
                    "draws/buffer hist 0:1 1-9:1 10-99:0 100-499:0 500-1999:0 2000\\+:0\n"
                    "DCB stats indirect: " +
                    rates + "max 1 draws in one buffer" + tail +
                    "0% start with ClearState, 0 ctx \\+ 0 sh reg writes before first draw; "
                    "draws/buffer hist 0:0 1-9:1 10-99:0 100-499:0 500-1999:0 2000\\+:0\n");
}

} // namespace
