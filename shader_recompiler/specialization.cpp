/*
 * Boils the descriptors and hardware state bound to one stage down to the values its translation
 * is matched on. The constructor reads vertex attributes, buffers, images, fmasks and samplers
 * through Info into parallel lists, and may adjust its own copy of the runtime info for
 * tessellation. Equality then compares two such records, using the bitset to pass over descriptor
 * slots without a valid entry. Serialize and Deserialize store and reload everything except the
 * Info pointer, and must keep the same field order.
 */
#include "shader_recompiler/specialization.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/serdes.h"
#include "shader_recompiler/image_view_type.h"

namespace Shader {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

// The numeric class a vertex attribute is read as: 0 float, 1 signed, 2 unsigned.
u8 NumberClass(NumberFormat num_fmt, DataFormat data_fmt) {
    // The switch runs on the remapped format, so descriptor formats that remap alike share a
    // class. Whatever is not listed here lands in the signed class.
    switch (AmdGpu::RemapNumberFormat(num_fmt, data_fmt)) {
    case NumberFormat::Unorm:
    case NumberFormat::Snorm:
    case NumberFormat::Float:
        return 0;
    case NumberFormat::Uint:
        return 2;
    default:
        return 1;
    }
}

// The number format a buffer view reads as.
NumberFormat BufferNumberFormat(NumberFormat num_fmt, DataFormat data_fmt) {
    // SnormNz is caught before the remap and read as plain signed integers; every other format
    // takes the remapped value.
    return num_fmt == NumberFormat::SnormNz ? NumberFormat::Sint
                                            : AmdGpu::RemapNumberFormat(num_fmt, data_fmt);
}

// The first select goes in the lowest byte: {4, 5, 6, 7} packs to 0x07060504.
u32 Pack(const std::array<u8, 4>& selects) {
    return u32{selects[0]} | (u32{selects[1]} << 8) | (u32{selects[2]} << 16) |
           (u32{selects[3]} << 24);
}

// Two absent fetch shaders match, and an absent one never matches a present one. The size check
// must come before the loop, which indexes both attribute lists with one counter.
bool SameFetchData(const std::optional<Gcn::FetchShaderData>& a,
                   const std::optional<Gcn::FetchShaderData>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    if (a->attributes.size() != b->attributes.size() ||
        a->vertex_offset_reg != b->vertex_offset_reg ||
        a->instance_offset_reg != b->instance_offset_reg) {
        return false;
    }
    // The register and offset bytes past the sixth do not change the translation.
    for (size_t i = 0; i < a->attributes.size(); ++i) {
        if (std::memcmp(&a->attributes[i], &b->attributes[i], 6) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool BufferSpecialization::operator==(const BufferSpecialization& other) const {
    if (stride != other.stride || is_formatted != other.is_formatted ||
        swizzle_enable != other.swizzle_enable) {
        return false;
    }
    // Format fields count only for formatted buffers and stride details only for swizzled ones, as
    // the constructor fills them under the same conditions. Testing this side's flag is enough
    // because the flags were found equal above.
    if (is_formatted &&
        (data_format != other.data_format || num_format != other.num_format ||
         dst_select != other.dst_select || num_conversion != other.num_conversion)) {
        return false;
    }
    if (swizzle_enable &&
        (index_stride != other.index_stride || element_size != other.element_size)) {
        return false;
    }
    return true;
}

// Keeps a pointer to `info_`, which must therefore outlive any use of `info`, while the runtime
// info is taken by value so that later changes stay in this object.
StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile& /*profile*/, Backend::Bindings start_)
    : info{&info_}, runtime_info{runtime_info_}, start{start_} {
    fetch_shader_data = Gcn::ParseFetchShader(info_);
    if (info_.l_stage == SwStage::Vertex && fetch_shader_data) {
        for (const Gcn::VertexAttribute& attrib : fetch_shader_data->attributes) {
            VsAttribSpecialization& spec = vs_attribs.emplace_back();
            // Index VGPR 1 advances by step rate 0 and VGPR 2 by step rate 1; any other value
            // records a rate of 1. Reading `vs_sw_info` relies on the vertex-stage test above,
            // since it shares a union with the tessellation parts.
            switch (attrib.index_vgpr) {
            case 1:
                spec.step_rate = runtime_info.vs_sw_info.step_rate_0;
                break;
            case 2:
                spec.step_rate = runtime_info.vs_sw_info.step_rate_1;
                break;
            default:
                spec.step_rate = 1;
                break;
            }
            const AmdGpu::Buffer sharp = attrib.GetSharp(info_);
            // A null vertex buffer still keeps its entry, with the step rate set and the rest at
            // defaults, so that vs_attribs stays index for index with the fetch shader's
            // attributes.
            if (sharp.num_records() == 0) {
                continue;
            }
            spec.num_class = NumberClass(static_cast<NumberFormat>(sharp.num_format()),
                                         static_cast<DataFormat>(sharp.data_format()));
            spec.dst_select = sharp.DstSelect();
            if (sharp.IsPackedVertexWord()) {
                // The data format sits in the low four bits with the number format above it: data
                // format 10 and number format 4 give 10 | 64 = 74.
                spec.packed_format = static_cast<u8>(sharp.data_format() | sharp.num_format() << 4);
            }
        }
    }

    // One counter runs through the buffers, images and fmasks in that order. Equality finds an
    // image's bit by adding the buffer count, so the order of these calls cannot change alone.
    u32 binding = 0;
    ForEachSharp(binding, buffers, info_.buffers,
                 [&](const BufferResource& resource, BufferSpecialization& spec) {
                     const auto sharp = AmdGpu::Buffer::FromWords(resource.GetSharp(info_));
                     // A descriptor without records returns false before anything is written to
                     // `spec`, so its stale stride or format cannot tell two specializations
                     // apart.
                     if (sharp.num_records() == 0) {
                         return false;
                     }
                     spec.stride = sharp.stride();
                     spec.is_formatted = resource.is_formatted != 0;
                     spec.swizzle_enable = sharp.swizzle_enable();
                     if (spec.is_formatted) {
                         const auto data_fmt = static_cast<DataFormat>(sharp.data_format());
                         const auto num_fmt = static_cast<NumberFormat>(sharp.num_format());
                         // The descriptor's own: 11_11_10 and 10_10_10_2 unpack apart from
                         // 10_11_11 and 2_10_10_10.
                         spec.data_format = static_cast<u32>(data_fmt);
                         spec.num_format = static_cast<u32>(BufferNumberFormat(num_fmt, data_fmt));
                         spec.dst_select = sharp.DstSelect();
                         // Uses the descriptor's own number format, not the one BufferNumberFormat
                         // may have replaced it with a step earlier.
                         spec.num_conversion = AmdGpu::MapNumberConversion(num_fmt, data_fmt);
                     }
                     if (spec.swizzle_enable) {
                         // Index stride is bits 21-22 of the last descriptor word and element size
                         // bits 19-20: 0x00600000 gives 3 and 0.
                         spec.index_stride = (sharp.dword3() >> 21) & 3;
                         spec.element_size = (sharp.dword3() >> 19) & 3;
                     }
                     return true;
                 });
    ForEachSharp(binding, images, info_.images,
                 [&](const ImageResource& resource, ImageSpecialization& spec) {
                     const AmdGpu::Image image{resource.GetSharp(info_)};
                     if (image.base_address() == 0) {
                         return false;
                     }
                     spec.type = ImageViewType(image.GetType(), resource.is_array != 0);
                     spec.is_cube = image.GetType() == ImageType::Cube ? 1 : 0;
                     const NumberFormat num_fmt = image.GetNumberFmt();
                     spec.is_integer = num_fmt == NumberFormat::Uint || num_fmt == NumberFormat::Sint;
                     spec.is_storage = resource.is_written;
                     // Written images record their channel selects and sampled ones their sRGB
                     // flag; the other field keeps its default, so a change in it does not split a
                     // specialization.
                     if (resource.is_written) {
                         spec.dst_select = Pack(image.DstSelect());
                     } else {
                         spec.is_srgb = num_fmt == NumberFormat::Srgb;
                     }
                     spec.num_conversion = AmdGpu::MapNumberConversion(
                         static_cast<NumberFormat>(image.num_format()),
                         static_cast<DataFormat>(image.data_format()));
                     // The mip count matters only in mip mode 1. Other modes record 1, so images
                     // differing just in level count still match.
                     spec.num_mips = resource.mip_mode == 1 ? image.LevelsFromBase() : 1;
                     return true;
                 });
    const auto flat = info_.ActiveFlatBuf();
    ForEachSharp(binding, fmasks, info_.fmasks,
                 [&](const FMaskResource& resource, FMaskSpecialization& spec) {
                     AmdGpu::Image fmask{};
                     // The whole descriptor must lie inside the flat buffer before it is copied:
                     // an 8-word one at location 10 needs at least 18 words.
                     if (size_t{resource.location} + fmask.words.size() > flat.size()) {
                         return false;
                     }
                     std::copy_n(flat.begin() + resource.location, fmask.words.size(),
                                 fmask.words.begin());
                     if (fmask.base_address() == 0) {
                         return false;
                     }
                     spec.width = fmask.width_field();
                     spec.height = fmask.height_field();
                     return true;
                 });
    for (const SamplerResource& resource : info_.samplers) {
        SamplerSpecialization& spec = samplers.emplace_back();
        const AmdGpu::Sampler sampler{resource.GetSharp(info_)};
        // The entry is added before this test, so a zeroed sampler keeps its place in the list
        // with default flags.
        if (sampler.words != std::array<u32, 4>{}) {
            spec.force_unnormalized = sampler.force_unnormalized();
            spec.force_degamma = sampler.force_degamma();
        }
    }
    // A negative offset means there is no constant buffer to read. The constants are applied to
    // the member runtime info, so equality sees them through the runtime_info comparison.
    if ((info_.l_stage == SwStage::TessellationControl ||
         info_.l_stage == SwStage::TessellationEval) &&
        info_.tess_consts_dword_offset >= 0) {
        TessellationDataConstantBuffer constants{};
        info_.ReadTessConstantBuffer(constants);
        ApplyTessConstants(constants, info_.l_stage, runtime_info);
    }
}

bool StageSpecialization::operator==(const StageSpecialization& other) const {
    // Deserialize does not set `info`, so a reloaded record has to be given one before it can
    // match as the left operand.
    if (info == nullptr) {
        return false;
    }
    // The sizes are compared first because this form of std::equal takes no end for the second
    // list and would read past a shorter one.
    if (vs_attribs.size() != other.vs_attribs.size() ||
        !std::equal(vs_attribs.begin(), vs_attribs.end(), other.vs_attribs.begin())) {
        return false;
    }
    if (!(runtime_info == other.runtime_info)) {
        return false;
    }
    if (!SameFetchData(fetch_shader_data, other.fetch_shader_data)) {
        return false;
    }
    if (fmasks.size() != other.fmasks.size() ||
        !std::equal(fmasks.begin(), fmasks.end(), other.fmasks.begin())) {
        return false;
    }
    // Stages start at their own binding base even when no descriptor was valid.
    if (start.unified != other.start.unified || start.buffer != other.start.buffer ||
        start.user_data != other.start.user_data) {
        return false;
    }
    if (bitset.none() && other.bitset.none()) {
        return true;
    }
    // The bits of `other` choose which slots are compared; a slot it holds as invalid matches
    // whatever this side has there.
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (other.bitset[i] && (i >= other.buffers.size() || !(buffers[i] == other.buffers[i]))) {
            return false;
        }
    }
    for (size_t j = 0; j < images.size(); ++j) {
        // Image bits follow the buffer bits: with 3 buffers, image 2 is bit 5. The bound is tested
        // first because indexing a bitset past its size is undefined.
        const size_t bit = buffers.size() + j;
        if (bit < MaxStageResources && other.bitset[bit] &&
            (j >= other.images.size() || !(images[j] == other.images[j]))) {
            return false;
        }
    }
    return samplers.size() == other.samplers.size() &&
           std::equal(samplers.begin(), samplers.end(), other.samplers.begin());
}

namespace {

template <typename T, size_t N>
void WriteList(Serialization::Writer& writer, const boost::container::small_vector<T, N>& list) {
    writer.WriteList(std::span<const T>{list.data(), list.size()});
}

// On failure the list keeps what was read so far, so the caller must discard it.
template <typename T, size_t N>
bool ReadList(Serialization::Reader& reader, boost::container::small_vector<T, N>& list,
              u64 max_count) {
    u64 count{};
    if (!reader.ReadCount(count, sizeof(T), max_count)) {
        return false;
    }
    list.clear();
    for (u64 i = 0; i < count; ++i) {
        if (!reader.Read(list.emplace_back())) {
            return false;
        }
    }
    return true;
}

// Written through a zeroed image: the bytes after dst_select are padding.
void WriteVsAttribs(Serialization::Writer& writer,
                    const boost::container::small_vector<VsAttribSpecialization, 32>& list) {
    // The count is a separate u64 because ReadList reads this list back like the others, as a
    // count followed by elements of full struct size.
    writer.Write(static_cast<u64>(list.size()));
    for (const VsAttribSpecialization& attrib : list) {
        std::array<u8, sizeof(VsAttribSpecialization)> image{};
        // Copies up to the end of packed_format and leaves the tail zero, so stored bytes do not
        // vary with leftover memory. A field added after packed_format would be stored as zeros
        // unless this length grows too.
        std::memcpy(image.data(), &attrib, offsetof(VsAttribSpecialization, packed_format) +
                                               sizeof(attrib.packed_format));
        writer.Write(image);
    }
}

// The stored marker that fetch-shader data follows.
constexpr u64 FetchDataMarker = 40;

} // namespace

void StageSpecialization::Serialize(Serialization::Writer& writer) const {
    writer.Write(start);
    writer.Write(runtime_info);
    // The text has the highest bit first, the order the bitset constructor in Deserialize expects.
    writer.Write(std::string_view{bitset.to_string()});
    writer.Write(fetch_shader_data ? FetchDataMarker : u64{0});
    if (fetch_shader_data) {
        fetch_shader_data->Serialize(writer);
    }
    WriteVsAttribs(writer, vs_attribs);
    WriteList(writer, buffers);
    WriteList(writer, images);
    WriteList(writer, fmasks);
    WriteList(writer, samplers);
}

// Returns false at the first failed read, leaving the object partly overwritten.
bool StageSpecialization::Deserialize(Serialization::Reader& reader) {
    std::string bits;
    if (!reader.Read(start) || !reader.Read(runtime_info) || !reader.Read(bits)) {
        return false;
    }
    // The bitset constructor throws on any other character, so bad text is turned into a reader
    // failure first.
    if (bits.find_first_not_of("01") != std::string::npos) {
        return reader.Fail("bitset string ctor has invalid argument");
    }
    // A short string fills the low bits, so "101" sets bits 0 and 2; of a long one just the first
    // MaxStageResources characters are used.
    bitset = std::bitset<MaxStageResources>{bits, 0, std::min(bits.size(), MaxStageResources)};
    u64 marker{};
    if (!reader.Read(marker)) {
        return false;
    }
    // Drops data from earlier use of this object, since a marker of 0 leaves the optional empty.
    // Any nonzero marker is taken as present.
    fetch_shader_data.reset();
    if (marker != 0 && !fetch_shader_data.emplace().Deserialize(reader)) {
        return false;
    }
    const u64 no_limit = ~u64{0};
    return ReadList(reader, vs_attribs, Gcn::FetchShaderData::MaxAttributes) &&
           ReadList(reader, buffers, no_limit) && ReadList(reader, images, no_limit) &&
           ReadList(reader, fmasks, no_limit) && ReadList(reader, samplers, no_limit);
}

} // namespace Shader
