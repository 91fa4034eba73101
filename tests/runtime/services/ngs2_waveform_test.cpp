/*
 * Checks how wave data becomes playable blocks: parsing from memory, parsing from a file, and
 * computing a block for a range of samples. A small builder assembles RIFF images in memory, and
 * the tests compare the parsed format, sample counts and blocks with values worked out by hand.
 * ATRAC9 cases install a fake decoder kit first, whose superframes are 16 samples in 40 bytes, and
 * some check at the end that no decoder handle stays open. One test takes files from ffmpeg and
 * renders them through a sampler and a mastering voice.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/services/file.h"
#include "tests/runtime/services/ngs2_fixture.h"
#include "tests/support/ffmpeg_tools.h"

namespace {

using namespace ngs2_test;

// A RIFF/WAVE file built chunk by chunk.
class Riff {
public:
    // The size is written as 0 to hold its place; done() fills it in once the chunks are known.
    Riff() {
        put("RIFF");
        put32(0);
        put("WAVE");
    }
    Riff& chunk(const char* id, const std::vector<u8>& payload) {
        put(id);
        put32(static_cast<u32>(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        // RIFF chunks start on even offsets. The pad byte is not counted in the size: a payload of
        // 5 says 5 and takes 6 bytes, so a parser has to round up to find the next chunk.
        if (payload.size() & 1) {
            bytes.push_back(0);
        }
        return *this;
    }
    // The extensible tag 0xFFFE carries the console's ATRAC9 sub-format.
    Riff& fmt(u16 tag, u16 channels, u32 rate, u16 bits, u32 config = 0) {
        // The payload is 16 bytes for a plain header and 40 for an extensible one. A config needs
        // 52, because it is stored at byte 44, past the end of the 40-byte form.
        std::vector<u8> p(config != 0 ? 52 : tag == 0xFFFE ? 40 : 16, 0);
        set16(p, 0, tag);
        set16(p, 2, channels);
        set32(p, 4, rate);
        // The size of one frame in bytes: 2 channels of 16 bits give 4. The ATRAC9 rows pass 0
        // bits and so get 0 here.
        set16(p, 12, static_cast<u16>(channels * bits / 8));
        set16(p, 14, bits);
        if (tag == 0xFFFE) {
            static const u8 atrac9[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                                          0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};
            // The length of the extension: 18 bytes up to and including this field plus 22 make
            // the 40 of the extensible header.
            set16(p, 16, 22);
            std::memcpy(p.data() + 24, atrac9, 16);
        }
        if (config != 0) {
            set32(p, 44, config);
        }
        return chunk("fmt ", p);
    }
    Riff& fact(u32 samples, u32 delay) {
        std::vector<u8> p(8, 0);
        set32(p, 0, samples);
        set32(p, 4, delay);
        return chunk("fact", p);
    }
    // Writes one loop record. The end is the last sample played, not the one after it, so 1000 to
    // 4999 is a loop of 4000 samples.
    Riff& smpl(u32 start, u32 end) {
        std::vector<u8> p(60, 0);
        set32(p, 28, 1);
        set32(p, 44, start);
        set32(p, 48, end);
        return chunk("smpl", p);
    }
    Riff& data(u32 size) {
        // Has to be taken before the chunk is added: the payload will start 8 bytes further on,
        // after the identifier and the size.
        data_offset = static_cast<u32>(bytes.size() + 8);
        return chunk("data", std::vector<u8>(size, 0x11));
    }
    std::vector<u8> done() {
        std::vector<u8> out = bytes;
        // The RIFF size leaves out the first 8 bytes, its own identifier and size field. It is
        // patched in the copy, so the builder itself stays unchanged.
        const u32 size = static_cast<u32>(out.size() - 8);
        std::memcpy(out.data() + 4, &size, 4);
        return out;
    }
    // Overwrites bytes in place and never grows the vector, so the caller must have sized it to at
    // least at + 2; set32 needs at + 4.
    static void set16(std::vector<u8>& p, std::size_t at, u16 v) {
        std::memcpy(p.data() + at, &v, 2);
    }
    static void set32(std::vector<u8>& p, std::size_t at, u32 v) {
        std::memcpy(p.data() + at, &v, 4);
    }
    std::vector<u8> bytes;
    u32 data_offset = 0;

private:
    void put(const char* id) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<u8>(id[i]));
        }
    }
    void put32(u32 v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<u8>(v >> (8 * i)));
        }
    }
};

// Uses EXPECT so that one bad field does not hide the others. Failures are reported at these
// lines, so callers that loop over cases add a trace to tell which case it was.
void expect_block(const Ngs2Block& b, u32 offset, u32 size, u32 repeat, u32 skip, u32 samples) {
    EXPECT_EQ(b.offset, offset);
    EXPECT_EQ(b.size, size);
    EXPECT_EQ(b.repeat, repeat);
    EXPECT_EQ(b.skip, skip);
    EXPECT_EQ(b.samples, samples);
}

class Ngs2Waveform : public Ngs2Test {};

// The file has 32000 / 4 = 8000 samples. The first block runs from the start through the end of
// the loop, 5000 samples or 20000 bytes. The second starts 1000 * 4 = 4000 bytes in, holds the
// 4000 loop samples and repeats without end. The 3000 samples after the loop are in neither block.
TEST_F(Ngs2Waveform, LoopedStereoPcmSplitsIntoIntroAndLoop) {
    Riff riff;
    riff.fmt(1, 2, 44100, 16).smpl(1000, 4999).data(32000);
    const std::vector<u8> file = riff.done();
    Ngs2WaveformInfo info;
    ASSERT_EQ(ngs2_parse_data(file.data(), file.size(), &info), 0);
    EXPECT_EQ(info.format.type, ngs2::kWavePcm16);
    EXPECT_EQ(info.format.channels, 2u);
    EXPECT_EQ(info.format.sample_rate, 44100u);
    EXPECT_EQ(info.samples, 8000u);
    EXPECT_EQ(info.block_align, 4u);
    EXPECT_EQ(info.data_offset, riff.data_offset);
    EXPECT_EQ(info.format.frame_offset, riff.data_offset);
    EXPECT_EQ(info.loop_start, 1000u);
    EXPECT_EQ(info.loop_end, 4999u);
    ASSERT_EQ(info.block_count, 2u);
    expect_block(info.blocks[0], riff.data_offset, 20000, 0, 0, 5000);
    expect_block(info.blocks[1], riff.data_offset + 4000, 16000, 0xFFFFFFFFu, 0, 4000);

    // With loop blocks switched off, the same bytes give a single block over all 8000 samples, so
    // the tail after the loop is played too.
    setenv("VELMORA_NGS2_NO_LOOP_BLOCKS", "1", 1);
    ngs2::reset_for_test();
    ASSERT_EQ(ngs2_parse_data(file.data(), file.size(), &info), 0);
    ASSERT_EQ(info.block_count, 1u);
    expect_block(info.blocks[0], riff.data_offset, 32000, 0, 0, 8000);
}

// PCM and float counts come from the data size, so 600 bytes of 16-bit stereo are 150 samples.
// ATRAC9 takes its count from the fact chunk, here 100. Without a loop chunk the loop end is the
// last sample, count minus 1.
TEST_F(Ngs2Waveform, TypesAndSampleCounts) {
    ngs2::set_atrac9_kit_for_test(&fake_kit::kit);
    struct Case {
        u16 tag, channels, bits;
        u32 config;
        bool fact;
        u32 type, samples, loop_end;
    };
    // Type 0: refused, a form the sound graph cannot play.
    const Case cases[] = {
        {1, 2, 16, 0, false, ngs2::kWavePcm16, 600 / 4, 149},
        {1, 1, 8, 0, false, ngs2::kWavePcm8, 600, 599},
        {3, 2, 32, 0, false, ngs2::kWaveFloat, 600 / 8, 74},
        {0xFFFE, 2, 0, 0xFE, true, ngs2::kWaveAtrac9, 100, 99},
        {1, 2, 24, 0, false, 0, 0, 0},
        {1, 1, 4, 0, false, 0, 0, 0},
        {3, 1, 64, 0, false, 0, 0, 0},
        {2, 1, 4, 0, true, 0, 0, 0},
        {0x166, 1, 0, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag << " " << c.bits);
        Riff riff;
        riff.fmt(c.tag, c.channels, 48000, c.bits, c.config);
        if (c.fact) {
            riff.fact(100, 8);
        }
        riff.data(600);
        const std::vector<u8> file = riff.done();
        Ngs2WaveformInfo info;
        // These rows differ from accepted ones in tag or width, such as 24-bit PCM or 64-bit
        // float. The fact chunk in the row with tag 2 does not save it.
        if (c.type == 0) {
            EXPECT_EQ(static_cast<u32>(ngs2_parse_data(file.data(), file.size(), &info)), ngs2::kErrWaveform);
            continue;
        }
        ASSERT_EQ(ngs2_parse_data(file.data(), file.size(), &info), 0);
        EXPECT_EQ(info.format.type, c.type);
        EXPECT_EQ(info.samples, c.samples);
        EXPECT_EQ(info.loop_end, c.loop_end);
        // The superframe figures come from the fake kit: 4 frames of 4 samples make 16. The delay
        // of 8 from the fact chunk becomes both the frame margin and the skip of the block.
        if (c.config != 0) {
            EXPECT_EQ(info.format.config, c.config);
            EXPECT_EQ(info.frame_samples, 4u);
            EXPECT_EQ(info.superframe_frames, 4u);
            EXPECT_EQ(info.superframe_size, 40u);
            EXPECT_EQ(info.superframe_samples, 16u);
            EXPECT_EQ(info.delay, 8u);
            EXPECT_EQ(info.format.frame_margin, 8u);
            expect_block(info.blocks[0], riff.data_offset, 600, 0, 8, 100);
        }
    }
    // Parsing must give back any decoder it opens, also over several files in a row.
    EXPECT_EQ(fake_kit::handles, 0);
}

// Files as ffmpeg writes them: the extensible header for more than two channels and for samples
// wider than 16 bits, the plain one otherwise. What the sound graph plays sounds as ffmpeg
// decodes it; the rest is refused.
TEST_F(Ngs2Waveform, FilesMadeByFfmpegPlayAsFfmpegDecodesThemOrAreRefused) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    struct Case {
        const char* codec;
        u32 channels;
        const char* layout;
        u32 type; // 0: refused
    };
    const Case cases[] = {
        {"pcm_s16le", 2, "stereo", ngs2::kWavePcm16}, {"pcm_s16le", 6, "5.1", ngs2::kWavePcm16},
        {"pcm_u8", 1, "mono", ngs2::kWavePcm8},       {"pcm_f32le", 2, "stereo", ngs2::kWaveFloat},
        {"pcm_s24le", 2, "stereo", 0},                {"pcm_s32le", 1, "mono", 0},
        {"adpcm_ms", 1, "mono", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.codec << " " << c.channels);
        std::string tones;
        // Channels differ in both pitch and level, 300 Hz at 0.3 for the first and 470 Hz at 0.4
        // for the second, so swapped channels cannot pass. At six channels the loudest is 0.8,
        // still below full scale.
        for (u32 ch = 0; ch < c.channels; ++ch) {
            tones += (ch ? "|" : "") + std::to_string(0.3 + 0.1 * ch) + "*sin(2*PI*" +
                     std::to_string(300 + 170 * ch) + "*t)";
        }
        const std::string path = (temp.path() / (std::string{c.codec} + ".wav")).string();
        ASSERT_TRUE(TestSupport::Ffmpeg("-f lavfi -i 'aevalsrc=" + tones + ":s=48000:d=0.1:c=" +
                                        c.layout + "' -c:a " + c.codec + " '" + path + "'"));
        std::vector<u8> file;
        {
            std::ifstream in(path, std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        Ngs2WaveformInfo info;
        const s32 rc = ngs2_parse_data(file.data(), file.size(), &info);
        if (c.type == 0) {
            EXPECT_EQ(static_cast<u32>(rc), ngs2::kErrWaveform);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(info.format.type, c.type);
        EXPECT_EQ(info.format.channels, c.channels);
        EXPECT_EQ(info.format.sample_rate, 48000u);
        const std::vector<u8> decoded = TestSupport::FfmpegDecode(path, "f32le");
        std::vector<float> reference(decoded.size() / 4);
        std::memcpy(reference.data(), decoded.data(), reference.size() * 4);
        // The parsed count is per channel while the decoded floats are interleaved, hence the
        // division.
        EXPECT_EQ(info.samples, reference.size() / c.channels);
        ASSERT_EQ(info.block_count, 1u);

        Ngs2Rack* samplers = rack(ngs2::kRackSampler);
        Ngs2Rack* masters = rack(ngs2::kRackMastering);
        Ngs2Voice* v = voice(samplers);
        Ngs2Voice* master = voice(masters);
        // Giving the master the channel count of the file lets each channel go straight to its own
        // output.
        control(master, Chain{}.add(0x30000000, c.channels));
        event(master, 0);
        sampler_setup(v, info.format.type, c.channels, info.format.sample_rate);
        // The block offset counts from the start of the file image, header included, so the base
        // passed is the file and not its data chunk. The vector must stay alive until the render
        // is done.
        set_blocks(v, file.data(), 0, {info.blocks[0]});
        event(v, 0);
        connect(v, 0, master);
        // The 7.0 fill is outside the range of the tones, so a sample the render failed to write
        // is caught.
        std::vector<float> out(256 * c.channels, 7.0f);
        const Ngs2RenderBuffer buffer{address(out.data()), out.size() * sizeof(float), 0, c.channels};
        ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Compared for equality, not nearness: conversion, routing and unit gain must leave
            // the values bit for bit as ffmpeg decodes them.
            ASSERT_EQ(out[i], reference[i]) << "sample " << i;
        }
        // The next case uses the same system, so these voices have to go or they would still take
        // part in its render.
        ngs2_rack_destroy(samplers, nullptr);
        ngs2_rack_destroy(masters, nullptr);
    }
}

// Loop points count decoded samples with the delay included. The intro ends after sample 79, so it
// takes 80 / 16 = 5 superframes or 200 bytes, skips 8 and plays 72. The loop start 20 lies 4
// samples into superframe 1, so that block starts at byte 40, skips 4 and plays 60 from 4
// superframes.
TEST_F(Ngs2Waveform, LoopedAtrac9SplitsOnSuperframes) {
    ngs2::set_atrac9_kit_for_test(&fake_kit::kit);
    Riff riff;
    riff.fmt(0xFFFE, 2, 48000, 0, 0xFE).fact(100, 8).smpl(20, 79).data(400);
    const std::vector<u8> file = riff.done();
    Ngs2WaveformInfo info;
    ASSERT_EQ(ngs2_parse_data(file.data(), file.size(), &info), 0);
    ASSERT_EQ(info.block_count, 2u);
    expect_block(info.blocks[0], riff.data_offset, 200, 0, 8, 72);
    expect_block(info.blocks[1], riff.data_offset + 40, 160, 0xFFFFFFFFu, 4, 60);
}

TEST_F(Ngs2Waveform, RefusedInputs) {
    const std::vector<u8> good = Riff{}.fmt(1, 2, 48000, 16).data(64).done();
    std::vector<u8> not_riff = good;
    not_riff[0] = 'X';
    const std::vector<u8> no_data = Riff{}.fmt(1, 2, 48000, 16).done();
    const std::vector<u8> no_channels = Riff{}.fmt(1, 0, 48000, 16).data(64).done();
    // The size field of 7 agrees with the 15 bytes, so what makes this input bad is the chunk
    // header cut off inside its identifier.
    const std::vector<u8> fifteen = {'R', 'I', 'F', 'F', 7, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't'};
    const std::vector<u8>* inputs[] = {&not_riff, &no_data, &no_channels, &fifteen};
    Ngs2WaveformInfo info;
    for (const std::vector<u8>* in : inputs) {
        EXPECT_EQ(static_cast<u32>(ngs2_parse_data(in->data(), in->size(), &info)), ngs2::kErrWaveform);
    }
    // Eleven bytes are one short of the 12-byte RIFF header, although the buffer behind them is
    // good.
    EXPECT_EQ(static_cast<u32>(ngs2_parse_data(good.data(), 11, &info)), ngs2::kErrWaveform);
    EXPECT_EQ(static_cast<u32>(ngs2_parse_data(nullptr, 100, &info)), ngs2::kErrWaveform);
    EXPECT_EQ(static_cast<u32>(ngs2_parse_data(good.data(), good.size(), nullptr)), ngs2::kErrArgument);
    // The unchanged input still parses, so the refusals above come from what was altered in it.
    EXPECT_EQ(ngs2_parse_data(good.data(), good.size(), &info), 0);
}

TEST_F(Ngs2Waveform, ChunkWalkStopsAtTheEndOfWhatItWasGiven) {
    // The given bytes end four bytes into a chunk header, right before a page that faults.
    std::vector<u8> bytes = Riff{}.fmt(1, 2, 48000, 16).data(8).done();
    // Added after done(), so the RIFF size does not count these four bytes. The data chunk comes
    // before them, which is why the parse still succeeds.
    bytes.insert(bytes.end(), {'j', 'u', 'n', 'k'});
    const GuardedBytes guarded(bytes);
    Ngs2WaveformInfo info;
    ASSERT_EQ(ngs2_parse_data(guarded.data(), bytes.size(), &info), 0);
    EXPECT_EQ(info.data_size, 8u);
    // A header cut after its identifier at the very start of the chunks.
    const std::vector<u8> cut = {'R', 'I', 'F', 'F', 7, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't'};
    const GuardedBytes guarded_cut(cut);
    EXPECT_EQ(static_cast<u32>(ngs2_parse_data(guarded_cut.data(), cut.size(), &info)), ngs2::kErrWaveform);
}

// The header of the data chunk must lie within the bytes that are read, but the payload may run on
// beyond them. In near.wav the data starts 3952 bytes into the RIFF image; in far.wav the longer
// junk chunk moves it to 4152, out of reach.
TEST_F(Ngs2Waveform, FileFormReadsTheFirst4096Bytes) {
    namespace fs = std::filesystem;
    const fs::path game = temp.path() / "game";
    fs::create_directories(game / "sound");
    runtime_file_configure(game.c_str(), (temp.path() / "user").c_str());
    const auto write = [&](const char* name, const std::vector<u8>& bytes, std::size_t lead) {
        std::FILE* f = std::fopen((game / "sound" / name).c_str(), "wb");
        // One byte more than needed keeps the vector from being empty when lead is 0; fwrite still
        // writes just lead bytes.
        const std::vector<u8> padding(lead + 1, 0);
        std::fwrite(padding.data(), 1, lead, f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    Riff near;
    near.fmt(1, 1, 48000, 16).chunk("junk", std::vector<u8>(3900, 0)).data(20000);
    write("near.wav", near.done(), 100);
    Riff far;
    far.fmt(1, 1, 48000, 16).chunk("junk", std::vector<u8>(4100, 0)).data(20000);
    write("far.wav", far.done(), 0);
    Ngs2WaveformInfo info;
    ASSERT_EQ(ngs2_parse_file("/app0/sound/near.wav", 100, &info), 0);
    // The offset is counted from the RIFF header, not from the start of the file, so the 100 bytes
    // of lead are not in it.
    EXPECT_EQ(info.data_offset, near.data_offset);
    EXPECT_EQ(info.data_size, 20000u);
    EXPECT_EQ(info.samples, 10000u);
    EXPECT_EQ(static_cast<u32>(ngs2_parse_file("/app0/sound/far.wav", 0, &info)), ngs2::kErrWaveform);
    EXPECT_EQ(static_cast<u32>(ngs2_parse_file("/app0/sound/none.wav", 0, &info)), ngs2::kErrWaveform);
    // An offset beyond the end of the file leaves nothing to parse and is reported like a missing
    // file.
    EXPECT_EQ(static_cast<u32>(ngs2_parse_file("/app0/sound/near.wav", 1 << 20, &info)), ngs2::kErrWaveform);
    EXPECT_EQ(static_cast<u32>(ngs2_parse_file(nullptr, 0, &info)), ngs2::kErrWaveform);
    // At offset 0 this file holds zero padding and no RIFF header, yet the missing result pointer
    // is the error that comes back.
    EXPECT_EQ(static_cast<u32>(ngs2_parse_file("/app0/sound/near.wav", 0, nullptr)), ngs2::kErrArgument);
}

// The size expected here is the byte offset where the range ends, not a length. For 16-bit stereo,
// position 100 gives offset 400, and 50 samples of 4 bytes end at 600. The second row adds its
// frame offset of 44 to both figures.
TEST_F(Ngs2Waveform, BlockCalculation) {
    ngs2::set_atrac9_kit_for_test(&fake_kit::kit);
    struct Case {
        Ngs2WaveformFormat format;
        u32 position, samples;
        u32 rc;
        u32 offset, size, skip, out_samples;
    };
    const Case cases[] = {
        {{ngs2::kWavePcm16, 2, 48000, 0, 0, 0}, 100, 50, 0, 400, 600, 0, 50},
        {{ngs2::kWavePcm8, 1, 48000, 0, 44, 0}, 100, 50, 0, 144, 194, 0, 50},
        {{ngs2::kWaveFloat, 2, 48000, 0, 0, 0}, 10, 5, 0, 80, 120, 0, 5},
        // Superframes of 16 samples and 40 bytes, 10 samples of margin.
        {{ngs2::kWaveAtrac9, 2, 48000, 0xFE, 0, 10}, 100, 500, 0, 240, 1280, 14, 400},
        {{ngs2::kWaveAtrac9, 2, 48000, 0xFE, 0, 0}, 0, 16, 0, 0, 40, 0, 16},
        {{ngs2::kWaveAtrac9, 2, 48000, 0xFE, 0, 10}, 100, 50, 0, 240, 280, 14, 0},
        {{ngs2::kWaveAtrac9, 2, 48000, 0xFD, 0, 0}, 0, 16, ngs2::kErrWaveform, 0, 0, 0, 0},
        {{ngs2::kWaveAtrac9, 2, 48000, 0, 0, 0}, 0, 16, 0, 0, 0, 0, 0},
        {{0x99, 2, 48000, 0, 0, 0}, 0, 16, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format.type << " " << c.format.config);
        Ngs2Block block;
        // The fill proves that zeros expected in the block were written by the call, in the
        // failing row as well.
        std::memset(&block, 0xEE, sizeof(block));
        EXPECT_EQ(static_cast<u32>(ngs2_calc_block(&c.format, c.position, c.samples, &block, 0, 0)), c.rc);
        expect_block(block, c.offset, c.size, 0, c.skip, c.out_samples);
        EXPECT_EQ(block.user, 0u);
    }
    Ngs2Block block;
    // A missing format counts as a bad waveform, a missing output block as a bad argument.
    EXPECT_EQ(static_cast<u32>(ngs2_calc_block(nullptr, 0, 0, &block, 0, 0)), ngs2::kErrWaveform);
    EXPECT_EQ(static_cast<u32>(ngs2_calc_block(&cases[0].format, 0, 0, nullptr, 0, 0)), ngs2::kErrArgument);
    EXPECT_EQ(fake_kit::handles, 0);
}

} // namespace
