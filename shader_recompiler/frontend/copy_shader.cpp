/*
 * Walks the copy shader of a geometry stage in code order to learn which ring offset feeds which
 * export channel. The few scalar instructions that build offsets are evaluated on a model of the
 * scalar registers, and a buffer load ties a vector register to the ring offset it reads. An
 * export then turns that register into a map entry from offset to attribute and channel. Loads
 * must therefore precede the exports that use them, and branches are not followed. The remaining
 * counts are derived once all the code is read.
 */
#include "shader_recompiler/frontend/copy_shader.h"

#include <array>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

using namespace Gcn;

// Marks a vector register that no buffer load has filled; 0 cannot serve, being a valid ring
// offset.
constexpr u32 kUnknownOffset = 0xFFFFFFFF;

// The value of an S_MOV_B32 source: constants by their value, registers by what they hold.
s32 SourceValue(const InstOperand& operand, const std::array<s32, 256>& sgprs) {
    switch (operand.kind) {
    case OperandKind::Literal:
        return static_cast<s32>(operand.code);
    case OperandKind::InlineZero:
        return 0;
    case OperandKind::InlineIntPos:
        // Codes 129 to 192 stand for 1 to 64, so code 132 gives 4; the negative codes 193 to 208
        // give -1 to -16.
        return static_cast<s32>(operand.code) - 128;
    case OperandKind::InlineIntNeg:
        return 192 - static_cast<s32>(operand.code);
    case OperandKind::InlineHalf:
        // Float constants become their bit pattern, as a scalar register holds untyped 32 bits:
        // 1.0f is stored as 0x3F800000.
        return std::bit_cast<s32>(0.5f);
    case OperandKind::InlineNegHalf:
        return std::bit_cast<s32>(-0.5f);
    case OperandKind::InlineOne:
        return std::bit_cast<s32>(1.0f);
    case OperandKind::InlineNegOne:
        return std::bit_cast<s32>(-1.0f);
    case OperandKind::InlineTwo:
        return std::bit_cast<s32>(2.0f);
    case OperandKind::InlineNegTwo:
        return std::bit_cast<s32>(-2.0f);
    case OperandKind::InlineFour:
        return std::bit_cast<s32>(4.0f);
    case OperandKind::InlineNegFour:
        return std::bit_cast<s32>(-4.0f);
    case OperandKind::InlineInvTwoPi:
        return 0x3E22F983;
    default:
        return sgprs[operand.code & 0xFF];
    }
}

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code[0] == 0xBEEB03FF,
               "First instruction is not s_mov_b32 vcc_hi, #imm");

    CopyShaderData data{};
    std::array<s32, 256> sgprs;
    // -1 means no known value; the buffer load checks for it before using a register as its base.
    sgprs.fill(-1);
    std::array<u32, 64> ring_offsets;
    ring_offsets.fill(kUnknownOffset);
    u32 last_target = static_cast<u32>(IR::Attribute::Position0);

    GcnCodeSlice slice{code};
    GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        const u32 dst = inst.dst[0].code & 0xFF;
        switch (inst.opcode) {
        case Opcode::S_MOV_B32:
            sgprs[dst] = SourceValue(inst.src[0], sgprs);
            break;
        case Opcode::S_MOVK_I32:
            sgprs[dst] = static_cast<s16>(inst.control.sopk.simm);
            break;
        case Opcode::S_ADDK_I32:
            // The sum is taken unsigned so that it wraps instead of overflowing a signed integer.
            sgprs[dst] = static_cast<s32>(static_cast<u32>(sgprs[dst]) +
                                          static_cast<u32>(static_cast<s16>(inst.control.sopk.simm)));
            break;
        case Opcode::S_LSHL_B32: {
            ASSERT(inst.src[0].kind == OperandKind::InlineIntPos &&
                   inst.src[1].kind == OperandKind::InlineIntPos);
            const u32 value = inst.src[0].code - 128;
            const u32 shift = (inst.src[1].code - 128) % 32;
            sgprs[dst] = static_cast<s32>(value << shift);
            break;
        }
        case Opcode::S_BFM_B32: {
            ASSERT(inst.src[0].kind == OperandKind::InlineIntPos &&
                   inst.src[1].kind == OperandKind::InlineIntPos);
            const u32 width = (inst.src[0].code - 128) % 32;
            const u32 offset = (inst.src[1].code - 128) % 32;
            // Width 4 and offset 8 give 0xF00; the modulo above keeps both shifts below 32.
            sgprs[dst] = static_cast<s32>(((1u << width) - 1) << offset);
            break;
        }
        case Opcode::BUFFER_LOAD_DWORD: {
            const u32 vgpr = inst.src[1].code;
            ASSERT_MSG(vgpr < ring_offsets.size(), "offsets array for geometry shaders is too short");
            u32 offset = inst.control.mubuf.offset;
            const InstOperand& soffset = inst.src[3];
            if (soffset.kind != OperandKind::InlineZero) {
                const s32 base = sgprs[soffset.code & 0xFF];
                ASSERT(base != -1);
                offset += static_cast<u32>(base);
            }
            ring_offsets[vgpr] = offset;
            ++data.dwords_per_vertex;
            break;
        }
        case Opcode::EXP: {
            const u32 target = inst.control.exp.target;
            for (u32 i = 0; i < 4; ++i) {
                if ((inst.control.exp.en & (1u << i)) == 0) {
                    continue;
                }
                const u32 vgpr = inst.src[i].code;
                // A source beyond the offset table was never loaded from the ring.
                ASSERT_MSG(vgpr < ring_offsets.size(),
                           "offsets array for geometry shaders is too short");
                const u32 offset = ring_offsets[vgpr];
                if (offset == kUnknownOffset) {
                    continue;
                }
                // Keyed by ring offset, so a later export of the same offset replaces the earlier
                // entry.
                data.attr_map[offset] = {static_cast<IR::Attribute>(target), i};
                last_target = std::max(last_target, target);
            }
            break;
        }
        default:
            break;
        }
    }

    // Stays at zero attributes when nothing beyond the position targets was exported; otherwise a
    // highest target of 33 gives 2.
    if (last_target < static_cast<u32>(IR::Attribute::Position0) ||
        last_target > static_cast<u32>(IR::Attribute::Position3)) {
        data.num_attrs = last_target - 31;
    }
    if (data.attr_map.size() >= 2) {
        const auto first = data.attr_map.begin();
        // The map is sorted, so this is the gap between the two lowest offsets divided by 64:
        // offsets 0 and 0x400 give 16.
        data.copy_output_vertices = (std::next(first)->first - first->first) >> 6;
    }
    return data;
}

} // namespace Shader
