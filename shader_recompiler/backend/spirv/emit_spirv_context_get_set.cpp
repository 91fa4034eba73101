/*
 * Emits the SPIR-V that moves values between shader code and its surroundings: user data,
 * constants, stage inputs and outputs, tessellation patches and typed buffers. Functions work on
 * ids, not on numbers, and append instructions to the EmitContext in the order they are called, so
 * C++ arithmetic is fixed at translation time while ctx.Op calls run in the shader. Buffer
 * emitters pick a BufferAccess for their element width and pass it to LoadBuffer or StoreBuffer,
 * which go element by element. Attribute emitters choose a variable by attribute and stage, and
 * carry integers through f32 values as raw bits. The variables, types and buffers they use must
 * already be declared in the context.
 */
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// Describes one typed way into a buffer. View, offset and element type have to belong to the same
// element width, because address and offset are added unscaled and the sum indexes the view
// directly.
struct BufferAccess {
    BufferDefinition::View view;
    // A null id means that no offset is declared, and ElementAddress then emits no addition for
    // it.
    Id offset;
    Id element_type;
};

// Builds address + offset + component, leaving out the parts known to be zero at translation time.
// With no offset and component 0 the address id comes back unchanged and no instruction is
// emitted; with an offset and component 2 there are two additions.
Id ElementAddress(EmitContext& ctx, Id address, Id offset, u32 component) {
    if (offset) {
        address = ctx.OpIAdd(ctx.u32_ids[1], address, offset);
    }
    if (component != 0) {
        address = ctx.OpIAdd(ctx.u32_ids[1], address, ctx.ConstU32(component));
    }
    return address;
}

// Reads consecutive elements with a separate access chain and load for each: three components at
// address 10 read elements 10, 11 and 12 (plus the offset) and are then joined into a vector. The
// member id is the first index of the chain and selects the member of the buffer's struct; left
// null, it becomes a u32 zero.
Id LoadBuffer(EmitContext& ctx, const BufferAccess& access, Id address, u32 components,
              Id member = {}) {
    const Id index = member ? member : ctx.u32_zero_value;
    // The component count must be between 1 and 4, since it bounds the writes to this array and
    // selects the vector type below.
    std::array<Id, 4> values{};
    for (u32 k = 0; k < components; ++k) {
        const Id pointer =
            ctx.OpAccessChain(access.view.pointer_type, access.view.id, index,
                              ElementAddress(ctx, address, access.offset, k));
        values[k] = ctx.OpLoad(access.element_type, pointer);
    }
    // A SPIR-V vector has at least two components, so a single element is returned as a plain
    // scalar.
    if (components == 1) {
        return values[0];
    }
    // Only f32 and u32 vectors are selected here. An 8-, 16- or 64-bit access would end up with a
    // u32 vector type, so those widths are requested with one component only.
    const VectorIds& types = access.element_type == ctx.f32_ids[1] ? ctx.f32_ids : ctx.u32_ids;
    return ctx.OpCompositeConstruct(types[components],
                                    std::span<const Id>(values.data(), components));
}

// Mirrors LoadBuffer: the value is split and each component goes to its own element. With several
// components the value must be a vector of the access's element type; with one it must be the
// scalar itself.
void StoreBuffer(EmitContext& ctx, const BufferAccess& access, Id address, Id value,
                 u32 components, Id member = {}) {
    const Id index = member ? member : ctx.u32_zero_value;
    for (u32 k = 0; k < components; ++k) {
        const Id pointer =
            ctx.OpAccessChain(access.view.pointer_type, access.view.id, index,
                              ElementAddress(ctx, address, access.offset, k));
        // OpCompositeExtract accepts composites only, so a scalar has to bypass it.
        const Id component =
            components == 1 ? value : ctx.OpCompositeExtract(access.element_type, value, k);
        ctx.OpStore(pointer, component);
    }
}

