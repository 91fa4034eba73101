/*
 * Turns guest register values into the runtime info of one shader stage and tells whether that
 * state can be used. BuildRuntimeInfo resets the selection's slot for the logical stage, decodes
 * the fields common to the stages, fills the part of the hardware stage and then the part of the
 * logical stage. A filler that returns false makes the result null, although the slot keeps what
 * was written up to then. The local stage takes its stride through the hull program in the
 * selection's stage infos, so that entry has to be set before the local stage is built.
 */
#include "video_core/renderer_vulkan/pipelines/vk_stage_runtime_info.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

using AmdGpu::Regs;
using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;

// Takes `count` bits from bit `first` up: Bits(0xAD, 5, 3) is 5. `count` must stay below 32,
// because shifting a 32-bit one by 32 is undefined.
constexpr u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}

constexpr u32 TessellatedStages = 0xAD; // LS, HS, ES and GS on, with a copy shader

// Relies on the enumerators after `base` being consecutive.
Output Offset(Output base, u32 c) {
    return static_cast<Output>(static_cast<u32>(base) + c);
}

// The stages' program registers repeat at a fixed stride, so the stage's numeric value picks the
// block. The second resource word follows the first, which is why callers read it at this index
// plus one.
u32 Rsrc1Register(HwStage stage) {
    return Regs::SpiShaderPgmLo + Regs::SpiShaderPgmStageStride * static_cast<u32>(stage) + 2;
}

// Graphics and compute programs share this layout, so the words come in as plain values. Compute
// passes false for the last argument and gets a component count of zero.
void FillCommon(Shader::RuntimeInfo& info, u32 rsrc1, u32 rsrc2, bool take_vgpr_comp_cnt) {
    info.fp_denorm_mode32 = Bits(rsrc1, 16, 2);
    info.fp_denorm_mode16_64 = Bits(rsrc1, 18, 2);
    info.fp_round_mode32 = Bits(rsrc1, 12, 2);
    info.fp_round_mode16_64 = Bits(rsrc1, 14, 2);
    info.num_user_data = Bits(rsrc2, 1, 5);
    info.vgpr_comp_cnt = take_vgpr_comp_cnt ? Bits(rsrc1, 24, 2) : 0;
    // The field holds the number of four-register blocks minus one: 0 means 4 registers and 63
    // means 256.
    info.num_allocated_vgprs = (Bits(rsrc1, 0, 6) + 1) * 4;
}

bool IsDualSource(u32 factor) {
    return CorvaneToVK::IsDualSourceBlendFactor(
        static_cast<AmdGpu::BlendControl::BlendFactor>(factor));
}

bool DualSourceBlending(u32 blend) {
    if (Bits(blend, 30, 1) == 0) {
        return false;
    }
    bool dual = IsDualSource(Bits(blend, 8, 5)) || IsDualSource(Bits(blend, 0, 5));
    // The alpha factors count only when bit 29 separates them from the colour factors; otherwise
    // whatever their fields hold must not affect the result.
    if (Bits(blend, 29, 1) != 0) {
        dual = dual || IsDualSource(Bits(blend, 24, 5)) || IsDualSource(Bits(blend, 16, 5));
    }
    return dual;
}

// Decides from the user clip planes, the low eight bits of the vertex output control and the
// enabled stages. Planes alone need it unless GS is on; planes with output bits need it unless GS
// and LS are both on; output bits alone need it unless LS is on. With neither set the answer is
// false.
bool NeedsDiscardShader(const Regs& regs) {
    const u32 clip_planes = Bits(regs[Regs::PaClClipCntl], 0, 6);
    const u32 vs_out = Bits(regs[Regs::PaClVsOutCntl], 0, 8);
    const AmdGpu::ShaderStageEnable stages{regs[Regs::VgtShaderStagesEn]};
    if (clip_planes != 0) {
        return (vs_out == 0 && !stages.GsEn()) ||
               (vs_out != 0 && !(stages.GsEn() && stages.LsEn() != 0));
    }
    return vs_out != 0 && stages.LsEn() == 0;
}

