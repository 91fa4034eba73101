/*
 * Encodes generated pictures and tones and muxes them into one file as MovieSpec asks.
 * WriteTestMovie creates all streams first, because the container header describes them, then
 * writes the header, the packets and the trailer. Each encoded track goes through Drain, which
 * feeds one frame to the encoder and moves whatever packets come out to the muxer; a null frame at
 * the end empties the encoder. Negative FFmpeg results that pass through Check become exceptions,
 * and the output context and the tracks are freed by their owners when one leaves WriteTestMovie.
 */
#pragma once

// Small movies for the movie-player tests, encoded on the spot with FFmpeg's own libraries.
// The container follows the file name's extension (".mp4", ".mkv", ...).

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace TestSupport {

enum class MovieVideo { None, H264, Hevc, Mpeg4 };

struct MovieSpec {
    MovieVideo video = MovieVideo::H264;
    int width = 64;
    int height = 48;
    int frames = 10;
    int frame_rate = 25;
    // Upper limit on consecutive B-frames; above 0, packets may leave the encoder in an order
    // other than display order.
    int b_frames = 0;
    // H.264 without loss: decoded luma is exactly what was written.
    bool lossless = false;
    bool audio = true;
    int sample_rate = 48000;
    int channels = 2;
    // Enough 1,024-sample frames to cover the video.
    int audio_frames = 0;
    // A mov_text track ahead of every other stream.
    bool text_first = false;
    std::string video_language;
    std::string audio_language;
    // A second, mono audio track after the first, with this language.
    bool second_audio = false;
    std::string second_audio_language;
};

namespace MovieDetail {

inline void Check(int result, const char* what) {
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE]{};
        av_strerror(result, text, sizeof(text));
        throw std::runtime_error(std::string{"test movie: "} + what + ": " + text);
    }
}

// Owns the encoder only; the stream belongs to the output context. `codec` stays null for a track
// that was not asked for, which is how WriteTestMovie knows to skip it.
struct Track {
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    ~Track() {
        avcodec_free_context(&codec);
    }
};

inline void Drain(AVFormatContext* output, Track& track, const AVFrame* frame) {
    Check(avcodec_send_frame(track.codec, frame), "send frame");
    AVPacket* packet = av_packet_alloc();
    while (true) {
        const int result = avcodec_receive_packet(track.codec, packet);
        // EAGAIN means the encoder wants another frame first, EOF that a flush has delivered
        // everything; both end the loop normally.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            break;
        }
        Check(result, "receive packet");
        if (packet->duration == 0 && track.codec->codec_type == AVMEDIA_TYPE_VIDEO) {
            packet->duration = 1; // one frame, so the container's duration counts the last one
        }
        // Writing the header may change the stream's time base, so timestamps are converted from
        // the encoder's. From 1/25 to 1/12800, for example, frame 3 goes from 3 to 1536.
        av_packet_rescale_ts(packet, track.codec->time_base, track.stream->time_base);
        packet->stream_index = track.stream->index;
        // The muxer takes over the packet's data and leaves the packet blank, so it can serve the
        // next round. It also holds packets back to order the streams by time, which matters
        // because WriteTestMovie sends all video before any audio.
        Check(av_interleaved_write_frame(output, packet), "write packet");
    }
    av_packet_free(&packet);
}

