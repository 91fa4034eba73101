#pragma once

#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/types.h"

namespace Shader {

// The hardware stage a program runs on.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};

// The logical (API) stage a program is translated as.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};
constexpr u32 MaxStageTypes = 6;

// The short name messages and file names give a hardware stage.
constexpr std::string_view StageName(HwStage stage) {
    constexpr std::array<std::string_view, 7> names{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    const auto index = static_cast<u32>(stage);
    return index < names.size() ? names[index] : "unknown";
}

// A vertex output slot of the misc and clip/cull vectors.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist7 = 22,
};
using OutputMap = std::array<Output, 4>;

// Logical-stage parts, at offset 36 of the record.
struct VertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    u16 base_vertex_reg;   // shader-register offset receiving the base vertex, 0 none
    u16 base_instance_reg; // same for the base instance
    u8 emulate_primitives; // rectangle and quad lists emulated through tessellation
};

struct TessControlRuntimeInfo {
    u32 output_cp_stride;
    u32 num_input_cps;
    u32 num_output_cps;
    u32 tess_type; // 0 isolines, 1 triangles, 2 quads
    u32 offchip_lds_enable;
    u32 input_cp_stride;
    u32 output_cp_base;

    bool IsPassthrough() const {
        return output_cp_base == 0 && input_cp_stride == output_cp_stride &&
               num_output_cps == 1;
    }
};

struct TessEvalRuntimeInfo {
    u32 output_cp_stride;
    u32 tess_type;
    u32 tess_topology;
    u32 tess_partitioning;
};

// Hardware-stage parts, at offset 64 of the record.
struct FragmentInput {
    u8 param_index;
    u8 is_default;
    u8 is_flat;
    u8 default_value;
};
static_assert(sizeof(FragmentInput) == 4);

struct ColorBufferInfo {
    u32 format; // bits 0-5 data format, 6-9 number format, 10-12 conversion, 13-16 export format
    std::array<u8, 4> swizzle;
};
static_assert(sizeof(ColorBufferInfo) == 8);

struct HwFragmentRuntimeInfo {
    u32 en_flags;
    u32 addr_flags;
    u32 num_inputs;
    std::array<FragmentInput, 32> inputs;
    std::array<ColorBufferInfo, 8> color_buffers;
    u32 z_export_format;
    u8 num_samples;
    u8 mrtz_mask; // bit 0 depth, 1 stencil, 2 sample mask, 3 coverage to mask
    u8 front_face_all_bits;
    u8 dual_source_blending;
    u8 clip_distance_emulation;
    u8 motion_vectors;

    // Compares what a translation reads: the first num_inputs interpolants, the colour
    // targets' format bits and selects, and the input, export and flag fields.
    bool operator==(const HwFragmentRuntimeInfo& other) const;
};

struct HwVertexRuntimeInfo {
    u32 num_outputs;
    std::array<OutputMap, 3> outputs;
    u8 convert_depth_range;
    u8 convert_to_clip_space;
    u32 clip_plane_enable;
    u8 motion_vectors;
};

struct HwGeometryRuntimeInfo {
    u32 num_outputs;
    std::array<OutputMap, 3> outputs;
    u32 num_invocations;
    u32 output_vertices;
    u32 ring_item_size;
    u32 vert_item_size;
    u32 in_primitive;
    std::array<u32, 4> out_primitive;
    u32 mode;
    const u32* copy_shader_code;
    u64 copy_shader_size; // in words
    u64 copy_shader_hash;

    std::span<const u32> CopyShaderCode() const {
        return {copy_shader_code, static_cast<size_t>(copy_shader_size)};
    }
};

// The tessellator's factor settings, applied to the factors the hull stage writes.
struct HwHullRuntimeInfo {
    f32 min_tess_level; // VGT_HOS_MIN_TESS_LEVEL
    f32 max_tess_level; // VGT_HOS_MAX_TESS_LEVEL
    u32 tess_partitioning; // 0 integer, 1 pow2, 2 fractional odd, 3 fractional even
};

struct HwExportRuntimeInfo {
    u32 ring_item_size;
};

struct HwLocalRuntimeInfo {
    u32 ls_stride;
};

struct HwComputeRuntimeInfo {
    u32 shared_memory_size;
    std::array<u32, 3> workgroup_size;
    std::array<u8, 3> tgid_enable;
};

// The hardware state a stage is translated against; 280 bytes, kept whole in the pipeline store.
struct RuntimeInfo {
    SwStage l_stage;
    HwStage hw_stage;
    u32 fp_denorm_mode32;    // 0 flush, 3 allow
    u32 fp_denorm_mode16_64;
    u32 fp_round_mode32;     // 0 nearest even, 1 +inf, 2 -inf, 3 toward zero
    u32 fp_round_mode16_64;
    u32 num_user_data;
    u32 vgpr_comp_cnt;       // bits 24-25 of PGM_RSRC1
    u32 num_allocated_vgprs;
    union {
        VertexRuntimeInfo vs_sw_info;
        TessControlRuntimeInfo hs_info;
        TessEvalRuntimeInfo te_info;
        std::array<u8, 28> logical_raw;
    };
    union {
        HwFragmentRuntimeInfo fs_info;
        HwVertexRuntimeInfo vs_info;
        HwGeometryRuntimeInfo gs_info;
        HwExportRuntimeInfo es_info;
        HwHullRuntimeInfo hull_info;
        HwLocalRuntimeInfo ls_info;
        HwComputeRuntimeInfo cs_info;
        std::array<u8, 216> hw_raw;
    };

    RuntimeInfo() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }
    RuntimeInfo(SwStage l_stage_, HwStage hw_stage_) : RuntimeInfo() {
        l_stage = l_stage_;
        hw_stage = hw_stage_;
    }

    // Equal when a translation against one would be the same as against the other.
    bool operator==(const RuntimeInfo& other) const;
    bool HasSameSwInfo(const RuntimeInfo& other) const;
    bool HasSameHwInfo(const RuntimeInfo& other) const;
};
static_assert(sizeof(RuntimeInfo) == 280);
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);

} // namespace Shader
