/*
 * Builds small compute programs directly in the shader IR and passes them to the SPIR-V backend.
 * The constructor describes an input and an output buffer and computes the invocation's global
 * index in the first block; Input and Output derive their word addresses from that index, and Op
 * appends everything to the current block. Emit then wraps the blocks in a syntax list and
 * generates the module, so all instructions must be added before it is called.
 */
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/inst.h"
#include "support/compute_program.h"

namespace Shader::Backend::SPIRV::TestSupport {

Profile LavapipeProfile() {
    Profile profile{};
    profile.supported_spirv = 0x00010600;
    profile.subgroup_size = 8;
    profile.supports_separate_denorm_behavior = true;
    profile.supports_separate_rounding_mode = true;
    // lavapipe reports no denorm preserve or flush controls at any width.
    profile.supports_fp16_denorm_preserve = false;
    profile.supports_fp32_denorm_flush = false;
    profile.supports_fp64_denorm_preserve = false;
    profile.supports_fp32_signed_zero_inf_nan_preserve = true;
    profile.supports_fp16_signed_zero_inf_nan_preserve = true;
    profile.supports_fp64_signed_zero_inf_nan_preserve = true;
    profile.supports_shader_float16 = true;
    profile.supports_float64 = true;
    profile.supports_buffer_float_minmax_atomics = false;
    profile.supports_buffer_int64_atomics = true;
    profile.supports_shared_int64_atomics = true;
    profile.supports_stencil_export = true;
    profile.supports_fragment_barycentric = false;
    return profile;
}

ComputeProgram::ComputeProgram(u32 inputs, u32 outputs)
    : info{HwStage::Compute, SwStage::Compute, 0x1234, {}},
      runtime_info{SwStage::Compute, HwStage::Compute}, num_inputs{inputs}, num_outputs{outputs} {
    runtime_info.cs_info.workgroup_size = {8, 1, 1};
    runtime_info.fp_denorm_mode32 = 3;
    runtime_info.fp_denorm_mode16_64 = 3;
    // GlobalIndex reads these two attributes, so they are marked as loaded here.
    info.loads[static_cast<size_t>(IR::Attribute::WorkgroupId)] = 1;
    info.loads[static_cast<size_t>(IR::Attribute::LocalInvocationIndex)] = 1;
    BufferResource in{};
    in.buffer_kind = BufferType::Guest;
    in.used_types = static_cast<u32>(IR::Type::U32);
    // The position in info.buffers is the index that Input (0) and Output (1) pass to the load and
    // store, so the order of the two pushes matters.
    info.buffers.push_back(in);
    BufferResource out = in;
    out.is_written = 1;
    info.buffers.push_back(out);
    block = pools.block_pool.Create(pools.inst_pool);
    entry = block;
    program = std::make_unique<IR::Program>(info);
    // This needs the current block to exist, because Op appends to it. The value is computed once
    // and shared by later inputs and outputs.
    global_index = GlobalIndex();
}

IR::Value ComputeProgram::Op(IR::Opcode op, std::initializer_list<IR::Value> args, u32 flags) {
    // Inserting before end() appends, so instructions keep the order of the calls.
    auto it = block->PrependNewInst(block->end(), op, args, flags);
    return IR::Value{&*it};
}

// Group number times eight plus the index in the group: group 2, local index 3 gives 2 * 8 + 3 =
// 19. The 8 must match workgroup_size in the constructor.
IR::Value ComputeProgram::GlobalIndex() {
    const IR::Value group = Op(IR::Opcode::GetAttributeU32,
                               {IR::Value{IR::Attribute::WorkgroupId}, IR::Value{u32{0}}});
    const IR::Value local = Op(IR::Opcode::GetAttributeU32,
                               {IR::Value{IR::Attribute::LocalInvocationIndex}, IR::Value{u32{0}}});
    return Op(IR::Opcode::IAdd32,
              {Op(IR::Opcode::IMul32, {group, IR::Value{u32{8}}}), local});
}

// Addresses count words: invocation 19 with 3 inputs finds its word 1 at 19 * 3 + 1 = 58. Each
// call emits another load.
IR::Value ComputeProgram::Input(u32 k) {
    const IR::Value base = Op(IR::Opcode::IMul32, {global_index, IR::Value{num_inputs}});
    const IR::Value address = Op(IR::Opcode::IAdd32, {base, IR::Value{k}});
    return Op(IR::Opcode::LoadBufferU32, {IR::Value{u32{0}}, address});
}

IR::Value ComputeProgram::InputF32(u32 k) {
    return Op(IR::Opcode::BitCastF32U32, {Input(k)});
}

void ComputeProgram::Output(u32 k, const IR::Value& value) {
    IR::Value word = value;
    // The store takes a U32, so F32 is stored by its bits and U1 as a selected 1 or 0; other types
    // pass through unchanged.
    switch (value.Type()) {
    case IR::Type::F32:
        word = Op(IR::Opcode::BitCastU32F32, {value});
        break;
    case IR::Type::U1:
        word = Op(IR::Opcode::SelectU32, {value, IR::Value{u32{1}}, IR::Value{u32{0}}});
        break;
    default:
        break;
    }
    const IR::Value base = Op(IR::Opcode::IMul32, {global_index, IR::Value{num_outputs}});
    const IR::Value address = Op(IR::Opcode::IAdd32, {base, IR::Value{k}});
    Op(IR::Opcode::StoreBufferU32, {IR::Value{u32{1}}, address, word});
}

IR::AbstractSyntaxNode BlockNode(IR::Block* block) {
    IR::AbstractSyntaxNode node{};
    node.type = IR::AbstractSyntaxNode::Type::Block;
    node.data.block = block;
    return node;
}

IR::AbstractSyntaxNode ReturnNode() {
    IR::AbstractSyntaxNode node{};
    node.type = IR::AbstractSyntaxNode::Type::Return;
    return node;
}

IR::Block* ComputeProgram::NewBlock() {
    // The current block stays as it is until SetBlock is called with the result.
    return pools.block_pool.Create(pools.inst_pool);
}

std::vector<u32> ComputeProgram::Emit(const Profile& profile, const IR::BlockList& blocks,
                                      const IR::AbstractSyntaxList& syntax_list) {
    // Both lists replace what the program held. The entry block must be among them when Input or
    // Output was used, since it defines the global index.
    program->blocks = blocks;
    program->syntax_list = syntax_list;
    return EmitSPIRV(profile, runtime_info, *program, bindings);
}

std::vector<u32> ComputeProgram::Emit(const Profile& profile) {
    // Takes the current block, which is the entry block unless SetBlock changed it. The syntax
    // list is appended to, so this overload is for one call per program.
    program->blocks = {block};
    program->syntax_list.push_back(BlockNode(block));
    program->syntax_list.push_back(ReturnNode());
    return EmitSPIRV(profile, runtime_info, *program, bindings);
}

} // namespace Shader::Backend::SPIRV::TestSupport
