/*
 * Checks the WAV captures of voices and output buffers by reading the files back from a temporary
 * folder. The fixture points the capture setting at that folder and resets the module so that each
 * test starts with captures on. One test renders real voices and compares header and samples,
 * while the others call the capture functions directly for the opening rules and the byte budget.
 */
#include <filesystem>
#include <vector>

#include "tests/runtime/services/ngs2_fixture.h"

namespace {

using namespace ngs2_test;
namespace fs = std::filesystem;

// Header fields as stored, kept apart from the samples so that the sizes the header claims can be
// checked against what the file holds.
struct Wav {
    u32 riff_size = 0;
    u16 format = 0;
    u16 channels = 0;
    u32 rate = 0;
    u32 byte_rate = 0;
    u16 align = 0;
    u16 bits = 0;
    u32 data_size = 0;
    std::vector<float> samples;
};

Wav read_wav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<u8> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav w;
    // Accepts only the plain 44-byte header, with the data chunk directly behind a 16-byte format
    // chunk. Anything else records a failure and returns an empty Wav, so the caller goes on to
    // its own checks.
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 || std::memcmp(b.data() + 36, "data", 4) != 0) {
        ADD_FAILURE() << "not a WAV header: " << path;
        return w;
    }
    std::memcpy(&w.riff_size, b.data() + 4, 4);
    std::memcpy(&w.format, b.data() + 20, 2);
    std::memcpy(&w.channels, b.data() + 22, 2);
    std::memcpy(&w.rate, b.data() + 24, 4);
    std::memcpy(&w.byte_rate, b.data() + 28, 4);
    std::memcpy(&w.align, b.data() + 32, 2);
    std::memcpy(&w.bits, b.data() + 34, 2);
    std::memcpy(&w.data_size, b.data() + 40, 4);
    // Counted from the file's length and not from data_size, so samples can be read even before
    // the header has been completed.
    w.samples.resize((b.size() - 44) / 4);
    if (!w.samples.empty()) {
        std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 4);
    }
    return w;
}

class Ngs2Capture : public Ngs2Test {
protected:
    void SetUp() override {
        Ngs2Test::SetUp();
        folder = temp.path() / "wav";
        fs::create_directories(folder);
        // Set before the reset below; a test that changes a capture variable later has to reset
        // again in the same way.
        setenv("VELMORA_AUDIO_WAV_DIR", folder.c_str(), 1);
        ngs2::reset_for_test();
    }
    std::vector<fs::path> files(const std::string& prefix) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            // True only when the name starts with the prefix, as the search may match at position
            // 0 alone. The order of the results is unspecified, so callers check their number
            // first.
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    fs::path folder;
};

