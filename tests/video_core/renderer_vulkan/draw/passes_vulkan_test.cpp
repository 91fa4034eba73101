#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "draw_fixture.h"
#include "video_core/renderer_vulkan/draw/vk_render_targets.h"
#include "video_core/texture_cache/texture_cache.h"

namespace DrawTest {
namespace {

using R = AmdGpu::Regs;

enum Mode : u32 { Normal = 1, EliminateFastClear = 2, Resolve = 3 };

// The passes the hardware runs for draws of special modes, on the targets they name.
using Passes = TargetFixture;

// Which colour-control modes and primitive types draw, each case over an olive target.
TEST_F(Passes, OrdinaryAndSkippedDraws) {
    struct Case {
        u32 mode;
        u32 primitive_type;
        bool drawn;
    };
    const Case cases[] = {
        {Normal, 4, true}, {4, 4, true},  {6, 4, true}, {7, 4, true},
        {5, 4, false},     {Normal, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", type " << c.primitive_type);
        SetMode(Normal);
        Regs()[R::VgtPrimitiveType] = 4;
        SetVertices(Rect(0, 0, Width, Height, Olive));
        Draw(6);
        SetMode(c.mode);
        Regs()[R::VgtPrimitiveType] = c.primitive_type;
        SetVertices(Rect(8, 8, 24, 24, Red));
        Draw(6);
        Picture expected{Width, Height, Olive};
        if (c.drawn) {
            expected.Fill(8, 8, 24, 24, Red);
        }
        EXPECT_TRUE(SamePixels(Frame(), expected));
    }
}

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

// A 4x EQAA target of 2 fragments (PA_SC_AA_CONFIG 4 samples, CB_COLOR0_ATTRIB 2 fragments) is
// rasterized with 4 samples: resolved, the slanted edge of a white triangle over black shows
// coverage in quarters, not only halves or whole pixels.
TEST_F(Passes, EqaaTargetIsRasterizedWithItsCoverageSamples) {
    constexpr u32 Black = Rgba(0, 0, 0, 255);
    constexpr u32 White = Rgba(255, 255, 255, 255);
    const VAddr eqaa = base + SecondTargetOffset;
    std::memset(reinterpret_cast<void*>(eqaa), 0, Width * Height * 4 * 2);
    SetColorBuffer(0, eqaa, Width, Height, LinearAligned);
    Regs().color_buffers[0].attrib |= 2u << 12 | 1u << 15; // 4 samples, 2 fragments
    Regs()[R::PaScAaConfig] = 2;
    SetVertices(Rect(0, 0, Width, Height, Black));
    Draw(6);
    const std::vector<Vertex> triangle{
        {{-1.0f, -1.0f, 0.5f, 1.0f}, Param(White)},
        {{1.0f, -1.0f, 0.5f, 1.0f}, Param(White)},
        {{-1.0f, 1.0f, 0.5f, 1.0f}, Param(White)},
    };
    SetVertices(triangle);
    Draw(3);
    Regs()[R::PaScAaConfig] = 0;

    SetColorBuffer(1, target, Width, Height, LinearAligned);
    SetMode(Resolve);
    Draw(3);
    const std::vector<u8> frame = DownloadedImage(target, Width * Height * 4);
    std::array<u32, 5> quarters{};
    for (u32 i = 0; i < Width * Height; ++i) {
        const u32 red = frame[4 * i];
        const u32 quarter = (red * 4 + 127) / 255;
        EXPECT_LE(std::abs(static_cast<int>(red) - static_cast<int>(quarter * 255 / 4)), 2)
            << "pixel " << i % Width << ", " << i / Width << ": " << red;
        ++quarters[quarter];
    }
    EXPECT_GT(quarters[1] + quarters[3], 0u) << "halves " << quarters[2];
    EXPECT_GT(quarters[0], 0u);
    EXPECT_GT(quarters[4], 0u);
}

// On a 4x target PA_SC_AA_MASK limits a draw to the samples it names, and with alpha to coverage
// (DB_ALPHA_TO_MASK) an alpha of 0 covers none: the resolve averages what each left.
TEST_F(Passes, SampleMaskAndAlphaToCoverageOnAFourSampleTarget) {
    constexpr u32 DbAlphaToMask = 0xA2DC;
    constexpr u32 PaScAaMask = 0xA30E;
    constexpr u32 Clear = Rgba(0, 0, 0, 0);
    constexpr u32 Paint = Rgba(200, 100, 40, 80);
    constexpr u32 Clear0 = Rgba(200, 100, 40, 0);
    struct Case {
        const char* name;
        u32 mask;
        u32 alpha_to_mask;
        u32 colour;
        u32 resolved;
    };
    const Case cases[] = {
        {"all samples", 0xFFFF, 0, Paint, Paint},
        {"two of four samples", 0x3, 0, Paint, Rgba(100, 50, 20, 40)},
        {"no sample", 0, 0, Paint, Clear},
        {"alpha 0 without alpha to coverage", 0xFFFF, 0, Clear0, Clear0},
        {"alpha 0 with alpha to coverage", 0xFFFF, 1, Clear0, Clear},
        {"alpha 1 with alpha to coverage", 0xFFFF, 1, Paint | 0xFF000000u, Paint | 0xFF000000u},
    };
    const VAddr msaa = base + SecondTargetOffset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDrawState(target, Width, Height);
        std::memset(reinterpret_cast<void*>(msaa), 0, Width * Height * 4 * 4);
        SetColorBuffer(0, msaa, Width, Height, LinearAligned);
        Regs().color_buffers[0].attrib |= 2u << 12 | 2u << 15; // 4 samples, 4 fragments
        SetVertices(Rect(0, 0, Width, Height, Clear));
        Draw(6);

        Regs()[PaScAaMask] = c.mask | c.mask << 16;
        Regs()[PaScAaMask + 1] = c.mask | c.mask << 16;
        Regs()[DbAlphaToMask] = c.alpha_to_mask;
        SetVertices(Rect(0, 0, Width, Height, c.colour));
        Draw(6);
        Regs()[PaScAaMask] = ~0u;
        Regs()[PaScAaMask + 1] = ~0u;
        Regs()[DbAlphaToMask] = 0;

        SetColorBuffer(1, target, Width, Height, LinearAligned);
        SetMode(Resolve);
        Draw(3);
        EXPECT_TRUE(SamePixels(DownloadedImage(target, Width * Height * 4),
                               Picture{Width, Height, c.resolved}));
    }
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
    SetDepthBuffer(read, write, Width, Height);
    Regs()[R::DbRenderOverride] = 1u << 27 | 1u << 29; // force depth dirty and valid
    SetMode(0);
    Draw(3);
    EXPECT_EQ(DownloadedImage(write, Bytes), Guest(read, Bytes));
}

} // namespace
} // namespace DrawTest