// The colour target formats come from the selection's key and not from the registers, so the key
// must have them before this runs.
void FillFragment(Shader::HwFragmentRuntimeInfo& fs, const PipelineSelection& selection,
                  const Shader::Profile& profile) {
    const Regs& regs = *selection.regs;
    fs.en_flags = regs[Regs::SpiPsInputEna];
    fs.addr_flags = regs[Regs::SpiPsInputAddr];
    // The hardware has 32 interpolants; a larger count would index past them.
    fs.num_inputs = std::min(Bits(regs[Regs::SpiPsInControl], 0, 6), 32u);
    for (u32 i = 0; i < fs.num_inputs; ++i) {
        // For example, 0x423 gives parameter 3, default and flat both set, and default value 0.
        const u32 cntl = regs[Regs::SpiPsInputCntl0 + i];
        fs.inputs[i] = {.param_index = static_cast<u8>(Bits(cntl, 0, 5)),
                        .is_default = static_cast<u8>(Bits(cntl, 5, 1)),
                        .is_flat = static_cast<u8>(Bits(cntl, 10, 1)),
                        .default_value = static_cast<u8>(Bits(cntl, 8, 2))};
    }
    // The key keeps the selects in bytes 3-6 of an entry, the translator's record in 4-7.
    for (u32 i = 0; i < fs.color_buffers.size(); ++i) {
        const ColorTargetFormat& entry = selection.key.color_formats[i];
        // The format fields are joined without masks: they start at bits 0, 6, 10 and 13, so a
        // value too wide for its gap would run into the next field.
        fs.color_buffers[i] = {
            .format = static_cast<u32>(entry.data_format | entry.num_format << 6 |
                                       entry.num_conversion << 10 | entry.export_format << 13),
            .swizzle = {static_cast<u8>(entry.swizzle_r), static_cast<u8>(entry.swizzle_g),
                        static_cast<u8>(entry.swizzle_b), static_cast<u8>(entry.swizzle_a)},
        };
    }
    fs.z_export_format = regs[Regs::SpiShaderZFormat];
    const bool sample_coverage =
        Bits(fs.en_flags, 14, 1) != 0 && Bits(fs.addr_flags, 14, 1) != 0;
    // The sample count is a power of two, so a field of 3 gives 8. It stays 1 unless bit 14 is set
    // in both input masks and MSAA is allowed.
    fs.num_samples = static_cast<u8>(sample_coverage && !AmdGpu::no_msaa
                                         ? 1u << Bits(regs[Regs::PaScAaConfig], 0, 3)
                                         : 1u);
    const u32 db_shader = regs[Regs::DbShaderControl];
    // Gathers scattered register bits into four mask bits: bit 0 stays, either of bits 1 and 2
    // gives bit 1, bit 8 gives bit 2 and bit 7 gives bit 3. A register value of 0x105 therefore
    // gives 7.
    fs.mrtz_mask = static_cast<u8>(Bits(db_shader, 0, 1) |
                                   (Bits(db_shader, 1, 2) != 0 ? 2u : 0u) |
                                   (Bits(db_shader, 8, 1) << 2) | (Bits(db_shader, 7, 1) << 3));
    fs.front_face_all_bits = static_cast<u8>(Bits(regs[Regs::SpiBarycCntl], 24, 1));
    // Only the first colour target's blend register is examined.
    fs.dual_source_blending = DualSourceBlending(regs[Regs::CbBlend0Control]) ? 1 : 0;
    fs.clip_distance_emulation =
        NeedsDiscardShader(regs) && profile.needs_clip_distance_emulation ? 1 : 0;
    fs.motion_vectors = selection.motion_vector_wanted ? 1 : 0;
}

// The GS input primitive; false for a tessellation topology the hardware does not have.
bool GsInputPrimitive(const Regs& regs, u32& primitive) {
    // The whole register is compared, so every other combination of stages uses the draw's own
    // primitive type.
    if (regs[Regs::VgtShaderStagesEn] != TessellatedStages) {
        primitive = regs[Regs::VgtPrimitiveType];
        return true;
    }
    const u32 topology = Bits(regs[Regs::VgtTfParam], 5, 3);
    // The field is three bits wide, while the table below has four entries; this check keeps the
    // index inside it.
    if (topology > 3) {
        return false;
    }
    static constexpr u32 FromTopology[] = {1, 2, 4, 4};
    primitive = FromTopology[topology];
    return true;
}

