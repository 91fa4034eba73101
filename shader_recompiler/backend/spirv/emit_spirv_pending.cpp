/*
 * Halts with the instruction's name when a program uses one of the image operations, the cube face
 * index, or the prologue and epilogue hooks defined here. Each body is a single UNREACHABLE_MSG,
 * so no SPIR-V is added to the context and no state is shared between the functions. Parameters
 * stay unnamed because nothing reads them, yet their types must match the declarations the callers
 * are compiled against.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Memory, image, attribute and special emitters not written yet: reaching one stops.

Id EmitImageHandle(EmitContext&, Id, Id) {
    // The function promises an Id but has no return statement, so this macro must not come back;
    // flowing off the end would be undefined behaviour.
    UNREACHABLE_MSG("SPIR-V Instruction ImageHandle");
}

Id EmitImageSampleRaw(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageSampleRaw");
}

Id EmitImageSampleImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageSampleImplicitLod");
}

Id EmitImageSampleExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, const IR::Value&) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageSampleExplicitLod");
}

Id EmitImageSampleDrefImplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageSampleDrefImplicitLod");
}

Id EmitImageSampleDrefExplicitLod(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageSampleDrefExplicitLod");
}

Id EmitImageGather(EmitContext&, IR::Inst*, u32, Id, const IR::Value&) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageGather");
}

Id EmitImageGatherDref(EmitContext&, IR::Inst*, u32, Id, const IR::Value&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageGatherDref");
}

Id EmitImageQueryDimensions(EmitContext&, IR::Inst*, u32, Id, bool) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageQueryDimensions");
}

Id EmitImageQueryLod(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageQueryLod");
}

Id EmitImageGradient(EmitContext&, IR::Inst*, u32, Id, Id, Id, const IR::Value&, const IR::Value&) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageGradient");
}

Id EmitImageRead(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageRead");
}

// A write yields no value, hence void here where the read above returns an Id.
void EmitImageWrite(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageWrite");
}

Id EmitCubeFaceIndex(EmitContext&, IR::Inst*, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction CubeFaceIndex");
}

// The two hooks below take just the context, since they belong to a whole program and not to one
// IR instruction.
void EmitPrologue(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction Prologue");
}

void EmitEpilogue(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction Epilogue");
}

} // namespace Shader::Backend::SPIRV
