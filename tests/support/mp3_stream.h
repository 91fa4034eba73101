#pragma once

// A short MP3 stream made at test time with libavcodec's LAME encoder, behind a hand-written
// Info frame whose LAME extension carries the encoder delay and padding (FFmpeg's muxer would
// write its own encoder name where readers look for "LAME").

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace TestSupport {

struct Mp3Stream {
    std::vector<std::vector<unsigned char>> frames; // frames[0] is the Info frame
    unsigned delay = 0;                             // the encoder's delay (LAME field)
    unsigned padding = 0;                           // the LAME field
    unsigned samples = 0;                           // per channel, as encoded

    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> all;
        for (const auto& f : frames) {
            all.insert(all.end(), f.begin(), f.end());
        }
        return all;
    }
};

// Two channels at 44100 Hz, 128 kbit/s; `samples` per channel of a two-tone signal.
inline Mp3Stream make_mp3_stream(unsigned samples) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
    if (codec == nullptr) {
        throw std::runtime_error("no libmp3lame encoder");
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 44100;
    ctx->bit_rate = 128000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        throw std::runtime_error("cannot open libmp3lame");
    }
    Mp3Stream stream;
    stream.samples = samples;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            stream.frames.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    stream.frames.emplace_back(); // the Info frame, written below
    for (unsigned at = 0; at < samples; at += static_cast<unsigned>(ctx->frame_size)) {
        frame->nb_samples = static_cast<int>(std::min<unsigned>(ctx->frame_size, samples - at));
        frame->format = ctx->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(frame, 0);
        for (int s = 0; s < frame->nb_samples; ++s) {
            const double t = (at + s) / 44100.0;
            reinterpret_cast<short*>(frame->data[0])[s] =
                static_cast<short>(12000 * std::sin(2 * M_PI * 440 * t));
            reinterpret_cast<short*>(frame->data[1])[s] =
                static_cast<short>(9000 * std::sin(2 * M_PI * 1250 * t));
        }
        avcodec_send_frame(ctx, frame);
        av_frame_unref(frame);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    const unsigned audio_frames = static_cast<unsigned>(stream.frames.size() - 1);
    stream.delay = static_cast<unsigned>(ctx->initial_padding) - 529;
    stream.padding = audio_frames * 1152 - stream.delay - samples;

    // The Info frame: the audio frames' header without padding, silent side information, the
    // tag after it (frame count present) and the LAME extension after the count.
    const unsigned char* h = stream.frames[1].data();
    std::vector<unsigned char> info(144 * 128000 / 44100, 0);
    info[0] = h[0];
    info[1] = h[1];
    info[2] = static_cast<unsigned char>(h[2] & ~2);
    info[3] = h[3];
    unsigned char* tag = info.data() + 4 + ((h[1] & 1) ? 32 : 34);
    std::memcpy(tag, "Info", 4);
    tag[7] = 1;
    tag[8] = static_cast<unsigned char>(audio_frames >> 24);
    tag[9] = static_cast<unsigned char>(audio_frames >> 16);
    tag[10] = static_cast<unsigned char>(audio_frames >> 8);
    tag[11] = static_cast<unsigned char>(audio_frames);
    unsigned char* lame = tag + 12;
    std::memcpy(lame, "LAME3.100", 9);
    lame[21] = static_cast<unsigned char>(stream.delay >> 4);
    lame[22] = static_cast<unsigned char>((stream.delay & 0xF) << 4 | (stream.padding >> 8));
    lame[23] = static_cast<unsigned char>(stream.padding);
    stream.frames[0] = std::move(info);

    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return stream;
}

// libavcodec's own decode of the frames (planar floats), interleaved.
inline std::vector<float> reference_decode(const TestSupport::Mp3Stream& stream) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    for (const auto& f : stream.frames) {
        std::vector<unsigned char> padded(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), f.data(), f.size());
        packet->data = padded.data();
        packet->size = static_cast<int>(f.size());
        avcodec_send_packet(ctx, packet);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            for (int s = 0; s < frame->nb_samples; ++s) {
                for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
                    out.push_back(reinterpret_cast<const float*>(frame->extended_data[c])[s]);
                }
            }
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return out;
}

} // namespace TestSupport
