/*
 * Encodes short H.264 streams with libx264, runs them through the videodec service and checks the
 * pictures, the refusals and the memory estimates. The fixture opens a decoder before a test and
 * deletes it afterwards. Its tests pass access units to decode() and then call flush() until it
 * succeeds without a valid picture, because B-frames make the decoder hold pictures back. Two
 * tests place a page without access right behind mapped memory, so that a read past the end of a
 * unit cannot go unnoticed. The query tests use no fixture and check sizes and argument error
 * codes.
 */
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "runtime/services/videodec.h"

namespace {

using namespace videodec;

// One encoded access unit. With B-frames the units are stored in decode order, so pts, which
// counts source frames from 0, need not equal the position in the vector.
struct Unit {
    std::vector<u8> data;
    s64 pts;
};

// H.264 access units in decode order from libx264, B-frames on, of moving gradients.
std::vector<Unit> encode(int width, int height, int frames) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        throw std::runtime_error("no libx264 encoder");
    }
    av_log_set_level(AV_LOG_ERROR);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame at 30 frames per second, so the loop index can serve directly as the
    // pts.
    ctx->time_base = {1, 30};
    ctx->framerate = {30, 1};
    ctx->gop_size = 30;
    ctx->max_b_frames = 2;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        throw std::runtime_error("cannot open libx264");
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<Unit> units;
    // Takes packets until the encoder has none ready. One sent frame may yield no packet or
    // several, since B-frames wait for a later frame. The bytes are copied into the Unit before
    // the unref releases them.
    const auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            units.push_back({{packet->data, packet->data + packet->size}, packet->pts});
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < frames; ++i) {
        // av_frame_unref at the end of the loop resets these fields as well as the buffers, so
        // they are set again before av_frame_get_buffer, which sizes the planes from them.
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Rows are linesize bytes apart, which may be more than the width. The sum wraps
                // at 256 through the cast: x = 400, y = 100 in frame 2 gives 50 + 25 + 12 = 87.
                frame->data[0][y * frame->linesize[0] + x] = static_cast<u8>(x / 8 + y / 4 + i * 6);
            }
        }
        for (int p = 1; p < 3; ++p) {
            for (int y = 0; y < height / 2; ++y) {
                // Chroma planes have half the width and height. Plane 1 starts at 64 and plane 2
                // at 128, so swapped or misplaced planes would differ clearly; neither depends on
                // the frame number.
                std::memset(frame->data[p] + y * frame->linesize[p], 64 * p + y / 8, width / 2);
            }
        }
        frame->pts = i;
        avcodec_send_frame(ctx, frame);
        av_frame_unref(frame);
        drain();
    }
    // A null frame puts the encoder into draining mode, after which the last drain() receives the
    // packets it was still holding. Without it the final units would be missing.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return units;
}

// Builds a zeroed Config with its size field filled in. Limits left at 0 are accepted by the
// service: ResourceSizes expects config(150) and config(150, 1920, 0) to yield equal sizes.
Config config(u32 level, s32 width = 0, s32 height = 0, s32 references = 0) {
    Config c{};
    c.size = sizeof(Config);
    c.max_level = level;
    c.max_width = width;
    c.max_height = height;
    c.max_reference_frames = references;
    return c;
}

class Videodec : public ::testing::Test {
protected:
    void SetUp() override {
        const Config c = config(150);
        ResourceInfo info{};
        info.size = sizeof(ResourceInfo);
        ASSERT_EQ(create_decoder(&c, &info, &handle), 0);
        ASSERT_NE(handle.decoder, nullptr);
        EXPECT_EQ(handle.size, sizeof(Handle));
        EXPECT_EQ(handle.created, 1u);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, in which case there may be no
        // decoder to delete.
        if (handle.decoder != nullptr) {
            EXPECT_EQ(delete_decoder(&handle), 0);
        }
    }

    // A snapshot of one decoded picture. The pixels are copied because decode_all hands the same
    // buffer to the service for every call.
    struct Picture {
        PictureInfo info;
        std::vector<u8> pixels;
    };

