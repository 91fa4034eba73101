#include <array>
#include <cstring>
#include <vector>

#include "draw_fixture.h"
#include "draw_programs.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"

namespace DrawTest {
namespace {

using R = AmdGpu::Regs;

constexpr u32 SceneWidth = 1920;
constexpr u32 SceneHeight = 1080;
constexpr u64 SceneBytes = u64{SceneWidth} * SceneHeight * 4;
constexpr u32 Blue = Rgba(0, 0, 255, 255);
constexpr u32 Green = Rgba(0, 255, 0, 255);

// A 1920 x 1080 scene pass (five colour outputs and a depth target) into a linear colour buffer
// at base + 10 MiB and a float depth buffer at base + 18 MiB, while the scene renders at
// 1280 x 720.
class ScenePass : public TargetFixture {
protected:
    void SetUp() override {
        TargetFixture::SetUp();
        color = base + (u64{10} << 20);
        depth = base + (u64{18} << 20);
        scene_program = Place(::FindFixture(k_draw_programs, "ps_scene_targets"),
                              0x64726177C5000010ull);
        Inspect([&] { EXPECT_TRUE(Targets().SetSize({1280, 720})); });
    }

    Vulkan::SceneTargets& Targets() {
        return *rasterizer->GetSceneTargets();
    }
    // Sets the scene pass's registers; the colour buffer holds background.
    void SetScenePass(u32 background) {
        const std::vector<u8> bytes = Picture{SceneWidth, SceneHeight, background}.Bytes();
        std::memcpy(reinterpret_cast<void*>(color), bytes.data(), bytes.size());
        const std::vector<f32> far(SceneBytes / 4, 1.0f);
        std::memcpy(reinterpret_cast<void*>(depth), far.data(), SceneBytes);
        SetDrawState(color, SceneWidth, SceneHeight);
        SetPixelProgram(scene_program, {});
        Regs()[0xA1C5] = 0x99999;  // SPI_SHADER_COL_FORMAT: 32_ABGR to targets 0 to 4
        Regs()[0xA08F] = 0xFFFFF;  // CB_SHADER_MASK
        SetDepthBuffer(depth, depth, SceneWidth, SceneHeight);
        Regs()[R::DbDepthControl] = 1u << 1 | 1u << 2 | 7u << 4; // test and write, always
    }
    // Draws the scene pass with a quad of texel over [0, width) x [0, height).
    void DrawScene(u32 width, u32 height, u32 texel) {
        SetVertices(Quad(0, 0, width, height, SceneWidth, SceneHeight, texel));
        Draw(6);
    }
    // The colour target's proxy entry of level 0, or null.
    const Vulkan::SceneTargets::Entry* ColorEntry() {
        const Vulkan::SceneTargets::Entry* entry = nullptr;
        Inspect([&] {
            const VideoCore::ImageId id = textures->FindImageFromRange(color, SceneBytes);
            ASSERT_TRUE(id);
            entry = Targets().Find(textures->GetImage(id), 0);
        });
        return entry;
    }
    static Picture Scene(u32 background, u32 width, u32 height, u32 texel) {
        Picture picture{SceneWidth, SceneHeight, background};
        picture.Fill(0, 0, width, height, texel);
        return picture;
    }

    VAddr color = 0;
    VAddr depth = 0;
    VAddr scene_program = 0;
};

// The pass lands in the render-size proxies; a texture read of the target while its proxy is
// current samples the proxy; a download resolves it first, and guest memory holds the drawing
// scaled back by nearest texels (the quad's edges at 960 and 540 land on proxy texel edges).
TEST_F(ScenePass, RendersIntoProxiesThatTheDownloadResolves) {
    SetScenePass(Blue);
    DrawScene(960, 540, Red);
    const Vulkan::SceneTargets::Entry* entry = ColorEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image.create_info.extent, (vk::Extent3D{1280, 720, 1}));
    EXPECT_TRUE(entry->current);
    EXPECT_TRUE(entry->dirty);

    // Sampled into the small target: the proxy is read, nothing is resolved.
    SetDrawState(target, Width, Height);
    std::array<u32, 12> user_data{}; // T#, then an S# of point sampling
    const std::array<u32, 8> tsharp = Tsharp(color, SceneWidth, SceneHeight);
    std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
    SetPixelProgram(ps_texture, user_data);
    SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));
    Draw(6);
    EXPECT_TRUE(ColorEntry()->dirty);
    Picture sampled{Width, Height, Blue};
    sampled.Fill(0, 0, Width / 2, Height / 2, Red);
    EXPECT_TRUE(SamePixels(Frame(), sampled));

    EXPECT_TRUE(SamePixels(Downloaded(color, SceneBytes), Scene(Blue, 960, 540, Red)));
    EXPECT_FALSE(ColorEntry()->dirty);
    EXPECT_TRUE(ColorEntry()->current);
}

// A CPU store into the guest image makes the next scene pass fill its proxy again; a size change
// resolves, drops every proxy and starts a new generation.
TEST_F(ScenePass, CpuStoreRefillsAndSizeChangeDropsTheProxies) {
    SetScenePass(Blue);
    DrawScene(960, 540, Red);
    ASSERT_TRUE(SamePixels(Downloaded(color, SceneBytes), Scene(Blue, 960, 540, Red)));

    const std::vector<u8> green = Picture{SceneWidth, SceneHeight, Green}.Bytes();
    std::memcpy(reinterpret_cast<void*>(color), green.data(), green.size());
    DrawScene(480, 270, Teal);
    EXPECT_TRUE(SamePixels(Downloaded(color, SceneBytes), Scene(Green, 480, 270, Teal)));

    DrawScene(960, 540, Red);
    Inspect([&] {
        const u64 generation = Targets().Generation();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Targets().SetSize({1600, 900}));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Targets().EntryCount(), 0u);
        EXPECT_EQ(Targets().Generation(), generation + 1);
    });
    Picture resolved = Scene(Green, 960, 540, Red);
    EXPECT_TRUE(SamePixels(Downloaded(color, SceneBytes), resolved));
}

} // namespace
} // namespace DrawTest
