/*
 * Emits bit-level reinterpretation and the packing of vectors into a 32-bit word and back. Plain
 * casts and the common normalised and half formats map to a single instruction; the integer,
 * 2_10_10_10 and 10_11_11 formats are assembled from bit-field inserts and extracts over shared
 * range tables. In the integer formats the vectors on the unpacked side are float vectors that
 * merely carry integer bits, so they are bitcast and never converted. The first component sits in
 * the lowest bits throughout.
 */
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// A bit range of a 32-bit word.
struct R {
    // Counted from the least significant bit.
    u32 offset;
    u32 size;
};

// Inserts three fields into `base`, which already serves as the lowest field. Bits of `base`
// outside the three ranges survive, so the ranges must cover everything above the first field.
// Each insert takes only the low `size` bits of its value, which cuts negative numbers down to
// their field.
Id InsertBitFields(EmitContext& ctx, Id base, Id a, Id b, Id c, R ra, R rb, R rc) {
    const Id t = ctx.u32_ids[1];
    Id word = ctx.OpBitFieldInsert(t, base, a, ctx.ConstU32(ra.offset), ctx.ConstU32(ra.size));
    word = ctx.OpBitFieldInsert(t, word, b, ctx.ConstU32(rb.offset), ctx.ConstU32(rb.size));
    return ctx.OpBitFieldInsert(t, word, c, ctx.ConstU32(rc.offset), ctx.ConstU32(rc.size));
}

// Signed extraction copies the field's top bit upwards, unsigned fills with zeros: a 10-bit field
// 0x3FF becomes 0xFFFFFFFF (-1) or 1023. The result type is u32 in both cases, so the caller has
// to pick the matching conversion.
template <bool is_signed>
std::array<Id, 4> ExtractBitFields(EmitContext& ctx, Id word, R r0, R r1, R r2, R r3) {
    const Id t = ctx.u32_ids[1];
    const auto extract = [&](R r) {
        if constexpr (is_signed) {
            return ctx.OpBitFieldSExtract(t, word, ctx.ConstU32(r.offset), ctx.ConstU32(r.size));
        } else {
            return ctx.OpBitFieldUExtract(t, word, ctx.ConstU32(r.offset), ctx.ConstU32(r.size));
        }
    };
    return {extract(r0), extract(r1), extract(r2), extract(r3)};
}

// `vector` must be a u32 4-vector; float-typed input has to be bitcast first.
std::array<Id, 4> Components4(EmitContext& ctx, Id vector) {
    const Id t = ctx.u32_ids[1];
    return {ctx.OpCompositeExtract(t, vector, 0u), ctx.OpCompositeExtract(t, vector, 1u),
            ctx.OpCompositeExtract(t, vector, 2u), ctx.OpCompositeExtract(t, vector, 3u)};
}

constexpr R R4x8[] = {{0, 8}, {8, 8}, {16, 8}, {24, 8}};
// The ranges adjoin and fill all 32 bits, with the two top bits for w.
constexpr R R2_10[] = {{0, 10}, {10, 10}, {20, 10}, {30, 2}};

// Packs four u32 values into the 2_10_10_10 layout.
Id Pack2_10_10_10(EmitContext& ctx, Id uvec4) {
    const auto c = Components4(ctx, uvec4);
    // c[0] is the base and needs no mask: the other three ranges overwrite bits 10 to 31.
    return InsertBitFields(ctx, c[0], c[1], c[2], c[3], R2_10[1], R2_10[2], R2_10[3]);
}

// Returns the fields as integers with no scaling; signed fields come back as two's complement in
// u32.
template <bool is_signed>
Id Unpack2_10_10_10Raw(EmitContext& ctx, Id word) {
    const auto c = ExtractBitFields<is_signed>(ctx, word, R2_10[0], R2_10[1], R2_10[2], R2_10[3]);
    return ctx.OpCompositeConstruct(ctx.u32_ids[4], c[0], c[1], c[2], c[3]);
}

} // Anonymous namespace

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u16_id, value);
}

Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u32_ids[1], value);
}

Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f16_ids[1], value);
}

Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f32_ids[1], value);
}

// Component 0 becomes the low 32 bits of the result, as in the other casts between a pair and a
// 64-bit value.
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u64_id, value);
}

Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u32_ids[2], value);
}

Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f64_ids[1], value);
}

Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u32_ids[2], value);
}

Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm2x16(ctx.u32_ids[1], value);
}

Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.f32_ids[2], value);
}

Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.u32_ids[1], value);
}

Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm2x16(ctx.f32_ids[2], value);
}