    // Decodes every unit (attached value 1000 + its presentation time), then flushes: the
    // pictures in the order they came, and the result of every call that gave none.
    std::vector<Picture> decode_all(const std::vector<Unit>& units, u64 buffer_size,
                                    std::vector<s32>& results) {
        std::vector<Picture> pictures;
        std::vector<u8> buffer(buffer_size);
        FrameBuffer fb{sizeof(FrameBuffer), buffer.data(), buffer_size};
        // Sorts one call's outcome: success with a valid picture is stored, and everything else,
        // including a plain 0 for "no picture yet", goes into results.
        const auto take = [&](s32 result, PictureInfo& info) {
            if (result == 0 && info.valid) {
                pictures.push_back({info, buffer});
            } else {
                results.push_back(result);
            }
        };
        for (const Unit& u : units) {
            AccessUnit au{};
            au.size = sizeof(AccessUnit);
            au.data = u.data.data();
            au.data_size = u.data.size();
            au.presentation_time = static_cast<u64>(u.pts);
            au.attached_value = 1000 + static_cast<u64>(u.pts);
            PictureInfo info{};
            info.size = sizeof(PictureInfo);
            take(decode(&handle, &au, &fb, &info), info);
        }
        for (;;) {
            PictureInfo info{};
            info.size = sizeof(PictureInfo);
            const s32 result = flush(&handle, &fb, &info);
            // Success without a picture means the decoder is drained. This final 0 is not added to
            // results.
            if (result == 0 && !info.valid) {
                break;
            }
            take(result, info);
            // Keeps a flush that fails on each call from looping forever. Errors below this bound
            // go on, since a refused picture may be followed by others.
            if (result != 0 && results.size() > 64) {
                break;
            }
        }
        return pictures;
    }

    Handle handle{};
};

u32 extra_u32(const PictureInfo& info, int at) {
    u32 v;
    // Copies the four bytes, so the offset into extra needs no alignment and no pointer cast.
    std::memcpy(&v, info.extra + at, 4);
    return v;
}

TEST_F(Videodec, FullHdPicturesWithRepeatedRows) {
    const auto units = encode(1920, 1080, 8);
    // The buffer size is exact: 1920 * 1088 * 3 / 2 = 3133440 bytes. The height is 1088 because
    // 1080 is not a multiple of the 16-line macroblock.
    std::vector<s32> results;
    const auto pictures = decode_all(units, 3133440, results);
    ASSERT_EQ(pictures.size(), 8u);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        const PictureInfo& info = pictures[i].info;
        EXPECT_EQ(info.valid, 1u);
        EXPECT_EQ(info.codec_type, 0u);
        EXPECT_EQ(info.frame_width, 1920u);
        EXPECT_EQ(info.frame_pitch, 1920u);
        EXPECT_EQ(info.frame_height, 1088u);
        EXPECT_EQ(info.error, 0u);
        // Pictures must come out in display order with their own times, although the units went in
        // by decode order.
        EXPECT_EQ(info.presentation_time, i);
        EXPECT_EQ(info.attached_value, 1000 + i);
        EXPECT_EQ(extra_u32(info, 24), 0u);
        EXPECT_EQ(extra_u32(info, 32), 8u);
        const u8* luma = pictures[i].pixels.data();
        // Row 1079 is the last real row. Rows 1080 to 1087 are padding and must repeat it byte for
        // byte.
        const u8* last = luma + 1079 * 1920;
        for (int r = 1080; r < 1088; ++r) {
            ASSERT_EQ(std::memcmp(luma + r * 1920, last, 1920), 0) << r;
        }
        // Chroma follows the 1088 luma rows as one plane with the same pitch and 544 rows, so its
        // last real row is 539 and rows 540 to 543 repeat it.
        const u8* chroma = luma + 1088 * 1920;
        for (int r = 540; r < 544; ++r) {
            ASSERT_EQ(std::memcmp(chroma + r * 1920, chroma + 539 * 1920, 1920), 0) << r;
        }
        // The gradient moves by 6 per picture.
        EXPECT_NEAR(luma[100 * 1920 + 400], (400 / 8 + 100 / 4 + 6 * i) & 0xFF, 6);
    }
    // A call that has no picture to give yet must still succeed.
    for (const s32 r : results) {
        EXPECT_EQ(r, 0);
    }

    // One byte less, on the drained decoder (it starts over): every picture is refused.
    results.clear();
    EXPECT_TRUE(decode_all(units, 3133439, results).empty());
    // Each of the 8 pictures is refused once, whether its turn comes in decode or in flush, so a
    // refused picture is not offered again.
    EXPECT_EQ(std::count(results.begin(), results.end(), static_cast<s32>(kErrBufferSize)), 8);
    EXPECT_EQ(reset(&handle), 0);
}