// The unit of an address follows the view. Byte 16 of a buffer is element 16 here, 8 through
// U16Access, 4 through U32Access or F32Access and 2 through U64Access, which is why each helper
// takes the offset that matches its own view.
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
// Shares the dword offset with U32Access because both element types are four bytes wide; only the
// view and the loaded type differ.
BufferAccess F32Access(EmitContext& ctx, u32 handle) {
    const auto& b = ctx.buffers[handle];
    return {b.f32, b.offset_dwords, ctx.f32_ids[1]};
}
BufferAccess U64Access(EmitContext& ctx, u32 handle) {
    const auto& b = ctx.buffers[handle];
    return {b.u64, b.offset_qwords, ctx.u64_id};
}

// Reads a push-constant member that is itself indexable, so the chain takes the member and then
// the component. Both are C++ numbers and become constants in the shader.
Id PushU32(EmitContext& ctx, u32 member, u32 component) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.u32_ids[1]);
    return ctx.OpLoad(ctx.u32_ids[1], ctx.OpAccessChain(pointer_type, ctx.push_data_block,
                                                        ctx.ConstU32(member),
                                                        ctx.ConstU32(component)));
}

// For a member that is a plain u32: a second index, as in PushU32, would step into a scalar and
// make the chain invalid.
Id PushScalarU32(EmitContext& ctx, u32 member) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.u32_ids[1]);
    return ctx.OpLoad(ctx.u32_ids[1],
                      ctx.OpAccessChain(pointer_type, ctx.push_data_block, ctx.ConstU32(member)));
}

// Fragment coordinates are mapped back from the scene size to the guest's 1920 x 1080.
Id SceneScaled(EmitContext& ctx, Id value, u32 component) {
    // One u32 packs both dimensions, width in the low and height in the high 16 bits: 0x08700F00
    // gives 0x0F00 = 3840 and 0x0870 = 2160.
    const Id scene = PushScalarU32(ctx, 12);
    const u32 fallback = component == 0 ? 1920 : 1080;
    const Id size = component == 0
                        ? ctx.OpBitwiseAnd(ctx.u32_ids[1], scene, ctx.ConstU32(0xFFFFu))
                        : ctx.OpShiftRightLogical(ctx.u32_ids[1], scene, ctx.ConstU32(16u));
    // A dimension of zero counts as not set and is replaced by the fallback. The ratio is then 1,
    // the coordinate stays as it is, and the division below never has a zero divisor.
    const Id unset = ctx.OpIEqual(ctx.bool_id, size, ctx.u32_zero_value);
    const Id actual = ctx.OpSelect(ctx.u32_ids[1], unset, ctx.ConstU32(fallback), size);
    // Guest size over actual size: with a width of 3840 the ratio is 1920 / 3840 = 0.5, so x =
    // 3000 is reported as 1500.
    const Id ratio = ctx.OpFDiv(ctx.f32_ids[1], ctx.OpConvertUToF(ctx.f32_ids[1], ctx.ConstU32(fallback)),
                                ctx.OpConvertUToF(ctx.f32_ids[1], actual));
    return ctx.OpFMul(ctx.f32_ids[1], value, ratio);
}

// Loads a single f32 out of a vector variable. The pointer type must have the same storage class
// as the base variable, otherwise the access chain is invalid.
Id LoadComponent(EmitContext& ctx, Id pointer_type, Id base, u32 component) {
    return ctx.OpLoad(ctx.f32_ids[1], ctx.OpAccessChain(pointer_type, base, ctx.ConstU32(component)));
}

} // Anonymous namespace

// The index counts u32 elements from the start of the flat buffer; unlike EmitReadConstBuffer, no
// binding offset is added. The assertion demands both that a flat buffer is bound and that the
// stored index really refers to one.
Id EmitContext::EmitFlatbufferLoad(Id index) {
    ASSERT(flatbuf_index && buffers[*flatbuf_index].buffer_type ==
                                static_cast<u8>(BufferType::Flatbuf));
    const auto& view = buffers[*flatbuf_index].u32;
    return OpLoad(u32_ids[1], OpAccessChain(view.pointer_type, view.id, u32_zero_value, index));
}