namespace DrawTest {
namespace {

// An ordinary draw into a target whose CMask says "cleared" loads the clear colour first; the
// mark is consumed. That first begin is not memoised; the second is, and the third reuses it.
TEST_F(Passes, CMaskClearIsTakenByTheFirstDrawOnly) {
    const u32 colours[] = {Red, Olive, Rgba(10, 20, 30, 40)};
    const u32 rects[][4] = {{4, 4, 20, 12}, {30, 16, 60, 28}, {40, 2, 50, 10}};
    std::vector<Vertex> vertices;
    Picture expected{Width, Height, Teal};
    for (u32 i = 0; i < 3; ++i) {
        const std::vector<Vertex> rect =
            Rect(rects[i][0], rects[i][1], rects[i][2], rects[i][3], colours[i]);
        vertices.insert(vertices.end(), rect.begin(), rect.end());
        expected.Fill(rects[i][0], rects[i][1], rects[i][2], rects[i][3], colours[i]);
    }
    SetVertices(vertices);
    SetFastClear(Teal);
    const Vulkan::RenderTargetState& state = rasterizer->GetRenderTargets();
    const u64 hits = state.memo_hits;
    const u64 misses = state.memo_misses;
    const u64 expected_hits[] = {0, 0, 1};
    const u64 expected_misses[] = {1, 2, 2};
    for (u32 i = 0; i < 3; ++i) {
        Regs()[VgtIndxOffset] = i * 6; // the next rectangle, same targets
        Draw(6);
        Inspect([&] {
            EXPECT_EQ(state.memo_hits - hits, expected_hits[i]) << i;
            EXPECT_EQ(state.memo_misses - misses, expected_misses[i]) << i;
        });
    }
    EXPECT_TRUE(SamePixels(Frame(), expected));
}

} // namespace
} // namespace DrawTest