TEST_F(Videodec, HdPicturesAndUnitsBeforeANoAccessPage) {
    const auto units = encode(1280, 720, 6);
    const long page = sysconf(_SC_PAGESIZE);
    std::size_t largest = 0;
    for (const Unit& u : units) {
        largest = std::max(largest, u.data.size());
    }
    // Rounds up to whole pages and leaves at least one spare byte: with 4096-byte pages, 5000
    // bytes need 8192. The page after the span is made inaccessible below.
    const std::size_t span = (largest / static_cast<std::size_t>(page) + 1) * page;
    auto* map = static_cast<u8*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + span, static_cast<std::size_t>(page), PROT_NONE), 0);

    std::vector<u8> buffer(1280 * 720 * 3 / 2);
    FrameBuffer fb{sizeof(FrameBuffer), buffer.data(), buffer.size()};
    std::set<u64> attached;
    for (const Unit& u : units) {
        // Aligns the end of the unit with the end of the readable span. A decoder that reads even
        // one byte beyond data_size, as bitstream readers like to do for padding, would fault
        // here.
        u8* at = map + span - u.data.size();
        std::memcpy(at, u.data.data(), u.data.size());
        AccessUnit au{};
        au.data = at;
        au.data_size = u.data.size();
        au.attached_value = 7000 + static_cast<u64>(u.pts);
        PictureInfo info{};
        info.size = sizeof(PictureInfo);
        ASSERT_EQ(decode(&handle, &au, &fb, &info), 0);
        if (info.valid) {
            EXPECT_EQ(info.frame_pitch, 1280u);
            EXPECT_EQ(info.frame_height, 720u);
            EXPECT_EQ(extra_u32(info, 32), 0u);
            attached.insert(info.attached_value);
        }
    }
    for (;;) {
        PictureInfo info{};
        info.size = sizeof(PictureInfo);
        ASSERT_EQ(flush(&handle, &fb, &info), 0);
        if (!info.valid) {
            break;
        }
        attached.insert(info.attached_value);
    }
    // Six attached values, gathered from decode and flush together, show that each unit's value
    // came out with a picture and that none got lost in reordering.
    EXPECT_EQ(attached, (std::set<u64>{7000, 7001, 7002, 7003, 7004, 7005}));
    munmap(map, span + page);
}

TEST_F(Videodec, UnitsRunningOffTheirMemoryAndReadOnlyFrameBuffersAreRefused) {
    const auto units = encode(320, 240, 4);
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t frame = 320 * 240 * 3 / 2;
    const std::size_t span = (frame / static_cast<std::size_t>(page) + 1) * page;
    auto* map = static_cast<u8*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + span, static_cast<std::size_t>(page), PROT_NONE), 0);

    // A unit whose size reaches into the page behind it.
    u8* at = map + span - units[0].data.size();
    std::memcpy(at, units[0].data.data(), units[0].data.size());
    AccessUnit au{};
    au.data = at;
    // The unit ends exactly at the protected page, so one extra byte is the smallest size that
    // runs into it. The service must report this as an error and not fault.
    au.data_size = units[0].data.size() + 1;
    std::vector<u8> buffer(frame);
    FrameBuffer fb{sizeof(FrameBuffer), buffer.data(), buffer.size()};
    PictureInfo info{};
    info.size = sizeof(PictureInfo);
    EXPECT_EQ(decode(&handle, &au, &fb, &info), static_cast<s32>(kErrUnitData));

    // Every picture bound for a frame buffer the game may only read is refused.
    ASSERT_EQ(mprotect(map, span, PROT_READ), 0);
    FrameBuffer read_only{sizeof(FrameBuffer), map, frame};
    std::vector<s32> results;
    for (const Unit& u : units) {
        AccessUnit unit{};
        unit.data = u.data.data();
        unit.data_size = u.data.size();
        results.push_back(decode(&handle, &unit, &read_only, &info));
        EXPECT_EQ(info.valid, 0u);
    }
    // Eight flushes are more than the four pictures can need. The surplus calls may return
    // something else, as the count below looks at kErrBufferPointer alone.
    for (int i = 0; i < 8; ++i) {
        results.push_back(flush(&handle, &read_only, &info));
        EXPECT_EQ(info.valid, 0u);
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), static_cast<s32>(kErrBufferPointer)), 4);
    munmap(map, span + page);
}

// Checks the memory estimate. The literal 12457984 is 3840 * 2160 * 3 / 2 + 16384. Total memory is
// a number of frame buffers plus 0x800000: 10 buffers when no reference count is given, 6 when it
// is 4.
TEST(VideodecQuery, ResourceSizes) {
    struct Case {
        Config config;
        u64 frame_buffer;
        u64 cpu_gpu;
    };
    // The estimate counts 2048 bytes per row and gives 3358720, which leaves room for the 3133440
    // bytes a decoded picture takes at pitch 1920.
    const u64 full_hd = 1088ull * 2048 * 3 / 2 + 16384;
    const u64 hd = 720ull * 1280 * 3 / 2 + 16384;
    const Case cases[] = {
        {config(150), 12457984, 10 * 12457984ull + 0x800000},
        {config(100), full_hd, 10 * full_hd + 0x800000},
        {config(150, 1920, 0), 12457984, 10 * 12457984ull + 0x800000},
        {config(100, 1280, 720, 4), hd, 6 * hd + 0x800000},
    };
    for (const Case& c : cases) {
        ResourceInfo info{};
        info.size = sizeof(ResourceInfo);
        ASSERT_EQ(query_resource_info(&c.config, &info), 0);
        EXPECT_EQ(info.max_frame_buffer_size, c.frame_buffer);
        EXPECT_EQ(info.cpu_gpu_memory_size, c.cpu_gpu);
        EXPECT_EQ(info.cpu_memory_size, 0x1000000u);
        EXPECT_EQ(info.frame_buffer_alignment, 256u);
        EXPECT_EQ(info.cpu_memory, nullptr);
    }
}

