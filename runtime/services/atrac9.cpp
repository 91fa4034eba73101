/*
 * Adapts libavcodec's packet decoder, which takes a whole superframe at a time, to a call that
 * returns one frame. A handle starts zeroed, Atrac9InitDecoder opens a decoder in it, and
 * Atrac9Decode then decodes a superframe into the handle's PCM store and copies out one frame per
 * call until the store is used up. The frame index and the expected input address decide whether a
 * call goes on with the stored superframe or decodes a new one. Nothing here locks, so calls on
 * one handle must not overlap.
 */
#include "runtime/services/atrac9.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "runtime/services/packet_copy.h"

namespace {

// Log2 of the samples per channel in a frame, by rate index: index 3 gives 1 << 7 = 128. The index
// is four bits wide, so sixteen entries cover it without a range check.
constexpr int kFrameSamplesLog2[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
// Init refuses odd superframe indices, which leaves 0 and 2, that is 1 or 4 frames.
constexpr int kMaxFrames = 4;

// Comes from calloc and goes back through free, so no constructor or destructor runs and each
// member has to be usable as zero bytes. A null context means that no decoder is open.
struct Handle {
    AVCodecContext* context;
    AVPacket* packet;
    AVFrame* frame;
    PacketCopy copy;
    Atrac9CodecInfo info;
    s32 frame_bytes;
    s32 frame_index;        // next frame of the decoded superframe
    const u8* next_input;   // where that frame begins
    s16 pcm[atrac9::kMaxSamples * kMaxFrames]; // the decoded superframe, interleaved
};

// Works on a fresh, half-built or already closed handle, because the libav free calls accept null
// and reset the pointers. The packet copy stays allocated; with the frame index at 0 it is not
// compared with new input.
void close_decoder(Handle* h) {
    av_frame_free(&h->frame);
    av_packet_free(&h->packet);
    avcodec_free_context(&h->context);
    h->frame_index = 0;
    h->next_input = nullptr;
}

// Full scale is 32768, so 1.0 would overflow and is clamped to 32767, while -1.0 gives exactly
// -32768.
s16 to_s16(float x) {
    const long v = std::lrintf(x * 32768.0f);
    return static_cast<s16>(std::clamp(v, -32768L, 32767L));
}

// The caller has checked that input holds superframe_size bytes. Returns 0 or a negative libav
// error.
s32 decode_superframe(Handle* h, const u8* input) {
    const s32 size = h->info.superframe_size;
    // The copy outlives this call: continues_superframe later compares new input with it.
    u8* copy = packet_copy(h->copy, input, static_cast<std::size_t>(size));
    if (copy == nullptr) {
        return AVERROR(ENOMEM);
    }
    h->packet->data = copy;
    h->packet->size = size;
    int result = avcodec_send_packet(h->context, h->packet);
    // The packet has no buffer reference, so libavcodec has taken its own copy of the data and the
    // borrowed pointer can be dropped.
    h->packet->data = nullptr;
    h->packet->size = 0;
    if (result < 0) {
        return result;
    }
    result = avcodec_receive_frame(h->context, h->frame);
    if (result < 0) {
        return result;
    }
    const int channels = h->info.channels;
    const int samples = h->info.samples_per_frame * h->info.frames_per_superframe;
    AVFrame* f = h->frame;
    // The loop below trusts info for its bounds, so a frame of another shape is refused before its
    // planes are read.
    if (f->format != AV_SAMPLE_FMT_FLTP || f->ch_layout.nb_channels != channels ||
        f->nb_samples != samples) {
        av_frame_unref(f);
        return AVERROR_INVALIDDATA;
    }
    for (int c = 0; c < channels; ++c) {
        const auto* plane = reinterpret_cast<const float*>(f->extended_data[c]);
        for (int s = 0; s < samples; ++s) {
            // Planar to interleaved: in stereo, sample 3 of channel 1 goes to index 3 * 2 + 1 = 7.
            h->pcm[s * channels + c] = to_s16(plane[s]);
        }
    }
    av_frame_unref(f);
    return 0;
}

} // namespace

void* Atrac9GetHandle() {
    return std::calloc(1, sizeof(Handle));
}

// May be called again on the same handle. The old decoder is closed before the new word is
// checked, so a refused word leaves the handle without a decoder.
s32 Atrac9InitDecoder(void* handle, const u8* config) {
    if (handle == nullptr || config == nullptr) {
        return atrac9::kErrArgument;
    }
    auto* h = static_cast<Handle*>(handle);
    close_decoder(h);
    // 0xFE; rate index (4 bits); channel configuration (3); verification bit (1); frame bytes - 1
    // (11); superframe index (2); 3 unused bits.
    const u32 word = u32{config[0]} << 24 | u32{config[1]} << 16 | u32{config[2]} << 8 | config[3];
    // Example: bytes FE 72 1F F0 give rate index 7 (256 samples), channel configuration 1, 255 + 1
    // = 256 frame bytes and superframe index 2, so 4 frames and a superframe of 1024 bytes.
    const u32 rate_index = (word >> 20) & 0xF;
    const u32 channel_config = (word >> 17) & 7;
    const u32 frame_bytes = ((word >> 5) & 0x7FF) + 1;
    const u32 superframe_index = (word >> 3) & 3;
    if ((word >> 24) != 0xFE || ((word >> 16) & 1) != 0 || channel_config > 5 ||
        (superframe_index & 1) != 0) {
        return atrac9::kErrConfig;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    if (codec == nullptr) {
        return atrac9::kErrConfig;
    }
    const s32 frames = 1 << superframe_index;
    h->context = avcodec_alloc_context3(codec);
    h->packet = av_packet_alloc();
    h->frame = av_frame_alloc();
    if (h->context == nullptr || h->packet == nullptr || h->frame == nullptr) {
        close_decoder(h);
        return AVERROR(ENOMEM);
    }
    constexpr int kExtradataSize = 12;
    // Must come from libav's allocator, since avcodec_free_context frees it, and needs the zeroed
    // padding that libavcodec may read past the end.
    h->context->extradata =
        static_cast<u8*>(av_mallocz(kExtradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (h->context->extradata == nullptr) {
        close_decoder(h);
        return AVERROR(ENOMEM);
    }
    h->context->extradata_size = kExtradataSize;
    h->context->extradata[0] = 2; // version, little-endian
    std::memcpy(h->context->extradata + 4, config, 4);
    // One packet is one superframe, so the block size covers all its frames.
    h->context->block_align = static_cast<int>(frame_bytes) * frames;
    if (avcodec_open2(h->context, codec, nullptr) < 0) {
        close_decoder(h);
        return atrac9::kErrConfig;
    }
    Atrac9CodecInfo& info = h->info;
    info = {};
    // Channels and sample rate are read back from the opened decoder, not worked out from the
    // word.
    info.channels = h->context->ch_layout.nb_channels;
    info.channel_config = static_cast<s32>(channel_config);
    info.sample_rate = h->context->sample_rate;
    info.superframe_size = static_cast<s32>(frame_bytes) * frames;
    info.frames_per_superframe = frames;
    info.samples_per_frame = 1 << kFrameSamplesLog2[rate_index];
    std::memcpy(info.config, config, 4);
    // Keeps a superframe within pcm: 8 channels of 256 samples are exactly kMaxSamples, and at
    // most kMaxFrames such frames follow.
    if (info.channels < 1 || info.channels * info.samples_per_frame > atrac9::kMaxSamples) {
        close_decoder(h);
        return atrac9::kErrConfig;
    }
    h->frame_bytes = static_cast<s32>(frame_bytes);
    return 0;
}

s32 Atrac9GetCodecInfo(void* handle, Atrac9CodecInfo* info) {
    if (handle == nullptr || info == nullptr) {
        return atrac9::kErrArgument;
    }
    auto* h = static_cast<Handle*>(handle);
    // A failed init can leave an earlier info in the handle; this check keeps it from being
    // returned.
    if (h->context == nullptr) {
        return atrac9::kErrNoDecoder;
    }
    *info = h->info;
    return 0;
}

namespace {

// True when the input holds the rest of the superframe being handed out, byte for byte: the
// stream went on in another buffer.
bool continues_superframe(const Handle* h, const u8* in, u32 size) {
    // With four 256-byte frames and one handed out, done is 256 and the input must match the 768
    // bytes left.
    const auto done =
        static_cast<std::size_t>(h->frame_index) * static_cast<std::size_t>(h->frame_bytes);
    const std::size_t rest = static_cast<std::size_t>(h->info.superframe_size) - done;
    return h->frame_index != 0 && h->copy.data != nullptr && size >= rest &&
           std::memcmp(in, h->copy.data + done, rest) == 0;
}

} // namespace

s32 Atrac9Decode(void* handle, const void* input, u32 size, s16* pcm, s32* bytes_used) {
    if (handle == nullptr || input == nullptr || pcm == nullptr || bytes_used == nullptr) {
        return atrac9::kErrArgument;
    }
    auto* h = static_cast<Handle*>(handle);
    if (h->context == nullptr) {
        return atrac9::kErrNoDecoder;
    }
    const auto* in = static_cast<const u8*>(input);
    // The address alone decides here, as the samples are already in pcm.
    const bool follows = h->frame_index != 0 && in == h->next_input;
    if (!follows && !continues_superframe(h, in, size)) {
        // Cleared before anything can fail, so that after an error the next call starts a
        // superframe.
        h->frame_index = 0;
        h->next_input = nullptr;
        if (size < static_cast<u32>(h->info.superframe_size)) {
            return atrac9::kErrShortInput;
        }
        if (const s32 result = decode_superframe(h, in); result != 0) {
            return result;
        }
    } else if (size < static_cast<u32>(h->frame_bytes)) {
        // The samples are already decoded, so one frame's bytes suffice. The position is kept and
        // the call can be repeated with more input.
        return atrac9::kErrShortInput;
    }
    const int count = h->info.samples_per_frame * h->info.channels;
    std::memcpy(pcm, h->pcm + h->frame_index * count, static_cast<std::size_t>(count) * sizeof(s16));
    *bytes_used = h->frame_bytes;
    // Wraps to 0 after the last frame, which makes the next call decode a new superframe even when
    // its input follows on directly.
    h->frame_index = (h->frame_index + 1) % h->info.frames_per_superframe;
    h->next_input = in + h->frame_bytes;
    return 0;
}

// Accepts null and handles that never had a decoder.
s32 Atrac9ReleaseHandle(void* handle) {
    if (handle != nullptr) {
        auto* h = static_cast<Handle*>(handle);
        close_decoder(h);
        packet_copy_free(h->copy);
        std::free(h);
    }
    return 0;
}

// The order must match the fields of Atrac9Kit.
const Atrac9Kit kAtrac9Kit{Atrac9GetHandle, Atrac9InitDecoder, Atrac9GetCodecInfo, Atrac9Decode,
                           Atrac9ReleaseHandle};