inline void OpenVideo(AVFormatContext* output, const MovieSpec& spec, Track& track) {
    const AVCodec* encoder = nullptr;
    switch (spec.video) {
    case MovieVideo::H264:
        encoder = avcodec_find_encoder_by_name("libx264");
        break;
    case MovieVideo::Hevc:
        encoder = avcodec_find_encoder_by_name("libx265");
        break;
    case MovieVideo::Mpeg4:
        encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        break;
    case MovieVideo::None:
        return;
    }
    if (encoder == nullptr) {
        throw std::runtime_error("test movie: video encoder missing");
    }
    track.stream = avformat_new_stream(output, nullptr);
    track.codec = avcodec_alloc_context3(encoder);
    track.codec->width = spec.width;
    track.codec->height = spec.height;
    track.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    track.codec->time_base = AVRational{1, spec.frame_rate};
    track.codec->framerate = AVRational{spec.frame_rate, 1};
    track.codec->gop_size = spec.frames;
    track.codec->max_b_frames = spec.b_frames;
    // Such containers, MP4 among them, keep the codec's parameter sets in their header, so the
    // flag has to be set before the encoder opens.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
        track.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (spec.video == MovieVideo::H264) {
        av_opt_set(track.codec->priv_data, "preset", "ultrafast", 0);
        if (spec.lossless) {
            av_opt_set(track.codec->priv_data, "qp", "0", 0);
        }
    } else if (spec.video == MovieVideo::Hevc) {
        av_opt_set(track.codec->priv_data, "preset", "ultrafast", 0);
        av_opt_set(track.codec->priv_data, "x265-params", "log-level=none", 0);
    }
    Check(avcodec_open2(track.codec, encoder, nullptr), "open video encoder");
    // Copied after opening, since the encoder may fill in its extradata only then.
    Check(avcodec_parameters_from_context(track.stream->codecpar, track.codec), "video params");
    track.stream->time_base = track.codec->time_base;
    if (!spec.video_language.empty()) {
        av_dict_set(&track.stream->metadata, "language", spec.video_language.c_str(), 0);
    }
}

inline void OpenAudio(AVFormatContext* output, const MovieSpec& spec, Track& track) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    track.stream = avformat_new_stream(output, nullptr);
    track.codec = avcodec_alloc_context3(encoder);
    track.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    track.codec->sample_rate = spec.sample_rate;
    av_channel_layout_default(&track.codec->ch_layout, spec.channels);
    track.codec->bit_rate = 64000;
    track.codec->time_base = AVRational{1, spec.sample_rate};
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
        track.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    Check(avcodec_open2(track.codec, encoder, nullptr), "open audio encoder");
    Check(avcodec_parameters_from_context(track.stream->codecpar, track.codec), "audio params");
    track.stream->time_base = track.codec->time_base;
    if (!spec.audio_language.empty()) {
        av_dict_set(&track.stream->metadata, "language", spec.audio_language.c_str(), 0);
    }
}

// No encoder is involved: the codec parameters are filled in by hand and WriteTestMovie supplies
// the finished packet.
inline AVStream* AddTextTrack(AVFormatContext* output) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    stream->codecpar->codec_id = AV_CODEC_ID_MOV_TEXT;
    stream->time_base = AVRational{1, 1000};
    return stream;
}

// A moving gradient, so the encoder has something to do.
inline void FillPicture(AVFrame* frame, int index) {
    for (int y = 0; y < frame->height; ++y) {
        for (int x = 0; x < frame->width; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y + index * 3);
        }
    }
    // The two chroma planes have half the size, rounded up for odd sides, and one flat value per
    // picture: 138 and 148 at index 0, 139 and 149 at index 1.
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < (frame->height + 1) / 2; ++y) {
            std::memset(frame->data[plane] + y * frame->linesize[plane],
                        128 + plane * 10 + index, (frame->width + 1) / 2);
        }
    }
}

// Expects planar floats. The signal is a sawtooth with a period of 100 samples between -0.25 and
// 0.245, the same in every channel. Counting from `index` keeps it continuous across frames: with
// 1,024 samples, frame 1 starts at phase 24, or -0.13.
inline void FillSound(AVFrame* frame, int index) {
    for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel) {
        auto* samples = reinterpret_cast<float*>(frame->data[channel]);
        for (int i = 0; i < frame->nb_samples; ++i) {
            samples[i] = static_cast<float>(((index * frame->nb_samples + i) % 100) - 50) / 200.0f;
        }
    }
}

} // namespace MovieDetail

