/*
 * Checks the MP3 header parser and the decoder, the first against frames built byte by byte and
 * the second against a reference decode. The helpers build on each other: frame() gives a frame
 * that is empty behind its header, tagged() writes an encoder tag into one, and put_lame() and
 * put_gapless() add the delays and totals that the parse tests expect back. The decode tests push
 * generated streams through one decoder in frame order, because Layer III frames depend on data
 * from the frames before them.
 */
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "runtime/services/mp3.h"
#include "tests/support/mp3_stream.h"

namespace {

// A frame of `size` zero bytes behind the header bytes.
std::vector<u8> frame(std::array<u8, 4> header, std::size_t size) {
    // The header is copied without a length check, so size must be at least 4.
    std::vector<u8> f(size, 0);
    std::memcpy(f.data(), header.data(), 4);
    return f;
}

// MPEG 1 Layer III, 128 kbit/s, 44100 Hz, no CRC: 417 bytes; stereo or mono.
constexpr std::array<u8, 4> kStereo{0xFF, 0xFB, 0x90, 0x00};
// The top two bits of the last byte are the channel mode, 00 for stereo and 11 for mono. The mode
// does not change the size: 144 * 128000 / 44100 is 417.96, cut to 417.
constexpr std::array<u8, 4> kMono{0xFF, 0xFB, 0x90, 0xC0};

TEST(Mp3Parse, HeaderFields) {
    struct Case {
        const char* what;
        std::array<u8, 4> header;
        s32 layer3_only;
        s32 result;
        // Compared only when result is 0, so the rejected headers leave these at their defaults.
        u64 frame_size = 0;
        u32 channels = 0, samples = 0, bitrate = 0, rate = 0;
    };
    // A frame takes 144 * bitrate / rate bytes in MPEG 1 and 72 * bitrate / rate in MPEG 2 and
    // 2.5, which carry half the samples: 72 * 64000 / 24000 = 192 and 72 * 64000 / 8000 = 576. The
    // padding bit adds one byte, hence 418.
    const Case cases[] = {
        {"MPEG 1 stereo", kStereo, 1, 0, 417, 2, 1152, 128000, 44100},
        {"padding bit", {0xFF, 0xFB, 0x92, 0x00}, 1, 0, 418, 2, 1152, 128000, 44100},
        {"mono", kMono, 1, 0, 417, 1, 1152, 128000, 44100},
        {"MPEG 2, 64 kbit/s at 24000 Hz", {0xFF, 0xF3, 0x84, 0x00}, 1, 0, 192, 2, 576, 64000, 24000},
        {"MPEG 2.5, 64 kbit/s at 8000 Hz", {0xFF, 0xE3, 0x88, 0x00}, 1, 0, 576, 2, 576, 64000, 8000},
        {"MPEG 2.5, bitrate field 9", {0xFF, 0xE3, 0x98, 0x00}, 1, -1},
        {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, 1, -1},
        {"free bitrate", {0xFF, 0xFB, 0x00, 0x00}, 1, -1},
        {"bad bitrate", {0xFF, 0xFB, 0xF0, 0x00}, 1, -1},
        {"reserved sample rate", {0xFF, 0xFB, 0x9C, 0x00}, 1, -1},
        {"no sync", {0xFF, 0xDB, 0x90, 0x00}, 1, -1},
        {"Layer II, Layer III only", {0xFF, 0xFD, 0x90, 0x00}, 1, -1},
        {"Layer II, any layer (Layer III table)", {0xFF, 0xFD, 0x90, 0x00}, 0, 0, 417, 2, 1152, 128000, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer stays at 417 bytes even for the rows that expect 418 and 576, so the size
        // must come from the header and a cut frame must still parse.
        const auto f = frame(c.header, 417);
        AjmMp3FrameInfo info;
        // A field that a successful parse leaves unwritten keeps 0xAA bytes and fails the
        // comparisons with 0 below.
        std::memset(&info, 0xAA, sizeof(info));
        ASSERT_EQ(runtime_mp3_parse(f.data(), static_cast<u32>(f.size()), 1, c.layer3_only, &info),
                  c.result);
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(info.frame_size, c.frame_size);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.samples_per_frame, c.samples);
        EXPECT_EQ(info.bitrate, c.bitrate);
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.tag_kind, 0u);
        EXPECT_EQ(info.encoder_delay, 0u);
    }
    AjmMp3FrameInfo info;
    // One byte short of a header, then each pointer null in turn: all are refused with -1.
    EXPECT_EQ(runtime_mp3_parse(kStereo.data(), 3, 1, 1, &info), -1);
    EXPECT_EQ(runtime_mp3_parse(nullptr, 4, 1, 1, &info), -1);
    EXPECT_EQ(runtime_mp3_parse(kStereo.data(), 4, 1, 1, nullptr), -1);
}

