#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "draw_fixture.h"
#include "video_core/texture_cache/image.h"

namespace DrawTest {
namespace {

constexpr u32 TextureSize = 16; // 16 x 16 RGBA8 texels: 1 KiB at the start of a page

// ps_texture samples a texture onto the 16 x 16 pixels at (8, 8): pixel (8 + i, 8 + j) is
// texel (i, j).
class Textures : public TargetFixture {
protected:
    void SetUp() override {
        TargetFixture::SetUp();
        texture = base + TextureOffset;
        const std::vector<u8> texels = texture_picture.Bytes();
        std::memcpy(reinterpret_cast<void*>(texture), texels.data(), texels.size());
        const std::array<u32, 8> tsharp = Tsharp(texture, TextureSize, TextureSize);
        std::array<u32, 12> user_data{}; // T#, then an S# of point sampling
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
        SetPixelProgram(ps_texture, user_data);
        SetVertices(TexturedQuad(8, 8, 8 + TextureSize, 8 + TextureSize, Width, Height));
    }

    // The frame the next draw must give.
    Picture Expected() const {
        Picture expected = want;
        for (u32 j = 0; j < TextureSize; ++j) {
            for (u32 i = 0; i < TextureSize; ++i) {
                expected.Fill(8 + i, 8 + j, 9 + i, 9 + j, texture_picture.At(i, j));
            }
        }
        return expected;
    }
    // A guest thread's store of one texel.
    void Store(u32 i, u32 j, u32 texel) {
        *reinterpret_cast<volatile u32*>(texture + (j * TextureSize + i) * 4) = texel;
        texture_picture.Fill(i, j, i + 1, j + 1, texel);
    }
    u32 ImageFlags() {
        VideoCore::ImageId id{};
        Inspect(
            [&] { id = textures->FindImageFromRange(texture, TextureSize * TextureSize * 4); });
        return id ? textures->GetImage(id).flags : 0;
    }

    VAddr texture = 0;
    Picture texture_picture = Picture::Pattern(TextureSize, TextureSize);
};

TEST_F(Textures, QuadSamplesTheTexelsAndSeesTheCpuStoresToThem) {
    Draw(6);
    EXPECT_TRUE(SamePixels(Frame(), Expected()));

    // The store faults on the watched page; the next draw uploads the texture again.
    Store(3, 2, Rgba(1, 2, 3, 4));
    EXPECT_NE(ImageFlags() & VideoCore::CpuDirty, 0u);
    Draw(6);
    EXPECT_TRUE(SamePixels(Frame(), Expected()));

    // A store beside the texture on its page leaves it maybe dirty and unwatched; a texel past
    // the first 8 x 8 then changes without a fault, and the content check must see it.
    *reinterpret_cast<volatile u32*>(texture + 0x800) = 0x12345678;
    EXPECT_NE(ImageFlags() & VideoCore::MaybeCpuDirty, 0u);
    Store(12, 13, Rgba(200, 100, 50, 25));
    Draw(6);
    EXPECT_TRUE(SamePixels(Frame(), Expected()));
}

} // namespace
} // namespace DrawTest

namespace DrawTest {
namespace {

constexpr u32 Snorm = 1;

// The byte b of an 8-bit unorm target read as snorm and written to an 8-bit unorm target.
u32 SnormToUnorm(u32 texel) {
    u32 out = 0;
    for (u32 c = 0; c < 4; ++c) {
        const s32 b = static_cast<s8>(texel >> (8 * c) & 0xFF);
        const f32 value = std::max(static_cast<f32>(b) / 127.0f, 0.0f);
        out |= static_cast<u32>(std::lround(value * 255.0f)) << (8 * c);
    }
    return out;
}

// A target rendered as 8_8_8_8 unorm is sampled, before any download, as 8_8_8_8 snorm by a draw
// into a second target.
TEST_F(Textures, TargetSampledThroughAnotherFormat) {
    SetPixelProgram(ps_colour, {});
    SetVertices(Rect(0, 0, 16, 16, Rgba(0, 127, 64, 255)));
    Draw(6);
    want.Fill(0, 0, 16, 16, Rgba(0, 127, 64, 255));

    const VAddr second = base + SecondTargetOffset;
    std::memset(reinterpret_cast<void*>(second), 0, Width * Height * 4);
    SetColorBuffer(0, second, Width, Height, LinearAligned);
    std::array<u32, 12> user_data{};
    const std::array<u32, 8> tsharp = Tsharp(target, Width, Height, Format8888, Snorm);
    std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
    SetPixelProgram(ps_texture, user_data);
    SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));
    Draw(6);

    Picture expected{Width, Height};
    for (u32 i = 0; i < expected.texels.size(); ++i) {
        expected.texels[i] = SnormToUnorm(want.texels[i]);
    }
    EXPECT_TRUE(SamePixels(Downloaded(second, Width * Height * 4), expected));
}

} // namespace
} // namespace DrawTest

namespace DrawTest {
namespace {

// A draw that samples its own colour target: the right half is drawn from the left half, which
// holds the pattern and an earlier draw's rectangle not yet downloaded.
TEST_F(Textures, TargetSampledByItsOwnDraw) {
    SetPixelProgram(ps_colour, {});
    SetVertices(Rect(4, 4, 20, 12, Red));
    Draw(6);
    want.Fill(4, 4, 20, 12, Red);

    std::array<u32, 12> user_data{};
    const std::array<u32, 8> tsharp = Tsharp(target, Width, Height);
    std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
    SetPixelProgram(ps_texture, user_data);
    std::vector<Vertex> quad = TexturedQuad(Width / 2, 0, Width, Height, Width, Height);
    for (Vertex& vertex : quad) {
        vertex.param[0] *= 0.5f; // the left half
    }
    SetVertices(quad);
    Draw(6);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width / 2; ++x) {
            want.Fill(Width / 2 + x, y, Width / 2 + x + 1, y + 1, want.At(x, y));
        }
    }
    EXPECT_TRUE(SamePixels(Frame(), want));
}

} // namespace
} // namespace DrawTest
