#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "common/serdes_fwd.h"
#include "common/types.h"
#include "video_core/amdgpu/guest/regs.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// Names a shader permutation: h is the shader's hash, p the permutation's index in its program.
constexpr u64 StageId(u64 h, u64 p) {
    return h ^ ((h >> 4) + (h << 12) + 0x9E3779B9ull + p);
}

// One colour target's format entry; unnamed bits stay zero.
struct ColorTargetFormat {
    u64 data_format : 6;    // AmdGpu::DataFormat after the component-order remap
    u64 num_format : 4;     // AmdGpu::NumberFormat after the host-storage remap
    u64 num_conversion : 3; // AmdGpu::NumberConversion
    u64 export_format : 4;  // the target's nibble of SPI_SHADER_COL_FORMAT
    u64 : 7;
    u64 swizzle_r : 8; // AmdGpu::CompSwizzle values
    u64 swizzle_g : 8;
    u64 swizzle_b : 8;
    u64 swizzle_a : 8;
    u64 : 8;
};
static_assert(sizeof(ColorTargetFormat) == 8);

struct DepthByte {
    u8 z_format : 2;
    u8 stencil_format : 1;
    u8 depth_clamp_enable : 1;
    u8 : 4;
};
static_assert(sizeof(DepthByte) == 1);

struct RasterWord {
    u16 prim_type : 5;
    u16 polygon_mode : 2;
    u16 clip_space_dx : 1;
    u16 provoking_vtx_last : 1;
    u16 depth_clip_enable : 1;
    u16 : 6;
};
static_assert(sizeof(RasterWord) == 2);

// Everything a graphics pipeline depends on. The bytes are a stored format: every byte not
// named is zero, and keys hash and compare as raw bytes. Build one from `{}`.
struct GraphicsPipelineKey {
    std::array<u64, 6> stage_ids;              // by Shader::SwStage; 0 for no shader
    std::array<vk::Format, 32> vertex_formats; // per fetch attribute
    u32 patch_control_points;
    u32 num_color_attachments;
    std::array<ColorTargetFormat, 8> color_formats;
    std::array<u32, 8> blend_controls; // CB_BLENDi_CONTROL where blending applies
    std::array<u32, 8> write_masks;    // in swizzled component order
    u32 cb_shader_mask;
    u32 rop3;
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, 8> color_samples;
    std::array<u8, 2> pad0;
    u32 ps_color_mask;
    u32 motion_vector_output;
    DepthByte depth;
    std::array<u8, 3> pad1;
    RasterWord raster;
    u16 sample_mask_off;   // samples PA_SC_AA_MASK leaves out, so that zero draws them all
    u8 alpha_to_coverage;  // DB_ALPHA_TO_MASK.ALPHA_TO_MASK_ENABLE
    std::array<u8, 3> pad2;

    bool operator==(const GraphicsPipelineKey& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }

    // XXH3-64 of all the bytes.
    u64 Hash() const;

    // A stored key must also pass FindBadKeyField.
    void Serialize(Serialization::Writer& writer) const;
    bool Deserialize(Serialization::Reader& reader);
};
static_assert(sizeof(GraphicsPipelineKey) == 352);
static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);
static_assert(offsetof(GraphicsPipelineKey, vertex_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, num_color_attachments) == 180);
static_assert(offsetof(GraphicsPipelineKey, color_formats) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, rop3) == 316);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, depth_samples) == 321);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, pad0) == 330);
static_assert(offsetof(GraphicsPipelineKey, ps_color_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, motion_vector_output) == 336);
static_assert(offsetof(GraphicsPipelineKey, depth) == 340);
static_assert(offsetof(GraphicsPipelineKey, pad1) == 341);
static_assert(offsetof(GraphicsPipelineKey, raster) == 344);
static_assert(offsetof(GraphicsPipelineKey, sample_mask_off) == 346);
static_assert(offsetof(GraphicsPipelineKey, alpha_to_coverage) == 348);
static_assert(offsetof(GraphicsPipelineKey, pad2) == 349);

struct GraphicsPipelineKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const {
        return key.Hash();
    }
};

// The stage id of the one compute shader's permutation.
struct ComputePipelineKey {
    u64 value;

    bool operator==(const ComputePipelineKey&) const = default;

    void Serialize(Serialization::Writer& writer) const;
    bool Deserialize(Serialization::Reader& reader);
};
static_assert(sizeof(ComputePipelineKey) == 8);

struct ComputePipelineKeyHash {
    std::size_t operator()(const ComputePipelineKey& key) const {
        return std::hash<u64>{}(key.value);
    }
};

// What the depth and stencil registers ask of the depth-stencil attachment.
struct EffectiveDepthStencilState {
    bool attachment_needed;
    bool depth_test;
    bool depth_write;
    bool depth_bounds;
    bool stencil_test;
    bool depth_clear;   // DB_RENDER_CONTROL's clears, drawn where the draw covers
    bool stencil_clear;

    bool operator==(const EffectiveDepthStencilState&) const = default;
};

EffectiveDepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs);

// What the device offers for colour targets with fewer samples than the draw rasterizes.
struct MixedSamples {
    bool nv_framebuffer; // VK_NV_framebuffer_mixed_samples
    bool amd_attachment; // VK_AMD_mixed_attachment_samples
};

// The sample count a colour target of `fragments` fragments gets in a draw of `coverage` samples
// (PA_SC_AA_CONFIG): its fragment count where the device can keep it beside the depth target,
// else the coverage count, told once by EqaaDrawnText. Fragments at or above coverage stay.
u32 ColorTargetSamples(u32 fragments, u32 coverage, MixedSamples mixed, bool depth_needed,
                       u32 depth_samples, vk::SampleCountFlags supported);
std::string EqaaDrawnText(u32 coverage, u32 fragments, u32 drawn_samples);

// The first field the pipeline constructor could not map ("prim_type", "blend_controls[2]",
// ...), or nothing for a usable key.
std::optional<std::string> FindBadKeyField(const GraphicsPipelineKey& key);

} // namespace Vulkan
