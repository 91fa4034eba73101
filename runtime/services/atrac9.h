#pragma once

// The ATRAC9 decoder kit of the audio decoding jobs and the sound graph, over libavcodec's
// ATRAC9 decoder. libavcodec decodes a whole superframe per packet; the kit decodes when it is
// handed a superframe's first frame and gives out one frame per Atrac9Decode.

#include "common/types.h"

// Eight 32-bit fields, in this order.
struct Atrac9CodecInfo {
    s32 channels;
    s32 channel_config;
    s32 sample_rate;
    s32 superframe_size; // bytes
    s32 frames_per_superframe;
    s32 samples_per_frame; // per channel
    s32 window_length;
    u8 config[4];
};
static_assert(sizeof(Atrac9CodecInfo) == 32);

namespace atrac9 {
constexpr s32 kErrNoDecoder = -1;     // handle not initialised
constexpr s32 kErrConfig = -2;        // configuration word refused
constexpr s32 kErrArgument = -3;      // null argument
constexpr s32 kErrShortInput = -4;    // the input holds less than the decode needs
constexpr s32 kMaxSamples = 256 * 8;  // samples per frame x channels
} // namespace atrac9

// A new zero-filled handle, or null.
void* Atrac9GetHandle();
// 0 when the configuration word is valid and the decoder opened (16-bit output).
s32 Atrac9InitDecoder(void* handle, const u8* config);
s32 Atrac9GetCodecInfo(void* handle, Atrac9CodecInfo* info);
// Decodes one frame at input, which holds `size` bytes, into interleaved 16-bit samples (samples
// per frame x channels) and stores the bytes the frame used; 0 or an error code. A superframe's
// first frame needs the whole superframe in the input. Input that does not follow the previous
// frame continues the superframe when it holds that superframe's remaining bytes, else it starts
// a superframe.
s32 Atrac9Decode(void* handle, const void* input, u32 size, s16* pcm, s32* bytes_used);
s32 Atrac9ReleaseHandle(void* handle);

// The five calls of the kit, so that tests can put a scripted kit in place of the real one.
struct Atrac9Kit {
    void* (*get_handle)();
    s32 (*init)(void* handle, const u8* config);
    s32 (*codec_info)(void* handle, Atrac9CodecInfo* info);
    s32 (*decode)(void* handle, const void* input, u32 size, s16* pcm, s32* bytes_used);
    s32 (*release)(void* handle);
};
// The real kit.
extern const Atrac9Kit kAtrac9Kit;
