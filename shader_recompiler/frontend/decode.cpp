/*
 * Turns a stream of 32-bit words into instruction records, one per call, and moves the cursor past
 * what it read. The leading bits of the first word choose an encoding, and that encoding's decoder
 * fills in the opcode, operands and control bits. The format table then supplies counts and types,
 * after which literal, SDWA and DPP words may extend a short instruction. These steps share the
 * record through `m_instruction`, which is set only while a decode runs, and they depend on their
 * order because the later ones read the length and counts set earlier. Opcodes use one flat
 * numbering over all encodings, so each decoder adds its encoding's base and the table lookup
 * takes it off again.
 */
#include "shader_recompiler/frontend/decode.h"

#include <array>
#include <string_view>

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

// The mask is built in 64 bits, so a count of 32 works too. Bits(0xBEEB03FF, 16, 7) is 0x6B, or
// 107.
constexpr u32 Bits(u64 value, u32 first, u32 count) {
    return static_cast<u32>((value >> first) & ((u64{1} << count) - 1));
}

constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// Indexed by the two-bit output modifier field. Index 0 means no scaling, so a stored 0.0f is not
// a factor to multiply by.
constexpr std::array<f32, 4> kMultipliers{0.0f, 2.0f, 4.0f, 0.5f};

// What an operand field names. Written into a decoded operand with `Set`, which leaves the
// operand's other fields as the blank record has them.
struct Operand {
    OperandKind kind;
    u32 code;
    OperandType type = OperandType::Undefined;
};

// The type is overwritten as well, usually with Undefined, so a decoder that wants its own type
// must assign it after this call.
void Set(InstOperand& operand, const Operand& value) {
    operand.kind = value.kind;
    operand.code = value.code;
    operand.type = value.type;
}

// An 8-bit scalar source code.
Operand ScalarSource(u32 code) {
    if (code < 104) {
        return {OperandKind::Sgpr, code};
    }
    if (code >= 129 && code <= 192) {
        return {OperandKind::InlineIntPos, code};
    }
    if (code >= 193 && code <= 208) {
        return {OperandKind::InlineIntNeg, code};
    }
    // The remaining codes are cast directly, so the enumerators have to equal the hardware codes.
    // This is also how the literal, SDWA and DPP markers get into `src[0].kind`, where the later
    // steps look for them.
    return {static_cast<OperandKind>(code), code};
}

// A 9-bit vector source code: scalar codes below 256, VGPRs above.
Operand VectorSource(u32 code) {
    if (code < 256) {
        return ScalarSource(code);
    }
    // The VGPR number is stored without the 256 bias: code 300 becomes VGPR 44.
    return {OperandKind::Vgpr, code - 256};
}

// Destinations have no inline constants, so beyond the SGPRs the code is the kind itself.
Operand ScalarDest(u32 code) {
    return {code < 104 ? OperandKind::Sgpr : static_cast<OperandKind>(code), code};
}

Operand Register(OperandKind kind, u32 code) {
    return {kind, code};
}

Operand Vgpr(u32 code) {
    return Register(OperandKind::Vgpr, code);
}

// Carries its own U64 type because a lane mask spans the VCC pair, and because the type filling in
// `updateInstructionMeta` skips a second destination that `dst_count` leaves out.
Operand VccResult() {
    return {OperandKind::VccLo, 106, OperandType::U64};
}

// First flat opcode number of each encoding, in the order that `EncodingIndex` returns. The
// decoders add the same bases as plain numbers, so a change here has to be made there too.
constexpr u32 kFlatBase[] = {413, 165, 473, 0, 45, 67, 121, 138, 1586, 1583, 2109, 559, 1618,
                             1874, 1988, 1996, 2108};

// Sample and gather modifiers follow the opcode name's suffixes.
u32 ModifierOfName(std::string_view name) {
    // For IMAGE_SAMPLE_C_LZ_O the rest is "_C_LZ_O", which yields Pcf, Level0 and Offsets. Names
    // outside the two families have no modifiers.
    std::string_view rest;
    if (name.starts_with("IMAGE_SAMPLE")) {
        rest = name.substr(12);
    } else if (name.starts_with("IMAGE_GATHER4")) {
        rest = name.substr(13);
    } else {
        return 0;
    }
    u32 flags = 0;
    // Every pass drops at least the underscore, so the loop ends. Tokens are compared whole, which
    // keeps "CL" and "CD" apart from "C"; unknown tokens add no flag.
    while (!rest.empty()) {
        rest.remove_prefix(1); // the underscore
        const std::string_view token = rest.substr(0, rest.find('_'));
        rest.remove_prefix(token.size());
        if (token == "L") {
            flags |= MimgModifier::Lod;
        } else if (token == "B") {
            flags |= MimgModifier::Bias;
        } else if (token == "CL") {
            flags |= MimgModifier::LodClamp;
        } else if (token == "D") {
            flags |= MimgModifier::Derivative;
        } else if (token == "CD") {
            flags |= MimgModifier::CoarseDerivative;
        } else if (token == "LZ") {
            flags |= MimgModifier::Level0;
        } else if (token == "C") {
            flags |= MimgModifier::Pcf;
        } else if (token == "O") {
            flags |= MimgModifier::Offsets;
        }
    }
    return flags;
}

