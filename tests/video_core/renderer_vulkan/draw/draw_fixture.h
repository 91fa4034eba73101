#pragma once

// Draws and dispatches through the rasterizer's entry points, as the command processor makes
// them: registers set in its register file, guest programs, V#s, T#s and vertices in guest
// memory; frames come back through the texture cache's downloads and are compared with a
// picture drawn on the CPU.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/video_core/renderer_vulkan/draw/rasterizer/rasterizer_fixture.h"
#include "video_core/amdgpu/guest/regs.h"

namespace DrawTest {

// VGT_INDX_OFFSET: the first vertex of a draw.
constexpr u32 VgtIndxOffset = 0xA102;

// Little-endian RGBA8 texel: bytes r, g, b, a.
constexpr u32 Rgba(u32 r, u32 g, u32 b, u32 a) {
    return r | g << 8 | b << 16 | a << 24;
}

// A picture of 32-bit texels, row after row: what the target must hold.
struct Picture {
    Picture(u32 width, u32 height, u32 texel = 0);

    // Texel i of row y is pattern(i + y * width): bytes no draw writes by chance.
    static Picture Pattern(u32 width, u32 height);

    // Pixels [x0, x1) x [y0, y1) become texel.
    void Fill(u32 x0, u32 y0, u32 x1, u32 y1, u32 texel);
    u32 At(u32 x, u32 y) const {
        return texels[y * width + x];
    }
    std::vector<u8> Bytes() const;

    u32 width;
    u32 height;
    std::vector<u32> texels;
};

// The first differing pixels of a frame of picture.width x picture.height texels (row pitch
// the width) against the picture.
testing::AssertionResult SamePixels(std::span<const u8> frame, const Picture& picture);

// One vertex of the colour programs: position (x, y, z, w) and parameter (r, g, b, a).
struct Vertex {
    std::array<f32, 4> position;
    std::array<f32, 4> param;
};

class DrawFixture : public RasterizerTest::RasterizerFixture {
protected:
    // Guest memory layout, offsets from base.
    static constexpr u64 ProgramsOffset = 0;
    static constexpr u64 VerticesOffset = 0x20000;
    static constexpr u64 IndicesOffset = 0x60000;
    static constexpr u64 ArgumentsOffset = 0x78000;
    static constexpr u64 TargetOffset = 0x100000;
    static constexpr u64 SecondTargetOffset = 0x400000;
    static constexpr u64 TextureOffset = 0x800000;

    // 8_8_8_8 colour buffers and their number types.
    static constexpr u32 Format8888 = 10;
    static constexpr u32 Unorm = 0;
    static constexpr u32 Uint = 4;
    // Tile-mode indices of colour buffers, and of the depth buffers SetDepthBuffer makes.
    static constexpr u32 LinearAligned = 8;
    static constexpr u32 Thin1D = 13;
    static constexpr u32 DepthThin1D = 5;

    static void SetUpTestSuite();
    // VELMORA_DRAW_PIPE=1 in the environment: this run records through the draw pipe (a
    // fixture may also ask for it, setting draw_pipe before SetUp).
    static bool PipeRun();
    void SetUp() override;
    void TearDown() override;

    AmdGpu::Regs& Regs() {
        return corvane->reg_file;
    }

    // Copies code to the next 256-byte aligned place of the programs area, with binary
    // information of hash behind it when hash is not 0; returns its address.
    VAddr Place(std::span<const u32> code, u64 hash);

    // Registers of a plain draw into colour buffer 0 of width x height (the viewport and the
    // scissors cover it): vs_position_param with fetch_position_param, ps_colour, a triangle
    // list, no depth, no blending.
    void SetDrawState(VAddr target, u32 width, u32 height, u32 tile_index = LinearAligned);
    void SetColorBuffer(u32 index, VAddr address, u32 width, u32 height, u32 tile_index,
                        u32 number_type = Unorm);
    // A 32-bit float depth buffer of width x height in the 1D-thin depth tiling, read at read
    // and written at write, without stencil; the depth control stays as it is.
    void SetDepthBuffer(VAddr read, VAddr write, u32 width, u32 height);
    // Viewport 0 mapping clip space onto [x, x + width) x [y, y + height).
    void SetViewport(f32 x, f32 y, f32 width, f32 height);
    void SetVertexUserData(std::span<const u32> user_data);
    void SetPixelProgram(VAddr program, std::span<const u32> user_data);

