/*
 * Emits the code that runs at shader entry and exit, plus discard, geometry stream, debug print
 * and clock instructions. The epilogue carries most of the weight: it records vertex positions for
 * motion vectors, writes the motion vector, and then rewrites the output position for depth range
 * and clip space. These steps communicate through output variables and push constants on the
 * context, so their order decides which position each one sees. Code that opens new blocks stores
 * the new label in ctx.last_label, which later phi nodes depend on.
 */
#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/motion_vectors.h"

namespace Shader::Backend::SPIRV {

namespace {

// The number is a member index into the push constant block, not a byte offset, and must name a
// float member; PushU32 is the counterpart for unsigned ones.
Id PushF32(EmitContext& ctx, std::uint32_t member) {
    const Id pointer = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.f32_ids[1]);
    return ctx.OpLoad(ctx.f32_ids[1],
                      ctx.OpAccessChain(pointer, ctx.push_data_block, ctx.ConstU32(member)));
}

Id PushU32(EmitContext& ctx, std::uint32_t member) {
    const Id pointer = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.u32_ids[1]);
    return ctx.OpLoad(ctx.u32_ids[1],
                      ctx.OpAccessChain(pointer, ctx.push_data_block, ctx.ConstU32(member)));
}

Id Component(EmitContext& ctx, Id vector, std::uint32_t index) {
    return ctx.OpCompositeExtract(ctx.f32_ids[1], vector, index);
}

// Maps depth from the range -w..w to 0..w by computing (z + w) / 2. With w = 2, z = -2 becomes 0,
// z = 0 becomes 1 and z = 2 stays 2.
void ConvertDepthMode(EmitContext& ctx) {
    const Id f32 = ctx.f32_ids[1];
    const Id position = ctx.OpLoad(ctx.f32_ids[4], ctx.output_position);
    const Id z = ctx.OpFMul(f32, ctx.OpFAdd(f32, Component(ctx, position, 2), Component(ctx, position, 3)),
                            ctx.ConstF32(0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.f32_ids[4], z, position, 2u));
}

// Applies the viewport scale and offset from the push constants in the shader, then maps the
// window coordinate back to -1..1 over a fixed extent. Components z and w go through unchanged,
// which preserves a depth conversion made before.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    ASSERT_MSG(!ctx.Stores(IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id f32 = ctx.f32_ids[1];
    const Id position = ctx.OpLoad(ctx.f32_ids[4], ctx.output_position);
    const Id xoffset = PushF32(ctx, 0);
    const Id yoffset = PushF32(ctx, 1);
    const Id xscale = PushF32(ctx, 2);
    const Id yscale = PushF32(ctx, 3);
    // Half of the largest viewport, capped at 8192: a maximum of 32768 halves to 16384 and is cut
    // to 8192.
    const float half_width = static_cast<float>(std::min<std::uint32_t>(ctx.profile.max_viewport_width >> 1, 8192u));
    const float half_height = static_cast<float>(std::min<std::uint32_t>(ctx.profile.max_viewport_height >> 1, 8192u));
    // Computes (value * scale + offset) / half - 1. With scale 1, offset 0 and half 8192, a value
    // of 4096 gives -0.5 and 16384 gives 1.
    const auto convert = [&](Id value, Id scale, Id offset, float half) {
        const Id window = ctx.OpFAdd(f32, ctx.OpFMul(f32, value, scale), offset);
        return ctx.OpFSub(f32, ctx.OpFDiv(f32, window, ctx.ConstF32(half)), ctx.ConstF32(1.0f));
    };
    const Id x = convert(Component(ctx, position, 0), xscale, xoffset, half_width);
    const Id y = convert(Component(ctx, position, 1), yscale, yoffset, half_height);
    ctx.OpStore(ctx.output_position,
                ctx.OpCompositeConstruct(ctx.f32_ids[4], x, y, Component(ctx, position, 2),
                                         Component(ctx, position, 3)));
}

