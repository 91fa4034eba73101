/*
 * Tests the Atrac9 service through its handle calls: a 4-byte configuration word starts a decoder,
 * which then reports its stream layout and turns compressed superframes into 16-bit samples, one
 * frame per call. The tables build words from chosen fields, while the decoding tests share a
 * fixture with a word, a superframe and the samples expected from decoding it repeatedly. What a
 * call accepts depends on the calls before it, because a handle keeps its place within a
 * superframe.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "runtime/services/atrac9.h"
#include "tests/support/atrac9_superframe.h"
#include "tests/support/guarded_buffer.h"

namespace {

using namespace atrac9_superframe;

// Releases the handle when the scope ends, also when a failed ASSERT returns from the test early.
struct Handle {
    void* h = Atrac9GetHandle();
    ~Handle() {
        Atrac9ReleaseHandle(h);
    }
};

TEST(Atrac9Kit, CodecInformationFollowsTheWord) {
    struct Case {
        // superframe is an exponent: 2 means 1 << 2 = 4 frames, so the first row expects a
        // superframe of 376 * 4 = 1504 bytes.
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
    // Each row departs in one part from word(7, 2, 376, 2), which is accepted further down.
    // Exponents 1 and 3 are refused, while 0 and 2 pass in the table above.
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
        // After a refusal the handle must act as if it had no decoder, so the query and the decode
        // both have to fail.
        EXPECT_NE(Atrac9Decode(handle.h, input, sizeof(input), pcm, &used), 0);
    }
    // A refused word after a good one leaves no decoder behind.
    Handle handle;
    ASSERT_EQ(Atrac9InitDecoder(handle.h, word(7, 2, 376, 2).data()), 0);
    EXPECT_NE(Atrac9InitDecoder(handle.h, word(7, 2, 376, 3).data()), 0);
    Atrac9CodecInfo info{};
    EXPECT_NE(Atrac9GetCodecInfo(handle.h, &info), 0);
}

TEST(Atrac9Kit, HandsOutOneFramePerCall) {
    const Fixture& f = fixture();
    const auto& config = f.config;
    const auto& superframe = f.superframe;
    const auto& expected = f.expected;
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected[0].size(), 256u * 4);
    // A silent reference would also match a decoder that writes nothing, since pcm starts as
    // zeros.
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
            // The size passed is everything up to the end of both copies, not one frame. The last
            // call starts at byte 480 + 360 = 840 of 960 and holds exactly 120.
            const auto held = static_cast<u32>(input.data() + input.size() - at);
            ASSERT_EQ(Atrac9Decode(handle.h, at, held, pcm.data(), &used), 0);
            EXPECT_EQ(used, 120);
            // Each round has its own reference, so decoder state must carry over from the first
            // superframe into the second.
            const std::vector<s16> want(expected[round].begin() + frame * 256,
                                        expected[round].begin() + (frame + 1) * 256);
            EXPECT_EQ(pcm, want) << "round " << round << " frame " << frame;
        }
    }
}

TEST(Atrac9Kit, DecodesOnlyWhatTheInputHolds) {
    const Fixture& f = fixture();
    ASSERT_FALSE(f.expected.empty());
    const std::vector<u8>& sf = f.superframe;
    std::vector<u8> other(sf.rbegin(), sf.rend());
    Handle handle;
    ASSERT_EQ(Atrac9InitDecoder(handle.h, f.config.data()), 0);
    // Each step uses its own buffer, so that no input follows the previous frame's.
    struct Step {
        const char* what;
        const u8* data;
        std::size_t size;
        s32 result;
        int decode; // libavcodec's decode of the superframe that the frame is from, or -1
        int frame;
    };
    // A start needs all 480 bytes; a later frame needs the whole rest of its superframe: 360, then
    // 240, then 120. The reversed bytes are long enough for the fourth frame but differ from what
    // belongs there, so they are refused as short input. That refusal must not disturb the codec
    // state, because the next good start is compared with decode 1.
    const Step steps[] = {
        {"a superframe start short of one byte", sf.data(), 479, atrac9::kErrShortInput, -1, 0},
        {"the whole superframe", sf.data(), 480, 0, 0, 0},
        {"its rest in another buffer", sf.data() + 120, 360, 0, 0, 1},
        {"its rest again, from the third frame", sf.data() + 240, 240, 0, 0, 2},
        {"other bytes where the rest belongs", other.data(), 120, atrac9::kErrShortInput, -1, 0},
        {"a superframe start again", sf.data(), 480, 0, 1, 0},
        {"the rest, one frame short", sf.data() + 120, 240, atrac9::kErrShortInput, -1, 0},
        {"a last superframe", sf.data(), 480, 0, -1, 0},
    };
    // Every buffer stays mapped, so that none lands where an earlier one's frame ended.
    std::vector<std::unique_ptr<TestSupport::GuardedBuffer>> buffers;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        buffers.push_back(std::make_unique<TestSupport::GuardedBuffer>());
        const u8* at = buffers.back()->place(step.data, step.size);
        std::vector<s16> pcm(256);
        s32 used = 0;
        ASSERT_EQ(Atrac9Decode(handle.h, at, static_cast<u32>(step.size), pcm.data(), &used),
                  step.result);
        // A call consumes a single frame, so this is 120 even when 480 bytes were given.
        if (step.result == 0) {
            EXPECT_EQ(used, 120);
        }
        // The last step has no reference: it only checks that a full start is accepted after a
        // refusal.
        if (step.decode >= 0) {
            const std::vector<s16>& decoded = f.expected[static_cast<std::size_t>(step.decode)];
            const std::vector<s16> want(decoded.begin() + step.frame * 256,
                                        decoded.begin() + (step.frame + 1) * 256);
            EXPECT_EQ(pcm, want);
        }
    }
}

} // namespace