// Keeps the low 16 bits of each component. x is not masked because inserting y replaces its upper
// half: (0x12345, 2) gives 0x00022345.
Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    const Id pair = ctx.OpBitcast(ctx.u32_ids[2], value);
    const Id x = ctx.OpCompositeExtract(ctx.u32_ids[1], pair, 0u);
    const Id y = ctx.OpCompositeExtract(ctx.u32_ids[1], pair, 1u);
    return ctx.OpBitFieldInsert(ctx.u32_ids[1], x, y, ctx.ConstU32(16u), ctx.ConstU32(16u));
}

Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    const Id t = ctx.u32_ids[1];
    const Id x = ctx.OpBitFieldUExtract(t, value, ctx.ConstU32(0u), ctx.ConstU32(16u));
    const Id y = ctx.OpBitFieldUExtract(t, value, ctx.ConstU32(16u), ctx.ConstU32(16u));
    // The integers go back as the bits of floats; read as float numbers they mean nothing until
    // bitcast again.
    return ctx.OpBitcast(ctx.f32_ids[2], ctx.OpCompositeConstruct(ctx.u32_ids[2], x, y));
}

// Packing only keeps low bits, so signed values need nothing extra: -1 is stored as 0xFFFF. The
// sign matters again when unpacking.
Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return EmitPackUint2x16(ctx, value);
}

Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    const Id t = ctx.u32_ids[1];
    // Sign-extends, so a stored 0xFFFF returns as 0xFFFFFFFF.
    const Id x = ctx.OpBitFieldSExtract(t, value, ctx.ConstU32(0u), ctx.ConstU32(16u));
    const Id y = ctx.OpBitFieldSExtract(t, value, ctx.ConstU32(16u), ctx.ConstU32(16u));
    return ctx.OpBitcast(ctx.f32_ids[2], ctx.OpCompositeConstruct(ctx.u32_ids[2], x, y));
}

Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackHalf2x16(ctx.u32_ids[1], value);
}

Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.f32_ids[2], value);
}

Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.u32_ids[1], value);
}

Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.f32_ids[4], value);
}

Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm4x8(ctx.u32_ids[1], value);
}

Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.f32_ids[4], value);
}

// Components 1, 2, 3, 4 give 0x04030201. Values above 255 lose their upper bits and are not
// clamped.
Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    const auto c = Components4(ctx, ctx.OpBitcast(ctx.u32_ids[4], value));
    return InsertBitFields(ctx, c[0], c[1], c[2], c[3], R4x8[1], R4x8[2], R4x8[3]);
}

Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    const auto c = ExtractBitFields<false>(ctx, value, R4x8[0], R4x8[1], R4x8[2], R4x8[3]);
    return ctx.OpBitcast(ctx.f32_ids[4],
                         ctx.OpCompositeConstruct(ctx.u32_ids[4], c[0], c[1], c[2], c[3]));
}

Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return EmitPackUint4x8(ctx, value);
}

// Differs from the unsigned version only in sign extension: byte 0x80 becomes 0xFFFFFF80 (-128).
Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    const auto c = ExtractBitFields<true>(ctx, value, R4x8[0], R4x8[1], R4x8[2], R4x8[3]);
    return ctx.OpBitcast(ctx.f32_ids[4],
                         ctx.OpCompositeConstruct(ctx.u32_ids[4], c[0], c[1], c[2], c[3]));
}

