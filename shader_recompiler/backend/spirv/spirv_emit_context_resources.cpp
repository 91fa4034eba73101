/*
 * Declares the global resources of a SPIR-V shader from the collected shader info: workgroup
 * shared memory, storage buffers, images and samplers, plus helper functions that are called from
 * generated code. The binding counters are shared state: each descriptor takes the next unified
 * number, so the order of declaration fixes the numbers. DefineBuffers fills the buffer list and
 * records where the flat, page table and fault buffers sit, so it has to run before the code that
 * reads through them: GetBufferSize, DefineBufferProperties and the helpers made by
 * DefineFunctions. Those helpers form a chain, in which the constant readers translate an address
 * through the page table lookup and then load from the result.
 */
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/small_float_functions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/type.h"
#include "video_core/amdgpu/msaa.h"
#include "shader_recompiler/image_view_type.h"
#include "shader_recompiler/refusal.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

namespace {

// The values of IR::Type act as bit flags, so one mask can record several access types for the
// same resource.
bool HasType(u32 types, IR::Type type) {
    return (types & static_cast<u32>(type)) != 0;
}

// The view combines the type stored in the descriptor with whether the shader addresses the image
// as an array. DefineImageType and DefineImagesAndSamplers both go through here so that the
// declared type and the recorded view_type agree.
ImageType ViewType(const AmdGpu::Image& image, const ImageResource& desc) {
    return ImageViewType(static_cast<ImageType>(image.type()), desc.is_array != 0);
}

// Picks the SPIR-V format by testing the data format together with the number format. Some tests
// use the raw descriptor field and others the value from GetNumberFmt, and the two can differ, so
// swapping one for the other can change which descriptors match. A pair that matches no test ends
// in the unreachable message.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    const auto dfmt = static_cast<DF>(image.data_format());
    const auto raw = static_cast<NF>(image.num_format());
    const NF nfmt = image.GetNumberFmt();
    const auto is = [](NF v, std::initializer_list<NF> list) {
        return std::ranges::find(list, v) != list.end();
    };
    if (dfmt == DF::Format16 && is(raw, {NF::Uscaled, NF::Uint})) {
        return spv::ImageFormat::R16ui;
    }
    if (dfmt == DF::Format16 && raw == NF::Float) {
        return spv::ImageFormat::R16f;
    }
    if (dfmt == DF::Format8_8 && is(raw, {NF::Unorm, NF::Ubnorm})) {
        return spv::ImageFormat::Rg8;
    }
    // SPIR-V has no 32-bit normalized or scaled image format, so these share the unsigned integer
    // format, which holds the 32 bits unchanged.
    if (dfmt == DF::Format32 && is(raw, {NF::Unorm, NF::Uscaled, NF::Uint})) {
        return spv::ImageFormat::R32ui;
    }
    if (dfmt == DF::Format32 && is(raw, {NF::Sscaled, NF::Sint, NF::SnormNz})) {
        return spv::ImageFormat::R32i;
    }
    if (dfmt == DF::Format32 && raw == NF::Float) {
        return spv::ImageFormat::R32f;
    }
    if (dfmt == DF::Format16_16 && raw == NF::Snorm) {
        return spv::ImageFormat::Rg16Snorm;
    }
    if (dfmt == DF::Format16_16 && raw == NF::Float) {
        return spv::ImageFormat::Rg16f;
    }
    if (dfmt == DF::Format32_32 && raw == NF::Float) {
        return spv::ImageFormat::Rg32f;
    }
    if (dfmt == DF::Format32_32 && is(raw, {NF::Unorm, NF::Uscaled, NF::Uint})) {
        return spv::ImageFormat::Rg32ui;
    }
    if (dfmt == DF::Format16_16_16_16 && raw == NF::Float) {
        return spv::ImageFormat::Rgba16f;
    }
    if (dfmt == DF::Format16_16_16_16 && nfmt == NF::Unorm) {
        return spv::ImageFormat::Rgba16;
    }
    if (dfmt == DF::Format32_32_32_32 && is(raw, {NF::Unorm, NF::Uscaled, NF::Uint})) {
        return spv::ImageFormat::Rgba32ui;
    }
    if (dfmt == DF::Format8 && nfmt == NF::Unorm) {
        return spv::ImageFormat::R8;
    }
    if (dfmt == DF::Format8_8_8_8 && nfmt == NF::Unorm) {
        return spv::ImageFormat::Rgba8;
    }
    if (dfmt == DF::Format8_8_8_8 && nfmt == NF::Uint) {
        return spv::ImageFormat::Rgba8ui;
    }
    // Both component orders map to the one packed 11/11/10 float format that SPIR-V offers.
    if ((dfmt == DF::Format10_11_11 || dfmt == DF::Format11_11_10) && nfmt == NF::Float) {
        return spv::ImageFormat::R11fG11fB10f;
    }
    if (dfmt == DF::Format32_32_32_32 && nfmt == NF::Float) {
        return spv::ImageFormat::Rgba32f;
    }
    const DF shown = image.GetDataFmt();
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}",
                    AmdGpu::TryNameOf(shown).value_or("?"), AmdGpu::TryNameOf(nfmt).value_or("?"));
}

} // Anonymous namespace

