/*
 * Declares the variables through which a SPIR-V stage talks to its neighbours and to the
 * fixed-function hardware, and keeps their ids in context members for the code that translates
 * loads and stores. Both ends of a link compute locations separately, so a change to a location on
 * one side needs the same change on the other. DefineInputs has to run before DefineOutputs,
 * because the fragment outputs look at the input locations already taken.
 * DefineAmdPerVertexAttribs comes later still, once instructions can be emitted, and rewrites
 * entries that DefineInputs filled.
 */
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/refusal.h"

namespace Shader::Backend::SPIRV {

namespace {

// The locations of the object-motion positions between the vertex and the fragment stage.
constexpr u64 kMotionLocations = u64{3} << 30;

// Adding 15 and clearing the low four bits gives the next multiple of 16, the size of one vec4: 40
// becomes 55 and then 48, while 48 and 0 stay as they are. Callers rely on 0 staying 0 to skip an
// empty interface.
u32 RoundUp16(u32 value) {
    return (value + 15) & ~15u;
}

// The result is the array length of each geometry input, so it has to agree with the input
// primitive the stage is declared with. A type that is not listed stops at UNREACHABLE instead of
// producing an array of a wrong length.
u32 NumVertices(u32 primitive_type) {
    switch (primitive_type) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 6:
    case 17:
        return 3;
    case 10:
        return 4;
    case 12:
        return 6;
    default:
        UNREACHABLE();
    }
}

} // Anonymous namespace

