#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "draw_programs.h"
#include "gcn_fixture.h"
#include "gpu/shim/base/settings.h"
#include "runtime/core/memory.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace DrawTest {
namespace {

constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 CbShaderMask = 0xA08F;
constexpr u32 SpiShaderColFormat = 0xA1C5;

// A posted callback: the recording thread waits in it for the gate its payload points to.
void WaitAtGate(AmdGpu::RasterizerInterface&, const u8* payload) {
    std::binary_semaphore* gate = nullptr;
    std::memcpy(&gate, payload, sizeof(gate));
    EXPECT_TRUE(gate->try_acquire_for(std::chrono::seconds{20})) << "the gate was not opened";
}

// Draws of a G-buffer pass: five colour targets and a depth target, a vertex program that binds
// a V# of constants.
class SceneConstants : public DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        vs = Place(::FindFixture(k_draw_programs, "vs_scene_constants"), 0x64726177C5000010ull);
        const VAddr ps_five =
            Place(::FindFixture(k_draw_programs, "ps_scene_targets"), 0x64726177C5000011ull);
        SetDrawState(base + TargetOffset, Width, Height);
        AmdGpu::Regs& regs = Regs();
        for (u32 i = 1; i < 5; ++i) {
            SetColorBuffer(i, base + TargetOffset + i * 0x10000, Width, Height, LinearAligned);
        }
        regs[SpiShaderColFormat] = 0x99999;
        regs[CbShaderMask] = 0xFFFFF;
        regs[CbTargetMask] = 0xFFFFF;
        SetPixelProgram(ps_five, {});
        SetDepthBuffer(base + SecondTargetOffset, base + SecondTargetOffset, Width, Height);
        regs[AmdGpu::Regs::DbDepthControl] = 1u << 1 | 1u << 2 | 7u << 4; // test and write, always
    }

    // A triangle whose vertex program binds 864 bytes at address. With the draw pipe,
    // before_recording runs once the draw is posted, while the recording thread is held in
    // front of it.
    std::string DrawWithConstants(VAddr address,
                                  const std::function<void()>& before_recording = {}) {
        const std::vector<Vertex> quad = Quad(0, 0, Width, Height, Width, Height, Red);
        const VAddr vertices = SetVertices(quad);
        std::array<u32, 12> user_data{static_cast<u32>(fetch),
                                      static_cast<u32>(fetch >> 32),
                                      0,
                                      0,
                                      static_cast<u32>(vertices),
                                      static_cast<u32>(vertices >> 32 & 0xFFFF) | 32u << 16,
                                      static_cast<u32>(quad.size()),
                                      0xFAC | 7u << 12 | 14u << 15};
        user_data[8] = static_cast<u32>(address);
        user_data[9] = static_cast<u32>(address >> 32 & 0xFFFF);
        user_data[10] = 864; // records of one byte
        user_data[11] = 0xFAC | 4u << 12 | 7u << 15;
        SetVertexUserData(user_data);
        testing::internal::CaptureStdout();
        Regs()[AmdGpu::Regs::VgtNumIndices] = 6;
        Entry([&] {
            std::binary_semaphore gate{0};
            std::binary_semaphore* pointer = &gate;
            const bool held = before_recording &&
                              rasterizer->RunInOrder(&WaitAtGate, &pointer, sizeof(pointer), 0);
            rasterizer->Draw(false, 0, nullptr);
            if (held) {
                before_recording();
                gate.release();
            }
            // The recording thread is past the gate before it goes out of scope.
            rasterizer->DrainDrawPipe(Vulkan::DrainRasterizer, __LINE__, "DrawWithConstants");
        });
        Inspect([] {});
        return testing::internal::GetCapturedStdout();
    }
};

// Recognised constants of a 1600 x 900 frame, or of another size.
std::array<f32, 216> SceneBlock(f32 width, f32 height) {
    std::array<f32, 216> block{};
    block[0] = 3000.0f;
    block[1] = 1.0f / 3000.0f;
    block[4] = width;
    block[5] = height;
    block[52] = 1.0f;
    block[57] = 1.0f;
    return block;
}

TEST_F(SceneConstants, GBufferPassReadsTheBlockThroughACopy) {
    const std::array<f32, 216> block = SceneBlock(1600.0f, 900.0f);
    const VAddr constants = base + TextureOffset;
    std::memcpy(reinterpret_cast<void*>(constants), block.data(), sizeof(block));

    // Over a page nothing maps: read as zeros, refused, and the draw goes on.
    EXPECT_EQ(DrawWithConstants(0xFF'0000'0000ull).find("Camera motion:"), std::string::npos);
    const std::string out = DrawWithConstants(constants);
    EXPECT_NE(out.find("Camera motion: scene render size 1600x900\n"), std::string::npos) << out;
}

