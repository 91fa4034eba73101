#pragma once

// The sound graph: systems of racks of voices (samplers that play PCM or ATRAC9 waveform blocks,
// submixers, mastering voices that write the game's output buffers), their parameters, events
// and state queries, the grain renderer, waveform parsing, the voices' ATRAC9 stream decoder and
// WAV captures. Records live in the low heap and the game's handles are their addresses.

#include <cstdio>
#include <mutex>

#include "common/types.h"
#include "runtime/core/exports.h"
#include "runtime/services/atrac9.h"

namespace ngs2 {

enum Error : u32 {
    kErrArgument = 0x804A0053,
    kErrSystem = 0x804A0230,
    kErrWaveform = 0x804A0240,
    kErrRack = 0x804A0261,
    kErrVoice = 0x804A0300,
};

enum Tag : u32 {
    kTagSystem = 0x4E475331,
    kTagRack = 0x4E475352,
    kTagVoice = 0x4E475356,
};

enum RackKind : u32 {
    kRackSampler = 0x1000,
    kRackSubmixUnrouted = 0x2001, // takes nothing from samplers
    kRackMastering = 0x3000,
};

enum WaveType : u32 {
    kWavePcm8 = 0x10,
    kWavePcm16 = 0x12,
    kWaveFloat = 0x13,
    kWaveAtrac9 = 0x40,
};

constexpr u32 kMaxVoices = 4096;
constexpr u32 kMaxBlocks = 64;
constexpr u32 kMaxGrain = 1024;
constexpr u32 kChannels = 8;
constexpr u32 kPorts = 4;
constexpr u32 kMatrices = 8;
constexpr u32 kMatrixLevels = 64;
constexpr u32 kAssemblyBytes = 24 * 1024;
constexpr u64 kWavBudget = 0xC0000000ull;

} // namespace ngs2

struct Ngs2Block {
    u32 offset; // from the block's data address
    u32 size;
    u32 repeat; // -1: forever
    u32 skip;
    u32 samples; // 0: as many as the data holds
    u32 reserved;
    u64 user;
};
static_assert(sizeof(Ngs2Block) == 32);

struct WavCapture {
    std::FILE* file;
    u32 channels;
    u32 rate;
    u64 frames;
};

struct Ngs2Rack;
struct Ngs2Voice;

struct Ngs2System {
    u32 tag;
    u32 grain;
    u32 sample_rate;
    std::recursive_mutex mutex;
    Ngs2Rack* racks;
};

struct Ngs2Rack {
    u32 tag;
    u32 id;
    u32 voice_count;
    u32 serial;
    Ngs2System* system;
    Ngs2Rack* next;
    Ngs2Voice* voices;
};

// The ATRAC9 stream decoder of a sampler voice.
struct Ngs2At9 {
    void* handle;
    u32 config; // configuration word in use
    Atrac9CodecInfo info;
    s16 frame[atrac9::kMaxSamples];
    u32 frame_samples;     // per channel, in the decoded frame
    u32 frame_next;        // next sample of the decoded frame
    u32 superframe_frames; // frames decoded from the superframe in progress
    u32 primed;            // sample frames the renderer holds (0 to 2)
    u32 block_bytes;       // consumed from the current block
    u32 delay;             // samples still to skip
    u32 block_samples;     // output from the current block
    u32 assembled;         // superframe bytes assembled
    u32 read_position;     // in the assembled superframe
    u32 in_progress;       // a superframe is being decoded
    u32 waiting_data;
    u32 failures;       // consecutive decode failures
    u64 frames_decoded; // since the decoder opened
    u32 waits;          // consecutive waits for data
    float previous[8];
    float current[8];
    double position;
    u8* assembly; // kAssemblyBytes, kept for the voice's life
};

struct Ngs2Voice {
    u32 tag;
    Ngs2Rack* rack;
    u32 index;
    u32 channels;

    u32 playing;
    u32 paused;

    float port_volume[ngs2::kPorts];
    Ngs2Voice* port_destination[ngs2::kPorts];
    s32 port_matrix[ngs2::kPorts];
    u32 port_input[ngs2::kPorts];

    float level[ngs2::kMatrices][ngs2::kMatrixLevels];
    u32 level_count[ngs2::kMatrices];

    u32 buffer_index;

    u64 callback;
    u64 user[3];

    u32 wave_type;
    u32 wave_channels;
    u32 wave_rate;
    u32 wave_config;

    Ngs2At9 at9;

    u64 data;
    Ngs2Block blocks[ngs2::kMaxBlocks];
    u64 block_data[ngs2::kMaxBlocks];
    u8 new_stream[ngs2::kMaxBlocks];
    u32 queued;
    u32 block_index;
    u32 repeat;
    double position;

    u32 streaming;
    double played;
    u64 consumed;
    float pitch;

    u32 state_queries;
    u32 starved;
    u32 flag_queries;
    u32 fresh;
    u32 stream_total;
    u32 final_set;
    u32 limit_active;
    u64 stream_left;
    u32 waiting;

    WavCapture capture;

    u32 start_pending;
    u32 major;
    u32 depth;
    float peak;

    float input[ngs2::kChannels][ngs2::kMaxGrain];
    float output[ngs2::kChannels][ngs2::kMaxGrain];

    u32 start_ms;
    u32 twin; // 0 none, 1 left, 2 right
};

// The game's description of one output buffer.
struct Ngs2RenderBuffer {
    u64 address;
    u64 size;
    u32 type;
    u32 channels;
};
static_assert(sizeof(Ngs2RenderBuffer) == 24);

