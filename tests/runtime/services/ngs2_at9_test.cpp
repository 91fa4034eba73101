/*
 * Drives the ATRAC9 path of a sampler voice with a fake codec whose output names its own frame and
 * position, so a skipped, repeated or misplaced sample shows up at once. Tests queue blocks with
 * set_blocks(), start the voice with event 0, and then either open the decoder and pull samples
 * one by one or render whole buffers through a mastering voice. They cover delay and length
 * limits, superframes split over blocks, waiting for data, recovery from bad data, and finding the
 * configuration word in a file header.
 */
#include <vector>

#include "tests/runtime/services/ngs2_fixture.h"

namespace {

using namespace ngs2_test;
using fake_kit::sample;

// Gives each test a fresh two-channel sampler voice at 48000 Hz with the configuration word 0xFE
// already set.
class Ngs2Atrac9 : public Ngs2Test {
protected:
    void SetUp() override {
        Ngs2Test::SetUp();
        // The kit and its counters are shared by all tests, so the counters start from zero here.
        ngs2::set_atrac9_kit_for_test(&fake_kit::kit);
        fake_kit::decodes = 0;
        fake_kit::handles = 0;
        v = voice(rack(ngs2::kRackSampler));
        sampler_setup(v, ngs2::kWaveAtrac9, 2, 48000, 0xFE);
    }
    void TearDown() override {
        Ngs2Test::TearDown();
        // Checked after the base teardown, so that handles released there are counted: every
        // decoder handle must be gone by now.
        EXPECT_EQ(fake_kit::handles, 0);
    }
    // The next sample frame's left channel, or -1 when none comes.
    float next() {
        // Only the left channel is returned. The -1 works as an end mark because the tests expect
        // no sample of that value.
        float frame[8] = {};
        return ngs2_at9_next(v, frame) ? frame[0] : -1.0f;
    }
    Ngs2Voice* v = nullptr;
};

TEST_F(Ngs2Atrac9, DelaySamplesAreSkippedThenTheBlockEnds) {
    // A fake superframe is 40 bytes and holds four frames of 4 samples. Two of them, numbered from
    // 1, give frames 1 to 8, or 32 samples.
    const std::vector<u8> data = fake_kit::superframes(2, 1);
    set_blocks(v, data.data(), 0, {Ngs2Block{0, 80, 0, 6, 0, 0, 0}});
    event(v, 0);
    ASSERT_EQ(ngs2_at9_open(v), 1);
    // Skipping 6 samples passes over all of frame 1 and half of frame 2.
    EXPECT_EQ(next(), sample(2, 2, 0));
    EXPECT_EQ(next(), sample(2, 3, 0));
    for (int id = 3; id <= 8; ++id) {
        for (int s = 0; s < 4; ++s) {
            ASSERT_EQ(next(), sample(id, s, 0)) << id << " " << s;
        }
    }
    EXPECT_EQ(next(), -1.0f);
    EXPECT_EQ(v->at9.waiting_data, 0u);
    // 32 samples less the 6 skipped.
    EXPECT_EQ(v->played, 26.0);
    EXPECT_EQ(v->consumed, 80u);
}

TEST_F(Ngs2Atrac9, SuperframesAreAssembledAcrossStreamedBlocks) {
    const std::vector<u8> data = fake_kit::superframes(3, 1);
    // The cuts at bytes 25 and 75 fall inside the first and second superframes: the first is
    // joined from 25 + 15 bytes and the second from 35 + 5. The third lies whole in the last
    // block.
    set_blocks(v, data.data(), 1,
               {Ngs2Block{0, 25, 0, 0, 0, 0, 0}, Ngs2Block{25, 50, 0, 0, 0, 0, 0},
                Ngs2Block{75, 45, 0, 0, 0, 0, 0}});
    event(v, 0);
    ASSERT_EQ(ngs2_at9_open(v), 1);
    for (int id = 1; id <= 12; ++id) {
        for (int s = 0; s < 4; ++s) {
            ASSERT_EQ(next(), sample(id, s, 0)) << id << " " << s;
        }
    }
    EXPECT_EQ(next(), -1.0f);
    EXPECT_EQ(v->queued, 0u);
    // The set was streamed (flag bit 0), so running dry means waiting for more data, not the end.
    EXPECT_EQ(v->at9.waiting_data, 1u);
}

TEST_F(Ngs2Atrac9, StreamWaitsForAppendedBlocksAndCompletes) {
    const std::string log = log_on();
    const std::vector<u8> first = fake_kit::superframes(1, 1);
    const std::vector<u8> second = fake_kit::superframes(2, 5);
    Ngs2Voice* master = voice(rack(ngs2::kRackMastering));
    control(master, Chain{}.add(0x30000000, 2u).add(6, 0u));
    connect(v, 0, master);
    set_blocks(v, first.data(), 1, {Ngs2Block{0, 40, 0, 0, 0, 0, 0}});
    event(v, 0);
    // One render gives 16 samples per channel, exactly one superframe.
    std::vector<float> out(16 * 2);
    const Ngs2RenderBuffer buffer{address(out.data()), out.size() * 4, 0, 2};
    // 16 samples are there; the last waits for the one after it to be interpolated towards.
    ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
    for (int n = 0; n < 15; ++n) {
        ASSERT_EQ(out[n * 2], sample(1 + n / 4, n % 4, 0)) << n;
    }
    EXPECT_EQ(out[15 * 2], 0.0f);
    // Out of blocks: silent, still playing, waiting for data.
    ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
    EXPECT_EQ(v->playing, 1u);
    EXPECT_EQ(v->at9.waiting_data, 1u);
    EXPECT_EQ(out[2], 0.0f);
    // The final set (flag bit 0 clear) continues the same stream.
    set_blocks(v, second.data(), 2, {Ngs2Block{0, 80, 0, 0, 0, 0, 0}});
    EXPECT_EQ(v->final_set, 1u);
    ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
    EXPECT_EQ(out[0], sample(4, 3, 0)); // the frame held while waiting
    EXPECT_EQ(out[2], sample(5, 0, 0));
    // The held sample and the 32 new ones make 33, so the stream needs a third render of 16 to
    // finish.
    ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
    ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
    EXPECT_EQ(v->playing, 0u);
    EXPECT_NE(read_text(log).find("reason=stream_complete"), std::string::npos) << read_text(log);
}

TEST_F(Ngs2Atrac9, LimitedStreamsEndAndTheNextStreamBegins) {
    std::vector<u8> data = fake_kit::superframes(2, 1);
    const std::vector<u8> other = fake_kit::superframes(1, 20);
    data.insert(data.end(), other.begin(), other.end());
    // Stream A: 10 samples of its first block, then a continuation block (flag bit 1); stream B
    // skips 2.
    set_blocks(v, data.data(), 1, {Ngs2Block{0, 40, 0, 0, 10, 0, 0}});
    event(v, 0);
    set_blocks(v, data.data(), 3, {Ngs2Block{40, 40, 0, 0, 0, 0, 0}});
    set_blocks(v, data.data(), 1, {Ngs2Block{80, 40, 0, 2, 5, 0, 0}});
    ASSERT_EQ(v->queued, 3u);
    // Flag bit 1 joins a block to the stream before it; without the bit the block starts a new
    // stream.
    ASSERT_EQ(v->new_stream[1], 0);
    ASSERT_EQ(v->new_stream[2], 1);
    ASSERT_EQ(ngs2_at9_open(v), 1);
    // The limit of 10 holds for the whole of stream A, so its continuation block is used up
    // without a sample being heard.
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(next(), sample(1 + n / 4, n % 4, 0)) << n;
    }
    // Stream B skips samples 0 and 1 and plays 5, which are samples 2 and 3 of frame 20 and 0 to 2
    // of frame 21.
    for (int n = 2; n < 7; ++n) {
        ASSERT_EQ(next(), sample(20 + n / 4, n % 4, 0)) << n;
    }
    EXPECT_EQ(next(), -1.0f);
    EXPECT_EQ(v->waiting, 1u);
    EXPECT_EQ(v->queued, 0u);
}

