/*
 * Decodes H.264 access units with FFmpeg and writes each picture as NV12 into the caller's frame
 * buffer. A caller asks for memory sizes, creates a decoder, then decodes units and flushes to
 * draw out the pictures still held back. Decode and flush share their checks and end in the same
 * receive step, which hands over at most one picture per call. A handle carries a bare pointer,
 * which is looked up in the set of live decoders before it is used.
 */
#include "runtime/services/videodec.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/low_heap.h"
#include "runtime/services/packet_copy.h"

namespace videodec {
namespace {

struct Decoder {
    AVCodecContext* context;
    AVPacket* packet;
    AVFrame* frame;
    // Holds the NV12 copy of pictures that come in another format; its buffer is reused while the
    // size stays the same.
    AVFrame* converted;
    SwsContext* scaler;
    PacketCopy copy;
};

// `live_lock` guards `live`: the decoder records created and not yet deleted. A handle whose
// pointer is not among them has no decoder.
std::mutex live_lock;
std::unordered_set<const void*> live;

// Rounds up to a multiple of `to`, which need not be a power of two: align(1080, 16) is 1088.
constexpr u64 align(u64 value, u64 to) {
    return (value + to - 1) / to * to;
}

s32 code(Error e) {
    return static_cast<s32>(e);
}

// Also takes a half-built decoder: the record starts zeroed, and FFmpeg's free functions accept
// null. The record goes last, since the others are reached through it.
void free_decoder(Decoder* d) {
    av_frame_free(&d->converted);
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->context);
    sws_freeContext(d->scaler);
    packet_copy_free(d->copy);
    velmoraport_low_free(d);
}

// Compares the pointer without following it, so a stale handle gives null instead of a read of
// freed memory.
Decoder* decoder_of(const Handle* handle) {
    std::lock_guard guard{live_lock};
    return live.contains(handle->decoder) ? static_cast<Decoder*>(handle->decoder) : nullptr;
}

// The checks that decode and flush share; 0 and the decoder, or the error.
s32 check(const Handle* handle, FrameBuffer* frame_buffer, PictureInfo* picture, Decoder*& d) {
    if (!guest_reads(handle) || !guest_reads(frame_buffer) || !guest_writes(picture)) {
        return code(kErrNull);
    }
    if (handle->size != sizeof(Handle) || frame_buffer->size != sizeof(FrameBuffer) ||
        picture->size != sizeof(PictureInfo)) {
        return code(kErrRecordSize);
    }
    d = decoder_of(handle);
    if (d == nullptr) {
        return code(kErrNoDecoder);
    }
    if (frame_buffer->buffer == nullptr) {
        return code(kErrBufferPointer);
    }
    // Cleared only after the checks pass, so an error above leaves the picture record as it was.
    // From here on, valid = 0 means that no picture was delivered.
    picture->valid = 0;
    return 0;
}

s32 receive(Decoder* d, FrameBuffer* frame_buffer, PictureInfo* picture) {
    AVFrame* frame = d->frame;
    const int received = avcodec_receive_frame(d->context, frame);
    // No picture yet, or none left after a flush, is a success with `valid` still 0.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
        return 0;
    }
    if (received < 0) {
        return code(kErrDecoder);
    }
    const int width = frame->width;
    const int height = frame->height;
    const AVFrame* nv12 = frame;
    if (frame->format != AV_PIX_FMT_NV12) {
        d->scaler = sws_getCachedContext(d->scaler, width, height,
                                         static_cast<AVPixelFormat>(frame->format), width, height,
                                         AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr,
                                         nullptr);
        AVFrame* out = d->converted;
        // A new buffer is needed only for the first converted picture and after a change of size.
        if (out->width != width || out->height != height || out->format != AV_PIX_FMT_NV12) {
            av_frame_unref(out);
            out->format = AV_PIX_FMT_NV12;
            out->width = width;
            out->height = height;
            if (av_frame_get_buffer(out, 0) < 0) {
                av_frame_unref(out);
                av_frame_unref(frame);
                return code(kErrDecoder);
            }
        }
        if (d->scaler == nullptr || width <= 0 || height <= 0 ||
            sws_scale(d->scaler, frame->data, frame->linesize, 0, height, out->data,
                      out->linesize) < 0) {
            av_frame_unref(frame);
            return code(kErrDecoder);
        }
        nv12 = out;
    }
    // A 1920x1080 picture gets pitch 1920 and 1088 rows, so luma and half-height chroma need 1920
    // * 1088 * 3 / 2 = 3133440 bytes.
    const u64 pitch = align(static_cast<u64>(width), 64);
    const u64 rows = align(static_cast<u64>(height), 16);
    if (pitch * rows * 3 / 2 > frame_buffer->buffer_size) {
        av_frame_unref(frame);
        return code(kErrBufferSize);
    }
    u8* dst = frame_buffer->buffer;
    if (!guest_writable(dst, pitch * rows * 3 / 2)) {
        av_frame_unref(frame);
        return code(kErrBufferPointer);
    }
    for (u64 r = 0; r < rows; ++r) {
        // Rows below the picture repeat its last line: at height 1080, rows 1080 to 1087 copy row
        // 1079. The bytes between the width and the pitch are left untouched.
        const u64 source = std::min<u64>(r, static_cast<u64>(height) - 1);
        std::memcpy(dst + r * pitch, nv12->data[0] + source * nv12->linesize[0],
                    static_cast<std::size_t>(width));
    }
    // Chroma follows the padded luma rows, not the visible ones. U and V are interleaved, so a row
    // of half the samples is still `width` bytes long.
    u8* chroma = dst + rows * pitch;
    // At height 1080 this is 539, and rows 540 to 543 repeat it. The max keeps a height of 1 from
    // wrapping below zero.
    const u64 chroma_last = std::max<u64>(static_cast<u64>(height) / 2, 1) - 1;
    for (u64 r = 0; r < rows / 2; ++r) {
        const u64 source = std::min(r, chroma_last);
        std::memcpy(chroma + r * pitch, nv12->data[1] + source * nv12->linesize[1],
                    static_cast<std::size_t>(width));
    }

