/*
 * Tests how AvPlayerSource opens a movie and describes its streams, using small movies written to
 * a temporary folder. The fixture points the fake /app0/ at that folder and fills the init record
 * with the fake allocator; a test writes a movie, opens it by guest path or through fake file
 * callbacks, and compares the reported streams with the spec. Init must succeed before
 * FindStreams, and streams are enabled only after both. Sources are destroyed before the fixture's
 * members, whose addresses they may hold through the callbacks.
 */
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/avplayer_source.h"
#include "fakes.h"
#include "gpu/shim/base/runtime_imports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_movie.h"

namespace {

using namespace Libraries::AvPlayer;
using TestSupport::MovieSpec;
using TestSupport::MovieVideo;

// Keeps the four bytes including the zeros, so a comparison also covers the terminator and the
// padding after a short code.
std::string Language(const u8 (&code)[4]) {
    return std::string{reinterpret_cast<const char*>(code), 4};
}

class MovieSource : public ::testing::Test {
protected:
    void SetUp() override {
        VelmoraRuntime::Rebind();
        // The folder behind /app0/ is one global for the process, so it is set again for each
        // test's own temporary folder.
        AvPlayerFakes::SetApp0(folder.path());
        // The files member stays zeroed here, which makes a source open its movie by translated
        // path; tests that want the callback route fill it in.
        init.memory = allocator.Callbacks();
        init.video_buffer_count = 4;
    }

    std::string Write(const std::string& name, const MovieSpec& spec) {
        TestSupport::WriteTestMovie((folder.path() / name).string(), spec);
        // The fake runtime_file_translate strips this prefix and joins the rest to the folder,
        // which leads back to the file just written.
        return "/app0/" + name;
    }

    // Opened and its streams found; null when either step fails.
    std::unique_ptr<AvPlayerSource> Open(const std::string& guest_path) {
        auto source = std::make_unique<AvPlayerSource>(callback);
        // The short circuit keeps FindStreams from running after a failed Init. On failure the
        // source is destroyed on return, so callers can check right away that files and memory
        // were given back.
        if (!source->Init(init, guest_path) || !source->FindStreams()) {
            return nullptr;
        }
        return source;
    }

    TestSupport::TempDir folder{"avplayer"};
    AvPlayerFakes::Allocator allocator;
    AvPlayerFakes::StateCallback callback;
    AvPlayerInitData init{};
};

TEST_F(MovieSource, DescribesH264AndAac) {
    MovieSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.frames = 5;
    spec.b_frames = 2;
    spec.video_language = "eng";
    spec.audio_language = "fra";
    auto source = Open(Write("movie.mp4", spec));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->VideoBufferCount(), 4u);
    ASSERT_EQ(source->GetStreamCount(), 2u);

    AvPlayerStreamInfo video;
    // A non-zero fill exposes bytes that GetStreamInfo leaves unwritten; the check of reserved
    // below depends on it.
    std::memset(&video, 0xAB, sizeof(video));
    ASSERT_TRUE(source->GetStreamInfo(0, video));
    EXPECT_EQ(video.kind, AvPlayerStreamType::Video);
    EXPECT_EQ(video.details.video.width, 1920u);
    // H.264 codes whole 16-line macroblocks: 1080 / 16 is 67.5, so 68 rows give 1088. The aspect
    // still comes from the visible picture, 1920 / 1080 = 1.7777778, where 1920 / 1088 would give
    // about 1.765.
    EXPECT_EQ(video.details.video.height, 1088u);
    EXPECT_FLOAT_EQ(video.details.video.aspect, 1.7777778f);
    EXPECT_EQ(Language(video.details.video.language), std::string("eng\0", 4));
    // Five frames in 200 ms means 40 ms a frame.
    EXPECT_EQ(video.duration_ms, 200u);
    EXPECT_EQ(video.start_ms, 0u);
    const u8 zero[4]{};
    EXPECT_EQ(std::memcmp(video.reserved, zero, 4), 0);

    AvPlayerStreamInfo audio{};
    ASSERT_TRUE(source->GetStreamInfo(1, audio));
    EXPECT_EQ(audio.kind, AvPlayerStreamType::Audio);
    EXPECT_EQ(audio.details.audio.channel_count, 2u);
    EXPECT_EQ(audio.details.audio.sample_rate, 48000u);
    EXPECT_EQ(audio.details.audio.size, 0u);
    EXPECT_EQ(Language(audio.details.audio.language), std::string("fra\0", 4));
    // AAC comes in frames of 1024 samples, about 21.3 ms at 48 kHz, so audio cannot end exactly at
    // 200 ms; the range leaves room for whole frames.
    EXPECT_GE(audio.duration_ms, 200u);
    EXPECT_LE(audio.duration_ms, 260u);

    EXPECT_EQ(source->Duration(), std::max(video.duration_ms, audio.duration_ms));
    EXPECT_EQ(source->DurationMillis(), source->Duration());
    EXPECT_FALSE(source->GetStreamInfo(2, audio));

