#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "draw_programs.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/draw/vk_render_targets.h"
#include "video_core/texture_cache/image_info.h"

namespace DrawTest {
namespace {

using R = AmdGpu::Regs;
using Targets = TargetFixture;

std::string::difference_type Count(const std::string& text, const std::string& what) {
    std::string::difference_type count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The layout colour attachment 0 of the open rendering has.
vk::ImageLayout Attachment0Layout(Vulkan::Scheduler& scheduler) {
    return static_cast<vk::ImageLayout>(scheduler.GetRenderState().colors[0].layout);
}

// A target that its own draw samples, each pixel its own texel: without the feedback-loop
// layout (lavapipe) both uses share the general layout, and the rendering is begun anew for
// every such draw.
TEST_F(Targets, SampledByItsOwnDrawUsesTheGeneralLayout) {
    ASSERT_FALSE(VulkanTest::Device().IsAttachmentFeedbackLoopSupported());
    std::array<u32, 12> user_data{}; // T# of the target, then an S# of point sampling
    const std::array<u32, 8> tsharp = Tsharp(target, Width, Height);
    std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
    SetPixelProgram(ps_texture, user_data);
    SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));

    const std::string err = Stderr([&] {
        Draw(6);
        vk::ImageLayout layout{};
        Inspect([&] { layout = Attachment0Layout(scheduler); });
        EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
        Draw(6);
        EXPECT_TRUE(SamePixels(Frame(), want));
        EXPECT_EQ(rasterizer->GetRenderTargets().memo_hits, 0u);
    });
    EXPECT_EQ(err.find("VUID"), std::string::npos) << err;
}

// A target that the pixel program also writes as a storage image: the general layout for the
// attachment and the storage descriptor, and one warning for the process.
TEST_F(Targets, AlsoWrittenAsStorageUsesTheGeneralLayoutForBoth) {
    const VAddr program =
        Place(::FindFixture(k_draw_programs, "ps_store_colour"), 0x64726177C5000002ull);
    SetPixelProgram(program, Tsharp(target, Width, Height));
    SetVertices(Rect(0, 0, 16, 16, Teal));

    const std::string err = Stderr([&] {
        Draw(6);
        vk::ImageLayout layout{};
        Inspect([&] { layout = Attachment0Layout(scheduler); });
        EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
        Draw(6);
        want.Fill(0, 0, 16, 16, Teal);
        want.Fill(63, 31, 64, 32, Rgba(255, 0, 255, 0));
        EXPECT_TRUE(SamePixels(Frame(), want));
    });
    EXPECT_EQ(Count(err, "Having image both as storage and render target is unsupported"), 1)
        << err;
    EXPECT_EQ(err.find("VUID"), std::string::npos) << err;
}

// A draw whose depth texture takes in its own depth target (layer 1 of two layers starting a
// slice before it; layer 0 holds 0.875) has the target looked up again: the draw still tests
// depth, and writes it into that layer when writes are on, and compares 0.5 with layer 0. Without
// depth writes the target it samples stays in a read-only layout.
TEST_F(Targets, DepthTargetTakenInByItsOwnTextureIsLookedUpAgain) {
    constexpr u32 Slice = Width * Height * 4;
    constexpr u32 Format32 = 4;
    constexpr u32 Float = 7;
    const VAddr layers = base + SecondTargetOffset;
    const VAddr depth = layers + Slice;
    const auto fill = [](VAddr at, f32 value) {
        const std::vector<f32> values(Slice / 4, value);
        std::memcpy(reinterpret_cast<void*>(at), values.data(), Slice);
    };
    struct Case {
        const char* what;
        u32 depth_control;
        f32 layer1;
        vk::ImageLayout layout;
    };
    const Case cases[] = {
        {"test and write, less", 1u << 1 | 1u << 2 | 1u << 4, 0.75f,
         vk::ImageLayout::eDepthAttachmentOptimal},
        {"test only, less", 1u << 1 | 1u << 4, 1.0f, vk::ImageLayout::eDepthReadOnlyOptimal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fill(layers, 0.875f);
        fill(depth, 1.0f);
        SetDepthBuffer(depth, depth, Width, Height);
        Regs()[R::DbDepthControl] = c.depth_control;

        std::array<u32, 12> user_data{}; // T# of the two layers, then an S# comparing with less
        std::array<u32, 8> tsharp = Tsharp(layers, Width, Height, Format32, Float);
        tsharp[3] = (tsharp[3] & ~(0x1Fu << 20)) | DepthThin1D << 20;
        tsharp[4] |= 1; // two layers
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
        user_data[8] = 1u << 12;
        const VAddr program =
            Place(::FindFixture(k_draw_programs, "ps_compare_depth"), 0x64726177C5000003ull);
        SetPixelProgram(program, user_data);
        SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height)); // depth 0.75

        const std::string err = Stderr([&] {
            Draw(6);
            Inspect([&] {
                EXPECT_EQ(static_cast<vk::ImageLayout>(
                              scheduler.GetRenderState().depth_stencil_layout),
                          c.layout);
            });
            EXPECT_TRUE(SamePixels(Frame(), Picture{Width, Height, Rgba(255, 255, 255, 255)}));
            const std::vector<u8> written = DownloadedImage(layers, 2 * Slice);
            std::vector<f32> values(2 * Slice / 4);
            std::memcpy(values.data(), written.data(), 2 * Slice);
            const auto at_layer = [&](u32 layer) {
                return std::vector<f32>(values.begin() + layer * Slice / 4,
                                        values.begin() + (layer + 1) * Slice / 4);
            };
            EXPECT_EQ(at_layer(0), std::vector<f32>(Slice / 4, 0.875f));
            EXPECT_EQ(at_layer(1), std::vector<f32>(Slice / 4, c.layer1));
        });
        EXPECT_EQ(err.find("VUID"), std::string::npos) << err;
    }
}

