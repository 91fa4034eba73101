/*
 * Translates export instructions, which hand a shader's results to the fixed-function hardware,
 * into IR attribute writes. EmitExport first turns away targets that are reserved or do not fit
 * the stage, then sends colour targets to ExportRenderTarget and depth to ExportDepth, and writes
 * positions, parameters and null itself. The colour and depth paths depend on the export format in
 * the runtime info: it decides how compressed registers are unpacked and which components count.
 * An IR value left empty marks a component that was not exported, and such components are skipped
 * when attributes are written.
 */
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/number_conversion.h"

namespace Shader::Gcn {

// Gives the number format for unpacking two 16-bit halves from one register. Only the five
// 16-bit-per-channel formats are accepted; a compressed export with any other format ends in the
// unreachable branch.
AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat export_format) {
    switch (export_format) {
    case AmdGpu::ShaderExportFormat::ABGR_FP16:
        return AmdGpu::NumberFormat::Float;
    case AmdGpu::ShaderExportFormat::ABGR_UNORM16:
        return AmdGpu::NumberFormat::Unorm;
    case AmdGpu::ShaderExportFormat::ABGR_SNORM16:
        return AmdGpu::NumberFormat::Snorm;
    case AmdGpu::ShaderExportFormat::ABGR_UINT16:
        return AmdGpu::NumberFormat::Uint;
    case AmdGpu::ShaderExportFormat::ABGR_SINT16:
        return AmdGpu::NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}",
                        static_cast<u32>(export_format));
    }
}

// Drops enabled components that the export format does not carry. For AR_32 the mask 9 keeps bit 0
// (red) and bit 3 (alpha), so an enable mask of 0xF becomes 0b1001.
u8 MaskFromExportFormat(u8 mask, AmdGpu::ShaderExportFormat export_format) {
    switch (export_format) {
    case AmdGpu::ShaderExportFormat::R_32:
        return mask & 1;
    case AmdGpu::ShaderExportFormat::GR_32:
        return mask & 3;
    case AmdGpu::ShaderExportFormat::AR_32:
        return mask & 9;
    case AmdGpu::ShaderExportFormat::ABGR_32:
        return mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}",
                        static_cast<u32>(export_format));
    }
}

namespace {

// Targets between the depth, position and parameter ranges name nothing.
bool IsReservedTarget(u32 target) {
    return target == 10 || target == 11 || (target >= 16 && target < 32);
}

// Pixel shaders export colour, depth and null; the hardware vertex stage positions, parameters and
// null. The other stages hand their results on through memory.
bool StageExports(HwStage stage, u32 target) {
    // Target 9 is the null export, accepted before the stage is looked at.
    if (target == 9) {
        return true;
    }
    switch (stage) {
    case HwStage::Fragment:
        return target <= 8;
    case HwStage::Vertex:
        return (target >= 12 && target <= 15) || target >= 32;
    default:
        return false;
    }
}

IR::VectorReg Vgpr(u32 code) {
    return static_cast<IR::VectorReg>(code);
}

} // namespace

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    const u32 target = static_cast<u32>(exp.target);
    // Recorded ahead of the early return below, so the target counts as used even if the export
    // writes nothing.
    info.mrt_mask |= static_cast<u8>(1u << target);

    const auto& fs = runtime_info.fs_info;
    // With dual-source blending, target 1 is the second colour for buffer 0. It therefore takes
    // its format and swizzle from record 0, while the attribute written is still that of target 1.
    const u32 record_index = fs.dual_source_blending && target == 1 ? 0 : target;
    const ColorBufferInfo& record = fs.color_buffers[record_index];
    // record.format packs several fields: data format in bits 0 to 5, number format in 6 to 9,
    // number conversion in 10 to 12 and export format in 13 to 16.
    const auto export_format = static_cast<AmdGpu::ShaderExportFormat>((record.format >> 13) & 0xF);
    if (export_format == AmdGpu::ShaderExportFormat::Zero || exp.en == 0) {
        return;
    }
    std::array<IR::F32, 4> comps{};
    if (exp.compr) {
        const AmdGpu::NumberFormat format = NumberFormatCompressed(export_format);
        // Each source register holds two components, and enable bits 0 and 2 stand for the two
        // halves. With en = 0b1100 only the second register is read, filling components 2 and 3.
        for (u32 half = 0; half < 2; ++half) {
            if (((exp.en >> (half * 2)) & 1) == 0) {
                continue;
            }
            const IR::Value pair =
                ir.Unpack2x16(format, ir.GetVectorReg(Vgpr(inst.src[half].code)));
            comps[half * 2] = IR::F32{ir.CompositeExtract(pair, 0)};
            comps[half * 2 + 1] = IR::F32{ir.CompositeExtract(pair, 1)};
        }
    } else {
        const u8 mask = MaskFromExportFormat(static_cast<u8>(exp.en), export_format);
        for (u32 i = 0; i < 4; ++i) {
            if ((mask >> i) & 1) {
                comps[i] = ir.GetVectorReg<IR::F32>(Vgpr(inst.src[i].code));
            }
        }
    }
    const auto data_format = record.format & 0x3F;
    const auto number_format = (record.format >> 6) & 0xF;
    const auto conversion = static_cast<AmdGpu::NumberConversion>((record.format >> 10) & 0x7);
    const bool kosmickrisp_bias = profile.driver_kosmickrisp &&
                                  (data_format == 1 || data_format == 3 || data_format == 10) &&
                                  (number_format == 0 || number_format == 1 || number_format == 9);
    const IR::Attribute attribute = static_cast<IR::Attribute>(target);
    for (u32 i = 0; i < 4; ++i) {
        // Swizzle values 4 to 7 name components 0 to 3, and lower values leave the component in
        // place. A swizzle[0] of 6 makes output 0 take comps[2]. Sources beyond the fourth or not
        // exported write nothing.
        const u8 swizzle = record.swizzle[i];
        const u32 source = swizzle >= 4 ? swizzle - 4u : i;
        if (source >= 4 || comps[source].IsEmpty()) {
            continue;
        }
        IR::F32 value = IR::ApplyWriteNumberConversion(ir, comps[source], conversion);
        // The bias is subtracted after the number conversion, so it applies to the value that is
        // actually written.
        if (kosmickrisp_bias) {
            value = IR::F32{ir.FPSub(value, ir.Imm32(std::bit_cast<f32>(0x37039605u)))};
        }
        ir.SetAttribute(attribute, value, i);
    }
}

