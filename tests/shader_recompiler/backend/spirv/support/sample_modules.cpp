/*
 * Assembles complete compute modules with ModuleBuilder alone, without going through the shader
 * IR. One builder makes a fixed module with a loop, a forward call and 64-bit arithmetic; the
 * other makes a frame that loads a word, lets the caller's callback transform it and stores the
 * result. Both declare types and buffers first, then functions, and finish with the entry point
 * and a local size of eight before assembling. The buffers sit in descriptor set 0 and are indexed
 * by the x component of the global invocation id.
 */
#include "shader_recompiler/backend/spirv/module_builder.h"
#include "support/sample_modules.h"

namespace Shader::Backend::SPIRV::TestSupport {

// For invocation 3 the loop adds 0, 1 and 2 to get 3, and the helper turns that into 9. Invocation
// 0 leaves the loop at its first test with sum 0 and stores 6.
std::vector<u32> BuildLoopSumModule() {
    ModuleBuilder m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Int64);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);

    const Id void_type = m.TypeVoid();
    const Id bool_type = m.TypeBool();
    const Id u32_type = m.TypeInt(32, 0);
    const Id u64_type = m.TypeInt(64, 0);
    const Id uvec3 = m.TypeVector(u32_type, 3);
    const Id zero = m.Constant(u32_type, 0u);
    const Id one = m.Constant(u32_type, 1u);

    const Id runtime_array = m.TypeRuntimeArray(u32_type);
    m.Decorate(runtime_array, spv::Decoration::ArrayStride, 4);
    const Id block = m.TypeStruct(runtime_array);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
    const Id buffer = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                          spv::StorageClass::StorageBuffer);
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0);
    m.Decorate(buffer, spv::Decoration::Binding, 0);
    m.Name(buffer, "out_buffer");
    const Id global_id = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3),
                                             spv::StorageClass::Input);
    m.Decorate(global_id, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);

    // Declared before it is defined: main calls it first.
    const Id helper = m.ForwardDeclarationId();
    const Id helper_type = m.TypeFunction(u32_type, u32_type);

    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                 m.TypeFunction(void_type));
    const Id entry = m.AddLabel();
    const Id index = m.OpCompositeExtract(u32_type, m.OpLoad(uvec3, global_id), 0u);
    const Id header = m.OpLabel();
    const Id body = m.OpLabel();
    const Id continue_block = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(header);

    m.AddLabel(header);
    // The order here fixes the operand numbers used when the phis are patched: operand 0 comes
    // from entry, operand 1 from the continue block.
    const std::array<Id, 2> preds{entry, continue_block};
    // The phis are deferred because i_next and sum_next do not exist yet. SPIR-V requires phis to
    // come first in their block, ahead of the comparison.
    const Id i = m.DeferredOpPhi(u32_type, preds);
    const Id sum = m.DeferredOpPhi(u32_type, preds);
    const Id more = m.OpULessThan(bool_type, i, index);
    // SPIR-V requires the merge instruction to stand directly before the branch that ends the loop
    // header.
    m.OpLoopMerge(merge, continue_block, spv::LoopControlMask::MaskNone);
    m.OpBranchConditional(more, body, merge);

    m.AddLabel(body);
    const Id sum_next = m.OpIAdd(u32_type, sum, i);
    m.OpBranch(continue_block);

    m.AddLabel(continue_block);
    const Id i_next = m.OpIAdd(u32_type, i, one);
    m.OpBranch(header);

    m.AddLabel(merge);
    const Id result = m.OpFunctionCall(u32_type, helper, sum);
    const Id pointer = m.OpAccessChain(m.TypePointer(spv::StorageClass::StorageBuffer, u32_type),
                                       buffer, zero, index);
    m.OpStore(pointer, result);
    m.OpReturn();
    m.OpFunctionEnd();

    // helper(x) = low(x + 0x1'0000'0005) + high(x + 0x1'0000'0005) = x + 6.
    m.DefineNextResult(helper);
    // The function takes the id reserved as helper, which the call in main already uses, so the
    // returned id is not needed.
    m.OpFunction(u32_type, spv::FunctionControlMask::MaskNone, helper_type);
    const Id x = m.OpFunctionParameter(u32_type);
    m.AddLabel();
    // With x = 3 the sum is 0x1'0000'0008, so low is 8, high is 1 and the result is 9. The x + 6
    // equality holds while x + 5 fits in 32 bits, because a carry would raise the high word.
    const Id wide = m.OpIAdd(u64_type, m.OpUConvert(u64_type, x),
                             m.Constant(u64_type, u64{0x1'0000'0005ULL}));
    const Id low = m.OpUConvert(u32_type, wide);
    const Id high = m.OpUConvert(u32_type, m.OpShiftRightLogical(u64_type, wide, m.Constant(u32_type, 32u)));
    m.OpReturnValue(m.OpIAdd(u32_type, low, high));
    m.OpFunctionEnd();

    const std::array<Id, 2> values_i{zero, i_next};
    const std::array<Id, 2> values_sum{zero, sum_next};
    // The callback gets no phi number, so it counts: after operand 1 it moves from the values of i
    // to those of sum. This relies on phis being visited in creation order, with operand 0 before
    // operand 1.
    m.PatchDeferredPhi([&, phi = 0](size_t operand, Id label) mutable {
        const auto& values = phi == 0 ? values_i : values_sum;
        const Id value = values[operand];
        if (operand == 1) {
            ++phi;
        }
        return PhiOperand{value, label};
    });

    // The interface lists the storage buffer next to the builtin input, as newer SPIR-V requires
    // for each global variable the entry point uses.
    const std::array<Id, 2> interfaces{buffer, global_id};
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 8, 1, 1);
    return m.Assemble();
}

} // namespace Shader::Backend::SPIRV::TestSupport

