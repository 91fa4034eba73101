/*
 * Expands three kinds of instruction in one walk over the program: masked bit counts, bit field
 * extracts from the packed ancillary attribute, and float class tests. The replacement is emitted
 * at the old instruction, whose uses are then redirected to the result. Bit field extracts from
 * other values are left as they are.
 */
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using IR::U32;

bool IsPackedAncillary(const IR::Value& value) {
    const IR::Inst* const inst = value.InstOrNull();
    return inst && inst->GetOpcode() == Opcode::GetAttributeU32 &&
           inst->Arg(0).Attribute() == IR::Attribute::PackedAncillary;
}

void LowerAncillaryExtract(IR::Inst& inst) {
    // The field can only be identified from an immediate offset and width; otherwise the extract
    // stays unchanged.
    if (!inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
        return;
    }
    const u32 offset = inst.Arg(1).U32();
    const u32 bits = inst.Arg(2).U32();
    IR::IREmitter ir{inst};
    // Each attribute holds its field from bit 0, so the offset is rebased: offset 17 with 3 bits
    // reads RenderTargetIndex from bit 1. A request for the whole field returns the attribute
    // without masking.
    const auto field = [&](IR::Attribute attribute, u32 start, u32 width) -> U32 {
        const U32 value = ir.GetAttributeU32(attribute, 0);
        if (offset == start && bits == width) {
            return value;
        }
        return ir.BitFieldExtract(value, ir.Imm32(offset - start), ir.Imm32(bits));
    };
    U32 result;
    // The range must lie within one field, bits 8 to 11 or bits 16 to 26; anything else ends in
    // the unreachable branch.
    if (offset >= 8 && offset + bits <= 12) {
        result = field(IR::Attribute::SampleIndex, 8, 4);
    } else if (offset >= 16 && offset + bits <= 27) {
        result = field(IR::Attribute::RenderTargetIndex, 16, 11);
    } else {
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}",
                        offset, bits);
    }
    inst.ReplaceUsesWith(result);
}

void LowerCmpClass(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const U32 bits = ir.BitCast<U32>(IR::F32{inst.Arg(0)});
    inst.ReplaceUsesWith(ir.FPClassMatches(bits, U32{inst.Arg(1)}));
}

} // Anonymous namespace

void LowerHardwareIntrinsics(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::MaskedBitCount32: {
                IR::IREmitter ir{inst};
                const U32 high = ir.BitwiseAnd(
                    U32{ir.Select(IR::U1{inst.Arg(2)}, ir.Imm32(1u), ir.Imm32(0u))},
                    ir.Imm32(1u));
                // The lanes below this one as a 32-bit half of the 64-bit mask.
                const IR::Value lt_mask =
                    high.IsImmediate()
                        ? IR::Value{ir.GetAttributeU32(IR::Attribute::SubgroupLtMask,
                                                       high.U32() & 1)}
                        : ir.Select(IR::U1{inst.Arg(2)},
                                    ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 1),
                                    ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 0));
                // In lane 3 the low half of the mask is 0b0111, so an input of 0b1011 leaves
                // 0b0011 and the result is 2 plus argument 1.
                const U32 count = ir.BitCount(ir.BitwiseAnd(U32{inst.Arg(0)}, U32{lt_mask}));
                inst.ReplaceUsesWith(ir.IAdd(count, U32{inst.Arg(1)}));
                break;
            }
            case Opcode::BitFieldUExtract:
                if (IsPackedAncillary(inst.Arg(0))) {
                    LowerAncillaryExtract(inst);
                }
                break;
            case Opcode::FPCmpClass32:
                LowerCmpClass(inst);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
