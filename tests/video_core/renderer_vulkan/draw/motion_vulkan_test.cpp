#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "draw_programs.h"
#include "gcn_fixture.h"

namespace DrawTest {
namespace {

constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 CbShaderMask = 0xA08F;
constexpr u32 SpiShaderColFormat = 0xA1C5;

// Draws of a G-buffer pass: five colour targets and a depth target, a vertex program that binds
// a V# of constants.
class SceneConstants : public DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        vs = Place(::FindFixture(k_draw_programs, "vs_scene_constants"), 0x64726177C5000010ull);
        const VAddr ps_five =
            Place(::FindFixture(k_draw_programs, "ps_five_targets"), 0x64726177C5000011ull);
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

    // A triangle whose vertex program binds 864 bytes at address.
    std::string DrawWithConstants(VAddr address) {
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
        Draw(6);
        Inspect([] {});
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(SceneConstants, GBufferPassReadsTheBlockThroughACopy) {
    std::array<f32, 216> block{};
    block[0] = 3000.0f;
    block[1] = 1.0f / 3000.0f;
    block[4] = 1600.0f;
    block[5] = 900.0f;
    block[52] = 1.0f;
    block[57] = 1.0f;
    const VAddr constants = base + TextureOffset;
    std::memcpy(reinterpret_cast<void*>(constants), block.data(), sizeof(block));

    // Over a page nothing maps: read as zeros, refused, and the draw goes on.
    EXPECT_EQ(DrawWithConstants(0xFF'0000'0000ull).find("Camera motion:"), std::string::npos);
    const std::string out = DrawWithConstants(constants);
    EXPECT_NE(out.find("Camera motion: scene render size 1600x900\n"), std::string::npos) << out;
}

} // namespace
} // namespace DrawTest