namespace Shader::Backend::SPIRV::TestSupport {

// Both callbacks must be set, since calling an empty std::function throws.
std::vector<u32> BuildMapModule(const std::function<void(ModuleBuilder&, const MapTypes&)>& prepare,
                                const std::function<Id(ModuleBuilder&, const MapTypes&, Id)>& body) {
    ModuleBuilder m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const MapTypes t{m.TypeBool(), m.TypeInt(32, 0), m.TypeInt(32, 1), m.TypeFloat(32)};
    const Id void_type = m.TypeVoid();
    const Id uvec3 = m.TypeVector(t.u32, 3);
    const Id runtime_array = m.TypeRuntimeArray(t.u32);
    m.Decorate(runtime_array, spv::Decoration::ArrayStride, 4);
    const Id block = m.TypeStruct(runtime_array);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
    const Id block_pointer = m.TypePointer(spv::StorageClass::StorageBuffer, block);
    std::array<Id, 2> buffers;
    for (u32 i = 0; i < 2; ++i) {
        buffers[i] = m.AddGlobalVariable(block_pointer, spv::StorageClass::StorageBuffer);
        m.Decorate(buffers[i], spv::Decoration::DescriptorSet, 0);
        m.Decorate(buffers[i], spv::Decoration::Binding, i);
    }
    const Id global_id = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3),
                                             spv::StorageClass::Input);
    m.Decorate(global_id, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);

    // Runs between the global declarations and main, so a function defined here is complete before
    // main opens. Ids it creates can be captured and used by body.
    prepare(m, t);

    const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                 m.TypeFunction(void_type));
    m.AddLabel();
    const Id zero = m.Constant(t.u32, 0u);
    const Id element = m.TypePointer(spv::StorageClass::StorageBuffer, t.u32);
    const Id index = m.OpCompositeExtract(t.u32, m.OpLoad(uvec3, global_id), 0u);
    const Id in = m.OpLoad(t.u32, m.OpAccessChain(element, buffers[0], zero, index));
    // The result must be a u32 id, since it is stored through a u32 pointer. If body adds blocks,
    // it must leave the last one open, because the store and return follow in it.
    const Id out = body(m, t, in);
    m.OpStore(m.OpAccessChain(element, buffers[1], zero, index), out);
    m.OpReturn();
    m.OpFunctionEnd();

    const std::array<Id, 3> interfaces{buffers[0], buffers[1], global_id};
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 8, 1, 1);
    return m.Assemble();
}

} // namespace Shader::Backend::SPIRV::TestSupport
