/*
 * Reads MPEG audio frame headers for size, rate and gapless information, and decodes MP3 packets
 * to interleaved float samples through libavcodec. The two halves share no state: parsing works on
 * the caller's bytes alone, while decoding keeps its codec context, packet, frame and input copy
 * in a heap-allocated decoder. A decoder is opened, fed packets, optionally reset between streams,
 * and closed. Parsing validates the header first, then looks behind the frame's audio data for a
 * Xing/Info, VBRI or 0xB4-marked gapless record, in that order.
 */
#include "runtime/services/mp3.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "runtime/core/low_heap.h"
#include "runtime/services/packet_copy.h"

// Owned by the caller from open to close. The packet and frame are reused by each decode call, so
// one decoder must not be used by two calls at once.
struct Mp3Decoder {
    AVCodecContext* context;
    AVPacket* packet;
    AVFrame* frame;
    PacketCopy copy;
};

namespace {

// Rows are the header's two version bits (0 is MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1). A 0
// entry marks a combination that parse rejects, which also keeps it from dividing by zero.
constexpr u32 kSampleRates[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};

// Layer III values (kbit/s), used for every layer.
constexpr u32 kBitrates[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

// The u32 casts matter: a plain u8 promotes to int, and shifting it by 24 could reach the sign
// bit.
u32 read_be32(const u8* p) {
    return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
}

u32 read_be16(const u8* p) {
    return u32{p[0]} << 8 | p[1];
}

// Bits past the region's end read as 0.
u32 read_bits(const u8* region, u64 region_bits, u64 position, int count) {
    u32 value = 0;
    for (int i = 0; i < count; ++i, ++position) {
        u32 bit = 0;
        if (position < region_bits) {
            bit = (region[position / 8] >> (7 - position % 8)) & 1;
        }
        value = value << 1 | bit;
    }
    return value;
}

// Covers nine bytes, most significant bit first. The polynomial is applied when the bit shifted
// out equals the input bit, the reverse of the usual CRC test: from 0xFF, an input bit of 1 gives
// 0xFE ^ 0x45 = 0xBB.
u8 gapless_crc(const u8* p) {
    u8 crc = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int b = 7; b >= 0; --b) {
            const u32 top = crc >> 7;
            crc = static_cast<u8>(crc << 1);
            if (top == ((p[i] >> b) & 1u)) {
                crc ^= 0x45;
            }
        }
    }
    return crc;
}

