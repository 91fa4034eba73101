#include <cstring>
#include <vector>

#include "draw_fixture.h"

namespace DrawTest {
namespace {

constexpr u32 Width = 64;
constexpr u32 Height = 32;
constexpr u32 Red = Rgba(255, 0, 0, 255);
constexpr u32 Teal = Rgba(0, 128, 128, 255);

class Draws : public DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        target = base + TargetOffset;
        const std::vector<u8> pattern = Picture::Pattern(Width, Height).Bytes();
        std::memcpy(reinterpret_cast<void*>(target), pattern.data(), pattern.size());
        SetDrawState(target, Width, Height);
    }

    std::vector<u8> Frame() {
        return Downloaded(target, Width * Height * 4);
    }

    VAddr target = 0;
};

TEST_F(Draws, RectangleIntoALinearTarget) {
    const std::vector<Vertex> quad = Quad(8, 4, 40, 20, Width, Height, Red);
    SetVertices(quad);
    Draw(6);
    Picture want = Picture::Pattern(Width, Height);
    want.Fill(8, 4, 40, 20, Red);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

} // namespace
} // namespace DrawTest