    picture->valid = 1;
    picture->codec_type = 0;
    picture->frame_width = static_cast<u32>(align(static_cast<u64>(width), 16));
    picture->frame_pitch = static_cast<u32>(pitch);
    picture->frame_height = static_cast<u32>(rows);
    picture->error = 0;
    picture->presentation_time = static_cast<u64>(frame->pts);
    picture->attached_value = static_cast<u64>(frame->reordered_opaque);
    std::memset(picture->extra, 0, sizeof(picture->extra));
    picture->extra[14] = static_cast<u8>(frame->color_primaries);
    // The padding to crop: width 1366 has pitch 1408 and so 42 columns on the right, height 1080
    // has 8 rows at the bottom.
    const u32 right = static_cast<u32>(pitch - static_cast<u64>(width));
    const u32 bottom = static_cast<u32>(rows - static_cast<u64>(height));
    std::memcpy(picture->extra + 24, &right, 4);
    std::memcpy(picture->extra + 32, &bottom, 4);
    av_frame_unref(frame);
    velmoraportgpu_movie_picture();
    return 0;
}

} // namespace

s32 query_resource_info(const Config* config, ResourceInfo* info) {
    if (!guest_reads(config) || !guest_writes(info)) {
        return code(kErrNull);
    }
    if (config->size != sizeof(Config) || info->size != sizeof(ResourceInfo)) {
        return code(kErrRecordSize);
    }
    u64 width = static_cast<u64>(config->max_width);
    u64 height = static_cast<u64>(config->max_height);
    // One missing dimension replaces both, so a given width is not paired with a default height.
    if (config->max_width <= 0 || config->max_height <= 0) {
        const bool large = config->max_level >= 150;
        width = large ? 3840 : 1920;
        height = large ? 2160 : 1080;
    }
    // For 1920x1080 this is 1088 * 2048 = 2228224, and with chroma and the extra 16384 a frame
    // takes 3358720 bytes.
    const u64 frame = align(height, 16) * align(width, 256);
    const u64 per_frame = frame * 3 / 2 + 16384;
    // Two frames more than the references asked for, so 4 references give 6; without a number, 10.
    const u64 frames = config->max_reference_frames > 0
                           ? static_cast<u64>(config->max_reference_frames) + 2
                           : 10;
    info->cpu_memory_size = 0x1000000;
    info->cpu_memory = nullptr;
    info->cpu_gpu_memory_size = frames * per_frame + 0x800000;
    info->cpu_gpu_memory = nullptr;
    info->max_frame_buffer_size = per_frame;
    info->frame_buffer_alignment = 256;
    return 0;
}

s32 create_decoder(const Config* config, const ResourceInfo* info, Handle* handle) {
    if (!guest_reads(config) || !guest_reads(info) || !guest_writes(handle)) {
        return code(kErrNull);
    }
    // Of `info` only the size field is checked; the decoder takes its memory from FFmpeg and the
    // low heap, not from the caller's blocks.
    if (config->size != sizeof(Config) || info->size != sizeof(ResourceInfo)) {
        return code(kErrRecordSize);
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return code(kErrDecoder);
    }
    auto* d = static_cast<Decoder*>(velmoraport_low_calloc(1, sizeof(Decoder)));
    if (d == nullptr) {
        return code(kErrDecoder);
    }
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->converted = av_frame_alloc();
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr ||
        d->converted == nullptr || avcodec_open2(d->context, codec, nullptr) < 0) {
        free_decoder(d);
        return code(kErrDecoder);
    }
    {
        // Entered only once fully built, so a lookup cannot find a decoder that failed to open.
        // The handle is written after that, on success alone.
        std::lock_guard guard{live_lock};
        live.insert(d);
    }
    handle->size = sizeof(Handle);
    handle->decoder = d;
    handle->created = 1;
    return 0;
}

