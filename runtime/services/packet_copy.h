#pragma once

// libavcodec may read AV_INPUT_BUFFER_PADDING_SIZE bytes past a packet, and the game's packets
// may end where its mapping ends: decoders send a copy that their record owns.

#include <cstddef>

#include "common/types.h"

struct PacketCopy {
    u8* data;
    std::size_t capacity; // bytes before the padding
};

// Copies size bytes into the buffer, grown as needed, with zeroed padding after them; the copy,
// or null when the buffer cannot grow (the old copy stays).
u8* packet_copy(PacketCopy& copy, const void* data, std::size_t size);
void packet_copy_free(PacketCopy& copy);
