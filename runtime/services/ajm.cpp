/*
 * Decodes ATRAC9 and MP3 audio for the game from batches of jobs laid out in guest memory. The
 * game registers a codec in a context, creates an instance there, and lets the job writers lay out
 * chunks that batch_start later parses. Jobs run synchronously inside batch_start, so batch_wait
 * has nothing to wait for and just gives the batch slot back. run_job carries a job through reset,
 * side input, the frame loop and the side records. Decoder state and gapless counters live in the
 * instance, so a stream continues from one job to the next.
 */
#include "runtime/services/ajm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/stop.h"
#include "runtime/services/mp3.h"

#include "common/switches.h"

namespace ajm {
namespace {

// parse_job refuses a job with a seventeenth input or output chunk, which keeps the fixed arrays
// in Job from overflowing.
constexpr u32 kMaxChunks = 16;
constexpr u32 kMp3MaxSamples = 1152;
// Room for one stereo MP3 frame as floats: 1152 * 2 * 4 = 9216 bytes. The two scratch buffers are
// shared by every instance, which works because batch_start holds the lock while a job runs.
constexpr u32 kScratchBytes = kMp3MaxSamples * 2 * sizeof(float);

struct BatchSlot {
    u32 in_use;
    u32 context;
};

// `lock` guards the contexts, every instance in them and the batch slots.
std::mutex lock;
// Identifiers given to the game are index + 1 for contexts and batches alike, so 0 is never a
// valid one.
Context* contexts[kContexts];
BatchSlot batches[kBatches];
u64 batches_run;
u64 jobs_run;
u64 frames_decoded;
// One frame's decoded and converted samples, off the guest's stack.
alignas(16) u8 scratch[2][kScratchBytes];

// Only limits printing: read and decremented without the lock.
std::atomic<int> trace_left{-1};

// The ATRAC9 decoder entry points in use. An open handle must be released through the kit that
// made it, so the pointer may change only while no instance holds an ATRAC9 handle.
const Atrac9Kit* kit = &kAtrac9Kit;

// Gives out one trace line per call. The budget starts at -1, meaning the switch has not been read
// yet; the first call turns it into 400 or 0, and each granted line takes one off.
bool trace_allowed() {
    int left = trace_left.load(std::memory_order_relaxed);
    if (left < 0) {
        left = Common::Switches::Flag("VELMORA_AUDIO_TRACE") ? 400 : 0;
        trace_left.store(left, std::memory_order_relaxed);
    }
    if (left == 0) {
        return false;
    }
    trace_left.store(left - 1, std::memory_order_relaxed);
    return true;
}

// The kFlag constants passed here are bit numbers, not masks.
bool has(u64 flags, u32 bit) {
    return (flags >> bit) & 1;
}

// Guest structures may sit at odd addresses, such as a RIFF chunk that follows one of odd size, so
// values are copied with memcpy instead of being read through a cast pointer.
template <typename T>
T load(const u8* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <typename T>
void store(u8* p, T value) {
    std::memcpy(p, &value, sizeof(T));
}

// Needs the lock held. Answers null for 0, for a number past kContexts and for a context that was
// finalized.
Context* find_context(u32 id) {
    return id >= 1 && id <= kContexts ? contexts[id - 1] : nullptr;
}

// Format 0 is s16 (2 bytes); 1 is s32 and 2 is float (4 bytes each). instance_create refuses
// larger values, so the default branches in the converters mean float.
u32 sample_size(const Instance& in) {
    return in.sample_format == 0 ? 2 : 4;
}

void release_decoders(Instance& in) {
    if (in.atrac9 != nullptr) {
        kit->release(in.atrac9);
        in.atrac9 = nullptr;
    }
    runtime_mp3_close(in.mp3);
    in.mp3 = nullptr;
}

// Opens a fresh decoder from the four config bytes stored in the instance, so the caller puts a
// new config in place first. When the handle or its initialisation fails, ready stays 0 and
// decode_frames answers kResultNotReady. Position inside the superframe starts over; the gapless
// counters are left alone.
void at9_reset(Instance& in) {
    if (in.atrac9 != nullptr) {
        kit->release(in.atrac9);
    }
    in.atrac9 = kit->get_handle();
    in.ready = in.atrac9 != nullptr && kit->init(in.atrac9, in.config) == 0;
    if (in.ready) {
        kit->codec_info(in.atrac9, &in.info);
    }
    in.frame_index = 0;
    in.bytes_left = static_cast<u32>(in.info.superframe_size);
    if (trace_allowed()) {
        std::printf("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d "
                    "frames/superframe, superframe %d bytes, format %d, flags %#x\n",
                    in.ready ? "ok" : "FAILED", in.info.channels, in.info.sample_rate,
                    in.info.samples_per_frame, in.info.frames_per_superframe,
                    in.info.superframe_size, in.sample_format, in.codec_flags);
    }
}

// Rewinds the counters to the start of the stream as last described by a gapless record, a RIFF
// fact chunk or an MP3 tag. The decoder itself is not touched.
void restart_gapless(Instance& in) {
    in.remaining = {in.gapless_total, in.gapless_skip, 0};
    in.decoded_samples = 0;
}

struct Span {
    u8* address;
    u64 size;
};

// A codec job as its chunks describe it.
struct Job {
    // Still carries the codec bits above the slot number; run_job masks them off.
    u32 instance;
    Span inputs[kMaxChunks];
    u32 input_count;
    Span side_input;
    u64 flags;
    // Set by a flags chunk of either kind. A job without one is malformed, even if its flags would
    // have been zero.
    bool has_flags;
    Span outputs[kMaxChunks];
    u32 output_count;
    Span side_output;
};

// The job's output buffers, filled in chunk order.
struct Output {
    // Points into the Job, which must outlive this object.
    const Span* buffers;
    u32 count;
    u32 current = 0;
    u64 offset = 0;
    u64 space = 0; // free bytes

    Output(const Span* b, u32 n) : buffers(b), count(n) {
        for (u32 i = 0; i < n; ++i) {
            space += b[i].size;
        }
    }
    // The caller must not pass more than `space`, or the subtraction wraps; trim limits the sample
    // count for that reason. A write may straddle buffers: with sizes 100 and 300, writing 256
    // bytes puts 100 in the first and 156 in the second, and the next write starts at offset 156.
    // Empty buffers are stepped over, since their offset already equals their size.
    void write(const u8* bytes, u64 size) {
        space -= size;
        while (size > 0 && current < count) {
            const u64 room = buffers[current].size - offset;
            const u64 n = std::min(room, size);
            if (n != 0) {
                std::memcpy(buffers[current].address + offset, bytes, n);
            }
            bytes += n;
            size -= n;
            offset += n;
            if (offset == buffers[current].size) {
                ++current;
                offset = 0;
            }
        }
    }
};

// The decoding state of one running job.
struct Run {
    Instance& in;
    const Job& job;
    // Advances in step with input_left; whatever is left of input_left at the end is reported as
    // not consumed.
    const u8* position;
    u64 input_left;
    Output out;
    u32 result = 0;
    s32 internal = 0;
    u32 frames = 0;
    u8* decoded;   // one frame as the decoder gives it
    u8* converted; // the same frame as the output takes it
};

// Changes the stream's length and start skip in mid-stream while keeping what has already passed.
// With total 1000 and 400 remaining, 600 are consumed: a new total of 900 leaves 300, while 500
// sets the error bit and keeps the old total. A zero next to a nonzero partner means that field is
// unchanged; two zeros address both fields.
void apply_gapless(Run& r, const GaplessRecord& record) {
    Instance& in = r.in;
    const u32 consumed = in.gapless_total - in.remaining.total;
    const u16 skipped = static_cast<u16>(in.gapless_skip - in.remaining.skip);
    const u32 total = record.total;
    const u16 skip = record.skip;
    if (!(total == 0 && skip != 0)) {
        if (total < consumed) {
            r.result |= kResultGaplessBelowConsumed;
        } else {
            in.gapless_total = total;
            in.remaining.total = total - consumed;
        }
    }
    if (!(skip == 0 && total != 0)) {
        if (skip < skipped) {
            r.result |= kResultGaplessBelowConsumed;
        } else {
            in.gapless_skip = skip;
            in.remaining.skip = static_cast<u16>(skip - skipped);
        }
    }
}

// Records are packed in a fixed order, and one is present only when its flag is set, so the order
// of the take calls is the layout. Format and resample records are stepped over without being
// used, because the records behind them would otherwise be read from the wrong offset.
void read_side_input(Run& r) {
    const Span& side = r.job.side_input;
    if (side.size == 0 || side.address == nullptr) {
        return;
    }
    u64 at = 0;
    // A record that does not fit answers false and leaves the offset where it was. On success the
    // offset is already past the record, hence the `at - 8` in the callers.
    const auto take = [&](u32 bit, u64 length) {
        if (!has(r.job.flags, bit) || at + length > side.size) {
            return false;
        }
        at += length;
        return true;
    };
    take(kFlagFormat, 24);
    if (take(kFlagGapless, 8)) {
        apply_gapless(r, load<GaplessRecord>(side.address + at - 8));
    }
    take(kFlagResample, 8);
    // The record is 8 bytes, of which the first four are the decoder config. This is one of two
    // ways an ATRAC9 instance becomes ready; the other is the fmt chunk in walk_riff.
    if (take(kFlagInitialise, 8) && r.in.codec == kCodecAtrac9) {
        std::memcpy(r.in.config, side.address + at - 8, 4);
        at9_reset(r.in);
    }
}

// Moves the position past a RIFF header to the first audio byte, picking up the config and gapless
// data on the way. Chunks start at byte 12, and the next one lies at + 8 + size: a 52-byte fmt
// chunk at 12 puts the next at 72.
void walk_riff(Run& r) {
    Instance& in = r.in;
    const u8* p = r.position;
    const u64 length = r.input_left;
    u64 start = 12;
    // 20 bytes are the 12-byte RIFF header plus one chunk header, the least the first pass of the
    // loop reads.
    if (length >= 20) {
        u64 at = 12;
        for (;;) {
            const u64 size = load<u32>(p + at + 4);
            if (std::memcmp(p + at, "data", 4) == 0) {
                start = at + 8;
                break;
            }
            // The config sits 44 bytes into the chunk's data, which is at + 52 with the 8-byte
            // chunk header counted. Both the declared size and the input that is really there must
            // cover it.
            if (std::memcmp(p + at, "fmt ", 4) == 0 && size >= 52 && at + 60 <= length) {
                std::memcpy(in.config, p + at + 52, 4);
                at9_reset(in);
            } else if (std::memcmp(p + at, "fact", 4) == 0 && size >= 12 && at + 20 <= length) {
                in.gapless_total = load<u32>(p + at + 8);
                in.gapless_skip = load<u16>(p + at + 12);
                in.remaining = {in.gapless_total, in.gapless_skip, 0};
            }
            const u64 next = at + 8 + size;
            // Without room for another chunk header the walk ends, so a header with no data chunk
            // is consumed up to here.
            if (next + 8 > length) {
                start = next;
                break;
            }
            at = next;
        }
    }
    // A chunk size can point far beyond the input; the clamp keeps input_left from wrapping below
    // zero.
    start = std::min(start, length);
    r.position += start;
    r.input_left -= start;
    in.decoded_samples = 0;
}

// Samples per channel the next frame writes, and whether the output must hold them.
bool output_room(const Run& r, u32 samples_per_frame) {
    const Instance& in = r.in;
    // The stream has delivered its whole length, so the next frame writes nothing and a full
    // output is no obstacle.
    if (in.gapless_total != 0 && in.remaining.total == 0) {
        return true;
    }
    // Asks for what the frame will write after trimming, not for a whole frame. With 256 samples
    // per frame, 100 still to skip and stereo s16, the need is 156 * 2 * 2 = 624 bytes. A skip
    // longer than the frame needs no space.
    u64 need = samples_per_frame > in.remaining.skip ? samples_per_frame - in.remaining.skip : 0;
    if (in.gapless_total != 0) {
        need = std::min<u64>(need, in.remaining.total);
    }
    need *= static_cast<u64>(in.info.channels) * sample_size(in);
    return r.out.space >= need;
}

// Drops what the skip asks for and keeps what the total allows; the samples to write.
u32 trim(Run& r, u32 samples, u32& drop) {
    Instance& in = r.in;
    // The skip is used up before the total is applied. With 256 samples, a skip of 100 and 50
    // samples remaining, 100 are dropped at the front, 156 could stay and 50 are kept. The skip
    // may span several frames, since what this frame cannot cover stays in remaining.skip.
    drop = std::min<u32>(in.remaining.skip, samples);
    in.remaining.skip = static_cast<u16>(in.remaining.skip - drop);
    u32 keep = samples - drop;
    if (in.gapless_total != 0) {
        keep = std::min(keep, in.remaining.total);
    }
    const u64 frame_bytes = static_cast<u64>(in.info.channels) * sample_size(in);
    // The last limit is the free output space in whole sample frames, which upholds what
    // Output::write expects.
    return static_cast<u32>(std::min<u64>(keep, frame_bytes == 0 ? 0 : r.out.space / frame_bytes));
}

// `samples` is what the decoder produced and `count` what trim kept. The difference goes into the
// skipped counter, whether it was cut at the front or at the end. remaining.total cannot wrap,
// because trim never keeps more than it holds.
void finish_frame(Run& r, u32 samples, u32 count) {
    Instance& in = r.in;
    r.out.write(r.converted, static_cast<u64>(count) * in.info.channels * sample_size(in));
    in.remaining.skipped = static_cast<u16>(in.remaining.skipped + (samples - count));
    if (in.gapless_total != 0) {
        in.remaining.total -= count;
    }
    in.decoded_samples += count;
}

// Steps over the bytes the superframe holds beyond its last frame. If a 512-byte superframe's
// frames used 480 bytes, bytes_left is 32 and those are skipped, so the next superframe starts at
// its real beginning.
void end_superframe(Run& r) {
    Instance& in = r.in;
    const u64 skip = std::min<u64>(r.input_left, in.bytes_left);
    r.position += skip;
    r.input_left -= skip;
    in.bytes_left = static_cast<u32>(in.info.superframe_size);
    in.frame_index = 0;
}

// The inputs of a job can add up to more than 32 bits hold, while the decoder takes a 32-bit size.
u32 input_size(const Run& r) {
    return static_cast<u32>(std::min<u64>(r.input_left, 0xFFFFFFFFull));
}

void decode_atrac9(Run& r) {
    Instance& in = r.in;
    const u32 channels = static_cast<u32>(in.info.channels);
    const u32 samples = static_cast<u32>(in.info.samples_per_frame);
    // Checked before decoding, because the decoder writes a full frame into the scratch buffer.
    if (static_cast<u64>(samples) * channels > static_cast<u64>(atrac9::kMaxSamples)) {
        r.result |= kResultCodecError;
        return;
    }
    auto* pcm = reinterpret_cast<s16*>(r.decoded);
    s32 used = 0;
    if (const s32 code = kit->decode(in.atrac9, r.position, input_size(r), pcm, &used); code != 0) {
        r.result |= kResultCodecError;
        r.internal = code;
        return;
    }
    // The decoder's own byte count is held to the input present, so neither input_left nor
    // bytes_left can wrap.
    const u64 consumed = std::min<u64>(static_cast<u32>(used), r.input_left);
    in.bytes_left -= static_cast<u32>(std::min<u64>(consumed, in.bytes_left));
    ++frames_decoded;

    // Taken before finish_frame lowers the total; the end-of-stream test below compares it with
    // the samples written.
    const u32 remaining_before = in.remaining.total;
    u32 drop = 0;
    const u32 count = trim(r, samples, drop);
    const u32 size = sample_size(in);
    const bool planar = (in.codec_flags >> 8) & 1;
    for (u32 s = 0; s < count; ++s) {
        for (u32 c = 0; c < channels; ++c) {
            const s16 v = pcm[(drop + s) * channels + c];
            // Planar output is packed by the samples kept, not by the frame length, so trimming
            // leaves no gaps. With stereo and a count of 3, the second channel starts at index 3.
            const u64 index = planar ? static_cast<u64>(c) * count + s : static_cast<u64>(s) * channels + c;
            u8* dst = r.converted + index * size;
            switch (in.sample_format) {
            case 0:
                store<s16>(dst, v);
                break;
            case 1:
                // The shift is done on the unsigned value, which keeps the sign bits intact
                // without shifting a negative number: -1 becomes 0xFFFF0000.
                store<s32>(dst, static_cast<s32>(static_cast<u32>(static_cast<s32>(v)) << 16));
                break;
            default:
                store<float>(dst, v * (1.0f / 32768.0f));
                break;
            }
        }
    }
    finish_frame(r, samples, count);
    r.position += consumed;
    r.input_left -= consumed;
    ++in.frame_index;
    // At least 1, because the value is used as a divisor.
    const u32 per_superframe = std::max<s32>(in.info.frames_per_superframe, 1);
    // True when this frame wrote exactly what remained of the stream. The test for a nonzero
    // gapless_total matters, since without a known length the two counts say nothing about the
    // end.
    if (in.frame_index % per_superframe != 0 && in.gapless_total != 0 && remaining_before == count) {
        // The stream ends in this superframe: its later frames are decoded and dropped.
        while (in.frame_index % per_superframe != 0 && r.input_left > 0) {
            s32 skipped_used = 0;
            if (kit->decode(in.atrac9, r.position, input_size(r), pcm, &skipped_used) != 0) {
                break;
            }
            const u64 n = std::min<u64>(static_cast<u32>(skipped_used), r.input_left);
            r.position += n;
            r.input_left -= n;
            in.bytes_left -= static_cast<u32>(std::min<u64>(n, in.bytes_left));
            ++in.frame_index;
        }
        end_superframe(r);
    } else if (in.frame_index % per_superframe == 0) {
        end_superframe(r);
    }
}

// Decodes the frame parse_mp3 has just described. The position moves on by the whole frame even
// when decoding fails or the channel count differs from the header, so the next job resumes behind
// the bad frame instead of meeting it again.
void decode_mp3(Run& r, u32 frame_size) {
    Instance& in = r.in;
    auto* pcm = reinterpret_cast<float*>(r.decoded);
    s32 channels = 0;
    const s32 samples =
        runtime_mp3_decode(in.mp3, r.position, frame_size, pcm, kMp3MaxSamples, &channels);
    in.bytes_left = 0;
    // Counted before the error check: once a frame has been tried, parse_mp3 stops looking for
    // tags until the instance is reset.
    ++in.mp3_frames;
    if (samples < 0 || channels != in.info.channels) {
        r.internal = -1;
        r.result |= kResultCodecError;
        r.position += frame_size;
        r.input_left -= frame_size;
        return;
    }
    ++frames_decoded;
    u32 drop = 0;
    const u32 count = trim(r, static_cast<u32>(samples), drop);
    const u32 size = sample_size(in);
    const u64 values = static_cast<u64>(count) * static_cast<u32>(channels);
    const float* src = pcm + static_cast<u64>(drop) * static_cast<u32>(channels);
    for (u64 i = 0; i < values; ++i) {
        // Decoded peaks may pass full scale, and converting an out-of-range float to an integer is
        // undefined, so samples are clamped first. 1.0 then becomes 32767 and -1.0 becomes -32767.
        const float x = std::clamp(src[i], -1.0f, 1.0f);
        u8* dst = r.converted + i * size;
        switch (in.sample_format) {
        case 0:
            store<s16>(dst, static_cast<s16>(x * 32767.0f));
            break;
        case 1:
            // Computed in double because float cannot hold 2147483647: it would round to
            // 2147483648, which does not fit an s32.
            store<s32>(dst, static_cast<s32>(static_cast<double>(x) * 2147483647.0));
            break;
        default:
            store<float>(dst, x);
            break;
        }
    }
    finish_frame(r, static_cast<u32>(samples), count);
    r.position += frame_size;
    r.input_left -= frame_size;
}

// Parses the MP3 frame header at the position; false when the loop stops.
bool parse_mp3(Run& r) {
    Instance& in = r.in;
    if (r.input_left < 4) {
        r.result |= kResultPartialInput;
        return false;
    }
    AjmMp3FrameInfo info{};
    const u32 length = static_cast<u32>(std::min<u64>(r.input_left, 0xFFFFFFFFull));
    // Tags are looked for only ahead of the first frame, and not when bit 0 of the codec flags is
    // set. For ATRAC9 the same bit instead turns on RIFF parsing.
    const bool parse_tags = (in.codec_flags & 1) == 0 && in.mp3_frames == 0;
    if (runtime_mp3_parse(r.position, length, parse_tags, 1, &info) != 0) {
        r.result |= kResultCodecError;
        return false;
    }
    // An MP3 frame is treated as a superframe of one frame, so the space and input checks in
    // decode_frames serve both codecs.
    in.info.channels = static_cast<s32>(info.channels);
    in.info.sample_rate = static_cast<s32>(info.sample_rate);
    in.info.samples_per_frame = static_cast<s32>(info.samples_per_frame);
    in.info.frames_per_superframe = 1;
    in.info.superframe_size = static_cast<s32>(info.frame_size);
    in.bytes_left = static_cast<u32>(info.frame_size);
    in.mp3_header = u32{r.position[0]} << 24 | u32{r.position[1]} << 16 |
                    u32{r.position[2]} << 8 | r.position[3];
    in.mp3_bitrate = info.bitrate;
    // A frame that reports neither value leaves the gapless counters as they are; otherwise
    // ordinary frames would wipe what the first one set.
    if (info.encoder_delay != 0 || info.total_samples != 0) {
        in.gapless_total = info.total_samples;
        in.gapless_skip = static_cast<u16>(info.encoder_delay);
        in.remaining = {info.total_samples, static_cast<u16>(info.encoder_delay), 0};
    }
    // False as well when read_side_input has already raised an error bit: the header is then
    // recorded, but nothing is decoded.
    return r.result == 0;
}

// Decodes one frame, or with kFlagRunToEnd goes on until a result bit is set. Running out of input
// is thus reported as kResultPartialInput even when the data ended exactly on a frame boundary.
// The order matters: the RIFF walk and the MP3 header fill in the sizes and readiness that the
// checks below them use.
void decode_frames(Run& r) {
    Instance& in = r.in;
    for (;;) {
        // Tested before each frame, so a looping instance whose stream ended in an earlier job
        // starts over with its skip applied again.
        if (in.gapless_loop && in.gapless_total != 0 && in.remaining.total == 0) {
            restart_gapless(in);
        }
        if (in.codec == kCodecAtrac9 && (in.codec_flags & 1) && r.input_left >= 4 &&
            std::memcmp(r.position, "RIFF", 4) == 0) {
            walk_riff(r);
        }
        if (in.codec == kCodecMp3 && !parse_mp3(r)) {
            return;
        }
        if (!in.ready) {
            r.result |= kResultNotReady;
            return;
        }
        if (!output_room(r, static_cast<u32>(in.info.samples_per_frame))) {
            r.result |= kResultOutputFull;
        }
        // bytes_left is the rest of the superframe, so an ATRAC9 frame is decoded only when the
        // whole remainder is in the input. A job with less consumes none of it, and the game can
        // offer those bytes again with more behind them.
        if (r.input_left < in.bytes_left) {
            r.result |= kResultPartialInput;
        }
        if (r.result != 0) {
            return;
        }
        if (in.codec == kCodecMp3) {
            decode_mp3(r, in.bytes_left);
        } else {
            decode_atrac9(r);
        }
        ++r.frames;
        if (r.result != 0 || !has(r.job.flags, kFlagRunToEnd)) {
            return;
        }
    }
}

// A mask has as many bits set as there are channels: 0x60F has six. Other channel counts report 0.
u32 channel_mask(s32 channels) {
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x60F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

u32 bitrate(const Instance& in) {
    if (in.codec == kCodecMp3) {
        return in.mp3_bitrate;
    }
    const u64 divisor = static_cast<u64>(static_cast<u32>(in.info.frames_per_superframe)) *
                        static_cast<u32>(in.info.samples_per_frame);
    if (divisor == 0) {
        return 0;
    }
    // Bits in a superframe over its duration. At 48000 Hz with 4 frames of 256 samples in 512
    // bytes: 48000 * 512 * 8 / 1024 = 192000 bits per second.
    return static_cast<u32>(static_cast<u64>(static_cast<u32>(in.info.sample_rate)) *
                            static_cast<u32>(in.info.superframe_size) * 8 / divisor);
}

// Packs the requested records in a fixed order. One that does not fit is left out without moving
// the offset, so a later, smaller one can take its place: with 24 bytes, the stream record takes
// 16, the 24-byte format record is dropped and the gapless record follows at offset 16.
void write_side_records(const Run& r, u8* at, u8* end, u64 input_consumed, u64 output_written) {
    const Instance& in = r.in;
    const u64 flags = r.job.flags;
    const auto put = [&](u32 bit, const void* record, u64 length) {
        if (has(flags, bit) && static_cast<u64>(end - at) >= length) {
            std::memcpy(at, record, length);
            at += length;
        }
    };
    struct {
        u32 input;
        u32 output;
        u64 samples;
    } stream{static_cast<u32>(input_consumed), static_cast<u32>(output_written), in.decoded_samples};
    put(kFlagStream, &stream, 16);
    const u32 format[6] = {static_cast<u32>(in.info.channels), channel_mask(in.info.channels),
                           static_cast<u32>(in.info.sample_rate), in.sample_format, bitrate(in), 0};
    put(kFlagFormat, format, 24);
    put(kFlagGapless, &in.remaining, 8);
    const u64 frames = r.frames;
    put(kFlagRunToEnd, &frames, 8);
    u8 info[16] = {};
    if (in.codec == kCodecAtrac9) {
        const u32 words[4] = {static_cast<u32>(in.info.superframe_size),
                              static_cast<u32>(in.info.frames_per_superframe), in.bytes_left,
                              static_cast<u32>(in.info.samples_per_frame)};
        std::memcpy(info, words, 16);
    } else {
        const u32 h = in.mp3_header;
        store<u32>(info, h);
        info[4] = ((h >> 16) & 1) == 0;
        info[5] = static_cast<u8>((h >> 6) & 3);
        info[6] = static_cast<u8>((h >> 4) & 3);
        info[7] = static_cast<u8>((h >> 3) & 1);
        info[8] = static_cast<u8>((h >> 2) & 1);
        info[9] = static_cast<u8>(h & 3);
    }
    put(kFlagCodecInfo, info, 16);
}

// Runs a parsed job with the lock held. Its buffers are read and written directly, so
// job_reachable must have accepted the job first.
void run_job(Context& context, const Job& job) {
    u8* result_record = nullptr;
    u8* records = nullptr;
    u8* records_end = nullptr;
    if (job.side_output.size != 0 && job.side_output.address != nullptr) {
        records = job.side_output.address;
        records_end = records + job.side_output.size;
        // The first 8 bytes hold the result and the decoder's internal code. A smaller side output
        // gets no result, and its few bytes are offered to the other records instead.
        if (job.side_output.size >= 8) {
            result_record = records;
            std::memset(result_record, 0, 8);
            records += 8;
        }
    }
    // Tested before the slot is masked out, since the masked number could name an ordinary slot.
    // The statistics answered are all zero.
    if (job.instance == kStatisticsInstance) {
        if (records != nullptr) {
            std::memset(records, 0, static_cast<std::size_t>(records_end - records));
        }
        return;
    }
    const u32 slot = job.instance & (kSlots - 1);
    if (slot == 0 || !context.slots[slot].in_use) {
        if (result_record != nullptr) {
            store<u32>(result_record, kResultNoInstance);
        }
        return;
    }
    Instance& in = context.slots[slot];

    // Comes before the side input, so a gapless or initialise record in the same job acts on the
    // freshly reset instance. An ATRAC9 instance that never got a config has no decoder to reopen
    // and is passed over.
    if (has(job.flags, kFlagReset)) {
        restart_gapless(in);
        if (in.codec == kCodecMp3) {
            runtime_mp3_reset(in.mp3);
            in.mp3_frames = 0;
        } else if (in.ready) {
            at9_reset(in);
        }
    }

    u64 input_length = 0;
    for (u32 i = 0; i < job.input_count; ++i) {
        input_length += job.inputs[i].size;
    }
    u8* joined = nullptr;
    const u8* input = job.input_count == 1 ? job.inputs[0].address : nullptr;
    bool input_lost = false;
    // The decoders need contiguous bytes and a frame may straddle two chunks, so several inputs
    // are joined in a temporary copy. A single input is used in place.
    if (job.input_count > 1) {
        // Asks for at least one byte, so that a null answer can be read as failure even when the
        // chunks are empty.
        joined = static_cast<u8*>(velmoraport_low_malloc(std::max<u64>(input_length, 1)));
        if (joined == nullptr) {
            input_lost = true;
        } else {
            u64 at = 0;
            for (u32 i = 0; i < job.input_count; ++i) {
                if (job.inputs[i].size == 0) {
                    continue;
                }
                std::memcpy(joined + at, job.inputs[i].address, job.inputs[i].size);
                at += job.inputs[i].size;
            }
            input = joined;
        }
    }
    Run r{in, job, input, input_length, Output{job.outputs, job.output_count}, 0, 0, 0,
          scratch[0], scratch[1]};
    // Done even when there is no input, so a job can carry nothing but an initialise or gapless
    // record.
    read_side_input(r);
    if (input_lost) {
        r.result |= kResultCodecError;
        // Nothing counts as consumed when the inputs could not be joined.
        r.input_left = input_length;
    } else if (input_length != 0) {
        decode_frames(r);
    }
    velmoraport_low_free(joined);

    u64 output_space = 0;
    for (u32 i = 0; i < job.output_count; ++i) {
        output_space += job.outputs[i].size;
    }
    // Both amounts come from what is left over, so they cover skipped headers, padding and bad
    // frames too.
    const u64 consumed = input_length - r.input_left;
    const u64 written = output_space - r.out.space;
    if (r.result != 0 && trace_allowed()) {
        std::printf("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; input "
                    "%llu/%llu used, output %llu/%llu written, frames %u\n",
                    job.instance, static_cast<unsigned long long>(job.flags), r.result, r.internal,
                    static_cast<unsigned long long>(consumed),
                    static_cast<unsigned long long>(input_length),
                    static_cast<unsigned long long>(written),
                    static_cast<unsigned long long>(output_space), r.frames);
    }
    if (result_record != nullptr) {
        store<u32>(result_record, r.result);
        store<s32>(result_record + 4, r.internal);
    }
    if (records != nullptr) {
        write_side_records(r, records, records_end, consumed, written);
    }
}

enum class Parse { Ok, Malformed };

// The job's buffers can be read (inputs) and written (outputs) to their sizes.
bool job_reachable(const Job& job) {
    const auto reads = [](const Span& s) {
        // A null or empty span passes, since it stands for a buffer the job does not have.
        return s.address == nullptr || s.size == 0 || guest_readable(s.address, s.size);
    };
    const auto writes = [](const Span& s) {
        return s.address == nullptr || s.size == 0 || guest_writable(s.address, s.size);
    };
    return std::all_of(job.inputs, job.inputs + job.input_count, reads) &&
           std::all_of(job.outputs, job.outputs + job.output_count, writes) &&
           reads(job.side_input) && writes(job.side_output);
}

// Reads the chunks behind the job header. A chunk's first word has its kind in the low 6 bits and
// a 20-bit field above; flags chunks (3 and 4) take 8 bytes, the others 16 with a size and an
// address. Inputs and outputs add up in order, while a repeated side buffer or flags chunk
// replaces the earlier one.
Parse parse_job(const u8* payload, const u8* end, u32 instance, Job& job) {
    job = {};
    job.instance = instance;
    const u8* p = payload;
    while (p < end) {
        if (end - p < 4) {
            return Parse::Malformed;
        }
        const u32 head = load<u32>(p);
        const u32 kind = head & 0x3F;
        const u32 field = (head >> 6) & 0xFFFFF;
        const std::ptrdiff_t length = kind == 3 || kind == 4 ? 8 : 16;
        // The whole chunk must lie inside the job before its size and address are read.
        if (end - p < length) {
            return Parse::Malformed;
        }
        const u32 word = load<u32>(p + 4);
        u8* address = length == 16 ? reinterpret_cast<u8*>(load<u64>(p + 8)) : nullptr;
        switch (kind) {
        case 1:
            if (job.input_count == kMaxChunks) {
                return Parse::Malformed;
            }
            job.inputs[job.input_count++] = {address, word};
            break;
        case 2:
            job.side_input = {address, word};
            break;
        case 3:
        case 4:
            // The field supplies the flags from bit 32 up: bit 19 of the chunk's first word is
            // field bit 13 and so flag bit 45.
            job.flags = static_cast<u64>(field) << 32 | word;
            job.has_flags = true;
            break;
        // The return address chunk written by job_head is accepted and has no effect.
        case 6:
            break;
        case 17:
            if (job.output_count == kMaxChunks) {
                return Parse::Malformed;
            }
            job.outputs[job.output_count++] = {address, word};
            break;
        case 18:
            job.side_output = {address, word};
            break;
        default:
            return Parse::Malformed;
        }
        p += length;
    }
    return job.has_flags ? Parse::Ok : Parse::Malformed;
}

} // namespace

s32 initialize(u64 reserved, u32* out_context) {
    if (reserved != 0 || !guest_writes(out_context)) {
        return static_cast<s32>(kErrArgument);
    }
    std::lock_guard guard{lock};
    for (u32 i = 0; i < kContexts; ++i) {
        if (contexts[i] != nullptr) {
            continue;
        }
        // The zeroed memory matters: finalize releases the decoders of every slot, including those
        // never used, and relies on their pointers being null.
        auto* context = static_cast<Context*>(velmoraport_low_calloc(1, sizeof(Context)));
        if (context == nullptr) {
            return static_cast<s32>(kErrNoSpace);
        }
        contexts[i] = context;
        *out_context = i + 1;
        std::printf("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via FFmpeg)\n");
        return 0;
    }
    return static_cast<s32>(kErrNoSpace);
}

s32 finalize(u32 context) {
    std::lock_guard guard{lock};
    Context* c = find_context(context);
    if (c == nullptr) {
        return static_cast<s32>(kErrContext);
    }
    for (Instance& in : c->slots) {
        release_decoders(in);
    }
    velmoraport_low_free(c);
    contexts[context - 1] = nullptr;
    return 0;
}

s32 module_register(u32 context, u32 codec, u64 reserved) {
    if (reserved != 0 || codec >= kCodecs) {
        return static_cast<s32>(kErrArgument);
    }
    std::lock_guard guard{lock};
    Context* c = find_context(context);
    if (c == nullptr) {
        return static_cast<s32>(kErrContext);
    }
    if (c->registered[codec]) {
        return static_cast<s32>(kErrRegistered);
    }
    c->registered[codec] = 1;
    return 0;
}

// Leaves existing instances running, because registration is consulted only when an instance is
// created.
s32 module_unregister(u32 context, u32 codec) {
    std::lock_guard guard{lock};
    Context* c = find_context(context);
    if (c == nullptr) {
        return static_cast<s32>(kErrContext);
    }
    if (codec >= kCodecs) {
        return static_cast<s32>(kErrArgument);
    }
    if (!c->registered[codec]) {
        return static_cast<s32>(kErrNotRegistered);
    }
    c->registered[codec] = 0;
    return 0;
}

s32 instance_create(u32 context, u32 codec, u64 flags, u32* out_instance) {
    if (codec >= kCodecs || !guest_writes(out_instance)) {
        return static_cast<s32>(kErrArgument);
    }
    // The low three bits must not all be zero. The rest of the word holds the channel hint in bits
    // 3 to 6, the sample format in 7 to 9, the gapless loop in bit 10 and the codec flags from bit
    // 32. For 0x100000081 that gives format 1 (s32) and codec flags 1.
    if ((flags & 7) == 0) {
        return static_cast<s32>(kErrRevision);
    }
    if (codec >= 2) {
        runtime_stop(21, "STOP: Ajm codec %u (2=AAC) is not implemented\n", codec);
    }
    if (trace_allowed()) {
        std::printf("Audio trace: Ajm instance create codec %u flags %#llx\n", codec,
                    static_cast<unsigned long long>(flags));
    }
    std::lock_guard guard{lock};
    Context* c = find_context(context);
    if (c == nullptr) {
        return static_cast<s32>(kErrContext);
    }
    if (!c->registered[codec]) {
        return static_cast<s32>(kErrNotRegistered);
    }
    // Slot 0 is never handed out, so an identifier whose slot bits are zero can be refused as no
    // instance.
    u32 slot = 1;
    while (slot < kSlots && c->slots[slot].in_use) {
        ++slot;
    }
    if (slot == kSlots) {
        return static_cast<s32>(kErrNoSpace);
    }
    Instance& in = c->slots[slot];
    in = {};
    in.in_use = 1;
    in.codec = codec;
    in.sample_format = static_cast<u32>((flags >> 7) & 7);
    in.channel_hint = static_cast<u32>((flags >> 3) & 0xF);
    in.gapless_loop = static_cast<u32>((flags >> 10) & 1);
    in.codec_flags = static_cast<u32>(flags >> 32);
    if (in.sample_format > 2) {
        in = {};
        return static_cast<s32>(kErrArgument);
    }
    // An MP3 instance is ready at once. An ATRAC9 one stays unready until a job brings its config.
    if (codec == kCodecMp3) {
        in.mp3 = runtime_mp3_open();
        if (in.mp3 == nullptr) {
            in = {};
            return static_cast<s32>(kErrNoSpace);
        }
        in.ready = 1;
    }
    *out_instance = codec * kSlots + slot;
    return 0;
}

// Waits for a running batch through the lock, so a decoder is not released in the middle of a job.
// The slot can be handed out again afterwards, under the same number for the same codec.
s32 instance_destroy(u32 context, u32 instance) {
    std::lock_guard guard{lock};
    Context* c = find_context(context);
    if (c == nullptr) {
        return static_cast<s32>(kErrContext);
    }
    const u32 slot = instance & (kSlots - 1);
    if (slot == 0 || !c->slots[slot].in_use) {
        return static_cast<s32>(kErrInstance);
    }
    release_decoders(c->slots[slot]);
    c->slots[slot] = {};
    return 0;
}

// Undoes codec * kSlots + slot from instance_create, which holds as long as kSlots is 1 << 14:
// slot 3 of codec 1 is 16387, and shifting it by 14 gives 1.
u32 instance_codec(u32 instance) {
    return (instance >> 14) & 0x1F;
}

namespace {

// Writes the job header at the start of a job of `length` bytes and the return chunk after it;
// the address of the next chunk.
u8* job_head(u8* position, u32 instance, u32 length, void* return_address) {
    // The instance goes into bits 6 to 25, leaving kind 0 in the low six bits, which is how
    // batch_start recognises a job. The second word counts the bytes after this 8-byte header.
    store<u32>(position, (instance << 6) & 0x03FFFFC0);
    store<u32>(position + 4, length - 8);
    u8* p = position + 8;
    if (return_address != nullptr) {
        store<u32>(p, 6);
        store<u32>(p + 4, 0);
        store<u64>(p + 8, reinterpret_cast<u64>(return_address));
        p += 16;
    }
    return p;
}

u8* buffer_chunk(u8* p, u32 kind, u32 size, const void* address) {
    store<u32>(p, kind);
    store<u32>(p + 4, size);
    store<u64>(p + 8, reinterpret_cast<u64>(address));
    return p + 16;
}

// Inverse of the flags case in parse_job for the bits it carries: flag bits 45 to 47 go to bits 19
// to 21 of the first word, flag bits 0 to 12 to the second. Other flag bits are dropped.
u8* run_flags_chunk(u8* p, u64 flags) {
    store<u32>(p, static_cast<u32>(4 | ((flags >> 26) & 0x380000)));
    store<u32>(p + 4, static_cast<u32>(flags & 0x1FFF));
    return p + 8;
}

} // namespace

// The job writers answer null for a position the game cannot write the job to.
u8* job_control(u8* position, u32 instance, u64 flags, void* side_input, u32 side_input_size,
                void* side_output, u32 side_output_size, void* return_address) {
    // Header 8, side input 16, flags 8 and side output 16 make 48; the return chunk adds 16. The
    // length must match the chunks written below, since parse_job reads exactly that many bytes.
    const u32 length = return_address != nullptr ? 64 : 48;
    if (!guest_writable(position, length)) {
        return nullptr;
    }
    u8* p = job_head(position, instance, length, return_address);
    p = buffer_chunk(p, 2, side_input_size, side_input);
    // The statistics instance and ordinary ones accept different flags, and bits outside the mask
    // are dropped silently. Flag bits 45 and 46 survive only for ordinary instances.
    const u64 masked =
        instance == kStatisticsInstance ? flags & 0xC0018007ull : flags & 0x60000000E7FFull;
    store<u32>(p, static_cast<u32>(3 | ((masked >> 26) & 0x180000)));
    store<u32>(p + 4, static_cast<u32>(masked));
    p += 8;
    return buffer_chunk(p, 18, side_output_size, side_output);
}

u8* job_run(u8* position, u32 instance, u64 flags, void* input, u32 input_size, void* output,
            u32 output_size, void* side_output, u32 side_output_size, void* return_address) {
    // Header 8, input 16, flags 8, output 16 and side output 16 make 64, or 80 with the return
    // chunk.
    const u32 length = return_address != nullptr ? 80 : 64;
    if (!guest_writable(position, length)) {
        return nullptr;
    }
    u8* p = job_head(position, instance, length, return_address);
    p = buffer_chunk(p, 1, input_size, input);
    p = run_flags_chunk(p, flags);
    p = buffer_chunk(p, 17, output_size, output);
    return buffer_chunk(p, 18, side_output_size, side_output);
}

// Like job_run with a chunk per buffer. More than kMaxChunks inputs or outputs can be written
// here, but batch_start refuses such a job as malformed.
u8* job_run_split(u8* position, u32 instance, u64 flags, const Buffer* inputs, u64 input_count,
                  const Buffer* outputs, u64 output_count, void* side_output, u32 side_output_size,
                  void* return_address) {
    // A job's length is a 32-bit word: larger counts cannot be written.
    constexpr u64 kMaxBuffers = u64{1} << 27;
    if (input_count > kMaxBuffers || output_count > kMaxBuffers ||
        !guest_readable(inputs, input_count * sizeof(Buffer)) ||
        !guest_readable(outputs, output_count * sizeof(Buffer))) {
        return nullptr;
    }
    const u64 length = 8 + (return_address != nullptr ? 16 : 0) + input_count * 16 + 8 +
                       output_count * 16 + 16;
    if (!guest_writable(position, length)) {
        return nullptr;
    }
    u8* p = job_head(position, instance, static_cast<u32>(length), return_address);
    for (u64 i = 0; i < input_count; ++i) {
        p = buffer_chunk(p, 1, inputs[i].size, reinterpret_cast<const void*>(inputs[i].address));
    }
    p = run_flags_chunk(p, flags);
    for (u64 i = 0; i < output_count; ++i) {
        p = buffer_chunk(p, 17, outputs[i].size, reinterpret_cast<const void*>(outputs[i].address));
    }
    return buffer_chunk(p, 18, side_output_size, side_output);
}

// Puts data inside the batch as an entry of kind 7, which batch_start steps over. The length is
// rounded up to 8 to keep the following entries aligned: 13 bytes are stored as 16, and the next
// entry starts 24 bytes on. out_data receives the address of the copy.
u8* job_inline(u8* position, const void* data, u64 size, void** out_data) {
    const u32 length = (static_cast<u32>(size) + 7) & ~7u;
    if (!guest_writable(position, 8) || !guest_writable(position + 8, size) ||
        !guest_readable(data, size) || !guest_writable_or_null(out_data)) {
        return nullptr;
    }
    store<u32>(position, 7);
    store<u32>(position + 4, length);
    if (size != 0) {
        std::memcpy(position + 8, data, size);
    }
    if (out_data != nullptr) {
        *out_data = position + 8;
    }
    return position + 8 + length;
}

s32 batch_start(u32 context, const u8* batch, u32 size, s32 priority, BatchError* error,
                u32* out_batch) {
    (void)priority;
    if (size % 8 != 0) {
        return static_cast<s32>(kErrMalformed);
    }
    if (!guest_writes(out_batch) || !guest_readable(batch, size) ||
        !guest_writable_or_null(error)) {
        return static_cast<s32>(kErrArgument);
    }
    std::lock_guard guard{lock};
    Context* c = find_context(context);
    if (c == nullptr) {
        return static_cast<s32>(kErrContext);
    }
    // A slot is found before the first job runs, so a full table refuses the batch without having
    // decoded anything.
    u32 slot = 0;
    while (slot < kBatches && batches[slot].in_use) {
        ++slot;
    }
    if (slot == kBatches) {
        return static_cast<s32>(kErrNoSpace);
    }
    u64 at = 0;
    while (at < size) {
        const u8* job = batch + at;
        bool malformed = size - at < 8;
        bool unreachable = false;
        u64 length = 0;
        if (!malformed) {
            const u32 word = load<u32>(job);
            const u32 kind = word & 0x3F;
            length = load<u32>(job + 4);
            // Inline data needs no parsing here; jobs that use it point at it by address.
            if (kind == 7) {
                at += 8 + length;
                continue;
            }
            // The order protects the subtraction: size - at is known to be at least 8 by now, so
            // it cannot wrap.
            malformed = kind != 0 || length == 0 || size - at - 8 < length;
            if (!malformed) {
                Job parsed;
                malformed = parse_job(job + 8, job + 8 + length, (word >> 6) & 0xFFFFF, parsed) !=
                            Parse::Ok;
                // Checked job by job just before running, as the jobs are walked in order. When
                // one is refused, those ahead of it have already run and their outputs stay
                // written, but no batch slot is taken.
                unreachable = !malformed && !job_reachable(parsed);
                if (!malformed && !unreachable) {
                    ++jobs_run;
                    run_job(*c, parsed);
                }
            }
        }
        if (malformed || unreachable) {
            // A job whose buffers the game cannot reach is refused like a malformed one.
            const s32 code = static_cast<s32>(unreachable ? kErrArgument : kErrMalformed);
            if (error != nullptr) {
                *error = {code, 0, reinterpret_cast<u64>(job), static_cast<u32>(at), 0, 0};
            }
            return code;
        }
        at += 8 + length;
    }
    // The work is done by now; the slot exists so that batch_wait and batch_cancel can recognise
    // the identifier. It stays taken until batch_wait frees it, so batches that are never waited
    // for use up the table.
    batches[slot] = {1, context};
    ++batches_run;
    *out_batch = slot + 1;
    return 0;
}

namespace {

// The batch slot behind an identifier of a live context, or null with the error.
BatchSlot* find_batch(u32 context, u32 batch, s32& error) {
    if (find_context(context) == nullptr) {
        error = static_cast<s32>(kErrContext);
        return nullptr;
    }
    if (batch < 1 || batch > kBatches || !batches[batch - 1].in_use) {
        error = static_cast<s32>(kErrBatch);
        return nullptr;
    }
    return &batches[batch - 1];
}

} // namespace

s32 batch_wait(u32 context, u32 batch) {
    std::lock_guard guard{lock};
    s32 error = 0;
    BatchSlot* slot = find_batch(context, batch, error);
    if (slot != nullptr) {
        *slot = {};
    }
    return error;
}

// Only checks the identifier: the jobs finished inside batch_start, and the slot still has to be
// given back with batch_wait.
s32 batch_cancel(u32 context, u32 batch) {
    std::lock_guard guard{lock};
    s32 error = 0;
    find_batch(context, batch, error);
    return error;
}

s32 error_dump() {
    return 0;
}

// Nothing is recorded about the memory; the answer depends on the context alone.
s32 memory_register(u32 context) {
    std::lock_guard guard{lock};
    return find_context(context) != nullptr ? 0 : static_cast<s32>(kErrContext);
}

s32 mp3_parse_frame(const u8* data, u32 size, s32 parse_tags, AjmMp3FrameInfo* out) {
    if (!guest_readable(data, size) || !guest_writes(out)) {
        return static_cast<s32>(kErrArgument);
    }
    return runtime_mp3_parse(data, size, parse_tags, 1, out) == 0 ? 0
                                                                  : static_cast<s32>(kErrArgument);
}

// Passing null puts the real decoder back. Instances with an open ATRAC9 handle should be gone
// first, since release_decoders goes through whichever kit is current.
void set_atrac9_kit_for_test(const Atrac9Kit* replacement) {
    std::lock_guard guard{lock};
    kit = replacement != nullptr ? replacement : &kAtrac9Kit;
}

// The pointer is used after the lock is dropped, and finalizing the context makes it dangle. The
// slot's in_use is not checked here.
const Instance* instance_for_test(u32 context, u32 instance) {
    std::lock_guard guard{lock};
    const Context* c = find_context(context);
    return c != nullptr ? &c->slots[instance & (kSlots - 1)] : nullptr;
}

void reset_for_test() {
    // finalize takes the lock itself and std::mutex is not recursive, so the guard below must come
    // after this loop. Contexts that do not exist just answer an error. The run counters and the
    // trace budget keep their values.
    for (u32 i = 1; i <= kContexts; ++i) {
        finalize(i);
    }
    std::lock_guard guard{lock};
    for (BatchSlot& slot : batches) {
        slot = {};
    }
}

} // namespace ajm

namespace {

const ExportEntry ajm_exports[] = {
    {"sceAjmInitialize", export_fn(ajm::initialize)},
    {"sceAjmFinalize", export_fn(ajm::finalize)},
    {"sceAjmModuleRegister", export_fn(ajm::module_register)},
    {"sceAjmModuleUnregister", export_fn(ajm::module_unregister)},
    {"sceAjmInstanceCreate", export_fn(ajm::instance_create)},
    {"sceAjmInstanceDestroy", export_fn(ajm::instance_destroy)},
    {"sceAjmInstanceCodecType", export_fn(ajm::instance_codec)},
    {"sceAjmBatchJobControlBufferRa", export_fn(ajm::job_control)},
    {"sceAjmBatchJobRunBufferRa", export_fn(ajm::job_run)},
    {"sceAjmBatchJobRunSplitBufferRa", export_fn(ajm::job_run_split)},
    {"sceAjmBatchJobInlineBuffer", export_fn(ajm::job_inline)},
    {"sceAjmBatchStartBuffer", export_fn(ajm::batch_start)},
    {"sceAjmBatchWait", export_fn(ajm::batch_wait)},
    {"sceAjmBatchCancel", export_fn(ajm::batch_cancel)},
    {"sceAjmBatchErrorDump", export_fn(ajm::error_dump)},
    {"sceAjmMemoryRegister", export_fn(ajm::memory_register)},
    {"sceAjmDecMp3ParseFrame", export_fn(ajm::mp3_parse_frame)},
};
// A row added to or removed from the table needs this count changed with it.
static_assert(std::size(ajm_exports) == 17);

} // namespace

void* runtime_ajm_resolve(const char* import) {
    return runtime_lookup(ajm_exports, std::size(ajm_exports), import);
}

void runtime_ajm_report() {
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n",
                static_cast<std::size_t>(ajm::batches_run), static_cast<std::size_t>(ajm::jobs_run),
                static_cast<std::size_t>(ajm::frames_decoded));
}