// User data registers are packed without gaps: the slot of a register is the number of used
// registers below it, plus the first slot of this shader. With ud_mask 0b10110 and register 4, two
// lower bits are set, so the slot is the base + 2. The register's own bit must be set in the mask,
// or it would share a slot with the next used one.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 r = static_cast<u32>(reg);
    // The remainder keeps the shift count below 32, where a larger one would be undefined
    // behaviour. For register 0 the expression yields 0, so nothing is counted below it.
    const u32 below = ctx.info.ud_mask & ~(0xFFFFFFFFu << (r % 32));
    const u32 slot = ctx.binding.user_data + static_cast<u32>(std::popcount(below));
    // Slots are grouped in fours starting at member 4: slot 5 is member 5, component 1.
    const Id value = PushU32(ctx, slot / 4 + 4, slot % 4);
    ctx.Name(value, fmt::format("ud_{}", r));
    return value;
}

// The instruction's flags carry the element index of the constant in the flat buffer, with 0
// meaning that it has no place there. Base and offset are used only by the path that calls the
// guest-memory reader.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset) {
    // Being static, the flag is looked up on the first call and keeps that value for the rest of
    // the process.
    static const bool direct_memory = EmulatorSettingsImpl::Flag(
        "VELMORA_DIRECT_MEMORY_ACCESS", false);
    const u32 flat_offset = inst->Flags<u32>();
    // With direct memory access off, a flat offset of 0 is not an error: the load reads element 0
    // of the flat buffer instead.
    if (flat_offset != 0 || !direct_memory) {
        return ctx.EmitFlatbufferLoad(ctx.ConstU32(flat_offset));
    }
    // No place in the flat buffer: the value lives only in guest memory.
    ASSERT_MSG(ctx.read_const_dynamic, "Constant read without a guest-memory reader");
    return ctx.OpFunctionCall(ctx.u32_ids[1], ctx.read_const_dynamic, base, offset);
}

// The index counts dwords. A declared buffer offset is added in the same unit, and without one the
// index is used as is, saving an instruction.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    const auto& buffer = ctx.buffers[handle];
    if (buffer.offset_dwords) {
        index = ctx.OpIAdd(ctx.u32_ids[1], index, buffer.offset_dwords);
    }
    return ctx.OpLoad(ctx.u32_ids[1], ctx.OpAccessChain(buffer.u32.pointer_type, buffer.u32.id,
                                                        ctx.u32_zero_value, index));
}

