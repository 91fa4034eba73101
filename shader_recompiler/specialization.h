#pragma once

#include <bitset>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/serdes_fwd.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/guest/resource.h"

namespace Shader {

struct VsAttribSpecialization {
    u32 step_rate{};
    u8 num_class{}; // 0 float, 1 signed, 2 unsigned
    std::array<u8, 4> dst_select{};
    // A word the shader unpacks: the data format with the number format above it, else 0.
    u8 packed_format{};

    bool operator==(const VsAttribSpecialization&) const = default;
};
static_assert(sizeof(VsAttribSpecialization) == 12);

struct BufferSpecialization {
    u32 stride : 14 = 0;
    u32 is_formatted : 1 = 0;
    u32 swizzle_enable : 1 = 0;
    u32 data_format : 6 = 0;
    u32 num_format : 4 = 0;
    u32 index_stride : 2 = 0;
    u32 element_size : 2 = 0;
    std::array<u8, 4> dst_select{};
    AmdGpu::NumberConversion num_conversion{};

    // A formatted buffer also compares its format, an unformatted one only its layout.
    bool operator==(const BufferSpecialization& other) const;
};
static_assert(sizeof(BufferSpecialization) == 12);

struct ImageSpecialization {
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    u8 is_integer{};
    u8 is_storage{};
    u8 is_cube{};
    u8 is_srgb{};
    u32 dst_select{}; // storage images: the selects, red in the low byte
    AmdGpu::NumberConversion num_conversion{};
    u32 num_mips = 1;

    bool operator==(const ImageSpecialization&) const = default;
};
static_assert(sizeof(ImageSpecialization) == 24);

struct FMaskSpecialization {
    u32 width{};
    u32 height{};

    bool operator==(const FMaskSpecialization&) const = default;
};

struct SamplerSpecialization {
    u8 force_unnormalized : 1 = 0;
    u8 force_degamma : 1 = 0;

    bool operator==(const SamplerSpecialization&) const = default;
};
static_assert(sizeof(SamplerSpecialization) == 1);

// Everything one translation of a shader depended on: two uses of a shader share a module
// exactly when their specialisations compare equal.
struct StageSpecialization {
    static constexpr size_t MaxStageResources = 128;

    const Info* info{};
    RuntimeInfo runtime_info;
    std::bitset<MaxStageResources> bitset{}; // buffers, images, FMasks with a valid descriptor
    std::optional<Gcn::FetchShaderData> fetch_shader_data{};
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings start{};

    // An empty permutation slot; it equals nothing.
    StageSpecialization() = default;
    // Reads the descriptors through the info's (or the thread's) user data.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings start);

    // One element per resource; the resource's bit (counted by `binding`, advanced for every
    // resource) is set and `fill` writes the element when it answers true for a valid descriptor.
    template <typename Spec, size_t N, typename Resource, size_t M, typename Fill>
    void ForEachSharp(u32& binding, boost::container::small_vector<Spec, N>& specs,
                      const ResourceList<Resource, M>& resources, Fill&& fill) {
        for (const Resource& resource : resources) {
            Spec& spec = specs.emplace_back();
            const u32 bit = binding++;
            if (fill(resource, spec)) {
                bitset.set(bit);
            }
        }
    }

    bool operator==(const StageSpecialization& other) const;

    // The stored form leaves out `info`; a reader sets it.
    void Serialize(Serialization::Writer& writer) const;
    bool Deserialize(Serialization::Reader& reader);
};

} // namespace Shader