// Declares one workgroup array for each integer width the shader uses, all covering the same range
// of bytes. With a single width a plain array is enough; with several, the variables must overlay
// each other, which needs an explicit layout. Nothing is declared when no shared type is used.
void EmitContext::DefineSharedMemory() {
    const u32 types = info.shared_types;
    if (types == 0) {
        return;
    }
    // Workgroup storage exists only for compute, so any other stage is refused with an exception
    // that the caller can handle per shader.
    if (stage != HwStage::Compute) {
        throw Refused{fmt::format("shared memory in a {} program", StageName(stage))};
    }
    const u32 size = info.extra_shared_memory_size + runtime_info.cs_info.shared_memory_size;
    // Counts the widths in use, for example 2 when both U16 and U32 are set. This decides below
    // between plain arrays and aliased blocks.
    const u32 kinds = std::popcount(types & static_cast<u32>(IR::Type::U16 | IR::Type::U32 |
                                                             IR::Type::U64));
    struct Width {
        IR::Type type;
        Id element;
        u32 bytes;
        Id* variable;
        Id* variable_type;
        Id* element_pointer;
        std::string_view name;
    };
    // Each row points at the context members that receive the results, so the loop can treat the
    // three widths alike. Rows of unused widths leave their members untouched.
    const std::array<Width, 3> widths{{
        {IR::Type::U16, u16_id, 2, &shared_memory_u16, &shared_memory_u16_type, &shared_u16,
         "shared_mem_u16"},
        {IR::Type::U32, u32_ids[1], 4, &shared_memory_u32, &shared_memory_u32_type, &shared_u32,
         "shared_mem_u32"},
        {IR::Type::U64, u64_id, 8, &shared_memory_u64, &shared_memory_u64_type, &shared_u64,
         "shared_mem_u64"},
    }};
    for (const Width& width : widths) {
        if (!HasType(types, width.type)) {
            continue;
        }
        // Rounds up so that a partial last element is still covered: 10 bytes with 4-byte elements
        // gives (10 + 3) / 4 = 3. The count is raised to at least 1 because SPIR-V does not allow
        // an array of length zero.
        const u32 count = (size + width.bytes - 1) / width.bytes;
        const Id array = TypeArray(width.element, ConstU32(std::max(count, 1u)));
        *width.element_pointer = TypePointer(spv::StorageClass::Workgroup, width.element);
        Id type = array;
        // Workgroup variables can only share memory when each is a Block struct with explicit
        // offsets and strides. Wrapping the array adds a level, so access chains need a leading
        // member index 0 in this case and none in the plain case.
        if (kinds > 1) {
            Decorate(array, spv::Decoration::ArrayStride, width.bytes);
            type = TypeStruct(array);
            Decorate(type, spv::Decoration::Block);
            MemberDecorate(type, 0, spv::Decoration::Offset, 0);
        }
        *width.variable_type = TypePointer(spv::StorageClass::Workgroup, type);
        *width.variable = AddGlobalVariable(*width.variable_type, spv::StorageClass::Workgroup);
        // Tells the driver that a write through one width may be seen through another, so it must
        // not reorder or cache them as separate memory.
        if (kinds > 1) {
            Decorate(*width.variable, spv::Decoration::Aliased);
        }
        Name(*width.variable, width.name);
        interfaces.push_back(*width.variable);
    }
}

