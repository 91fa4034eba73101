/*
 * Emits the building, reading, changing and shuffling of u32 and f32 vectors, and the selection
 * between two values. The emitters differ mainly in the result type they pass on, which must match
 * the operands' element type. Construction from scalars goes through a common helper that folds it
 * into a constant when it can. The vector operations modify nothing in place: an insert or shuffle
 * yields a new id and the source vectors stay valid.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {

namespace {

// Builds a vector from scalars, as a constant if every argument of `inst` is an immediate. The
// check is required, since the parts of an OpConstantComposite must themselves be constants; one
// computed argument forces the run-time form. The number of ids must equal the width of `type`.
template <typename... Ids>
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type, Ids... ids) {
    if (inst->AreAllArgsImmediates()) {
        return ctx.ConstantComposite(type, ids...);
    }
    return ctx.OpCompositeConstruct(type, ids...);
}

// Two 2-vectors concatenated into a 4-vector. Vector operands are never immediates, so this is
// always a construction.
Id Construct2x2(EmitContext& ctx, const VectorIds& types, Id a, Id b) {
    // OpCompositeConstruct accepts vectors as parts and lines up their components, so (1, 2) and
    // (3, 4) give (1, 2, 3, 4).
    return ctx.OpCompositeConstruct(types[4], a, b);
}

} // Anonymous namespace

// The result type's width has to follow the number of elements passed.
Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.u32_ids[2], e1, e2);
}

Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {
    return Construct(ctx, inst, ctx.u32_ids[3], e1, e2, e3);
}

Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4) {
    return Construct(ctx, inst, ctx.u32_ids[4], e1, e2, e3, e4);
}

Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst*, Id e1, Id e2) {
    return Construct2x2(ctx, ctx.u32_ids, e1, e2);
}

// `index` goes into the instruction as a literal, so it must be known while emitting and lie below
// the vector's width.
Id EmitCompositeExtractU32x2(EmitContext& ctx, Id composite, u32 index) {
    return ctx.OpCompositeExtract(ctx.u32_ids[1], composite, index);
}

Id EmitCompositeExtractU32x3(EmitContext& ctx, Id composite, u32 index) {
    return ctx.OpCompositeExtract(ctx.u32_ids[1], composite, index);
}

Id EmitCompositeExtractU32x4(EmitContext& ctx, Id composite, u32 index) {
    return ctx.OpCompositeExtract(ctx.u32_ids[1], composite, index);
}

// Returns a copy of `composite` with one component replaced. SPIR-V takes the new component before
// the vector, so the two operands swap places here.
Id EmitCompositeInsertU32x2(EmitContext& ctx, Id composite, Id object, u32 index) {
    return ctx.OpCompositeInsert(ctx.u32_ids[2], object, composite, index);
}

Id EmitCompositeInsertU32x3(EmitContext& ctx, Id composite, Id object, u32 index) {
    return ctx.OpCompositeInsert(ctx.u32_ids[3], object, composite, index);
}

Id EmitCompositeInsertU32x4(EmitContext& ctx, Id composite, Id object, u32 index) {
    return ctx.OpCompositeInsert(ctx.u32_ids[4], object, composite, index);
}

// The indices run through a's components first and then b's: with two 2-vectors, 0 and 1 are a's
// and 2 and 3 are b's, so indices 1, 2 give (a.y, b.x). The count of indices sets the result
// width, whatever the width of the inputs.
Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1) {
    return ctx.OpVectorShuffle(ctx.u32_ids[2], a, b, i0, i1);
}

Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2) {
    return ctx.OpVectorShuffle(ctx.u32_ids[3], a, b, i0, i1, i2);
}

Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2, u32 i3) {
    return ctx.OpVectorShuffle(ctx.u32_ids[4], a, b, i0, i1, i2, i3);
}

// The f32 emitters follow the u32 ones with the float types, including the folding into constants.
Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.f32_ids[2], e1, e2);
}

Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {
    return Construct(ctx, inst, ctx.f32_ids[3], e1, e2, e3);
}

Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4) {
    return Construct(ctx, inst, ctx.f32_ids[4], e1, e2, e3, e4);
}

Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst*, Id e1, Id e2) {
    return Construct2x2(ctx, ctx.f32_ids, e1, e2);
}

Id EmitCompositeExtractF32x2(EmitContext& ctx, Id composite, u32 index) {
    return ctx.OpCompositeExtract(ctx.f32_ids[1], composite, index);
}

Id EmitCompositeExtractF32x3(EmitContext& ctx, Id composite, u32 index) {
    return ctx.OpCompositeExtract(ctx.f32_ids[1], composite, index);
}

Id EmitCompositeExtractF32x4(EmitContext& ctx, Id composite, u32 index) {
    return ctx.OpCompositeExtract(ctx.f32_ids[1], composite, index);
}

// Same swap of vector and component as in the u32 inserts.
Id EmitCompositeInsertF32x2(EmitContext& ctx, Id composite, Id object, u32 index) {
    return ctx.OpCompositeInsert(ctx.f32_ids[2], object, composite, index);
}

Id EmitCompositeInsertF32x3(EmitContext& ctx, Id composite, Id object, u32 index) {
    return ctx.OpCompositeInsert(ctx.f32_ids[3], object, composite, index);
}

Id EmitCompositeInsertF32x4(EmitContext& ctx, Id composite, Id object, u32 index) {
    return ctx.OpCompositeInsert(ctx.f32_ids[4], object, composite, index);
}

Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1) {
    return ctx.OpVectorShuffle(ctx.f32_ids[2], a, b, i0, i1);
}

Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2) {
    return ctx.OpVectorShuffle(ctx.f32_ids[3], a, b, i0, i1, i2);
}

Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2, u32 i3) {
    return ctx.OpVectorShuffle(ctx.f32_ids[4], a, b, i0, i1, i2, i3);
}

// OpSelect picks between two values that are both already computed; it opens no block and skips no
// work. The result type must be that of both values, hence one emitter for each type.
Id EmitSelectU1(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.bool_id, cond, true_value, false_value);
}

Id EmitSelectU32(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.u32_ids[1], cond, true_value, false_value);
}

Id EmitSelectF32(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.f32_ids[1], cond, true_value, false_value);
}

Id EmitSelectU64(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.u64_id, cond, true_value, false_value);
}

} // namespace Shader::Backend::SPIRV