TEST_F(Ngs2Atrac9, ResynchronisesOnTheNextStreamAfterSixtyWaits) {
    const std::string log = log_on();
    std::vector<u8> data = fake_kit::superframes(1, 1);
    // Takes the place of a superframe but yields no samples. It is queued as a continuation, so
    // the voice cannot simply pass on to the good stream behind it.
    std::vector<u8> bad(40, 0xEE);
    const std::vector<u8> good = fake_kit::superframes(1, 30);
    data.insert(data.end(), bad.begin(), bad.end());
    data.insert(data.end(), good.begin(), good.end());
    set_blocks(v, data.data(), 1, {Ngs2Block{0, 40, 0, 0, 0, 0, 0}});
    event(v, 0);
    set_blocks(v, data.data(), 3, {Ngs2Block{40, 40, 0, 0, 0, 0, 0}});
    set_blocks(v, data.data(), 1, {Ngs2Block{80, 40, 0, 0, 0, 0, 0}});
    ASSERT_EQ(ngs2_at9_open(v), 1);
    for (int n = 0; n < 16; ++n) {
        ASSERT_EQ(next(), sample(1 + n / 4, n % 4, 0)) << n;
    }
    // The 61st call still returns nothing, but by its end the bad block has been dropped and only
    // the good one is queued. The next call therefore plays frame 30.
    for (int wait = 1; wait <= 61; ++wait) {
        ASSERT_EQ(next(), -1.0f) << wait;
    }
    EXPECT_EQ(v->queued, 1u);
    EXPECT_EQ(next(), sample(30, 0, 0));
    const std::string text = read_text(log);
    EXPECT_NE(text.find("ngs2.at9_waiting_for_data rack=0x1000/"), std::string::npos);
    EXPECT_NE(text.find("ngs2.resync rack=0x1000/1 voice=0 dropped_chunks=1 queued=1"), std::string::npos)
        << text;
}