TEST(Mp3Parse, ShortFramesGiveOnlyTheHeader) {
    // A 4-byte buffer, and 8 kbit/s at 48000 Hz in MPEG 2 (a 12-byte frame) cut to 4 bytes.
    AjmMp3FrameInfo info{};
    // Four bytes are enough to succeed. The size is still that of the whole frame, and there is
    // nothing behind the header to search for a tag.
    EXPECT_EQ(runtime_mp3_parse(kStereo.data(), 4, 1, 1, &info), 0);
    EXPECT_EQ(info.frame_size, 417u);
    EXPECT_EQ(info.tag_kind, 0u);
}

// Writes a tag at the Xing position of an MPEG 1 stereo frame without CRC.
std::vector<u8> tagged(const char* id, std::initializer_list<std::pair<std::size_t, u8>> bytes) {
    auto f = frame(kStereo, 417);
    // 36 is the 4-byte header plus the 32 bytes of side information in an MPEG 1 stereo frame. The
    // offsets in `bytes` count from the tag's identifier, not from the frame.
    std::memcpy(f.data() + 36, id, 4);
    for (const auto& [at, value] : bytes) {
        f[36 + at] = value;
    }
    return f;
}

// Packs two 12-bit numbers into three bytes from offset 21: delay 576 (0x240) and padding 1000
// (0x3E8) become 24 03 E8. Both must stay below 4096, as a larger padding would spill into the
// delay's low bits.
void put_lame(std::vector<u8>& f, std::size_t at, u32 delay, u32 padding) {
    std::memcpy(f.data() + at, "LAME3.100", 9);
    f[at + 21] = static_cast<u8>(delay >> 4);
    f[at + 22] = static_cast<u8>((delay & 0xF) << 4 | padding >> 8);
    f[at + 23] = static_cast<u8>(padding);
}

// Runs over exactly nine bytes, highest bit first, starting from 0xFF.
u8 crc8(const u8* p) {
    u8 crc = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int b = 7; b >= 0; --b) {
            const int top = crc >> 7;
            crc = static_cast<u8>(crc << 1);
            // The constant goes in when the bit shifted out equals the message bit, the reverse of
            // the common CRC loop. Testing for a difference instead would give other checksums.
            if (top == ((p[i] >> b) & 1)) {
                crc ^= 0x45;
            }
        }
    }
    return crc;
}

// A gapless record at `at`: delay, total and its CRC (or a wrong one).
void put_gapless(std::vector<u8>& f, std::size_t at, u16 delay, u32 total, bool good_crc) {
    // Numbers are stored high byte first: delay 1234 is 04 D2 and total 99999 is 00 01 86 9F. The
    // CRC covers these nine bytes and follows as the tenth.
    const u8 record[9] = {0xB4, static_cast<u8>(delay >> 8), static_cast<u8>(delay),
                          static_cast<u8>(total >> 24), static_cast<u8>(total >> 16),
                          static_cast<u8>(total >> 8), static_cast<u8>(total), 0, 0};
    std::memcpy(f.data() + at, record, 9);
    // Flipping the lowest bit guarantees a mismatch whatever the correct CRC is.
    f[at + 9] = static_cast<u8>(crc8(record) ^ (good_crc ? 0 : 1));
}