// The frame after a VBRI frame is parsed with follow_vbri off: a chain of VBRI frames never
// nests, and a VBRI result there is ignored anyway.
s32 parse(const u8* data, u32 length, bool parse_tags, bool layer3_only, bool follow_vbri,
          AjmMp3FrameInfo* info) {
    if (data == nullptr || info == nullptr || length < 4) {
        return -1;
    }
    const u8 b1 = data[1], b2 = data[2], b3 = data[3];
    // The first eleven bits must all be set, the frame sync.
    if ((u32{data[0]} << 24 | u32{b1} << 16) < 0xFFE00000u) {
        return -1;
    }
    if (layer3_only && ((b1 >> 1) & 3) != 1) {
        return -1;
    }
    // From here on a rejected header leaves info zeroed; the earlier failures leave it untouched.
    std::memset(info, 0, sizeof(*info));
    const u32 version = (b1 >> 3) & 3;
    const bool mpeg1 = version == 3;
    const u32 rate = kSampleRates[version][(b2 >> 2) & 3];
    const u32 bitrate = kBitrates[version][b2 >> 4] * 1000;
    if (rate == 0 || bitrate == 0) {
        return -1;
    }
    const bool stereo = b3 < 0xC0;
    info->channels = stereo ? 2 : 1;
    info->samples_per_frame = mpeg1 ? 1152 : 576;
    info->bitrate = bitrate;
    info->sample_rate = rate;
    // Integer division drops the fraction before the padding byte is added: 128 kbit/s at 44100 Hz
    // gives 128000 * 144 / 44100 = 417, or 418 with padding.
    info->frame_size = bitrate * (mpeg1 ? 144u : 72u) / rate + ((b2 >> 1) & 1);

    // A buffer shorter than the frame still yields the header fields; only the tag search is cut
    // to the bytes present.
    const u64 end = std::min<u64>(info->frame_size, length);
    if (!parse_tags || end < 5) {
        return 0;
    }

    const u8* region = data + 4;
    const u64 region_bits = (end - 4) * 8;
    // Bit position of the first 12-bit data length in the side information. A clear protection bit
    // means a 16-bit CRC sits in between.
    u64 bit = mpeg1 ? (stereo ? 20 : 18) : (stereo ? 10 : 9);
    if ((b1 & 1) == 0) {
        bit += 16;
    }
    u64 sum = 0;
    const int granules = mpeg1 ? 2 : 1;
    for (int g = 0; g < granules; ++g) {
        for (u32 c = 0; c < info->channels; ++c) {
            sum += read_bits(region, region_bits, bit, 12);
            bit += mpeg1 ? 59 : 63;
        }
    }
    // After the loop, bit is at the end of the side information and sum is the audio data's length
    // in bits. For an MPEG 1 stereo frame without CRC or audio data that is 20 + 4 * 59 = 256
    // bits, so the tag starts at byte 4 + 32 = 36.
    const u64 tag = std::min<u64>(4 + (bit + sum + 7) / 8, end);
    const u8* t = data + tag;
    const auto fits = [&](u64 bytes) { return tag + bytes <= end; };

    if (fits(8) && (std::memcmp(t, "Xing", 4) == 0 || std::memcmp(t, "Info", 4) == 0)) {
        const u8 flags = t[7];
        u64 next = 8;
        if (flags & 1) {
            if (!fits(12)) {
                return 0;
            }
            info->frame_count = read_be32(t + 8);
            next = 12;
        }
        // Each flag bit adds an optional field before the LAME block. With all four set and the
        // tag at 36, it starts at 36 + 12 + 4 + 100 + 4 = 156.
        const u64 lame = tag + next + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
                         ((flags & 8) ? 4 : 0);
        if (lame + 24 <= end && std::memcmp(data + lame, "LAME", 4) == 0) {
            const u8* l = data + lame;
            // Two 12-bit values share three bytes: 24 04 50 in hex gives a delay of 0x240 = 576
            // and a padding of 0x450 = 1104.
            const u32 delay = u32{l[21]} << 4 | l[22] >> 4;
            const u32 padding = (u32{l[22]} & 0xF) << 8 | l[23];
            if ((flags & 1) && info->frame_count != 0) {
                info->total_samples = info->frame_count * info->samples_per_frame - delay - padding;
            }
            info->encoder_delay = info->samples_per_frame + delay + 529;
            info->tag_kind = mp3::kTagLame;
        }
        return 0;
    }

    if (fits(26) && std::memcmp(t, "VBRI", 4) == 0) {
        info->encoder_delay = read_be16(t + 6);
        info->tag_kind = mp3::kTagVbri;
        AjmMp3FrameInfo next{};
        // The length test keeps the subtraction from wrapping. If fewer than four bytes remain,
        // the nested call returns -1 and the plain VBRI result stands.
        if (follow_vbri && length >= info->frame_size &&
            parse(data + info->frame_size, static_cast<u32>(length - info->frame_size), true,
                  false, false, &next) == 0 &&
            next.tag_kind == mp3::kTagGapless) {
            info->encoder_delay += next.encoder_delay;
            info->total_samples = next.total_samples;
            info->tag_kind = mp3::kTagVbriGapless;
        }
        return 0;
    }

    // The bound keeps the check byte at p + 9 inside the frame. Only the first 0xB4 is tried; if
    // its CRC fails, no tag is reported.
    for (u64 p = tag; p + 9 < end; ++p) {
        if (data[p] != 0xB4) {
            continue;
        }
        if (gapless_crc(data + p) == data[p + 9]) {
            info->encoder_delay = read_be16(data + p + 1);
            info->total_samples = read_be32(data + p + 3);
            info->tag_kind = mp3::kTagGapless;
        }
        break;
    }
    return 0;
}

} // namespace