void EmitContext::DefineInputs() {
    // Flat is for fragment inputs only: Vulkan forbids it on the inputs of a vertex stage.
    const bool flat = l_stage == SwStage::Fragment;
    if (info.uses_lane_id) {
        subgroup_local_invocation_id =
            DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::SubgroupLocalInvocationId);
        // Vulkan demands Flat on integer inputs of a fragment shader, as integers cannot be
        // interpolated.
        if (flat) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    if (Loads(IR::Attribute::SubgroupLtMask)) {
        subgroup_mask_lt = DefineInput(u32_ids[4], std::nullopt, spv::BuiltIn::SubgroupLtMask);
        if (flat) {
            Decorate(subgroup_mask_lt, spv::Decoration::Flat);
        }
    }

    switch (l_stage) {
    case SwStage::Fragment: {
        const auto& fs = runtime_info.fs_info;
        // The position is declared even when the shader never reads it, if motion vectors are on
        // or if pull-model barycentrics have to be served without the AMD extension.
        if (fs.motion_vectors || Loads(IR::Attribute::FragCoord) ||
            (Loads(IR::Attribute::BaryCoordPullModel) && !profile.supports_amd_vertex_parameter)) {
            frag_coord = DefineInput(f32_ids[4], std::nullopt, spv::BuiltIn::FragCoord);
        }
        if (Loads(IR::Attribute::IsFrontFace)) {
            front_facing = DefineInput(bool_id, std::nullopt, spv::BuiltIn::FrontFacing);
        }
        if (Loads(IR::Attribute::RenderTargetIndex)) {
            layer = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::Layer);
            Decorate(layer, spv::Decoration::Flat);
        }
        // Two places may need the sample index: a direct read by the shader, and the per-sample
        // barycentrics further down. The second one checks that the id is still unset, so the
        // variable is declared once.
        const auto define_sample_index = [this] {
            sample_index = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::SampleId);
            Decorate(sample_index, spv::Decoration::Flat);
        };
        if (Loads(IR::Attribute::SampleIndex)) {
            define_sample_index();
        }
        if (Loads(IR::Attribute::IsHelperInvocation)) {
            helper_invocation =
                DefineInput(bool_id, std::nullopt, spv::BuiltIn::HelperInvocation);
        }
        // SPIR-V defines the sample mask as an array of 32-bit words; one word covers 32 samples.
        if (Loads(IR::Attribute::SampleMask)) {
            input_sample_mask = DefineInput(TypeArray(u32_ids[1], u32_one_value), std::nullopt,
                                            spv::BuiltIn::SampleMask);
        }
        // One row for each barycentric attribute: the member that receives its variable, the AMD
        // built-in that supplies it, and whether it is perspective-correct. The last field matters
        // only on the KHR path.
        struct Bary {
            IR::Attribute attribute;
            Id* amd_target;
            spv::BuiltIn amd_builtin;
            bool perspective;
        };
        const std::array<Bary, 6> barys{{
            {IR::Attribute::BaryCoordSmooth, &bary_coord_smooth, spv::BuiltIn::BaryCoordSmoothAMD,
             true},
            {IR::Attribute::BaryCoordPullModel, &bary_coord_pull_model,
             spv::BuiltIn::BaryCoordPullModelAMD, true},
            {IR::Attribute::BaryCoordSmoothCentroid, &bary_coord_smooth_centroid,
             spv::BuiltIn::BaryCoordSmoothCentroidAMD, true},
            {IR::Attribute::BaryCoordSmoothSample, &bary_coord_smooth_sample,
             spv::BuiltIn::BaryCoordSmoothSampleAMD, true},
            {IR::Attribute::BaryCoordNoPersp, &bary_coord_nopersp,
             spv::BuiltIn::BaryCoordNoPerspAMD, false},
            {IR::Attribute::BaryCoordNoPerspSample, &bary_coord_nopersp_sample,
             spv::BuiltIn::BaryCoordNoPerspSampleAMD, false},
        }};
        for (const Bary& bary : barys) {
            if (!Loads(bary.attribute)) {
                continue;
            }
            // The AMD extension wins when it is present, as it has a built-in for each row. With
            // neither extension nothing is declared and the members stay unset.
            if (profile.supports_amd_vertex_parameter) {
                const Id type =
                    bary.attribute == IR::Attribute::BaryCoordPullModel ? f32_ids[3] : f32_ids[2];
                *bary.amd_target = DefineInput(type, std::nullopt, bary.amd_builtin);
            } else if (profile.supports_fragment_barycentric) {
                if (bary.perspective) {
                    // On the KHR path the perspective rows share one variable, declared by the
                    // first row that the shader loads. Their own members stay unset, so code that
                    // reads them has to go through bary_coord_persp_khr.
                    if (!bary_coord_persp_khr) {
                        bary_coord_persp_khr =
                            DefineInput(f32_ids[3], std::nullopt, spv::BuiltIn::BaryCoordKHR);
                    }
                    if (bary.attribute == IR::Attribute::BaryCoordSmoothSample && !sample_index) {
                        define_sample_index();
                    }
                } else {
                    *bary.amd_target =
                        DefineInput(f32_ids[3], std::nullopt, spv::BuiltIn::BaryCoordNoPerspKHR);
                }
            }
        }
        // With clip distance emulation the last input entry is kept for the clip distances and
        // each real parameter moves up one location. Five inputs then give four parameters, in
        // entries 0 to 3, and entry 4 is filled after the loop. Taking the minimum keeps zero
        // inputs at zero instead of wrapping around.
        const u32 clip_flag = fs.clip_distance_emulation ? 1 : 0;
        const u32 num_inputs = fs.num_inputs - std::min(fs.num_inputs, clip_flag);
        // This bound also covers the clip distance entry, whose index is one below the input
        // count.
        ASSERT_MSG(fs.num_inputs <= input_params.size(),
                   "Fragment shader with {} inputs, at most {} are supported", fs.num_inputs,
                   input_params.size());
        for (u32 i = 0; i < num_inputs; ++i) {
            const auto& input = fs.inputs[i];
            // An input that only yields its default value gets no variable. Its id stays unset,
            // which is what the search below tests to pass over it.
            if (input.is_default && !input.is_flat) {
                continue;
            }
            // Interpolants of one parameter share its variable (one location, one variable),
            // declared the way the program reads it.
            u32 earlier = 0;
            // Stops at the first earlier interpolant that has a variable and names the same
            // parameter. With parameters 2, 5, 2 the third interpolant stops at entry 0 and copies
            // it whole. Reaching i means that this interpolant is the first and must declare the
            // variable itself.
            while (earlier < i && (!input_params[earlier].id[0] ||
                                   fs.inputs[earlier].param_index != input.param_index)) {
                ++earlier;
            }
            if (earlier < i) {
                input_params[i] = input_params[earlier];
                continue;
            }
            // The first interpolant of a parameter decides the decorations for all that share it,
            // so it looks ahead at how the later ones read it. Zero means not read: modes 0, 0, 4
            // make the variable flat, taken from the third. Two different non-zero modes cannot be
            // served by one variable, so the shader is refused. Later sharers need no check of
            // their own, since this pass has already compared them.
            u16 interp = info.fs_interpolation[i];
            for (u32 j = i + 1; j < num_inputs; ++j) {
                const auto& other = fs.inputs[j];
                const u16 read = info.fs_interpolation[j];
                if (other.param_index != input.param_index || (other.is_default && !other.is_flat) ||
                    read == 0 || read == interp) {
                    continue;
                }
                if (interp != 0) {
                    throw Refused{fmt::format("interpolants {} and {} read parameter {} in two ways",
                                              i, j, input.param_index)};
                }
                interp = read;
            }
            // The low byte holds the qualifier and the high byte the sampling location: 0x0501
            // splits into qualifier 1 and sampling 5, a perspective input taken at the centroid.
            const u32 qualifier = interp & 0xFF;
            const u32 sampling = interp >> 8;
            const bool per_vertex = qualifier == 3 && profile.supports_fragment_barycentric;
            const Id type = per_vertex ? TypeArray(f32_ids[4], ConstU32(3u)) : f32_ids[4];
            // The location has to equal the one the vertex stage chose: parameter 3 sits at
            // location 3, or at 4 when location 0 carries the emulated clip distances.
            const Id id = DefineInput(type, input.param_index + clip_flag);
            Name(id, per_vertex ? fmt::format("fs_in_attr{}_p", i)
                                : fmt::format("fs_in_attr{}", i));
            // Qualifier 1 needs no decoration, as perspective-correct interpolation is what SPIR-V
            // does by default. The default branch also takes qualifier 0, a parameter that no
            // interpolant reads.
            switch (qualifier) {
            case 1:
                break;
            case 3:
                Decorate(id, profile.supports_amd_vertex_parameter
                                 ? spv::Decoration::ExplicitInterpAMD
                                 : spv::Decoration::PerVertexKHR);
                break;
            case 4:
                Decorate(id, spv::Decoration::Flat);
                break;
            default:
                Decorate(id, spv::Decoration::NoPerspective);
                break;
            }
            if (sampling != 0) {
                Decorate(id, sampling == 5 ? spv::Decoration::Centroid : spv::Decoration::Sample);
            }
            input_params[i] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, false, false,
                                               qualifier == 3);
        }
        // The counterpart of the vec4 that the vertex stage writes at location 0. It goes into the
        // first entry after the real parameters, so the shader's own input numbers are not
        // disturbed.
        if (clip_flag) {
            const Id id = DefineInput(f32_ids[4], 0u);
            Name(id, fmt::format("cldist_attr{}", 0));
            input_params[num_inputs] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, false);
        }
        break;
    }
    case SwStage::Vertex: {
        // In Vulkan these two already include the draw's first vertex and first instance, so the
        // bases are separate inputs, declared only when loaded.
        vertex_index = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::VertexIndex);
        instance_index = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::InstanceIndex);
        if (Loads(IR::Attribute::BaseVertex)) {
            base_vertex = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::BaseVertex);
        }
        if (Loads(IR::Attribute::BaseInstance)) {
            base_instance = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::BaseInstance);
        }
        const auto fetch = Gcn::ParseFetchShader(info);
        // A vertex shader without a fetch shader has no attributes to declare; this is a valid
        // case, not an error.
        if (!fetch) {
            break;
        }
        for (const auto& attrib : fetch->attributes) {
            ASSERT(attrib.attribute_index < input_params.size());
            const auto buffer = attrib.GetSharp(info);
            const auto nfmt = static_cast<AmdGpu::NumberFormat>(buffer.num_format());
            const auto dfmt = static_cast<AmdGpu::DataFormat>(buffer.data_format());
            const bool is_32bit = dfmt == AmdGpu::DataFormat::Format32 ||
                                  dfmt == AmdGpu::DataFormat::Format32_32 ||
                                  dfmt == AmdGpu::DataFormat::Format32_32_32 ||
                                  dfmt == AmdGpu::DataFormat::Format32_32_32_32;
            AmdGpu::NumberFormat kind;
            // Picks the component type of the input, which Vulkan requires to match the numeric
            // class of the bound vertex format. Vulkan has no 32-bit Unorm format, so such data
            // arrives as raw unsigned integers, as do packed words, 8-bit floats and Uscaled data.
            // Formats not named here fall to Sint.
            switch (buffer.IsPackedVertexWord() ? AmdGpu::NumberFormat::Uint : nfmt) {
            case AmdGpu::NumberFormat::Unorm:
                kind = is_32bit ? AmdGpu::NumberFormat::Uint : AmdGpu::NumberFormat::Float;
                break;
            case AmdGpu::NumberFormat::Snorm:
                kind = AmdGpu::NumberFormat::Float;
                break;
            case AmdGpu::NumberFormat::Float:
                kind = dfmt == AmdGpu::DataFormat::Format8 ? AmdGpu::NumberFormat::Uint
                                                           : AmdGpu::NumberFormat::Float;
                break;
            case AmdGpu::NumberFormat::Uscaled:
            case AmdGpu::NumberFormat::Uint:
                kind = AmdGpu::NumberFormat::Uint;
                break;
            default:
                kind = AmdGpu::NumberFormat::Sint;
                break;
            }
            const u32 index = attrib.attribute_index;
            // The attribute index serves as both the location and the index into input_params, so
            // the vertex input state has to use the same numbers.
            const Id id = DefineInput(GetAttributeType(kind)[4], index);
            Name(id, attrib.index_vgpr != 0 ? fmt::format("vs_instance_attr{}", index)
                                            : fmt::format("vs_in_attr{}", index));
            input_params[index] = GetAttributeInfo(kind, id, 4, false);
        }
        break;
    }
    case SwStage::TessellationControl: {
        invocation_id = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::InvocationId);
        patch_vertices = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::PatchVertices);
        primitive_id = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::PrimitiveId);
        const u32 stride = RoundUp16(runtime_info.hs_info.input_cp_stride);
        // A control point is an array of vec4, one for each 16 bytes: a stride of 40 rounds up to
        // 48 and gives three. A stride of zero declares nothing, as a SPIR-V array cannot have
        // length zero.
        if (stride != 0) {
            const Id per_cp = TypeArray(f32_ids[4], ConstU32(stride / 16));
            // The outer dimension selects the control point and takes up no locations, so all
            // control points share those from 0 to stride / 16 - 1.
            input_attr_array = DefineInput(TypeArray(per_cp, ConstU32(32u)), 0u);
            Name(input_attr_array, "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = DefineInput(f32_ids[3], std::nullopt, spv::BuiltIn::TessCoord);
        primitive_id = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::PrimitiveId);
        const u32 stride = RoundUp16(runtime_info.te_info.output_cp_stride);
        if (stride != 0) {
            const Id per_cp = TypeArray(f32_ids[4], ConstU32(stride / 16));
            input_attr_array = DefineInput(TypeArray(per_cp, ConstU32(32u)), 0u);
            Name(input_attr_array, "in_attrs");
        }
        for (u32 i = 0; i < patches.size(); ++i) {
            if ((info.uses_patches & (1u << i)) == 0) {
                continue;
            }
            // Patch constants follow the control point attributes. With a rounded stride of 48,
            // patch 2 is at location 3 + 2 = 5. The control stage does the same sum with its own
            // output stride, so both strides and both uses_patches masks have to agree. Unused
            // patches leave gaps and are not packed.
            const Id id = DefineInput(f32_ids[4], stride / 16 + i);
            Decorate(id, spv::Decoration::Patch);
            Name(id, fmt::format("patch_in{}", i));
            patches[i] = id;
        }
        break;
    }
    case SwStage::Geometry: {
        primitive_id = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::PrimitiveId);
        if (Loads(IR::Attribute::InvocationId)) {
            invocation_id = DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::InvocationId);
        }
        // The input block of built-ins that the previous stage wrote for each vertex. Its members
        // are built-ins and take no locations, so the attributes below can start at 0.
        const Id per_vertex = TypeStruct(f32_ids[4], f32_ids[1], TypeArray(f32_ids[1], u32_one_value));
        Decorate(per_vertex, spv::Decoration::Block);
        Name(per_vertex, "gl_PerVertex");
        MemberName(per_vertex, 0, "gl_Position");
        MemberName(per_vertex, 1, "gl_PointSize");
        MemberName(per_vertex, 2, "gl_ClipDistance");
        MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        const auto& gs = runtime_info.gs_info;
        const u32 num_vertices = NumVertices(gs.in_primitive);
        gl_in = DefineVariable(TypeArray(per_vertex, ConstU32(num_vertices)), std::nullopt,
                               spv::StorageClass::Input);
        Name(gl_in, "gl_in");
        // The item size is in dwords, four to a vec4.
        const u32 num_attrs = gs.ring_item_size / 4;
        ASSERT_MSG(num_attrs <= input_params.size() + 1,
                   "Geometry input vertex of {} dwords, at most {} are supported",
                   gs.ring_item_size, (input_params.size() + 1) * 4);
        // One vec4 fewer is declared than the item holds: 12 dwords make three, which gives
        // attributes 0 and 1. The assertion allows one above the array size for the same reason.
        // Writing the test as i + 1 keeps an empty item from wrapping around.
        for (u32 i = 0; i + 1 < num_attrs; ++i) {
            const Id id = DefineInput(TypeArray(f32_ids[4], ConstU32(num_vertices)), i);
            Name(id, fmt::format("gs_in_attr{}", i));
            input_params[i] =
                GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, false, false, true);
        }
        break;
    }
    case SwStage::Compute:
        // The workgroup index follows from both the workgroup's id and the size of the dispatch,
        // so loading it declares both inputs.
        if (Loads(IR::Attribute::WorkgroupId) || Loads(IR::Attribute::WorkgroupIndex)) {
            workgroup_id = DefineInput(u32_ids[3], std::nullopt, spv::BuiltIn::WorkgroupId);
        }
        if (Loads(IR::Attribute::WorkgroupIndex)) {
            num_workgroups = DefineInput(u32_ids[3], std::nullopt, spv::BuiltIn::NumWorkgroups);
        }
        if (Loads(IR::Attribute::LocalInvocationId)) {
            local_invocation_id =
                DefineInput(u32_ids[3], std::nullopt, spv::BuiltIn::LocalInvocationId);
        }
        if (Loads(IR::Attribute::LocalInvocationIndex)) {
            local_invocation_index =
                DefineInput(u32_ids[1], std::nullopt, spv::BuiltIn::LocalInvocationIndex);
        }
        break;
    }
}