// Returns an f32 in all cases. Parameters are handled first, built-ins in the switch; the index
// selects the vertex and matters only for array parameters and for Position0.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    if (IR::IsParam(attr)) {
        // Parameter attributes start at 32, so attribute 35 is input_params entry 3; at() throws
        // if the number lies beyond the table.
        const SpirvAttribute& param = ctx.input_params.at(static_cast<u32>(attr) - 32);
        Id value;
        if (param.is_array) {
            ASSERT(param.num_components >= 2);
            // A loaded parameter holds one vector value per index in its id array, so the
            // component is extracted from the value. Otherwise id[0] is the variable itself and
            // must be read through a pointer.
            if (param.is_loaded) {
                value = ctx.OpCompositeExtract(param.component_type, param.id.at(index), comp);
            } else {
                value = ctx.OpLoad(param.component_type,
                                   ctx.OpAccessChain(param.pointer_type, param.id[0],
                                                     ctx.ConstU32(index), ctx.ConstU32(comp)));
            }
        } else {
            ASSERT(!param.is_loaded);
            // A one-component input is declared as a scalar, which cannot be indexed; it is loaded
            // whole and the component number is ignored.
            if (param.num_components >= 2) {
                value = ctx.OpLoad(param.component_type,
                                   ctx.OpAccessChain(param.pointer_type, param.id[0],
                                                     ctx.ConstU32(comp)));
            } else {
                value = ctx.OpLoad(param.component_type, param.id[0]);
            }
        }
        // The bits are kept, not the number: an integer input of 1 comes back as the f32 with bit
        // pattern 0x00000001, not as 1.0.
        return param.is_integer ? ctx.OpBitcast(ctx.f32_ids[1], value) : value;
    }
    // With the KHR extension the barycentric built-ins hold three weights, and the two wanted here
    // are the second and third, so component 0 becomes 1 and 1 becomes 2. The test relies on the
    // order of the enumerators, so reordering IR::Attribute can change which inputs are shifted.
    if (attr >= IR::Attribute::BaryCoordNoPersp && attr <= IR::Attribute::BaryCoordSmoothSample &&
        ctx.profile.supports_fragment_barycentric) {
        ++comp;
    }
    const bool amd = ctx.profile.supports_amd_vertex_parameter;
    switch (attr) {
    case IR::Attribute::Position0:
        // Only geometry shaders see the positions of their input vertices, reached as vertex, then
        // member 0 of the block, then component.
        ASSERT(ctx.l_stage == SwStage::Geometry);
        return ctx.OpLoad(ctx.f32_ids[1],
                          ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, ctx.ConstU32(index),
                                            ctx.ConstU32(0u), ctx.ConstU32(comp)));
    case IR::Attribute::FragCoord: {
        const Id value = LoadComponent(ctx, ctx.input_f32, ctx.frag_coord, comp);
        // Only x and y depend on the render size; z and w are passed on unscaled.
        return comp < 2 ? SceneScaled(ctx, value, comp) : value;
    }
    case IR::Attribute::BaryCoordNoPersp:
        return LoadComponent(ctx, ctx.input_f32, ctx.bary_coord_nopersp, comp);
    case IR::Attribute::BaryCoordNoPerspSample:
        return LoadComponent(ctx, ctx.input_f32, ctx.bary_coord_nopersp_sample, comp);
    case IR::Attribute::BaryCoordSmooth:
        if (amd) {
            return LoadComponent(ctx, ctx.input_f32, ctx.bary_coord_smooth, comp);
        }
        return ctx.OpCompositeExtract(ctx.f32_ids[1],
                                      ctx.OpLoad(ctx.f32_ids[3], ctx.bary_coord_persp_khr), comp);
    case IR::Attribute::BaryCoordSmoothCentroid:
        if (amd) {
            return LoadComponent(ctx, ctx.input_f32, ctx.bary_coord_smooth_centroid, comp);
        }
        // The interpolation instruction returns the whole three-component vector, so the component
        // can be picked only afterwards.
        return ctx.OpCompositeExtract(
            ctx.f32_ids[1], ctx.OpInterpolateAtCentroid(ctx.f32_ids[3], ctx.bary_coord_persp_khr),
            comp);
    case IR::Attribute::BaryCoordSmoothSample:
        if (amd) {
            return LoadComponent(ctx, ctx.input_f32, ctx.bary_coord_smooth_sample, comp);
        }
        return ctx.OpCompositeExtract(
            ctx.f32_ids[1],
            ctx.OpInterpolateAtSample(ctx.f32_ids[3], ctx.bary_coord_persp_khr,
                                      ctx.OpLoad(ctx.u32_ids[1], ctx.sample_index)),
            comp);
    case IR::Attribute::BaryCoordPullModel: {
        ASSERT_MSG(comp <= 2, "Invalid BaryCoordPullModel component {}", comp);
        if (amd) {
            return LoadComponent(ctx, ctx.input_f32, ctx.bary_coord_pull_model, comp);
        }
        // Fragment coordinate w already holds 1/w, which the KHR path uses to rebuild the
        // pull-model triple: component 0 is the second weight times 1/w, component 1 the third
        // weight times 1/w, and component 2 is 1/w alone.
        const Id w = LoadComponent(ctx, ctx.input_f32, ctx.frag_coord, 3);
        if (comp == 2) {
            return w;
        }
        const Id bary = ctx.OpLoad(ctx.f32_ids[3], ctx.bary_coord_persp_khr);
        return ctx.OpFMul(ctx.f32_ids[1], ctx.OpCompositeExtract(ctx.f32_ids[1], bary, comp + 1), w);
    }
    // The attribute itself names the coordinate, so the component argument is ignored.
    case IR::Attribute::TessellationEvaluationPointU:
        return LoadComponent(ctx, ctx.input_f32, ctx.tess_coord, 0);
    case IR::Attribute::TessellationEvaluationPointV:
        return LoadComponent(ctx, ctx.input_f32, ctx.tess_coord, 1);
    default:
        UNREACHABLE_MSG("Read attribute {}", attr);
    }
}