TEST_F(Ngs2Atrac9, ConfigurationWordFromTheWaveformHeader) {
    // The word is set to 0 here, so the 0xFE expected below can only come from the header.
    sampler_setup(v, ngs2::kWaveAtrac9, 2, 48000, 0);
    // A header whose "fmt " chunk carries the word.
    std::vector<u8> file = {'R', 'I', 'F', 'F', 0,   0,   0,  0, 'W', 'A',
                            'V', 'E', 'f', 'm', 't', ' ', 52, 0, 0,   0};
    file.resize(file.size() + 52, 0);
    // The chunk's body starts at byte 20, after its identifier and size, which puts the word 44
    // bytes into the body.
    file[12 + 52] = 0xFE;
    set_blocks(v, file.data(), 0, {Ngs2Block{0, static_cast<u32>(file.size()), 0, 0, 0, 0, 0}});
    EXPECT_EQ(ngs2_at9_open(v), 1);
    EXPECT_EQ(v->at9.config, 0xFEu);
    EXPECT_EQ(v->wave_type, ngs2::kWaveAtrac9);

    // No word in the header: silent and type 0. The walk stops at the end of the first block,
    // right before a page that faults, with a chunk header cut after its identifier.
    const std::vector<u8> cut = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'L', 'I',
                                 'S', 'T', 4,   0,   0, 0, 1, 2, 3,   4,   'f', 'm', 't', ' '};
    // The 4-byte LIST body ends at byte 24 and "fmt " at byte 28, where the data stops. Reading
    // the chunk's size without checking the remaining length would fault.
    const GuardedBytes guarded(cut);
    sampler_setup(v, ngs2::kWaveAtrac9, 2, 48000, 0);
    set_blocks(v, guarded.data(), 0, {Ngs2Block{0, static_cast<u32>(cut.size()), 0, 0, 0, 0, 0}});
    event(v, 0);
    // Filled with 1 so that the zero below proves the render wrote silence.
    std::vector<float> out(256 * 2, 1.0f);
    const Ngs2RenderBuffer buffer{address(out.data()), out.size() * 4, 0, 2};
    ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
    EXPECT_EQ(v->wave_type, 0u);
    EXPECT_EQ(out[0], 0.0f);
}

} // namespace