// The built-in outputs common to the vertex, tessellation evaluation and geometry stages. Position
// is always declared, the others only when the shader stores them.
void EmitContext::DefineVertexBlock() {
    output_position = DefineOutput(f32_ids[4], std::nullopt, spv::BuiltIn::Position);
    // In this one case the clip distances travel as an ordinary output, which DefineOutputs
    // declares into the same member. The built-in must then be left out here.
    const bool emulated = l_stage == SwStage::Vertex && stage == HwStage::Vertex &&
                          profile.needs_clip_distance_emulation;
    // The arrays always have eight elements, while a shader may write fewer. Starting at zero
    // keeps the unwritten ones harmless: Vulkan clips or culls only by negative distances, and
    // without the initializer their values would be undefined.
    const Id zero_array = ConstantComposite(TypeArray(f32_ids[1], ConstU32(8u)),
                                            std::array<Id, 8>{f32_zero_value, f32_zero_value,
                                                              f32_zero_value, f32_zero_value,
                                                              f32_zero_value, f32_zero_value,
                                                              f32_zero_value, f32_zero_value});
    if (Stores(IR::Attribute::ClipDistance) && !emulated) {
        clip_distances = DefineVariable(TypeArray(f32_ids[1], ConstU32(8u)),
                                        spv::BuiltIn::ClipDistance, spv::StorageClass::Output,
                                        zero_array);
    }
    if (Stores(IR::Attribute::CullDistance)) {
        cull_distances = DefineVariable(TypeArray(f32_ids[1], ConstU32(8u)),
                                        spv::BuiltIn::CullDistance, spv::StorageClass::Output,
                                        zero_array);
    }
    if (Stores(IR::Attribute::PointSize)) {
        output_point_size = DefineOutput(f32_ids[1], std::nullopt, spv::BuiltIn::PointSize);
    }
    if (Stores(IR::Attribute::RenderTargetIndex)) {
        layer = DefineOutput(u32_ids[1], std::nullopt, spv::BuiltIn::Layer);
    }
    if (Stores(IR::Attribute::ViewportIndex)) {
        viewport_index = DefineOutput(u32_ids[1], std::nullopt, spv::BuiltIn::ViewportIndex);
    }
}

