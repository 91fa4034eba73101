/*
 * Plays small generated movies through the sceAvPlayer calls and checks the events, frames, times,
 * states and buffer counts that come back. The fixture holds the player handle, a counting
 * allocator, an event recorder and a temporary folder that serves as /app0. A typical test runs
 * Open, EnableAll and Start, then takes frames with PlayUntil or PlayToStop while the player's
 * callback fills the recorder. Timing tests put a hand-moved clock in place before opening the
 * player, and TearDown removes it. A test that closes the player itself must also clear the
 * handle, or TearDown closes it a second time.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "core/libraries/kernel/thread.h"
#include "core/loader/symbols_resolver.h"
#include "fakes.h"
#include "gpu/shim/base/runtime_imports.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_movie.h"

// The ThreadSanitizer build names its suite apart so both binaries list distinct tests.
#ifndef PLAYER_SUITE
#define PLAYER_SUITE Player
#endif

namespace {

using namespace Libraries::AvPlayer;
using namespace std::chrono_literals;
using TestSupport::MovieSpec;

constexpr u32 kStop = 1;
constexpr u32 kReady = 2;
constexpr u32 kPlay = 3;
constexpr u32 kPause = 4;
constexpr u32 kBuffering = 5;
constexpr u32 kWarning = 32;
constexpr s32 kInvalid = kAvPlayerErrorInvalidParams;
constexpr s32 kFailed = kAvPlayerErrorOperationFailed;

// Polls on the caller's thread and returns false once the limit has passed. It reads the real
// steady clock, so it still times out while the player runs on the fake one. The condition is
// tested before the deadline, so it runs at least once.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A clock the tests move by hand.
std::atomic<s64> g_fake_ns{1'000'000'000};
// The value is atomic because the player may read it from its own threads while a test moves it.
// It is not set back between tests, so only differences between two readings mean anything.
std::chrono::steady_clock::time_point FakeNow() {
    return std::chrono::steady_clock::time_point{std::chrono::nanoseconds{g_fake_ns.load()}};
}
void Advance(std::chrono::milliseconds span) {
    g_fake_ns += std::chrono::nanoseconds{span}.count();
}

// The game's event callback: records every event, and may act from inside the callback.
struct Recorder {
    // Guards events and warnings, which callbacks fill while the test thread reads them. The hook
    // is not covered by it, so it is set before a player is opened and cleared after the player is
    // gone.
    std::mutex mutex;
    std::vector<u32> events;
    // The codes that came with the kWarning events, in the order of arrival.
    std::vector<u32> warnings;
    std::function<void(u32)> hook;

    static void Callback(void* user, u32 event, s32 source_id, void* data) {
        auto* self = static_cast<Recorder*>(user);
        EXPECT_EQ(source_id, 0);
        {
            std::scoped_lock lock{self->mutex};
            self->events.push_back(event);
            // Only a warning has its data read, as a u32 code. The value is copied here, so the
            // pointer is not needed after the callback returns.
            if (event == kWarning) {
                self->warnings.push_back(*static_cast<const u32*>(data));
            }
        }
        // The hook runs after the lock is released. It may start or close the player, and an event
        // sent from within that call would lock the same non-recursive mutex again on this thread.
        if (self->hook) {
            self->hook(event);
        }
    }

    // Returns a copy, so a test can walk the list while more events arrive.
    std::vector<u32> Events() {
        std::scoped_lock lock{mutex};
        return events;
    }
    size_t Count(u32 event) {
        std::scoped_lock lock{mutex};
        return std::count(events.begin(), events.end(), event);
    }
    // Also true for an event recorded earlier. A test that opens several players clears the events
    // between them, or a Ready of the previous player would end the wait at once.
    bool WaitFor(u32 event) {
        return WaitUntil([&] { return Count(event) > 0; });
    }
};

// What a test took from the player: the time of each picture in milliseconds, and the channel
// count of each sound frame, so the length of the second list is the number of sound frames.
struct Played {
    std::vector<u64> video;
    std::vector<u16> audio_channels;
};

class PLAYER_SUITE : public ::testing::Test {
protected:
    void SetUp() override {
        VelmoraRuntime::Rebind();
        AvPlayerFakes::SetApp0(folder.path());
    }

    void TearDown() override {
        // The player goes first, since it holds pointers to the allocator and the recorder and may
        // still be using the fake clock.
        if (player != nullptr) {
            EXPECT_EQ(sceAvPlayerClose(player), 0);
        }
        // The clock and the thread failures are set outside the fixture and would otherwise carry
        // over into the next test.
        SetSteadyClock(nullptr);
        Libraries::Kernel::Thread::FailStartsForTest(0);
        // Blocks may come back shortly after Close has returned, as when the player is closed from
        // its own callback, so the count is polled for up to 5 s.
        EXPECT_TRUE(WaitUntil([&] { return allocator.Live() == 0; }, 5s))
            << allocator.Live() << " blocks still held after Close";
        EXPECT_EQ(allocator.failed_frees, 0);
    }

    // Without events the player gets no callback and starts playing by itself, with no Start call.
    // No file callbacks are set, so /app0 paths lead to files in the temporary folder.
    AvPlayerInitData InitData(bool events = true) {
        AvPlayerInitData init{};
        init.memory = allocator.Callbacks();
        if (events) {
            init.events = {&recorder, &Recorder::Callback};
        }
        init.video_buffer_count = 4;
        return init;
    }

    // Writes under the host folder but returns the name a game would use: movie.mp4 becomes
    // /app0/movie.mp4.
    std::string Write(const std::string& name, const MovieSpec& spec) {
        TestSupport::WriteTestMovie((folder.path() / name).string(), spec);
        return "/app0/" + name;
    }

    // A player with the movie added; waits for Ready when asked to.
    void Open(const MovieSpec& spec, AvPlayerInitData init, bool wait_ready = true) {
        // The name is the same each time, so a second Open in a test writes over the first movie.
        // The earlier player is closed by then.
        OpenPath(Write("movie.mp4", spec), init, wait_ready);
    }

    void OpenPath(const std::string& path, AvPlayerInitData init, bool wait_ready = true) {
        // The member is set before the source is added, so a hook that runs on Ready finds the
        // handle in place. A failed ASSERT here leaves only this helper, and the calling test goes
        // on.
        player = sceAvPlayerInit(&init);
        ASSERT_NE(player, nullptr);
        ASSERT_EQ(sceAvPlayerAddSource(player, path.c_str()), 0);
        // A player that starts by itself never sends Ready. Waiting for it would use up the whole
        // 30 s and fail, so those tests pass false.
        if (wait_ready) {
            ASSERT_TRUE(recorder.WaitFor(kReady));
        }
    }

    // Stream ids are the indexes from 0 to count - 1. This needs a source to be present, and runs
    // before Start so that the streams take part in playback.
    void EnableAll() {
        const s32 count = sceAvPlayerStreamCount(player);
        for (s32 i = 0; i < count; ++i) {
            ASSERT_EQ(sceAvPlayerEnableStream(player, static_cast<u32>(i)), 0);
        }
    }

    // Takes frames as a game would until `done` holds.
    Played PlayUntil(const std::function<bool(const Played&)>& done, bool take_audio = true) {
        Played played;
        // Each pass takes at most one sound frame and one picture before asking done. The lists
        // therefore grow by one at a time, and a condition such as size() == 10 cannot be stepped
        // over.
        const bool finished = WaitUntil([&] {
            AvPlayerFrameInfo audio{};
            if (take_audio && sceAvPlayerGetAudioData(player, &audio)) {
                played.audio_channels.push_back(audio.details.audio.channel_count);
            }
            AvPlayerFrameInfoEx video{};
            if (sceAvPlayerGetVideoDataEx(player, &video)) {
                played.video.push_back(video.timestamp_ms);
            }
            return done(played);
        });
        // An ASSERT cannot be used in a function that returns a value. After a timeout the test is
        // marked as failed, but the caller still gets what was taken.
        EXPECT_TRUE(finished);
        return played;
    }

    // Counts the Stop events since the recorder was last cleared, not since this call. A second
    // run in the same test therefore passes one more than the number already seen.
    Played PlayToStop(size_t stops = 1) {
        return PlayUntil([&](const Played&) { return recorder.Count(kStop) >= stops; });
    }

    TestSupport::TempDir folder{"avplayer-play"};
    AvPlayerFakes::Allocator allocator;
    Recorder recorder;
    // Null means TearDown has nothing to close.
    AvPlayer* player = nullptr;
};

std::vector<u64> Timestamps(int frames, int frame_rate) {
    std::vector<u64> out;
    for (int i = 0; i < frames; ++i) {
        // Multiplies before dividing, so rounding does not add up from frame to frame. Picture 3
        // at 25 a second gives 3 * 1000 / 25 = 120.
        out.push_back(static_cast<u64>(i) * 1000 / frame_rate);
    }
    return out;
}

// What ffmpeg decodes from a movie: the times of its pictures in milliseconds, in display
// order, and its number of sound frames.
std::vector<u64> PictureTimes(const std::string& path) {
    std::vector<u64> out;
    for (const std::string& t :
         TestSupport::FfprobeField(path, "v", "frame", "best_effort_timestamp_time")) {
        // The times arrive as text in seconds. Rounding keeps a product that lands just under 40
        // from being cut to 39.
        out.push_back(static_cast<u64>(std::llround(std::stod(t) * 1000)));
    }
    return out;
}

size_t SoundFrames(const std::string& path) {
    // One value is listed for each decoded frame, so the length of the list is the count; the
    // values themselves are not used.
    return TestSupport::FfprobeField(path, "a", "frame", "nb_samples").size();
}

// 64x48 pictures at 25 a second with B-pictures and a key picture every 2 s, and a tone.
bool MakeMovie(const std::filesystem::path& path, int seconds) {
    const std::string duration = std::to_string(seconds);
    // The path stands in single quotes, so it must not contain one itself. The output ends with
    // the shorter of the two streams.
    return TestSupport::Ffmpeg(
        "-f lavfi -i testsrc2=size=64x48:rate=25:duration=" + duration +
        " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + duration +
        " -c:v libx264 -g 50 -bf 2 -pix_fmt yuv420p -c:a aac -shortest '" + path.string() + "'");
}

u64 ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    u64 size = 0, pages = 0;
    // The second number in statm is the count of resident pages; the first is read only to get
    // past it. If the file cannot be read, pages stays 0 and so does the result.
    statm >> size >> pages;
    return pages * static_cast<u64>(sysconf(_SC_PAGESIZE));
}

// Ready, Play, any number of Buffering-Play pairs, then one Stop.
void ExpectPlayedEvents(std::vector<u32> events) {
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), kReady);
    EXPECT_EQ(events[1], kPlay);
    EXPECT_EQ(events.back(), kStop);
    // Checks the pairs between the opening two events and the final Stop. With Ready, Play,
    // Buffering, Play, Stop the loop looks at 2 and 3, then ends because 4 + 1 is not below 5.
    for (size_t i = 2; i + 1 < events.size(); i += 2) {
        EXPECT_EQ(events[i], kBuffering) << "event " << i;
        EXPECT_EQ(events[i + 1], kPlay) << "event " << i + 1;
    }
    // Two opening events, n pairs and one Stop make 2n + 3, which is odd. An even length means a
    // Buffering without its Play.
    EXPECT_EQ(events.size() % 2, 1u);
}

TEST_F(PLAYER_SUITE, BFramesAreDeliveredOnceInTimestampOrder) {
    MovieSpec spec;
    spec.frames = 30;
    spec.b_frames = 2;
    Open(spec, InitData());
    EnableAll();
    // The count belongs to the whole process and includes earlier players, so only its growth from
    // here on is compared.
    const int attaches = AvPlayerFakes::HostAttaches();
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    EXPECT_TRUE(sceAvPlayerIsActive(player));

    // The short form fills only its own fields.
    AvPlayerFrameInfo first;
    // The fill makes untouched bytes visible. The reserved and language bytes read as zero below
    // only if the call cleared them itself.
    std::memset(&first, 0xAB, sizeof(first));
    ASSERT_TRUE(WaitUntil([&] { return sceAvPlayerGetVideoData(player, &first); }));
    EXPECT_EQ(first.timestamp_ms, 0u);
    EXPECT_EQ(first.details.video.width, 64u);
    EXPECT_EQ(first.details.video.height, 48u);
    const u8 zero[8]{};
    EXPECT_EQ(std::memcmp(first.reserved, zero, 8), 0);
    EXPECT_EQ(std::memcmp(first.details.video.language, zero, 4), 0);
    // Luma of the first picture: x + y, lossy but close.
    const auto* luma = static_cast<const u8*>(first.data);
    EXPECT_NEAR(luma[0], 0, 4);
    // Row 10, column 20 in rows of 64 bytes: 20 + 10 gives the expected 30.
    EXPECT_NEAR(luma[64 * 10 + 20], 30, 6);

    Played played = PlayToStop();
    // The first picture was taken before PlayToStop, so it goes back in front. Together they must
    // make 30 times, from 0 to 1160 in steps of 40.
    played.video.insert(played.video.begin(), first.timestamp_ms);
    EXPECT_EQ(played.video, Timestamps(30, 25));
    EXPECT_FALSE(played.audio_channels.empty());
    ExpectPlayedEvents(recorder.Events());
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    // Thirty pictures of 40 ms last 1200 ms, and the time must still be readable after playback
    // has stopped.
    EXPECT_GE(sceAvPlayerCurrentTime(player), 1200u);
    // The three playback threads made themselves runtime threads.
    EXPECT_GE(AvPlayerFakes::HostAttaches() - attaches, 3);
    // Exactly one Stop, however long the controller keeps polling.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.Count(kStop), 1u);
}

// The two sound tracks differ in their number of channels, which is how the test tells which one
// was picked.
struct AutoPlayCase {
    const char* language;
    u16 channels;
};

TEST_F(PLAYER_SUITE, AutoPlayPicksStreamsByTheDefaultLanguage) {
    MovieSpec spec;
    spec.audio_language = "eng";
    spec.second_audio = true;
    spec.second_audio_language = "fra";
    const std::string path = Write("two_languages.mp4", spec);
    // The French track has one channel and the English one two. No language at all, and one that
    // neither track has, must both lead to the English track.
    const AutoPlayCase cases[] = {{"fra", 1}, {nullptr, 2}, {"deu", 2}};
    for (const AutoPlayCase& c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "no language");
        AvPlayerInitData init = InitData(false);
        init.language = c.language;
        OpenPath(path, init, false);
        // Ends after ten pictures because this player has no callback: no Stop would ever be
        // recorded for PlayToStop to see.
        const Played played = PlayUntil([](const Played& p) { return p.video.size() == 10; });
        ASSERT_FALSE(played.audio_channels.empty());
        EXPECT_EQ(played.audio_channels.front(), c.channels);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        player = nullptr;
    }
    EXPECT_TRUE(recorder.Events().empty());

    // Auto-play asked for by a game with a callback: Play arrives, Ready never does.
    AvPlayerInitData init = InitData();
    // With a callback present the player would wait for Start, so auto-play has to be requested
    // here.
    init.auto_play = true;
    OpenPath(path, init, false);
    PlayToStop();
    EXPECT_EQ(recorder.Count(kReady), 0u);
    EXPECT_EQ(recorder.Events().front(), kPlay);
}

TEST_F(PLAYER_SUITE, SyncModeNoneDeliversWithoutWaitingForTheClock) {
    // Set before the player is opened and not advanced in this test, so playback time cannot move.
    // Any picture after the one at 0 can only come from a mode that ignores the clock.
    SetSteadyClock(&FakeNow);
    MovieSpec spec;
    spec.audio = false;
    for (const AvPlayerAvSyncMode mode : {AvPlayerAvSyncMode::None, AvPlayerAvSyncMode::Default}) {
        SCOPED_TRACE(static_cast<u32>(mode));
        Open(spec, InitData());
        EnableAll();
        ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, mode), 0);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        if (mode == AvPlayerAvSyncMode::None) {
            const Played played = PlayUntil([](const Played& p) { return p.video.size() == 10; });
            EXPECT_EQ(played.video, Timestamps(10, 25));
        } else {
            // The clock stands at 0: only the first picture is due, however long we wait.
            Played played = PlayUntil([](const Played& p) { return !p.video.empty(); });
            // This limit uses the real clock. The fake one stands still and would never reach it.
            const auto until = std::chrono::steady_clock::now() + 300ms;
            const Played later = PlayUntil(
                [&](const Played&) { return std::chrono::steady_clock::now() > until; });
            // Both lists are joined, so an early second picture is caught whether it came in the
            // first or the second call.
            played.video.insert(played.video.end(), later.video.begin(), later.video.end());
            EXPECT_EQ(played.video, std::vector<u64>{0});
        }
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        player = nullptr;
        // Without this, the Open of the next mode would find the old Ready and go on before the
        // new player is ready.
        recorder.events.clear();
    }
}

TEST_F(PLAYER_SUITE, PauseFreezesTheClockAndBothHandOuts) {
    SetSteadyClock(&FakeNow);
    // With sound, the clock starts when the first sound frame is taken. Without sound it runs from
    // Start, so the 100 ms below count although no picture was taken.
    for (const bool audio : {true, false}) {
        SCOPED_TRACE(audio ? "audio clock" : "video clock");
        MovieSpec spec;
        spec.audio = audio;
        Open(spec, InitData());
        EnableAll();
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        AvPlayerFrameInfo frame{};
        if (audio) {
            // Paused before any sound was taken, the clock stays at 0.
            ASSERT_EQ(sceAvPlayerPause(player), 0);
            // These 50 ms pass while paused and before any sound was taken, so they must not show
            // up in the time read after Resume.
            Advance(50ms);
            ASSERT_EQ(sceAvPlayerResume(player), 0);
            EXPECT_EQ(sceAvPlayerCurrentTime(player), 0u);
            ASSERT_TRUE(WaitUntil([&] { return sceAvPlayerGetAudioData(player, &frame); }));
            EXPECT_EQ(frame.timestamp_ms, 0u);
            EXPECT_EQ(frame.details.audio.channel_count, 2);
            EXPECT_EQ(frame.details.audio.sample_rate, 48000u);
            EXPECT_EQ(frame.details.audio.size, 4096u);
        }
        Advance(100ms);
        EXPECT_EQ(sceAvPlayerCurrentTime(player), 100u);
        ASSERT_EQ(sceAvPlayerPause(player), 0);
        EXPECT_EQ(recorder.Events().back(), kPause);
        // Play, or Buffering when the decoders had used up the packets at that moment.
        const AvState before = player->State()->PreviousState();
        ASSERT_TRUE(before == AvState::Play || before == AvState::Buffering);
        // Time passed during a pause is left out: the clock stays at 100, and 40 ms after Resume
        // it reads 140, not 640.
        Advance(500ms);
        EXPECT_EQ(sceAvPlayerCurrentTime(player), 100u);
        // Frames decoded meanwhile are not handed out while paused.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(sceAvPlayerGetVideoData(player, &frame));
        EXPECT_FALSE(sceAvPlayerGetAudioData(player, &frame));
        // The transition table by itself lets Pause follow Pause, so the refusal has to come from
        // the call.
        EXPECT_EQ(sceAvPlayerPause(player), kFailed);

        ASSERT_EQ(sceAvPlayerResume(player), 0);
        // Resume goes back to the state held before the pause and sends that state's event, so
        // after a pause during Buffering the game hears Buffering and not Play.
        EXPECT_EQ(player->State()->CurrentState(), before);
        EXPECT_EQ(recorder.Events().back(), before == AvState::Play ? kPlay : kBuffering);
        EXPECT_EQ(sceAvPlayerCurrentTime(player), 100u);
        Advance(40ms);
        EXPECT_EQ(sceAvPlayerCurrentTime(player), 140u);
        EXPECT_TRUE(WaitUntil([&] { return sceAvPlayerGetVideoData(player, &frame); }));
        EXPECT_EQ(sceAvPlayerResume(player), kFailed);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        player = nullptr;
        recorder.events.clear();
    }
}

TEST_F(PLAYER_SUITE, LoopingWarnsAndRestartsAtTheFirstPicture) {
    MovieSpec spec;
    spec.frames = 5;
    spec.audio = false;
    Open(spec, InitData());
    EnableAll();
    ASSERT_EQ(sceAvPlayerSetLooping(player, true), 0);
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // With looping on, no Stop arrives to wait for, so the test counts pictures. Twelve cover two
    // rounds of five and reach into a third; only the first ten are compared.
    const Played played = PlayUntil([](const Played& p) { return p.video.size() >= 12; });
    const std::vector<u64> twice{0, 40, 80, 120, 160, 0, 40, 80, 120, 160};
    EXPECT_EQ(std::vector<u64>(played.video.begin(), played.video.begin() + 10), twice);
    ASSERT_TRUE(recorder.WaitFor(kWarning));
    {
        std::scoped_lock lock{recorder.mutex};
        EXPECT_EQ(recorder.warnings.front(), kAvPlayerWarningJumpToBeginning);
    }
    EXPECT_EQ(recorder.Count(kStop), 0u);
    EXPECT_EQ(sceAvPlayerStop(player), 0);
}

TEST_F(PLAYER_SUITE, StopReturnsEveryBufferAndPlaybackStartsAgain) {
    MovieSpec spec;
    spec.frames = 40;
    AvPlayerInitData init = InitData();
    init.video_buffer_count = 2;
    Open(spec, init);
    EnableAll();
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // Nothing is taken: the decoders fill their buffers and wait for free ones.
    std::this_thread::sleep_for(200ms);
    // The 2 is the video_buffer_count set above: the decoder may not go beyond it even though
    // nothing is being taken.
    EXPECT_EQ(allocator.Live(), 2 + 64);
    // The decoders are waiting for free buffers that will not come. Stop has to wake them, or it
    // would never return, and it gives the blocks back without waiting for Close.
    ASSERT_EQ(sceAvPlayerStop(player), 0);
    EXPECT_EQ(allocator.Live(), 0);
    EXPECT_EQ(recorder.Events().back(), kStop);
    EXPECT_EQ(sceAvPlayerStop(player), kFailed);
    EXPECT_EQ(sceAvPlayerPause(player), kFailed);
    EXPECT_FALSE(sceAvPlayerIsActive(player));

    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // The Stop call above already sent one Stop event, so the end of this run is the second.
    // Playback begins again at 0 and runs to 39 * 40 = 1560.
    const Played played = PlayToStop(2);
    EXPECT_EQ(played.video, Timestamps(40, 25));
}

TEST_F(PLAYER_SUITE, StartFromInsideTheReadyCallback) {
    // Starts at 1 because success is 0: if the hook never runs, the check at the end fails.
    std::atomic<s32> started{1};
    recorder.hook = [&](u32 event) {
        if (event == kReady) {
            EnableAll();
            started = sceAvPlayerStart(player);
        }
    };
    MovieSpec spec;
    spec.audio = false;
    Open(spec, InitData());
    // Ready is recorded before the hook runs, so Open may return while Start is still under way.
    // Waiting for the Stop covers that gap, and only then is started read.
    const Played played = PlayToStop();
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(played.video, Timestamps(10, 25));
    ExpectPlayedEvents(recorder.Events());
}

TEST_F(PLAYER_SUITE, CloseFromInsideACallbackOnTheControllerThread) {
    // Ready closes the player before playback has begun. The loop warning closes it in the middle
    // of playback, with decoders running and buffers in use.
    for (const u32 closing_event : {kReady, kWarning}) {
        SCOPED_TRACE(closing_event);
        std::atomic<bool> closed{false};
        recorder.hook = [&](u32 event) {
            if (event == closing_event) {
                // The call comes from a thread of the player itself, which cannot wait for its own
                // end. The blocks may therefore come back after Close returns, which is why the
                // test polls for them below.
                EXPECT_EQ(sceAvPlayerClose(player), 0);
                closed = true;
            } else if (event == kReady) {
                EnableAll();
                // Reached only in the warning round. Looping is what makes the end of the movie
                // send a warning instead of a Stop.
                EXPECT_EQ(sceAvPlayerSetLooping(player, true), 0);
                EXPECT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
                EXPECT_EQ(sceAvPlayerStart(player), 0);
            }
        };
        MovieSpec spec;
        spec.frames = 3;
        spec.audio = false;
        Open(spec, InitData(), false);
        // The three pictures fit the buffers, so the loop warning comes without frames taken.
        ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
        // Cleared only after closed was seen, since the hook reads the same member on another
        // thread.
        player = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return allocator.Live() == 0; }));
        const size_t seen = recorder.Events().size();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.Events().size(), seen) << "events after Close";
        // The hook refers to this round's closed variable, which ends with the round.
        recorder.hook = nullptr;
        recorder.events.clear();
    }
}

TEST_F(PLAYER_SUITE, TruncatedMovieEndsInError) {
    MovieSpec spec;
    spec.frames = 10;
    Write("whole.mp4", spec);
    std::vector<u8> bytes = AvPlayerFakes::ReadFile(folder.path() / "whole.mp4");
    // Half of the file is missing, so the source cannot be opened. It is served through the game's
    // file callbacks here, which lets the test count opens and closes.
    bytes.resize(bytes.size() / 2);
    AvPlayerFakes::GameFile file;
    file.bytes = bytes;
    AvPlayerInitData init = InitData();
    init.files = file.Callbacks();
    player = sceAvPlayerInit(&init);
    ASSERT_NE(player, nullptr);
    // The failure is reported by AddSource itself. The player then stays in Error, and later calls
    // are refused rather than trying again.
    EXPECT_EQ(sceAvPlayerAddSource(player, "/app0/cut.mp4"), kFailed);
    EXPECT_EQ(player->State()->CurrentState(), AvState::Error);
    EXPECT_EQ(sceAvPlayerStart(player), kFailed);
    EXPECT_EQ(sceAvPlayerStreamCount(player), kFailed);
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    // A file opened for a source that then failed must still be closed.
    EXPECT_EQ(file.opens, file.closes);
}

// A movie whose pictures do not decode: the game hears a warning and then the stop event, as at
// the end of a stream, and a new player plays the next movie.
TEST_F(PLAYER_SUITE, DecodeErrorWarnsAndStops) {
    MovieSpec spec;
    spec.audio = false;
    Write("whole.mp4", spec);
    std::vector<u8> bytes = AvPlayerFakes::ReadFile(folder.path() / "whole.mp4");
    // Every picture's NAL length becomes larger than its sample.
    const std::string mdat = "mdat";
    const auto box = std::search(bytes.begin(), bytes.end(), mdat.begin(), mdat.end());
    ASSERT_NE(box, bytes.end());
    // An MP4 box begins with a 4-byte size and a 4-byte type. The search finds the type, so the
    // contents begin 4 bytes after it and the size stands 8 bytes before them.
    const size_t payload = static_cast<size_t>(box - bytes.begin()) + 4;
    u32 box_size = 0;
    for (size_t i = payload - 8; i < payload - 4; ++i) {
        // The size is big-endian and includes its own 8-byte header: 00 00 01 00 gives 256, which
        // leaves 248 bytes of contents.
        box_size = box_size << 8 | bytes[i];
    }
    ASSERT_LE(payload - 8 + box_size, bytes.size());
    // Only the contents of the box are overwritten. The tables that describe the streams stay
    // whole, so the movie opens and reaches Ready, and the failure first shows while decoding.
    std::fill(bytes.begin() + static_cast<long>(payload),
              bytes.begin() + static_cast<long>(payload - 8 + box_size), u8{0xFF});
    AvPlayerFakes::WriteFile(folder.path() / "broken.mp4", bytes);

    OpenPath("/app0/broken.mp4", InitData());
    EnableAll();
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    ASSERT_TRUE(recorder.WaitFor(kStop));
    // Leaves time for a second Stop to arrive, which the count below would show.
    std::this_thread::sleep_for(100ms);
    const std::vector<u32> events = recorder.Events();
    EXPECT_EQ(recorder.Count(kStop), 1u);
    EXPECT_EQ(events.back(), kStop);
    {
        std::scoped_lock lock{recorder.mutex};
        ASSERT_FALSE(recorder.warnings.empty());
        EXPECT_EQ(recorder.warnings.front(), static_cast<u32>(kFailed));
    }
    const auto warning = std::find(events.begin(), events.end(), kWarning);
    const auto stop = std::find(events.begin(), events.end(), kStop);
    EXPECT_LT(warning, stop) << "the warning comes before the stop";
    // The game hears the same event as at a normal end, but the state tells the two apart.
    EXPECT_EQ(player->State()->CurrentState(), AvState::Error);
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    EXPECT_EQ(sceAvPlayerClose(player), 0);
    player = nullptr;

    recorder.events.clear();
    Open(spec, InitData());
    EnableAll();
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    const Played played = PlayToStop();
    EXPECT_EQ(played.video, Timestamps(10, 25));
    ExpectPlayedEvents(recorder.Events());
}

// A clip cut out of a movie without re-encoding begins inside a group of pictures: those before
// the cut have times below 0 and are decoded only to be dropped. Every picture ffmpeg shows of
// the clip is handed out, the first at 0, and again after a new Start.
TEST_F(PLAYER_SUITE, ClipCutWithoutReencodingPlaysFromItsFirstPicture) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    const std::filesystem::path whole = folder.path() / "whole.mp4";
    const std::string cut = (folder.path() / "cut.mp4").string();
    ASSERT_TRUE(MakeMovie(whole, 4));
    // Copied video can begin only at a key picture. With one every 2 s, a cut at 1.3 s has to
    // begin with the one at 0, so the pictures in front of the cut get negative times. About 2.7 s
    // remain to be shown, some 67 pictures.
    ASSERT_TRUE(TestSupport::Ffmpeg("-ss 1.3 -i '" + whole.string() + "' -c copy '" + cut + "'"));
    const std::vector<u64> pictures = PictureTimes(cut);
    ASSERT_GE(pictures.size(), 60u);
    ASSERT_EQ(pictures.front(), 0u);
    // Confirms that the clip really has the property under test; otherwise the comparison below
    // would prove nothing about dropped pictures.
    ASSERT_LT(std::stod(TestSupport::FfprobeField(cut, "v", "packet", "pts_time").front()), 0.0)
        << "the clip's first packet has a time below 0";
    OpenPath("/app0/cut.mp4", InitData());
    EnableAll();
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Events pile up over both rounds, and the Stop call at the end of a round may add its
        // own. Counting afresh here keeps the target right either way.
        const size_t stops = recorder.Count(kStop);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        EXPECT_EQ(PlayToStop(stops + 1).video, pictures);
        ASSERT_EQ(sceAvPlayerStop(player), 0);
    }
}

// One packet the decoder refuses costs its own frames only: every picture and sound frame
// ffmpeg decodes from the file is handed out, and the movie ends as any other does.
TEST_F(PLAYER_SUITE, OneDamagedPacketCostsOnlyItsOwnFrames) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    const std::filesystem::path whole = folder.path() / "whole.mp4";
    ASSERT_TRUE(MakeMovie(whole, 2));
    const std::vector<u8> bytes = AvPlayerFakes::ReadFile(whole);
    for (const char* stream : {"a", "v"}) {
        SCOPED_TRACE(stream);
        // The three lists run in parallel, with one entry per packet, so the same index names one
        // packet in each of them.
        const auto positions = TestSupport::FfprobeField(whole.string(), stream, "packet", "pos");
        const auto sizes = TestSupport::FfprobeField(whole.string(), stream, "packet", "size");
        const auto flags = TestSupport::FfprobeField(whole.string(), stream, "packet", "flags");
        ASSERT_GT(positions.size(), 30u);
        ASSERT_EQ(sizes.size(), positions.size());
        // A packet in the middle that no key picture is: its bytes all become 0xFF.
        size_t victim = 20;
        // The K flag marks a key packet. A damaged key picture would also spoil the pictures that
        // build on it, so it is passed over. Sound is exempt, because there the flag does not
        // single out a few packets.
        while (flags[victim].find('K') != std::string::npos && std::string{stream} == "v") {
            ++victim;
        }
        std::vector<u8> damaged = bytes;
        const size_t at = std::stoul(positions[victim]);
        // The position is an offset from the start of the file. Only this packet's bytes change,
        // so its neighbours and the tables that locate them stay intact.
        std::fill_n(damaged.begin() + static_cast<long>(at), std::stoul(sizes[victim]), u8{0xFF});
        const std::string name = std::string{"damaged_"} + stream + ".mp4";
        AvPlayerFakes::WriteFile(folder.path() / name, damaged);
        const std::string path = (folder.path() / name).string();
        // The reference is what ffmpeg gets from the damaged file, not the whole one, so the
        // frames lost with the packet are already missing from it.
        const std::vector<u64> pictures = PictureTimes(path);
        const size_t sounds = SoundFrames(path);
        // Two seconds hold 50 pictures and about 94 sound frames of 1024 samples. These limits
        // make sure that the damage cost only a few of them.
        ASSERT_GE(pictures.size(), 40u);
        ASSERT_GE(sounds, 80u);

        recorder.events.clear();
        OpenPath("/app0/" + name, InitData());
        EnableAll();
        ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        const Played played = PlayToStop();
        EXPECT_EQ(played.video, pictures);
        EXPECT_EQ(played.audio_channels.size(), sounds);
        // No warning, no error: the stop of a stream's end.
        EXPECT_EQ(recorder.Count(kWarning), 0u);
        EXPECT_NE(player->State()->CurrentState(), AvState::Error);
        EXPECT_EQ(recorder.Events().back(), kStop);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        player = nullptr;
    }
}

// A clip of 60 pictures a second shown at 30 a second while its sound is taken in real time:
// the pictures not yet shown pile up in no queue, so the process keeps the size it had once
// the queues were full.
TEST_F(PLAYER_SUITE, PicturesTakenSlowerThanTheyComeKeepMemoryBounded) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory back: the resident size shows nothing";
#endif
    // Noise without loss: each picture some 130 KB.
    const std::string clip = (folder.path() / "clip.mp4").string();
    ASSERT_TRUE(TestSupport::Ffmpeg(
        "-f lavfi -i 'nullsrc=size=480x270:rate=60:duration=4,geq=lum=random(1)*255:cb=128:cr=128' "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
        "-c:v libx264 -preset ultrafast -qp 0 -c:a aac '" + clip + "'"));
    OpenPath("/app0/clip.mp4", InitData());
    EnableAll();
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    const auto start = std::chrono::steady_clock::now();
    u64 settled = 0;
    u32 pictures = 0;
    u32 sounds = 0;
    // Ends before the 4 s clip does, so pictures are still arriving when the memory is measured.
    for (auto now = start; now - start < 3200ms; now = std::chrono::steady_clock::now()) {
        const s64 us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
        AvPlayerFrameInfo frame{};
        // Sound frame n is due after n * 21.333 ms, the length of 1024 samples at 48000 a second.
        // A frame that is due but not there yet is not counted, and is asked for again on the next
        // pass.
        if (sounds * 21'333 <= us && sceAvPlayerGetAudioData(player, &frame)) {
            ++sounds;
        }
        if (pictures * 33'333 <= us && sceAvPlayerGetVideoData(player, &frame)) {
            ++pictures;
        }
        // Measured once, after 800 ms, when the queues have had time to fill; 0 means not measured
        // yet.
        if (settled == 0 && now - start >= 800ms) {
            settled = ResidentBytes();
        }
        std::this_thread::sleep_for(1ms);
    }
    const s64 grown = static_cast<s64>(ResidentBytes()) - static_cast<s64>(settled);
    // Shows that pictures really were taken. If playback had stalled, the memory check would pass
    // without testing anything.
    EXPECT_GE(pictures, 30u);
    // The limit is 4 MiB. Thirty pictures a second too many at 130 KB each, kept for the 2.4 s
    // between the measurements, would add more than 9 MB.
    EXPECT_LT(grown, 4 << 20) << "the process grew while pictures waited";
}

// The decoder holds pictures back for reordering until the stream ends: the player stays active
// until the last of them has been handed out, and no picture comes once it said it was not.
TEST_F(PLAYER_SUITE, ActiveUntilTheLastPictureIsHandedOut) {
    MovieSpec spec;
    spec.frames = 30;
    spec.b_frames = 2;
    spec.audio = false;
    AvPlayerInitData init = InitData();
    // With only two buffers the decoder has to wait for hand-outs, so pictures are still on their
    // way when the end of the stream has been read.
    init.video_buffer_count = 2;
    Open(spec, init);
    EnableAll();
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0);
    // The outcome depends on how the threads happen to interleave, so several rounds are played.
    // Each must again hand out all 30 pictures.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const size_t stops = recorder.Count(kStop);
        ASSERT_EQ(sceAvPlayerStart(player), 0);
        size_t pictures = 0;
        size_t after_inactive = 0;
        bool inactive = false;
        ASSERT_TRUE(WaitUntil([&] {
            AvPlayerFrameInfoEx frame{};
            if (sceAvPlayerGetVideoDataEx(player, &frame)) {
                ++pictures;
                // Counts a picture that arrives after an earlier pass found the player inactive.
                // The flag is set after this step and stays set, so later passes are held to it.
                after_inactive += inactive ? 1 : 0;
            }
            // Right after a hand-out, while the decoder makes the next picture.
            inactive = inactive || !sceAvPlayerIsActive(player);
            return recorder.Count(kStop) > stops;
        }));
        EXPECT_EQ(after_inactive, 0u);
        EXPECT_EQ(pictures, 30u);
        ASSERT_EQ(sceAvPlayerStop(player), 0);
    }
}

// A FIFO or a device as the movie is refused at once; the next movie plays.
TEST_F(PLAYER_SUITE, SpecialFilesAreRefused) {
    // Opening a FIFO for reading can block until someone writes to it, and /dev/zero never ends.
    // Both must be refused before playback, or AddSource might never return.
    ASSERT_EQ(mkfifo((folder.path() / "fifo.mp4").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder.path() / "zero.mp4");
    std::filesystem::create_directory(folder.path() / "folder.mp4");
    for (const char* path : {"/app0/fifo.mp4", "/app0/zero.mp4", "/app0/folder.mp4"}) {
        SCOPED_TRACE(path);
        AvPlayerInitData init = InitData();
        player = sceAvPlayerInit(&init);
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(sceAvPlayerAddSource(player, path), kFailed);
        EXPECT_EQ(player->State()->CurrentState(), AvState::Error);
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        player = nullptr;
    }
    MovieSpec spec;
    spec.audio = false;
    Open(spec, InitData());
    EnableAll();
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    EXPECT_EQ(PlayToStop().video, Timestamps(10, 25));
}

TEST_F(PLAYER_SUITE, AllocatorAnsweringNullMakesStartFail) {
    MovieSpec spec;
    Open(spec, InitData());
    EnableAll();
    // Three blocks are granted and the next request gets null. Start must then hand back the ones
    // it already has, so Live is 0 although three allocations were made.
    allocator.fail_after = 3;
    EXPECT_EQ(sceAvPlayerStart(player), kFailed);
    EXPECT_EQ(player->State()->CurrentState(), AvState::Error);
    EXPECT_EQ(allocator.Live(), 0);
    EXPECT_EQ(allocator.allocations, 3);
    EXPECT_EQ(recorder.Count(kPlay), 0u);
}

TEST_F(PLAYER_SUITE, ThreadsThatCannotStartFailInitAndStart) {
    AvPlayerInitData init = InitData();
    // Makes one thread start fail and is used up by it, so each part below sets it again.
    Libraries::Kernel::Thread::FailStartsForTest(1);
    EXPECT_EQ(sceAvPlayerInit(&init), nullptr);

    AvPlayerInitDataEx ex{};
    ex.memory = init.memory;
    // An address that is never followed. It shows that a failed InitEx leaves the caller's handle
    // as it was instead of writing null.
    auto* const untouched = reinterpret_cast<AvPlayer*>(0x1234);
    AvPlayer* out = untouched;
    Libraries::Kernel::Thread::FailStartsForTest(1);
    EXPECT_EQ(sceAvPlayerInitEx(&ex, &out), kFailed);
    EXPECT_EQ(out, untouched);

    MovieSpec spec;
    Open(spec, init);
    EnableAll();
    // Set only after Open, because creating the player starts a thread too and would have used up
    // the failure.
    Libraries::Kernel::Thread::FailStartsForTest(1);
    EXPECT_EQ(sceAvPlayerStart(player), kFailed);
    EXPECT_EQ(allocator.Live(), 0);
    EXPECT_EQ(player->State()->CurrentState(), AvState::Error);
}

TEST_F(PLAYER_SUITE, TransitionRules) {
    using enum AvState;
    struct Case {
        AvState target;
        std::vector<AvState> refused_from;
    };
    // Each row names a target and the states it may not be entered from. Every other pair must be
    // allowed, so Play to Pause passes while Pause to Buffering does not.
    const Case cases[] = {
        {Play, {Stop, EndOfFile, Error}},
        {Pause, {Stop, EndOfFile, Starting, Error}},
        {Jump, {Stop, EndOfFile, TrickMode, Starting, Error}},
        {TrickMode, {Stop, EndOfFile, Jump, Starting, Error}},
        {Buffering, {Stop, EndOfFile, Pause, Starting, Error}},
        {Stop, {}},
        {Ready, {}},
        {Error, {}},
    };
    for (const Case& c : cases) {
        // Walks the raw values, so states that the table does not name are checked as well.
        for (u32 from = 0; from <= 14; ++from) {
            const bool refused = std::find(c.refused_from.begin(), c.refused_from.end(),
                                           static_cast<AvState>(from)) != c.refused_from.end();
            EXPECT_EQ(AvPlayerState::IsTransitionValid(static_cast<AvState>(from), c.target),
                      !refused)
                << StateName(static_cast<AvState>(from)) << " -> " << StateName(c.target);
        }
    }

    // A refused change leaves both states as they were.
    AvPlayerInitData init{};
    init.memory = allocator.Callbacks();
    AvPlayerState state{init};
    EXPECT_EQ(state.CurrentState(), Initial);
    ASSERT_TRUE(state.SetState(Pause));
    EXPECT_FALSE(state.SetState(Buffering));
    EXPECT_EQ(state.CurrentState(), Pause);
    EXPECT_EQ(state.PreviousState(), Initial);
    EXPECT_EQ(StateName(Buffering), "Buffering");
    EXPECT_EQ(StateName(C0x0B), "C0x0B");
}

// Null, an address that names no player and a closed player are all refused, and the closed one
// is never touched again (its memory is gone).
TEST_F(PLAYER_SUITE, HandlesOfNoLivePlayer) {
    AvPlayerInitData init = InitData(false);
    // The pointer is kept after Close only as a value. The player has to recognise it as closed
    // without reading the memory behind it.
    AvPlayer* const closed = sceAvPlayerInit(&init);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(sceAvPlayerClose(closed), 0);
    AvPlayerFrameInfo info{};
    AvPlayerFrameInfoEx info_ex{};
    AvPlayerStreamInfo stream{};
    AvPlayerPostInitData post{};
    AvPlayerSourceDetails details{};
    struct Case {
        const char* name;
        s32 result;
    };
    for (AvPlayer* const handle : {static_cast<AvPlayer*>(nullptr),
                                   reinterpret_cast<AvPlayer*>(0x1000), closed}) {
        // The calls run from top to bottom while this array is filled, so the results are already
        // fixed when the loop compares them.
        const Case cases[] = {
            {"AddSource", sceAvPlayerAddSource(handle, "/app0/a.mp4")},
            {"AddSourceEx", sceAvPlayerAddSourceEx(handle, AvPlayerUriType::Source, &details)},
            {"Close", sceAvPlayerClose(handle)},
            {"DisableStream", sceAvPlayerDisableStream(handle, 0)},
            {"EnableStream", sceAvPlayerEnableStream(handle, 0)},
            {"GetStreamInfo", sceAvPlayerGetStreamInfo(handle, 0, &stream)},
            {"JumpToTime", sceAvPlayerJumpToTime(handle, 5)},
            {"Pause", sceAvPlayerPause(handle)},
            {"PostInit", sceAvPlayerPostInit(handle, &post)},
            {"Resume", sceAvPlayerResume(handle)},
            {"SetAvSyncMode", sceAvPlayerSetAvSyncMode(handle, AvPlayerAvSyncMode::None)},
            {"SetLooping", sceAvPlayerSetLooping(handle, true)},
            {"SetTrickSpeed", sceAvPlayerSetTrickSpeed(handle, 2)},
            {"Start", sceAvPlayerStart(handle)},
            {"Stop", sceAvPlayerStop(handle)},
            {"StreamCount", sceAvPlayerStreamCount(handle)},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.result, kInvalid) << c.name << " " << handle;
        }
        // The time is a u64, so the 32-bit error 0x806A0001 arrives with its sign extended: the
        // upper half is all ones, not zero.
        EXPECT_EQ(sceAvPlayerCurrentTime(handle), 0xFFFFFFFF806A0001ull);
        EXPECT_FALSE(sceAvPlayerIsActive(handle));
        EXPECT_FALSE(sceAvPlayerGetVideoData(handle, &info));
        EXPECT_FALSE(sceAvPlayerGetVideoDataEx(handle, &info_ex));
        EXPECT_FALSE(sceAvPlayerGetAudioData(handle, &info));
    }
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    AvPlayer* out = nullptr;
    EXPECT_EQ(sceAvPlayerInitEx(nullptr, &out), kInvalid);
    // The stubs that take no handle always answer 0.
    EXPECT_EQ(sceAvPlayerChangeStream(), 0);
    EXPECT_EQ(sceAvPlayerSetLogCallback(nullptr, nullptr), 0);
    EXPECT_EQ(sceAvPlayerPrintf("%d", 1), 0);
}

TEST_F(PLAYER_SUITE, AnswersWithAHandle) {
    AvPlayerInitData init = InitData();
    player = sceAvPlayerInit(&init);
    ASSERT_NE(player, nullptr);
    AvPlayerFrameInfo info{};
    AvPlayerStreamInfo stream{};
    AvPlayerPostInitData post{};
    struct Case {
        const char* name;
        s32 result;
        s32 expected;
    };
    auto details = [](const char* uri, AvPlayerSourceType type) {
        AvPlayerSourceDetails d{};
        d.uri = uri;
        d.uri_length = static_cast<u32>(std::strlen(uri));
        d.source_type = type;
        return d;
    };
    // The declared type decides here, although the path ends in .mp4.
    AvPlayerSourceDetails hls = details("/app0/a.mp4", AvPlayerSourceType::Hls);
    // The type is left open, so it is taken from the URI, and the capital letters must not hide
    // it.
    AvPlayerSourceDetails m3u8 = details("http://host/LIVE.M3U8", AvPlayerSourceType::Unknown);
    AvPlayerSourceDetails plain = details("/app0/a.mp4", AvPlayerSourceType::Unknown);
    // A length without a URI must be refused before anything reads through the null pointer.
    AvPlayerSourceDetails no_uri{};
    no_uri.uri_length = 4;
    const Case cases[] = {
        // Stubs answer 0 for any handle.
        {"DisableStream", sceAvPlayerDisableStream(player, 7), 0},
        {"JumpToTime", sceAvPlayerJumpToTime(player, 1000), 0},
        {"SetTrickSpeed", sceAvPlayerSetTrickSpeed(player, 4), 0},
        {"PostInit", sceAvPlayerPostInit(player, &post), 0},
        {"PostInit null", sceAvPlayerPostInit(player, nullptr), kInvalid},
        // Streaming is refused before the state is touched.
        {"AddSourceEx uri type 1",
         sceAvPlayerAddSourceEx(player, static_cast<AvPlayerUriType>(1), &plain), kInvalid},
        {"AddSourceEx null details",
         sceAvPlayerAddSourceEx(player, AvPlayerUriType::Source, nullptr), kInvalid},
        {"AddSourceEx no uri", sceAvPlayerAddSourceEx(player, AvPlayerUriType::Source, &no_uri),
         kInvalid},
        {"AddSourceEx type 8", sceAvPlayerAddSourceEx(player, AvPlayerUriType::Source, &hls),
         kAvPlayerErrorNotSupported},
        {"AddSourceEx .M3U8", sceAvPlayerAddSourceEx(player, AvPlayerUriType::Source, &m3u8),
         kAvPlayerErrorNotSupported},
        {"AddSource .m3u8", sceAvPlayerAddSource(player, "/app0/list.m3u8"),
         kAvPlayerErrorNotSupported},
        {"AddSource null path", sceAvPlayerAddSource(player, nullptr), kInvalid},
        {"AddSource empty path", sceAvPlayerAddSource(player, ""), kFailed},
        // Without a source.
        {"StreamCount", sceAvPlayerStreamCount(player), kFailed},
        {"GetStreamInfo", sceAvPlayerGetStreamInfo(player, 0, &stream), kFailed},
        {"GetStreamInfo null", sceAvPlayerGetStreamInfo(player, 0, nullptr), kInvalid},
        {"EnableStream", sceAvPlayerEnableStream(player, 0), kFailed},
        {"SetLooping", sceAvPlayerSetLooping(player, true), kFailed},
        {"SetAvSyncMode", sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None), 0},
        {"Start", sceAvPlayerStart(player), kFailed},
        {"Stop", sceAvPlayerStop(player), kFailed},
        {"Pause", sceAvPlayerPause(player), kFailed},
        {"Resume", sceAvPlayerResume(player), kFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
    // None of the refusals above may change the state. That includes the empty path, while a movie
    // that fails to open moves the player to Error.
    EXPECT_EQ(player->State()->CurrentState(), AvState::Initial);
    EXPECT_EQ(sceAvPlayerCurrentTime(player), 0u);
    EXPECT_FALSE(sceAvPlayerIsActive(player));
    EXPECT_FALSE(sceAvPlayerGetVideoData(player, &info));
    EXPECT_FALSE(sceAvPlayerGetVideoData(player, nullptr));
    EXPECT_FALSE(sceAvPlayerGetAudioData(player, &info));
}

TEST_F(PLAYER_SUITE, InitRecordsReachThePlayer) {
    AvPlayerFakes::GameFile file;
    AvPlayerInitDataEx ex{};
    ex.record_size = sizeof(ex);
    ex.memory = allocator.Callbacks();
    ex.files = file.Callbacks();
    ex.events = {&recorder, &Recorder::Callback};
    ex.language = "fra";
    // Filled with nonzero bytes so that a value taken from here would show; the priority checked
    // below has to be 0.
    std::memset(ex.priorities_and_affinities, 0x5A, sizeof(ex.priorities_and_affinities));
    ex.video_buffer_count = 7;
    ex.auto_play = true;
    ASSERT_EQ(sceAvPlayerInitEx(&ex, &player), 0);
    ASSERT_NE(player, nullptr);

    const AvPlayerInitData& init = player->PlayerInit();
    EXPECT_EQ(init.events.user, &recorder);
    EXPECT_EQ(init.events.event_fn, &Recorder::Callback);
    // Compares the pointers, not the text: the player keeps the address it was given, so the
    // string has to outlive it.
    EXPECT_EQ(init.language, ex.language);
    EXPECT_EQ(init.video_buffer_count, 7);
    EXPECT_TRUE(init.auto_play);
    EXPECT_EQ(init.log_level, 0u);
    EXPECT_EQ(init.priority, 0u);
    // Memory and file callbacks are the player's thunks, which reach the game's own.
    EXPECT_EQ(init.memory.user, player);
    EXPECT_EQ(init.files.user, player);
    // Passing the player as the user value must lead to the game's own allocator, which the rise
    // of its texture count confirms.
    void* block = init.memory.alloc_texture_fn(init.memory.user, 64, 100);
    EXPECT_EQ(allocator.texture, 1);
    init.memory.free_texture_fn(init.memory.user, block);
    EXPECT_EQ(init.files.open_fn(init.files.user, "/app0/x.mp4"), 3);
    EXPECT_EQ(file.opened_path, "/app0/x.mp4");
    EXPECT_EQ(sceAvPlayerClose(player), 0);

    // A file replacement without size_fn counts as none.
    ex.files.size_fn = nullptr;
    ASSERT_EQ(sceAvPlayerInitEx(&ex, &player), 0);
    const AvPlayerFileReplacement none{};
    EXPECT_EQ(std::memcmp(&player->PlayerInit().files, &none, sizeof(none)), 0);
    EXPECT_EQ(sceAvPlayerClose(player), 0);

    // Every allocator is required.
    ex.memory.free_texture_fn = nullptr;
    AvPlayer* out = nullptr;
    EXPECT_EQ(sceAvPlayerInitEx(&ex, &out), kInvalid);
    EXPECT_EQ(out, nullptr);
    AvPlayerInitData data = InitData();
    data.memory.free_texture_fn = nullptr;
    EXPECT_EQ(sceAvPlayerInit(&data), nullptr);
    // The last player was closed above and the failed calls wrote nothing here, so the old handle
    // is cleared before TearDown sees it.
    player = nullptr;
}

TEST_F(PLAYER_SUITE, AddsTheEntryPointsUnderTheirNids) {
    // The symbols are counted for the whole process, so only the difference belongs to this
    // registration.
    const u32 before = Core::Loader::SymbolCount();
    Core::Loader::SymbolsResolver sym;
    Libraries::AvPlayer::RegisterLib(&sym);
    EXPECT_EQ(Core::Loader::SymbolCount() - before, 26u);
    struct Case {
        const char* import;
        u64 function;
    };
    const auto at = [](auto* function) { return reinterpret_cast<u64>(function); };
    // An import is looked up as the function's id, a # and the library name. The answer must be
    // the address of the function itself.
    const Case cases[] = {
        {"KMcEa+rHsIo#libSceAvPlayer", at(&sceAvPlayerAddSource)},
        {"aS66RI0gGgo#libSceAvPlayer", at(&sceAvPlayerInit)},
        {"JdksQu8pNdQ#libSceAvPlayer", at(&sceAvPlayerGetVideoDataEx)},
        {"yN7Jhuv8g24#libSceAvPlayer", at(&sceAvPlayerVprintf)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Core::Loader::ResolveImport(c.import), c.function) << c.import;
    }
}

} // namespace