// Splits a depth export into its separate outputs. The four slots stand for depth, stencil
// reference, sample mask and null, in the order of kSlots, and each is written as component 0 of
// its attribute.
void Translator::ExportDepth(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    const auto& fs = runtime_info.fs_info;
    const auto export_format = static_cast<AmdGpu::ShaderExportFormat>(fs.z_export_format);
    // The hardware drops a depth export while SPI_SHADER_Z_FORMAT is ZERO.
    if (export_format == AmdGpu::ShaderExportFormat::Zero || exp.en == 0) {
        return;
    }
    std::array<IR::F32, 4> slots{};
    if (exp.compr) {
        const AmdGpu::NumberFormat format = NumberFormatCompressed(export_format);
        if (exp.en & 1) {
            const IR::Value pair = ir.Unpack2x16(format, ir.GetVectorReg(Vgpr(inst.src[0].code)));
            slots[0] = IR::F32{ir.CompositeExtract(pair, 0)};
            slots[1] = IR::F32{ir.CompositeExtract(pair, 1)};
        }
        // Only the low half of the second register is used, as the sample mask; the fourth slot
        // stays empty.
        if (exp.en & 4) {
            const IR::Value pair = ir.Unpack2x16(format, ir.GetVectorReg(Vgpr(inst.src[1].code)));
            slots[2] = IR::F32{ir.CompositeExtract(pair, 0)};
        }
    } else {
        // A component must be enabled in the instruction, in mrtz_mask and by the export format to
        // be read.
        const u8 mask = MaskFromExportFormat(static_cast<u8>(exp.en & fs.mrtz_mask), export_format);
        for (u32 i = 0; i < 4; ++i) {
            if ((mask >> i) & 1) {
                slots[i] = ir.GetVectorReg<IR::F32>(Vgpr(inst.src[i].code));
            }
        }
    }
    static constexpr IR::Attribute kSlots[] = {IR::Attribute::Depth, IR::Attribute::StencilRef,
                                               IR::Attribute::SampleMask, IR::Attribute::Null};
    for (u32 i = 0; i < 4; ++i) {
        if (!slots[i].IsEmpty()) {
            ir.SetAttribute(kSlots[i], slots[i], 0);
        }
    }
}

// The checks come before any IR is emitted. The later casts of the target number to IR::Attribute
// rely on them, as they let only numbers through that have a meaning for this stage.
void Translator::EmitExport(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    if (info.stage == HwStage::Compute) {
        Refuse(inst, "a compute shader has nothing to export to");
    }
    if (IsReservedTarget(static_cast<u32>(exp.target))) {
        Refuse(inst, fmt::format("export target {} is reserved", static_cast<u32>(exp.target)));
    }
    if (!StageExports(info.stage, static_cast<u32>(exp.target))) {
        Refuse(inst, fmt::format("a {} program does not export to target {}",
                                 StageName(info.stage), static_cast<u32>(exp.target)));
    }
    // With the vm bit set, EXEC also serves as the pixel's valid mask. Lanes switched off in EXEC
    // are discarded before their outputs are written.
    if (info.stage == HwStage::Fragment && exp.vm) {
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    const u32 target = static_cast<u32>(exp.target);
    if (target <= 7) {
        return ExportRenderTarget(inst);
    }
    if (target == 8) {
        return ExportDepth(inst);
    }
    ASSERT_MSG(!exp.compr, "Compressed exports only supported for render targets");
    const auto attribute = static_cast<IR::Attribute>(target);
    for (u32 i = 0; i < 4; ++i) {
        if (((exp.en >> i) & 1) == 0) {
            continue;
        }
        const IR::F32 value = ir.GetVectorReg<IR::F32>(Vgpr(inst.src[i].code));
        // Positions go through ExportPosition, which also gets the vertex stage info and whether
        // primitives are emulated; parameters and null are plain attribute writes.
        if (target >= 12 && target <= 15) {
            const bool emulate =
                info.l_stage == SwStage::Vertex && runtime_info.vs_sw_info.emulate_primitives != 0;
            IR::ExportPosition(ir, runtime_info.vs_info, emulate, attribute, i, value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

} // namespace Shader::Gcn