// Fills the geometry state and also locates the copy shader. It fails on an unknown tessellation
// topology or when the copy shader has no binary info; the fields set before that point stay
// written.
bool FillGeometry(Shader::HwGeometryRuntimeInfo& gs, const Regs& regs) {
    gs.num_outputs = MapOutputs(gs.outputs, {regs[Regs::PaClVsOutCntl]});
    const u32 instance_cnt = regs[Regs::VgtGsInstanceCnt];
    // Needs a low enable bit as well as a non-zero count above it, so the invocation count never
    // becomes zero: 0x0D gives 3, while 0x0C and 0x01 both give 1.
    const bool instancing = Bits(instance_cnt, 0, 8) >= 4 && Bits(instance_cnt, 0, 2) != 0;
    gs.num_invocations = instancing ? Bits(instance_cnt, 2, 7) : 1;
    gs.output_vertices = Bits(regs[Regs::VgtGsMaxVertOut], 0, 11);
    gs.ring_item_size = regs[Regs::VgtEsgsRingItemsize];
    gs.vert_item_size = regs[Regs::VgtGsVertItemsize];
    if (!GsInputPrimitive(regs, gs.in_primitive)) {
        return false;
    }
    const AmdGpu::GsOutPrimitiveType out_prim{regs[Regs::VgtGsOutPrimType]};
    for (u32 stream = 0; stream < gs.out_primitive.size(); ++stream) {
        gs.out_primitive[stream] = out_prim.GetPrimitiveType(stream);
    }
    gs.mode = Bits(regs[Regs::VgtGsMode], 0, 3);

    // With a geometry shader in use, the hardware vertex stage runs the copy shader, so its code
    // address is taken from that stage's registers.
    const auto* code =
        reinterpret_cast<const u32*>(regs.ShaderProgramAddress(static_cast<u32>(HwStage::Vertex)));
    const AmdGpu::BinaryInfo* binary = AmdGpu::SearchBinaryInfo(code);
    // The copy shader's size and hash come from this record, so the stage cannot be described
    // without it.
    if (binary == nullptr) {
        return false;
    }
    gs.copy_shader_code = code;
    gs.copy_shader_size = binary->NumWords();
    gs.copy_shader_hash = binary->Hash();
    PipelineCache::DumpShader(gs.CopyShaderCode(), gs.copy_shader_hash, HwStage::Geometry, 0,
                              "copy.bin");
    return true;
}

// The tessellation constant buffer of the selection's hull program, when it names one.
bool ReadTessConstants(const PipelineSelection& selection,
                       Shader::TessellationDataConstantBuffer& constants) {
    const Shader::Info* hull =
        selection.stage_infos[static_cast<u32>(SwStage::TessellationControl)];
    // A missing hull program or a negative offset leaves `constants` untouched, and the caller
    // then rejects the local stage.
    if (hull == nullptr || hull->tess_consts_dword_offset < 0) {
        return false;
    }
    hull->ReadTessConstantBuffer(constants);
    return true;
}

// Works from the compute program's own words instead of the graphics registers, which is why it
// calls FillCommon itself. A null program makes the stage unusable.
bool FillCompute(Shader::RuntimeInfo& info, const AmdGpu::ComputeProgram* program) {
    if (program == nullptr) {
        return false;
    }
    FillCommon(info, program->settings1, program->settings2, false);
    auto& cs = info.cs_info;
    // The size is stored in units of 512 bytes, so a field of 3 gives 1536.
    cs.shared_memory_size = Bits(program->settings2, 15, 9) * 512;
    cs.workgroup_size = {Bits(program->num_thread_x, 0, 16), Bits(program->num_thread_y, 0, 16),
                         Bits(program->num_thread_z, 0, 16)};
    // Bits 7, 8 and 9 enable the x, y and z workgroup ids in turn.
    for (u32 i = 0; i < 3; ++i) {
        cs.tgid_enable[i] = static_cast<u8>(Bits(program->settings2, 7 + i, 1));
    }
    return true;
}

