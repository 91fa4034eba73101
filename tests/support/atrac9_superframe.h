#pragma once

// A real ATRAC9 superframe for the tests of the ATRAC9 kit and the audio job manager, found by
// libavcodec itself, with libavcodec's own decodes of it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "common/types.h"

namespace atrac9_superframe {

// 0xFE; rate index (4 bits); channel configuration (3); verification bit; frame bytes - 1 (11);
// superframe index (2); 3 zero bits.
inline std::array<u8, 4> word(u32 rate, u32 channel_config, u32 frame_bytes, u32 superframe,
                       u32 verification = 0, u32 magic = 0xFE) {
    const u32 w = magic << 24 | rate << 20 | channel_config << 17 | verification << 16 |
                  (frame_bytes - 1) << 5 | superframe << 3;
    return {static_cast<u8>(w >> 24), static_cast<u8>(w >> 16), static_cast<u8>(w >> 8),
            static_cast<u8>(w)};
}

// libavcodec's own decode of each packet, one superframe per packet, as rounded 16-bit samples
// (interleaved); empty when a packet does not decode.
inline std::vector<std::vector<s16>> reference(const std::array<u8, 4>& config,
                                        const std::vector<std::vector<u8>>& packets) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->extradata = static_cast<u8*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = 12;
    std::memcpy(ctx->extradata + 4, config.data(), 4);
    ctx->block_align = static_cast<int>(packets[0].size());
    std::vector<std::vector<s16>> out;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (const auto& p : packets) {
            std::vector<u8> padded(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            std::memcpy(padded.data(), p.data(), p.size());
            packet->data = padded.data();
            packet->size = static_cast<int>(p.size());
            std::vector<s16> pcm;
            if (avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
                const int channels = frame->ch_layout.nb_channels;
                for (int i = 0; i < frame->nb_samples; ++i) {
                    for (int c = 0; c < channels; ++c) {
                        const float x = reinterpret_cast<const float*>(frame->extended_data[c])[i];
                        pcm.push_back(static_cast<s16>(
                            std::clamp(std::lrintf(x * 32768.0f), -32768L, 32767L)));
                    }
                }
                av_frame_unref(frame);
            }
            out.push_back(std::move(pcm));
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&ctx);
    return out;
}

// Random bits often make a valid mono superframe of four 120-byte frames; the first one that
// libavcodec decodes twice in a row is the fixture, with those two decodes.
struct Fixture {
    std::array<u8, 4> config;
    std::vector<u8> superframe;
    std::vector<std::vector<s16>> expected;
};

inline const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture made{word(7, 0, 120, 2), std::vector<u8>(480), {}};
        const int log_level = av_log_get_level();
        av_log_set_level(AV_LOG_QUIET);
        u32 state = 1;
        for (int attempt = 0; attempt < 20000 && made.expected.empty(); ++attempt) {
            for (u8& b : made.superframe) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                b = static_cast<u8>(state);
            }
            made.expected = reference(made.config, {made.superframe, made.superframe});
            if (made.expected.size() != 2 || made.expected[0].empty() || made.expected[1].empty()) {
                made.expected.clear();
            }
        }
        av_log_set_level(log_level);
        return made;
    }();
    return f;
}

} // namespace atrac9_superframe
