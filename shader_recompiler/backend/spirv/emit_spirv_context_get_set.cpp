#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

struct BufferAccess {
    BufferDefinition::View view;
    Id offset;
    Id element_type;
};

Id ElementAddress(EmitContext& ctx, Id address, Id offset, u32 component) {
    if (offset) {
        address = ctx.OpIAdd(ctx.u32_ids[1], address, offset);
    }
    if (component != 0) {
        address = ctx.OpIAdd(ctx.u32_ids[1], address, ctx.ConstU32(component));
    }
    return address;
}

Id LoadBuffer(EmitContext& ctx, const BufferAccess& access, Id address, u32 components,
              Id member = {}) {
    const Id index = member ? member : ctx.u32_zero_value;
    std::array<Id, 4> values{};
    for (u32 k = 0; k < components; ++k) {
        const Id pointer =
            ctx.OpAccessChain(access.view.pointer_type, access.view.id, index,
                              ElementAddress(ctx, address, access.offset, k));
        values[k] = ctx.OpLoad(access.element_type, pointer);
    }
    if (components == 1) {
        return values[0];
    }
    const VectorIds& types = access.element_type == ctx.f32_ids[1] ? ctx.f32_ids : ctx.u32_ids;
    return ctx.OpCompositeConstruct(types[components],
                                    std::span<const Id>(values.data(), components));
}

void StoreBuffer(EmitContext& ctx, const BufferAccess& access, Id address, Id value,
                 u32 components, Id member = {}) {
    const Id index = member ? member : ctx.u32_zero_value;
    for (u32 k = 0; k < components; ++k) {
        const Id pointer =
            ctx.OpAccessChain(access.view.pointer_type, access.view.id, index,
                              ElementAddress(ctx, address, access.offset, k));
        const Id component =
            components == 1 ? value : ctx.OpCompositeExtract(access.element_type, value, k);
        ctx.OpStore(pointer, component);
    }
}

BufferAccess U8Access(EmitContext& ctx, u32 handle) {
    const auto& b = ctx.buffers[handle];
    return {b.u8, b.offset, ctx.u8_id};
}
BufferAccess U16Access(EmitContext& ctx, u32 handle) {
    const auto& b = ctx.buffers[handle];
    return {b.u16, b.offset_words, ctx.u16_id};
}
BufferAccess U32Access(EmitContext& ctx, u32 handle) {
    const auto& b = ctx.buffers[handle];
    return {b.u32, b.offset_dwords, ctx.u32_ids[1]};
}
BufferAccess F32Access(EmitContext& ctx, u32 handle) {
    const auto& b = ctx.buffers[handle];
    return {b.f32, b.offset_dwords, ctx.f32_ids[1]};
}
BufferAccess U64Access(EmitContext& ctx, u32 handle) {
    const auto& b = ctx.buffers[handle];
    return {b.u64, b.offset_qwords, ctx.u64_id};
}

} // Anonymous namespace

Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, U8Access(ctx, handle), address, 1);
}

Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, U16Access(ctx, handle), address, 1);
}

Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, U32Access(ctx, handle), address, 1);
}

Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, U32Access(ctx, handle), address, 2);
}

Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, U32Access(ctx, handle), address, 3);
}

Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, U32Access(ctx, handle), address, 4);
}

// The 64-bit view is addressed with a 64-bit member index.
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, U64Access(ctx, handle), address, 1, ctx.u64_zero_value);
}

Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, F32Access(ctx, handle), address, 1);
}

Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, F32Access(ctx, handle), address, 2);
}

Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, F32Access(ctx, handle), address, 3);
}

Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, F32Access(ctx, handle), address, 4);
}

Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, U8Access(ctx, handle), address, value, 1);
}

void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, U16Access(ctx, handle), address, value, 1);
}

void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, U32Access(ctx, handle), address, value, 1);
}

void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, U32Access(ctx, handle), address, value, 2);
}

void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, U32Access(ctx, handle), address, value, 3);
}

void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, U32Access(ctx, handle), address, value, 4);
}

void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, U64Access(ctx, handle), address, value, 1, ctx.u64_zero_value);
}

void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, F32Access(ctx, handle), address, value, 1);
}

void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, F32Access(ctx, handle), address, value, 2);
}

void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, F32Access(ctx, handle), address, value, 3);
}

void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, F32Access(ctx, handle), address, value, 4);
}

void EmitStoreBufferFormatF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attribute, u32 component) {
    const Id u32_type = ctx.u32_ids[1];
    switch (attribute) {
    case IR::Attribute::RenderTargetIndex:
        return ctx.OpLoad(u32_type, ctx.layer);
    case IR::Attribute::VertexId:
        return ctx.OpLoad(u32_type, ctx.vertex_index);
    case IR::Attribute::PrimitiveId:
        return ctx.OpLoad(u32_type, ctx.primitive_id);
    case IR::Attribute::InstanceId:
        return ctx.OpLoad(u32_type, ctx.instance_index);
    case IR::Attribute::SampleIndex:
        return ctx.OpLoad(u32_type, ctx.sample_index);
    case IR::Attribute::WorkgroupId:
        return ctx.OpCompositeExtract(u32_type, ctx.OpLoad(ctx.u32_ids[3], ctx.workgroup_id),
                                      component);
    case IR::Attribute::WorkgroupIndex:
        return ctx.workgroup_index;
    case IR::Attribute::LocalInvocationId:
        return ctx.OpCompositeExtract(
            u32_type, ctx.OpLoad(ctx.u32_ids[3], ctx.local_invocation_id), component);
    case IR::Attribute::LocalInvocationIndex:
        return ctx.OpLoad(u32_type, ctx.local_invocation_index);
    case IR::Attribute::InvocationId:
        ASSERT(ctx.l_stage == SwStage::Geometry || ctx.l_stage == SwStage::TessellationControl);
        return ctx.OpLoad(u32_type, ctx.invocation_id);
    case IR::Attribute::PatchVertices:
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        return ctx.OpLoad(u32_type, ctx.patch_vertices);
    case IR::Attribute::PackedHullInvocationInfo:
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        if (ctx.runtime_info.hs_info.IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(u32_type, ctx.OpLoad(u32_type, ctx.invocation_id),
                                      ctx.ConstU32(8u));
    case IR::Attribute::SampleMask:
        return ctx.OpLoad(u32_type,
                          ctx.OpAccessChain(ctx.input_u32, ctx.input_sample_mask,
                                            ctx.u32_zero_value));
    case IR::Attribute::SubgroupLtMask:
        return ctx.OpLoad(u32_type, ctx.OpAccessChain(ctx.input_u32, ctx.subgroup_mask_lt,
                                                      ctx.ConstU32(component)));
    case IR::Attribute::BaseVertex:
        return ctx.OpLoad(u32_type, ctx.base_vertex);
    case IR::Attribute::BaseInstance:
        return ctx.OpLoad(u32_type, ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attribute);
    }
}

} // namespace Shader::Backend::SPIRV