// The range covers flat opcodes 2029 to 2107 and ends just before EXP at 2108.
constexpr u32 kMimgModifierFirst = 2029; // IMAGE_SAMPLE_CL
constexpr u32 kMimgModifierCount = 79;

const std::array<u8, kMimgModifierCount>& MimgModifierTable() {
    // Built on the first call and kept, so names are parsed once rather than for every image
    // instruction. The entries are bytes, so a modifier flag has to fit in eight bits.
    static const auto table = [] {
        std::array<u8, kMimgModifierCount> flags{};
        for (u32 i = 0; i < kMimgModifierCount; ++i) {
            flags[i] = static_cast<u8>(
                ModifierOfName(NameOf(static_cast<Opcode>(kMimgModifierFirst + i))));
        }
        return flags;
    }();
    return table;
}

// Gives positions in `kFlatBase`; the cases and that table must keep the same order.
u32 EncodingIndex(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::VOP2:
        return 0;
    case InstEncoding::VOPC:
        return 1;
    case InstEncoding::VOP1:
        return 2;
    case InstEncoding::SOP2:
        return 3;
    case InstEncoding::SOPK:
        return 4;
    case InstEncoding::SOP1:
        return 5;
    case InstEncoding::SOPC:
        return 6;
    case InstEncoding::SOPP:
        return 7;
    case InstEncoding::SMRD:
        return 8;
    case InstEncoding::VINTRP:
        return 9;
    case InstEncoding::VOP3P:
        return 10;
    case InstEncoding::VOP3:
        return 11;
    case InstEncoding::DS:
        return 12;
    case InstEncoding::MUBUF:
        return 13;
    case InstEncoding::MTBUF:
        return 14;
    case InstEncoding::MIMG:
        return 15;
    case InstEncoding::EXP:
        return 16;
    default:
        UNREACHABLE();
    }
}

[[noreturn]] void RunsPastEnd(u32 first_word) {
    // Callers pass the first word for the message, or 0 when there was no word left to read.
    ASSERT_MSG(false, "Instruction {:#x} runs past the end of the code", first_word);
    UNREACHABLE();
}

} // namespace

InstEncoding GetInstructionEncoding(u32 token) {
    // Prefixes are tested from longest to shortest because the short ones contain the long ones:
    // SOP1, SOPC and SOPP words also match the four-bit SOPK prefix. 0xBEEB03FF masks to
    // 0xBE800000 and is SOP1.
    switch (token & 0xFF800000) {
    case 0xBE800000:
        return InstEncoding::SOP1;
    case 0xBF000000:
        return InstEncoding::SOPC;
    case 0xBF800000:
        return InstEncoding::SOPP;
    default:
        break;
    }
    // These two seven-bit prefixes lie inside the VOP2 range, so they have to be taken out before
    // the test for a clear top bit.
    switch (token & 0xFE000000) {
    case 0x7C000000:
        return InstEncoding::VOPC;
    case 0x7E000000:
        return InstEncoding::VOP1;
    default:
        break;
    }
    switch (token & 0xFC000000) {
    case 0xC8000000:
        return InstEncoding::VINTRP;
    case 0xCC000000:
        return InstEncoding::VOP3P;
    case 0xD0000000:
        return InstEncoding::VOP3;
    case 0xD8000000:
        return InstEncoding::DS;
    case 0xE0000000:
        return InstEncoding::MUBUF;
    case 0xE8000000:
        return InstEncoding::MTBUF;
    case 0xF0000000:
        return InstEncoding::MIMG;
    case 0xF8000000:
        return InstEncoding::EXP;
    default:
        break;
    }
    if ((token & 0xF8000000) == 0xC0000000) {
        return InstEncoding::SMRD;
    }
    if ((token & 0xF0000000) == 0xB0000000) {
        return InstEncoding::SOPK;
    }
    // Only now does a clear top bit alone mean VOP2, and leading bits 10 mean SOP2, since the
    // longer prefixes in both ranges have been handled.
    if (token < 0x80000000) {
        return InstEncoding::VOP2;
    }
    if (token < 0xC0000000) {
        return InstEncoding::SOP2;
    }
    return InstEncoding::ILLEGAL;
}

// Lists the opcodes that always carry a literal word. No operand code announces it, so it cannot
// be found by looking for a Literal operand.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}

