#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "draw_programs.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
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
        SceneRegisters();
    }
    void SceneRegisters() {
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
    // ps_texture samples the whole scene colour target onto the small target.
    void SampleScene() {
        SetDrawState(target, Width, Height);
        std::array<u32, 12> user_data{}; // T#, then an S# of point sampling
        const std::array<u32, 8> tsharp = Tsharp(color, SceneWidth, SceneHeight);
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
        SetPixelProgram(ps_texture, user_data);
        SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));
        Draw(6);
    }
    // What SampleScene draws of a scene whose [0, width) x [0, height) is texel, with an inner
    // [0, width / 2) x [0, height / 2) of inner when that is not 0.
    static Picture Sampled(u32 background, u32 width, u32 height, u32 texel, u32 inner = 0) {
        Picture picture{Width, Height, background};
        picture.Fill(0, 0, width * Width / SceneWidth, height * Height / SceneHeight, texel);
        if (inner != 0) {
            picture.Fill(0, 0, width * Width / SceneWidth / 2, height * Height / SceneHeight / 2,
                         inner);
        }
        return picture;
    }
    // Texture-set counters and the bindings that sampled a proxy, once the draws are recorded.
    enum SetStat : u32 { Hits, Misses, OtherKey, Generation, ImageCheck, Other };
    u64 SetStat(SetStat stat) {
        u64 value = 0;
        Inspect([&] { value = rasterizer->texture_set_stats[stat]; });
        return value;
    }
    u64 ProxySamples() {
        u64 value = 0;
        Inspect([&] { value = rasterizer->scene_proxy_samples; });
        return value;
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
    SampleScene();
    EXPECT_TRUE(ColorEntry()->dirty);
    EXPECT_TRUE(SamePixels(Frame(), Sampled(Blue, 960, 540, Red)));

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

// A texture set that sampled the target's proxy is re-issued with the proxy made ready again
// (the scene pass between left it an attachment); a size change makes the next binding miss
// and look the target up, and the set is made again around the new proxy.
TEST_F(ScenePass, TextureSetReissuesTheProxyUntilTheSizeChanges) {
    SetScenePass(Blue);
    DrawScene(960, 540, Red);
    SampleScene(); // records the set
    SceneRegisters();
    DrawScene(480, 270, Teal);
    EXPECT_EQ(ColorEntry()->layout, vk::ImageLayout::eColorAttachmentOptimal);
    u64 hits = SetStat(Hits);
    u64 samples = ProxySamples();
    SampleScene();
    EXPECT_EQ(SetStat(Hits), hits + 1);
    EXPECT_EQ(ProxySamples(), samples + 1);
    EXPECT_EQ(ColorEntry()->layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_TRUE(SamePixels(Frame(), Sampled(Blue, 960, 540, Red, Teal)));

    Inspect([&] {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Targets().SetSize({1600, 900}));
        testing::internal::GetCapturedStdout();
    });
    // Only the scene generation moved: the miss counts as another difference.
    const u64 misses = SetStat(Misses);
    const u64 generations = SetStat(Generation);
    const u64 others = SetStat(Other);
    hits = SetStat(Hits);
    samples = ProxySamples();
    SampleScene();
    EXPECT_EQ(SetStat(Misses), misses + 1);
    EXPECT_EQ(SetStat(Other), others + 1);
    EXPECT_EQ(SetStat(Generation), generations);
    EXPECT_EQ(SetStat(Hits), hits);
    EXPECT_EQ(ProxySamples(), samples); // the resolved guest image
    EXPECT_TRUE(SamePixels(Frame(), Sampled(Blue, 960, 540, Red, Teal)));

    SceneRegisters();
    DrawScene(240, 135, Green);
    const u64 checks = SetStat(ImageCheck);
    SampleScene(); // the native record is refused: the image has a proxy again
    SampleScene();
    EXPECT_EQ(SetStat(ImageCheck), checks + 1);
    EXPECT_EQ(SetStat(Hits), hits + 1);
    EXPECT_EQ(ProxySamples(), samples + 2);
    EXPECT_EQ(ColorEntry()->image.create_info.extent, (vk::Extent3D{1600, 900, 1}));
    Picture sampled = Sampled(Blue, 960, 540, Red, Teal);
    sampled.Fill(0, 0, 8, 4, Green);
    EXPECT_TRUE(SamePixels(Frame(), sampled));
}

// A set recorded while the target had no proxy samples the guest image; once a scene pass gives
// the target a proxy, that record is refused and the binding samples the proxy instead.
TEST_F(ScenePass, NativeRecordIsRefusedOnceTheTargetHasAProxy) {
    SetScenePass(Blue);
    // One colour output: no scene pass, but the colour and depth images are made.
    SetPixelProgram(ps_colour, {});
    Regs()[0xA1C5] = 9;
    Regs()[0xA08F] = 0xF;
    DrawScene(960, 540, Red);
    SampleScene();
    const u64 hits = SetStat(Hits);
    SampleScene();
    EXPECT_EQ(SetStat(Hits), hits + 1);
    EXPECT_EQ(ColorEntry(), nullptr);
    EXPECT_TRUE(SamePixels(Frame(), Sampled(Blue, 960, 540, Red)));

    SceneRegisters();
    DrawScene(480, 270, Teal);
    const u64 checks = SetStat(ImageCheck);
    const u64 samples = ProxySamples();
    SampleScene();
    EXPECT_EQ(SetStat(ImageCheck), checks + 1);
    EXPECT_EQ(ProxySamples(), samples + 1);
    EXPECT_TRUE(SamePixels(Frame(), Sampled(Blue, 960, 540, Red, Teal)));
}

// VELMORA_SCENE_DEBUG names a marker file (its own ctest entry; the variable is read once per
// process). A display draw that finds the file removes it and turns the scene trace on until
// the next display draw: meanwhile a native read of an image with a proxy prints its line, and
// a read that could take the proxy prints none.
TEST_F(ScenePass, NativeReadOfAProxiedImageIsTracedForTheFrameTheMarkerStarts) {
    const char* marker = std::getenv("VELMORA_SCENE_DEBUG");
    if (marker == nullptr) {
        GTEST_SKIP() << "runs with VELMORA_SCENE_DEBUG set";
    }
    std::filesystem::remove(marker);
    const VAddr display = base + 0x600000;
    Vulkan::FrameCapture::AddDisplayBuffer(display);
    const VAddr store =
        Place(::FindFixture(k_draw_programs, "ps_store_colour"), 0x64726177C5000002ull);
    SetScenePass(Blue);
    DrawScene(960, 540, Red);

    const auto display_draw = [&] {
        SetDrawState(display, Width, Height);
        SetVertices(Quad(0, 0, Width, Height, Width, Height, Teal));
        Draw(6);
    };
    const auto traced = [&](bool native) {
        testing::internal::CaptureStdout();
        if (native) {
            SetDrawState(target, Width, Height);
            SetPixelProgram(store, Tsharp(color, SceneWidth, SceneHeight));
            SetVertices(Quad(0, 0, 16, 16, Width, Height, Teal));
            Draw(6);
        } else {
            SampleScene();
        }
        Inspect([] {});
        const std::string out = testing::internal::GetCapturedStdout();
        return out.find("Scene native read:") == std::string::npos
                   ? std::string{}
                   : out.substr(out.find("Scene native read:"));
    };
    display_draw();
    EXPECT_EQ(traced(true), "");

    std::fclose(std::fopen(marker, "w"));
    display_draw();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(traced(true), "Scene native read: gfx 64726177c5000002 R8G8B8A8Unorm 1920x1080 "
                            "needs_native 1 written 1 bindings 1 mip_fallback 0\n");
    // The display draw gave the scene the upscaler's size, where no binding is a candidate.
    Inspect([&] {
        testing::internal::CaptureStdout();
        Targets().SetSize({1280, 720});
        testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(traced(false), "");

    display_draw();
    EXPECT_EQ(traced(true), "");
}

} // namespace
} // namespace DrawTest
