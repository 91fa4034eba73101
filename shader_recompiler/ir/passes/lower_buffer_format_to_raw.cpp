/*
 * Turns formatted buffer loads and stores into raw 8, 16 or 32-bit accesses with explicit
 * unpacking or packing, number conversion and swizzling. The pass first works out one FormatInfo
 * per instruction, from the instruction's own flags or from the bound descriptor. Loads and stores
 * then use it in opposite directions: a load reads, unpacks, converts and swizzles, while a store
 * undoes the swizzle, converts, packs and writes. The first argument of each instruction must
 * already be an index into info.buffers, because the descriptor is looked up through it.
 */
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/number_conversion.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/amdgpu/guest/resource.h"

namespace Shader::Optimization {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using IR::Opcode;

struct FormatInfo {
    // The format read, with 11_11_10 and 10_10_10_2 as the host layouts of their fields.
    DataFormat data_format;
    // Kept as the guest named it, so that the field rearrangement of the packed 32-bit formats
    // knows which layout memory holds.
    DataFormat guest_format;
    // What the pack and unpack operations are told. It can be simpler than the guest's number
    // format, with the rest of the work left to conversion.
    NumberFormat pack_format;
    // One selector per result component: 0 gives zero, 1 gives one, and 4 to 7 give components 0
    // to 3 of the element. The values double as indices into the shuffle of ConstantVector
    // followed by the element.
    std::array<u32, 4> swizzle;
    AmdGpu::NumberConversion conversion;
    // Only this many entries of a component array are filled; the rest are empty values and must
    // not reach the emitter.
    u32 num_components;
};

// These formats hold whole dwords per component, so they are loaded and stored without a pack
// step.
bool Is32BitFormat(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}

// A typed access reads its components in order.
std::array<u32, 4> InlineSwizzle(DataFormat format) {
    const std::array<u8, 4> sel = AmdGpu::FixupDstSelect({4, 5, 6, 7}, static_cast<u32>(format));
    return {sel[0], sel[1], sel[2], sel[3]};
}

std::array<u32, 4> DescriptorSwizzle(const AmdGpu::Buffer& buffer) {
    const std::array<u8, 4> sel = buffer.DstSelect();
    return {sel[0], sel[1], sel[2], sel[3]};
}

// A nonzero dfmt in the flags means that the access carries its own format; otherwise format,
// number type and swizzle all come from the descriptor. An invalid format is returned to the
// caller, which has to test for it before lowering.
FormatInfo FormatOf(const IR::Inst& inst, const Info& info) {
    const IR::BufferInstInfo flags{inst.Flags<u32>()};
    FormatInfo result{};
    NumberFormat num_format;
    if (flags.dfmt != 0) {
        result.data_format = static_cast<DataFormat>(flags.dfmt);
        num_format = static_cast<NumberFormat>(flags.nfmt);
        result.swizzle = InlineSwizzle(result.data_format);
    } else {
        const BufferResource& record = info.buffers[inst.Arg(0).U32()];
        const auto buffer = AmdGpu::Buffer::FromWords(record.GetSharp(info));
        result.data_format = static_cast<DataFormat>(buffer.data_format());
        num_format = static_cast<NumberFormat>(buffer.num_format());
        result.swizzle = DescriptorSwizzle(buffer);
    }
    result.guest_format = result.data_format;
    // Must run before num_format is reduced below, since the conversion depends on the guest's
    // number type. A Uscaled format, for instance, could no longer be told from Uint afterwards.
    result.conversion = AmdGpu::MapNumberConversion(num_format, result.data_format);
    if (result.data_format == DataFormat::Format11_11_10) {
        result.data_format = DataFormat::Format10_11_11;
    } else if (result.data_format == DataFormat::Format10_10_10_2) {
        result.data_format = DataFormat::Format2_10_10_10;
    }
    // These cases are unpacked as plain integers. A Uscaled byte of 200 leaves the unpack as the
    // integer 200, and the conversion recorded above is what distinguishes it from a true Uint.
    if ((num_format == NumberFormat::Unorm && Is32BitFormat(result.data_format)) ||
        num_format == NumberFormat::Uscaled ||
        (num_format == NumberFormat::Float && result.data_format == DataFormat::Format8)) {
        num_format = NumberFormat::Uint;
    } else if (num_format == NumberFormat::Sscaled || num_format == NumberFormat::SnormNz) {
        num_format = NumberFormat::Sint;
    }
    result.pack_format = num_format;
    if (static_cast<u32>(result.data_format) == 15) {
        UNREACHABLE_MSG("Unsupported buffer data format: {}", result.data_format);
    }
    result.num_components = AmdGpu::NumComponents(result.data_format);
    return result;
}

// Puts zero at index 0 and one at index 1, so that selectors 0 and 1 pick the right constant when
// this is the first operand of a shuffle.
IR::Value ConstantVector(IR::IREmitter& ir) {
    return ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(1.f), ir.Imm32(0.f), ir.Imm32(0.f));
}