// Declares one typed view of a storage buffer as a struct around a runtime array. It uses the
// current unified binding without advancing it, which lets the caller declare several views of the
// same descriptor. The returned pointer type is that of an element, ready for access chains.
BufferDefinition::View EmitContext::DefineBuffer(bool is_written, bool is_coherent,
                                                 u32 log2_stride, u8 buffer_type,
                                                 Id element_type) {
    const Id array_type = TypeRuntimeArray(element_type);
    const Id struct_type = TypeStruct(array_type);
    // Asking for the same type again yields the same id, so a second buffer with this element type
    // must not decorate it again; duplicate layout decorations make the module invalid. The list
    // remembers which array types are done.
    if (std::ranges::find(buffer_array_types, array_type) == buffer_array_types.end()) {
        // The stride in bytes is a power of two: log2_stride 3 gives 8 for u64 and 0 gives 1 for
        // u8.
        Decorate(array_type, spv::Decoration::ArrayStride, 1u << log2_stride);
        Decorate(struct_type, spv::Decoration::Block);
        MemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::Decoration::Offset, 0);
        buffer_array_types.push_back(array_type);
    }
    const Id struct_pointer = TypePointer(spv::StorageClass::StorageBuffer, struct_type);
    const Id element_pointer = TypePointer(spv::StorageClass::StorageBuffer, element_type);
    const Id id = AddGlobalVariable(struct_pointer, spv::StorageClass::StorageBuffer);
    Decorate(id, spv::Decoration::Binding, binding.unified);
    Decorate(id, spv::Decoration::DescriptorSet, 0);
    // Coherent matters only for buffers that the shader writes, so a read-only buffer gets
    // NonWritable instead, even if it was asked to be coherent.
    if (!is_written) {
        Decorate(id, spv::Decoration::NonWritable);
    } else if (is_coherent) {
        Decorate(id, spv::Decoration::Coherent);
    }
    // The names serve debugging and do not affect how the buffer is bound.
    switch (static_cast<BufferType>(buffer_type)) {
    case BufferType::Flatbuf:
        Name(id, "srt_flatbuf");
        break;
    case BufferType::BdaPagetable:
        Name(id, "bda_pagetable");
        break;
    case BufferType::FaultBuffer:
        Name(id, "fault_buffer");
        break;
    case BufferType::GdsBuffer:
        Name(id, "gds_buffer");
        break;
    case BufferType::SharedMemory:
        Name(id, "ssbo_shmem");
        break;
    case BufferType::ClipPlanes:
        Name(id, "clip_planes");
        break;
    default:
        Name(id, fmt::format("ssbo_{}", binding.buffer));
        break;
    }
    // Newer SPIR-V versions require the entry point to list every global variable it uses, not
    // just inputs and outputs.
    interfaces.push_back(id);
    return {id, element_pointer};
}

// Builds one BufferDefinition per buffer resource, in the order of info.buffers, so an index into
// that list is also an index into buffers.
void EmitContext::DefineBuffers() {
    for (const BufferResource& desc : info.buffers) {
        const auto sharp = AmdGpu::Buffer::FromWords(desc.GetSharp(info));
        const BufferType type = desc.buffer_kind;
        // Taken before the push at the end of the loop, so it is the position this definition will
        // have. The special buffers are found again by this index.
        const size_t index = buffers.size();
        if (type == BufferType::Flatbuf) {
            flatbuf_index = index;
        } else if (type == BufferType::BdaPagetable) {
            bda_pagetable_index = index;
        } else if (type == BufferType::FaultBuffer) {
            fault_buffer_index = index;
        }
        BufferDefinition def{};
        // Every buffer takes a slot here, special kinds included, so slot numbers keep step with
        // the resource order even though only guest buffers read an offset later.
        def.offset_slot = binding.buffer++;
        def.buffer_type = static_cast<u8>(type);
        const bool coherent = type == BufferType::SharedMemory || sharp.memory_type() == 3;
        const bool written = desc.is_written;
        // One view is declared per access type in use. The others keep an empty id, which
        // DefineBufferProperties tests to see which offsets are needed.
        const u32 used = desc.used_types;
        if (HasType(used, IR::Type::U64)) {
            def.u64 = DefineBuffer(written, coherent, 3, def.buffer_type, u64_id);
        }
        if (HasType(used, IR::Type::U32)) {
            def.u32 = DefineBuffer(written, coherent, 2, def.buffer_type, u32_ids[1]);
        }
        if (HasType(used, IR::Type::F32)) {
            def.f32 = DefineBuffer(written, coherent, 2, def.buffer_type, f32_ids[1]);
        }
        if (HasType(used, IR::Type::U16)) {
            def.u16 = DefineBuffer(written, coherent, 1, def.buffer_type, u16_id);
        }
        if (HasType(used, IR::Type::U8)) {
            def.u8 = DefineBuffer(written, coherent, 0, def.buffer_type, u8_id);
        }
        buffers.push_back(def);
        // Advanced once per buffer, after all its views, so that they share a single descriptor.
        // Moving this into DefineBuffer would give each view its own binding.
        ++binding.unified;
    }
}

