/*
 * Defines the result codes, enums, callback types and plain records exchanged with the game, plus
 * the interface through which a media source reports back. The init records carry the game's
 * memory, file and event callbacks in; the stream and frame records carry descriptions and picture
 * or sound addresses out. Each union is read according to the kind of stream it belongs to, since
 * the union itself does not say which member is in use. The assertions at the end pin sizes and
 * offsets.
 */
#pragma once

#include <cstddef>

#include "common/types.h"

// The movie player's binary interface with the game: the game's code reads and writes these
// records directly, so every layout is fixed to the byte.
namespace Libraries::AvPlayer {

constexpr s32 kAvPlayerOk = 0;
// The top bit is set, so as an s32 this is negative (-2140536831). The cast is needed because the
// literal does not fit a signed 32-bit value.
constexpr s32 kAvPlayerErrorInvalidParams = static_cast<s32>(0x806A0001);
constexpr s32 kAvPlayerErrorOperationFailed = static_cast<s32>(0x806A0002);
constexpr s32 kAvPlayerErrorNotSupported = static_cast<s32>(0x806A0004);
// Unsigned, unlike the errors, because it is delivered through OnWarning instead of being
// returned.
constexpr u32 kAvPlayerWarningJumpToBeginning = 0x806A00A1;

// The fixed u32 base keeps each enum four bytes wide inside the records.
enum class AvPlayerSourceType : u32 {
    Unknown = 0,
    FileMp4 = 1,
    Hls = 8,
};

enum class AvPlayerStreamType : u32 {
    Video = 0,
    Audio = 1,
    TimedText = 2,
    Unknown = 3,
};

enum class AvPlayerUriType : u32 {
    Source = 0,
};

using AvPlayerAllocate = void* (*)(void* user, u32 alignment, u32 size);
using AvPlayerDeallocate = void (*)(void* user, void* memory);
using AvPlayerOpenFile = s32 (*)(void* user, const char* path);
using AvPlayerCloseFile = s32 (*)(void* user);
using AvPlayerReadOffsetFile = s32 (*)(void* user, u8* buffer, u64 position, u32 length);
using AvPlayerSizeFile = u64 (*)(void* user);
using AvPlayerEventCallback = void (*)(void* user, u32 event_id, s32 source_id, void* event_data);

// Five 8-byte pointers make 40 bytes. The user pointer goes first in each callback's arguments,
// and textures have their own allocate and free pair, which must not be mixed with the general
// one.
struct AvPlayerMemAllocator {
    void* user;
    AvPlayerAllocate alloc_fn;
    AvPlayerDeallocate free_fn;
    AvPlayerAllocate alloc_texture_fn;
    AvPlayerDeallocate free_texture_fn;
};

struct AvPlayerFileReplacement {
    void* user;
    // A null open_fn makes the source open the translated host path itself and leave the other
    // file callbacks unused.
    AvPlayerOpenFile open_fn;
    AvPlayerCloseFile close_fn;
    AvPlayerReadOffsetFile read_at_fn;
    AvPlayerSizeFile size_fn;
};

struct AvPlayerEventReplacement {
    void* user;
    AvPlayerEventCallback event_fn;
};

struct AvPlayerInitData {
    AvPlayerMemAllocator memory;
    AvPlayerFileReplacement files;
    AvPlayerEventReplacement events;
    u32 log_level;
    u32 priority;
    // Brought into the range 2 to 16 by ClampVideoBufferCount before use.
    s32 video_buffer_count;
    bool auto_play;
    // Fills bytes 109 to 111, so that the pointer after it lands on offset 112.
    u8 reserved[3];
    const char* language;
};

// Only the fields named here are read; the gaps hold priorities and affinities.
struct AvPlayerInitDataEx {
    u64 record_size;
    AvPlayerMemAllocator memory;
    AvPlayerFileReplacement files;
    AvPlayerEventReplacement events;
    const char* language;
    // Starts at 112, after the language pointer, and its 52 bytes put video_buffer_count at 164.
    u8 priorities_and_affinities[52];
    s32 video_buffer_count;
    bool auto_play;
    u8 reserved[3];
};

struct AvPlayerPostInitData {
    u8 opaque[132];
};

struct AvPlayerSourceDetails {
    const char* uri;
    u32 uri_length;
    // Bytes 12 to 79, which place source_type at offset 80.
    u8 reserved[68];
    AvPlayerSourceType source_type;
};

enum class AvPlayerAvSyncMode : u32 {
    Default = 0,
    None = 1,
};

struct AvPlayerAudio {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    // Byte count of the samples in a frame; 0 when the record describes a stream.
    u32 size;
    u8 language[4];
};

struct AvPlayerVideo {
    u32 width;
    u32 height;
    // In stream information this is width divided by height; in a frame it is the sample aspect
    // ratio, 0 when unknown.
    f32 aspect;
    u8 language[4];
};

struct AvPlayerTimedText {
    u8 language[4];
    u16 text_size;
    u16 font_size;
};

union AvPlayerStreamDetails {
    AvPlayerAudio audio;
    AvPlayerVideo video;
    AvPlayerTimedText text;
};

struct AvPlayerStreamInfo {
    AvPlayerStreamType kind;
    u8 reserved[4];
    AvPlayerStreamDetails details;
    u64 duration_ms;
    // The source leaves this at 0.
    u64 start_ms;
};

union AvPlayerFrameDetails {
    AvPlayerAudio audio;
    AvPlayerVideo video;
};

struct AvPlayerFrameInfo {
    // Points into a buffer the source takes back when it hands out the next frame of the same
    // kind.
    void* data;
    u8 reserved[8];
    u64 timestamp_ms;
    AvPlayerFrameDetails details;
};

struct AvPlayerVideoEx {
    u32 width;
    u32 height;
    f32 aspect;
    u8 language[4];
    u32 frame_rate;
    u32 crop_left;
    // Counted from the pitch, not from width, so it includes the padding at the end of each row.
    u32 crop_right;
    u32 crop_top;
    u32 crop_bottom;
    u32 pitch;
    u8 luma_bits;
    u8 chroma_bits;
    u8 reserved[38];
};

union AvPlayerFrameDetailsEx {
    AvPlayerAudio audio;
    AvPlayerVideoEx video;
};

// The first 24 bytes match AvPlayerFrameInfo. The source stores sound frames in this form too and
// copies them into the smaller record on request.
struct AvPlayerFrameInfoEx {
    void* data;
    u8 reserved[8];
    u64 timestamp_ms;
    AvPlayerFrameDetailsEx details;
};

// How a media source reports to the player that owns it.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    // Called by GetVideoData while the source holds its clock lock, so an implementation must not
    // call back into the source's timing or frame methods.
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    virtual void OnWarning(u32 code) = 0;
    virtual void OnError() = 0;
    // Arrives on the demuxer thread after both decoders have ended; decoded frames may still be
    // waiting for the game.
    virtual void OnEOF() = 0;
};

