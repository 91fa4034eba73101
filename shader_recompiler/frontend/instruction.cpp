/*
 * Interprets fields of decoded instructions: it unpacks the data-parallel control word, computes
 * branch targets and classifies opcodes for control flow. The functions are pure queries on a
 * decoded value, and the broader tests build on the narrower ones, so a change to a branch test
 * also changes IsTerminateInstruction.
 */
#include "shader_recompiler/frontend/instruction.h"

#include "common/assert.h"

namespace Shader::Gcn {

DppOperation Dpp::GetOperation() const {
    // Nine bits, 8 to 16, hold both the kind of operation and its argument.
    const u32 ctrl = (raw >> 8) & 0x1FF;
    DppOperation operation;
    if (ctrl <= 0xFF) {
        operation.ctrl = DppCtrl::DppQuadPerm;
        // Four 2-bit lane selectors, lowest lane first: 0xE4 leaves the lanes in place.
        operation.value = static_cast<u16>(ctrl);
    } else if (ctrl >= 0x101 && ctrl <= 0x10F) {
        operation.ctrl = DppCtrl::DppRowShl;
        // 0x103 is a shift by 3. An amount of zero (0x100, 0x110 or 0x120) fits no range and ends
        // in the malformed case.
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x111 && ctrl <= 0x11F) {
        operation.ctrl = DppCtrl::DppRowShr;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x121 && ctrl <= 0x12F) {
        operation.ctrl = DppCtrl::DppRowRor;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl == 0x140) {
        // The mirrors take no argument, so value stays 0.
        operation.ctrl = DppCtrl::DppRowMirror;
    } else if (ctrl == 0x141) {
        operation.ctrl = DppCtrl::DppRowHalfMirror;
    } else {
        UNREACHABLE_MSG("malformed dpp_ctrl");
    }
    operation.bound_ctrl = ((raw >> 19) & 1) != 0;
    operation.row_mask = static_cast<u8>((raw >> 28) & 0xF);
    operation.bank_mask = static_cast<u8>((raw >> 24) & 0xF);
    return operation;
}

bool InstControlVOP3P::get_op_sel_hi(int index) const {
    switch (index) {
    case 0:
        // The three bits are split in the encoding: sources 0 and 1 share one field, source 2 has
        // its own.
        return (op_sel_hi_01 & 1) != 0;
    case 1:
        return (op_sel_hi_01 & 2) != 0;
    case 2:
        return op_sel_hi_2 != 0;
    default:
        UNREACHABLE_MSG("get_op_sel_hi: {}", index);
    }
}

u32 GcnInst::BranchTarget(u32 pc) const {
    // The offset is a signed word count from the following instruction. The cast to s16 makes
    // backward jumps work: pc 0x20 with simm 0xFFFE (-2) gives 0x20 + 4 - 8 = 0x1C.
    const s16 simm = static_cast<s16>(control.sopp.simm);
    return pc + 4 + static_cast<u32>(static_cast<s32>(simm) * 4);
}

// Tells whether straight-line execution may stop after this instruction, whether by a jump, a
// fork, a join or the program's end.
bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || opcode == Opcode::S_ENDPGM ||
           opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsUnconditionalBranch() const {
    // S_SETPC_B64 takes its target from a register pair, so BranchTarget does not apply to it.
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_I_FORK || opcode == Opcode::S_CBRANCH_G_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        // The debug branches stop here instead of reading as ordinary instructions, also when
        // asked through IsTerminateInstruction.
        UNIMPLEMENTED();
    default:
        return false;
    }
}

bool GcnInst::IsCmpx() const {
    const u32 value = static_cast<u32>(opcode);
    const auto in = [value](u32 first, u32 last) { return value >= first && value <= last; };
    // Inclusive ranges of Opcode's numeric values: 196 matches, 197 does not. Renumbering the enum
    // means updating them.
    return in(181, 196) || in(213, 228) || in(245, 260) || in(277, 292) || in(309, 317) ||
           in(341, 349) || in(373, 380) || in(405, 412);
}

std::string_view NameOf(InstCategory category) {
    switch (category) {
    case InstCategory::Undefined:
        return "Undefined";
    case InstCategory::ScalarALU:
        return "ScalarALU";
    case InstCategory::ScalarMemory:
        return "ScalarMemory";
    case InstCategory::VectorALU:
        return "VectorALU";
    case InstCategory::VectorMemory:
        return "VectorMemory";
    case InstCategory::FlowControl:
        return "FlowControl";
    case InstCategory::DataShare:
        return "DataShare";
    case InstCategory::VectorInterpolation:
        return "VectorInterpolation";
    case InstCategory::Export:
        return "Export";
    case InstCategory::DebugProfile:
        return "DebugProfile";
    }
    // Reached by a value outside the enum.
    return "";
}

} // namespace Shader::Gcn