// Four colour targets make no G-buffer pass: the same constants are not looked at.
TEST_F(SceneConstants, FourTargetsAreNoGBufferPass) {
    const std::array<f32, 216> block = SceneBlock(1600.0f, 900.0f);
    const VAddr constants = base + TextureOffset;
    std::memcpy(reinterpret_cast<void*>(constants), block.data(), sizeof(block));
    SetPixelProgram(Place(::FindFixture(k_draw_programs, "ps_four_targets"), 0x64726177C5000012ull),
                    {});
    EXPECT_EQ(DrawWithConstants(constants).find("Camera motion:"), std::string::npos);
}

// With the draw pipe, camera motion gets the copy of the constants that the pipe took when the
// draw was posted: a store made after that, while the recording thread is held before the draw,
// is not what it reads.
class PipedSceneConstants : public SceneConstants {
protected:
    PipedSceneConstants() {
        draw_pipe = true;
    }
};

TEST_F(PipedSceneConstants, GBufferPassReadsTheBlockFromTheRing) {
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    const VAddr constants = base + TextureOffset;
    const std::array<f32, 216> posted = SceneBlock(1600.0f, 900.0f);
    const std::array<f32, 216> later = SceneBlock(1280.0f, 720.0f);
    std::memcpy(reinterpret_cast<void*>(constants), posted.data(), sizeof(posted));
    // The pipeline is made first, by a draw whose constants are not recognised.
    EXPECT_EQ(DrawWithConstants(0xFF'0000'0000ull).find("Camera motion:"), std::string::npos);
    bool stored = false;
    const std::string out = DrawWithConstants(constants, [&] {
        std::memcpy(reinterpret_cast<void*>(constants), later.data(), sizeof(later));
        stored = true;
    });
    EXPECT_TRUE(stored);
    EXPECT_NE(out.find("Camera motion: scene render size 1600x900\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("1280x720"), std::string::npos) << out;
}

// The same G-buffer draws with object motion on: the rasterizer owns an enabled ObjectMotion and
// every scene draw takes part.
class ObjectMotionDraws : public SceneConstants {
protected:
    static constexpr u64 DisplayOffset = 0x600000;

    void SetUp() override {
        VelmoraSettings::Get()->object_motion = true;
        VelmoraSettings::Get()->upscaler = 1;
        setenv("VELMORA_OBJECT_MOTION_ALL", "1", 1);
        SceneConstants::SetUp();
        Vulkan::FrameCapture::AddDisplayBuffer(base + DisplayOffset);
    }
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        SceneConstants::TearDown();
        VelmoraSettings::Get()->object_motion = false;
        VelmoraSettings::Get()->upscaler = 0;
    }

    // A draw into the display buffer, the only target: the frame boundary.
    void EndFrame() {
        if (display_vertices == 0) {
            display_vertices = SetVertices(Quad(0, 0, Width, Height, Width, Height, Red));
        }
        std::array<AmdGpu::ColorBuffer, 5> scene;
        std::memcpy(scene.data(), Regs().color_buffers.data(), sizeof(scene));
        for (u32 i = 1; i < 5; ++i) {
            Regs().color_buffers[i] = {};
        }
        SetColorBuffer(0, base + DisplayOffset, Width, Height, LinearAligned);
        SetUserData(display_vertices, 6);
        Draw(6);
        std::memcpy(Regs().color_buffers.data(), scene.data(), sizeof(scene));
    }

    void SetUserData(VAddr at, u32 count) {
        const VAddr constants = base + TextureOffset;
        const std::array<u32, 12> user_data{static_cast<u32>(fetch),
                                            static_cast<u32>(fetch >> 32),
                                            0,
                                            0,
                                            static_cast<u32>(at),
                                            static_cast<u32>(at >> 32 & 0xFFFF) | 32u << 16,
                                            count,
                                            0xFAC | 7u << 12 | 14u << 15,
                                            static_cast<u32>(constants),
                                            static_cast<u32>(constants >> 32 & 0xFFFF),
                                            864,
                                            0xFAC | 4u << 12 | 7u << 15};
        SetVertexUserData(user_data);
    }

    // The scene draw: the pixel rectangle [x0, x0 + 16) x [y0, y0 + 16), its vertices always at
    // the same guest address, so that every frame describes the same draw.
    void DrawRect(u32 x0, u32 y0) {
        const std::vector<Vertex> quad = Quad(x0, y0, x0 + 16, y0 + 16, Width, Height, Red);
        if (vertices == 0) {
            vertices = SetVertices(quad);
        } else {
            Inspect([this] { scheduler.Finish(); });
            std::memcpy(reinterpret_cast<void*>(vertices), quad.data(),
                        quad.size() * sizeof(Vertex));
        }
        SetUserData(vertices, 6);
        Draw(6);
    }

    // Colour attachment 7 as four floats a pixel, and whether it was drawn this frame.
    std::vector<std::array<f32, 4>> MotionTexels(bool& valid) {
        constexpr u64 Bytes = u64{Width} * Height * 16;
        VideoCore::Buffer target{VulkanTest::Device(), 0, Bytes, VideoCore::MemoryType::HostCached,
                                 "motion"};
        Inspect([&] {
            Vulkan::ObjectMotion& motion = rasterizer->GetObjectMotion();
            scheduler.EndRendering();
            const vk::CommandBuffer cmd = scheduler.CommandBuffer();
            const vk::ImageView view = motion.PrepareRead(cmd, Width, Height, valid);
            EXPECT_TRUE(view);
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {Width, Height, 1}};
            cmd.copyImageToBuffer(motion.image.image, vk::ImageLayout::eGeneral, target.Handle(),
                                  region);
            scheduler.Finish();
        });
        target.Invalidate(0, Bytes);
        std::vector<std::array<f32, 4>> texels(Width * Height);
        std::memcpy(texels.data(), target.MappedData(), Bytes);
        return texels;
    }

    VAddr vertices = 0;
    VAddr display_vertices = 0;
};