TEST(VideodecQuery, ArgumentCodes) {
    const Config good = config(150);
    Config bad = good;
    bad.size = 41;
    ResourceInfo info{};
    info.size = sizeof(ResourceInfo);
    Handle handle{};
    EXPECT_EQ(query_resource_info(nullptr, &info), static_cast<s32>(kErrNull));
    EXPECT_EQ(query_resource_info(&bad, &info), static_cast<s32>(kErrRecordSize));
    EXPECT_EQ(create_decoder(&good, &info, nullptr), static_cast<s32>(kErrNull));
    EXPECT_EQ(create_decoder(&bad, &info, &handle), static_cast<s32>(kErrRecordSize));
    ASSERT_EQ(create_decoder(&good, &info, &handle), 0);

    u8 pixels[16];
    FrameBuffer fb{sizeof(FrameBuffer), pixels, sizeof(pixels)};
    PictureInfo picture{};
    picture.size = sizeof(PictureInfo);
    const u8 data[4] = {0, 0, 0, 1};
    AccessUnit au{};
    au.data = data;
    au.data_size = 4;
    Handle stray{sizeof(Handle), &fb, 1}; // a pointer that is no decoder
    Handle wrong_size = handle;
    wrong_size.size = 16;
    FrameBuffer no_pointer{sizeof(FrameBuffer), nullptr, 16};
    // One bad argument per row for decode(). clears_valid tells whether the call got far enough to
    // write the picture record: handle and buffer errors leave it untouched, unit errors set valid
    // to 0.
    struct Case {
        const char* what;
        const Handle* handle;
        const void* unit_data;
        u64 unit_size;
        FrameBuffer* fb;
        s32 result;
        bool clears_valid;
    };
    const Case cases[] = {
        {"null handle", nullptr, data, 4, &fb, static_cast<s32>(kErrNull), false},
        {"handle size", &wrong_size, data, 4, &fb, static_cast<s32>(kErrRecordSize), false},
        {"no decoder", &stray, data, 4, &fb, static_cast<s32>(kErrNoDecoder), false},
        {"no buffer", &handle, data, 4, &no_pointer, static_cast<s32>(kErrBufferPointer), false},
        {"no data", &handle, nullptr, 4, &fb, static_cast<s32>(kErrUnitData), true},
        {"empty unit", &handle, data, 0, &fb, static_cast<s32>(kErrUnitSize), true},
        {"huge unit", &handle, data, 0x80000000ull, &fb, static_cast<s32>(kErrUnitSize), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        au.data = static_cast<const u8*>(c.unit_data);
        au.data_size = c.unit_size;
        // 7 is a value the service does not write in these cases, so an untouched field can be
        // told from a cleared one.
        picture.valid = 7;
        EXPECT_EQ(decode(c.handle, &au, c.fb, &picture), c.result);
        EXPECT_EQ(picture.valid, c.clears_valid ? 0u : 7u);
    }
    EXPECT_EQ(decode(&handle, nullptr, &fb, &picture), static_cast<s32>(kErrNull));
    EXPECT_EQ(flush(&stray, &fb, &picture), static_cast<s32>(kErrNoDecoder));
    picture.size = 100;
    EXPECT_EQ(flush(&handle, &fb, &picture), static_cast<s32>(kErrRecordSize));
    EXPECT_EQ(reset(nullptr), static_cast<s32>(kErrNull));
    EXPECT_EQ(reset(&stray), static_cast<s32>(kErrNoDecoder));
    EXPECT_EQ(delete_decoder(nullptr), static_cast<s32>(kErrNull));
    EXPECT_EQ(delete_decoder(&stray), static_cast<s32>(kErrNoDecoder));
    // The copy keeps the decoder pointer after the original handle is deleted and nulled. Using it
    // must yield kErrNoDecoder, so a non-null pointer alone does not make a handle valid.
    Handle copy = handle;
    EXPECT_EQ(delete_decoder(&handle), 0);
    EXPECT_EQ(handle.decoder, nullptr);
    EXPECT_EQ(delete_decoder(&copy), static_cast<s32>(kErrNoDecoder));
    EXPECT_EQ(reset(&copy), static_cast<s32>(kErrNoDecoder));
}

} // namespace
