#pragma once

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// One row of an encoding's format table; a row of zeros marks an op with no format.
struct InstFormat {
    InstFamily family;
    InstCategory category;
    u32 src_count;
    u32 dst_count;
    OperandType src_type;
    OperandType dst_type;
};

// The row of the encoding's table for its own op number; an op beyond the table has no
// format (a row of zeros).
InstFormat InstructionFormat(InstEncoding encoding, u32 op);

// Rows in the encoding's format table.
u32 InstructionFormatCount(InstEncoding encoding);

} // namespace Shader::Gcn