// Loads the small per-buffer offsets from the push constants and converts them to element units.
// It emits instructions, so it must run inside a function body, in a block that dominates the uses
// of the offsets.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets || buffers.empty()) {
        return;
    }
    const Id push_u32 = TypePointer(spv::StorageClass::PushConstant, u32_ids[1]);
    for (BufferDefinition& def : buffers) {
        // Only guest buffers carry an offset; the internal kinds are skipped and keep their empty
        // offset ids.
        if (def.buffer_type != static_cast<u8>(BufferType::Guest)) {
            continue;
        }
        // Offsets are packed as one byte each, four to a word and sixteen to a vector, starting at
        // member 8 of the push data. Slot 21 is in member 8 + 21 / 16 = 9, component (21 / 4) % 4
        // = 1, at bit 8 * (21 % 4) = 8. The packing on the host side must match this.
        const u32 s = def.offset_slot;
        const Id pointer = OpAccessChain(push_u32, push_data_block, ConstU32(8u + s / 16),
                                         ConstU32((s / 4) % 4));
        const Id word = OpLoad(u32_ids[1], pointer);
        def.offset = OpBitFieldUExtract(u32_ids[1], word, ConstU32(8 * (s % 4)), ConstU32(8u));
        Name(def.offset, fmt::format("buf{}_off", s));
        // The extracted value is in bytes, while the typed views index whole elements. A byte
        // offset of 16 becomes 8 words, 4 dwords or 2 qwords. The u32 and f32 views share the
        // dword value.
        if (def.u16.id) {
            def.offset_words = OpShiftRightLogical(u32_ids[1], def.offset, ConstU32(1u));
            Name(def.offset_words, fmt::format("buf{}_word_off", s));
        }
        if (def.u32.id || def.f32.id) {
            def.offset_dwords = OpShiftRightLogical(u32_ids[1], def.offset, ConstU32(2u));
            Name(def.offset_dwords, fmt::format("buf{}_dword_off", s));
        }
        if (def.u64.id) {
            def.offset_qwords = OpShiftRightLogical(u32_ids[1], def.offset, ConstU32(3u));
            Name(def.offset_qwords, fmt::format("buf{}_qword_off", s));
        }
    }
}

// Emits code that computes a buffer's size in bytes from its descriptor, which is read at run time
// from the flat buffer starting at dword_index. It needs the u32 view of that buffer to have been
// declared by DefineBuffers.
Id EmitContext::GetBufferSize(u32 dword_index) {
    ASSERT(flatbuf_index && buffers[*flatbuf_index].buffer_type ==
                                static_cast<u8>(BufferType::Flatbuf));
    const auto& flat = buffers[*flatbuf_index].u32;
    const auto load = [&](u32 index) {
        return OpLoad(u32_ids[1], OpAccessChain(flat.pointer_type, flat.id, u32_zero_value,
                                                ConstU32(index)));
    };
    const Id word1 = load(dword_index + 1);
    const Id word2 = load(dword_index + 2);
    // The stride is the 14-bit field at bits 16 to 29 of the second descriptor word.
    const Id stride = OpBitFieldUExtract(u32_ids[1], word1, ConstU32(16u), ConstU32(14u));
    const Id stride_zero = OpIEqual(bool_id, stride, u32_zero_value);
    // With a stride the third word counts records, so 100 records of stride 16 give 1600 bytes.
    // With a stride of zero the word is already the size in bytes, and multiplying would give 0.
    return OpSelect(u32_ids[1], stride_zero, word2, OpIMul(u32_ids[1], word2, stride));
}

