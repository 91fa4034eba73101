/*
 * Runs an emitted vertex shader on a Vulkan device and checks both the positions its epilogue
 * stores in memory and a drawn pixel. The test fills a parameter record, builds the IR by hand,
 * emits it while the global motion addresses are set, then draws one triangle with the record's
 * index in the push data. After the draw it reads the stored positions back through the host
 * pointer.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/module_builder.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/pools.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;

// Writes opaque white to location 0 and reads no inputs, so it needs nothing from the vertex
// shader but a position. The output variable has to appear in the entry point's interface list.
std::vector<u32> SolidFragmentShader() {
    ModuleBuilder m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.TypeVoid();
    const Id f32 = m.TypeFloat(32);
    const Id vec4 = m.TypeVector(f32, 4);
    const Id out = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4),
                                       spv::StorageClass::Output);
    m.Decorate(out, spv::Decoration::Location, 0);
    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    m.AddLabel();
    const Id one = m.Constant(f32, 1.0f);
    m.OpStore(out, m.ConstantComposite(vec4, one, one, one, one));
    m.OpReturn();
    m.OpFunctionEnd();
    const std::array<Id, 1> interfaces{out};
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", interfaces);
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

// A translated vertex shader that places vertex 0, 1, 2 at (-0.5, -0.5), (0.5, -0.5),
// (-0.5, 0.5); its epilogue stores each position into the object-motion slots that the draw's
// parameter record names, through device addresses.
TEST(MotionVulkan, VertexEpilogueStoresPositionsThroughDeviceAddresses) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    // Room for two records of 32 bytes and for 128 positions of 16 bytes. The pointer is the
    // host's view of the memory, the address is the shader's.
    const auto [params, params_address] = vk.AllocateAddressable(64);
    const auto [positions, positions_address] = vk.AllocateAddressable(128 * 16);
    ASSERT_NE(params_address, 0u);
    ASSERT_NE(positions_address, 0u);
    // Record 1: write base 0, read base 100, 3 vertices, store and read, first vertex 0,
    // first instance 0, one instance.
    const std::array<u32, 8> record{0, 100, 3, 3, 0, 0, 1, 0};
    std::memcpy(params + 32, record.data(), sizeof(record));

    Info info{HwStage::Vertex, SwStage::Vertex, 9, {}};
    info.loads[static_cast<size_t>(IR::Attribute::VertexId)] = 1;
    info.stores[static_cast<size_t>(IR::Attribute::Position0)] = 0xF;
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Vertex};
    runtime.vs_info.motion_vectors = 1;
    // The block comes out of these pools, so they have to outlive the emission.
    Pools pools;
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    const auto op = [&](Opcode opcode, std::initializer_list<Value> args) {
        return Value{&*block->PrependNewInst(block->end(), opcode, args)};
    };
    op(Opcode::Prologue, {});
    const Value vid = op(Opcode::GetAttributeU32, {Value{IR::Attribute::VertexId}, Value{u32{0}}});
    // Gives 0.5 for the named vertex and -0.5 for the others. x names vertex 1 and y names vertex
    // 2, so vertex 0 matches neither and lands at (-0.5, -0.5).
    const auto coordinate = [&](u32 vertex) {
        const Value is = op(Opcode::IEqual32, {vid, Value{vertex}});
        return op(Opcode::SelectF32, {is, Value{0.5f}, Value{-0.5f}});
    };
    const std::array<Value, 4> position{coordinate(1), coordinate(2), Value{0.5f}, Value{1.0f}};
    for (u32 c = 0; c < 4; ++c) {
        op(Opcode::SetAttribute, {Value{IR::Attribute::Position0}, position[c], Value{c}});
    }
    op(Opcode::Epilogue, {});
    IR::Program program{info};
    program.blocks = {block};
    IR::AbstractSyntaxNode node{};
    node.type = IR::AbstractSyntaxNode::Type::Block;
    node.data.block = block;
    IR::AbstractSyntaxNode ret{};
    ret.type = IR::AbstractSyntaxNode::Type::Return;
    program.syntax_list = {node, ret};

    MotionVectors::params_address = params_address;
    MotionVectors::positions_address = positions_address;
    Bindings bindings;
    TestSupport::GraphicsJob job;
    job.vertex = EmitSPIRV(TestSupport::LavapipeProfile(), runtime, program, bindings);
    // The addresses are global and needed only during emission. They are cleared before the next
    // assertion, whose failure would leave the test early and let later tests see them.
    MotionVectors::params_address = 0;
    MotionVectors::positions_address = 0;
    ASSERT_EQ(TestSupport::Validate(job.vertex), "") << TestSupport::Disassemble(job.vertex);
    job.fragment = SolidFragmentShader();
    // The shader makes its positions from the vertex id, so these zeros only supply three vertices
    // of eight floats each.
    job.vertices.assign(3 * 8, 0.0f);
    // Selects the record that was copied to byte 32 above.
    const u32 motion_param = 1;
    std::memcpy(&job.push_data[120], &motion_param, 4);
    ASSERT_EQ(vk.Draw(job), "");

    // Write base 0 puts vertex 0 at the start of the buffer; three vertices of four floats follow
    // one another.
    std::array<f32, 12> stored{};
    std::memcpy(stored.data(), positions, sizeof(stored));
    const std::array<f32, 12> expected{-0.5f, -0.5f, 0.5f, 1.0f, 0.5f, -0.5f,
                                       0.5f,  1.0f,  -0.5f, 0.5f, 0.5f, 1.0f};
    EXPECT_EQ(stored, expected);
    // The triangle was drawn as well.
    EXPECT_EQ(job.color[4 * TestSupport::GraphicsSize + 4], 0xFFFFFFFFu);
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
