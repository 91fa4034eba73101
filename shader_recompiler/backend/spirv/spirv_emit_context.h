#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/module_builder.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

using AmdGpu::ImageType;

// Ids of the 1- to 4-component forms of one scalar type, indexed by component count (entry 1 is
// the scalar type itself).
struct VectorIds {
    [[nodiscard]] Id& operator[](u32 index) {
        return ids[index - 1];
    }
    [[nodiscard]] const Id& operator[](u32 index) const {
        return ids[index - 1];
    }

    std::array<Id, 4> ids{};
};

// One user-defined attribute as the emitters see it.
struct SpirvAttribute {
    std::array<Id, 3> id{};
    Id pointer_type{};
    Id component_type{};
    u32 num_components{};
    bool is_integer{};
    bool is_loaded{};
    bool is_array{};
};

// One buffer resource and the element views it is declared with.
struct BufferDefinition {
    struct View {
        Id id{};
        Id pointer_type{};
    };

    std::uint32_t offset_slot{};
    std::uint8_t buffer_type{};
    Id offset{};
    Id offset_words{};
    Id offset_dwords{};
    Id offset_qwords{};
    View u8{};
    View u16{};
    View u32{};
    View f32{};
    View u64{};
};

// One image resource.
struct TextureDefinition {
    const VectorIds* data_types{};
    Id id{};
    Id sampled_type{};
    Id image_type{};
    ImageType view_type{};
    bool is_integer{};
    bool is_storage{};
    u16 mip_fallback_mode{};
};

