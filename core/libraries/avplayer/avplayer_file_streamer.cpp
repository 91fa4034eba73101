/*
 * Connects libavformat's read and seek callbacks to the game's file callbacks. Init opens the
 * file, notes its size and creates the I/O context; from then on ReadPacket and Seek share one
 * position, kept between 0 and that size. The destructor releases the context first and closes the
 * file last.
 */
#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

namespace {
constexpr int kIoBufferSize = 4096;
}

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& files) : files(files) {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (io != nullptr) {
        // libavformat may have swapped the buffer for one of its own: free what the context holds.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    // A failed Init may leave the file open, and it is closed here.
    if (files.close_fn != nullptr && fd >= 0) {
        files.close_fn(files.user);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    // A string_view need not end in a null, which open_fn's C string does.
    const std::string terminated{path};
    fd = files.open_fn(files.user, terminated.c_str());
    if (fd < 0) {
        return false;
    }
    file_size = files.size_fn(files.user);
    auto* buffer = static_cast<u8*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) {
        return false;
    }
    // The context is read-only, with no write callback. It takes over the buffer on success, so
    // only the failure path frees it.
    io = avio_alloc_context(buffer, kIoBufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (io == nullptr) {
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    position = 0;
}

s32 AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, s32 size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    if (self->position >= self->file_size) {
        return AVERROR_EOF;
    }
    // At position 8192 of a 10000-byte file, a request for 4096 becomes 1808.
    const u32 count = static_cast<u32>(
        std::min<u64>(static_cast<u64>(std::max(size, 0)), self->file_size - self->position));
    const s32 result = self->files.read_at_fn(self->files.user, buffer, self->position, count);
    if (result < 0 || static_cast<u32>(result) > count) {
        return AVERROR(EIO);
    }
    // libavformat expects the end as AVERROR_EOF, not as zero bytes.
    if (result == 0 && count != 0) {
        return AVERROR_EOF;
    }
    self->position += static_cast<u32>(result);
    return result;
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, s32 whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    const s64 size = static_cast<s64>(std::min<u64>(self->file_size, INT64_MAX));
    // A size query must not move the position.
    if ((whence & AVSEEK_SIZE) != 0) {
        return size;
    }
    s64 base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<s64>(std::min<u64>(self->position, INT64_MAX));
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return -1;
    }
    s64 target = 0;
    // On overflow the offset's sign picks the nearer end of the file.
    if (__builtin_add_overflow(base, offset, &target)) {
        target = offset < 0 ? 0 : size;
    }
    target = std::clamp<s64>(target, 0, size);
    self->position = static_cast<u64>(target);
    return target;
}

} // namespace Libraries::AvPlayer