// Builds the image type for one resource. After the dimension, the arguments are the depth,
// arrayed and multisampled flags, then the sampled mode and the format.
Id EmitContext::DefineImageType(const ImageResource& desc, Id sampled_type) {
    const AmdGpu::Image image{desc.GetSharp(info)};
    // Only atomics get a declared format. Other images stay Unknown, so their descriptors never
    // reach GetFormat and its unreachable case.
    const spv::ImageFormat format = desc.is_atomic ? GetFormat(image) : spv::ImageFormat::Unknown;
    // In SPIR-V, 1 marks an image used with a sampler and 2 a storage image.
    const u32 sampled = desc.is_written ? 2 : 1;
    const auto view = ViewType(image, desc);
    switch (view) {
    case ImageType::Color1D:
        return TypeImage(sampled_type, spv::Dim::Dim1D, 0, 0, 0, sampled, format);
    case ImageType::Color2D:
        return TypeImage(sampled_type, spv::Dim::Dim2D, 0, 0, 0, sampled, format);
    case ImageType::Color3D:
        return TypeImage(sampled_type, spv::Dim::Dim3D, 0, 0, 0, sampled, format);
    case ImageType::Color1DArray:
        return TypeImage(sampled_type, spv::Dim::Dim1D, 0, 1, 0, sampled, format);
    case ImageType::Color2DArray:
        return TypeImage(sampled_type, spv::Dim::Dim2D, 0, 1, 0, sampled, format);
    case ImageType::Color2DMsaa:
        // Multisampled storage images need an extra capability, requested only when one occurs so
        // that other shaders do not depend on it.
        if (desc.is_written) {
            AddCapability(spv::Capability::StorageImageMultisample);
        }
        return TypeImage(sampled_type, spv::Dim::Dim2D, 0, 0, 1, sampled, format);
    default:
        UNREACHABLE_MSG("Invalid texture type {}", static_cast<u32>(view));
    }
}

// Declares all images and then all samplers, drawing from the same unified binding counter as the
// buffers. Samplers therefore get the numbers that follow the last image.
void EmitContext::DefineImagesAndSamplers() {
    bool any_atomic = false;
    for (const ImageResource& desc : info.images) {
        const AmdGpu::Image image{desc.GetSharp(info)};
        const auto nfmt = image.GetNumberFmt();
        TextureDefinition def{};
        def.data_types = &GetAttributeType(nfmt);
        def.is_integer = nfmt == AmdGpu::NumberFormat::Uint || nfmt == AmdGpu::NumberFormat::Sint;
        def.is_storage = desc.is_written;
        def.mip_fallback_mode = desc.mip_mode;
        // Element 1 of the type vector is the scalar, which is the component type that SPIR-V
        // expects for an image.
        def.image_type = DefineImageType(desc, (*def.data_types)[1]);
        // Storage images are accessed directly, so this holds their component type; for the rest
        // it is the combined image and sampler type.
        def.sampled_type = def.is_storage ? (*def.data_types)[1] : TypeSampledImage(def.image_type);
        def.view_type = ViewType(image, desc);
        u32 count = 1;
        Id variable_type = def.image_type;
        // In this mode the variable is an array with one descriptor per mip level, so the shader
        // can choose a level by index.
        if (desc.mip_mode == 1) {
            count = image.LevelsFromBase();
            variable_type = TypeArray(def.image_type, ConstU32(count));
        }
        def.id = AddGlobalVariable(TypePointer(spv::StorageClass::UniformConstant, variable_type),
                                   spv::StorageClass::UniformConstant);
        Decorate(def.id, spv::Decoration::Binding, binding.unified);
        // An array takes as many binding numbers as it has elements: with 5 levels at binding 7,
        // the next resource is at 12.
        binding.unified += count;
        Decorate(def.id, spv::Decoration::DescriptorSet, 0);
        Name(def.id, fmt::format("{}_{}{}", StageName(stage), "img", images.size()));
        interfaces.push_back(def.id);
        images.push_back(def);
        any_atomic |= desc.is_atomic != 0;
    }
    // Image atomics work on texel pointers, whose types live in the Image storage class. They are
    // created once, after the loop, for both integer and float access.
    if (any_atomic) {
        image_u32 = TypePointer(spv::StorageClass::Image, u32_ids[1]);
        image_f32 = TypePointer(spv::StorageClass::Image, f32_ids[1]);
    }
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (size_t i = 0; i < info.samplers.size(); ++i) {
        const Id id = AddGlobalVariable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        Decorate(id, spv::Decoration::Binding, binding.unified++);
        Decorate(id, spv::Decoration::DescriptorSet, 0);
        Name(id, fmt::format("{}_{}{}", StageName(stage), "samp", i));
        samplers.push_back(id);
        interfaces.push_back(id);
    }
}

