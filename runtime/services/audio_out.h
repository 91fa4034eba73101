#pragma once

// Audio output: 25 ports over host audio devices (one SDL device per port, fed through its
// queue) or a silent timer sink, with volumes, soft clipping, 8-to-2 downmix, real-time pacing
// of the calling thread and optional PCM dumps.

#include <cstddef>

#include "common/types.h"

namespace audio_out {

constexpr int kPortCount = 25;
constexpr u32 kMaxFrames = 2048;
constexpr float kDownmixGain = 0.70710677f;

enum Error : u32 {
    kNotOpen = 0x80260001,
    kInvalidHandle = 0x80260003,
    kNullPointer = 0x80260004,
    kNoPort = 0x80260005,
    kBadFrames = 0x80260006,
    kBadFormat = 0x80260007,
    kBadFrequency = 0x80260008,
    kBadVolume = 0x80260009,
    kBadType = 0x8026000A,
    kInitialisedTwice = 0x8026000E,
    kNotInitialised = 0x8026000F,
};

// The console's port state record.
struct PortState {
    u16 output;
    u8 channel;
    u8 reserved0;
    s16 volume;
    u8 reserved[26];
};
static_assert(sizeof(PortState) == 32);

struct OutputParam {
    u32 handle;
    u32 pad;
    const void* buffer;
};
static_assert(sizeof(OutputParam) == 16);

// The soft clipper: linear up to 0.7, then a tanh knee that never passes 0.995.
float Clip(float x);

// How one port's buffer becomes the bytes handed to the host.
struct Conversion {
    int channels;       // 1, 2 or 8
    bool is_float;
    bool console_layout; // source channels 4-7 go to output channels 6, 7, 4, 5
    bool downmix;        // 8 channels mixed to stereo
    const u32* volume;   // 8 volumes, 32768 = unity
};
// Converts `frames` frames of `in` into `out` (room for frames x channels samples of the port's
// kind); returns the channels written (2 when downmixing, else the port's).
int Convert(const Conversion& c, const void* in, u32 frames, void* out);

s32 Init();
s32 Open(s32 user, s32 type, s32 index, u32 frames, u32 frequency, u32 param);
s32 Close(s32 handle);
s32 Output(s32 handle, const void* buffer);
s32 Outputs(const OutputParam* params, u32 count);
s32 SetVolume(s32 handle, s32 flags, const s32* values);
s32 GetPortState(s32 handle, PortState* state);
s32 GetLastOutputTime(s32 handle, u64* time);

// For tests: closes every port, forgets initialisation and the back-end decision, and stops the
// host audio subsystem.
void ResetForTest();

} // namespace audio_out

extern "C" {
void* runtime_audio_resolve(const char* import);
void runtime_audio_report();
}