// A changed field or padding stops the build here instead of shifting what the game reads.
static_assert(sizeof(AvPlayerMemAllocator) == 40);
static_assert(sizeof(AvPlayerFileReplacement) == 40);
static_assert(sizeof(AvPlayerEventReplacement) == 16);
static_assert(sizeof(AvPlayerInitData) == 120);
static_assert(offsetof(AvPlayerInitData, files) == 40);
static_assert(offsetof(AvPlayerInitData, events) == 80);
static_assert(offsetof(AvPlayerInitData, log_level) == 96);
static_assert(offsetof(AvPlayerInitData, priority) == 100);
static_assert(offsetof(AvPlayerInitData, video_buffer_count) == 104);
static_assert(offsetof(AvPlayerInitData, auto_play) == 108);
static_assert(offsetof(AvPlayerInitData, language) == 112);
static_assert(offsetof(AvPlayerInitDataEx, memory) == 8);
static_assert(offsetof(AvPlayerInitDataEx, files) == 48);
static_assert(offsetof(AvPlayerInitDataEx, events) == 88);
static_assert(offsetof(AvPlayerInitDataEx, language) == 104);
static_assert(offsetof(AvPlayerInitDataEx, video_buffer_count) == 164);
static_assert(offsetof(AvPlayerInitDataEx, auto_play) == 168);
static_assert(sizeof(AvPlayerPostInitData) == 132);
static_assert(offsetof(AvPlayerSourceDetails, uri_length) == 8);
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 80);
static_assert(sizeof(AvPlayerStreamDetails) == 16);
static_assert(offsetof(AvPlayerAudio, sample_rate) == 4);
static_assert(offsetof(AvPlayerAudio, size) == 8);
static_assert(offsetof(AvPlayerAudio, language) == 12);
static_assert(offsetof(AvPlayerVideo, aspect) == 8);
static_assert(offsetof(AvPlayerVideo, language) == 12);
static_assert(offsetof(AvPlayerTimedText, text_size) == 4);
static_assert(offsetof(AvPlayerTimedText, font_size) == 6);
static_assert(sizeof(AvPlayerStreamInfo) == 40);
static_assert(offsetof(AvPlayerStreamInfo, details) == 8);
static_assert(offsetof(AvPlayerStreamInfo, duration_ms) == 24);
static_assert(offsetof(AvPlayerStreamInfo, start_ms) == 32);
static_assert(sizeof(AvPlayerFrameInfo) == 40);
static_assert(offsetof(AvPlayerFrameInfo, timestamp_ms) == 16);
static_assert(offsetof(AvPlayerFrameInfo, details) == 24);
static_assert(sizeof(AvPlayerFrameInfoEx) == 104);
static_assert(offsetof(AvPlayerFrameInfoEx, timestamp_ms) == 16);
static_assert(offsetof(AvPlayerFrameInfoEx, details) == 24);
static_assert(offsetof(AvPlayerVideoEx, frame_rate) == 16);
static_assert(offsetof(AvPlayerVideoEx, crop_left) == 20);
static_assert(offsetof(AvPlayerVideoEx, pitch) == 36);
static_assert(offsetof(AvPlayerVideoEx, luma_bits) == 40);
static_assert(offsetof(AvPlayerVideoEx, chroma_bits) == 41);

} // namespace Libraries::AvPlayer