// Draws that stop writing depth go on in the rendering their writing neighbours opened, the
// depth target in its attachment layout, and still write no depth.
TEST_F(Targets, DepthTestOnlyDrawsStayInTheOpenRendering) {
    const VAddr depth = base + SecondTargetOffset;
    const std::vector<f32> far(Width * Height, 1.0f);
    std::memcpy(reinterpret_cast<void*>(depth), far.data(), far.size() * 4);
    SetDepthBuffer(depth, depth, Width, Height);
    const auto rect = [this](u32 x0, u32 x1, f32 z, u32 texel) {
        std::vector<Vertex> quad = Rect(x0, 0, x1, Height, texel);
        for (Vertex& vertex : quad) {
            vertex.position[2] = z;
        }
        return quad;
    };
    constexpr u32 Less = 1u << 4;
    constexpr u32 Test = 1u << 1;
    constexpr u32 Write = 1u << 2;

    Regs()[R::DbDepthControl] = Test | Write | Less;
    SetVertices(rect(0, Width / 2, 0.0f, Red));
    Draw(6);
    Vulkan::RenderState opened;
    Inspect([&] { opened = scheduler.GetRenderState(); });
    Regs()[R::DbDepthControl] = Test | Less;
    // Hidden by the red half; in the other half it would leave a depth the olive fails.
    SetVertices(rect(0, Width, 0.5f, Teal));
    Draw(6);
    SetVertices(rect(Width / 2, Width, 0.75f, Olive));
    Draw(6);
    Inspect([&] {
        EXPECT_TRUE(scheduler.IsRendering());
        EXPECT_TRUE(scheduler.GetRenderState() == opened);
        EXPECT_EQ(static_cast<vk::ImageLayout>(opened.depth_stencil_layout),
                  vk::ImageLayout::eDepthAttachmentOptimal);
    });
    want.Fill(0, 0, Width / 2, Height, Red);
    want.Fill(Width / 2, 0, Width, Height, Olive);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

// DB_RENDER_CONTROL's clears write DB_DEPTH_CLEAR and DB_STENCIL_CLEAR where the clear draw
// covers (here its scissor), and no more: a draw that then tests depth (less) or stencil (equal
// to the clear value) shows where. The stencil clear's ops are KEEP with no write mask and its
// function ALWAYS, which asks nothing else of the stencil.
TEST_F(Targets, RenderControlClearsClearWhatTheDrawCovers) {
    constexpr u32 DbStencilClear = 0xA00A;
    constexpr u32 DbDepthClear = 0xA00B;
    constexpr u32 DbStencilWriteBase = 0xA015;
    constexpr u32 PaScGenericScissorTl = 0xA090;
    constexpr u32 StencilEnable = 1u << 0, Test = 1u << 1, Write = 1u << 2;
    const auto zfunc = [](AmdGpu::CompareFunc f) { return static_cast<u32>(f) << 4; };
    const auto sfunc = [](AmdGpu::CompareFunc f) { return static_cast<u32>(f) << 8; };
    using F = AmdGpu::CompareFunc;
    struct Case {
        const char* name;
        bool stencil;
        u32 x0, y0, x1, y1; // the clear draw's scissor
    };
    const Case cases[] = {
        {"depth, part", false, 8, 4, 40, 20},
        {"depth, whole", false, 0, 0, Width, Height},
        {"stencil, part", true, 16, 8, 48, 24},
        {"stencil, whole", true, 0, 0, Width, Height},
    };
    const VAddr depth = base + SecondTargetOffset;
    const VAddr stencil = depth + Width * Height * 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture pattern = Picture::Pattern(Width, Height);
        std::memcpy(reinterpret_cast<void*>(target), pattern.Bytes().data(), Width * Height * 4);
        const std::vector<f32> far(Width * Height, 1.0f);
        std::memcpy(reinterpret_cast<void*>(depth), far.data(), far.size() * 4);
        std::memset(reinterpret_cast<void*>(stencil), 0, Width * Height);
        SetDrawState(target, Width, Height);
        SetDepthBuffer(depth, depth, Width, Height);
        if (c.stencil) {
            Regs()[R::DbStencilInfo] = 1 | DepthThin1D << 20;
            Regs()[R::DbStencilReadBase] = static_cast<u32>(stencil >> 8);
            Regs()[DbStencilWriteBase] = static_cast<u32>(stencil >> 8);
        }

        Regs()[R::DbRenderControl] = c.stencil ? 2 : 1;
        Regs()[DbDepthClear] = std::bit_cast<u32>(0.25f);
        Regs()[DbStencilClear] = 0x5A;
        Regs()[R::DbDepthControl] =
            c.stencil ? StencilEnable | sfunc(F::Always) : Test | Write | zfunc(F::Always);
        Regs()[R::DbStencilControl] = 0; // KEEP
        Regs()[R::DbStencilRefMask] = 0;
        Regs()[PaScGenericScissorTl] = 0x80000000u | c.x0 | c.y0 << 16;
        Regs()[PaScGenericScissorTl + 1] = c.x1 | c.y1 << 16;
        SetVertices(Rect(0, 0, Width, Height, Red));
        Draw(6);

        Regs()[R::DbRenderControl] = 0;
        Regs()[PaScGenericScissorTl] = 0x80000000u;
        Regs()[PaScGenericScissorTl + 1] = Width | Height << 16;
        // Depth 0.5: in front of 1.0, behind the clear's 0.25.
        Regs()[R::DbDepthControl] =
            c.stencil ? StencilEnable | sfunc(F::Equal) : Test | zfunc(F::Less);
        Regs()[R::DbStencilRefMask] = 0x5A | 0xFFu << 8;
        SetVertices(Rect(0, 0, Width, Height, Teal));
        Draw(6);

        Picture expected = pattern;
        if (c.stencil) {
            expected.Fill(c.x0, c.y0, c.x1, c.y1, Teal);
        } else {
            expected.Fill(0, 0, Width, Height, Teal);
            expected.Fill(c.x0, c.y0, c.x1, c.y1, Red);
        }
        EXPECT_TRUE(SamePixels(Frame(), expected));
    }
}