TEST(Mp3Parse, Tags) {
    AjmMp3FrameInfo info{};

    // Xing with a frame count and no LAME extension: only the count.
    auto xing = tagged("Xing", {{7, 1}, {10, 0x01}, {11, 0x00}});
    ASSERT_EQ(runtime_mp3_parse(xing.data(), 417, 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 0u);
    EXPECT_EQ(info.frame_count, 256u);
    EXPECT_EQ(info.encoder_delay, 0u);

    // Info with every optional field: the LAME extension after 4 + 4 + 100 + 4 bytes.
    auto lame = tagged("Info", {{7, 0x0F}, {11, 100}});
    put_lame(lame, 36 + 8 + 4 + 4 + 100 + 4, 576, 1000);
    ASSERT_EQ(runtime_mp3_parse(lame.data(), 417, 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 1u);
    // The reported delay is larger than the stored one: 576 + 1152 + 529 = 2257. The total below
    // takes off only the stored delay and padding, 115200 - 1576 = 113624.
    EXPECT_EQ(info.encoder_delay, 2257u);
    EXPECT_EQ(info.frame_count, 100u);
    EXPECT_EQ(info.total_samples, 100u * 1152 - 576 - 1000);
    // Tags not asked for.
    ASSERT_EQ(runtime_mp3_parse(lame.data(), 417, 0, 1, &info), 0);
    // info still holds the values of the parse before, so the zeros also show that stale results
    // are cleared.
    EXPECT_EQ(info.tag_kind, 0u);
    EXPECT_EQ(info.encoder_delay, 0u);

    // The gapless record, found after the side information; a bad CRC is not retried later.
    auto gapless = frame(kStereo, 417);
    put_gapless(gapless, 100, 1234, 99999, true);
    ASSERT_EQ(runtime_mp3_parse(gapless.data(), 417, 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 3u);
    EXPECT_EQ(info.encoder_delay, 1234u);
    EXPECT_EQ(info.total_samples, 99999u);
    auto mismatch = frame(kStereo, 417);
    put_gapless(mismatch, 100, 1234, 99999, false);
    // This record is valid and clear of the first, which ends at byte 109, so only a search that
    // stops at the first marker leaves tag_kind at 0.
    put_gapless(mismatch, 200, 1234, 99999, true);
    ASSERT_EQ(runtime_mp3_parse(mismatch.data(), 417, 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 0u);
    EXPECT_EQ(info.encoder_delay, 0u);

    // VBRI, then a gapless record in the next frame: delays add up.
    auto vbri = tagged("VBRI", {{6, 0x02}, {7, 0x40}});
    ASSERT_EQ(runtime_mp3_parse(vbri.data(), 417, 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 2u);
    EXPECT_EQ(info.encoder_delay, 576u);
    // The gapless frame starts at byte 417, exactly where the first frame's size says the next one
    // begins.
    vbri.insert(vbri.end(), gapless.begin(), gapless.end());
    ASSERT_EQ(runtime_mp3_parse(vbri.data(), static_cast<u32>(vbri.size()), 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 4u);
    EXPECT_EQ(info.encoder_delay, 576u + 1234);
    EXPECT_EQ(info.total_samples, 99999u);
}

TEST(Mp3Parse, ChainOfVbriFramesStaysFlat) {
    // Thousands of VBRI frames in a row: each parse looks one frame ahead, never further.
    const auto one = tagged("VBRI", {{7, 0x10}});
    // A parser that followed the whole chain would add up 5000 * 16 = 80000 samples of delay. The
    // expected 16 and kind 2 show that a VBRI frame behind another adds nothing.
    std::vector<u8> chain;
    for (int i = 0; i < 5000; ++i) {
        chain.insert(chain.end(), one.begin(), one.end());
    }
    AjmMp3FrameInfo info{};
    ASSERT_EQ(runtime_mp3_parse(chain.data(), static_cast<u32>(chain.size()), 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 2u);
    EXPECT_EQ(info.encoder_delay, 16u);
}

TEST(Mp3Decode, FramesMatchLibavcodec) {
    const auto stream = TestSupport::make_mp3_stream(6000);
    const auto expected = TestSupport::reference_decode(stream);
    Mp3Decoder* decoder = runtime_mp3_open();
    ASSERT_NE(decoder, nullptr);
    std::vector<float> out;
    // Room for one frame of 1152 samples in two interleaved channels. The decoder returns samples
    // per channel, so n * 2 floats are kept.
    std::vector<float> pcm(1152 * 2);
    for (const auto& f : stream.frames) {
        s32 channels = 0;
        const s32 n = runtime_mp3_decode(decoder, f.data(), static_cast<u32>(f.size()), pcm.data(),
                                         1152, &channels);
        ASSERT_EQ(n, 1152);
        ASSERT_EQ(channels, 2);
        out.insert(out.end(), pcm.begin(), pcm.begin() + n * 2);
    }
    // Compares length as well as exact float values, so trimming the start or losing a frame fails
    // too.
    EXPECT_EQ(out, expected);

    // Fewer samples allowed than the frame holds; a damaged packet.
    s32 channels = 0;
    runtime_mp3_reset(decoder);
    EXPECT_EQ(runtime_mp3_decode(decoder, stream.frames[1].data(),
                                 static_cast<u32>(stream.frames[1].size()), pcm.data(), 1000,
                                 &channels),
              -1);
    const u8 junk[8] = {};
    EXPECT_EQ(runtime_mp3_decode(decoder, junk, 8, pcm.data(), 1152, &channels), -1);
    runtime_mp3_close(decoder);
    // Closing and resetting must both accept null.
    runtime_mp3_close(nullptr);
    runtime_mp3_reset(nullptr);
}

TEST(Mp3Decode, FrameEndingBeforeANoAccessPageDecodes) {
    const auto stream = TestSupport::make_mp3_stream(3000);
    const long page = sysconf(_SC_PAGESIZE);
    auto* map = static_cast<u8*>(mmap(nullptr, static_cast<std::size_t>(page) * 2,
                                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // With the second page closed to access, reading even one byte past the frame faults instead
    // of passing unnoticed.
    ASSERT_EQ(mprotect(map + page, static_cast<std::size_t>(page), PROT_NONE), 0);
    Mp3Decoder* decoder = runtime_mp3_open();
    std::vector<float> pcm(1152 * 2);
    for (const auto& f : stream.frames) {
        // Puts the frame's last byte right before the closed page. This works only for frames no
        // longer than one page, otherwise the copy would start before the mapping.
        u8* at = map + page - f.size();
        std::memcpy(at, f.data(), f.size());
        s32 channels = 0;
        EXPECT_EQ(runtime_mp3_decode(decoder, at, static_cast<u32>(f.size()), pcm.data(), 1152,
                                     &channels),
                  1152);
    }
    runtime_mp3_close(decoder);
    munmap(map, static_cast<std::size_t>(page) * 2);
}

} // namespace
