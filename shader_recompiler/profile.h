#pragma once

#include <array>

#include "common/types.h"

namespace Shader {

// What the host device offers the recompiler; filled once by the pipeline code.
struct Profile {
    u32 supported_spirv{0x00010600};
    u32 bda_page_bits{};
    u32 max_viewport_width{};
    u32 max_viewport_height{};
    u32 subgroup_size{64};
    u32 max_shared_memory_size{};
    // Data formats, a bit each, whose sRGB textures the device binds as UNORM: the shader
    // decodes what it reads from them.
    u32 srgb_as_unorm_formats{};
    bool supports_separate_denorm_behavior{};
    bool supports_separate_rounding_mode{};
    bool supports_fp16_denorm_preserve{};
    bool supports_fp16_denorm_flush{};
    bool supports_fp16_round_to_zero{};
    bool supports_fp32_denorm_flush{};
    bool supports_fp32_round_to_zero{};
    bool supports_fp64_denorm_preserve{};
    bool supports_fp64_denorm_flush{};
    bool supports_fp64_round_to_zero{};
    bool supports_fp16_signed_zero_inf_nan_preserve{};
    bool supports_fp32_signed_zero_inf_nan_preserve{};
    bool supports_fp64_signed_zero_inf_nan_preserve{};
    bool supports_shader_float16{};
    bool supports_float64{};
    bool supports_image_load_store_lod{};
    bool supports_amd_gcn_shader{};
    bool supports_trinary_minmax{};
    bool supports_shader_clock{};
    bool supports_buffer_float_minmax_atomics{};
    bool supports_image_float_minmax_atomics{};
    bool supports_buffer_int64_atomics{};
    bool supports_shared_int64_atomics{};
    // One workgroup memory block may be accessed with several element widths.
    bool supports_workgroup_explicit_memory_layout{};
    bool supports_amd_vertex_parameter{};
    bool supports_fragment_barycentric{};
    bool supports_stencil_export{};
    bool lower_left_origin_mode{};
    bool needs_buffer_offsets{};
    bool needs_clip_distance_emulation{};
    bool needs_shared_memory_barriers{};
    bool needs_interpolated_int_fix{};
    bool manual_interpolation{};
    bool driver_kosmickrisp{};
    bool clamp_workaround{};
    bool replicate_dref_result{};

    bool operator==(const Profile&) const = default;
};

// The device's limits on one compute workgroup; a zero limit is not checked. Apart from the
// profile, whose stored image is fixed.
struct WorkgroupLimits {
    u32 max_invocations;
    std::array<u32, 3> max_size;
};

// Whether a compute program's 64-lane guest waves span several host subgroups, so that its
// cross-lane operations must exchange values through workgroup memory.
inline bool SplitsGuestWaves(const Profile& profile, bool is_compute, u32 invocations) {
    const u32 subgroup = profile.subgroup_size;
    return is_compute && subgroup != 0 && subgroup < 64 && (subgroup & (subgroup - 1)) == 0 &&
           invocations > subgroup;
}

} // namespace Shader