// The state of the SPIR-V emission of one program: the module under construction and the ids of
// everything the emitters refer to.
class EmitContext final : public ModuleBuilder {
public:
    explicit EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                         Bindings& binding);
    ~EmitContext();

    // The id of an IR value: its instruction's definition, or a constant for an immediate.
    Id Def(const IR::Value& value);

    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin, spv::StorageClass storage,
                      std::optional<Id> initializer = std::nullopt);
    Id DefineInput(Id type, std::optional<u32> location = std::nullopt,
                   std::optional<spv::BuiltIn> builtin = std::nullopt);
    Id DefineOutput(Id type, std::optional<u32> location = std::nullopt,
                    std::optional<spv::BuiltIn> builtin = std::nullopt);

    Id ConstU32(u32 value) {
        return Constant(u32_ids[1], value);
    }
    Id ConstS32(s32 value) {
        return Constant(i32_ids[1], value);
    }
    Id ConstF32(f32 value) {
        return Constant(f32_ids[1], value);
    }
    template <typename... Ts>
        requires(sizeof...(Ts) >= 2)
    Id ConstU32(Ts... values) {
        return ConstantComposite(u32_ids[sizeof...(Ts)], ConstU32(static_cast<u32>(values))...);
    }
    template <typename... Ts>
        requires(sizeof...(Ts) >= 2)
    Id ConstF32(Ts... values) {
        return ConstantComposite(f32_ids[sizeof...(Ts)], ConstF32(static_cast<f32>(values))...);
    }

    // Vector-type group of a number format (Uint: u32, Sint: i32, others: f32).
    [[nodiscard]] const VectorIds& GetAttributeType(AmdGpu::NumberFormat fmt) const;
    [[nodiscard]] SpirvAttribute GetAttributeInfo(AmdGpu::NumberFormat fmt, Id id,
                                                  u32 num_components, bool output,
                                                  bool loaded = false, bool array = false);

    // Emitted inside the main function's first block by the prologue.
    void DefineBufferProperties();
    void DefineWorkgroupIndex();
    void DefineAmdPerVertexAttribs();

    // A dword of the flat user-data buffer.
    Id EmitFlatbufferLoad(Id index);

    // The size in bytes of the buffer descriptor at a dword index of the flat user-data buffer.
    Id GetBufferSize(u32 dword_index);

    // Whether the program reads or writes an attribute.
    [[nodiscard]] bool Loads(IR::Attribute attribute) const;
    [[nodiscard]] bool Stores(IR::Attribute attribute) const;

    // The output control-point count of a hull shader, also its OutputVertices.
    [[nodiscard]] u32 HullOutputVertices() const;
    // A hardware vertex shader that records positions for object motion.
    [[nodiscard]] bool VertexMotionVectors() const;

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    Bindings& binding;
    HwStage stage{};
    SwStage l_stage{};

    Id last_label{};

    Id void_id{};
    Id bool_id{};
    Id u8_id{};
    Id i8_id{};
    Id u16_id{};
    Id i16_id{};
    Id u64_id{};
    VectorIds f16_ids;
    VectorIds f32_ids;
    VectorIds f64_ids;
    VectorIds i32_ids;
    VectorIds u32_ids;
    VectorIds bool_ids;

    Id full_result_i32x2{};
    Id full_result_u32x2{};
    Id frexp_result_f32{};
    Id frexp_result_f64{};

    Id input_f32{};
    Id input_u32{};
    Id input_s32{};
    Id output_f32{};
    Id output_u32{};
    Id output_s32{};
    Id physical_pointer_u32{};

    Id true_value{};
    Id false_value{};
    Id u8_one_value{};
    Id u8_zero_value{};
    Id u16_zero_value{};
    Id u32_one_value{};
    Id u32_zero_value{};
    Id f32_zero_value{};
    Id u64_one_value{};
    Id u64_zero_value{};
    Id two_pi_value{};

    boost::container::small_vector<Id, 16> interfaces;
    Id push_data_block{};

    // Stage interface.
    Id subgroup_local_invocation_id{};
    Id subgroup_mask_lt{};
    Id frag_coord{};
    Id front_facing{};
    Id layer{};
    Id viewport_index{};
    Id sample_index{};
    Id helper_invocation{};
    Id input_sample_mask{};
    Id output_sample_mask{};
    Id frag_depth{};
    Id frag_stencil_ref{};
    Id bary_coord_smooth{};
    Id bary_coord_smooth_centroid{};
    Id bary_coord_smooth_sample{};
    Id bary_coord_nopersp{};
    Id bary_coord_nopersp_sample{};
    Id bary_coord_pull_model{};
    Id bary_coord_persp_khr{};
    Id output_position{};
    Id output_point_size{};
    Id clip_distances{};
    Id cull_distances{};
    bool clip_distance_emulated{};
    Id vertex_index{};
    Id instance_index{};
    Id base_vertex{};
    Id base_instance{};
    Id invocation_id{};
    Id patch_vertices{};
    Id primitive_id{};
    Id output_tess_level_outer{};
    Id output_tess_level_inner{};
    Id tess_coord{};
    Id workgroup_id{};
    Id num_workgroups{};
    Id local_invocation_id{};
    Id local_invocation_index{};
    Id gl_in{};
    Id input_attr_array{};
    Id output_attr_array{};
    std::array<Id, 30> patches{};
    Id input_motion_cur{};
    Id input_motion_prev{};
    Id output_motion_vector{};
    Id output_motion_cur{};
    Id output_motion_prev{};
    // Bit n: an input or output variable takes location n.
    u64 input_locations{};
    u64 output_locations{};

    std::array<SpirvAttribute, 32> input_params{};
    std::array<SpirvAttribute, 40> output_params{};
    // The emulated clip-distance output, kept apart so that no parameter's entry is overwritten.
    SpirvAttribute clip_distance_output{};

    // Resources.
    boost::container::small_vector<BufferDefinition, 16> buffers;
    boost::container::small_vector<TextureDefinition, 8> images;
    boost::container::small_vector<Id, 4> samplers;
    boost::container::small_vector<Id, 8> buffer_array_types;
    std::optional<size_t> flatbuf_index;
    std::optional<size_t> bda_pagetable_index;
    std::optional<size_t> fault_buffer_index;
    Id sampler_type{};
    Id sampler_pointer_type{};
    Id image_u32{};
    Id image_f32{};

    Id shared_memory_u16{};
    Id shared_memory_u32{};
    Id shared_memory_u64{};
    Id shared_memory_u16_type{};
    Id shared_memory_u32_type{};
    Id shared_memory_u64_type{};
    Id shared_u16{};
    Id shared_u32{};
    Id shared_u64{};

    Id f32_to_uf11{};
    Id f32_to_uf10{};
    Id uf11_to_f32{};
    Id uf10_to_f32{};
    Id get_bda_pointer{};
    Id read_const{};
    Id read_const_dynamic{};
    Id workgroup_index{};

private:
    void DefineArithmeticTypes();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImagesAndSamplers();
    void DefineFunctions();
    BufferDefinition::View DefineBuffer(bool is_written, bool is_coherent, u32 log2_stride,
                                        u8 buffer_type, Id element_type);
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
    Id DefineImageType(const ImageResource& desc, Id sampled_type);
};

} // namespace Shader::Backend::SPIRV