// Flattens the workgroup id into x + y * nx + z * nx * ny, with x varying fastest. Id (1, 2, 3) in
// a dispatch of (4, 5, 6) gives 1 + 8 + 60 = 69. The z count is not needed. The loads must be
// emitted inside a function body.
void EmitContext::DefineWorkgroupIndex() {
    const Id id = OpLoad(u32_ids[3], workgroup_id);
    const Id groups = OpLoad(u32_ids[3], num_workgroups);
    const Id x = OpCompositeExtract(u32_ids[1], id, 0u);
    const Id y = OpCompositeExtract(u32_ids[1], id, 1u);
    const Id z = OpCompositeExtract(u32_ids[1], id, 2u);
    const Id nx = OpCompositeExtract(u32_ids[1], groups, 0u);
    const Id ny = OpCompositeExtract(u32_ids[1], groups, 1u);
    workgroup_index =
        OpIAdd(u32_ids[1], OpIAdd(u32_ids[1], x, OpIMul(u32_ids[1], y, nx)),
               OpIMul(u32_ids[1], z, OpIMul(u32_ids[1], nx, ny)));
    Name(workgroup_index, "workgroup_index");
}

Id EmitContext::DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name) {
    // The namespace qualifier is needed to reach the free function; without it the name would
    // resolve to this member.
    return SPIRV::DefineFloat32ToUfloatM5(*this, {f32_ids[1], u32_ids[1], i32_ids[1], bool_id},
                                          mantissa_bits, name, last_label);
}

Id EmitContext::DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name) {
    return SPIRV::DefineUfloatM5ToFloat32(*this, {f32_ids[1], u32_ids[1], i32_ids[1], bool_id},
                                          mantissa_bits, name, last_label);
}

// Defines a function that turns a guest address into a device pointer through the page table, or
// returns zero and records the page when no entry exists. Both special buffers must already be
// declared, with a u64 view of the table and a u32 view of the fault buffer.
Id EmitContext::DefineGetBdaPointer() {
    const u32 page_bits = profile.bda_page_bits;
    const Id function = OpFunction(u64_id, spv::FunctionControlMask::MaskNone,
                                   TypeFunction(u64_id, u64_id));
    const Id address = OpFunctionParameter(u64_id);
    last_label = AddLabel();
    // The bits above the page offset select the table entry. With 14 page bits, address 0x12345 is
    // in page 4 at offset 0x2345.
    const Id page = OpUConvert(u32_ids[1], OpShiftRightLogical(u64_id, address, ConstU32(page_bits)));
    ASSERT(bda_pagetable_index && fault_buffer_index);
    const auto& table = buffers[*bda_pagetable_index].u64;
    const Id entry = OpLoad(u64_id, OpAccessChain(table.pointer_type, table.id, u32_zero_value, page));
    const Id missing = OpIEqual(bool_id, entry, u64_zero_value);
    // The labels are reserved here because the branch names blocks that are emitted later. The
    // merge instruction has to come directly before the branch.
    const Id fault_label = OpLabel();
    const Id found_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(missing, fault_label, found_label);

    // Other invocations may record other pages of the same word at the same time.
    last_label = AddLabel(fault_label);
    const auto& fault = buffers[*fault_buffer_index].u32;
    // The fault buffer is a bitmap with one bit per page: page 75 sets bit 75 & 31 = 11 of word 75
    // >> 5 = 2.
    const Id word_pointer = OpAccessChain(fault.pointer_type, fault.id, u32_zero_value,
                                          OpShiftRightLogical(u32_ids[1], page, ConstU32(5u)));
    const Id bit = OpShiftLeftLogical(u32_ids[1], u32_one_value,
                                      OpBitwiseAnd(u32_ids[1], page, ConstU32(31u)));
    OpAtomicOr(u32_ids[1], word_pointer, ConstU32(static_cast<u32>(spv::Scope::Device)),
               u32_zero_value, bit);
    OpBranch(merge_label);

    last_label = AddLabel(found_label);
    const Id offset = OpBitwiseAnd(u64_id, address, Constant(u64_id, (u64{1} << page_bits) - 1));
    const Id pointer = OpIAdd(u64_id, entry, offset);
    OpBranch(merge_label);

    last_label = AddLabel(merge_label);
    // The phi must name the blocks that branch here directly, so a new block added to either path
    // would have to replace its label. Zero is the failure value that DefineReadConst tests for.
    const Id result = OpPhi(u64_id, u64_zero_value, fault_label, pointer, found_label);
    OpReturnValue(result);
    OpFunctionEnd();
    Name(function, "get_bda_pointer");
    return function;
}

