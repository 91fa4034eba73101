#pragma once

// MPEG audio frames: the header parser that also finds a stream's gapless information (Xing or
// Info tag with a LAME extension, VBRI tag, or a CRC-protected gapless record), and a frame
// decoder over FFmpeg's MP3 decoder that hands out interleaved floats.

#include "common/types.h"

// The console's frame-information record, written into the game's memory.
struct AjmMp3FrameInfo {
    u64 frame_size;
    u32 channels;
    u32 samples_per_frame; // per channel
    u32 bitrate;           // bits per second
    u32 sample_rate;
    u32 encoder_delay; // samples per channel dropped at the start
    u32 frame_count;
    u32 total_samples; // samples per channel kept
    u32 tag_kind;
};
static_assert(sizeof(AjmMp3FrameInfo) == 40);

namespace mp3 {
enum TagKind : u32 {
    kTagNone = 0,
    kTagLame = 1,
    kTagVbri = 2,
    kTagGapless = 3,
    kTagVbriGapless = 4,
};
} // namespace mp3

struct Mp3Decoder;

extern "C" {
// 0 when data begins with a valid frame header (info filled), else -1.
s32 runtime_mp3_parse(const u8* data, u32 length, s32 parse_tags, s32 layer3_only,
                      AjmMp3FrameInfo* info);
// A new decoder record from the low heap, or null.
Mp3Decoder* runtime_mp3_open();
void runtime_mp3_close(Mp3Decoder* decoder);
void runtime_mp3_reset(Mp3Decoder* decoder);
// Decodes one packet into out (interleaved, at most max_samples per channel); the samples per
// channel written, or -1.
s32 runtime_mp3_decode(Mp3Decoder* decoder, const u8* data, u32 size, float* out, s32 max_samples,
                       s32* out_channels);
}