extern "C" {

s32 runtime_mp3_parse(const u8* data, u32 length, s32 parse_tags, s32 layer3_only,
                      AjmMp3FrameInfo* info) {
    return parse(data, length, parse_tags != 0, layer3_only != 0, true, info);
}

Mp3Decoder* runtime_mp3_open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec == nullptr) {
        return nullptr;
    }
    auto* decoder = static_cast<Mp3Decoder*>(velmoraport_low_calloc(1, sizeof(Mp3Decoder)));
    if (decoder == nullptr) {
        return nullptr;
    }
    decoder->context = avcodec_alloc_context3(codec);
    decoder->packet = av_packet_alloc();
    decoder->frame = av_frame_alloc();
    if (decoder->context == nullptr || decoder->packet == nullptr || decoder->frame == nullptr ||
        avcodec_open2(decoder->context, codec, nullptr) < 0) {
        // Close copes with a partly built decoder, since the libav free functions accept null
        // pointers.
        runtime_mp3_close(decoder);
        return nullptr;
    }
    return decoder;
}

void runtime_mp3_close(Mp3Decoder* decoder) {
    if (decoder == nullptr) {
        return;
    }
    av_frame_free(&decoder->frame);
    av_packet_free(&decoder->packet);
    avcodec_free_context(&decoder->context);
    packet_copy_free(decoder->copy);
    // Goes last, because the pointers freed above live inside this block.
    velmoraport_low_free(decoder);
}

// Drops the codec's buffered data but keeps it open, so unrelated input can follow.
void runtime_mp3_reset(Mp3Decoder* decoder) {
    if (decoder != nullptr) {
        avcodec_flush_buffers(decoder->context);
    }
}

// Returns samples per channel, so out needs room for max_samples times the channel count. A result
// of 0 means the codec has no frame ready yet, and out_channels is then left unwritten.
s32 runtime_mp3_decode(Mp3Decoder* decoder, const u8* data, u32 size, float* out, s32 max_samples,
                       s32* out_channels) {
    if (decoder == nullptr || data == nullptr || out == nullptr || out_channels == nullptr ||
        size > 0x7FFFFFFF) {
        return -1;
    }
    u8* copy = packet_copy(decoder->copy, data, size);
    if (copy == nullptr) {
        return -1;
    }
    AVPacket* packet = decoder->packet;
    packet->data = copy;
    packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(decoder->context, packet);
    // The bytes belong to the decoder's copy, not the packet, so the packet must not keep pointing
    // at them.
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        return -1;
    }
    AVFrame* frame = decoder->frame;
    s32 total = 0;
    // One packet may release several frames, so the codec is drained until it asks for more input.
    for (;;) {
        const int received = avcodec_receive_frame(decoder->context, frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return total;
        }
        if (received < 0) {
            return -1;
        }
        const int channels = frame->ch_layout.nb_channels;
        const int samples = frame->nb_samples;
        const auto format = static_cast<AVSampleFormat>(frame->format);
        // Checked before any sample of this frame is written. An error here discards the count of
        // frames already stored in out.
        if (channels < 1 || channels > 2 || samples < 0 || total + samples > max_samples ||
            (format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_FLT &&
             format != AV_SAMPLE_FMT_S16P && format != AV_SAMPLE_FMT_FLTP)) {
            av_frame_unref(frame);
            return -1;
        }
        // total counts samples per channel: after 1152 stereo samples the next frame starts at
        // float 2304.
        float* dst = out + static_cast<std::size_t>(total) * channels;
        for (int s = 0; s < samples; ++s) {
            for (int c = 0; c < channels; ++c) {
                float x;
                // Interleaved formats keep all channels in data[0], planar ones use one plane per
                // channel. 16-bit samples are scaled so that -32768 becomes -1.0; the default case
                // can only be planar float.
                switch (format) {
                case AV_SAMPLE_FMT_S16:
                    x = reinterpret_cast<const s16*>(frame->data[0])[s * channels + c] / 32768.0f;
                    break;
                case AV_SAMPLE_FMT_FLT:
                    x = reinterpret_cast<const float*>(frame->data[0])[s * channels + c];
                    break;
                case AV_SAMPLE_FMT_S16P:
                    x = reinterpret_cast<const s16*>(frame->extended_data[c])[s] / 32768.0f;
                    break;
                default:
                    x = reinterpret_cast<const float*>(frame->extended_data[c])[s];
                    break;
                }
                dst[s * channels + c] = x;
            }
        }
        *out_channels = channels;
        av_frame_unref(frame);
        total += samples;
    }
}

} // extern "C"
