#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Memory, image, attribute and special emitters not written yet: reaching one stops.

Id EmitReadConst(EmitContext&, IR::Inst*, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ReadConst");
}

Id EmitReadConstBuffer(EmitContext&, u32, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ReadConstBuffer");
}

Id EmitGetUserData(EmitContext&, IR::ScalarReg) {
    UNREACHABLE_MSG("SPIR-V Instruction GetUserData");
}

Id EmitGetAttribute(EmitContext&, IR::Attribute, u32, u32) {
    UNREACHABLE_MSG("SPIR-V Instruction GetAttribute");
}

Id EmitGetAttributeU1(EmitContext&, IR::Attribute, u32) {
    UNREACHABLE_MSG("SPIR-V Instruction GetAttributeU1");
}

void EmitSetAttribute(EmitContext&, IR::Attribute, Id, u32) {
    UNREACHABLE_MSG("SPIR-V Instruction SetAttribute");
}

Id EmitGetPatch(EmitContext&, IR::Patch) {
    UNREACHABLE_MSG("SPIR-V Instruction GetPatch");
}

void EmitSetPatch(EmitContext&, IR::Patch, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SetPatch");
}

Id EmitGetTessGenericAttribute(EmitContext&, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction GetTessGenericAttribute");
}

void EmitSetTcsGenericAttribute(EmitContext&, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SetTcsGenericAttribute");
}

Id EmitReadTcsGenericOuputAttribute(EmitContext&, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ReadTcsGenericOuputAttribute");
}

Id EmitLoadSharedU16(EmitContext&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction LoadSharedU16");
}

Id EmitLoadSharedU32(EmitContext&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction LoadSharedU32");
}

Id EmitLoadSharedU64(EmitContext&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction LoadSharedU64");
}

void EmitWriteSharedU16(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction WriteSharedU16");
}

void EmitWriteSharedU32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction WriteSharedU32");
}

void EmitWriteSharedU64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction WriteSharedU64");
}

Id EmitSharedAtomicIAdd32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicIAdd32");
}

Id EmitSharedAtomicIAdd64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicIAdd64");
}

Id EmitSharedAtomicISub32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicISub32");
}

Id EmitSharedAtomicISub64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicISub64");
}

Id EmitSharedAtomicSMin32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicSMin32");
}

Id EmitSharedAtomicSMin64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicSMin64");
}

Id EmitSharedAtomicUMin32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicUMin32");
}

Id EmitSharedAtomicUMin64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicUMin64");
}

Id EmitSharedAtomicSMax32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicSMax32");
}

Id EmitSharedAtomicSMax64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicSMax64");
}

Id EmitSharedAtomicUMax32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicUMax32");
}

Id EmitSharedAtomicUMax64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicUMax64");
}

Id EmitSharedAtomicInc32(EmitContext&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicInc32");
}

Id EmitSharedAtomicInc64(EmitContext&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicInc64");
}

Id EmitSharedAtomicDec32(EmitContext&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicDec32");
}

Id EmitSharedAtomicDec64(EmitContext&, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicDec64");
}

Id EmitSharedAtomicAnd32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicAnd32");
}

Id EmitSharedAtomicAnd64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicAnd64");
}

Id EmitSharedAtomicOr32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicOr32");
}

Id EmitSharedAtomicOr64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicOr64");
}

Id EmitSharedAtomicXor32(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicXor32");
}

Id EmitSharedAtomicXor64(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicXor64");
}

Id EmitSharedAtomicCmpSwap32(EmitContext&, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicCmpSwap32");
}

Id EmitSharedAtomicCmpSwap64(EmitContext&, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction SharedAtomicCmpSwap64");
}

Id EmitBufferAtomicIAdd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicIAdd32");
}

Id EmitBufferAtomicIAdd64(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicIAdd64");
}

Id EmitBufferAtomicISub32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicISub32");
}

Id EmitBufferAtomicSMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicSMin32");
}

Id EmitBufferAtomicSMin64(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicSMin64");
}

Id EmitBufferAtomicUMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicUMin32");
}

Id EmitBufferAtomicUMin64(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicUMin64");
}

Id EmitBufferAtomicFMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicFMin32");
}

Id EmitBufferAtomicSMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicSMax32");
}

Id EmitBufferAtomicSMax64(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicSMax64");
}

Id EmitBufferAtomicUMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicUMax32");
}

Id EmitBufferAtomicUMax64(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicUMax64");
}

Id EmitBufferAtomicFMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicFMax32");
}

Id EmitBufferAtomicInc32(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicInc32");
}

Id EmitBufferAtomicDec32(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicDec32");
}

Id EmitBufferAtomicAnd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicAnd32");
}

Id EmitBufferAtomicOr32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicOr32");
}

Id EmitBufferAtomicXor32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicXor32");
}

Id EmitBufferAtomicSwap32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicSwap32");
}

Id EmitBufferAtomicCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicCmpSwap32");
}

Id EmitBufferAtomicFCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction BufferAtomicFCmpSwap32");
}

Id EmitImageAtomicIAdd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicIAdd32");
}

Id EmitImageAtomicSMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicSMin32");
}

Id EmitImageAtomicUMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicUMin32");
}

Id EmitImageAtomicSMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicSMax32");
}

Id EmitImageAtomicUMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicUMax32");
}

Id EmitImageAtomicFMax32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicFMax32");
}

Id EmitImageAtomicFMin32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicFMin32");
}

Id EmitImageAtomicInc32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicInc32");
}

Id EmitImageAtomicDec32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicDec32");
}

Id EmitImageAtomicAnd32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicAnd32");
}

Id EmitImageAtomicOr32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicOr32");
}

Id EmitImageAtomicXor32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicXor32");
}

Id EmitImageAtomicExchange32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicExchange32");
}

Id EmitImageAtomicCmpSwap32(EmitContext&, IR::Inst*, u32, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageAtomicCmpSwap32");
}

Id EmitDataAppend(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction DataAppend");
}

Id EmitDataConsume(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction DataConsume");
}

Id EmitImageHandle(EmitContext&, Id, Id) {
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

void EmitImageWrite(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction ImageWrite");
}

Id EmitCubeFaceIndex(EmitContext&, IR::Inst*, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction CubeFaceIndex");
}

void EmitPrologue(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction Prologue");
}

void EmitEpilogue(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction Epilogue");
}

} // namespace Shader::Backend::SPIRV