// Records this vertex's position for the next frame and passes the previous one on.
void StoreMotionPositions(EmitContext& ctx) {
    const Id u32 = ctx.u32_ids[1];
    const Id u64 = ctx.u64_id;
    const Id bool_type = ctx.bool_id;
    const Id position = ctx.OpLoad(ctx.f32_ids[4], ctx.output_position);
    const Id param = PushU32(ctx, 11);
    const Id uvec4_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.u32_ids[4]);
    const Id vec4_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.f32_ids[4]);
    const Id u32_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, u32);
    // Records are 32 bytes, read as two vectors of 16. The index is widened to 64 bits before the
    // multiplication; index 3 starts at byte 96.
    const Id record_offset = ctx.OpIMul(u64, ctx.OpUConvert(u64, param), ctx.Constant(u64, std::uint64_t{32}));
    const auto load_record = [&](std::uint64_t base) {
        const Id address = ctx.OpIAdd(u64, ctx.Constant(u64, base), record_offset);
        return ctx.OpLoad(ctx.u32_ids[4], ctx.OpConvertUToPtr(uvec4_pointer, address),
                          spv::MemoryAccessMask::Aligned, {16u});
    };
    // Both addresses are baked into the shader as constants, so the module is valid just as long
    // as the buffers stay at these addresses.
    const std::uint64_t params = MotionVectors::params_address;
    const std::uint64_t positions = MotionVectors::positions_address;
    const Id a = load_record(params);
    const Id b = load_record(params + 16);
    const auto part = [&](Id v, std::uint32_t i) { return ctx.OpCompositeExtract(u32, v, i); };
    // Makes the index relative to the first vertex of the record. An index below it wraps to a
    // huge unsigned number and fails the range test that follows.
    const Id vertex = ctx.OpISub(u32, ctx.OpLoad(u32, ctx.vertex_index), part(b, 0));
    const Id instance = ctx.OpISub(u32, ctx.OpLoad(u32, ctx.instance_index), part(b, 1));
    const Id in_range = ctx.OpLogicalAnd(bool_type, ctx.OpULessThan(bool_type, vertex, part(a, 2)),
                                         ctx.OpULessThan(bool_type, instance, part(b, 2)));
    // One row of vertices per instance: relative vertex 3 of instance 1 with 10 vertices per
    // instance is slot 13.
    const Id slot = ctx.OpIAdd(u32, vertex, ctx.OpIMul(u32, instance, part(a, 2)));
    // The range test is part of both flags, so an index outside the record neither writes nor
    // reads a slot.
    const auto flag = [&](std::uint32_t bit) {
        return ctx.OpLogicalAnd(
            bool_type, in_range,
            ctx.OpINotEqual(bool_type, ctx.OpBitwiseAnd(u32, part(a, 3), ctx.ConstU32(bit)),
                            ctx.u32_zero_value));
    };
    const Id do_write = flag(1);
    const Id do_read = flag(2);
    // Slots are 16 bytes, one vec4. Base 100 plus slot 13 gives byte offset 1808 from the start of
    // the positions.
    const auto slot_address = [&](Id base_slot) {
        return ctx.OpIAdd(u64, ctx.Constant(u64, positions),
                          ctx.OpIMul(u64, ctx.OpUConvert(u64, ctx.OpIAdd(u32, base_slot, slot)),
                                     ctx.Constant(u64, std::uint64_t{16})));
    };

    const Id write_label = ctx.OpLabel();
    const Id write_merge = ctx.OpLabel();
    ctx.OpSelectionMerge(write_merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(do_write, write_label, write_merge);
    ctx.last_label = ctx.AddLabel(write_label);
    const Id base = slot_address(part(a, 0));
    for (std::uint32_t n = 0; n < 4; ++n) {
        const Id pointer = ctx.OpConvertUToPtr(
            u32_pointer, ctx.OpIAdd(u64, base, ctx.Constant(u64, std::uint64_t{4} * n)));
        // A vertex can be shaded more than once, so several invocations may store to the same
        // slot; atomics keep that from being a data race. The old value is ignored, and the
        // semantics operand is zero, so no ordering is implied.
        ctx.OpAtomicExchange(u32, pointer, ctx.ConstU32(static_cast<std::uint32_t>(spv::Scope::Device)),
                             ctx.u32_zero_value, ctx.OpBitcast(u32, Component(ctx, position, n)));
    }
    ctx.OpBranch(write_merge);
    ctx.last_label = ctx.AddLabel(write_merge);

    // The phi below needs the block that branches past the read, which is the merge block of the
    // write and not the function's first block.
    const Id before_read = ctx.last_label;
    const Id read_label = ctx.OpLabel();
    const Id read_merge = ctx.OpLabel();
    ctx.OpSelectionMerge(read_merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(do_read, read_label, read_merge);
    ctx.last_label = ctx.AddLabel(read_label);
    const Id previous = ctx.OpLoad(ctx.f32_ids[4],
                                   ctx.OpConvertUToPtr(vec4_pointer, slot_address(part(a, 1))),
                                   spv::MemoryAccessMask::Aligned, {16u});
    ctx.OpBranch(read_merge);
    ctx.last_label = ctx.AddLabel(read_merge);
    // Without a stored position the current one is used for both frames, which gives no motion.
    const Id chosen = ctx.OpPhi(ctx.f32_ids[4], position, before_read, previous, read_label);
    const Id read_flag = ctx.OpSelect(ctx.f32_ids[1], do_read, ctx.ConstF32(1.0f), ctx.f32_zero_value);
    ctx.OpStore(ctx.output_motion_cur, position);
    // Component 2 of the previous position is replaced by 1 or 0, telling the fragment stage
    // whether a position was read. x, y and w remain for the projection.
    ctx.OpStore(ctx.output_motion_prev,
                ctx.OpCompositeInsert(ctx.f32_ids[4], read_flag, chosen, 2u));
}

// Writes previous minus current position, scaled by the viewport, into x and y, the read flag into
// z and the fragment's depth into w. With projected x of 0.5 before, 0.25 now and a scale of 960,
// x becomes 240.
void StoreMotionVector(EmitContext& ctx) {
    const Id f32 = ctx.f32_ids[1];
    // Without position inputs there is no motion to compute, but the depth is still written.
    if (!ctx.input_motion_cur) {
        const Id frag_z = Component(ctx, ctx.OpLoad(ctx.f32_ids[4], ctx.frag_coord), 2);
        const Id zero = ctx.f32_zero_value;
        ctx.OpStore(ctx.output_motion_vector,
                    ctx.OpCompositeConstruct(ctx.f32_ids[4], zero, zero, zero, frag_z));
        return;
    }
    const Id cur = ctx.OpLoad(ctx.f32_ids[4], ctx.input_motion_cur);
    const Id prev = ctx.OpLoad(ctx.f32_ids[4], ctx.input_motion_prev);
    const Id xscale = PushF32(ctx, 2);
    const Id yscale = PushF32(ctx, 3);
    const auto projected = [&](Id v, std::uint32_t i) {
        return ctx.OpFDiv(f32, Component(ctx, v, i), Component(ctx, v, 3));
    };
    const Id mx = ctx.OpFMul(f32, ctx.OpFSub(f32, projected(prev, 0), projected(cur, 0)), xscale);
    const Id my = ctx.OpFMul(f32, ctx.OpFSub(f32, projected(prev, 1), projected(cur, 1)), yscale);
    const Id epsilon = ctx.ConstF32(std::bit_cast<float>(0x3727C5ACu));
    // Points with w at or below the threshold have no usable projection. The divisions above are
    // still executed; their results are dropped by the select, and a NaN w fails the ordered
    // compare as well.
    const Id valid = ctx.OpLogicalAnd(ctx.bool_id,
                                      ctx.OpFOrdGreaterThan(ctx.bool_id, Component(ctx, prev, 3), epsilon),
                                      ctx.OpFOrdGreaterThan(ctx.bool_id, Component(ctx, cur, 3), epsilon));
    const auto pick = [&](Id v) { return ctx.OpSelect(f32, valid, v, ctx.f32_zero_value); };
    const Id frag_z = Component(ctx, ctx.OpLoad(ctx.f32_ids[4], ctx.frag_coord), 2);
    ctx.OpStore(ctx.output_motion_vector,
                ctx.OpCompositeConstruct(ctx.f32_ids[4], pick(mx), pick(my),
                                         pick(Component(ctx, prev, 2)), frag_z));
}

} // Anonymous namespace