// Defines a function that reads one dword at a 64-bit base plus a dword offset. The two forms
// differ only in what happens when the page is not mapped: the immediate form takes an extra index
// and reads the flat buffer, the dynamic one returns zero.
Id EmitContext::DefineReadConst(bool dynamic) {
    const Id function_type = dynamic ? TypeFunction(u32_ids[1], u32_ids[2], u32_ids[1])
                                     : TypeFunction(u32_ids[1], u32_ids[2], u32_ids[1], u32_ids[1]);
    const Id function = OpFunction(u32_ids[1], spv::FunctionControlMask::MaskNone, function_type);
    const Id base = OpFunctionParameter(u32_ids[2]);
    const Id offset = OpFunctionParameter(u32_ids[1]);
    // Parameters must match the function type in number and order and come before the first label,
    // so the extra one is emitted here or not at all.
    const Id flat_index = dynamic ? Id{} : OpFunctionParameter(u32_ids[1]);
    last_label = AddLabel();
    const Id base_lo = OpUConvert(u64_id, OpCompositeExtract(u32_ids[1], base, 0u));
    const Id base_hi = OpUConvert(u64_id, OpCompositeExtract(u32_ids[1], base, 1u));
    const Id base_address =
        OpBitwiseOr(u64_id, base_lo, OpShiftLeftLogical(u64_id, base_hi, ConstU32(32u)));
    // The offset counts dwords, so it is scaled by 4: base words {0x1000, 0x2} with offset 3 give
    // address 0x20000100C.
    const Id byte_offset =
        OpUConvert(u64_id, OpShiftLeftLogical(u32_ids[1], offset, ConstU32(2u)));
    const Id address = OpIAdd(u64_id, base_address, byte_offset);
    const Id pointer = OpFunctionCall(u64_id, get_bda_pointer, address);
    const Id valid = OpINotEqual(bool_id, pointer, u64_zero_value);
    const Id load_label = OpLabel();
    const Id fallback_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(valid, load_label, fallback_label);

    last_label = AddLabel(load_label);
    const Id physical = OpConvertUToPtr(physical_pointer_u32, pointer);
    // Loads through a physical pointer must state their alignment, here that of one dword.
    const Id loaded = OpLoad(u32_ids[1], physical, spv::MemoryAccessMask::Aligned, {4u});
    OpBranch(merge_label);

    last_label = AddLabel(fallback_label);
    Id fallback = u32_zero_value;
    if (!dynamic) {
        ASSERT(flatbuf_index);
        const auto& flat = buffers[*flatbuf_index].u32;
        fallback = OpLoad(u32_ids[1],
                          OpAccessChain(flat.pointer_type, flat.id, u32_zero_value, flat_index));
    }
    OpBranch(merge_label);

    last_label = AddLabel(merge_label);
    // Both values are defined in the block that branches here, except for the constant zero, which
    // is valid everywhere.
    OpReturnValue(OpPhi(u32_ids[1], loaded, load_label, fallback, fallback_label));
    OpFunctionEnd();
    Name(function, dynamic ? "read_const_dynamic" : "read_const");
    return function;
}

// Emits only the helpers that the shader needs and stores their ids for later calls. These are
// whole functions, so this must run while no other function body is open.
void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        // These formats have 5 exponent bits and no sign, so 6 mantissa bits make the 11-bit
        // channels and 5 make the 10-bit one.
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
    // Has to come before the constant readers, since their bodies call the id stored here.
    if (info.uses_dma) {
        get_bda_pointer = DefineGetBdaPointer();
    }
    // Bit 0 asks for the immediate form and bit 1 for the dynamic one; a value of 3 defines both.
    if (info.readconst_types & 1) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
        read_const = DefineReadConst(false);
    }
    if (info.readconst_types & 2) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
        read_const_dynamic = DefineReadConst(true);
    }
}

} // namespace Shader::Backend::SPIRV
