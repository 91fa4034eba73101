/*
 * Checks the memory layout of the AvPlayer records against fixed byte counts, because code built
 * elsewhere reads and writes the same bytes. The single test holds a table of measured sizes and
 * offsets beside literal expected values, then a second list for the extended video details.
 * Nothing runs in the player itself: the measured values come from sizeof and offsetof, so a
 * reordered, resized or differently padded field shows up as a number that no longer matches.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/avplayer_records.h"

namespace {

using namespace Libraries::AvPlayer;

TEST(AvPlayerRecords, SizesAndOffsetsMatchTheConsole) {
    // The label is printed on a mismatch, since the two numbers alone would not tell which record
    // or field moved.
    struct Case {
        const char* what;
        size_t actual;
        size_t expected;
    };
    // Sizes alone would miss two swapped fields of equal width, so offsets are listed too. The
    // callback records hold five 8-byte pointers, giving 40 bytes with the last one at 32. Fields
    // inside details are the sum of two offsets: in AvPlayerStreamInfo details begins at 8, so
    // height at 4 within AvPlayerVideo lands on 12. Audio sample_rate lands on 12 as well, because
    // the kinds of details share the same bytes.
    const Case cases[] = {
        {"AvPlayerMemAllocator", sizeof(AvPlayerMemAllocator), 40},
        {"AvPlayerFileReplacement", sizeof(AvPlayerFileReplacement), 40},
        {"AvPlayerInitData", sizeof(AvPlayerInitData), 120},
        {"AvPlayerPostInitData", sizeof(AvPlayerPostInitData), 132},
        {"AvPlayerStreamInfo", sizeof(AvPlayerStreamInfo), 40},
        {"AvPlayerFrameInfo", sizeof(AvPlayerFrameInfo), 40},
        {"AvPlayerFrameInfoEx", sizeof(AvPlayerFrameInfoEx), 104},
        {"free_texture_fn", offsetof(AvPlayerMemAllocator, free_texture_fn), 32},
        {"size_fn", offsetof(AvPlayerFileReplacement, size_fn), 32},
        {"InitData.video_buffer_count", offsetof(AvPlayerInitData, video_buffer_count), 104},
        {"InitData.auto_play", offsetof(AvPlayerInitData, auto_play), 108},
        {"InitData.language", offsetof(AvPlayerInitData, language), 112},
        {"InitDataEx.files", offsetof(AvPlayerInitDataEx, files), 48},
        {"InitDataEx.events", offsetof(AvPlayerInitDataEx, events), 88},
        {"InitDataEx.language", offsetof(AvPlayerInitDataEx, language), 104},
        {"InitDataEx.video_buffer_count", offsetof(AvPlayerInitDataEx, video_buffer_count), 164},
        {"InitDataEx.auto_play", offsetof(AvPlayerInitDataEx, auto_play), 168},
        {"SourceDetails.uri_length", offsetof(AvPlayerSourceDetails, uri_length), 8},
        {"SourceDetails.source_type", offsetof(AvPlayerSourceDetails, source_type), 80},
        {"StreamInfo.duration_ms", offsetof(AvPlayerStreamInfo, duration_ms), 24},
        {"StreamInfo.start_ms", offsetof(AvPlayerStreamInfo, start_ms), 32},
        {"StreamInfo video height", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerVideo, height), 12},
        {"StreamInfo video aspect", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerVideo, aspect), 16},
        {"StreamInfo video language", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerVideo, language), 20},
        {"StreamInfo audio sample_rate", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerAudio, sample_rate), 12},
        {"StreamInfo audio size", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerAudio, size), 16},
        {"StreamInfo audio language", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerAudio, language), 20},
        {"StreamInfo text language", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerTimedText, language), 8},
        {"StreamInfo text_size", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerTimedText, text_size), 12},
        {"StreamInfo font_size", offsetof(AvPlayerStreamInfo, details) + offsetof(AvPlayerTimedText, font_size), 14},
        {"FrameInfo.timestamp_ms", offsetof(AvPlayerFrameInfo, timestamp_ms), 16},
        {"FrameInfo audio size", offsetof(AvPlayerFrameInfo, details) + offsetof(AvPlayerAudio, size), 32},
        {"FrameInfoEx.timestamp_ms", offsetof(AvPlayerFrameInfoEx, timestamp_ms), 16},
        {"FrameInfoEx audio sample_rate", offsetof(AvPlayerFrameInfoEx, details) + offsetof(AvPlayerAudio, sample_rate), 28},
        {"FrameInfoEx audio size", offsetof(AvPlayerFrameInfoEx, details) + offsetof(AvPlayerAudio, size), 32},
    };
    // EXPECT rather than ASSERT lets the loop carry on after a mismatch, so one run lists the
    // other moved fields too.
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    // The Ex video details, field by field from byte 24.
    const size_t ex[] = {offsetof(AvPlayerVideoEx, width),      offsetof(AvPlayerVideoEx, height),
                         offsetof(AvPlayerVideoEx, aspect),     offsetof(AvPlayerVideoEx, language),
                         offsetof(AvPlayerVideoEx, frame_rate), offsetof(AvPlayerVideoEx, crop_left),
                         offsetof(AvPlayerVideoEx, crop_right), offsetof(AvPlayerVideoEx, crop_top),
                         offsetof(AvPlayerVideoEx, crop_bottom), offsetof(AvPlayerVideoEx, pitch),
                         offsetof(AvPlayerVideoEx, luma_bits),  offsetof(AvPlayerVideoEx, chroma_bits)};
    // Must stay in the same order and length as ex, whose size bounds the loop. The steps are 4
    // bytes up to luma_bits at 64; chroma_bits follows at 65, so luma_bits takes a single byte.
    const size_t ex_expected[] = {24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 65};
    for (size_t i = 0; i < std::size(ex); ++i) {
        EXPECT_EQ(offsetof(AvPlayerFrameInfoEx, details) + ex[i], ex_expected[i]) << "Ex field " << i;
    }
}

} // namespace
