#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "draw_fixture.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"

namespace DrawTest {
namespace {

constexpr u32 TextureSize = 16;

enum SetStat : u32 { Hits, Misses, OtherKey, Generation, ImageCheck, Other };

// Draws from command buffers with draw preparation workers (the first parameter) and the
// texture-bind helper on or off (the second).
class PreparedDraws : public TargetFixture,
                      public testing::WithParamInterface<std::tuple<u32, bool>> {
protected:
    void SetUp() override {
        const auto [workers, helper] = GetParam();
        SetUpPrepared(workers, helper);
        texture = base + TextureOffset;
        const std::vector<u8> texels = texture_picture.Bytes();
        std::memcpy(reinterpret_cast<void*>(texture), texels.data(), texels.size());
    }

    // ps_texture samples texels onto the 16 x 16 pixels at (x, y).
    void SampleTexture(VAddr address, u32 width, u32 height, u32 x, u32 y) {
        std::array<u32, 12> user_data{}; // T#, then an S# of point sampling
        const std::array<u32, 8> tsharp = Tsharp(address, width, height);
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
        SetPixelProgram(ps_texture, user_data);
        std::vector<Vertex> quad = TexturedQuad(x, y, x + TextureSize, y + TextureSize, Width,
                                                Height);
        for (Vertex& vertex : quad) {
            vertex.param[0] *= static_cast<f32>(TextureSize) / static_cast<f32>(width);
            vertex.param[1] *= static_cast<f32>(TextureSize) / static_cast<f32>(height);
        }
        SetVertices(quad);
    }
    void WantTexture(u32 x, u32 y) {
        for (u32 j = 0; j < TextureSize; ++j) {
            for (u32 i = 0; i < TextureSize; ++i) {
                want.Fill(x + i, y + j, x + i + 1, y + j + 1, texture_picture.At(i, j));
            }
        }
    }
    // A guest thread's store of one texel.
    void Store(u32 i, u32 j, u32 texel) {
        *reinterpret_cast<volatile u32*>(texture + (j * TextureSize + i) * 4) = texel;
        texture_picture.Fill(i, j, i + 1, j + 1, texel);
    }
    u64 SetStat(SetStat stat) const {
        return rasterizer->texture_set_stats[stat];
    }
    bool Preparing() const {
        return std::get<0>(GetParam()) != 0;
    }
    bool Helper() const {
        return std::get<1>(GetParam());
    }

    VAddr texture = 0;
    Picture texture_picture = Picture::Pattern(TextureSize, TextureSize);
};

// Every variant gives the serial path's pixels. A repeated textured draw re-issues its stage's
// texture set without a lookup, until a CPU store makes the texture stale.
TEST_P(PreparedDraws, GiveTheSerialPixelsAndRepeatedDrawsHitTheirTextureSet) {
    ASSERT_EQ(rasterizer->HasDrawPreparation(), Preparing());
    SetPixelProgram(ps_colour, {});
    SetVertices(Rect(40, 2, 60, 30, Teal));
    Submit(6); // draw preparation takes its registers from here on
    want.Fill(40, 2, 60, 30, Teal);

    SampleTexture(texture, TextureSize, TextureSize, 8, 8);
    Submit(6); // a new program: its draw cannot be prepared yet
    // The draw above recorded the stage's texture set; these re-issue it, unless the helper
    // binds their textures from the request memo.
    const u64 hits = SetStat(Hits);
    const u64 generation = rasterizer->GetBindingState().texture_bind_generation;
    Submit(6, 3);
    WantTexture(8, 8);
    EXPECT_TRUE(SamePixels(Frame(), want));
    if (!Helper()) {
        EXPECT_EQ(SetStat(Hits), hits + 3);
        // Nothing was looked up or viewed for them: only the vertex stage of each draw, which
        // has no textures, took the lookup path.
        EXPECT_EQ(rasterizer->GetBindingState().texture_bind_generation, generation + 3);
    }

    // The store makes the texture stale: the set's image check fails and the texture is
    // uploaded again.
    Store(3, 2, Rgba(1, 2, 3, 4));
    const u64 image_checks = SetStat(ImageCheck);
    Submit(6);
    WantTexture(8, 8);
    EXPECT_TRUE(SamePixels(Frame(), want));
    EXPECT_EQ(SetStat(ImageCheck), image_checks + (Preparing() || !Helper() ? 1 : 0));

    // A draw sampling its own target never records a set: the target's layout is not the one
    // a set would give it.
    SampleTexture(target, Width, Height, 40, 8);
    const Picture before = want;
    Submit(6, 2);
    for (u32 j = 0; j < TextureSize; ++j) {
        for (u32 i = 0; i < TextureSize; ++i) {
            // The sampled corner lies outside what the draws write.
            want.Fill(40 + i, 8 + j, 41 + i, 9 + j, before.At(i, j));
        }
    }
    const u64 target_hits = SetStat(Hits);
    Submit(6);
    EXPECT_TRUE(SamePixels(Frame(), want));
    EXPECT_EQ(SetStat(Hits), target_hits);
    if (Preparing()) {
        EXPECT_GT(rasterizer->GetDrawPreparation()->Used(), 4u);
    }
}

// The command processor runs a submission while the workers still walk it: its first draw
// brings in a new program as the workers look for it, and whichever slots are ready by their
// draws, the pixels are the serial ones.
TEST_P(PreparedDraws, DrawsRacingTheirPreparationGiveTheSerialPixels) {
    SetPixelProgram(ps_colour, {});
    SetVertices(Rect(40, 2, 60, 30, Teal));
    Submit(6);
    want.Fill(40, 2, 60, 30, Teal);
    SampleTexture(texture, TextureSize, TextureSize, 8, 8);
    for (u32 round = 0; round < 3; ++round) {
        Submit(6, 24, true);
    }
    WantTexture(8, 8);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

INSTANTIATE_TEST_SUITE_P(Variants, PreparedDraws,
                         testing::Combine(testing::Values(0u, 2u), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<u32, bool>>& info) {
                             return "Workers" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Helper" : "Serial");
                         });

} // namespace
} // namespace DrawTest
