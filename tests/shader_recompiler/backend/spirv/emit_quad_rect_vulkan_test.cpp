/*
 * Draws with the auxiliary tessellation shaders and the discard fragment shader on a Vulkan device
 * and checks the image pixel by pixel. Small vertex and fragment shaders built here surround the
 * shader under test, and AddVertex lays out the vertex data they read. A test fills a GraphicsJob
 * with shaders and vertices, Draw runs it and leaves colour or depth in the same job, and PixelNdc
 * turns pixel indices into the coordinates the expected shape is given in.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/backend/spirv/module_builder.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using TestSupport::GraphicsJob;
using TestSupport::GraphicsSize;

// Passes position (location 0) and colour (location 1) through; the colour goes out at
// location 0, where the emulated clip distances of a guest vertex shader also travel.
std::vector<u32> PassThroughVertexShader() {
    ModuleBuilder m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::ClipDistance);
    m.AddCapability(spv::Capability::CullDistance);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.TypeVoid();
    const Id f32 = m.TypeFloat(32);
    const Id vec4 = m.TypeVector(f32, 4);
    const Id u32_type = m.TypeInt(32, 0);
    const Id one_array = m.TypeArray(f32, m.Constant(u32_type, 1u));
    // The four members are the usual per-vertex outputs, with clip and cull arrays of one element
    // each. Only member 0, the position, is stored below.
    const Id block = m.TypeStruct(vec4, f32, one_array, one_array);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
    m.MemberDecorate(block, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
    m.MemberDecorate(block, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
    m.MemberDecorate(block, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
    const Id in_pointer = m.TypePointer(spv::StorageClass::Input, vec4);
    const Id out_pointer = m.TypePointer(spv::StorageClass::Output, vec4);
    const Id position = m.AddGlobalVariable(in_pointer, spv::StorageClass::Input);
    m.Decorate(position, spv::Decoration::Location, 0);
    const Id color = m.AddGlobalVariable(in_pointer, spv::StorageClass::Input);
    m.Decorate(color, spv::Decoration::Location, 1);
    const Id per_vertex = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, block),
                                              spv::StorageClass::Output);
    const Id out_color = m.AddGlobalVariable(out_pointer, spv::StorageClass::Output);
    m.Decorate(out_color, spv::Decoration::Location, 0);
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    m.OpStore(m.OpAccessChain(out_pointer, per_vertex, m.Constant(u32_type, 0u)),
              m.OpLoad(vec4, position));
    m.OpStore(out_color, m.OpLoad(vec4, color));
    m.OpReturn();
    m.OpFunctionEnd();
    const std::array<Id, 4> interfaces{position, color, per_vertex, out_color};
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", interfaces);
    return m.Assemble();
}

// Copies the varying at location 0 to the colour output at location 0. Inputs and outputs number
// their locations separately, so the two do not clash.
std::vector<u32> ColorFragmentShader() {
    ModuleBuilder m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.TypeVoid();
    const Id vec4 = m.TypeVector(m.TypeFloat(32), 4);
    const Id in = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, vec4),
                                      spv::StorageClass::Input);
    m.Decorate(in, spv::Decoration::Location, 0);
    const Id out = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4),
                                       spv::StorageClass::Output);
    m.Decorate(out, spv::Decoration::Location, 0);
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    m.OpStore(out, m.OpLoad(vec4, in));
    m.OpReturn();
    m.OpFunctionEnd();
    const std::array<Id, 2> interfaces{in, out};
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", interfaces);
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

// Appends the eight floats of one vertex: a position with depth 0.5 and w 1, then an opaque colour
// with only red set. The order has to match locations 0 and 1 of the vertex shader. With w at 1
// the varyings interpolate linearly across the screen.
void AddVertex(std::vector<f32>& v, f32 x, f32 y, f32 red) {
    v.insert(v.end(), {x, y, 0.5f, 1.0f, red, 0.0f, 0.0f, 1.0f});
}

// Centre of pixel p in normalized device coordinates. Pixel 0 gives 1 / GraphicsSize - 1, half a
// pixel inside the edge at -1.
f32 PixelNdc(u32 p) {
    return (static_cast<f32>(p) + 0.5f) / (GraphicsSize / 2.0f) - 1.0f;
}

// Describes one interpolated input at location 0, which is where the vertex shader puts the colour
// and the fragment shader reads it. The tessellation shaders are emitted from this description so
// that they pass it on.
HwFragmentRuntimeInfo OneVarying() {
    HwFragmentRuntimeInfo fs{};
    fs.num_inputs = 1;
    fs.inputs[0] = {0, 0, 0, 0};
    return fs;
}

class QuadRectVulkan : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests need not check the
    // device again.
    void SetUp() override {
        ASSERT_EQ(TestSupport::VulkanCompute::Get().Error(), "");
    }
};

// Three corners of a rectangle with the right angle first; the fourth corner and its colour
// are extrapolated by the control shader.
TEST_F(QuadRectVulkan, RectangleListFillsTheRectangle) {
    const auto fs = OneVarying();
    GraphicsJob job;
    job.vertex = PassThroughVertexShader();
    job.tess_control = EmitAuxilaryTessShader(AuxShaderType::RectListTCS, fs);
    job.tess_eval = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs);
    job.fragment = ColorFragmentShader();
    for (const auto* words : {&job.vertex, &job.tess_control, &job.tess_eval, &job.fragment}) {
        ASSERT_EQ(TestSupport::Validate(*words), "");
    }
    // The right angle is at the second vertex here: the shader rotates to it.
    AddVertex(job.vertices, -0.5f, 0.5f, 0.6f);
    // The missing corner is first + third - second: (-0.5, 0.5) + (0.5, -0.5) - (-0.5, -0.5) =
    // (0.5, 0.5), with red 0.6 + 0.4 - 0.2 = 0.8.
    AddVertex(job.vertices, -0.5f, -0.5f, 0.2f);
    AddVertex(job.vertices, 0.5f, -0.5f, 0.4f);
    ASSERT_EQ(TestSupport::VulkanCompute::Get().Draw(job), "");
    for (u32 py = 0; py < GraphicsSize; ++py) {
        for (u32 px = 0; px < GraphicsSize; ++px) {
            const u32 texel = job.color[py * GraphicsSize + px];
            const f32 x = PixelNdc(px), y = PixelNdc(py);
            const bool inside = std::fabs(x) < 0.5f && std::fabs(y) < 0.5f;
            // Pixels no triangle covers keep an alpha of 0, while the drawn colour has alpha 1, so
            // the top byte tells the two apart.
            if (!inside) {
                EXPECT_EQ(texel >> 24, 0u) << px << "," << py;
                continue;
            }
            EXPECT_EQ(texel >> 24, 0xFFu) << px << "," << py;
            // The plane through the three given colours: red grows by 0.2 along x and by 0.4 along
            // y. The centre gives 0.2 + 0.1 + 0.2 = 0.5, or 127.5 of 255; the tolerance of 2
            // leaves room for rounding.
            const f32 red = 0.2f + 0.2f * (x + 0.5f) + 0.4f * (y + 0.5f);
            EXPECT_NEAR(static_cast<f32>(texel & 0xFF), red * 255.0f, 2.0f) << px << "," << py;
        }
    }
}

// Only coverage is checked here, not the colour. The vertices go round the outline, whereas the
// reordered points run row by row; a wrong order would fold the patch and leave pixels inside the
// square empty.
TEST_F(QuadRectVulkan, QuadListFillsTheQuad) {
    const auto fs = OneVarying();
    GraphicsJob job;
    job.vertex = PassThroughVertexShader();
    job.tess_control = EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, fs);
    job.tess_eval = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs);
    job.fragment = ColorFragmentShader();
    // A quad has four control points; the rectangle test leaves this field at its default.
    job.patch_vertices = 4;
    // Output points 0-3 come from input vertices 1, 2, 0, 3.
    AddVertex(job.vertices, -0.5f, 0.5f, 0.6f);
    AddVertex(job.vertices, -0.5f, -0.5f, 0.2f);
    AddVertex(job.vertices, 0.5f, -0.5f, 0.4f);
    AddVertex(job.vertices, 0.5f, 0.5f, 0.8f);
    ASSERT_EQ(TestSupport::VulkanCompute::Get().Draw(job), "");
    for (u32 py = 0; py < GraphicsSize; ++py) {
        for (u32 px = 0; px < GraphicsSize; ++px) {
            const f32 x = PixelNdc(px), y = PixelNdc(py);
            const bool inside = std::fabs(x) < 0.5f && std::fabs(y) < 0.5f;
            EXPECT_EQ(job.color[py * GraphicsSize + px] >> 24, inside ? 0xFFu : 0u) << px << "," << py;
        }
    }
}

// The clip distance rides in component 0 of location 0 (here the colour's red, which is the
// vertex's x): fragments left of the centre are demoted and keep the cleared depth.
TEST_F(QuadRectVulkan, DiscardShaderDemotesNegativeClipDistances) {
    std::array<OutputMap, 3> map{};
    // One clip distance in the map makes the shader test one component, the first.
    map[0] = {Output::ClipDist0, Output::None, Output::None, Output::None};
    GraphicsJob job;
    job.vertex = PassThroughVertexShader();
    job.fragment = EmitDiscardFragmentShader(map);
    // The result is read from the depth image, so the draw has to write depth.
    job.depth_write = true;
    // One oversized triangle covers the whole image. Red equals x at each vertex, so the
    // interpolated value at a pixel is that pixel's own x coordinate.
    AddVertex(job.vertices, -1.0f, -1.0f, -1.0f);
    AddVertex(job.vertices, 3.0f, -1.0f, 3.0f);
    AddVertex(job.vertices, -1.0f, 3.0f, -1.0f);
    ASSERT_EQ(TestSupport::VulkanCompute::Get().Draw(job), "");
    for (u32 py = 0; py < GraphicsSize; ++py) {
        for (u32 px = 0; px < GraphicsSize; ++px) {
            // A demoted fragment writes no depth and leaves the cleared 1.0; the others store the
            // 0.5 that AddVertex gives each vertex.
            const f32 expected = PixelNdc(px) < 0.0f ? 1.0f : 0.5f;
            EXPECT_FLOAT_EQ(job.depth[py * GraphicsSize + px], expected) << px << "," << py;
        }
    }
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