// The stencil plane of a depth target, sampled as an 8-bit UNORM texture once its depth target
// has cleared it (DB_RENDER_CONTROL), answers what an 8-bit UNORM texture holding the same values
// in memory answers (v / 255). The plane is read once before, as a game reads the last frame's
// stencil, so that the depth target links the plane's image.
TEST_F(Targets, StencilPlaneSampledAsUnormAnswersItsValuesOver255) {
    constexpr u32 DbStencilClear = 0xA00A;
    constexpr u32 DbStencilWriteBase = 0xA015;
    constexpr u32 Format8 = 1;
    constexpr u32 StencilEnable = 1u << 0;
    constexpr u8 Value = 0x5A;
    const VAddr depth = base + SecondTargetOffset;
    const VAddr stencil = depth + Width * Height * 4;
    const VAddr plain = base + TextureOffset;
    const std::vector<f32> far(Width * Height, 1.0f);
    std::memcpy(reinterpret_cast<void*>(depth), far.data(), far.size() * 4);
    std::memset(reinterpret_cast<void*>(stencil), 0, Width * Height);
    std::memset(reinterpret_cast<void*>(plain), Value, Width * Height);
    const auto sample = [&](VAddr address, u32 tile_index) {
        std::array<u32, 12> user_data{}; // T#, then an S# of point sampling
        std::array<u32, 8> tsharp = Tsharp(address, Width, Height, Format8, Unorm);
        tsharp[3] = (tsharp[3] & ~(0x1Fu << 20)) | tile_index << 20;
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
        SetPixelProgram(ps_texture, user_data);
        SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));
        Draw(6);
        return Frame();
    };

    const std::string err = Stderr([&] {
        const std::vector<u8> twin = sample(plain, LinearAligned);
        ASSERT_EQ(twin[0], Value);
        sample(stencil, DepthThin1D);

        SetDepthBuffer(depth, depth, Width, Height);
        Regs()[R::DbStencilInfo] = 1 | DepthThin1D << 20;
        Regs()[R::DbStencilReadBase] = static_cast<u32>(stencil >> 8);
        Regs()[DbStencilWriteBase] = static_cast<u32>(stencil >> 8);
        Regs()[R::DbRenderControl] = 2;
        Regs()[DbStencilClear] = Value;
        Regs()[R::DbDepthControl] = StencilEnable;
        Regs()[R::DbStencilControl] = 0;
        Regs()[R::DbStencilRefMask] = 0;
        SetPixelProgram(ps_colour, {});
        SetVertices(Rect(0, 0, Width, Height, Red));
        Draw(6);

        Regs()[R::DbRenderControl] = 0;
        Regs()[R::DbDepthControl] = 0;
        EXPECT_TRUE(sample(stencil, DepthThin1D) == twin);
    });
    EXPECT_EQ(err.find("VUID"), std::string::npos) << err;
}