void EmitPrologue(EmitContext& ctx) {
    if (ctx.stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.Loads(IR::Attribute::WorkgroupIndex)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

// Motion positions are stored first because they must be the position as the program wrote it,
// before the two conversions overwrite it. Depth goes before clip space, though either order gives
// the same result, as one changes z and the other x and y.
void EmitEpilogue(EmitContext& ctx) {
    if (ctx.output_motion_cur) {
        StoreMotionPositions(ctx);
    }
    if (ctx.output_motion_vector) {
        StoreMotionVector(ctx);
    }
    if (ctx.stage == HwStage::Vertex) {
        if (ctx.runtime_info.vs_info.convert_depth_range) {
            ConvertDepthMode(ctx);
        }
        if (ctx.runtime_info.vs_info.convert_to_clip_space) {
            ConvertPositionToClipSpace(ctx);
        }
    }
}

// The invocation becomes a helper instead of ending, so derivatives of its quad stay valid.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocation();
}

// Splits the current block: the demote sits in its own block, and the code after it continues in
// the merge block, with last_label moved along so that later phis name the right predecessor.
void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id discard = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, discard, merge);
    ctx.last_label = ctx.AddLabel(discard);
    ctx.OpDemoteToHelperInvocation();
    ctx.OpBranch(merge);
    ctx.last_label = ctx.AddLabel(merge);
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3) {
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    // The instruction's flags hold the number of arguments in use, capped at the four available;
    // the rest are not passed on.
    const u32 count = std::min<u32>(inst->Flags<u32>(), 4);
    // The printf set is non-semantic: the module must say so, and the set's import comes with
    // the first use.
    ctx.AddExtension("SPV_KHR_non_semantic_info");
    ctx.OpDebugPrintf(ctx.void_id, format, std::span<const Id>(args.data(), count));
}

Id EmitMemtime(EmitContext& ctx) {
    if (ctx.profile.supports_shader_clock) {
        return ctx.OpReadClockKHR(ctx.u64_id, ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)));
    }
    // Without clock support the time is a constant, so a shader that subtracts two readings gets
    // zero.
    return ctx.Constant(ctx.u64_id, u64{1});
}

} // namespace Shader::Backend::SPIRV
