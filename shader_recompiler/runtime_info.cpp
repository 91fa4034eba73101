/*
 * Decides whether two runtime states call for the same translation. The full comparison checks the
 * stages and the common fields, then hands over to two helpers that each compare one union member,
 * picked by the logical and the hardware stage. The stages must be compared first, because the
 * helpers read both records through the member that the left one's stage selects.
 */
#include "shader_recompiler/runtime_info.h"

#include <algorithm>
#include <bit>

namespace Shader {

namespace {

// Keeps bits 0 to 17 of a colour format, so formats that differ only from bit 18 up compare equal:
// 0x40005 and 0x5 both mask to 0x5.
constexpr u32 ColorFormatBits = 0x3FFFF;

// The three maps are compared whole, whatever the count, so a difference in a slot past `num_a`
// still makes the records unequal.
bool SameOutputs(u32 num_a, const std::array<OutputMap, 3>& a, u32 num_b,
                 const std::array<OutputMap, 3>& b) {
    return num_a == num_b && a == b;
}

} // namespace

// The eight colour targets are compared without regard to which are in use, so unused entries must
// hold the same values on both sides; the zeroing RuntimeInfo constructor gives them a common
// start.
bool HwFragmentRuntimeInfo::operator==(const HwFragmentRuntimeInfo& other) const {
    for (size_t i = 0; i < color_buffers.size(); ++i) {
        const ColorBufferInfo& a = color_buffers[i];
        const ColorBufferInfo& b = other.color_buffers[i];
        if ((a.format & ColorFormatBits) != (b.format & ColorFormatBits) || a.swizzle != b.swizzle) {
            return false;
        }
    }
    if (en_flags != other.en_flags || addr_flags != other.addr_flags ||
        num_inputs != other.num_inputs || z_export_format != other.z_export_format ||
        num_samples != other.num_samples || mrtz_mask != other.mrtz_mask ||
        front_face_all_bits != other.front_face_all_bits ||
        dual_source_blending != other.dual_source_blending ||
        clip_distance_emulation != other.clip_distance_emulation ||
        motion_vectors != other.motion_vectors) {
        return false;
    }
    // The counts are known to be equal here, so one bound serves both records. The clamp keeps the
    // index inside the array: a count of 40 compares the 32 entries that exist.
    const size_t count = std::min<size_t>(num_inputs, inputs.size());
    for (size_t i = 0; i < count; ++i) {
        const FragmentInput& a = inputs[i];
        const FragmentInput& b = other.inputs[i];
        if (a.param_index != b.param_index || a.is_default != b.is_default ||
            a.is_flat != b.is_flat || a.default_value != b.default_value) {
            return false;
        }
    }
    return true;
}

// Precondition: `other` has the same l_stage, since its union is read through the member chosen
// here.
bool RuntimeInfo::HasSameSwInfo(const RuntimeInfo& other) const {
    switch (l_stage) {
    case SwStage::Vertex:
        return vs_sw_info.step_rate_0 == other.vs_sw_info.step_rate_0 &&
               vs_sw_info.step_rate_1 == other.vs_sw_info.step_rate_1 &&
               vs_sw_info.base_vertex_reg == other.vs_sw_info.base_vertex_reg &&
               vs_sw_info.base_instance_reg == other.vs_sw_info.base_instance_reg &&
               vs_sw_info.emulate_primitives == other.vs_sw_info.emulate_primitives;
    case SwStage::TessellationControl: {
        const TessControlRuntimeInfo& a = hs_info;
        const TessControlRuntimeInfo& b = other.hs_info;
        return a.output_cp_stride == b.output_cp_stride && a.num_input_cps == b.num_input_cps &&
               a.num_output_cps == b.num_output_cps && a.tess_type == b.tess_type &&
               a.offchip_lds_enable == b.offchip_lds_enable &&
               a.input_cp_stride == b.input_cp_stride && a.output_cp_base == b.output_cp_base;
    }
    case SwStage::TessellationEval: {
        const TessEvalRuntimeInfo& a = te_info;
        const TessEvalRuntimeInfo& b = other.te_info;
        return a.output_cp_stride == b.output_cp_stride && a.tess_type == b.tess_type &&
               a.tess_topology == b.tess_topology && a.tess_partitioning == b.tess_partitioning;
    }
    // The remaining logical stages have no member in this union, so there is nothing to tell them
    // apart.
    default:
        return true;
    }
}

// Precondition: `other` has the same hw_stage, for the same reason as in HasSameSwInfo.
bool RuntimeInfo::HasSameHwInfo(const RuntimeInfo& other) const {
    switch (hw_stage) {
    case HwStage::Fragment:
        return fs_info == other.fs_info;
    case HwStage::Vertex: {
        const HwVertexRuntimeInfo& a = vs_info;
        const HwVertexRuntimeInfo& b = other.vs_info;
        return SameOutputs(a.num_outputs, a.outputs, b.num_outputs, b.outputs) &&
               a.convert_depth_range == b.convert_depth_range &&
               a.convert_to_clip_space == b.convert_to_clip_space &&
               a.clip_plane_enable == b.clip_plane_enable && a.motion_vectors == b.motion_vectors;
    }
    case HwStage::Geometry: {
        const HwGeometryRuntimeInfo& a = gs_info;
        const HwGeometryRuntimeInfo& b = other.gs_info;
        // The copy shader is compared by its hash and not by its pointer, so the same code at
        // another address still matches.
        return SameOutputs(a.num_outputs, a.outputs, b.num_outputs, b.outputs) &&
               a.num_invocations == b.num_invocations && a.output_vertices == b.output_vertices &&
               a.in_primitive == b.in_primitive && a.out_primitive == b.out_primitive &&
               a.copy_shader_hash == b.copy_shader_hash;
    }
    case HwStage::Export:
        return es_info.ring_item_size == other.es_info.ring_item_size;
    case HwStage::Local:
        return ls_info.ls_stride == other.ls_info.ls_stride;
    case HwStage::Compute:
        return cs_info.workgroup_size == other.cs_info.workgroup_size &&
               cs_info.tgid_enable == other.cs_info.tgid_enable;
    case HwStage::Hull: {
        // Bit for bit, so that a NaN level still finds its own translation.
        const HwHullRuntimeInfo& a = hull_info;
        const HwHullRuntimeInfo& b = other.hull_info;
        // Comparing bits also keeps 0.0 and -0.0 apart, which a float comparison would call equal.
        return std::bit_cast<u32>(a.min_tess_level) == std::bit_cast<u32>(b.min_tess_level) &&
               std::bit_cast<u32>(a.max_tess_level) == std::bit_cast<u32>(b.max_tess_level) &&
               a.tess_partitioning == b.tess_partitioning;
    }
    }
    // Each HwStage enumerator returns above, so only a value outside the enum gets here.
    return true;
}

// The && chain stops at the first difference, which is what guarantees matching stages by the time
// the two helpers run. New common fields that affect translation must be added here.
bool RuntimeInfo::operator==(const RuntimeInfo& other) const {
    return l_stage == other.l_stage && hw_stage == other.hw_stage &&
           fp_denorm_mode32 == other.fp_denorm_mode32 &&
           fp_denorm_mode16_64 == other.fp_denorm_mode16_64 &&
           fp_round_mode32 == other.fp_round_mode32 &&
           fp_round_mode16_64 == other.fp_round_mode16_64 &&
           num_user_data == other.num_user_data && vgpr_comp_cnt == other.vgpr_comp_cnt &&
           num_allocated_vgprs == other.num_allocated_vgprs && HasSameSwInfo(other) &&
           HasSameHwInfo(other);
}

} // namespace Shader