// Converts x and y to 11-bit floats and z to a 10-bit one by calling helper functions of the
// module, then places them at bits 0, 11 and 22. The sizes add up to 32, and the two inserts
// overwrite whatever x has above bit 10.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id f32 = ctx.f32_ids[1];
    const Id uint = ctx.u32_ids[1];
    const Id x = ctx.OpFunctionCall(uint, ctx.f32_to_uf11, ctx.OpCompositeExtract(f32, value, 0u));
    const Id y = ctx.OpFunctionCall(uint, ctx.f32_to_uf11, ctx.OpCompositeExtract(f32, value, 1u));
    const Id z = ctx.OpFunctionCall(uint, ctx.f32_to_uf10, ctx.OpCompositeExtract(f32, value, 2u));
    const Id xy = ctx.OpBitFieldInsert(uint, x, y, ctx.ConstU32(11u), ctx.ConstU32(11u));
    return ctx.OpBitFieldInsert(uint, xy, z, ctx.ConstU32(22u), ctx.ConstU32(10u));
}

Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id f32 = ctx.f32_ids[1];
    const Id uint = ctx.u32_ids[1];
    // The offsets and sizes must mirror those used for packing, and each field goes to the helper
    // of its own width.
    const auto field = [&](u32 offset, u32 size) {
        return ctx.OpBitFieldUExtract(uint, value, ctx.ConstU32(offset), ctx.ConstU32(size));
    };
    const Id x = ctx.OpFunctionCall(f32, ctx.uf11_to_f32, field(0, 11));
    const Id y = ctx.OpFunctionCall(f32, ctx.uf11_to_f32, field(11, 11));
    const Id z = ctx.OpFunctionCall(f32, ctx.uf10_to_f32, field(22, 10));
    return ctx.OpCompositeConstruct(ctx.f32_ids[3], x, y, z);
}

Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id t = ctx.f32_ids[4];
    // Clamping comes before scaling so that the rounded result fits its field; otherwise the
    // insert would cut off high bits and the value would wrap.
    const Id clamped = ctx.OpFClamp(t, value, ctx.ConstF32(0.0f, 0.0f, 0.0f, 0.0f),
                                    ctx.ConstF32(1.0f, 1.0f, 1.0f, 1.0f));
    // The largest field values are 1023 for ten bits and 3 for two. An input of 0.5 gives 511.5,
    // rounded to the even 512, and in w 1.5, rounded to 2.
    const Id scaled = ctx.OpFMul(t, clamped, ctx.ConstF32(1023.0f, 1023.0f, 1023.0f, 3.0f));
    return Pack2_10_10_10(ctx, ctx.OpConvertFToU(ctx.u32_ids[4], ctx.OpRoundEven(t, scaled)));
}

Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id raw = Unpack2_10_10_10Raw<false>(ctx, value);
    // Divides by the same maxima, so a full field gives exactly 1.0.
    return ctx.OpFDiv(ctx.f32_ids[4], ctx.OpConvertUToF(ctx.f32_ids[4], raw),
                      ctx.ConstF32(1023.0f, 1023.0f, 1023.0f, 3.0f));
}

Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id t = ctx.f32_ids[4];
    const Id clamped = ctx.OpFClamp(t, value, ctx.ConstF32(-1.0f, -1.0f, -1.0f, -1.0f),
                                    ctx.ConstF32(1.0f, 1.0f, 1.0f, 1.0f));
    // The signed range is symmetric: -1.0 scales to -511, stored as 0x201 in ten bits, and the
    // field value -512 is never produced. In w, -1.0 is stored as binary 11.
    const Id scaled = ctx.OpFMul(t, clamped, ctx.ConstF32(511.0f, 511.0f, 511.0f, 1.0f));
    return Pack2_10_10_10(ctx, ctx.OpConvertFToS(ctx.u32_ids[4], ctx.OpRoundEven(t, scaled)));
}

Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id t = ctx.f32_ids[4];
    // The sign-extended fields need OpConvertSToF; an unsigned conversion would turn -1 into about
    // 4.29 billion.
    const Id raw = Unpack2_10_10_10Raw<true>(ctx, value);
    const Id quotient = ctx.OpFDiv(t, ctx.OpConvertSToF(t, raw),
                                   ctx.ConstF32(511.0f, 511.0f, 511.0f, 1.0f));
    // The most negative field (-512, or -2 for w) decodes to -1 like its neighbour.
    return ctx.OpFMax(t, quotient, ctx.ConstF32(-1.0f, -1.0f, -1.0f, -1.0f));
}

// No clamping: each component is cut to its field, so 1024 in x is stored as 0.
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    return Pack2_10_10_10(ctx, ctx.OpBitcast(ctx.u32_ids[4], value));
}

Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f32_ids[4], Unpack2_10_10_10Raw<false>(ctx, value));
}

// The low bits of a two's complement number are the same whether it is read as signed or not, so
// the unsigned packing serves.
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return EmitPackUint2_10_10_10(ctx, value);
}

Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f32_ids[4], Unpack2_10_10_10Raw<true>(ctx, value));
}

} // namespace Shader::Backend::SPIRV