TEST_F(Ngs2Capture, VoiceAndBufferCapturesAreFloatWavFiles) {
    // Both captures below must still have two channels, so this setting must not change them.
    setenv("VELMORA_AUDIO_WAV_CH", "6", 1);
    ngs2::reset_for_test();
    std::vector<s16> data(4096);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The largest value is 4095 * 7 = 28665, which fits in s16. Each sample is different, so a
        // shift or a channel swap is caught.
        data[i] = static_cast<s16>(i * 7);
    }
    Ngs2Voice* master = voice(rack(ngs2::kRackMastering));
    control(master, Chain{}.add(0x30000000, 2u).add(6, 0u));
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    sampler_setup(v, ngs2::kWavePcm16, 2, 48000);
    set_blocks(v, data.data(), 1, {Ngs2Block{0, 8192, 0, 0, 0, 0, 0}}); // streamed: a major start
    event(v, 0);
    connect(v, 0, master);
    // 256 stereo frames per render. Three renders make 768 of the 2048 frames in the block, so the
    // voice never runs out.
    std::vector<float> out(256 * 2);
    const Ngs2RenderBuffer buffer{address(out.data()), out.size() * 4, 0, 2};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ngs2_render(system, &buffer, 1), 0);
    }
    event(v, 2); // finishes the voice's capture
    const std::vector<fs::path> voices = files("voice_r2_v0_");
    ASSERT_EQ(voices.size(), 1u);
    const Wav w = read_wav(voices[0]);
    EXPECT_EQ(w.format, 3);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.byte_rate, 48000u * 8);
    EXPECT_EQ(w.align, 8);
    EXPECT_EQ(w.bits, 32);
    // Each frame is two 4-byte floats, so 768 frames take 6144 bytes. The RIFF size adds 36, the
    // header without its first 8 bytes.
    EXPECT_EQ(w.data_size, 768u * 8);
    EXPECT_EQ(w.riff_size, 768u * 8 + 36);
    ASSERT_EQ(w.samples.size(), 768u * 2);
    for (std::size_t i = 0; i < w.samples.size(); ++i) {
        ASSERT_EQ(w.samples[i], static_cast<float>(data[i]) / 32768.0f) << i;
    }
    // The buffer capture keeps the buffer's two channels; its header follows at the next summary
    // or when the budget ends it, its samples are there already.
    ngs2::reset_captures_for_test();
    const Wav m = read_wav(folder / "master_b0.wav");
    EXPECT_EQ(m.channels, 2);
    EXPECT_EQ(m.rate, 48000u);
    EXPECT_EQ(m.data_size, 768u * 8);
    ASSERT_EQ(m.samples.size(), 768u * 2);
    // Left channel of frame 300, which belongs to the second render, so the buffers must follow
    // each other without a gap.
    EXPECT_EQ(m.samples[600], static_cast<float>(data[600]) / 32768.0f);
}

TEST_F(Ngs2Capture, OpeningRules) {
    WavCapture c{};
    // One to eight channels are allowed, and a refused count must not leave a file behind.
    EXPECT_EQ(ngs2_wav_open(&c, "nine.wav", 9, 48000), 0);
    EXPECT_EQ(ngs2_wav_open(&c, "none.wav", 0, 48000), 0);
    EXPECT_FALSE(fs::exists(folder / "nine.wav"));
    ASSERT_EQ(ngs2_wav_open(&c, "eight.wav", 8, 48000), 1);
    EXPECT_EQ(ngs2_wav_open(&c, "again.wav", 2, 48000), 0); // already open
    ngs2::wav_finish(c);
    EXPECT_EQ(read_wav(folder / "eight.wav").channels, 8);
    unsetenv("VELMORA_AUDIO_WAV_DIR");
    ngs2::reset_for_test();
    // The capture was finished above and can be opened again, so the refusal comes from the
    // missing folder setting.
    EXPECT_EQ(ngs2_wav_open(&c, "off.wav", 2, 48000), 0);
    EXPECT_FALSE(fs::exists(folder / "off.wav"));
}

TEST_F(Ngs2Capture, BudgetRunsOut) {
    const std::string log = log_on();
    // Room to open (1 MiB) and for 1000 stereo frames after it.
    ngs2::set_wav_budget_for_test(0x100000 + 8000);
    WavCapture c{};
    ASSERT_EQ(ngs2_wav_open(&c, "a.wav", 2, 48000), 1);
    std::vector<float> frames(2 * 0x20000, 0.25f);
    // Takes exactly 1 MiB (0x20000 frames of 8 bytes) and leaves 8000 bytes.
    ngs2::wav_write(c, frames.data(), 0x20000);
    // Needs 8008 bytes, one frame more than is left. The whole write is dropped, the budget falls
    // to zero and the file is closed with a header that counts only the first write.
    ngs2::wav_write(c, frames.data(), 1001);
    EXPECT_EQ(ngs2::wav_budget_for_test(), 0u);
    EXPECT_EQ(c.file, nullptr);
    const Wav w = read_wav(folder / "a.wav");
    EXPECT_EQ(w.data_size, 0x20000u * 8);
    WavCapture d{};
    EXPECT_EQ(ngs2_wav_open(&d, "b.wav", 2, 48000), 0);
    EXPECT_NE(read_text(log).find("wav.budget_reached"), std::string::npos);
}

} // namespace
