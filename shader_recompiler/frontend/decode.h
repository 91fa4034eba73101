/*
 * Turns shader machine code into GcnInst values, one per call, from a cursor the caller owns. The
 * caller builds a GcnCodeSlice over the words and passes the same slice to decodeInstruction
 * repeatedly; the cursor is the only position kept, so its movement is what carries the caller to
 * the next instruction. Inside the context, the private steps share the instruction through
 * m_instruction instead of passing it along.
 */
#pragma once

#include <span>

#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// Cursor over a program's words; decoding advances `cur` until it equals `end`.
struct GcnCodeSlice {
    const u32* cur;
    // One past the last readable word. The slice owns nothing, so the words must outlive it.
    const u32* end;

    GcnCodeSlice(const u32* begin, const u32* end_) : cur{begin}, end{end_} {}
    // An empty span gives cur equal to end, so atEnd() holds from the start.
    explicit GcnCodeSlice(std::span<const u32> code)
        : cur{code.data()}, end{code.data() + code.size()} {}

    bool atEnd() const {
        return cur >= end;
    }
};

InstEncoding GetInstructionEncoding(u32 token);
// Takes no operands, so it cannot see a literal requested through source code 255
// (OperandKind::Literal).
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);
bool IsVop3BEncoding(Opcode opcode);

// Decodes one instruction at a time; keeps no state between instructions.
class GcnDecodeContext {
public:
    GcnInst decodeInstruction(GcnCodeSlice& code);

private:
    u32 getOpMapOffset(InstEncoding encoding) const;
    u32 mapEncodingOp(InstEncoding encoding, Opcode opcode) const;
    u32 getEncodingLength(InstEncoding encoding) const;
    OperandKind getOperandField(u32 code) const;
    u32 getMimgModifier(Opcode opcode) const;

    void updateInstructionMeta(InstEncoding encoding);
    void repairOperandType();

    // Reads the word after the instruction's body, refusing to run past the code.
    u32 readExtraWord(const GcnCodeSlice& code);

    void decodeInstruction32(InstEncoding encoding, u32 token);
    void decodeInstruction64(InstEncoding encoding, u64 token);
    // The extra-word steps get the slice as const: they can read at the cursor but not move it.
    void decodeLiteralConstant(InstEncoding encoding, const GcnCodeSlice& code);
    void decodeSubDwordAddressing(InstEncoding encoding, const GcnCodeSlice& code);
    void decodeDataParallelPrimitive(const GcnCodeSlice& code);

    void decodeInstructionSOP2(u32 token);
    void decodeInstructionSOPK(u32 token);
    void decodeInstructionSOP1(u32 token);
    void decodeInstructionSOPC(u32 token);
    void decodeInstructionSOPP(u32 token);
    void decodeInstructionVOPC(u32 token);
    void decodeInstructionVOP1(u32 token);
    void decodeInstructionVOP2(u32 token);
    void decodeInstructionSMRD(u32 token);
    void decodeInstructionVINTRP(u32 token);
    void decodeInstructionVOP3(u64 token);
    void decodeInstructionVOP3P(u64 token);
    void decodeInstructionDS(u64 token);
    void decodeInstructionMUBUF(u64 token);
    void decodeInstructionMTBUF(u64 token);
    void decodeInstructionMIMG(u64 token);
    void decodeInstructionEXP(u64 token);

    // The instruction being decoded.
    GcnInst* m_instruction{};
};

} // namespace Shader::Gcn
