#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "draw_fixture.h"

namespace DrawTest {
namespace {

using R = AmdGpu::Regs;

constexpr u32 Width = 64;
constexpr u32 Height = 32;
constexpr u32 Red = Rgba(255, 0, 0, 255);
constexpr u32 Teal = Rgba(0, 128, 128, 255);
constexpr u32 Olive = Rgba(128, 128, 0, 51);

constexpr u32 PaScWindowOffset = 0xA080;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScGenericScissorTl = 0xA090;

u32 Corner(u32 x, u32 y) {
    return x | y << 16;
}

// Draws into a 64 x 32 linear target holding a pattern; the CPU picture starts as the same.
class Draws : public DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        target = base + TargetOffset;
        SetDrawState(target, Width, Height);
        const std::vector<u8> pattern = want.Bytes();
        std::memcpy(reinterpret_cast<void*>(target), pattern.data(), pattern.size());
    }

    std::vector<u8> Frame() {
        return Downloaded(target, Width * Height * 4);
    }
    std::vector<Vertex> Rect(u32 x0, u32 y0, u32 x1, u32 y1, u32 texel) {
        return Quad(x0, y0, x1, y1, Width, Height, texel);
    }

    VAddr target = 0;
    Picture want = Picture::Pattern(Width, Height);
};

TEST_F(Draws, RectangleIntoALinearTarget) {
    SetVertices(Rect(8, 4, 40, 20, Red));
    Draw(6);
    want.Fill(8, 4, 40, 20, Red);
    EXPECT_TRUE(SamePixels(Frame(), want));

    // A second draw lands on the first one's result.
    SetVertices(Rect(32, 16, 64, 32, Teal));
    Draw(6);
    want.Fill(32, 16, 64, 32, Teal);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

TEST_F(Draws, RectangleIntoATiledTarget) {
    SetDrawState(target, Width, Height, Thin1D);
    const std::vector<u8> pattern = Tiled(want);
    std::memcpy(reinterpret_cast<void*>(target), pattern.data(), pattern.size());
    SetVertices(Rect(5, 3, 61, 30, Olive));
    Draw(6);
    want.Fill(5, 3, 61, 30, Olive);
    const std::vector<u8> surface = DownloadedImage(target, pattern.size());
    EXPECT_TRUE(SamePixels(Untiled(surface, Width, Height).Bytes(), want));
}

// A rectangle over the whole target, cut by the scissors or placed by the viewport.
TEST_F(Draws, ScissorsViewportAndWindowOffsetPlaceThePixels) {
    struct Case {
        const char* name;
        std::function<void(AmdGpu::Regs&)> set;
        u32 x0, y0, x1, y1;
    };
    const Case cases[] = {
        {"generic scissor",
         [](AmdGpu::Regs& regs) {
             regs[PaScGenericScissorTl] = 0x80000000u | Corner(12, 6);
             regs[PaScGenericScissorTl + 1] = Corner(50, 27);
         },
         12, 6, 50, 27},
        {"window scissor",
         [](AmdGpu::Regs& regs) { regs[PaScWindowScissorTl + 1] = Corner(20, 9); }, 0, 0, 20,
         9},
        {"viewport",
         [this](AmdGpu::Regs&) { SetViewport(16, 8, 32, 16); }, 16, 8, 48, 24},
        {"window offset moves the window scissor",
         [](AmdGpu::Regs& regs) {
             regs[PaScWindowOffset] = Corner(8, 4);
             regs[PaScWindowScissorTl] = Corner(0, 0); // offset on
             regs[PaScWindowScissorTl + 1] = Corner(16, 8);
         },
         8, 4, 24, 12},
        {"window offset off",
         [](AmdGpu::Regs& regs) {
             regs[PaScWindowOffset] = Corner(8, 4);
             regs[PaScWindowScissorTl + 1] = Corner(16, 8);
         },
         0, 0, 16, 8},
    };
    SetVertices(Rect(0, 0, Width, Height, Red));
    u32 colour = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDrawState(target, Width, Height);
        c.set(Regs());
        // Each case draws in its own colour over the previous ones.
        const u32 texel = Rgba(255, colour += 40, 0, 255);
        SetVertices(Rect(0, 0, Width, Height, texel));
        Draw(6);
        want.Fill(c.x0, c.y0, c.x1, c.y1, texel);
        EXPECT_TRUE(SamePixels(Frame(), want));
    }
}

TEST_F(Draws, ZeroInstancesDrawOne) {
    Regs()[R::VgtNumInstances] = 0;
    SetVertices(Rect(4, 4, 12, 28, Teal));
    Draw(6);
    want.Fill(4, 4, 12, 28, Teal);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

// Indices 0-2 name a decoy rectangle's vertices; the draw starts at index 3.
TEST_F(Draws, IndexedDrawStartsAtItsIndexOffset) {
    std::vector<Vertex> vertices = Rect(10, 2, 30, 30, Red);
    const std::vector<Vertex> decoy = Rect(40, 0, 64, 32, Teal);
    vertices.insert(vertices.end(), decoy.begin(), decoy.end());
    const u16 narrow[] = {6, 7, 8, 0, 1, 2, 3, 4, 5};
    const u32 wide[] = {6, 7, 8, 0, 1, 2, 3, 4, 5};
    for (const bool is_wide : {false, true}) {
        SCOPED_TRACE(is_wide ? "32-bit indices" : "16-bit indices");
        SetVertices(Rect(0, 0, Width, Height, Olive)); // covers the previous case
        Draw(6);
        SetVertices(vertices);
        if (is_wide) {
            SetIndices(std::span<const u32>{wide});
        } else {
            SetIndices(std::span<const u16>{narrow});
        }
        Draw(6, true, 3);
        Picture expected{Width, Height, Olive};
        expected.Fill(10, 2, 30, 30, Red);
        EXPECT_TRUE(SamePixels(Frame(), expected));
    }
}

// Position and parameter from two V#s over the same interleaved vertices.
TEST_F(Draws, TwoInterleavedVertexStreams) {
    const std::vector<Vertex> vertices = Rect(3, 5, 47, 29, Olive);
    SetVertices(vertices);
    const VAddr at = base + VerticesOffset;
    const auto sharp = [&](VAddr address) {
        return std::array<u32, 4>{static_cast<u32>(address),
                                  static_cast<u32>(address >> 32 & 0xFFFF) | 32u << 16,
                                  static_cast<u32>(vertices.size()), 0xFAC | 7u << 12 | 14u << 15};
    };
    const std::array<u32, 4> position = sharp(at);
    const std::array<u32, 4> param = sharp(at + 16);
    const u32 user_data[12] = {static_cast<u32>(fetch_two_streams),
                               static_cast<u32>(fetch_two_streams >> 32),
                               0,
                               0,
                               position[0],
                               position[1],
                               position[2],
                               position[3],
                               param[0],
                               param[1],
                               param[2],
                               param[3]};
    SetVertexUserData(user_data);
    Draw(6);
    want.Fill(3, 5, 47, 29, Olive);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

} // namespace
} // namespace DrawTest