// Writes the movie to `path`; throws when FFmpeg refuses any step.
inline void WriteTestMovie(const std::string& path, const MovieSpec& spec) {
    using namespace MovieDetail;
    av_log_set_level(AV_LOG_ERROR);
    AVFormatContext* output = nullptr;
    Check(avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()),
          "output context");
    // Declared before the tracks, so it is destroyed after them. avio_closep accepts a null `pb`,
    // which is the state until avio_open succeeds.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner{
        output, [](AVFormatContext* context) {
            avio_closep(&context->pb);
            avformat_free_context(context);
        }};

    AVStream* text = spec.text_first ? AddTextTrack(output) : nullptr;
    Track video;
    Track audio;
    Track second_audio;
    OpenVideo(output, spec, video);
    if (spec.audio) {
        OpenAudio(output, spec, audio);
    }
    if (spec.second_audio) {
        // OpenAudio reads the channel count and language from the spec, so the mono track gets an
        // altered copy.
        MovieSpec mono = spec;
        mono.channels = 1;
        mono.audio_language = spec.second_audio_language;
        OpenAudio(output, mono, second_audio);
    }
    Check(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
    Check(avformat_write_header(output, nullptr), "write header");

    if (text != nullptr) {
        AVPacket* packet = av_packet_alloc();
        // A mov_text sample is a big-endian 16-bit length followed by the text.
        static const uint8_t sample[] = {0, 2, 'h', 'i'};
        Check(av_new_packet(packet, sizeof(sample)), "text packet");
        std::memcpy(packet->data, sample, sizeof(sample));
        packet->stream_index = text->index;
        packet->pts = packet->dts = 0;
        packet->duration = 500;
        Check(av_interleaved_write_frame(output, packet), "write text");
        av_packet_free(&packet);
    }

    if (video.codec != nullptr) {
        AVFrame* frame = av_frame_alloc();
        frame->format = video.codec->pix_fmt;
        frame->width = spec.width;
        frame->height = spec.height;
        Check(av_frame_get_buffer(frame, 0), "video frame");
        for (int i = 0; i < spec.frames; ++i) {
            // The encoder may still hold a reference to the previous picture's buffer; this gives
            // the frame one of its own before it is overwritten.
            Check(av_frame_make_writable(frame), "writable video frame");
            FillPicture(frame, i);
            frame->pts = i;
            Drain(output, video, frame);
        }
        Drain(output, video, nullptr);
        av_frame_free(&frame);
    }
    for (Track* track : {&audio, &second_audio}) {
        if (track->codec == nullptr) {
            continue;
        }
        const int frame_size = track->codec->frame_size;
        // Rounds up to whole frames: 10 pictures at 25 per second and 48000 Hz are 19200 samples,
        // and (19200 + 1023) / 1024 gives 19 frames.
        const int count = spec.audio_frames > 0
                              ? spec.audio_frames
                              : (spec.frames * spec.sample_rate / spec.frame_rate + frame_size - 1) /
                                    frame_size;
        AVFrame* frame = av_frame_alloc();
        frame->format = track->codec->sample_fmt;
        frame->sample_rate = spec.sample_rate;
        frame->nb_samples = frame_size;
        av_channel_layout_copy(&frame->ch_layout, &track->codec->ch_layout);
        Check(av_frame_get_buffer(frame, 0), "audio frame");
        for (int i = 0; i < count; ++i) {
            Check(av_frame_make_writable(frame), "writable audio frame");
            FillSound(frame, i);
            // Counted in samples, because the audio encoder's time base is one over the sample
            // rate.
            frame->pts = static_cast<int64_t>(i) * frame_size;
            Drain(output, *track, frame);
        }
        Drain(output, *track, nullptr);
        av_frame_free(&frame);
    }
    // Also flushes the packets still queued for interleaving, so it comes after every track is
    // drained.
    Check(av_write_trailer(output), "write trailer");
}

} // namespace TestSupport
