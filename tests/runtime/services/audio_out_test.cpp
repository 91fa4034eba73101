/*
 * Tests the audio output library from opening a port to the samples that reach a device, along
 * with its event log. The base fixture resets the library and the log around each test and steers
 * both through environment variables, which have to be set before the first call that reads them.
 * One derived fixture gives the log a hand-moved clock and a file to write; the other plays
 * through SDL's disk driver and compares the captured samples with the expected conversion. Calls
 * return handles, counts and error codes in one signed value, so errors are compared after a cast
 * to u32.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/services/audio_log.h"
#include "runtime/services/audio_out.h"
#include "support/temp_dir.h"

namespace {

using namespace audio_out;
using Clock = std::chrono::steady_clock;

// The type number also ends up in bits 16 to 23 of the handle: an open of type 1 gives 0x20010008.
constexpr s32 kMain = 0;
constexpr s32 kBgm = 1;
constexpr s32 kPadSpeaker = 4;
constexpr u32 kS16Stereo = 1;
constexpr u32 kF32Stereo = 4;
constexpr u32 kF32Console8 = 5;

// Format comes before rate here, while Open takes the rate first. Error codes have the top bit
// set, such as 0x80260006, so callers can test for success with handle >= 0.
s32 open_port(s32 type, u32 frames = 256, u32 format = kS16Stereo, u32 rate = 48000) {
    return Open(0, type, 0, frames, rate, format);
}

// A file that cannot be opened gives an empty vector, so callers check the size before they look
// at the content.
std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The log tests call this while the log is still in use, so a line has to be in the file by the
// time the logging call returns.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every test starts from an uninitialised library on the silent timer sink with the event log
// off; a test that wants something else sets it before its first call.
class AudioOut : public ::testing::Test {
protected:
    // The environment is put in order before the resets, so whatever is read after them sees these
    // values and not those of the previous test.
    void SetUp() override {
        setenv("VELMORA_AUDIO", "none", 1);
        unsetenv("VELMORA_AUDIO_DUMP");
        unsetenv("VELMORA_AUDIO_DEBUG");
        ResetForTest();
        audio_log::ResetForTest(nullptr);
    }
    // This also runs after a failed ASSERT has left the test body early, so ports still open at
    // that point do not carry over into the next test.
    void TearDown() override {
        ResetForTest();
        audio_log::ResetForTest(nullptr);
        unsetenv("VELMORA_AUDIO");
        unsetenv("VELMORA_AUDIO_DUMP");
        unsetenv("VELMORA_AUDIO_DEBUG");
    }
};

TEST_F(AudioOut, OpenChecksArgumentsInOrderAndHandsOutPortsByType) {
    EXPECT_EQ(static_cast<u32>(open_port(kMain)), kNotInitialised);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(static_cast<u32>(Init()), kInitialisedTwice);

    struct Case {
        const char* what;
        s32 type;
        u32 frames;
        u32 rate;
        u32 param;
        u32 expected;
    };
    // Each row expects the error of the first check that fails. 2304 is 9 * 256, a multiple of 256
    // like the accepted sizes but above 2048; the row with 100 frames, 44100 Hz and format 9
    // breaks three rules and must report the frames.
    const Case refused[] = {
        {"255 frames", kMain, 255, 48000, kS16Stereo, kBadFrames},
        {"257 frames", kMain, 257, 48000, kS16Stereo, kBadFrames},
        {"2304 frames", kMain, 2304, 48000, kS16Stereo, kBadFrames},
        {"0 frames", kMain, 0, 48000, kS16Stereo, kBadFrames},
        {"44100 Hz", kMain, 256, 44100, kS16Stereo, kBadFrequency},
        {"format 8", kMain, 256, 48000, 8, kBadFormat},
        {"frames before rate", kMain, 100, 44100, 9, kBadFrames},
        {"type 5", 5, 256, 48000, kS16Stereo, kBadType},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(static_cast<u32>(Open(0, c.type, 0, c.frames, c.rate, c.param)), c.expected)
            << c.what;
    }

    // Bits above the format byte are ignored; 256 and 2048 frames are fine.
    const s32 first = Open(0, kMain, 0, 2048, 48000, 0x1200 | kS16Stereo);
    // A handle is the tag 0x20 in the top byte, the type in the next byte and the port index in
    // the low 16 bits. Index 0 here also shows that the refused opens above took no port.
    EXPECT_EQ(static_cast<u32>(first), 0x20000000u);
    for (u32 n = 1; n < 8; ++n) {
        EXPECT_EQ(static_cast<u32>(open_port(kMain)), 0x20000000u | n);
    }
    EXPECT_EQ(static_cast<u32>(open_port(kMain)), kNoPort) << "ninth main port";
    // Main ports hold indices 0 to 7, so the bgm port gets index 8. It is found by type, which is
    // why it opens although the main range is full.
    EXPECT_EQ(static_cast<u32>(open_port(kBgm)), 0x20010008u);
    EXPECT_EQ(static_cast<u32>(open_port(kBgm)), kNoPort) << "second bgm port";
    // Indices 17 to 20 belong to type 4, so the first of these handles is 0x20040011.
    for (u32 n = 17; n <= 20; ++n) {
        EXPECT_EQ(static_cast<u32>(open_port(kPadSpeaker)), 0x20040000u | n);
    }
    // 126 is 0x7E with index 0x15, or 21; 127 is 0x7F with index 0x17, or 23.
    EXPECT_EQ(static_cast<u32>(open_port(126)), 0x207E0015u);
    EXPECT_EQ(static_cast<u32>(open_port(127)), 0x207F0017u);

    // A freed port is taken again.
    ASSERT_EQ(Close(0x20000003), 0);
    EXPECT_EQ(static_cast<u32>(Close(0x20000003)), kNotOpen);
    // The other seven main ports are still open, so index 3 is the one place a new main port can
    // go.
    EXPECT_EQ(static_cast<u32>(open_port(kMain)), 0x20000003u);
}

TEST_F(AudioOut, HandlesAndPointersAreChecked) {
    ASSERT_EQ(Init(), 0);
    const s32 handle = open_port(kMain);
    ASSERT_GE(handle, 0);
    // Keeps the index of an open port and changes the top byte from 0x20 to 0x21, so the tag alone
    // is the reason for refusal.
    const s32 wrong_tag = static_cast<s32>(0x21000000u | (static_cast<u32>(handle) & 0xFFFF));
    // The low bits give index 25, which counts as outside the table and yields kInvalidHandle,
    // whereas an unused index inside it yields kNotOpen.
    const s32 past_table = 0x20000019;
    const s32 volumes[8] = {};
    PortState state{};
    // Starts at 1 so that the zero expected before the first output must have been written by the
    // call.
    u64 time = 1;
    for (const s32 bad : {wrong_tag, past_table}) {
        EXPECT_EQ(static_cast<u32>(Close(bad)), kInvalidHandle);
        EXPECT_EQ(static_cast<u32>(Output(bad, nullptr)), kInvalidHandle);
        EXPECT_EQ(static_cast<u32>(SetVolume(bad, 1, volumes)), kInvalidHandle);
        EXPECT_EQ(static_cast<u32>(GetPortState(bad, &state)), kInvalidHandle);
        EXPECT_EQ(static_cast<u32>(GetLastOutputTime(bad, &time)), kInvalidHandle);
    }
    const s32 closed = 0x20000005;
    EXPECT_EQ(static_cast<u32>(Output(closed, nullptr)), kNotOpen);
    EXPECT_EQ(static_cast<u32>(SetVolume(closed, 1, volumes)), kNotOpen);
    EXPECT_EQ(static_cast<u32>(SetVolume(handle, 1, nullptr)), kNullPointer);
    EXPECT_EQ(static_cast<u32>(GetPortState(handle, nullptr)), kNullPointer);
    EXPECT_EQ(static_cast<u32>(GetLastOutputTime(handle, nullptr)), kNullPointer);
    EXPECT_EQ(static_cast<u32>(Outputs(nullptr, 1)), kNullPointer);
    // The entry names an open port, so the counts 0 and 26 are what make Outputs refuse it.
    OutputParam params[1] = {{static_cast<u32>(handle), 0, nullptr}};
    EXPECT_EQ(static_cast<u32>(Outputs(params, 0)), kNoPort);
    EXPECT_EQ(static_cast<u32>(Outputs(params, 26)), kNoPort);

    ASSERT_EQ(GetLastOutputTime(handle, &time), 0);
    EXPECT_EQ(time, 0u);
    // A null buffer plays nothing and returns 0, yet it still sets the last output time.
    EXPECT_EQ(Output(handle, nullptr), 0);
    ASSERT_EQ(GetLastOutputTime(handle, &time), 0);
    EXPECT_GT(time, 0u);
}

TEST_F(AudioOut, PortStateFollowsTheType) {
    ASSERT_EQ(Init(), 0);
    struct Case {
        s32 type;
        u32 format;
        u16 output;
        u8 channel;
        s16 volume;
    };
    // The channel field is not a plain channel count: the kF32Console8 row expects 2, the same as
    // the stereo rows of type 0 or 1 would, and the stereo formats of types 2 and 3 expect 1.
    const Case cases[] = {
        {kMain, 0, 1, 1, 0},       {kMain, kF32Console8, 1, 2, 0}, {kBgm, kS16Stereo, 1, 2, 0},
        {2, kS16Stereo, 0x40, 1, 0}, {3, kS16Stereo, 0x40, 1, 0},  {kPadSpeaker, 0, 4, 1, 127},
    };
    for (const Case& c : cases) {
        const s32 handle = open_port(c.type, 256, c.format);
        ASSERT_GE(handle, 0);
        PortState state;
        // Filling the struct with 0xAB makes a field the call leaves untouched show up, including
        // the reserved ones that must read as zero.
        std::memset(&state, 0xAB, sizeof(state));
        ASSERT_EQ(GetPortState(handle, &state), 0);
        EXPECT_EQ(state.output, c.output) << c.type;
        EXPECT_EQ(state.channel, c.channel) << c.type;
        EXPECT_EQ(state.volume, c.volume) << c.type;
        EXPECT_EQ(state.reserved0, 0);
        EXPECT_EQ(state.reserved[25], 0);
        ASSERT_EQ(Close(handle), 0);
    }
}

TEST(AudioConversion, ClipsConvertsReordersAndDownmixes) {
    // A volume of 32768 is a gain of 1.0, so 16384 halves the signal.
    const u32 unity[8] = {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};

    // 16-bit stereo at unity.
    const s16 s16_in[4] = {32767, 16384, -32768, 0};
    s16 s16_out[4] = {};
    // The result is the number of output channels per frame, not of samples: two stereo frames
    // give 2. The flags after the channel count select float samples, console channel order and
    // downmix. 16384 becomes 0.5 * 32767 = 16383.5 and is truncated to 16383, while full scale
    // lies above the clip knee and comes out at 30366.
    ASSERT_EQ(Convert({2, false, false, false, unity}, s16_in, 2, s16_out), 2);
    EXPECT_EQ(s16_out[0], 30366);
    EXPECT_EQ(s16_out[1], 16383);
    EXPECT_EQ(s16_out[2], -30366);
    EXPECT_EQ(s16_out[3], 0);

    // Float: linear to 0.7, a knee that never reaches 0.995.
    for (const float x : {0.5f, 0.7f, -0.7f}) {
        EXPECT_EQ(Clip(x), x);
    }
    for (const float x : {0.71f, 1.0f, 2.0f, 100.0f, -100.0f}) {
        EXPECT_LE(std::fabs(Clip(x)), 0.995f) << x;
        EXPECT_GT(std::fabs(Clip(x)), 0.7f) << x;
        // The curve is odd, so positive and negative peaks are bent alike.
        EXPECT_EQ(Clip(-x), -Clip(x));
    }
    const u32 half[2] = {16384, 32768};
    const float f_in[2] = {1.0f, 3.0f};
    float f_out[2] = {};
    Convert({2, true, false, false, half}, f_in, 1, f_out);
    // Volume is applied before clipping: 1.0 * 0.5 = 0.5 lies below the knee and stays exact.
    // Clipping first would have bent the 1.0 and given less than 0.5.
    EXPECT_EQ(f_out[0], 0.5f);
    EXPECT_EQ(f_out[1], Clip(3.0f));

    // Console layout: source channels 4-7 land on 6, 7, 4, 5.
    s16 eight_in[8] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000};
    s16 eight_out[8] = {};
    ASSERT_EQ(Convert({8, false, true, false, unity}, eight_in, 1, eight_out), 8);
    // Indexed by output channel: output 4 takes source 6, so 7000 / 32768 * 32767 = 6999.8 is
    // stored as 6999. The inputs stay below the 0.7 knee, so the expected value needs no Clip.
    const int placed_from[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    for (int k = 0; k < 8; ++k) {
        const s16 expected = static_cast<s16>(static_cast<float>(eight_in[placed_from[k]]) / 32768.0f *
                                              32767.0f);
        EXPECT_EQ(eight_out[k], expected) << "output channel " << k;
    }

    // Downmix: channel 4 at 1.0 (console layout, so side left) goes to the left only.
    float mix_in[8] = {0, 0, 0, 0, 1.0f, 0, 0, 0};
    // Starts at -1 so that the zero on the right has to be written by the downmix.
    float mix_out[2] = {-1, -1};
    ASSERT_EQ(Convert({8, true, true, true, unity}, mix_in, 1, mix_out), 2);
    EXPECT_NEAR(mix_out[0], 0.7071f, 1e-4f);
    // The gain of about 0.7071 lies just above the knee, so the exact result has passed through
    // Clip, although the bend is smaller than the tolerance above.
    EXPECT_EQ(mix_out[0], Clip(kDownmixGain));
    EXPECT_EQ(mix_out[1], 0.0f);
    // The low-frequency channel is dropped; the centre goes to both sides.
    s16 lfe_in[8] = {0, 0, 8192, 16384, 0, 0, 0, 0};
    s16 lfe_out[2] = {};
    Convert({8, false, false, true, unity}, lfe_in, 1, lfe_out);
    // 8192 / 32768 is 0.25, and 0.7071 * 0.25 * 32767 = 5792.4 truncates to 5792. Any share of the
    // 16384 in channel 3 would raise this.
    const s16 centre = static_cast<s16>(static_cast<int>(kDownmixGain * 0.25f * 32767.0f));
    EXPECT_EQ(lfe_out[0], centre);
    EXPECT_EQ(lfe_out[1], centre);
}

TEST_F(AudioOut, VolumesApplyUntilTheFirstRejectedChannelAndDumpsHoldTheOutput) {
    TestSupport::TempDir dir("audio-dump");
    const std::string base = (dir.path() / "pcm").string();
    // Set before Init and before the port is opened, so that the dump is in force for the whole
    // life of the port.
    setenv("VELMORA_AUDIO_DUMP", base.c_str(), 1);
    ASSERT_EQ(Init(), 0);
    const s32 handle = open_port(kMain, 256, 6); // 16-bit, 8 channels, standard layout
    ASSERT_GE(handle, 0);
    // Mask 0x7 selects channels 0 to 2. The first two are stored before 32769, one above unity, is
    // refused, so channel 0 stays at half and channel 1 at zero even though the call fails.
    const s32 volumes[8] = {16384, 0, 32769, 0, 0, 0, 0, 0};
    EXPECT_EQ(static_cast<u32>(SetVolume(handle, 0x7, volumes)), kBadVolume);
    const s32 negative[8] = {-1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(static_cast<u32>(SetVolume(handle, 0x1, negative)), kBadVolume);

    std::vector<s16> buffer(256 * 8, 10000);
    EXPECT_EQ(Output(handle, buffer.data()), 256 * 8);
    ASSERT_EQ(Close(handle), 0);

    // The file is read after Close, when the port has nothing more to write. Its name carries the
    // port index, the channel count and the sample format, and 256 frames of 8 two-byte samples
    // make 4096 bytes.
    const std::vector<char> bytes = read_file(base + ".port0.8ch.s16");
    ASSERT_EQ(bytes.size(), 256u * 8 * 2);
    const auto* samples = reinterpret_cast<const s16*>(bytes.data());
    // 10000 comes out as 9999 and 5000 as 4999, because scaling by 32767 / 32768 and then
    // truncating loses a fraction.
    const s16 full = static_cast<s16>(10000.0f / 32768.0f * 32767.0f);
    const s16 halved = static_cast<s16>(5000.0f / 32768.0f * 32767.0f);
    EXPECT_EQ(samples[0], halved);
    EXPECT_EQ(samples[1], 0);
    EXPECT_EQ(samples[2], full) << "the rejected channel keeps its volume";
    // Last channel of the last frame, index 2047: a channel outside the mask stays at unity.
    EXPECT_EQ(samples[8 * 255 + 7], full);
}

TEST_F(AudioOut, OutputIsPacedInRealTime) {
    ASSERT_EQ(Init(), 0);
    const s32 a = open_port(kMain);
    const s32 b = open_port(kMain);
    ASSERT_GE(b, 0);
    // 256 frames at 48000 Hz last 5,333,333 ns.
    const auto period = std::chrono::nanoseconds(256ull * 1'000'000'000ull / 48000);
    std::vector<s16> buffer(256 * 2, 100);
    const auto time_calls = [&](int calls, auto&& call) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            call();
        }
        return Clock::now() - start;
    };

    // The first call sets the deadline; each later one waits about a period.
    const auto twenty = time_calls(21, [&] { EXPECT_EQ(Output(a, buffer.data()), 512); });
    // 21 calls contain 20 waits, about 107 ms. One period is allowed for rounding at the lower
    // end, and the wide upper bound of 320 ms leaves room for a loaded machine.
    EXPECT_GE(twenty, 19 * period);
    EXPECT_LT(twenty, 60 * period);

    // A silent call returns at once.
    const auto silent = time_calls(50, [&] { EXPECT_EQ(Output(a, nullptr), 0); });
    EXPECT_LT(silent, 5 * period);

    // One thread feeding two ports sleeps once per period, not twice. The stall first restarts
    // the deadline, so time lost to a loaded machine since the last call is not caught up here.
    std::this_thread::sleep_for(12 * period);
    const auto pairs = time_calls(20, [&] {
        Output(a, buffer.data());
        Output(b, buffer.data());
    });
    EXPECT_GE(pairs, 18 * period);
    // 20 pairs should take about 20 periods. Sleeping once per port would take about 40, so a
    // bound of 34 tells the two apart.
    EXPECT_LT(pairs, 34 * period);

    // After a stall of more than 8 periods the deadline restarts: no burst to catch up.
    std::this_thread::sleep_for(12 * period);
    const auto after_stall = time_calls(6, [&] { Output(a, buffer.data()); });
    // With the deadline restarted, the first of six calls sets it and five wait. If the 12 lost
    // periods were caught up instead, all six would return almost at once.
    EXPECT_GE(after_stall, 4 * period);
}

TEST_F(AudioOut, CallsRacingACloseFindThePortClosed) {
    ASSERT_EQ(Init(), 0);
    const s32 first = open_port(kMain);
    const s32 second = open_port(kMain);
    ASSERT_GE(second, 0);
    // Both flags are shared between the threads, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread output([&] {
        std::vector<s16> buffer(256 * 2, 1);
        const s32 volumes[8] = {32768, 32768};
        PortState state;
        while (!stop) {
            for (const s32 handle : {first, second}) {
                for (const s32 r : {Output(handle, buffer.data()), Output(handle, nullptr),
                                    SetVolume(handle, 3, volumes), GetPortState(handle, &state)}) {
                    // 512 is a played buffer of 256 stereo frames and 0 is a silent call or a
                    // successful query. Since the other thread may close the port between any two
                    // calls, kNotOpen is expected too.
                    if (r != 512 && r != 0 && static_cast<u32>(r) != kNotOpen) {
                        ++unexpected;
                    }
                }
            }
        }
    });
    // Each round frees both indices and opens two main ports again, which take the freed indices,
    // so the handles held by the output thread become usable once more. No ASSERT may stand
    // between here and the join: leaving early would destroy a running std::thread, which ends the
    // process.
    for (int i = 0; i < 200; ++i) {
        for (const s32 handle : {first, second}) {
            Close(handle);
        }
        for (int n = 0; n < 2; ++n) {
            open_port(kMain);
        }
    }
    stop = true;
    output.join();
    EXPECT_EQ(unexpected, 0);
}

// A plain function is handed to the log as its clock, so the time it returns has to live outside
// the fixture. The unit is nanoseconds.
std::atomic<u64> fake_now_ns{0};
u64 fake_clock() {
    return fake_now_ns.load();
}

class AudioLog : public AudioOut {
protected:
    // The base SetUp clears the debug variable and resets the log without a fake clock, so it has
    // to run before the path and the clock are set here.
    void SetUp() override {
        AudioOut::SetUp();
        path_ = (dir_.path() / "audio.log").string();
        setenv("VELMORA_AUDIO_DEBUG", path_.c_str(), 1);
        fake_now_ns = 1'000'000'000;
        audio_log::ResetForTest(fake_clock);
    }
    // Takes milliseconds since the log's start, which SetUp places at one second: AdvanceTo(1234)
    // sets the clock to 2,234,000,000 ns and the log prints 1234 ms.
    void AdvanceTo(u64 ms) {
        fake_now_ns = 1'000'000'000 + ms * 1'000'000;
    }

    TestSupport::TempDir dir_{"audio-log"};
    std::string path_;
};

// A FIFO or a device named as the log leaves the log off at once, by name, without waiting for a
// reader; a regular file in its place is replaced.
TEST_F(AudioLog, OnlyARegularFileBecomesTheLog) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    for (const std::string& other : {path_, std::string{"/dev/null"}}) {
        SCOPED_TRACE(other);
        setenv("VELMORA_AUDIO_DEBUG", other.c_str(), 1);
        audio_log::ResetForTest(fake_clock);
        // The message appears while the first enabled check tries to open the log, so capturing
        // has to begin before that check.
        testing::internal::CaptureStdout();
        EXPECT_EQ(runtime_audio_log_enabled(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Runtime: audio log " + other + " is not a regular file\n");
    }
    // The FIFO has to go first, since opening it for writing with no reader would block this test.
    std::remove(path_.c_str());
    std::FILE* old = std::fopen(path_.c_str(), "w");
    // There is no newline in the old text, so a log that appended would have its first line begin
    // with these letters and fail the prefix check.
    std::fputs(std::string(5000, 'o').c_str(), old);
    std::fclose(old);
    setenv("VELMORA_AUDIO_DEBUG", path_.c_str(), 1);
    audio_log::ResetForTest(fake_clock);
    ASSERT_EQ(runtime_audio_log_enabled(), 1);
    const std::vector<std::string> lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    EXPECT_EQ(lines[0].rfind("[       0 ms] log.start", 0), 0u) << lines[0];
}

TEST_F(AudioLog, StartsWithItsFirstLineAndStopsAtItsLimit) {
    setenv("VELMORA_AUDIO", "none", 1);
    EXPECT_EQ(runtime_audio_log_ms(), 0u);
    ASSERT_EQ(runtime_audio_log_enabled(), 1);
    AdvanceTo(1234);
    runtime_audio_log("event value=%d", 7);
    std::vector<std::string> lines = read_lines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[       0 ms] log.start format=1 audio_mode=none epoch_ms=", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1], "[    1234 ms] event value=7");

    // Messages are cut to 1023 characters.
    const std::string long_text(3000, 'x');
    // The limit counts the message without the 14 characters of the time prefix.
    runtime_audio_log("%s", long_text.c_str());
    lines = read_lines(path_);
    EXPECT_EQ(lines[2], "[    1234 ms] " + std::string(1023, 'x'));

    const std::string chunk(1000, 'y');
    // Each line adds 1015 bytes: the prefix, 1000 letters and the newline. The loop ends with the
    // file just past the limit.
    while (std::filesystem::file_size(path_) <= audio_log::kByteLimit) {
        runtime_audio_log("%s", chunk.c_str());
    }
    // Passing the limit does not switch the log off by itself. The next call writes the limit
    // notice in place of its own text, and after that the log is disabled.
    EXPECT_EQ(runtime_audio_log_enabled(), 1);
    runtime_audio_log("this line is replaced");
    EXPECT_EQ(runtime_audio_log_enabled(), 0);
    runtime_audio_log("dropped");
    lines = read_lines(path_);
    EXPECT_EQ(lines.back().rfind("[    1234 ms] log.limit_reached bytes=", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("(further lines dropped)"), std::string::npos);
}

TEST_F(AudioLog, AMarkerLogsFifteenSecondsOfLevelsOnEachSideOnce) {
    ASSERT_EQ(runtime_audio_log_enabled(), 1);
    audio_log::LevelMeters meters;
    for (u64 t = 0; t <= 40000; t += 50) {
        AdvanceTo(t);
        if (t == 20000) {
            runtime_audio_marker("hotkey_f11");
        }
        // The last two arguments are the peak and the sum of squares: 128 over 512 samples gives a
        // mean of 0.25 and the rms of 0.5 expected below.
        meters.Feed(3, "main", t, 512, 0.5f, 128.0);
    }
    // The last slot holds just the feed at 40000 ms, and no later feed arrives to complete it.
    meters.Flush(3, "main");

    std::vector<u64> starts;
    int markers = 0;
    int one_second = 0;
    for (const std::string& line : read_lines(path_)) {
        if (const auto at = line.find("audio.level port=3 type=main t="); at != std::string::npos) {
            // 31 is the length of the searched text, so the number starts right there and stoull
            // stops at the space after it. A feed every 50 ms puts two buffers into each 100 ms
            // slot.
            starts.push_back(std::stoull(line.substr(at + 31)));
            EXPECT_NE(line.find("peak=0.5000 rms=0.5000 buffers=2 loud=2"), std::string::npos) << line;
        }
        markers += line.find("capture.marker reason=hotkey_f11 epoch_ms=") != std::string::npos &&
                   line.find("window_s=15") != std::string::npos;
        one_second += line.find("audio.level1s port=3 type=main") != std::string::npos;
    }
    EXPECT_EQ(markers, 1);
    // Seconds 0 to 40 give 41 lines, independent of the marker.
    EXPECT_EQ(one_second, 41);
    // The marker at 20000 ms covers 5000 to 35000 ms, and 30000 / 100 + 1 = 301 slots. Checking
    // the starts in sequence shows that none is missing, repeated or out of order where the two
    // sides meet.
    ASSERT_EQ(starts.size(), 301u);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i], 5000 + 100 * i);
    }
}

TEST_F(AudioLog, PortEventsAreLogged) {
    ASSERT_EQ(Init(), 0);
    const s32 handle = open_port(kMain);
    EXPECT_EQ(static_cast<u32>(open_port(kMain, 100)), kBadFrames);
    // 8000 / 32768 = 0.2441, the peak expected in the lines below.
    std::vector<s16> buffer(512, 8000);
    AdvanceTo(10);
    Output(handle, buffer.data());
    Output(handle, nullptr);
    // The expected stats line counts two buffers, so it cannot be written before this second one.
    // The null call in between counts as a silent call, not as a buffer.
    AdvanceTo(6000);
    Output(handle, buffer.data());
    Close(handle);
    const std::vector<std::string> lines = read_lines(path_);
    const char* expected[] = {
        "audioout.init result=0",
        "audioout.backend driver=timer device_channels=0 device_rate=0 device_frames=0",
        "audioout.open port=0 type=0(main) channels=2 format=s16 frames=256 stream=0 downmix=0",
        "audioout.open_failed code=0x80260006 type=0(main) length=100 freq=48000 param=0x1",
        "audioout.first_sound port=0 type=main peak=0.2441",
        "audioout.stats port=0 type=main buffers=2 silent_calls=1 loud=2 peak=0.2441 "
        "volume=32768/32768",
        "audioout.close port=0 type=main buffers=2 loud=2",
    };
    // Looks for each text anywhere in the log, so the order of the lines is not checked.
    for (const char* text : expected) {
        bool found = false;
        for (const std::string& line : lines) {
            found = found || line.find(text) != std::string::npos;
        }
        EXPECT_TRUE(found) << text;
    }
}

// The disk driver writes what the device plays to a file, in real time.
class AudioCapture : public AudioOut {
protected:
    // The base SetUp selects the silent sink, so that choice is removed again before SDL is
    // pointed at its disk driver. All of this has to happen before Init opens the device.
    void SetUp() override {
        AudioOut::SetUp();
        unsetenv("VELMORA_AUDIO");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        capture_ = (dir_.path() / "capture.raw").string();
        setenv("SDL_DISKAUDIOFILE", capture_.c_str(), 1);
    }
    // The library is reset while SDL's variables still hold, and they are cleared afterwards so
    // that later tests do not inherit them.
    void TearDown() override {
        AudioOut::TearDown();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }

    // Plays `buffers` buffers from `make` and returns the capture with silent frames left out
    // (the device start, the queue prefill, and any gap a slow machine leaves).
    template <typename Sample, typename Make>
    std::vector<Sample> Play(u32 format, int buffers, Make&& make, bool settle = true) {
        // Failures here are EXPECT because ASSERT returns without a value, which a function
        // returning a vector cannot do.
        EXPECT_EQ(Init(), 0);
        const s32 handle = open_port(kMain, 1024, format);
        EXPECT_GE(handle, 0);
        std::vector<Sample> buffer(1024 * 2);
        for (int b = 0; b < buffers; ++b) {
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                // The index runs on across buffers, so the second buffer starts at 2048 and the
                // caller can compute the expected sample from its position in the result.
                buffer[i] = make(b * buffer.size() + i);
            }
            EXPECT_EQ(Output(handle, buffer.data()), 2048);
        }
        // Eight buffers last about 171 ms, so one second is ample for them to play. Without the
        // wait, Close alone has to see the queue played out.
        if (settle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        EXPECT_EQ(Close(handle), 0);
        const std::vector<char> bytes = read_file(capture_);
        std::vector<Sample> played;
        const auto* samples = reinterpret_cast<const Sample*>(bytes.data());
        // Steps by stereo frame and ignores an incomplete one at the end; an empty capture gives
        // an empty result. A frame is dropped when both samples are zero, so a tone must not
        // produce such a frame itself.
        for (std::size_t i = 0; i + 1 < bytes.size() / sizeof(Sample); i += 2) {
            if (samples[i] != 0 || samples[i + 1] != 0) {
                played.push_back(samples[i]);
                played.push_back(samples[i + 1]);
            }
        }
        return played;
    }

    TestSupport::TempDir dir_{"audio-capture"};
    std::string capture_;
};

TEST_F(AudioCapture, SixteenBitSamplesReachTheDeviceConverted) {
    const auto tone = [](std::size_t i) {
        // Setting the lowest bit keeps samples away from zero. A sample of 1 still truncates to 0
        // in conversion, but its neighbour is then about 1000 away, so the frame survives the
        // filter in Play.
        return static_cast<s16>(std::lround(20000.0 * std::sin(0.05 * static_cast<double>(i))) | 1);
    };
    const std::vector<s16> played = Play<s16>(kS16Stereo, 8, tone);
    ASSERT_EQ(played.size(), 8u * 2048);
    for (std::size_t i = 0; i < played.size(); ++i) {
        const s16 expected = static_cast<s16>(Clip(static_cast<float>(tone(i)) / 32768.0f) * 32767.0f);
        ASSERT_EQ(played[i], expected) << "sample " << i;
    }
}

// Closed right after its last buffer, a port still plays everything it was given.
TEST_F(AudioCapture, ClosingAPortPlaysOutWhatItQueued) {
    const auto tone = [](std::size_t i) {
        return static_cast<s16>(std::lround(12000.0 * std::sin(0.02 * static_cast<double>(i))) | 1);
    };
    // The counts cover a single buffer, a few, and a longer run, each closed without waiting
    // first.
    for (const int buffers : {1, 4, 9}) {
        SCOPED_TRACE(buffers);
        const std::vector<s16> played = Play<s16>(kS16Stereo, buffers, tone, false);
        ASSERT_EQ(played.size(), static_cast<std::size_t>(buffers) * 2048);
        for (std::size_t i = 0; i < played.size(); ++i) {
            const s16 expected = static_cast<s16>(Clip(static_cast<float>(tone(i)) / 32768.0f) * 32767.0f);
            ASSERT_EQ(played[i], expected) << "sample " << i;
        }
        // Init refuses a second call without a reset, and the old capture is removed so that the
        // next round reads its own samples alone.
        ResetForTest();
        std::filesystem::remove(capture_);
    }
}

TEST_F(AudioCapture, FloatSamplesReachTheDeviceClipped) {
    const auto tone = [](std::size_t i) {
        // The amplitude of 1.2 drives the peaks into the clip curve, and the offset keeps the
        // first sample from being zero.
        return static_cast<float>(1.2 * std::sin(0.03 * static_cast<double>(i)) + 0.001);
    };
    const std::vector<float> played = Play<float>(kF32Stereo, 8, tone);
    ASSERT_EQ(played.size(), 8u * 2048);
    for (std::size_t i = 0; i < played.size(); ++i) {
        // Float samples are not rounded on the way to the device, so exact equality holds.
        ASSERT_EQ(played[i], Clip(tone(i))) << "sample " << i;
    }
}

} // namespace
