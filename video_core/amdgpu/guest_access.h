#pragma once

#include <atomic>
#include <cstring>

#include "common/types.h"

namespace AmdGpu {

// Guest words that other agents change while the command processor polls them. An aligned word
// is read and written as one access; an unaligned one is copied.
// Whether the game has [address, address + bytes) mapped, asked before the command processor
// touches an address a packet gives: the guest memory table, the library's own ranges the game
// may be handed (buffer labels, embedded shaders), and any other host mapping the guest shares.
// Zero bytes are always mapped.
bool GuestMemoryMapped(u64 address, u64 bytes);
// Whether [address, address + bytes) can be read and lies outside the guest memory table, so that
// the game cannot unmap it: the library's own copies and sequences, the game's image.
bool HostMemoryReadable(u64 address, u64 bytes);
// Whether the command processor may write [address, address + bytes), asked of every range a
// packet writes once it is known to be mapped: the game's own protection of its mappings (the GPU
// write right), the read-only pages of its image, the library's read-only ranges, and the host's
// protection of any other memory. Zero bytes are always writable.
bool GuestMemoryWritable(u64 address, u64 bytes);

// Stores `bytes` from `source` at `address`, an aligned word of 4 or 8 bytes as one access; false
// when the game unmapped the destination since it was checked, and nothing was stored.
bool GuestStore(u64 address, const void* source, u64 bytes);
// Reads `bytes` at `address` into `out` as GuestStore writes; false when the game unmapped the
// source since it was checked.
bool GuestLoad(u64 address, void* out, u64 bytes);

template <typename T>
T GuestRead(u64 address) {
    T* const word = reinterpret_cast<T*>(address);
    if (address % alignof(T) == 0) {
        return std::atomic_ref<T>{*word}.load(std::memory_order_acquire);
    }
    T value;
    std::memcpy(&value, word, sizeof(T));
    return value;
}

template <typename T>
void GuestWrite(u64 address, T value) {
    T* const word = reinterpret_cast<T*>(address);
    if (address % alignof(T) == 0) {
        std::atomic_ref<T>{*word}.store(value, std::memory_order_release);
        return;
    }
    std::memcpy(word, &value, sizeof(T));
}

} // namespace AmdGpu