// A colour buffer at level 1 of a cached 1920 x 1080 texture of two levels is that level: the
// rendering covers 960 x 540, and sampling the texture from base level 1 shows what was drawn.
TEST_F(Targets, ColorBufferAtLevelOneRendersThatLevel) {
    const VAddr texture = base + TextureOffset;
    std::array<u32, 8> tsharp = Tsharp(texture, 1920, 1080);
    tsharp[3] |= 1u << 16; // last level 1
    const VideoCore::ImageInfo info{AmdGpu::Image{tsharp}, Shader::ImageResource{}};
    std::memset(reinterpret_cast<void*>(texture), 0, info.guest_size);
    std::array<u32, 12> user_data{}; // T#, then an S# of point sampling
    std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
    SetPixelProgram(ps_texture, user_data);
    SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));
    Draw(6); // caches the texture

    SetDrawState(texture + info.mips_layout[1].offset, 960, 540);
    SetVertices(Quad(0, 0, 960, 540, 960, 540, Red));
    Draw(6);
    u32 width = 0;
    u32 height = 0;
    Inspect([&] {
        width = scheduler.GetRenderState().width;
        height = scheduler.GetRenderState().height;
    });
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 540u);

    SetDrawState(target, Width, Height);
    tsharp[3] |= 1u << 12; // base level 1
    std::copy(tsharp.begin(), tsharp.end(), user_data.begin());
    SetPixelProgram(ps_texture, user_data);
    SetVertices(TexturedQuad(0, 0, Width, Height, Width, Height));
    Draw(6);
    EXPECT_TRUE(SamePixels(Frame(), Picture{Width, Height, Red}));
}

} // namespace
} // namespace DrawTest