TEST_F(ObjectMotionDraws, MovedRectangleLeavesItsMotion) {
    ASSERT_TRUE(rasterizer->GetObjectMotion().enabled);
    EndFrame();
    DrawRect(8, 8);
    EndFrame();
    DrawRect(12, 10); // 4 pixels right, 2 down
    bool valid = false;
    auto texels = MotionTexels(valid);
    EXPECT_TRUE(valid);
    const auto inside = [](u32 x, u32 y, u32 x0, u32 y0) {
        return x >= x0 && x < x0 + 16 && y >= y0 && y < y0 + 16;
    };
    // Covered pixels point back to where the surface was, with full coverage and their depth;
    // the rest of the attachment was cleared by the frame's first pass.
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const std::array<f32, 4>& t = texels[y * Width + x];
            const std::array<f32, 4> want = inside(x, y, 12, 10)
                                                ? std::array<f32, 4>{-4.0f, -2.0f, 1.0f, 0.75f}
                                                : std::array<f32, 4>{};
            for (u32 c = 0; c < 4; ++c) {
                ASSERT_NEAR(t[c], want[c], 1e-3f) << x << ", " << y << " component " << c;
            }
        }
    }

    // With no parameter records the attachment is still drawn: depth, but no motion or coverage.
    runtime_disabled_optimizations = u64{1} << 29;
    EndFrame();
    DrawRect(16, 12);
    texels = MotionTexels(valid);
    EXPECT_TRUE(valid);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const std::array<f32, 4>& t = texels[y * Width + x];
            ASSERT_EQ(t[0], 0.0f);
            ASSERT_EQ(t[1], 0.0f);
            ASSERT_EQ(t[2], 0.0f);
            ASSERT_NEAR(t[3], inside(x, y, 16, 12) ? 0.75f : 0.0f, 1e-3f) << x << ", " << y;
        }
    }
}

// While camera motion is on every draw into a display buffer notes a frame start; the profiler's
// frame is still the flip. Nine flips of three display draws each: the ring of four slots has
// collected six frames when the summary is due at the ninth.
using ProfiledFlips = TargetFixture;

TEST_F(ProfiledFlips, SummaryDividesByFlips) {
    static std::chrono::steady_clock::time_point now{};
    testing::internal::CaptureStdout();
    Vulkan::GpuProfiler profiler{VulkanTest::Device(), scheduler, [] { return now; }};
    testing::internal::GetCapturedStdout();
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    const VAddr display = base + 0x600000; // the display buffer of ObjectMotionDraws
    Vulkan::FrameCapture::AddDisplayBuffer(display);
    SetColorBuffer(0, display, Width, Height, LinearAligned);
    std::string out;
    for (u32 frame = 1; frame <= 9; ++frame) {
        for (u32 draw = 0; draw < 3; ++draw) {
            SetVertices(Rect(draw * 8, 0, draw * 8 + 8, 8, Red));
            Draw(6);
        }
        if (frame == 9) {
            now += std::chrono::seconds{6};
            testing::internal::CaptureStdout();
        }
        Inspect([&] {
            scheduler.Finish();
            rasterizer->NoteFlip();
        });
    }
    out = testing::internal::GetCapturedStdout();
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    Inspect([&] { scheduler.Finish(); });
    EXPECT_NE(out.find(" ms/frame over 6 frames, "), std::string::npos) << out;
}

} // namespace
} // namespace DrawTest