struct Ngs2UserFxContext {
    u64 buffers; // address of 8 channel addresses
    u64 user[3];
    u32 zero;
    u32 channels;
    u32 grain;
    u32 sample_rate;
};
static_assert(sizeof(Ngs2UserFxContext) == 48);

// The format that block calculation reads: the first 24 bytes of the waveform record.
struct Ngs2WaveformFormat {
    u32 type;
    u32 channels;
    u32 sample_rate;
    u32 config;
    u32 frame_offset;
    u32 frame_margin;
};

struct Ngs2WaveformInfo {
    Ngs2WaveformFormat format;
    u32 data_offset;
    u32 data_size;
    u32 loop_start;
    u32 loop_end;
    u32 samples;
    u32 block_align;
    u32 frame_samples;
    u32 superframe_frames;
    u32 superframe_size;
    u32 superframe_samples;
    u32 delay;
    u32 block_count;
    Ngs2Block blocks[4];
};
static_assert(sizeof(Ngs2WaveformInfo) == 200);

// Entry points.
s32 ngs2_system_create(const void* options, const void* allocator, Ngs2System** out);
s32 ngs2_system_destroy(Ngs2System* system, void* out);
s32 ngs2_rack_create(Ngs2System* system, u32 rack_id, const void* options, const void* allocator,
                     Ngs2Rack** out);
s32 ngs2_rack_destroy(Ngs2Rack* rack, void* out);
s32 ngs2_rack_voice(Ngs2Rack* rack, u32 index, Ngs2Voice** out);
s32 ngs2_voice_control(Ngs2Voice* voice, const void* chain);
s32 ngs2_voice_state(Ngs2Voice* voice, void* out, u64 size);
s32 ngs2_voice_flags(Ngs2Voice* voice, u32* out);
s32 ngs2_render(Ngs2System* system, const Ngs2RenderBuffer* buffers, u32 count);
s32 ngs2_parse_data(const u8* data, u64 size, Ngs2WaveformInfo* info);
s32 ngs2_parse_file(const char* path, u64 offset, Ngs2WaveformInfo* info);
s32 ngs2_calc_block(const Ngs2WaveformFormat* format, u32 position, u32 samples, Ngs2Block* out, u64 extra0,
                    u64 extra1);

// The voices' ATRAC9 stream decoder.
int ngs2_at9_open(Ngs2Voice* voice);
int ngs2_at9_next(Ngs2Voice* voice, float frame[8]);
int ngs2_stream_resume(Ngs2Voice* voice);
void ngs2_at9_restart(Ngs2Voice* voice);

// Captures.
int ngs2_wav_open(WavCapture* capture, const char* name, u32 channels, u32 rate);
void ngs2_wav_header(WavCapture* capture);

// The one-line description of a voice (at most 400 bytes with the terminator).
void ngs2_describe(const Ngs2Voice* voice, char* text);

namespace ngs2 {

// The family's twelve rows, last in the offline table.
ExportRows rows();

// Shared by the family's files.
bool handle_ok(const void* handle, u32 tag);
bool trace_on();
bool no_loop_blocks();
bool measurements_on();
bool captures_on();
const char* type_name(u32 type);
double played_ms(const Ngs2Voice& voice);
// Releases the voice's ATRAC9 decoder and clears its decoding state (the assembly buffer stays).
void at9_reset(Ngs2Voice& voice);
bool is_sampler(const Ngs2Voice& voice);
// Bytes of one sample of a PCM waveform type (8-bit, 16-bit, float); 0 for any other type.
u32 pcm_bytes(u32 type);
// Sum of the sizes of the queued blocks.
u32 queued_bytes(const Ngs2Voice& voice);
// Drops the first queued block; the next one becomes current.
void drop_first(Ngs2Voice& voice);
// Not waiting; the stream limit from the first block for a streaming ATRAC9 voice with blocks,
// active when that count is not 0, else off.
void restart_limit(Ngs2Voice& voice);
// Writes `frames` interleaved frames; stops the capture when the budget runs out.
void wav_write(WavCapture& capture, const float* samples, u64 frames);
// Rewrites the header and closes the file.
void wav_finish(WavCapture& capture);
// Rewrites and flushes the headers of every open capture of the system and of the buffers.
void wav_refresh(Ngs2System& system);
// Appends one grain of every buffer to its capture.
void capture_buffers(const Ngs2RenderBuffer* buffers, u32 count, u32 grain);
// Notes a call in the call-site table (only while the audio event log is on).
void note_call(const char* api, u32 tag, const void* return_address);
// Logs and resets the changed call-site entries.
void report_calls();
// How often each limited log line was asked for (process-wide).
struct LogCounts {
    u32 play_ignored, event_before, stream_begin_late, blocks, unknown_ids, trace_params, trace_states,
        state_lines, starts, unsupported_types, parse_data_failed, parse_file, calc_block, block_end,
        at9_no_config, at9_waiting, resync, at9_decode_failed, wav_open_failed, renders, summaries;
};
extern LogCounts counts;
// True for the first `limit` calls on one counter.
bool allow(u32& counter, u32 limit);
// The system's grain, with an Atrac9 kit and clocks tests can replace.
extern const Atrac9Kit* kit;
u32 now_ms();

// For tests.
void set_atrac9_kit_for_test(const Atrac9Kit* kit); // null: the real kit
void set_clock_for_test(u32 (*now_ms)());           // null: the monotonic clock
void set_wav_budget_for_test(u64 bytes);
u64 wav_budget_for_test();
// Forgets the switches, counters, captures and first-system line.
void reset_for_test();
void reset_render_for_test();
void reset_captures_for_test();

} // namespace ngs2
