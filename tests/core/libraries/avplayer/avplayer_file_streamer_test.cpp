/*
 * Checks how a path becomes a source type, how a requested number of video buffers is limited, and
 * how the file streamer serves seeks and reads from a game's file callbacks. The streamer tests
 * share a fake game file that records opens, reads and closes, so both the streamer's answer and
 * its requests to the game are compared. Seek and ReadPacket are called directly with the streamer
 * as their opaque pointer. A Seek by 0 from SEEK_CUR reads the position back without moving it.
 */
#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "fakes.h"

namespace {

using namespace Libraries::AvPlayer;
using AvPlayerFakes::GameFile;

// The extension is matched without regard to case. It need not end a URI, where /movie.mp4/part
// still counts, but a plain path such as a.mp4.bak is refused.
TEST(AvPlayerSourceType, FromThePath) {
    struct Case {
        const char* path;
        AvPlayerSourceType type;
    };
    const Case cases[] = {
        {"", AvPlayerSourceType::Unknown},
        {"/app0/movie.mp4", AvPlayerSourceType::FileMp4},
        {"/app0/MOVIE.MP4", AvPlayerSourceType::FileMp4},
        {"/app0/a.M4v", AvPlayerSourceType::FileMp4},
        {"/app0/a.mov", AvPlayerSourceType::FileMp4},
        {"/app0/a.m3d", AvPlayerSourceType::FileMp4},
        {"/app0/a.m4a", AvPlayerSourceType::FileMp4},
        {"/app0/a.mp4.bak", AvPlayerSourceType::Unknown},
        {"/app0/movie", AvPlayerSourceType::Unknown},
        {"/app0/list.M3U8", AvPlayerSourceType::Hls},
        {"https://host/live/list.m3u8?token=1#x", AvPlayerSourceType::Hls},
        {"https://host/movie.mp4/part", AvPlayerSourceType::FileMp4},
        {"?x://a.mp4", AvPlayerSourceType::Unknown},
        {"/app0/movie.mp4?x", AvPlayerSourceType::Unknown}, // not a URI: no query part
        {"https://host/movie.avi", AvPlayerSourceType::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetSourceType(c.path), c.type) << c.path;
    }
}

// The result stays within 2 to 16. Negative counts must be compared while still signed: -1 turned
// into a u32 first would come out as 16 instead of 2.
TEST(AvPlayerSource, VideoBufferCountIsClamped) {
    const std::pair<s32, u32> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {16, 16},
                                         {17, 16}, {-1, 2}, {INT32_MIN, 2}};
    for (const auto& [count, clamped] : cases) {
        EXPECT_EQ(ClampVideoBufferCount(count), clamped) << count;
    }
}

class FileStreamer : public ::testing::Test {
protected:
    void SetUp() override {
        file.bytes.resize(1000);
        // Byte i holds i modulo 256, so the first byte of a read tells where it came from: a read
        // at 990 begins with 222.
        for (size_t i = 0; i < file.bytes.size(); ++i) {
            file.bytes[i] = static_cast<u8>(i);
        }
    }
    GameFile file;
};

TEST_F(FileStreamer, OpensThroughTheGameAndClosesOnce) {
    {
        AvPlayerFileStreamer streamer{file.Callbacks()};
        ASSERT_TRUE(streamer.Init("/app0/movie.mp4"));
        EXPECT_EQ(file.opened_path, "/app0/movie.mp4");
        ASSERT_NE(streamer.GetContext(), nullptr);
    }
    EXPECT_EQ(file.closes, 1);

    // A negative answer from the game's open makes Init fail.
    file.open_result = -2;
    {
        AvPlayerFileStreamer streamer{file.Callbacks()};
        EXPECT_FALSE(streamer.Init("/app0/missing.mp4"));
    }
    EXPECT_EQ(file.closes, 1); // never opened: not closed
}

TEST_F(FileStreamer, Seek) {
    AvPlayerFileStreamer streamer{file.Callbacks()};
    ASSERT_TRUE(streamer.Init("movie.mp4"));
    struct Case {
        s64 start;
        s64 offset;
        s32 whence;
        s64 result;
        s64 position;
    };
    // Targets are held within 0 to 1000, the file's size. 400 + INT64_MAX would overflow an s64,
    // so it has to saturate at 1000. AVSEEK_SIZE answers the size and an unknown whence answers
    // -1; both leave the position at 400.
    const Case cases[] = {
        {0, 100, SEEK_SET, 100, 100},
        {300, -50, SEEK_CUR, 250, 250},
        {0, -100, SEEK_END, 900, 900},
        {0, 50, SEEK_END, 1000, 1000},
        {0, 5000, SEEK_SET, 1000, 1000},
        {500, -5, SEEK_SET, 0, 0},
        {400, INT64_MAX, SEEK_CUR, 1000, 1000},
        {400, 0, AVSEEK_SIZE, 1000, 400},
        {400, 10, 7, -1, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "whence " << c.whence << " offset " << c.offset);
        ASSERT_EQ(AvPlayerFileStreamer::Seek(&streamer, c.start, SEEK_SET), c.start);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, c.offset, c.whence), c.result);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), c.position);
    }
    // The last case left the position at 400, so the 0 read below comes from Reset.
    streamer.Reset();
    EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), 0);
}

TEST_F(FileStreamer, ReadPacket) {
    struct Case {
        s64 start;
        s32 size;
        bool force;
        s32 forced;
        s32 result;
        s64 position;
        u32 asked; // 0: the game is not asked
    };
    // A read is cut to what remains before the game is asked: 4096 bytes at 990 become 10. The
    // failing rows keep the position where it was.
    const Case cases[] = {
        {0, 100, false, 0, 100, 100, 100},
        {990, 4096, false, 0, 10, 1000, 10},
        {1000, 4096, false, 0, AVERROR_EOF, 1000, 0},
        {200, 64, true, 0, AVERROR_EOF, 200, 64},      // nothing before the known end
        {500, 64, true, -5, AVERROR(EIO), 500, 64},    // the game's error
        {500, 64, true, 4096, AVERROR(EIO), 500, 64},  // more than was asked for
    };
    AvPlayerFileStreamer streamer{file.Callbacks()};
    ASSERT_TRUE(streamer.Init("movie.mp4"));
    std::vector<u8> buffer(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.start << " size " << c.size);
        file.reads.clear();
        file.force_result = c.force;
        file.forced_result = c.forced;
        AvPlayerFileStreamer::Seek(&streamer, c.start, SEEK_SET);
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), c.size), c.result);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), c.position);
        if (c.asked == 0) {
            EXPECT_TRUE(file.reads.empty());
        } else {
            ASSERT_EQ(file.reads.size(), 1u);
            EXPECT_EQ(file.reads[0].first, static_cast<u64>(c.start));
            EXPECT_EQ(file.reads[0].second, c.asked);
        }
        // A forced result says nothing about the buffer's contents, so the first byte is compared
        // after real reads only.
        if (!c.force && c.result > 0) {
            EXPECT_EQ(buffer[0], static_cast<u8>(c.start));
        }
    }
}

} // namespace