void EmitContext::DefineOutputs() {
    switch (l_stage) {
    case SwStage::Fragment: {
        const auto& fs = runtime_info.fs_info;
        if (Stores(IR::Attribute::Depth)) {
            frag_depth = DefineOutput(f32_ids[1], std::nullopt, spv::BuiltIn::FragDepth);
        }
        if (Stores(IR::Attribute::SampleMask)) {
            output_sample_mask = DefineOutput(TypeArray(u32_ids[1], u32_one_value), std::nullopt,
                                              spv::BuiltIn::SampleMask);
        }
        if (Stores(IR::Attribute::StencilRef) && profile.supports_stencil_export) {
            frag_stencil_ref =
                DefineOutput(i32_ids[1], std::nullopt, spv::BuiltIn::FragStencilRefEXT);
        }
        u32 num_color = 0;
        for (u32 i = 0; i < 8; ++i) {
            const auto mrt = IR::Attribute::RenderTarget0 + static_cast<int>(i);
            if (!Stores(mrt)) {
                continue;
            }
            // The number format sits in four bits from bit 6 up: a format of 0x140 gives 5.
            // Integer targets need an integer output variable; all other formats are written as
            // float.
            const auto nfmt =
                static_cast<AmdGpu::NumberFormat>((fs.color_buffers[i].format >> 6) & 15);
            const AmdGpu::NumberFormat kind = nfmt == AmdGpu::NumberFormat::Sint ||
                                                      nfmt == AmdGpu::NumberFormat::Uint
                                                  ? nfmt
                                                  : AmdGpu::NumberFormat::Float;
            // The location is left out here because it depends on blending. With dual source
            // blending both colours share location 0 and differ in their Index.
            const Id id = DefineOutput(GetAttributeType(kind)[4]);
            Name(id, fmt::format("frag_color{}", i));
            if (fs.dual_source_blending) {
                Decorate(id, spv::Decoration::Location, 0);
                Decorate(id, spv::Decoration::Index, i);
            } else {
                Decorate(id, spv::Decoration::Location, i);
            }
            // Entries 0 to 31 of output_params belong to the vertex parameters, so the render
            // targets start at 32 and end at 39.
            output_params[32 + i] = GetAttributeInfo(kind, id, 4, true);
            ++num_color;
        }
        // The motion vector goes to colour location 7, so it is dropped when the shader writes
        // render target 7 itself. The test works only after the loop above has filled the entries.
        if (fs.motion_vectors && !output_params[32 + 7].id[0]) {
            output_motion_vector = DefineOutput(f32_ids[4], 7u);
            Name(output_motion_vector, "motion_vector");
            // An interpolant at location 30 or 31 leaves no room for the positions: the motion
            // vector is then zero.
            if ((input_locations & kMotionLocations) == 0) {
                // These inputs are declared here, not in DefineInputs, because they are needed
                // only if the motion vector output exists.
                input_motion_cur = DefineInput(f32_ids[4], 30u);
                input_motion_prev = DefineInput(f32_ids[4], 31u);
            }
        }
        ASSERT_MSG(!fs.dual_source_blending || num_color <= 2,
                   "Dual source blending enabled, there must be at most two MRT exports");
        break;
    }
    case SwStage::TessellationControl: {
        // SPIR-V fixes the lengths of the tessellation level arrays at four and two, whatever the
        // domain uses.
        if (info.stores_tess_level_outer) {
            output_tess_level_outer =
                DefineOutput(TypeArray(f32_ids[1], ConstU32(4u)), std::nullopt,
                             spv::BuiltIn::TessLevelOuter);
            Decorate(output_tess_level_outer, spv::Decoration::Patch);
        }
        if (info.stores_tess_level_inner) {
            output_tess_level_inner =
                DefineOutput(TypeArray(f32_ids[1], ConstU32(2u)), std::nullopt,
                             spv::BuiltIn::TessLevelInner);
            Decorate(output_tess_level_inner, spv::Decoration::Patch);
        }
        const u32 stride = RoundUp16(runtime_info.hs_info.output_cp_stride);
        if (stride != 0) {
            const Id per_cp = TypeArray(f32_ids[4], ConstU32(stride / 16));
            // The outer length has to be the number of vertices the hull shader outputs, not the
            // 32 used for input arrays.
            output_attr_array = DefineOutput(TypeArray(per_cp, ConstU32(HullOutputVertices())), 0u);
            Name(output_attr_array, "out_attrs");
        }
        for (u32 i = 0; i < patches.size(); ++i) {
            if ((info.uses_patches & (1u << i)) == 0) {
                continue;
            }
            const Id id = DefineOutput(f32_ids[4], stride / 16 + i);
            Decorate(id, spv::Decoration::Patch);
            Name(id, fmt::format("patch_out{}", i));
            patches[i] = id;
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBlock();
        for (u32 j = 0; j < 32; ++j) {
            if (!Stores(IR::Attribute::Param0 + static_cast<int>(j))) {
                continue;
            }
            const Id id = DefineOutput(f32_ids[4], j);
            Name(id, fmt::format("out_attr{}", j));
            output_params[j] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, true);
        }
        break;
    case SwStage::Vertex: {
        DefineVertexBlock();
        // A vertex shader that feeds the tessellation control stage writes one array of vec4 from
        // location 0, which that stage reads as in_attrs. Leaving the case here skips parameters,
        // motion positions and clip distances.
        if (stage == HwStage::Local) {
            const u32 stride = RoundUp16(runtime_info.ls_info.ls_stride);
            if (stride != 0) {
                output_attr_array = DefineOutput(TypeArray(f32_ids[4], ConstU32(stride / 16)), 0u);
                Name(output_attr_array, "out_attrs");
            }
            break;
        }
        // The same condition as in DefineVertexBlock, plus an actual store of the clip distances.
        // It moves each parameter up by one: Param2 lands at location 3, where the fragment stage
        // looks for it when its own emulation flag is set.
        const u32 clip = stage == HwStage::Vertex && profile.needs_clip_distance_emulation &&
                                 Stores(IR::Attribute::ClipDistance)
                             ? 1
                             : 0;
        for (u32 j = 0; j < 32; ++j) {
            if (!Stores(IR::Attribute::Param0 + static_cast<int>(j))) {
                continue;
            }
            const Id id = DefineOutput(f32_ids[4], j + clip);
            Name(id, fmt::format("out_attr{}", j));
            output_params[j] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, true);
        }
        // A parameter at location 30 or 31 leaves no room for the positions (the fragment stage
        // then declares no motion inputs either).
        if (VertexMotionVectors() && (output_locations & kMotionLocations) == 0) {
            output_motion_cur = DefineOutput(f32_ids[4], 30u);
            Name(output_motion_cur, "motion_cur");
            output_motion_prev = DefineOutput(f32_ids[4], 31u);
            Name(output_motion_prev, "motion_prev");
        }
        if (clip) {
            // The emulated form is a single vec4, so it carries four distances where the built-in
            // array has eight.
            clip_distances = DefineOutput(f32_ids[4], 0u);
            Name(clip_distances, fmt::format("cldist_attr{}", 0));
            clip_distance_emulated = true;
            clip_distance_output =
                GetAttributeInfo(AmdGpu::NumberFormat::Float, clip_distances, 4, true);
        }
        break;
    }
    case SwStage::Geometry: {
        DefineVertexBlock();
        const auto copy_shader = runtime_info.gs_info.CopyShaderCode();
        // The copy shader reads back what the geometry shader emitted, so it tells how many
        // parameters reach the next stage. Without one, only the built-ins are declared.
        const u32 num_attrs = copy_shader.empty() ? 0 : ParseCopyShader(copy_shader).num_attrs;
        // More than 32 would run into the entries of the render targets.
        ASSERT_MSG(num_attrs <= 32, "Geometry shader with {} outputs, at most 32 are supported",
                   num_attrs);
        for (u32 i = 0; i < num_attrs; ++i) {
            const Id id = DefineOutput(f32_ids[4], i);
            Name(id, fmt::format("out_attr{}", i));
            output_params[i] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, true);
        }
        break;
    }
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE();
    }
}

// Turns each per-vertex fragment input into three loaded values, one for each vertex of the
// triangle. It emits instructions, so it must be called inside a function body and after
// DefineInputs. It must also run only once: afterwards id[0] is a value, no longer the variable
// that the instruction needs.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_amd_vertex_parameter) {
        return;
    }
    const auto& fs = runtime_info.fs_info;
    for (u32 i = 0; i < fs.num_inputs && i < input_params.size(); ++i) {
        SpirvAttribute& param = input_params[i];
        if (!param.id[0] || (info.fs_interpolation[i] & 0xFF) != 3) {
            continue;
        }
        // Taken aside first, because the first pass of the loop overwrites id[0].
        const Id variable = param.id[0];
        const Id type = f32_ids[param.num_components];
        for (u32 v = 0; v < 3; ++v) {
            param.id[v] = OpInterpolateAtVertexAMD(type, variable, ConstU32(v));
        }
        // Tells readers that the ids are now values to be used directly, not pointers to load
        // from.
        param.is_loaded = true;
    }
}

} // namespace Shader::Backend::SPIRV