// In these forms bits 8 to 14 name a scalar destination, where other VOP3 instructions keep the
// absolute-value bits and the clamp.
bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    // Decoded in place into the returned record, which starts as a copy of a blank one: one
    // block copy instead of setting every field of every operand.
    static const GcnInst blank{};
    GcnInst result = blank;
    // The helpers write through this pointer to a local record, so it is cleared again before the
    // return.
    m_instruction = &result;
    if (code.atEnd()) {
        RunsPastEnd(0);
    }
    const u32 token = *code.cur;
    const InstEncoding encoding = GetInstructionEncoding(token);
    ASSERT_MSG(encoding != InstEncoding::ILLEGAL, "illegal encoding: {:#x}", token);
    const u32 length = getEncodingLength(encoding);
    // Checked before the second word is read, so a 64-bit instruction cut off at the end of the
    // code is caught here.
    if (static_cast<std::size_t>(code.end - code.cur) < length / 4) {
        RunsPastEnd(token);
    }
    // Only the 32-bit encodings take extra words. The meta step must come first, because the three
    // steps after it find their word through the length and append to it.
    if (length == 4) {
        decodeInstruction32(encoding, token);
        updateInstructionMeta(encoding);
        decodeLiteralConstant(encoding, code);
        decodeSubDwordAddressing(encoding, code);
        decodeDataParallelPrimitive(code);
    } else {
        const u64 token64 = token | (u64{code.cur[1]} << 32);
        decodeInstruction64(encoding, token64);
        updateInstructionMeta(encoding);
    }
    // Runs last because it replaces types that the table has just filled in.
    repairOperandType();
    // The length counts extra words by now: 4 bytes plus a literal make 8, so the cursor moves two
    // words.
    code.cur += result.length / 4;
    m_instruction = nullptr;
    return result;
}

u32 GcnDecodeContext::getOpMapOffset(InstEncoding encoding) const {
    return kFlatBase[EncodingIndex(encoding)];
}

// Undoes the flat numbering to get the number within the encoding, which is what the format table
// is indexed by.
u32 GcnDecodeContext::mapEncodingOp(InstEncoding encoding, Opcode opcode) const {
    const u32 value = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        // The subtraction is unsigned, so values below 165 wrap to large numbers and this one test
        // covers exactly 165 to 412.
        if (value - 165 < 248) {
            return value - 165;
        }
        // VOP2 and VOP1 opcodes in VOP3 form occupy 256 to 315 and 384 to 469. These offsets must
        // stay the inverse of those in `decodeInstructionVOP3`: flat 414 maps to 257 and back.
        if (value >= 413 && value <= 472) {
            return value - 157;
        }
        if (value >= 473 && value <= 558) {
            return value - 89;
        }
        return value - 559;
    }
    return value - getOpMapOffset(encoding);
}

// In bytes and without extra words. The encodings given 8 here must be those that
// `decodeInstruction64` handles, and the ones given 4 those of `decodeInstruction32`.
u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) const {
    switch (encoding) {
    case InstEncoding::VOP3P:
    case InstEncoding::VOP3:
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
        return 8;
    case InstEncoding::ILLEGAL:
        return 0;
    default:
        return 4;
    }
}

// The SDWA step passes an eight-bit code here, which is below 256 and so is read as a scalar
// source.
OperandKind GcnDecodeContext::getOperandField(u32 code) const {
    return VectorSource(code).kind;
}

u32 GcnDecodeContext::getMimgModifier(Opcode opcode) const {
    // An opcode before the first entry wraps to a large index, so the single comparison rejects
    // both sides of the range.
    const u32 index = static_cast<u32>(opcode) - kMimgModifierFirst;
    return index < kMimgModifierCount ? MimgModifierTable()[index] : 0;
}

void GcnDecodeContext::updateInstructionMeta(InstEncoding encoding) {
    GcnInst& inst = *m_instruction;
    const u32 op = mapEncodingOp(encoding, inst.opcode);
    const InstFormat format = InstructionFormat(encoding, op);
    // An Undefined type is how a missing table entry shows itself, so a valid entry must define
    // both types, even for an instruction without a destination.
    if (format.src_type == OperandType::Undefined ||
        format.dst_type == OperandType::Undefined) [[unlikely]] {
        // An op beyond its table borrows another encoding's number: it has no name here.
        const std::string_view name =
            op < InstructionFormatCount(encoding) ? NameOf(inst.opcode) : std::string_view{};
        ASSERT_MSG(false, "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
                   name, static_cast<u32>(inst.opcode), static_cast<u32>(encoding));
    }
    inst.family = format.family;
    inst.category = format.category;
    inst.encoding = encoding;
    inst.src_count = format.src_count;
    inst.length = getEncodingLength(encoding);
    // The table decides how many sources count, while a type that the decoder already set wins,
    // such as the U32 offset of a scalar memory read.
    for (u32 i = 0; i < inst.src_count; ++i) {
        if (inst.src[i].type == OperandType::Undefined) {
            inst.src[i].type = format.src_type;
        }
    }
    // A counted second destination is a carry or lane mask held in a scalar pair, hence 64 bits.
    if (inst.dst_count == 2 && inst.dst[1].type == OperandType::Undefined) {
        inst.dst[1].type = OperandType::U64;
    }
    // With a count of 0 the first destination keeps whatever type it has, even if the decoder
    // filled the slot, as for image instructions.
    if ((inst.dst_count == 1 || inst.dst_count == 2) &&
        inst.dst[0].type == OperandType::Undefined) {
        inst.dst[0].type = format.dst_type;
    }
}

