/*
 * Looks up the static properties of an instruction, such as its family, category and operand
 * counts, from its encoding and op number. Both public functions go through Table, which picks the
 * encoding's array from the included tables; the op number is the row index, so row order in those
 * tables matters.
 */
#include "shader_recompiler/frontend/format.h"

#include <span>

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

#include "shader_recompiler/frontend/format_tables.inc"

// The span views an array at namespace scope, so it stays valid after the return.
std::span<const InstFormat> Table(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return InstructionFormatSOP2;
    case InstEncoding::SOPK:
        return InstructionFormatSOPK;
    case InstEncoding::SOP1:
        return InstructionFormatSOP1;
    case InstEncoding::SOPC:
        return InstructionFormatSOPC;
    case InstEncoding::SOPP:
        return InstructionFormatSOPP;
    case InstEncoding::VOPC:
        return InstructionFormatVOPC;
    case InstEncoding::VOP2:
        return InstructionFormatVOP2;
    case InstEncoding::VOP1:
        return InstructionFormatVOP1;
    case InstEncoding::VOP3:
        return InstructionFormatVOP3;
    case InstEncoding::VINTRP:
        return InstructionFormatVINTRP;
    case InstEncoding::SMRD:
        return InstructionFormatSMRD;
    case InstEncoding::DS:
        return InstructionFormatDS;
    case InstEncoding::MUBUF:
        return InstructionFormatMUBUF;
    case InstEncoding::MTBUF:
        return InstructionFormatMTBUF;
    case InstEncoding::MIMG:
        return InstructionFormatMIMG;
    case InstEncoding::EXP:
        return InstructionFormatEXP;
    case InstEncoding::VOP3P:
        return InstructionFormatVOP3P;
    default:
        // Reached by ILLEGAL too, so callers must settle the encoding first.
        UNREACHABLE();
    }
}

} // namespace

InstFormat InstructionFormat(InstEncoding encoding, u32 op) {
    const std::span<const InstFormat> table = Table(encoding);
    // With a table of 10 rows, op 9 gets the last row and op 10 a zeroed one, whose category reads
    // as Undefined.
    return op < table.size() ? table[op] : InstFormat{};
}

u32 InstructionFormatCount(InstEncoding encoding) {
    return static_cast<u32>(Table(encoding).size());
}

} // namespace Shader::Gcn
