/*
 * Emits one SPIR-V instruction for each numeric conversion of the IR, and undefined values for the
 * types that need them. The result type passed in sets the target width, while the source width
 * comes from the operand's own type, which is why several functions have identical bodies.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// The IR has no signed types: signed results use the unsigned type, the instruction carries the
// signedness.

Id EmitConvertS32F32(EmitContext& ctx, Id value) {
    // Rounds toward zero: 3.9 gives 3 and -3.9 gives -3. No clamp is emitted, so an input outside
    // the target range has an undefined result.
    return ctx.OpConvertFToS(ctx.u32_ids[1], value);
}

Id EmitConvertS32F64(EmitContext& ctx, Id value) {
    return ctx.OpConvertFToS(ctx.u32_ids[1], value);
}

Id EmitConvertU32F32(EmitContext& ctx, Id value) {
    return ctx.OpConvertFToU(ctx.u32_ids[1], value);
}

Id EmitConvertF16F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.f16_ids[1], value);
}

Id EmitConvertF32F16(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.f32_ids[1], value);
}

Id EmitConvertF32F64(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.f32_ids[1], value);
}

Id EmitConvertF64F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.f64_ids[1], value);
}

Id EmitConvertF32S32(EmitContext& ctx, Id value) {
    // Reads the operand's bits as signed: 0xFFFFFFFF becomes -1.0 here, but about 4.29e9 in
    // EmitConvertF32U32.
    return ctx.OpConvertSToF(ctx.f32_ids[1], value);
}

Id EmitConvertF32U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.f32_ids[1], value);
}

Id EmitConvertF64S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.f64_ids[1], value);
}

Id EmitConvertF64U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.f64_ids[1], value);
}

Id EmitConvertF32U16(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.f32_ids[1], value);
}

Id EmitConvertU16U32(EmitContext& ctx, Id value) {
    // Narrowing keeps the low bits only: 0x12345 becomes 0x2345.
    return ctx.OpUConvert(ctx.u16_id, value);
}

Id EmitConvertU32U16(EmitContext& ctx, Id value) {
    // Widening fills the upper bits with zeros.
    return ctx.OpUConvert(ctx.u32_ids[1], value);
}

Id EmitConvertU64U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.u64_id, value);
}

Id EmitConvertU8U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.u8_id, value);
}

Id EmitConvertU32U8(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.u32_ids[1], value);
}

// OpSConvert takes the signedness from the operand's width only, so an unsigned 8- or 16-bit
// operand is still sign-extended.
Id EmitConvertS32S8(EmitContext& ctx, Id value) {
    // 0xFF becomes 0xFFFFFFFF here, where EmitConvertU32U8 gives 0x000000FF.
    return ctx.OpSConvert(ctx.u32_ids[1], value);
}

Id EmitConvertS32S16(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.u32_ids[1], value);
}

Id EmitUndefU1(EmitContext& ctx) {
    // The value may be anything, so the shader's result must not depend on it.
    return ctx.OpUndef(ctx.bool_id);
}

// Undefined 8- and 16-bit values must not reach this backend; the bodies exist only to satisfy the
// dispatch table.
Id EmitUndefU8(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitUndefU16(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitUndefU32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_ids[1]);
}

Id EmitUndefU32x2(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_ids[2]);
}

Id EmitUndefU32x3(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_ids[3]);
}

Id EmitUndefU32x4(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_ids[4]);
}

Id EmitUndefF32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.f32_ids[1]);
}

// A lane mask kept in an SGPR pair across blocks has paths without a write.
Id EmitUndefU64(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u64_id);
}

} // namespace Shader::Backend::SPIRV
