/*
 * Keeps one padded packet buffer per record and reuses it while packets fit, so a returned pointer
 * lasts only until the next copy or free.
 */
#include "runtime/services/packet_copy.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

u8* packet_copy(PacketCopy& copy, const void* data, std::size_t size) {
    // The null test gives even a first packet of size 0 its padding.
    if (size > copy.capacity || copy.data == nullptr) {
        void* grown = av_realloc(copy.data, size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (grown == nullptr) {
            return nullptr;
        }
        copy.data = static_cast<u8*>(grown);
        copy.capacity = size;
    }
    std::memcpy(copy.data, data, size);
    std::memset(copy.data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return copy.data;
}

void packet_copy_free(PacketCopy& copy) {
    av_freep(&copy.data);
    copy.capacity = 0;
}
