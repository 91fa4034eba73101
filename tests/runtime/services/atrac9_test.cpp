#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "runtime/services/atrac9.h"

namespace {

// 0xFE; rate index (4 bits); channel configuration (3); verification bit; frame bytes - 1 (11);
// superframe index (2); 3 zero bits.
std::array<u8, 4> word(u32 rate, u32 channel_config, u32 frame_bytes, u32 superframe,
                       u32 verification = 0, u32 magic = 0xFE) {
    const u32 w = magic << 24 | rate << 20 | channel_config << 17 | verification << 16 |
                  (frame_bytes - 1) << 5 | superframe << 3;
    return {static_cast<u8>(w >> 24), static_cast<u8>(w >> 16), static_cast<u8>(w >> 8),
            static_cast<u8>(w)};
}

struct Handle {
    void* h = Atrac9GetHandle();
    ~Handle() {
        Atrac9ReleaseHandle(h);
    }
};

TEST(Atrac9Kit, CodecInformationFollowsTheWord) {
    struct Case {
        u32 rate_index, channel_config, frame_bytes, superframe;
        s32 rate, channels, samples;
    };
    const Case cases[] = {
        {7, 2, 376, 2, 48000, 2, 256}, {6, 0, 192, 0, 44100, 1, 256},
        {4, 1, 100, 2, 24000, 2, 128}, {1, 2, 64, 0, 12000, 2, 64},
        {5, 3, 1024, 2, 32000, 6, 256}, {7, 4, 2048, 0, 48000, 8, 256},
        {3, 5, 512, 2, 22050, 4, 128}, {0, 0, 1, 0, 11025, 1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate_index << " config " << c.channel_config);
        Handle handle;
        const auto config = word(c.rate_index, c.channel_config, c.frame_bytes, c.superframe);
        ASSERT_EQ(Atrac9InitDecoder(handle.h, config.data()), 0);
        Atrac9CodecInfo info{};
        ASSERT_EQ(Atrac9GetCodecInfo(handle.h, &info), 0);
        const s32 frames = 1 << c.superframe;
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.channel_config, static_cast<s32>(c.channel_config));
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.frames_per_superframe, frames);
        EXPECT_EQ(info.superframe_size, static_cast<s32>(c.frame_bytes) * frames);
        EXPECT_EQ(info.samples_per_frame, c.samples);
        EXPECT_EQ(info.config[0], config[0]);
        EXPECT_EQ(info.config[3], config[3]);
    }
}

TEST(Atrac9Kit, RefusedWords) {
    const std::array<u8, 4> refused[] = {
        word(7, 2, 376, 2, 0, 0xFD), word(7, 2, 376, 2, 1), word(7, 2, 376, 1),
        word(7, 2, 376, 3),          word(7, 6, 376, 2),    word(7, 7, 376, 2),
    };
    for (const auto& config : refused) {
        Handle handle;
        EXPECT_NE(Atrac9InitDecoder(handle.h, config.data()), 0);
        Atrac9CodecInfo info{};
        EXPECT_NE(Atrac9GetCodecInfo(handle.h, &info), 0);
        s16 pcm[2048];
        s32 used = 0;
        const u8 input[16] = {};
        EXPECT_NE(Atrac9Decode(handle.h, input, pcm, &used), 0);
    }
    // A refused word after a good one leaves no decoder behind.
    Handle handle;
    ASSERT_EQ(Atrac9InitDecoder(handle.h, word(7, 2, 376, 2).data()), 0);
    EXPECT_NE(Atrac9InitDecoder(handle.h, word(7, 2, 376, 3).data()), 0);
    Atrac9CodecInfo info{};
    EXPECT_NE(Atrac9GetCodecInfo(handle.h, &info), 0);
}

// libavcodec's own decode of each packet, one superframe per packet, as rounded 16-bit samples
// (interleaved); empty when a packet does not decode.
std::vector<std::vector<s16>> reference(const std::array<u8, 4>& config,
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

TEST(Atrac9Kit, HandsOutOneFramePerCall) {
    // Random bits often make a valid mono superframe of four 120-byte frames; the first one
    // that libavcodec decodes twice in a row is the fixture.
    const auto config = word(7, 0, 120, 2);
    const int log_level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    std::vector<u8> superframe(480);
    std::vector<std::vector<s16>> expected;
    u32 state = 1;
    for (int attempt = 0; attempt < 20000 && expected.empty(); ++attempt) {
        for (u8& b : superframe) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b = static_cast<u8>(state);
        }
        expected = reference(config, {superframe, superframe});
        if (expected.size() != 2 || expected[0].empty() || expected[1].empty()) {
            expected.clear();
        }
    }
    av_log_set_level(log_level);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected[0].size(), 256u * 4);
    ASSERT_TRUE(std::any_of(expected[0].begin(), expected[0].end(), [](s16 v) { return v != 0; }));

    Handle handle;
    ASSERT_EQ(Atrac9InitDecoder(handle.h, config.data()), 0);
    // Twice the superframe in a row, the second one ending right at its buffer's end.
    std::vector<u8> input(superframe);
    input.insert(input.end(), superframe.begin(), superframe.end());
    std::vector<s16> pcm(256);
    for (int round = 0; round < 2; ++round) {
        for (int frame = 0; frame < 4; ++frame) {
            s32 used = 0;
            const u8* at = input.data() + round * 480 + frame * 120;
            ASSERT_EQ(Atrac9Decode(handle.h, at, pcm.data(), &used), 0);
            EXPECT_EQ(used, 120);
            const std::vector<s16> want(expected[round].begin() + frame * 256,
                                        expected[round].begin() + (frame + 1) * 256);
            EXPECT_EQ(pcm, want) << "round " << round << " frame " << frame;
        }
    }
}

} // namespace
