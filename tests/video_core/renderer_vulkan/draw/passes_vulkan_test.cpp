#include <cstring>
#include <vector>

#include "draw_fixture.h"
#include "video_core/texture_cache/texture_cache.h"

namespace DrawTest {
namespace {

using R = AmdGpu::Regs;

constexpr u32 CbColorControl = 0xA202;
constexpr u32 DbDepthView = 0xA002;
constexpr u32 DbZWriteBase = 0xA014;
constexpr u32 DbDepthSize = 0xA016;
constexpr u32 DbDepthSlice = 0xA017;
constexpr u32 FastClear = 1u << 13;

enum Mode : u32 { Normal = 1, EliminateFastClear = 2, Resolve = 3 };

// The passes the hardware runs for draws of special modes, on the targets they name.
class Passes : public TargetFixture {
protected:
    void SetMode(u32 mode) {
        Regs()[CbColorControl] = mode << 4 | 0xCCu << 16;
    }
    // Colour buffer 0 with fast clears through the CMask at cmask, cleared to texel.
    void SetFastClear(u32 texel) {
        AmdGpu::ColorBuffer& cb = Regs().color_buffers[0];
        cb.info |= FastClear;
        cb.cmask_base_address = static_cast<u32>(CMask() >> 8);
        cb.clear_word0 = texel;
    }

    VAddr CMask() const {
        return base + 0x380000;
    }
};

// The clear colour reaches the target when the CMask says the slice is cleared; the mark is
// consumed, and a CMask fill marks it again.
TEST_F(Passes, FastClearEliminationClearsOncePerCMaskClear) {
    SetFastClear(Teal);
    SetMode(EliminateFastClear);
    Draw(3);
    EXPECT_TRUE(SamePixels(Frame(), Picture{Width, Height, Teal}));

    Regs().color_buffers[0].clear_word0 = Red;
    Draw(3);
    EXPECT_TRUE(SamePixels(DownloadedImage(target, Width * Height * 4),
                           Picture{Width, Height, Teal}));

    OnCommandThread([&] { rasterizer->FillBuffer(CMask(), 0x100, 0, false); });
    Draw(3);
    EXPECT_TRUE(SamePixels(Frame(), Picture{Width, Height, Red}));
}

// A 4x target cleared on the GPU resolves into colour buffer 1.
TEST_F(Passes, ResolveOfAFourSampleTarget) {
    const VAddr msaa = base + SecondTargetOffset;
    std::memset(reinterpret_cast<void*>(msaa), 0, Width * Height * 4 * 4);
    SetColorBuffer(0, msaa, Width, Height, LinearAligned);
    Regs().color_buffers[0].attrib |= 2u << 12 | 2u << 15; // 4 samples, 4 fragments
    SetFastClear(Olive);
    SetMode(EliminateFastClear);
    Draw(3);

    SetColorBuffer(1, target, Width, Height, LinearAligned);
    SetMode(Resolve);
    Draw(3);
    EXPECT_TRUE(SamePixels(DownloadedImage(target, Width * Height * 4),
                           Picture{Width, Height, Olive}));
}

// A depth target the CPU wrote, copied on the GPU and written back in its own tiled layout: the
// write address then holds the same bytes as the read address.
TEST_F(Passes, DepthOverrideCopyFromTheReadToTheWriteTarget) {
    constexpr u32 Bytes = Width * Height * 4;
    const VAddr read = base + SecondTargetOffset;
    const VAddr write = base + SecondTargetOffset + 0x100000;
    std::vector<f32> depth(Width * Height);
    for (u32 i = 0; i < depth.size(); ++i) {
        depth[i] = static_cast<f32>(i % 1000) / 1024.0f;
    }
    std::memcpy(reinterpret_cast<void*>(read), depth.data(), Bytes);
    std::memset(reinterpret_cast<void*>(write), 0, Bytes);
    AmdGpu::Regs& regs = Regs();
    regs[R::DbZInfo] = 3 | 5u << 20; // 32-bit float, 1D-thin depth tiling
    regs[R::DbStencilInfo] = 0;
    regs[R::DbZReadBase] = static_cast<u32>(read >> 8);
    regs[DbZWriteBase] = static_cast<u32>(write >> 8);
    regs[DbDepthSize] = (Width / 8 - 1) | (Height / 8 - 1) << 11;
    regs[DbDepthSlice] = Width * Height / 64 - 1;
    regs[DbDepthView] = 0;
    regs[R::DbRenderOverride] = 1u << 27 | 1u << 29; // force depth dirty and valid
    SetMode(0);
    Draw(3);
    EXPECT_EQ(DownloadedImage(write, Bytes), Guest(read, Bytes));
}

} // namespace
} // namespace DrawTest

namespace DrawTest {
namespace {

constexpr u32 VgtIndxOffset = 0xA102;

// An ordinary draw into a target whose CMask says "cleared" loads the clear colour first; the
// mark is consumed, so the next draw loads what is there.
TEST_F(Passes, CMaskClearIsTakenByTheFirstDrawOnly) {
    std::vector<Vertex> vertices = Rect(4, 4, 20, 12, Red);
    const std::vector<Vertex> second = Rect(30, 16, 60, 28, Olive);
    vertices.insert(vertices.end(), second.begin(), second.end());
    SetVertices(vertices);
    SetFastClear(Teal);
    Draw(6);
    Regs()[VgtIndxOffset] = 6; // the second rectangle, same targets
    Draw(6);
    Picture expected{Width, Height, Teal};
    expected.Fill(4, 4, 20, 12, Red);
    expected.Fill(30, 16, 60, 28, Olive);
    EXPECT_TRUE(SamePixels(Frame(), expected));
}

} // namespace
} // namespace DrawTest
