/*
 * Checks the path of pictures and sound from decoded FFmpeg frames to guest memory. The source
 * first converts a frame into a host-side NV12 or signed 16-bit frame, then a Prepare call copies
 * that into a GuestBuffer and fills in the frame's info. The video buffer size has to be set
 * before pictures are converted, since it limits what is accepted. Flat colours and constant
 * samples make the expected bytes easy to state, and a generated movie covers real decoding. The
 * fake allocator counts live buffers, so leaks show up as nonzero counts.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/videodec/video_utils.h"
#include "fakes.h"
#include "gpu/shim/base/runtime_imports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_movie.h"

namespace {

using namespace Libraries::AvPlayer;
using Libraries::Videodec::NV12Size;

AVFramePtr FlatPicture(int width, int height, u8 y, u8 u, u8 v) {
    AVFramePtr frame{av_frame_alloc(), &ReleaseAVFrame};
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // Format and dimensions must be set by now, as FFmpeg sizes the planes from them.
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    const u8 values[3] = {y, u, v};
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes have half the rows, rounded up so that an odd height keeps its last line:
        // 5 rows need 3. Filling the whole linesize covers the padding too.
        const int rows = plane == 0 ? height : (height + 1) / 2;
        std::memset(frame->data[plane], values[plane],
                    static_cast<size_t>(frame->linesize[plane]) * rows);
    }
    return frame;
}

AVFramePtr StereoSound(int samples, float left, float right) {
    AVFramePtr frame{av_frame_alloc(), &ReleaseAVFrame};
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 48000;
    frame->nb_samples = samples;
    av_channel_layout_default(&frame->ch_layout, 2);
    // As with pictures, the format, sample count and channel layout must come first. Planar float
    // puts each channel in its own plane, left in data[0] and right in data[1].
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int i = 0; i < samples; ++i) {
        reinterpret_cast<float*>(frame->data[0])[i] = left;
        reinterpret_cast<float*>(frame->data[1])[i] = right;
    }
    return frame;
}

// Counts the bytes of a guest NV12 picture that differ from a flat colour (within the width).
size_t FlatMismatches(const u8* guest, u32 width, u32 height, u8 y, u8 u, u8 v) {
    const u32 pitch = Libraries::Videodec::NV12Pitch(width);
    const u32 rows = Libraries::Videodec::NV12Rows(height);
    size_t wrong = 0;
    // The loop runs over the padded row count, so the rows added below the picture must carry its
    // colour as well: a height of 50 checks 64 rows.
    for (u32 row = 0; row < rows; ++row) {
        for (u32 x = 0; x < width; ++x) {
            wrong += guest[row * pitch + x] != y;
        }
    }
    for (u32 row = 0; row < rows / 2; ++row) {
        for (u32 x = 0; x < width; ++x) {
            // The chroma plane starts right after pitch * rows luma bytes and alternates U at even
            // offsets with V at odd ones.
            wrong += guest[pitch * rows + row * pitch + x] != (x % 2 == 0 ? u : v);
        }
    }
    return wrong;
}

bool AllZero(const void* data, size_t size) {
    const auto* bytes = static_cast<const u8*>(data);
    return std::all_of(bytes, bytes + size, [](u8 b) { return b == 0; });
}

class FrameConversion : public ::testing::Test {
protected:
    void SetUp() override {
        VelmoraRuntime::Rebind();
        // Throws away anomalies left by earlier tests, because the tests here check the exact
        // entries.
        AvPlayerFakes::TakeAnomalies();
        init.memory = allocator.Callbacks();
    }

    // Fixture members outlive the sources and frames local to a test body, which still need the
    // allocator to free their buffers.
    AvPlayerFakes::Allocator allocator;
    AvPlayerFakes::StateCallback callback;
    AvPlayerInitData init{};
};

TEST_F(FrameConversion, FlatPicturesBecomeExactNv12EvenWhenTheSizeChanges) {
    AvPlayerSource source{callback};
    source.Init(init, "/nowhere.mp4"); // only keeps the allocator: no runtime to translate
    source.SetVideoBufferSize(NV12Size(100, 50));
    {
        auto picture = FlatPicture(100, 50, 100, 50, 200);
        // Aspect and crop are set on the decoded picture only, so finding them in the guest info
        // below shows that conversion carries them over.
        picture->sample_aspect_ratio = AVRational{4, 3};
        picture->crop_right = 2;
        picture->crop_bottom = 1;
        AVFramePtr nv12 = source.ConvertVideoFrame(*picture);
        ASSERT_NE(nv12, nullptr);
        EXPECT_EQ(nv12->format, AV_PIX_FMT_NV12);
        // The last argument picks the kind of memory: true is counted as texture memory, and
        // false, used for sound, as general memory.
        GuestBuffer buffer{&source.Memory(), 256, static_cast<u32>(NV12Size(100, 50)), true};
        EXPECT_EQ(allocator.texture, 1);
        const Frame frame = source.PrepareVideoFrame(std::move(buffer), *nv12);
        const u8* guest = static_cast<const u8*>(frame.info.data);
        EXPECT_EQ(FlatMismatches(guest, 100, 50, 100, 50, 200), 0u);
        const AvPlayerVideoEx& video = frame.info.details.video;
        // Width and height round up to multiples of 16, 100 to 112 and 50 to 64, and the pitch to
        // a multiple of 64, 100 to 128.
        EXPECT_EQ(video.width, 112u);
        EXPECT_EQ(video.height, 64u);
        EXPECT_EQ(video.pitch, 128u);
        EXPECT_EQ(video.crop_left, 0u);
        // The right crop is measured from the pitch, not the reported width: 128 - 100 = 28 bytes
        // of padding, plus the picture's own crop of 2.
        EXPECT_EQ(video.crop_right, 28u + 2u);
        EXPECT_EQ(video.crop_top, 0u);
        // The padded height works the same way: 64 - 50 = 14 rows, plus the picture's own 1.
        EXPECT_EQ(video.crop_bottom, 14u + 1u);
        EXPECT_FLOAT_EQ(video.aspect, 4.0f / 3.0f);
        EXPECT_EQ(video.luma_bits, 8);
        EXPECT_EQ(video.chroma_bits, 8);
        EXPECT_EQ(video.frame_rate, 0u);
        EXPECT_TRUE(AllZero(video.language, sizeof(video.language)));
        EXPECT_TRUE(AllZero(video.reserved, sizeof(video.reserved)));
        EXPECT_TRUE(AllZero(frame.info.reserved, sizeof(frame.info.reserved)));
        EXPECT_EQ(frame.info.timestamp_ms, 0u);
    }
    // The frame took over the buffer, so leaving the block gave the memory back.
    EXPECT_EQ(allocator.texture, 0);
    {
        // A smaller picture through the same source keeps its own 40x20 size instead of being
        // scaled to the earlier one, though the guest buffer is still sized for 100x50.
        auto picture = FlatPicture(40, 20, 30, 60, 90);
        AVFramePtr nv12 = source.ConvertVideoFrame(*picture);
        ASSERT_NE(nv12, nullptr);
        EXPECT_EQ(nv12->width, 40);
        EXPECT_EQ(nv12->height, 20);
        GuestBuffer buffer{&source.Memory(), 256, static_cast<u32>(NV12Size(100, 50)), true};
        const Frame frame = source.PrepareVideoFrame(std::move(buffer), *nv12);
        EXPECT_EQ(FlatMismatches(static_cast<const u8*>(frame.info.data), 40, 20, 30, 60, 90), 0u);
        EXPECT_EQ(frame.info.details.video.pitch, 64u);
    }
    EXPECT_TRUE(AvPlayerFakes::TakeAnomalies().entries.empty());
}

TEST_F(FrameConversion, OversizedPicturesAndSoundAreRefused) {
    AvPlayerSource source{callback};
    source.Init(init, "/nowhere.mp4");
    // The limit is in bytes: 64x32 needs 64 * 32 * 3 / 2 = 3072 and fits exactly, while 64x48
    // needs 4608 and 128x32 needs 6144.
    source.SetVideoBufferSize(NV12Size(64, 32));
    EXPECT_NE(source.ConvertVideoFrame(*FlatPicture(64, 32, 1, 2, 3)), nullptr);
    EXPECT_EQ(source.ConvertVideoFrame(*FlatPicture(64, 48, 1, 2, 3)), nullptr);
    EXPECT_EQ(source.ConvertVideoFrame(*FlatPicture(128, 32, 1, 2, 3)), nullptr);
    // Taking the anomalies also empties the record. Each refused picture leaves one entry, the
    // first naming its size.
    const auto [anomalies, counted] = AvPlayerFakes::TakeAnomalies();
    ASSERT_EQ(anomalies.size(), 2u);
    EXPECT_EQ(anomalies[0].first, Vulkan::RenderTrace::Anomaly::AvplayerSwsFail);
    EXPECT_NE(anomalies[0].second.find("64x48"), std::string::npos);
    EXPECT_EQ(counted, 2u);

    // 8,192 stereo samples fill 32 KiB exactly; one more does not fit.
    EXPECT_NE(source.ConvertAudioFrame(*StereoSound(8192, 0.1f, 0.1f)), nullptr);
    EXPECT_EQ(source.ConvertAudioFrame(*StereoSound(8193, 0.1f, 0.1f)), nullptr);
    // Conversion alone uses host memory; guest memory is taken only when a GuestBuffer is made.
    EXPECT_EQ(allocator.general + allocator.texture, 0);
}

TEST_F(FrameConversion, SoundBecomesInterleavedSigned16) {
    AvPlayerSource source{callback};
    source.Init(init, "/nowhere.mp4");
    // Full scale is 32768, so 0.5 becomes 16384 and -0.25 becomes -8192, both without rounding.
    AVFramePtr interleaved = source.ConvertAudioFrame(*StereoSound(1024, 0.5f, -0.25f));
    ASSERT_NE(interleaved, nullptr);
    std::vector<u8> before(kAudioBufferSize);
    {
        GuestBuffer buffer{&source.Memory(), 16, kAudioBufferSize, false};
        // The pattern shows where the copy ends: 1,024 samples of two channels at two bytes fill
        // 4,096 bytes, and the byte after them must still be 0x5A.
        std::memset(buffer.GetBuffer(), 0x5A, kAudioBufferSize);
        const Frame frame = source.PrepareAudioFrame(std::move(buffer), *interleaved);
        EXPECT_EQ(allocator.general, 1);
        const auto* samples = static_cast<const s16*>(frame.info.data);
        size_t wrong = 0;
        for (int i = 0; i < 1024; ++i) {
            wrong += samples[2 * i] != 16384;
            wrong += samples[2 * i + 1] != -8192;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(static_cast<const u8*>(frame.info.data)[4096], 0x5A);
        const AvPlayerAudio& audio = frame.info.details.audio;
        EXPECT_EQ(audio.channel_count, 2u);
        EXPECT_EQ(audio.sample_rate, 48000u);
        EXPECT_EQ(audio.size, 4096u);
        EXPECT_TRUE(AllZero(audio.reserved, sizeof(audio.reserved)));
        EXPECT_TRUE(AllZero(audio.language, sizeof(audio.language)));
        EXPECT_TRUE(AllZero(reinterpret_cast<const u8*>(&frame.info) + 40, 64));
    }
    EXPECT_EQ(allocator.general, 0);
}

// Decodes the first frame of one stream of a movie on the host.
AVFramePtr DecodeFirst(const std::string& path, AVMediaType type, int skip) {
    // Opens the file, picks the best stream of the wanted type and decodes until skip frames have
    // been passed over. Returns a null frame if the file does not open or holds too few frames.
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return {nullptr, &ReleaseAVFrame};
    }
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, type, -1, -1, nullptr, 0);
    const AVCodec* decoder = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, format->streams[index]->codecpar);
    avcodec_open2(codec, decoder, nullptr);
    AVFramePtr frame{av_frame_alloc(), &ReleaseAVFrame};
    AVPacket* packet = av_packet_alloc();
    bool done = false;
    while (!done && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(codec, packet);
            while (!done && avcodec_receive_frame(codec, frame.get()) >= 0) {
                // The value is tested before it is lowered, so a skip of 0 takes the first frame
                // and 2 the third. Setting done stops both loops before another receive could
                // overwrite the frame.
                done = skip-- == 0;
            }
        }
        // Each successful read hands over a reference to packet data, which must be dropped before
        // the packet is used again.
        av_packet_unref(packet);
    }
    // A decoder may hold frames back to reorder them. Sending a null packet at the end of the file
    // makes it release the rest.
    if (!done) {
        avcodec_send_packet(codec, nullptr);
        while (!done && avcodec_receive_frame(codec, frame.get()) >= 0) {
            done = skip-- == 0;
        }
    }
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    // The frame holds its own references to its data, so it stays valid after the codec is freed.
    return done ? std::move(frame) : AVFramePtr{nullptr, &ReleaseAVFrame};
}

TEST_F(FrameConversion, GeneratedMovieConvertsIntoTheGuestLayout) {
    TestSupport::TempDir folder{"avplayer-convert"};
    // Maps the guest's /app0 to the temporary folder, so that the guest path given to Init and the
    // host path given to DecodeFirst reach the same movie.
    AvPlayerFakes::SetApp0(folder.path());
    TestSupport::MovieSpec spec;
    spec.width = 1000;
    spec.height = 500;
    spec.frames = 4;
    // A B-frame makes the coded order differ from the display order, so picking the third picture
    // also relies on the decoder's reordering.
    spec.b_frames = 1;
    const std::string host_path = (folder.path() / "movie.mp4").string();
    TestSupport::WriteTestMovie(host_path, spec);

    AvPlayerSource source{callback};
    ASSERT_TRUE(source.Init(init, "/app0/movie.mp4"));
    ASSERT_TRUE(source.FindStreams());
    ASSERT_TRUE(source.EnableStream(0));
    ASSERT_TRUE(source.EnableStream(1));
    source.SetVideoBufferSize(NV12Size(1000, 500));

    // Skipping two gives the third picture, which starts at 2 / 25 s = 80 ms.
    AVFramePtr decoded = DecodeFirst(host_path, AVMEDIA_TYPE_VIDEO, 2);
    ASSERT_NE(decoded, nullptr);
    AVFramePtr nv12 = source.ConvertVideoFrame(*decoded);
    ASSERT_NE(nv12, nullptr);
    {
        GuestBuffer buffer{&source.Memory(), 256, static_cast<u32>(NV12Size(1000, 500)), true};
        // A pitch of 1024 by 512 rows, times 3 / 2 for the chroma, is 786,432 bytes.
        EXPECT_EQ(buffer.GetSize(), 786432u);
        const Frame frame = source.PrepareVideoFrame(std::move(buffer), *nv12);
        const AvPlayerVideoEx& video = frame.info.details.video;
        EXPECT_EQ(video.width, 1008u);
        EXPECT_EQ(video.height, 512u);
        EXPECT_EQ(video.pitch, 1024u);
        // The movie has no crop of its own, so these are pure padding: 1024 - 1000 and 512 - 500.
        EXPECT_EQ(video.crop_right, 24u);
        EXPECT_EQ(video.crop_bottom, 12u);
        EXPECT_EQ(frame.info.timestamp_ms, 80u); // the third picture at 25 per second
        const u8* guest = static_cast<const u8*>(frame.info.data);
        size_t wrong = 0;
        for (u32 row = 0; row < 512; ++row) {
            // Rows 500 to 511 lie below the picture and must repeat its last line, so the source
            // row is held at 499. Rows are compared one at a time because the two strides can
            // differ, and only over the 1,000 visible bytes.
            const u8* source_row = decoded->data[0] + std::min(row, 499u) * decoded->linesize[0];
            wrong += std::memcmp(guest + row * 1024, source_row, 1000) != 0;
        }
        EXPECT_EQ(wrong, 0u);
    }

    // Skipping one gives the second sound frame, which starts after 1,024 samples: 21.33 ms, cut
    // to 21.
    AVFramePtr sound = DecodeFirst(host_path, AVMEDIA_TYPE_AUDIO, 1);
    ASSERT_NE(sound, nullptr);
    AVFramePtr interleaved = source.ConvertAudioFrame(*sound);
    ASSERT_NE(interleaved, nullptr);
    {
        GuestBuffer buffer{&source.Memory(), 16, kAudioBufferSize, false};
        const Frame frame = source.PrepareAudioFrame(std::move(buffer), *interleaved);
        EXPECT_EQ(frame.info.details.audio.size, 4096u);
        EXPECT_EQ(frame.info.details.audio.channel_count, 2u);
        EXPECT_EQ(frame.info.details.audio.sample_rate, 48000u);
        EXPECT_EQ(frame.info.timestamp_ms, 21u); // 1,024 samples at 48 kHz
    }
    // Both frames have gone out of scope, so no guest memory may be left and no free may have
    // failed.
    EXPECT_EQ(allocator.general + allocator.texture, 0);
    EXPECT_EQ(allocator.failed_frees, 0);
}

} // namespace
