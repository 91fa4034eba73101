#pragma once

#include "common/types.h"

// The libraries' door to the game's memory: may the CPU touch it? Asked of everything an entry
// point's host code reads or writes for the game, with the CPU's rights of the game's mappings.
// What the command processor itself writes asks the GPU's rights, through its own door
// (video_core/amdgpu/guest_access.h).
namespace Libraries {

// Whether the CPU may read every byte of [address, address + bytes): the game's mappings with a
// right, its image and stacks, and the library's own ranges the game is handed (buffer labels,
// embedded shaders). Zero bytes always may.
bool GuestCpuReadable(u64 address, u64 bytes);
// Whether the CPU may write every byte of it: the CPU write right of the game's mappings, the
// writable pages of its image, and the host's protection of memory the runtime does not hold;
// never the library's read-only ranges. Zero bytes always may.
bool GuestCpuWritable(u64 address, u64 bytes);

// The access after the check: another game thread may unmap or protect the memory in between,
// and then these answer false instead of ending the process (an aligned word of 4 or 8 bytes
// goes as one access).
bool GuestCpuStore(u64 address, const void* source, u64 bytes);
bool GuestCpuLoad(u64 address, void* out, u64 bytes);

// One T at a time.
template <typename T>
bool GuestCpuStoreValue(T* at, const T& value) {
    return GuestCpuStore(reinterpret_cast<u64>(at), &value, sizeof(T));
}

} // namespace Libraries