// Handles the inputs that SPIR-V declares as booleans. They have no per-vertex form, hence the
// demand for index 0.
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 index) {
    ASSERT(index == 0);
    switch (attr) {
    case IR::Attribute::IsHelperInvocation:
        return ctx.OpLoad(ctx.bool_id, ctx.helper_invocation);
    case IR::Attribute::IsFrontFace:
        return ctx.OpLoad(ctx.bool_id, ctx.front_facing);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attr);
    }
}

// The value arrives as an f32, and integer destinations take its bits unchanged. Colour targets
// and parameters go through their output_params entry, built-ins through the switch.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 element) {
    const auto entry_pointer = [&](const SpirvAttribute& entry) {
        ASSERT(entry.num_components != 0);
        // A one-component output is a scalar variable: it is its own pointer, and the element
        // number plays no part.
        if (entry.num_components == 1) {
            return entry.id[0];
        }
        return ctx.OpAccessChain(entry.pointer_type, entry.id[0], ctx.ConstU32(element));
    };
    const auto store_entry = [&](const SpirvAttribute& entry, Id pointer) {
        ctx.OpStore(pointer,
                    entry.is_integer ? ctx.OpBitcast(entry.component_type, value) : value);
    };
    if (IR::IsMrt(attr)) {
        // Colour targets sit behind the parameters in the same table: target 2 uses entry 34,
        // while parameter attribute 34 uses entry 2.
        const SpirvAttribute& entry = ctx.output_params.at(32 + static_cast<u32>(attr));
        store_entry(entry, entry_pointer(entry));
        return;
    }
    if (IR::IsParam(attr)) {
        const u32 param = static_cast<u32>(attr) - 32;
        const SpirvAttribute& entry = ctx.output_params.at(param);
        // This stage writes to one attribute array shared by all parameters, indexed by parameter
        // and then by component, in place of a variable for each parameter.
        if (ctx.stage == HwStage::Local) {
            const Id pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array,
                                                 ctx.ConstU32(param), ctx.ConstU32(element));
            store_entry(entry, pointer);
            return;
        }
        store_entry(entry, entry_pointer(entry));
        return;
    }
    switch (attr) {
    case IR::Attribute::Depth:
        ctx.OpStore(ctx.frag_depth, value);
        return;
    case IR::Attribute::Position0:
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_position, ctx.ConstU32(element)),
                    value);
        return;
    case IR::Attribute::ClipDistance:
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.clip_distances, ctx.ConstU32(element)),
                    value);
        return;
    case IR::Attribute::CullDistance:
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.cull_distances, ctx.ConstU32(element)),
                    value);
        return;
    case IR::Attribute::RenderTargetIndex:
        // The layer number travels as raw bits in an f32, so it needs a bitcast; a numeric
        // conversion would turn the bits of 1 into 0.
        ctx.OpStore(ctx.layer, ctx.OpBitcast(ctx.u32_ids[1], value));
        return;
    case IR::Attribute::ViewportIndex:
        ctx.OpStore(ctx.viewport_index, ctx.OpBitcast(ctx.u32_ids[1], value));
        return;
    case IR::Attribute::PointSize:
        ctx.OpStore(ctx.output_point_size, value);
        return;
    case IR::Attribute::StencilRef:
        // Without the export capability the write is dropped silently and the shader still
        // compiles, but its stencil reference has no effect.
        if (ctx.profile.supports_stencil_export) {
            ctx.OpStore(ctx.frag_stencil_ref, ctx.OpBitcast(ctx.i32_ids[1], value));
        }
        return;
    case IR::Attribute::SampleMask:
        // The sample mask built-in is an array of 32-bit words, so even its first word must be
        // reached through an index.
        ctx.OpStore(ctx.OpAccessChain(ctx.output_u32, ctx.output_sample_mask, ctx.u32_zero_value),
                    ctx.OpBitcast(ctx.u32_ids[1], value));
        return;
    default:
        UNREACHABLE_MSG("Write attribute {}", attr);
    }
}