    EXPECT_TRUE(source->EnableStream(1));
    EXPECT_TRUE(source->EnableStream(0));
    EXPECT_EQ(source->VideoStream(), 0u);
    EXPECT_EQ(source->AudioStream(), 1u);
    EXPECT_FALSE(source->EnableStream(2));
}

TEST_F(MovieSource, HevcThroughTheGameFileCallbacks) {
    MovieSpec spec;
    spec.video = MovieVideo::Hevc;
    spec.width = 1280;
    spec.height = 720;
    spec.frames = 3;
    spec.audio = false;
    Write("hevc.mp4", spec);
    AvPlayerFakes::GameFile file;
    file.bytes = AvPlayerFakes::ReadFile(folder.path() / "hevc.mp4");
    init.files = file.Callbacks();
    {
        // No such folder exists under the temporary one, so opening can succeed only if the bytes
        // come from the callbacks.
        auto source = Open("/app0/elsewhere/hevc.mp4");
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(file.opened_path, "/app0/elsewhere/hevc.mp4");
        ASSERT_EQ(source->GetStreamCount(), 1u);
        AvPlayerStreamInfo info{};
        ASSERT_TRUE(source->GetStreamInfo(0, info));
        EXPECT_EQ(info.kind, AvPlayerStreamType::Video);
        EXPECT_EQ(info.details.video.width, 1280u);
        // 720 is already 45 * 16, so rounding to macroblocks would not change it.
        EXPECT_EQ(info.details.video.height, 720u);
        EXPECT_FLOAT_EQ(info.details.video.aspect, 1.7777778f);
        EXPECT_EQ(info.duration_ms, 120u);
    }
    // Read after the inner scope, since the destruction of the source is what has to have closed
    // the file by now.
    EXPECT_EQ(file.closes, 1);
}

TEST_F(MovieSource, LanguageCodesKeepThreeLetters) {
    MovieSpec spec;
    spec.frames = 2;
    spec.video_language = "english";
    spec.audio_language = "de";
    // Matroska stores the language as text, while MP4 packs exactly three letters, so only the
    // former can carry codes of other lengths.
    auto source = Open(Write("languages.mkv", spec));
    ASSERT_NE(source, nullptr);
    AvPlayerStreamInfo video{};
    AvPlayerStreamInfo audio{};
    ASSERT_TRUE(source->GetStreamInfo(0, video));
    ASSERT_TRUE(source->GetStreamInfo(1, audio));
    EXPECT_EQ(Language(video.details.video.language), std::string("eng\0", 4));
    EXPECT_EQ(Language(audio.details.audio.language), std::string("de\0\0", 4));
}

TEST_F(MovieSource, StreamsOfOtherCodecsAreLeftOut) {
    MovieSpec spec;
    spec.frames = 2;
    spec.audio = false;
    spec.text_first = true;
    auto source = Open(Write("subtitled.mp4", spec));
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->GetStreamCount(), 1u);
    AvPlayerStreamInfo info{};
    ASSERT_TRUE(source->GetStreamInfo(0, info));
    EXPECT_EQ(info.kind, AvPlayerStreamType::Video);
    ASSERT_TRUE(source->EnableStream(0));
    // The two numberings differ here: stream 0 of the reported list is stream 1 of the container,
    // because the text track comes first and is left out of the list.
    EXPECT_EQ(source->VideoStream(), 1u);
    EXPECT_FALSE(source->AudioStream().has_value());
}

TEST_F(MovieSource, UnusableMoviesFailCleanly) {
    MovieSpec mpeg4;
    mpeg4.video = MovieVideo::Mpeg4;
    mpeg4.audio = false;
    {
        auto source = std::make_unique<AvPlayerSource>(callback);
        ASSERT_TRUE(source->Init(init, Write("mpeg4.mp4", mpeg4)));
        EXPECT_FALSE(source->FindStreams());
        EXPECT_EQ(source->GetStreamCount(), 0u);
        EXPECT_FALSE(source->EnableStream(0));
    }

    MovieSpec spec;
    spec.frames = 4;
    Write("whole.mp4", spec);
    auto bytes = AvPlayerFakes::ReadFile(folder.path() / "whole.mp4");
    bytes.resize(bytes.size() / 2);
    {
        std::FILE* out = std::fopen((folder.path() / "cut.mp4").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    EXPECT_EQ(Open("/app0/cut.mp4"), nullptr);

    AvPlayerFakes::GameFile file;
    file.bytes = bytes;
    init.files = file.Callbacks();
    EXPECT_EQ(Open("/app0/cut.mp4"), nullptr);
    // A movie that fails after its file was opened must still close it. This is compared before
    // open_result turns negative, because the fake counts refused opens too.
    EXPECT_EQ(file.opens, file.closes);

    file.open_result = -1;
    EXPECT_EQ(Open("/app0/cut.mp4"), nullptr);

    init.files = {};
    EXPECT_EQ(Open("/app0/../cut.mp4"), nullptr);    // the runtime refuses the path
    EXPECT_EQ(Open("/app0/missing.mp4"), nullptr);   // translated, but no such file
    // Blocks taken during the failed attempts must have been handed back by the time the sources
    // are gone.
    EXPECT_EQ(allocator.general + allocator.texture, 0);
}

} // namespace