    // The vertices in a fresh place of the vertices area (the GPU may still read the earlier
    // ones) and vs_position_param's user data reading them through one V# of 32-byte vertices.
    // Returns their address.
    VAddr SetVertices(std::span<const Vertex> vertices);
    // The pixel [x0, x1) x [y0, y1) rectangle of a viewport of width x height as two triangles.
    static std::vector<Vertex> Quad(u32 x0, u32 y0, u32 x1, u32 y1, u32 width, u32 height,
                                    u32 texel);
    // The same rectangle with texture coordinates (0, 0) to (1, 1) as the parameter.
    static std::vector<Vertex> TexturedQuad(u32 x0, u32 y0, u32 x1, u32 y1, u32 width,
                                            u32 height);
    // A linear 2D T# of width x height texels, one level.
    static std::array<u32, 8> Tsharp(VAddr address, u32 width, u32 height,
                                     u32 data_format = Format8888, u32 num_format = Unorm);
    // The colour as the parameter a vertex carries: exact k / 255 components.
    static std::array<f32, 4> Param(u32 texel);

    // The indices in a fresh place of the indices area, 16 or 32 bits each, as the index base.
    template <typename Index>
    void SetIndices(std::span<const Index> indices) {
        SetIndexBytes(indices.data(), indices.size_bytes(), sizeof(Index));
    }

    // Runs an entry point on the command-processor thread. Registers set here bypass the packet
    // decoder, which marks the ones a draw-pipe packet carries: all of them go.
    template <typename F>
    void Entry(F&& entry) {
        OnCommandThread([&] {
            corvane->dirty_chunks.MarkAll();
            entry();
        });
    }
    // Runs func on the command-processor thread once the posted draws are recorded.
    template <typename F>
    void Inspect(F&& func) {
        OnCommandThread([&] {
            rasterizer->DrainDrawPipe(Vulkan::DrainRasterizer, __LINE__, "Inspect");
            func();
        });
    }
    // Runs a dispatch entry point while queue 0 (the graphics ring's task) is current.
    template <typename F>
    void Dispatch(F&& entry) {
        Entry([&] {
            corvane->current_queue = 0;
            entry();
            corvane->current_queue = -1;
        });
    }
    // cs_store_coords in queue 0's compute program, 2 x 2 groups over the upper-left 16 x 16
    // texels of a width x height integer storage image.
    void SetStoreDispatch(VAddr image, u32 width, u32 height);
    // Draws count vertices (indices when indexed) on the command-processor thread.
    void Draw(u32 count, bool indexed = false, u32 index_offset = 0);
    // Draws count vertices `draws` times from a command buffer that the command processor runs,
    // so that draw preparation sees it: the registers changed since the last submission go in
    // front as register packets. From the second submission on, the command processor starts
    // only once the preparation workers are idle, unless it is to race them.
    void Submit(u32 count, u32 draws = 1, bool race_workers = false);
    // The bytes of a linear image written back by the download pass.
    std::vector<u8> Downloaded(VAddr address, u64 size);
    // The bytes of the image at address written back in its own layout.
    std::vector<u8> DownloadedImage(VAddr address, u64 size);
    // The picture laid out as colour buffer index's surface (its level 0, slice 0), and back.
    std::vector<u8> Tiled(const Picture& picture, u32 index = 0);
    Picture Untiled(std::span<const u8> surface, u32 width, u32 height, u32 index = 0);

    VAddr vs = 0;
    VAddr fetch = 0;
    VAddr fetch_two_streams = 0;
    VAddr ps_colour = 0;
    VAddr ps_texture = 0;
    VAddr cs_store = 0;

private:
    std::unique_ptr<AmdGpu::Regs> submitted; // the registers as the submissions left them
    u32 submissions = 0;

    void SetIndexBytes(const void* indices, u64 bytes, u32 index_size);

    // Places data in a fresh place of an area; returns its address.
    VAddr Append(u64& next, u64 end, const void* data, u64 bytes);

    u64 next_program = ProgramsOffset;
    u64 next_vertices = VerticesOffset;
    u64 next_indices = IndicesOffset;
};

constexpr u32 Width = 64;
constexpr u32 Height = 32;
constexpr u32 Red = Rgba(255, 0, 0, 255);
constexpr u32 Teal = Rgba(0, 128, 128, 255);
constexpr u32 Olive = Rgba(128, 128, 0, 51);

// Draws into a Width x Height linear target at TargetOffset holding a pattern; the CPU picture
// `want` starts as the same.
class TargetFixture : public DrawFixture {
protected:
    void SetUp() override;
    // SetUp with this many draw preparation workers and the texture-bind helper on or off.
    void SetUpPrepared(u32 workers, bool helper);

    std::vector<u8> Frame() {
        return Downloaded(target, Width * Height * 4);
    }
    std::vector<Vertex> Rect(u32 x0, u32 y0, u32 x1, u32 y1, u32 texel) {
        return Quad(x0, y0, x1, y1, Width, Height, texel);
    }

    // CB_COLOR_CONTROL's MODE (the special passes), with a copy-everything raster op.
    void SetMode(u32 mode);
    // Colour buffer 0 with fast clears through the CMask at CMask(), cleared to texel.
    void SetFastClear(u32 texel);
    VAddr CMask() const {
        return base + 0x380000;
    }

    VAddr target = 0;
    Picture want = Picture::Pattern(Width, Height);
};

} // namespace DrawTest