// The table holds one source type per instruction, which cannot describe a third operand of
// another width, such as a carry mask or a 64-bit addend.
void GcnDecodeContext::repairOperandType() {
    GcnInst& inst = *m_instruction;
    switch (inst.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst.src[2].type = OperandType::U64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst.src[2].type = OperandType::S64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst.src[0].type = OperandType::Any;
        break;
    default:
        break;
    }
}

u32 GcnDecodeContext::readExtraWord(const GcnCodeSlice& code) {
    // The length so far, in words, is the index of the next unread word. With length 4 this reads
    // `cur[1]` and needs two words left. Callers add 4 to the length afterwards.
    const std::size_t index = m_instruction->length / 4;
    if (static_cast<std::size_t>(code.end - code.cur) <= index) {
        RunsPastEnd(*code.cur);
    }
    return code.cur[index];
}

void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, u32 token) {
    switch (encoding) {
    case InstEncoding::SOP1:
        return decodeInstructionSOP1(token);
    case InstEncoding::SOPP:
        return decodeInstructionSOPP(token);
    case InstEncoding::SOPC:
        return decodeInstructionSOPC(token);
    case InstEncoding::SOPK:
        return decodeInstructionSOPK(token);
    case InstEncoding::SOP2:
        return decodeInstructionSOP2(token);
    case InstEncoding::VOP1:
        return decodeInstructionVOP1(token);
    case InstEncoding::VOPC:
        return decodeInstructionVOPC(token);
    case InstEncoding::VOP2:
        return decodeInstructionVOP2(token);
    case InstEncoding::SMRD:
        return decodeInstructionSMRD(token);
    case InstEncoding::VINTRP:
        return decodeInstructionVINTRP(token);
    default:
        UNREACHABLE();
    }
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, u64 token) {
    switch (encoding) {
    case InstEncoding::VOP3:
        return decodeInstructionVOP3(token);
    case InstEncoding::VOP3P:
        return decodeInstructionVOP3P(token);
    case InstEncoding::DS:
        return decodeInstructionDS(token);
    case InstEncoding::MUBUF:
        return decodeInstructionMUBUF(token);
    case InstEncoding::MTBUF:
        return decodeInstructionMTBUF(token);
    case InstEncoding::MIMG:
        return decodeInstructionMIMG(token);
    case InstEncoding::EXP:
        return decodeInstructionEXP(token);
    default:
        UNREACHABLE();
    }
}

void GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, const GcnCodeSlice& code) {
    GcnInst& inst = *m_instruction;
    if (HasAdditionalLiteral(encoding, inst.opcode)) {
        const InstFormat format = InstructionFormat(encoding, mapEncodingOp(encoding, inst.opcode));
        // `src_count` from the table does not include the literal, so it goes into the first free
        // slot and is counted afterwards.
        InstOperand& literal = inst.src[inst.src_count];
        literal.kind = OperandKind::Literal;
        literal.type = format.src_type;
        literal.code = readExtraWord(code);
        inst.length += 4;
        ++inst.src_count;
        return;
    }
    for (InstOperand& operand : inst.src) {
        if (operand.kind == OperandKind::Literal) {
            // The operand held only the marker code until now; the value from the next word takes
            // its place.
            operand.code = readExtraWord(code);
            inst.length += 4;
            return; // one literal word at most
        }
    }
}

void GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding,
                                                const GcnCodeSlice& code) {
    GcnInst& inst = *m_instruction;
    if (inst.src[0].kind != OperandKind::Sdwa) {
        return;
    }
    // The word is consumed before the encoding is checked, so the cursor steps over it even when
    // the instruction is reported as illegal.
    const u32 sdwa = readExtraWord(code);
    inst.src[0].code = sdwa;
    inst.length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        VELMORA_LOG("Render.Recompiler", spdlog::level::warn,
                    "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    InstOperand& src0 = inst.src[0];
    // The first word had only the SDWA marker in this field; the real register number is in the
    // low eight bits of the extra word, and bit 23 says whether it is scalar.
    src0.kind = Bit(sdwa, 23) ? ScalarSource(Bits(sdwa, 0, 8)).kind : OperandKind::Vgpr;
    src0.code = Bits(sdwa, 0, 8);
    src0.sdwa_sel = Bits(sdwa, 16, 3);
    src0.sext = Bit(sdwa, 19);
    src0.neg = Bit(sdwa, 20);
    src0.abs = Bit(sdwa, 21);
    InstOperand& src1 = inst.src[1];
    // Unlike the first source, this one keeps the number from the first word; only its kind may
    // change from vector to scalar.
    src1.kind = Bit(sdwa, 31) ? getOperandField(src1.code) : OperandKind::Vgpr;
    src1.sdwa_sel = Bits(sdwa, 24, 3);
    src1.sext = Bit(sdwa, 27);
    src1.neg = Bit(sdwa, 28);
    src1.abs = Bit(sdwa, 29);
    InstOperand& dst0 = inst.dst[0];
    // Comparisons use bits 8 to 15 for a scalar destination, where the other encodings have the
    // destination select, clamp and multiplier.
    if (encoding == InstEncoding::VOPC) {
        dst0.kind = Bit(sdwa, 15) ? OperandKind::Sgpr : OperandKind::VccLo;
        dst0.code = Bits(sdwa, 8, 7);
    } else {
        dst0.sdwa_sel = Bits(sdwa, 8, 3);
        dst0.sdwa_unused = Bits(sdwa, 11, 2);
        dst0.clamp = Bit(sdwa, 13);
        dst0.multiplier = kMultipliers[Bits(sdwa, 14, 2)];
    }
}

void GcnDecodeContext::decodeDataParallelPrimitive(const GcnCodeSlice& code) {
    GcnInst& inst = *m_instruction;
    if (inst.src[0].kind != OperandKind::Dpp) {
        return;
    }
    const Dpp dpp{readExtraWord(code)};
    inst.length += 4;
    InstOperand& src0 = inst.src[0];
    src0.kind = OperandKind::Vgpr;
    // As with SDWA, the true register number replaces the marker, and here it is always a VGPR.
    src0.code = Bits(dpp.raw, 0, 8);
    src0.abs |= Bit(dpp.raw, 21);
    src0.neg |= Bit(dpp.raw, 20);
    inst.src[1].abs |= Bit(dpp.raw, 23);
    inst.src[1].neg |= Bit(dpp.raw, 22);
    const DppOperation operation = dpp.GetOperation();
    // Every DPP instruction is reported here, but decoding goes on and the operation is kept on
    // the first source.
    VELMORA_LOG("Render.Recompiler", spdlog::level::err,
                "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, "
                "bank_mask {:#b}",
                operation.ctrl == DppCtrl::DppQuadPerm ? "DppQuadPerm" : "",
                static_cast<u16>(operation.ctrl), operation.value, operation.bound_ctrl,
                operation.row_mask, operation.bank_mask);
    src0.dpp = operation;
}

void GcnDecodeContext::decodeInstructionSOP2(u32 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(Bits(token, 23, 7));
    Set(inst.src[0], ScalarSource(Bits(token, 0, 8)));
    Set(inst.src[1], ScalarSource(Bits(token, 8, 8)));
    Set(inst.dst[0], ScalarDest(Bits(token, 16, 7)));
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOPK(u32 token) {
    GcnInst& inst = *m_instruction;
    // The SOPK base in the flat numbering; each decoder below adds its own in the same way.
    inst.opcode = static_cast<Opcode>(45 + Bits(token, 23, 5));
    Set(inst.dst[0], ScalarDest(Bits(token, 16, 7)));
    inst.dst_count = 1;
    // Kept as 16 raw bits. Readers that need a signed value extend it themselves, as the copy
    // shader parser does with its cast to s16.
    inst.control.sopk.simm = Bits(token, 0, 16);
}

void GcnDecodeContext::decodeInstructionSOP1(u32 token) {
    GcnInst& inst = *m_instruction;
    // For 0xBEEB03FF the op field is 3, giving opcode 70, with source code 255 and destination
    // code 107.
    inst.opcode = static_cast<Opcode>(67 + Bits(token, 8, 8));
    Set(inst.src[0], ScalarSource(Bits(token, 0, 8)));
    Set(inst.dst[0], ScalarDest(Bits(token, 16, 7)));
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOPC(u32 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(121 + Bits(token, 16, 7));
    Set(inst.src[0], ScalarSource(Bits(token, 0, 8)));
    Set(inst.src[1], ScalarSource(Bits(token, 8, 8)));
    // A scalar compare writes only the implicit SCC bit, so no destination is recorded.
    inst.dst_count = 0;
}

void GcnDecodeContext::decodeInstructionSOPP(u32 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(138 + Bits(token, 16, 7));
    inst.dst_count = 0;
    inst.control.sopp.simm = Bits(token, 0, 16);
}

void GcnDecodeContext::decodeInstructionVOPC(u32 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(165 + Bits(token, 17, 8));
    Set(inst.src[0], VectorSource(Bits(token, 0, 9)));
    Set(inst.src[1], Vgpr(Bits(token, 9, 8)));
    // The mask goes into the second slot, the same one that VOP3 comparisons use. The count stays
    // 0, so the type from `VccResult` is the one that remains.
    Set(inst.dst[1], VccResult());
    inst.dst_count = 0;
}

void GcnDecodeContext::decodeInstructionVOP1(u32 token) {
    GcnInst& inst = *m_instruction;
    const u32 op = Bits(token, 9, 8);
    inst.opcode = static_cast<Opcode>(473 + op);
    Set(inst.src[0], VectorSource(Bits(token, 0, 9)));
    Set(inst.dst[0], Vgpr(Bits(token, 17, 8)));
    inst.dst_count = 1;
    if (op == 2) { // V_READFIRSTLANE_B32 writes a scalar register
        Set(inst.dst[0], ScalarSource(Bits(token, 17, 8)));
        // Set after the operand, which resets the type, and before the meta step, which then
        // leaves it alone.
        inst.dst[0].type = OperandType::U32;
    }
}

void GcnDecodeContext::decodeInstructionVOP2(u32 token) {
    GcnInst& inst = *m_instruction;
    const u32 op = Bits(token, 25, 6);
    inst.opcode = static_cast<Opcode>(413 + op);
    Set(inst.src[0], VectorSource(Bits(token, 0, 9)));
    Set(inst.src[1], Vgpr(Bits(token, 9, 8)));
    Set(inst.dst[0], Vgpr(Bits(token, 17, 8)));
    inst.dst_count = 1;
    if (op == 1) { // V_READLANE_B32: scalar lane select, scalar result
        Set(inst.src[1], ScalarSource(Bits(token, 9, 8)));
        Set(inst.dst[0], ScalarSource(Bits(token, 17, 8)));
        inst.dst[0].type = OperandType::U32;
    } else if (op == 2) { // V_WRITELANE_B32: scalar lane select
        Set(inst.src[1], ScalarSource(Bits(token, 9, 8)));
    }
    const u32 opcode = static_cast<u32>(inst.opcode);
    // `dst_count` stays 1 although the second slot is filled, so code that walks only the counted
    // destinations does not see the carry.
    if (opcode >= 450 && opcode <= 455) { // carry out to VCC
        Set(inst.dst[1], VccResult());
    }
}

void GcnDecodeContext::decodeInstructionSMRD(u32 token) {
    GcnInst& inst = *m_instruction;
    const u32 op = Bits(token, 22, 5);
    inst.opcode = static_cast<Opcode>(1586 + op);
    // The field counts SGPR pairs and is stored unscaled: a code of 4 means the base starts at s8.
    Set(inst.src[0], Register(OperandKind::Sgpr, Bits(token, 9, 6)));
    // With bit 8 set the offset is an immediate, which stays in the control bits, and the second
    // source is left blank.
    if (!Bit(token, 8)) {
        Set(inst.src[1], ScalarSource(Bits(token, 0, 8)));
        inst.src[1].type = OperandType::U32;
    }
    Set(inst.dst[0], Register(OperandKind::Sgpr, Bits(token, 15, 7)));
    inst.dst_count = 1;
    u32 control = token;
    // For loads the number of dwords replaces the low five bits of the base register field, which
    // was already copied to the first source. Ops 2 and 10 both give 4, and the largest count, 16,
    // still fits.
    if (op <= 4 || (op >= 8 && op <= 12)) {
        const u32 count = op <= 4 ? 1u << op : 1u << (op - 8);
        control = (control & ~(0x1Fu << 9)) | (count << 9);
    }
    inst.control.raw = control;
}

void GcnDecodeContext::decodeInstructionVINTRP(u32 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(1583 + Bits(token, 16, 2));
    Set(inst.src[0], Vgpr(Bits(token, 0, 8)));
    Set(inst.dst[0], Vgpr(Bits(token, 18, 8)));
    inst.dst_count = 1;
    inst.control.raw = token;
}

void GcnDecodeContext::decodeInstructionVOP3(u64 token) {
    GcnInst& inst = *m_instruction;
    // Bit 16 of the word becomes the tenth bit of the op, so numbers from 512 upward depend on it.
    const u32 op = Bits(token, 17, 9) | (Bits(token, 16, 1) << 9);
    u32 opcode;
    // VOP3 forms of comparisons, VOP2 and VOP1 get the flat opcode of their short form: op 257
    // becomes 414, the same as VOP2 op 1. The remaining ops are numbered from 559.
    if (op < 248) {
        opcode = 165 + op;
    } else if (op >= 256 && op <= 315) {
        opcode = op + 157;
    } else if (op >= 384 && op <= 469) {
        opcode = op + 89;
    } else {
        opcode = 559 + op;
    }
    inst.opcode = static_cast<Opcode>(opcode);
    Set(inst.src[0], VectorSource(Bits(token, 32, 9)));
    Set(inst.src[1], VectorSource(Bits(token, 41, 9)));
    Set(inst.src[2], VectorSource(Bits(token, 50, 9)));
    Set(inst.dst[0], Vgpr(Bits(token, 0, 8)));
    inst.dst_count = 1;

    const bool vop3b = IsVop3BEncoding(inst.opcode);
    if (vop3b) {
        Set(inst.dst[1], ScalarDest(Bits(token, 8, 7)));
        inst.dst[1].type = OperandType::U64;
        // Every VOP3b form writes its scalar destination, the 64-bit multiply-adds included.
        inst.dst_count = 2;
    } else if (op < 248) { // comparisons write a lane mask to an SGPR pair
        // The same low eight bits were read as a VGPR for the first destination; for a comparison
        // this second slot is the meaningful one, and the count stays 1.
        Set(inst.dst[1], ScalarSource(Bits(token, 0, 8)));
        inst.dst[1].type = OperandType::U64;
    } else if (op == 257 || op == 386) { // V_READLANE_B32, V_READFIRSTLANE_B32
        Set(inst.dst[0], ScalarSource(Bits(token, 0, 8)));
        inst.dst[0].type = OperandType::U32;
    }

    // In the VOP3b forms these bits belong to the scalar destination, so reading them as modifiers
    // would invent absolute values and a clamp.
    if (!vop3b) {
        for (u32 i = 0; i < 3; ++i) {
            inst.src[i].abs = Bit(token, 8 + i);
        }
        inst.dst[0].clamp = Bit(token, 11);
    }
    for (u32 i = 0; i < 3; ++i) {
        inst.src[i].neg = Bit(token, 61 + i);
        inst.src[i].op_sel = Bit(token, 12 + i);
    }
    inst.dst[0].op_sel = Bit(token, 15);
    inst.dst[0].multiplier = kMultipliers[Bits(token, 59, 2)];
    inst.control.raw = token;
}

void GcnDecodeContext::decodeInstructionVOP3P(u64 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(2109 + Bits(token, 16, 7));
    Set(inst.src[0], VectorSource(Bits(token, 32, 9)));
    Set(inst.src[1], VectorSource(Bits(token, 41, 9)));
    Set(inst.src[2], VectorSource(Bits(token, 50, 9)));
    Set(inst.dst[0], Vgpr(Bits(token, 0, 8)));
    // Must be stored before the loop, because `get_op_sel_hi` takes its bits from the control
    // word.
    inst.control.raw = token;
    for (u32 i = 0; i < 3; ++i) {
        inst.src[i].neg = Bit(token, 61 + i);
        // Bits 8 to 10 negate the high halves here, where plain VOP3 has absolute values, and the
        // clamp moves to bit 15.
        inst.src[i].neg_hi = Bit(token, 8 + i);
        inst.src[i].op_sel = Bit(token, 11 + i);
        inst.src[i].op_sel_hi = inst.control.vop3p.get_op_sel_hi(static_cast<int>(i));
    }
    inst.dst[0].clamp = Bit(token, 15);
}

void GcnDecodeContext::decodeInstructionDS(u64 token) {
    GcnInst& inst = *m_instruction;
    const u32 op = Bits(token, 18, 8);
    inst.opcode = static_cast<Opcode>(1618 + op);
    Set(inst.src[0], Vgpr(Bits(token, 32, 8)));
    Set(inst.src[1], Vgpr(Bits(token, 40, 8)));
    Set(inst.src[2], Vgpr(Bits(token, 48, 8)));
    Set(inst.dst[0], Vgpr(Bits(token, 56, 8)));
    inst.dst_count = 1;

    // Looked up directly because the record has no types yet; the meta step runs after this
    // decoder.
    const OperandType type = InstructionFormat(InstEncoding::DS, op).src_type;
    const bool dual = op == 0x0E || op == 0x2E || op == 0x37 || op == 0x4E || op == 0x6E ||
                      op == 0x77;
    const bool stride64 = op == 0x0F || op == 0x2F || op == 0x38 || op == 0x4F || op == 0x6F ||
                          op == 0x78;
    const bool relative = op >= 0x80 && op <= 0xD3;
    u32 size = 0;
    // Byte and 16-bit ops are picked by number before the type is considered, since a 32-bit type
    // would give them size 4. Types other than the four below leave the size 0.
    if (op == 0x1E || op == 0x39 || op == 0x3A) {
        size = 1;
    } else if (op == 0x1F || op == 0x3B || op == 0x3C) {
        size = 2;
    } else if (type == OperandType::U32 || type == OperandType::S32) {
        size = 4;
    } else if (type == OperandType::U64 || type == OperandType::S64) {
        size = 8;
    }
    // Packs flags into the op field at bits 18 to 25, which is free once the opcode is taken: dual
    // in bit 0, signed in bit 1, relative in bit 2, stride64 in bit 3, size from bit 4. A dual op
    // of type U32 gives 0x41.
    const u64 fields = u64{dual} | u64{type == OperandType::S32} << 1 | u64{relative} << 2 |
                       u64{stride64} << 3 | u64{size} << 4;
    inst.control.raw = (token & ~(u64{0xFF} << 18)) | (fields << 18);
}

void GcnDecodeContext::decodeInstructionMUBUF(u64 token) {
    GcnInst& inst = *m_instruction;
    const u32 op = Bits(token, 18, 7);
    inst.opcode = static_cast<Opcode>(1874 + op);
    Set(inst.src[0], Vgpr(Bits(token, 32, 8)));
    Set(inst.src[1], Vgpr(Bits(token, 40, 8)));
    // The resource field counts groups of four SGPRs and is stored unscaled.
    Set(inst.src[2], Register(OperandKind::Sgpr, Bits(token, 48, 5)));
    Set(inst.src[3], ScalarSource(Bits(token, 56, 8)));
    // The data register is the second source for loads as well as stores, so loads record no
    // destination; the copy shader parser relies on this.
    inst.dst_count = 0;

    u32 count = 0;
    u32 size = 0;
    if (op <= 7) { // format loads and stores
        count = op % 4 + 1;
        size = 4 * count;
    } else if (op >= 8 && op <= 11) {
        count = 1;
        size = op <= 9 ? 1 : 2;
    } else if (op == 0x18) {
        count = 1;
        size = 1;
    } else if (op == 0x19 || op == 0x1A) {
        count = 1;
        size = 2;
    } else if ((op >= 0x0C && op <= 0x0F) || (op >= 0x1C && op <= 0x1F)) {
        // The four-dword op comes before the three-dword one, so the count cannot be computed from
        // the op: 0x0E gives 4 and 0x0F gives 3.
        constexpr u32 kDwords[] = {1, 2, 4, 3};
        count = kDwords[op & 3];
        size = 4 * count;
    } else if (op >= 0x30 && op <= 0x40) {
        count = 1;
        size = 4;
    } else if (op >= 0x50 && op <= 0x60) {
        count = 2;
        size = 8;
    }
    inst.control.raw = token;
    // Count and size replace the scalar offset in the top byte, already copied to the fourth
    // source. Four dwords give 4 | 16 << 3 = 0x84. For other ops the byte still holds the raw
    // scalar offset, so it must not be read as a count.
    if (count != 0) {
        inst.control.raw = (token & ~(u64{0xFF} << 56)) | (u64{count | size << 3} << 56);
    }
}

void GcnDecodeContext::decodeInstructionMTBUF(u64 token) {
    GcnInst& inst = *m_instruction;
    const u32 op = Bits(token, 16, 3);
    inst.opcode = static_cast<Opcode>(1988 + op);
    Set(inst.src[0], Vgpr(Bits(token, 32, 8)));
    Set(inst.src[1], Vgpr(Bits(token, 40, 8)));
    Set(inst.src[2], Register(OperandKind::Sgpr, Bits(token, 48, 5)));
    Set(inst.src[3], ScalarSource(Bits(token, 56, 8)));
    inst.dst_count = 0;
    // Loads are ops 0 to 3 and stores 4 to 7, each with one to four components: op 6 gives 3. Only
    // three bits are replaced, so the five above them still belong to the scalar offset.
    const u32 count = op <= 3 ? op + 1 : op - 3;
    inst.control.raw = (token & ~(u64{0x7} << 56)) | (u64{count} << 56);
}

void GcnDecodeContext::decodeInstructionMIMG(u64 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = static_cast<Opcode>(1996 + Bits(token, 18, 7));
    Set(inst.src[0], Vgpr(Bits(token, 32, 8)));
    Set(inst.src[2], Register(OperandKind::Sgpr, Bits(token, 48, 5)));
    Set(inst.src[3], Register(OperandKind::Sgpr, Bits(token, 53, 5)));
    Set(inst.dst[0], Vgpr(Bits(token, 40, 8)));
    // The data register sits in the first destination for reads and writes alike, but it is not
    // counted and gets no type from the table.
    inst.dst_count = 0;
    const u64 mod = getMimgModifier(inst.opcode);
    // The modifiers overwrite bits 26 to 57, which include the register fields, so the operands
    // must be taken from the token beforehand and never from the control word.
    inst.control.raw = (token & ~(u64{0xFFFFFFFF} << 26)) | (mod << 26);
}

void GcnDecodeContext::decodeInstructionEXP(u64 token) {
    GcnInst& inst = *m_instruction;
    inst.opcode = Opcode::EXP;
    // All four slots are filled whether or not their channel is enabled. Readers must check the
    // enable bits in the control word, as the copy shader parser does.
    for (u32 i = 0; i < 4; ++i) {
        Set(inst.src[i], Vgpr(Bits(token, 32 + 8 * i, 8)));
    }
    inst.dst_count = 0;
    inst.control.raw = token;
}

} // namespace Shader::Gcn
