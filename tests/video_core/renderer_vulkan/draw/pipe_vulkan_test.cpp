#include <cstring>
#include <functional>
#include <string>

#include "draw_fixture.h"
#include "runtime/core/memory.h"

namespace DrawTest {
namespace {

constexpr u64 Bit40 = u64{1} << 40;
constexpr u64 Bit42 = u64{1} << 42;
constexpr u64 Bit46 = u64{1} << 46;

enum Mode : u32 { Normal = 1, EliminateFastClear = 2 };

// The entry points with the draw pipe on, whatever the run's setting.
class PipeEntries : public TargetFixture {
protected:
    PipeEntries() {
        draw_pipe = true;
    }

    // Whether the entry point posted a packet rather than recording on the command processor.
    bool Posted(const std::function<void()>& entry, bool dispatch = false) {
        bool posted = false;
        const auto run = [&] {
            const u64 before = rasterizer->PipeWritePosition();
            entry();
            posted = rasterizer->PipeWritePosition() != before;
        };
        if (dispatch) {
            Dispatch(run);
        } else {
            Entry(run);
        }
        return posted;
    }
};

TEST_F(PipeEntries, PostUnlessTheirBitKeepsThemOnTheCommandProcessor) {
    SetVertices(Rect(0, 0, Width, Height, Olive));
    Regs()[AmdGpu::Regs::VgtNumIndices] = 6;
    const VAddr arguments = base + ArgumentsOffset;
    const u32 words[] = {6, 1, 0, 0, 2, 2, 1, 0}; // a draw's record, then a dispatch's groups
    std::memcpy(reinterpret_cast<void*>(arguments), words, sizeof(words));
    SetStoreDispatch(base + SecondTargetOffset, 32, 16);

    const auto draw = [&] { rasterizer->Draw(false, 0, nullptr); };
    const auto indirect = [&] { rasterizer->DrawIndirect(false, arguments, 0, 16, 1, 0, 0, 0); };
    const auto refused = [&] { rasterizer->DrawIndirect(false, arguments, 0, 12, 2, 0, 0, 0); };
    const auto dispatch = [&] { rasterizer->DispatchDirect(); };
    const auto dispatch_indirect = [&] { rasterizer->DispatchIndirect(arguments, 16, 12); };
    struct Case {
        const char* name;
        u32 mode;
        u64 bits;
        std::function<void()> entry;
        bool dispatch;
        bool posted;
    };
    const Case cases[] = {
        {"draw", Normal, 0, draw, false, true},
        {"draw, bits 40 42 46", Normal, Bit40 | Bit42 | Bit46, draw, false, true},
        {"draw, no pipe (bit 37)", Normal, u64{1} << 37, draw, false, false},
        {"special draw", EliminateFastClear, 0, draw, false, true},
        {"special draw, bit 42", EliminateFastClear, Bit42, draw, false, false},
        {"indirect draw", Normal, 0, indirect, false, true},
        {"indirect draw, bit 46", Normal, Bit46, indirect, false, false},
        {"special indirect draw", EliminateFastClear, 0, indirect, false, false},
        {"refused indirect draw", Normal, 0, refused, false, false},
        {"dispatch", Normal, 0, dispatch, true, true},
        {"dispatch, bit 40", Normal, Bit40, dispatch, true, false},
        {"indirect dispatch, bit 40", Normal, Bit40, dispatch_indirect, true, true},
        {"indirect dispatch, bit 46", Normal, Bit46, dispatch_indirect, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMode(c.mode);
        runtime_disabled_optimizations = c.bits;
        EXPECT_EQ(Posted(c.entry, c.dispatch), c.posted);
        Inspect([] {}); // stage B records the packet under the case's bits
        runtime_disabled_optimizations = 0;
    }
    // Every posted packet was recorded: nothing the test drew is missing.
    SetMode(Normal);
    EXPECT_TRUE(SamePixels(Frame(), Picture{Width, Height, Olive}));
}

// A special pass posted between draws runs in draw order with the registers of its own call,
// though the command processor's registers have moved on: the fast-clear elimination clears
// what the first draw drew and not what the second one draws.
TEST_F(PipeEntries, PostedSpecialPassRunsBetweenTheDrawsAroundIt) {
    for (const u64 bits : {u64{0}, Bit42}) {
        SCOPED_TRACE(bits);
        runtime_disabled_optimizations = bits;
        SetFastClear(Teal);
        SetMode(Normal);
        SetVertices(Rect(0, 0, 32, 32, Red));
        Draw(6);
        // The first draw took the clear mark; a CMask fill sets it again.
        OnCommandThread([&] { rasterizer->FillBuffer(CMask(), 0x100, 0, false); });
        SetMode(EliminateFastClear);
        Draw(3);
        SetMode(Normal);
        SetVertices(Rect(8, 8, 24, 24, Olive));
        Draw(6);
        Picture expected{Width, Height, Teal};
        expected.Fill(8, 8, 24, 24, Olive);
        EXPECT_TRUE(SamePixels(Frame(), expected));
    }
}

} // namespace
} // namespace DrawTest