// Vertex, attribute and component are ids, so they may be computed in the shader, unlike the fixed
// numbers taken by EmitGetAttribute.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Input, ctx.f32_ids[1]);
    return ctx.OpLoad(ctx.f32_ids[1],
                      ctx.OpAccessChain(pointer_type, ctx.input_attr_array, vertex, attr, comp));
}

// Reads back what the control stage has written, hence the Output storage class. No barrier is
// emitted here, so a value from another invocation is defined only after a barrier placed earlier.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Output, ctx.f32_ids[1]);
    return ctx.OpLoad(ctx.f32_ids[1],
                      ctx.OpAccessChain(pointer_type, ctx.output_attr_array, vertex, attr, comp));
}

// A control point is always written by its own invocation.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp) {
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Output, ctx.f32_ids[1]);
    // This is why there is no vertex parameter: the index comes from the built-in, whereas reads
    // of the same array may name another vertex.
    const Id vertex = ctx.OpLoad(ctx.u32_ids[1], ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(pointer_type, ctx.output_attr_array, vertex, attr, comp), value);
}

// Patch values 6 to 125 are generic and packed four to a vector: patch 17 gives n = 11, which is
// vector 2, component 3. The lower numbers are tessellation levels, which can be written through
// EmitSetPatch but not read here.
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    const u32 p = static_cast<u32>(patch);
    // The lower bound is tested first because the unsigned subtraction would wrap for values below
    // 6.
    ASSERT_MSG(p >= 6 && p - 6 < 120, "Patch {} out of range", p);
    const u32 n = p - 6;
    // The control stage reads back its own outputs; other stages receive the patch values as
    // inputs.
    const Id pointer_type =
        ctx.l_stage == SwStage::TessellationControl ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.f32_ids[1], ctx.OpAccessChain(pointer_type, ctx.patches.at(n / 4),
                                                        ctx.ConstU32(n % 4)));
}

// Patches 0 to 3 are the outer levels, 4 and 5 the inner levels 0 and 1, and 6 to 125 the generic
// values in the same layout as in EmitGetPatch: patch 9 is vector 0, component 3.
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    const u32 p = static_cast<u32>(patch);
    Id pointer;
    if (p <= 3) {
        pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_tess_level_outer, ctx.ConstU32(p));
    } else if (p <= 5) {
        pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_tess_level_inner,
                                    p == 4 ? ctx.u32_zero_value : ctx.ConstU32(1u));
    } else if (p <= 125) {
        const u32 n = p - 6;
        pointer = ctx.OpAccessChain(ctx.output_f32, ctx.patches[n / 4], ctx.ConstU32(n % 4));
    } else {
        UNREACHABLE_MSG("Patch {}", p);
    }
    ctx.OpStore(pointer, value);
}

// The result keeps the 8-bit type; widening it to 32 bits is a separate instruction, such as the
// one from EmitConvertU32U8.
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

// Uses the float view of the buffer, so the loaded value needs no bitcast.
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

// Formatted accesses have to be replaced by other instructions before emission. The function still
// exists because the dispatch table needs an emitter for the opcode.
Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

// The value must already have the 8-bit type, since StoreBuffer emits no conversion.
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

// Passes the 64-bit zero as member index, just as the matching load does.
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

// The component is used only for the workgroup id, the local invocation id and the subgroup mask;
// for the other attributes it is ignored.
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
        // This is already a value and not a variable, so it is returned without a load.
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
    // Places the invocation id from bit 8 upwards: invocation 2 gives 0x200, with the low bits
    // zero. A passthrough hull shader gets 0 for every invocation.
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
        // Each component of the mask covers 32 lanes, so component 1 holds lanes 32 to 63.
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