// The raw read and unpack of one element: its components.
std::array<IR::Value, 4> LoadElement(IR::IREmitter& ir, const IR::Inst& inst,
                                     const FormatInfo& format) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const u64 flags = inst.Flags<u32>();
    const NumberFormat pack = format.pack_format;
    std::array<IR::Value, 4> comps;
    // Copies the leading components of an unpacked vector into comps, starting at first. Extra
    // components of the vector are ignored.
    const auto take = [&](const IR::Value& vector, u32 count, u32 first = 0) {
        for (u32 i = 0; i < count; ++i) {
            comps[first + i] = ir.CompositeExtract(vector, i);
        }
    };
    switch (format.data_format) {
    case DataFormat::Format8: {
        // The byte is widened to 32 bits to suit the four-component unpack; only component 0
        // carries data, so only that one is taken.
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))};
        take(ir.Unpack4x8(pack, raw), 1);
        break;
    }
    case DataFormat::Format16: {
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
        take(ir.Unpack2x16(pack, raw), 1);
        break;
    }
    case DataFormat::Format8_8: {
        // Both bytes are fetched by one 16-bit read, with the first component in the low byte.
        const IR::U32 raw{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))};
        take(ir.Unpack4x8(pack, raw), 2);
        break;
    }
    case DataFormat::Format16_16:
        take(ir.Unpack2x16(pack, IR::U32{ir.LoadBufferU32(1, handle, address, flags)}), 2);
        break;
    case DataFormat::Format10_11_11:
    case DataFormat::Format2_10_10_10: {
        // The fields have to be moved into host order before the unpack, which expects the host
        // layout that data_format names.
        const IR::U32 word = IR::GuestToHostFields(
            ir, IR::U32{ir.LoadBufferU32(1, handle, address, flags)}, format.guest_format);
        if (format.data_format == DataFormat::Format10_11_11) {
            take(ir.Unpack10_11_11(pack, word), 3);
        } else {
            take(ir.Unpack2_10_10_10(pack, word), 4);
        }
        break;
    }
    case DataFormat::Format8_8_8_8:
        take(ir.Unpack4x8(pack, IR::U32{ir.LoadBufferU32(1, handle, address, flags)}), 4);
        break;
    case DataFormat::Format16_16_16_16: {
        // The first dword holds components 0 and 1, the second holds 2 and 3, hence the offset of
        // 2 on the second take.
        const IR::Value raw = ir.LoadBufferU32(2, handle, address, flags);
        take(ir.Unpack2x16(pack, IR::U32{ir.CompositeExtract(raw, 0)}), 2);
        take(ir.Unpack2x16(pack, IR::U32{ir.CompositeExtract(raw, 1)}), 2, 2);
        break;
    }
    default: {
        ASSERT_MSG(Is32BitFormat(format.data_format), "Unsupported buffer data format: {}",
                   format.data_format);
        ASSERT(pack == NumberFormat::Uint || pack == NumberFormat::Sint ||
               pack == NumberFormat::Float);
        const int n = static_cast<int>(format.num_components);
        // Dwords are read as floats whatever the number type, so integer data travels as raw bits
        // until the conversion step. A single component comes back as a scalar and must not go
        // through an extract.
        const IR::Value raw = ir.LoadBufferF32(n, handle, address, flags);
        if (n == 1) {
            comps[0] = raw;
        } else {
            take(raw, format.num_components);
        }
        break;
    }
    }
    return comps;
}

// Mirrors LoadElement. Components that the format lacks are empty in c, so the narrow cases fill
// the pack operand with zero instead of reading them.
void StoreElement(IR::IREmitter& ir, const IR::Inst& inst, const FormatInfo& format,
                  const std::array<IR::Value, 4>& c) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const u64 flags = inst.Flags<u32>();
    const NumberFormat pack = format.pack_format;
    const IR::Value zero = ir.Imm32(0.f);
    switch (format.data_format) {
    case DataFormat::Format8: {
        const IR::U32 packed = ir.Pack4x8(pack, ir.CompositeConstruct(c[0], zero, zero, zero));
        ir.StoreBufferU8(handle, address, IR::U8{ir.UConvert(8, packed)}, flags);
        break;
    }
    case DataFormat::Format16: {
        const IR::U32 packed = ir.Pack2x16(pack, ir.CompositeConstruct(c[0], zero));
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, packed)}, flags);
        break;
    }
    case DataFormat::Format8_8: {
        const IR::U32 packed = ir.Pack4x8(pack, ir.CompositeConstruct(c[0], c[1], zero, zero));
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, packed)}, flags);
        break;
    }
    case DataFormat::Format16_16:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(pack, ir.CompositeConstruct(c[0], c[1])),
                          flags);
        break;
    case DataFormat::Format10_11_11: {
        const IR::U32 word = ir.Pack10_11_11(pack, ir.CompositeConstruct(c[0], c[1], c[2]));
        // Packing produces the host layout, so the fields are put back into guest order before the
        // word is written.
        ir.StoreBufferU32(1, handle, address, IR::HostToGuestFields(ir, word, format.guest_format),
                          flags);
        break;
    }
    case DataFormat::Format2_10_10_10: {
        const IR::U32 word =
            ir.Pack2_10_10_10(pack, ir.CompositeConstruct(c[0], c[1], c[2], c[3]));
        ir.StoreBufferU32(1, handle, address, IR::HostToGuestFields(ir, word, format.guest_format),
                          flags);
        break;
    }
    case DataFormat::Format8_8_8_8:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack4x8(pack, ir.CompositeConstruct(c[0], c[1], c[2], c[3])), flags);
        break;
    case DataFormat::Format16_16_16_16: {
        const IR::U32 xy = ir.Pack2x16(pack, ir.CompositeConstruct(c[0], c[1]));
        const IR::U32 zw = ir.Pack2x16(pack, ir.CompositeConstruct(c[2], c[3]));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(xy, zw), flags);
        break;
    }
    default: {
        ASSERT_MSG(Is32BitFormat(format.data_format), "Unsupported buffer data format: {}",
                   format.data_format);
        ASSERT(pack == NumberFormat::Uint || pack == NumberFormat::Sint ||
               pack == NumberFormat::Float);
        const u32 n = format.num_components;
        // The span stops at n because the entries after it are empty; one component is stored as a
        // scalar.
        const IR::Value value =
            n == 1 ? c[0] : ir.CompositeConstruct(std::span<const IR::Value>{c.data(), n});
        ir.StoreBufferF32(static_cast<int>(n), handle, address, value, flags);
        break;
    }
    }
}