// Adds what depends on the logical stage, which is chosen separately from the hardware stage: a
// vertex shader can run as local, export or vertex hardware stage. It reads `info.l_stage`, so the
// slot must already have been reset for this stage.
bool FillLogical(Shader::RuntimeInfo& info, const PipelineSelection& selection) {
    const Regs& regs = *selection.regs;
    const u32 tf_param = regs[Regs::VgtTfParam];
    const u32 tess_type = Bits(tf_param, 0, 2);
    switch (info.l_stage) {
    case SwStage::Vertex: {
        auto& vs = info.vs_sw_info;
        vs.step_rate_0 = regs[Regs::VgtInstanceStepRate0];
        vs.step_rate_1 = regs[Regs::VgtInstanceStepRate1];
        vs.base_vertex_reg = selection.indirect_params.base_vertex_reg;
        vs.base_instance_reg = selection.indirect_params.start_instance_reg;
        const u32 prim_type = Bits(regs[Regs::VgtPrimitiveType], 0, 6);
        // Both primitive types ask for emulation; 0x11 also makes the hardware vertex stage
        // convert to clip space.
        vs.emulate_primitives = prim_type == 0x11 || prim_type == 0x13 ? 1 : 0;
        return true;
    }
    case SwStage::TessellationControl: {
        auto& hs = info.hs_info;
        const u32 config = regs[Regs::VgtLsHsConfig];
        // Two adjacent six-bit counts: 0xC300 means three input and three output control points.
        hs.num_input_cps = Bits(config, 8, 6);
        hs.num_output_cps = Bits(config, 14, 6);
        hs.tess_type = tess_type;
        hs.offchip_lds_enable = Bits(regs[Rsrc1Register(HwStage::Hull) + 1], 7, 1);
        // Type 3 is refused here and in the evaluation stage, so neither half of the tessellation
        // pair is accepted with it.
        return tess_type != 3;
    }
    case SwStage::TessellationEval: {
        auto& te = info.te_info;
        te.tess_type = tess_type;
        te.tess_topology = Bits(tf_param, 5, 3);
        te.tess_partitioning = Bits(tf_param, 2, 3);
        // Topology and partitioning are three-bit fields of which only 0 to 3 are accepted; 4 to 7
        // make the stage unusable.
        return tess_type != 3 && te.tess_topology <= 3 && te.tess_partitioning <= 3;
    }
    default:
        return true;
    }
}

} // namespace

// Packs the enabled vectors without gaps, in the order miscellaneous, distances 0 to 3, distances
// 4 to 7, and returns how many were used. If only the last is enabled, it lands in entry 0. At
// most three are written, which is the size of the span; entries past the count are left alone.
u32 MapOutputs(std::span<Shader::OutputMap, 3> outputs, const AmdGpu::VsOutputControl& control) {
    u32 count = 0;
    if (control.VsOutMiscEnable()) {
        auto& misc = outputs[count++];
        misc[0] = control.UseVtxPointSize() ? Output::PointSize : Output::None;
        // Two flags compete for this component, and the edge flag wins when both are on. In the
        // next component the kill flag likewise wins over the render target index.
        misc[1] = control.UseVtxEdgeFlag()    ? Output::EdgeFlag
                  : control.UseVtxGsCutFlag() ? Output::GsCutFlag
                                              : Output::None;
        misc[2] = control.UseVtxKillFlag()            ? Output::KillFlag
                  : control.UseVtxRenderTargetIndex() ? Output::RenderTargetIndex
                                                      : Output::None;
        misc[3] = control.UseVtxViewportIndex() ? Output::ViewportIndex : Output::None;
    }
    const bool vectors[2] = {control.VsOutCcDist0Enable(), control.VsOutCcDist1Enable()};
    for (u32 v = 0; v < 2; ++v) {
        if (!vectors[v]) {
            continue;
        }
        auto& dist = outputs[count++];
        for (u32 i = 0; i < 4; ++i) {
            // Numbers the distances 0 to 7 across both vectors, so v = 1 and i = 2 tests distance
            // 6. A distance enabled for both clipping and culling is exported as a clip distance.
            const u32 c = v * 4 + i;
            dist[i] = control.ClipDistanceEnable(c)   ? Offset(Output::ClipDist0, c)
                      : control.CullDistanceEnable(c) ? Offset(Output::CullDist0, c)
                                                      : Output::None;
        }
    }
    return count;
}