s32 decode(const Handle* handle, const AccessUnit* unit, FrameBuffer* frame_buffer,
           PictureInfo* picture) {
    if (!guest_reads(unit)) {
        return code(kErrNull);
    }
    Decoder* d = nullptr;
    if (const s32 error = check(handle, frame_buffer, picture, d); error != 0) {
        return error;
    }
    if (unit->data == nullptr) {
        return code(kErrUnitData);
    }
    // The upper bound is the largest value that the packet's int size can hold.
    if (unit->data_size < 1 || unit->data_size > 0x7FFFFFFF) {
        return code(kErrUnitSize);
    }
    if (!guest_readable(unit->data, unit->data_size)) {
        return code(kErrUnitData);
    }
    u8* copy = packet_copy(d->copy, unit->data, unit->data_size);
    if (copy == nullptr) {
        return code(kErrDecoder);
    }
    AVPacket* packet = d->packet;
    packet->data = copy;
    packet->size = static_cast<int>(unit->data_size);
    packet->pts = static_cast<s64>(unit->presentation_time);
    packet->dts = static_cast<s64>(unit->decode_time);
    // FFmpeg 5.1 carries a value from packet to frame only through reordered_opaque.
    d->context->reordered_opaque = static_cast<s64>(unit->attached_value);
    int sent = avcodec_send_packet(d->context, packet);
    // After a flush the codec is draining and refuses input with AVERROR_EOF. Flushing its buffers
    // ends that state, and the same packet is sent again.
    if (sent == AVERROR_EOF) {
        avcodec_flush_buffers(d->context);
        sent = avcodec_send_packet(d->context, packet);
    }
    // The packet only borrowed the bytes, which belong to d->copy, so the pointer is dropped
    // before any return.
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        return code(kErrDecoder);
    }
    return receive(d, frame_buffer, picture);
}

s32 flush(const Handle* handle, FrameBuffer* frame_buffer, PictureInfo* picture) {
    Decoder* d = nullptr;
    if (const s32 error = check(handle, frame_buffer, picture, d); error != 0) {
        return error;
    }
    // A null packet starts draining. Later flushes get AVERROR_EOF here, which is accepted so that
    // repeated calls can fetch the remaining pictures one by one.
    const int sent = avcodec_send_packet(d->context, nullptr);
    if (sent < 0 && sent != AVERROR_EOF) {
        return code(kErrDecoder);
    }
    return receive(d, frame_buffer, picture);
}

s32 reset(const Handle* handle) {
    if (!guest_reads(handle)) {
        return code(kErrNull);
    }
    Decoder* d = decoder_of(handle);
    if (d == nullptr) {
        return code(kErrNoDecoder);
    }
    // Drops the pictures held back but keeps the codec open, so decoding can go on with the same
    // handle.
    avcodec_flush_buffers(d->context);
    return 0;
}

s32 delete_decoder(Handle* handle) {
    if (!guest_writes(handle)) {
        return code(kErrNull);
    }
    Decoder* d = nullptr;
    {
        std::lock_guard guard{live_lock};
        // Erasing under the lock decides who frees: of two deletes of the same decoder, also
        // through copied handles, only one finds it in the set.
        if (!live.erase(handle->decoder)) {
            return code(kErrNoDecoder);
        }
        d = static_cast<Decoder*>(handle->decoder);
    }
    free_decoder(d);
    handle->decoder = nullptr;
    return 0;
}

} // namespace videodec

namespace {

const ExportEntry videodec_exports[] = {
    {"sceVideodecQueryResourceInfo", export_fn(videodec::query_resource_info)},
    {"sceVideodecCreateDecoder", export_fn(videodec::create_decoder)},
    {"sceVideodecDecode", export_fn(videodec::decode)},
    {"sceVideodecFlush", export_fn(videodec::flush)},
    {"sceVideodecReset", export_fn(videodec::reset)},
    {"sceVideodecDeleteDecoder", export_fn(videodec::delete_decoder)},
};

} // namespace

void* runtime_videodec_resolve(const char* import) {
    return runtime_lookup(videodec_exports, std::size(videodec_exports), import);
}