void LowerLoad(IR::Inst& inst, const FormatInfo& format) {
    IR::IREmitter ir{inst};
    const auto comps = LoadElement(ir, inst, format);
    std::array<IR::Value, 4> converted;
    for (u32 i = 0; i < 4; ++i) {
        // Absent components become zero rather than being converted. A swizzle that selects
        // component 3 of a two-component format therefore reads 0.
        converted[i] = i < format.num_components
                           ? IR::ApplyReadNumberConversion(ir, IR::F32{comps[i]}, format.conversion)
                           : IR::Value{ir.Imm32(0.f)};
    }
    const IR::Value element =
        ir.CompositeConstruct(converted[0], converted[1], converted[2], converted[3]);
    const auto& s = format.swizzle;
    inst.ReplaceUsesWith(ir.CompositeShuffle(ConstantVector(ir), element, s[0], s[1], s[2], s[3]));
}

// Inverts the swizzle, since the selectors say where each result component comes from and a store
// needs the reverse. With selectors {6, 5, 4, 7}, buffer component 0 is found at position 2, so
// index becomes {6, 5, 4, 7} too and x and z trade places.
void LowerStore(IR::Inst& inst, const FormatInfo& format) {
    IR::IREmitter ir{inst};
    std::array<size_t, 4> index{};
    for (u32 c = 0; c < 4; ++c) {
        for (u32 p = 0; p < 4; ++p) {
            // The first position that selects a component wins. With {4, 4, 4, 4}, component 0
            // takes the x value, and components 1 to 3 keep index 0, which is the zero in
            // ConstantVector.
            if (format.swizzle[p] == 4 + c) {
                index[c] = 4 + p;
                break;
            }
        }
    }
    const IR::Value element = ir.CompositeShuffle(ConstantVector(ir), inst.Arg(2), index[0],
                                                  index[1], index[2], index[3]);
    std::array<IR::Value, 4> comps;
    for (u32 i = 0; i < format.num_components; ++i) {
        comps[i] = IR::ApplyWriteNumberConversion(ir, IR::F32{ir.CompositeExtract(element, i)},
                                                  format.conversion);
    }
    StoreElement(ir, inst, format, comps);
    // Comes last because StoreElement still reads the handle, address and flags from this
    // instruction.
    inst.Invalidate();
}

} // Anonymous namespace

// Only the two formatted float opcodes are touched; other buffer accesses pass through unchanged.
void LowerBufferFormatToRaw(IR::Program& program) {
    const Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadBufferFormatF32 && op != Opcode::StoreBufferFormatF32) {
                continue;
            }
            const FormatInfo format = FormatOf(inst, info);
            // Has to be caught here, as an invalid format would run into the assertion in the
            // default case of the element helpers. A load yields four zeros without applying the
            // swizzle, and a store is dropped.
            if (format.data_format == DataFormat::FormatInvalid) {
                LOG_WARNING(Render_Recompiler, "Skipping lowering for null buffer sharp");
                if (op == Opcode::LoadBufferFormatF32) {
                    IR::IREmitter ir{inst};
                    inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(0.f), ir.Imm32(0.f),
                                                               ir.Imm32(0.f), ir.Imm32(0.f)));
                } else {
                    inst.Invalidate();
                }
                continue;
            }
            if (op == Opcode::LoadBufferFormatF32) {
                LowerLoad(inst, format);
            } else {
                LowerStore(inst, format);
            }
        }
    }
}

} // namespace Shader::Optimization
