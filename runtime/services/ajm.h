#pragma once

// Audio decoding jobs: contexts, codec instances and batches of jobs that the game writes into
// its memory. Every job of a batch runs inside the start call, on the calling thread: MP3 through
// the MP3 decoder, ATRAC9 through the ATRAC9 kit, with gapless trimming, looping and side records.

#include <cstddef>

#include "common/types.h"
#include "runtime/services/atrac9.h"

struct AjmMp3FrameInfo;
struct Mp3Decoder;

namespace ajm {

constexpr u32 kContexts = 8;
constexpr u32 kBatches = 256;
constexpr u32 kCodecs = 24;
constexpr u32 kSlots = 16384; // slot 0 is never handed out
constexpr u32 kStatisticsInstance = 0x80000;

enum Codec : u32 { kCodecMp3 = 0, kCodecAtrac9 = 1 };

enum Error : u32 {
    kErrContext = 0x80930002,
    kErrInstance = 0x80930003,
    kErrBatch = 0x80930004,
    kErrArgument = 0x80930005,
    kErrNoSpace = 0x80930007,
    kErrRegistered = 0x80930009,
    kErrNotRegistered = 0x8093000A,
    kErrRevision = 0x8093000B,
    kErrMalformed = 0x80930011,
};

// Result flags of a job.
enum Result : u32 {
    kResultNotReady = 0x1,
    kResultGaplessBelowConsumed = 0x4,
    kResultPartialInput = 0x8,
    kResultOutputFull = 0x10,
    kResultCodecError = 0xC0000000,
    kResultNoInstance = 0x80000004,
};

// Job flag bits.
enum JobFlag : u32 {
    kFlagCodecInfo = 11,
    kFlagRunToEnd = 12,
    kFlagReset = 13,
    kFlagInitialise = 14,
    kFlagResample = 15,
    kFlagGapless = 45,
    kFlagFormat = 46,
    kFlagStream = 47,
};

struct GaplessRecord {
    u32 total;
    u16 skip;
    u16 skipped;
};
static_assert(sizeof(GaplessRecord) == 8);

struct Instance {
    u32 in_use;
    u32 codec;
    u32 sample_format; // 0 s16, 1 s32, 2 float
    u32 channel_hint;
    u32 gapless_loop;
    u32 codec_flags;
    void* atrac9;
    u8 config[4];
    u32 ready;
    Atrac9CodecInfo info;
    u32 bytes_left;
    u32 frame_index;
    u32 gapless_total;
    u16 gapless_skip;
    GaplessRecord remaining; // total, skip and skipped count as the gapless side record holds them
    u64 decoded_samples;
    Mp3Decoder* mp3;
    u32 mp3_header;
    u32 mp3_bitrate;
    // MP3 frames decoded since creation or reset: only the stream's first frame carries tags.
    u32 mp3_frames;
};

struct Context {
    u32 registered[kCodecs];
    Instance slots[kSlots];
};

struct BatchError {
    s32 code;
    u32 pad0;
    u64 job_address;
    u32 job_offset;
    u32 pad1;
    u64 zero;
};
static_assert(sizeof(BatchError) == 32);

// A buffer of the split job form.
struct Buffer {
    u64 address;
    u32 size;
    u32 unused;
};
static_assert(sizeof(Buffer) == 16);

s32 initialize(u64 reserved, u32* out_context);
s32 finalize(u32 context);
s32 module_register(u32 context, u32 codec, u64 reserved);
s32 module_unregister(u32 context, u32 codec);
s32 instance_create(u32 context, u32 codec, u64 flags, u32* out_instance);
s32 instance_destroy(u32 context, u32 instance);
u32 instance_codec(u32 instance);
u8* job_control(u8* position, u32 instance, u64 flags, void* side_input, u32 side_input_size,
                void* side_output, u32 side_output_size, void* return_address);
u8* job_run(u8* position, u32 instance, u64 flags, void* input, u32 input_size, void* output,
            u32 output_size, void* side_output, u32 side_output_size, void* return_address);
u8* job_run_split(u8* position, u32 instance, u64 flags, const Buffer* inputs, u64 input_count,
                  const Buffer* outputs, u64 output_count, void* side_output, u32 side_output_size,
                  void* return_address);
u8* job_inline(u8* position, const void* data, u64 size, void** out_data);
s32 batch_start(u32 context, const u8* batch, u32 size, s32 priority, BatchError* error,
                u32* out_batch);
s32 batch_wait(u32 context, u32 batch);
s32 batch_cancel(u32 context, u32 batch);
s32 error_dump();
s32 memory_register(u32 context);
s32 mp3_parse_frame(const u8* data, u32 size, s32 parse_tags, AjmMp3FrameInfo* out);

// Tests put a scripted ATRAC9 kit in place of the real one; null restores the real kit.
void set_atrac9_kit_for_test(const Atrac9Kit* kit);
// For tests: the instance record behind a live context's slot.
const Instance* instance_for_test(u32 context, u32 instance);
// For tests: finalises every context and frees every batch slot.
void reset_for_test();

} // namespace ajm

extern "C" {
void* runtime_ajm_resolve(const char* import);
void runtime_ajm_report();
}
