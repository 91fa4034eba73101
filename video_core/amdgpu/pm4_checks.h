#pragma once

#include <coroutine>
#include <string>
#include <string_view>

#include "video_core/amdgpu/packet_refusal.h"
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

// What a walk knows beyond the packet for its address checks.
struct PacketContext {
    u64 indirect_base = 0;   // the graphics ring's SET_BASE address
    u32 occlusion_pairs = 0; // the pairs an occlusion dump writes
};

// The first guest range this packet makes the command processor read or write that the game has
// not mapped, or writes where the game may not write, named with its address; empty when every
// range may be touched so. Checked once the packet has passed PacketFault.
std::string AddressFault(PM4Walker walker, const PM4Header* header, const PacketContext& context);

// Why `walker` does not serve this opcode at all, for the drop line.
std::string UnservedOpcode(PM4Walker walker, const PM4Header* header);

// The one line a dropped packet leaves: its opcode (or, for a header that is not type 3, its
// type), the ring that met it ("the graphics ring", "compute queue 3", ...), its dword offset in
// the buffer that holds its header, its guest address, and why.
void LogDroppedPacket(const PM4Header* header, std::string_view ring, u64 dword,
                      std::string_view reason);
// The same for a packet whose header lies at `address` in guest memory while `header` is a copy.
void LogDroppedPacket(const PM4Header* header, u64 address, std::string_view ring, u64 dword,
                      std::string_view reason);

// Suspends a walk inside a packet's refusal scope, which is open again once the walk resumes.
struct SuspendPacket {
    RefusalScope& scope;

    bool await_ready() const noexcept {
        return false;
    }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {
        scope.Reopen();
    }
};

} // namespace AmdGpu
