#pragma once

#include <string>
#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

// The three packet walks; each reads its own subset of the opcodes.
enum class PM4Walker {
    Graphics,
    Compute,
    ConstantEngine,
};

// Indirect buffers below a submitted buffer or ring span; the hardware has two levels.
constexpr u32 MaxIndirectDepth = 2;

// Why `walker` cannot act on this type-3 packet (a body shorter than what it reads, or a field
// value the hardware leaves undefined); empty when it can. Opcodes the walker does not know are
// left to the walker.
std::string PacketFault(PM4Walker walker, const PM4Header* header);

// The one line a dropped packet leaves: its opcode, the ring that met it ("the graphics ring",
// "compute queue 3", ...), its dword offset in the buffer being walked, its address, and why.
void LogDroppedPacket(const PM4Header* header, std::string_view ring, s64 dword,
                      std::string_view reason);

} // namespace AmdGpu