// The returned pointer refers to a slot inside `selection`: it lives no longer than the selection,
// and building the same logical stage again overwrites what it points to.
Shader::RuntimeInfo* BuildRuntimeInfo(PipelineSelection& selection,
                                      const RuntimeInfoSources& sources, HwStage stage,
                                      SwStage l_stage) {
    Shader::RuntimeInfo& info = selection.runtime_infos[static_cast<u32>(l_stage)];
    // Replaces what an earlier build left in the slot. This has to come first, because the fillers
    // do not write every field, such as the output entries past the count.
    info = Shader::RuntimeInfo{l_stage, stage};
    const Regs& regs = *selection.regs;
    // Compute is left out because its resource words come from the compute program, in
    // FillCompute.
    if (stage != HwStage::Compute) {
        const u32 rsrc1 = Rsrc1Register(stage);
        FillCommon(info, regs[rsrc1], regs[rsrc1 + 1], true);
    }
    bool usable = true;
    switch (stage) {
    case HwStage::Fragment:
        FillFragment(info.fs_info, selection, sources.profile);
        break;
    case HwStage::Vertex: {
        auto& vs = info.vs_info;
        const u32 clip_cntl = regs[Regs::PaClClipCntl];
        vs.num_outputs = MapOutputs(vs.outputs, {regs[Regs::PaClVsOutCntl]});
        // The shader converts depth only when the device cannot take the guest's range as pipeline
        // state; with depth clip control the flag stays 0.
        vs.convert_depth_range =
            !sources.supports_depth_clip_control && Bits(clip_cntl, 19, 1) == 0 ? 1 : 0;
        vs.convert_to_clip_space =
            Bits(clip_cntl, 16, 1) != 0 || Bits(regs[Regs::VgtPrimitiveType], 0, 6) == 0x11 ? 1
                                                                                          : 0;
        vs.clip_plane_enable = Bits(clip_cntl, 0, 6);
        vs.motion_vectors = selection.motion_vector_wanted ? 1 : 0;
        break;
    }
    case HwStage::Geometry:
        usable = FillGeometry(info.gs_info, regs);
        break;
    case HwStage::Local: {
        Shader::TessellationDataConstantBuffer constants{};
        // Without the constants the stride stays at its initial zero and the stage is reported as
        // unusable.
        usable = ReadTessConstants(selection, constants);
        info.ls_info.ls_stride = constants.ls_stride;
        break;
    }
    case HwStage::Compute:
        usable = FillCompute(info, sources.compute_program);
        break;
    case HwStage::Export:
        // Ring access elimination bounds the export shader's ring stores by it.
        info.es_info.ring_item_size = regs[Regs::VgtEsgsRingItemsize];
        break;
    case HwStage::Hull: {
        auto& hull = info.hull_info;
        // The registers hold the bits of a float, so they are reinterpreted and not converted:
        // 0x42800000 is 64.0.
        hull.max_tess_level = std::bit_cast<f32>(regs[Regs::VgtHosMaxTessLevel]);
        hull.min_tess_level = std::bit_cast<f32>(regs[Regs::VgtHosMinTessLevel]);
        hull.tess_partitioning = Bits(regs[Regs::VgtTfParam], 2, 3);
        break;
    }
    }
    // The logical part is skipped once the hardware part has failed.
    usable = usable && FillLogical(info, selection);
    return usable ? &info : nullptr;
}

} // namespace Vulkan
