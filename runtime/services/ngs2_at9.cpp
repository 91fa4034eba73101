// The ATRAC9 stream decoder of a sampler voice: superframes assembled across the voice's
// blocks, decoded one frame at a time and handed out one sample frame at a time, with delay
// skipping, repeats, streamed block sequences and recovery from missing data.

#include <algorithm>
#include <cstring>

#include "runtime/core/low_heap.h"
#include "runtime/services/audio_log.h"
#include "runtime/services/ngs2.h"

namespace ngs2 {

namespace {

// Turns the ATRAC9 blocks queued on a voice into floats, one sample frame for each call of
// ngs2_at9_next. That call settles the stream limit, reopens the decoder if it is gone and, once
// the decoded frame is used up, runs next_frame, which takes superframes from assemble and hands
// them to the codec kit. Progress is shared through the voice's Ngs2At9 record and its block
// queue, so helpers that move one often have to move the other. Non-streamed voices walk their
// blocks by index and can repeat them, while streamed voices drop blocks from the front.
// ngs2_at9_open has to succeed before decoding, as it fills in the stream info and the assembly
// buffer.
constexpr u32 kConfigSearch = 4096;
// Bounds the loop in assemble, where an empty block with endless repeat would otherwise spin
// forever without gathering a byte.
constexpr u32 kAssemblySteps = 64;
// Bounds the frames one call may throw away to delay or failure: at most 64, which is 16384
// samples at the largest accepted frame of 256.
constexpr u32 kFrameRounds = 64;
// The test is greater-than, so the 61st wait in a row resynchronises; a decoded frame sets the
// count back to zero.
constexpr u32 kWaitsBeforeResync = 60;
constexpr u32 kFailuresAllowed = 15;

u32 load32(const u8* p) {
    u32 value;
    std::memcpy(&value, p, 4);
    return value;
}

// Leaves `info` as it was, and streaming_failure still reads the superframe size from it after
// this call.
void release_handle(Ngs2At9& a) {
    if (a.handle != nullptr) {
        kit->release(a.handle);
        a.handle = nullptr;
    }
    a.config = 0;
}

// Clears the decoding position; the handle, its configuration and the assembly buffer stay.
void clear_decoding(Ngs2At9& a) {
    // Both at zero read as a used-up frame, so the next ngs2_at9_next goes on to decode.
    a.frame_samples = 0;
    a.frame_next = 0;
    a.superframe_frames = 0;
    a.primed = 0;
    a.block_bytes = 0;
    // Callers that start a block set the delay again from its skip, and must do so after this
    // call.
    a.delay = 0;
    a.block_samples = 0;
    a.assembled = 0;
    a.read_position = 0;
    a.in_progress = 0;
    a.waiting_data = 0;
    a.failures = 0;
    a.frames_decoded = 0;
    a.waits = 0;
    a.position = 0.0;
}

// Drops blocks from the front, counting their bytes as consumed, until a block that starts a
// new stream leads or the queue is empty; returns how many.
u32 drop_to_stream_start(Ngs2Voice& v) {
    u32 dropped = 0;
    // With new_stream flags 0, 0, 1 two blocks go and 2 is returned; a flagged front block stays
    // and gives 0.
    while (v.queued > 0 && !v.new_stream[0]) {
        v.consumed += v.blocks[0].size;
        drop_first(v);
        ++dropped;
    }
    return dropped;
}

// A first block with a sample count of 0 means no limit, and its stream runs until its data ends.
void set_limit_from_first(Ngs2Voice& v) {
    v.stream_left = v.queued > 0 ? v.blocks[0].samples : 0;
    v.limit_active = v.stream_left != 0;
}

// The configuration word in the waveform's own header, read no further than `end`.
u32 config_from_header(const u8* data, const u8* end) {
    if (data == nullptr || end - data < 12 || std::memcmp(data, "RIFF", 4) != 0 ||
        std::memcmp(data + 8, "WAVE", 4) != 0) {
        return 0;
    }
    for (u64 chunk = 12; chunk < kConfigSearch && chunk + 8 <= static_cast<u64>(end - data);) {
        const u8* c = data + chunk;
        const u32 size = load32(c + 4);
        // The word at c + 52 lies 44 bytes into the chunk body, behind 8 bytes of id and size;
        // chunk + 56 makes sure its four bytes end before `end`.
        if (std::memcmp(c, "fmt ", 4) == 0 && size > 51 && chunk + 56 <= static_cast<u64>(end - data)) {
            return load32(c + 52);
        }
        if (std::memcmp(c, "data", 4) == 0) {
            break;
        }
        // Chunks are padded to an even length, so a size of 51 advances 51 + 1 + 8 = 60 bytes. The
        // 64-bit sum keeps a huge size from wrapping back into the loop.
        chunk += u64{size} + (size & 1) + 8;
    }
    return 0;
}

void log_head(const char* what, const Ngs2Voice& v) {
    const auto* head = reinterpret_cast<const u8*>(v.data);
    u8 h[4] = {};
    if (head != nullptr && v.queued > 0 && v.blocks[0].offset + v.blocks[0].size >= 4) {
        std::memcpy(h, head, 4);
    }
    runtime_audio_log("%s rack=%#x/%u voice=%u data=%p head=%02x%02x%02x%02x", what, v.rack->id,
                      v.rack->serial, v.index, reinterpret_cast<void*>(v.data), h[0], h[1], h[2], h[3]);
}

// One superframe into the assembly buffer: 1 when complete, 0 when no more can come now.
int assemble(Ngs2Voice& v) {
    Ngs2At9& a = v.at9;
    const u32 size = static_cast<u32>(a.info.superframe_size);
    for (u32 step = 0; step < kAssemblySteps; ++step) {
        if (v.block_index >= v.queued || v.block_data[v.block_index] == 0) {
            // Set for streams alone: play_atrac9 takes it to mean that more may come, where 0 lets
            // a non-streamed voice end. Bytes gathered so far stay for the next call.
            a.waiting_data = v.streaming;
            return 0;
        }
        const Ngs2Block& b = v.blocks[v.block_index];
        // The block's sample limit can be reached with bytes still left in it; streams count with
        // stream_left instead.
        const bool counted_out = !v.streaming && b.samples != 0 && a.block_samples >= b.samples;
        const u32 left = b.size > a.block_bytes ? b.size - a.block_bytes : 0;
        if (left == 0 || counted_out) {
            if (v.streaming) {
                // The queue changes here, so `b` must not be read afterwards. `assembled` is kept,
                // as a superframe may run on into the next block.
                drop_first(v);
                a.block_bytes = 0;
                a.block_samples = 0;
                continue;
            }
            if (a.assembled > 0 && !counted_out) {
                // A non-streamed block that ends inside a superframe is filled up with zeros so
                // the codec gets a full one: 150 of 400 bytes leave 250 to clear. The next call
                // finds nothing assembled and moves on to the repeat or the next block.
                std::memset(a.assembly + a.assembled, 0, size - a.assembled);
                a.assembled = size;
            } else {
                a.assembled = 0;
                a.block_bytes = 0;
                a.block_samples = 0;
                // `repeat` counts the extra passes: with 2, v.repeat goes 0, 1, 2 and the block is
                // heard three times. All bits set repeats without end.
                if (b.repeat == 0xFFFFFFFFu || v.repeat < b.repeat) {
                    ++v.repeat;
                    // Each repeat skips the block's leading samples again.
                    a.delay = b.skip;
                } else {
                    v.repeat = 0;
                    if (++v.block_index >= v.queued) {
                        // With the last block done and nothing to wait for, the caller ends the
                        // voice.
                        a.waiting_data = 0;
                        return 0;
                    }
                    a.delay = v.blocks[v.block_index].skip;
                }
                continue;
            }
        } else {
            const u32 n = std::min(left, size - a.assembled);
            std::memcpy(a.assembly + a.assembled,
                        reinterpret_cast<const u8*>(v.block_data[v.block_index]) + b.offset + a.block_bytes,
                        n);
            a.block_bytes += n;
            a.assembled += n;
        }
        if (a.assembled == size) {
            // `assembled` counts bytes for the next superframe from here on, while read_position
            // walks through the finished one.
            a.assembled = 0;
            a.read_position = 0;
            a.in_progress = 1;
            a.superframe_frames = 0;
            a.waiting_data = 0;
            // Counted as a whole superframe, zero padding included.
            v.consumed += size;
            return 1;
        }
    }
    a.waiting_data = v.streaming;
    return 0;
}

// Gives up on missing data in a stream: resynchronises after too many waits, else waits.
void streaming_failure(Ngs2Voice& v, s32 rc) {
    Ngs2At9& a = v.at9;
    if (++a.waits == 1 && allow(counts.at9_waiting, 40)) {
        const u8* h = a.assembly + a.read_position;
        const Ngs2Block* b = v.block_index < v.queued ? &v.blocks[v.block_index] : nullptr;
        runtime_audio_log("ngs2.at9_waiting_for_data rack=%#x/%u voice=%u rc=%d sf_pos=%u "
                          "head=%02x%02x%02x%02x%02x%02x%02x%02x data=%p blk_off=%u blk_sz=%u at9_byte=%u",
                          v.rack->id, v.rack->serial, v.index, rc, a.read_position, h[0], h[1], h[2], h[3],
                          h[4], h[5], h[6], h[7], reinterpret_cast<void*>(v.data),
                          b != nullptr ? b->offset : 0, b != nullptr ? b->size : 0, a.block_bytes);
    }
    if (a.waits > kWaitsBeforeResync && v.queued > 0) {
        bool any_start = false;
        for (u32 i = 0; i < v.queued; ++i) {
            any_start = any_start || v.new_stream[i];
        }
        // With no stream start queued nothing is dropped, and the front block is read again from
        // its first byte because clear_decoding zeroes block_bytes.
        const u32 dropped = any_start ? drop_to_stream_start(v) : 0;
        if (allow(counts.resync, 40)) {
            runtime_audio_log("ngs2.resync rack=%#x/%u voice=%u dropped_chunks=%u queued=%u", v.rack->id,
                              v.rack->serial, v.index, dropped, v.queued);
        }
        release_handle(a);
        // This also clears `waits`, so a further resync needs a new run of waits.
        clear_decoding(a);
        if (v.queued > 0) {
            a.delay = v.blocks[0].skip;
            set_limit_from_first(v);
        } else {
            v.waiting = 1;
            v.limit_active = 1;
        }
        a.waiting_data = 1;
        return;
    }
    // Once a frame has been decoded the handle is kept, and the next assemble copies from the
    // start of the front block. Before that the decoder is released, and ngs2_at9_next opens it
    // afresh.
    if (a.frames_decoded > 0) {
        a.block_bytes = 0;
        a.assembled = 0;
        a.in_progress = 0;
    } else {
        release_handle(a);
        a.assembled = 0;
        a.in_progress = 0;
        // Takes back the superframe that assemble had counted; the min keeps the unsigned total
        // from wrapping below zero.
        v.consumed -= std::min<u64>(v.consumed, static_cast<u64>(a.info.superframe_size));
    }
    a.waiting_data = 1;
}

// Decodes frames until one has samples left after the delay; 0 when none can be had now.
int next_frame(Ngs2Voice& v) {
    Ngs2At9& a = v.at9;
    for (u32 round = 0; round < kFrameRounds; ++round) {
        if (!a.in_progress && !assemble(v)) {
            return 0;
        }
        s32 used = 0;
        const auto superframe = static_cast<u32>(a.info.superframe_size);
        const u32 held = superframe - std::min(a.read_position, superframe);
        const s32 rc = kit->decode(a.handle, a.assembly + a.read_position, held, a.frame, &used);
        // A result that used no bytes counts as a failure too, since read_position would not move
        // and the same bytes would be decoded again.
        if (rc != 0 || used <= 0) {
            if (v.streaming) {
                streaming_failure(v, rc);
                return 0;
            }
            ++a.failures;
            if (allow(counts.at9_decode_failed, 40)) {
                runtime_audio_log(
                    "ngs2.at9_decode_failed rack=%#x/%u voice=%u rc=%d used=%d sf_pos=%u block=%u/%u",
                    v.rack->id, v.rack->serial, v.index, rc, used, a.read_position, v.block_index, v.queued);
            }
            // The rest of the failing superframe is given up, and the next round assembles the one
            // after it.
            a.in_progress = 0;
            // Fifteen failures in a row are passed over and the sixteenth gives up; waiting_data
            // is 0 by then, so play_atrac9 stops the voice.
            if (a.failures > kFailuresAllowed) {
                return 0;
            }
            continue;
        }
        a.failures = 0;
        a.waits = 0;
        ++a.frames_decoded;
        a.read_position += static_cast<u32>(used);
        if (++a.superframe_frames >= static_cast<u32>(a.info.frames_per_superframe) ||
            a.read_position >= static_cast<u32>(a.info.superframe_size)) {
            a.in_progress = 0;
        }
        a.frame_samples = static_cast<u32>(a.info.samples_per_frame);
        // The delay can span frames: 600 samples with 256 a frame use up two frames whole and
        // start the third at sample 88.
        const u32 skipped = std::min(a.delay, a.frame_samples);
        a.frame_next = skipped;
        a.delay -= skipped;
        if (a.frame_next < a.frame_samples) {
            return 1;
        }
    }
    return 0;
}

// The end of a limited stream: drop what is left of it and look for the next.
int end_of_stream(Ngs2Voice& v) {
    Ngs2At9& a = v.at9;
    u32 dropped = 0;
    if (v.queued > 0) {
        // Adds just the bytes of the front block that were not yet copied out, as assemble counts
        // those in the superframes it completes.
        v.consumed += v.blocks[0].size > a.block_bytes ? v.blocks[0].size - a.block_bytes : 0;
        drop_first(v);
        dropped = 1;
    }
    dropped += drop_to_stream_start(v);
    // The next stream may have another configuration, so ngs2_at9_next finds no handle and opens a
    // new one in the same call.
    release_handle(a);
    clear_decoding(a);
    // Without this ngs2_stream_resume would return at its first test and set neither limit nor
    // delay. It has to run after clear_decoding, which zeroes the delay.
    v.waiting = 1;
    const int resumed = ngs2_stream_resume(&v);
    if (allow(counts.block_end, 60)) {
        runtime_audio_log("ngs2.block_end rack=%#x/%u voice=%u played_ms=%.0f dropped_chunks=%u queued=%u "
                          "next_samples=%u next_skip=%u final=%d",
                          v.rack->id, v.rack->serial, v.index, played_ms(v), dropped, v.queued,
                          v.queued > 0 ? v.blocks[0].samples : 0, v.queued > 0 ? v.blocks[0].skip : 0,
                          v.final_set);
    }
    return resumed && !v.waiting;
}

} // namespace

const Atrac9Kit* kit = &kAtrac9Kit;

// Null puts the built-in kit back. Open handles are released through whichever kit is set at that
// time, so swap while no voice holds one.
void set_atrac9_kit_for_test(const Atrac9Kit* replacement) {
    kit = replacement != nullptr ? replacement : &kAtrac9Kit;
}

// Goes further than clear_decoding by also silencing the two sample frames play_atrac9 blends,
// which end_of_stream leaves in place.
void at9_reset(Ngs2Voice& v) {
    release_handle(v.at9);
    clear_decoding(v.at9);
    std::fill(std::begin(v.at9.previous), std::end(v.at9.previous), 0.0f);
    std::fill(std::begin(v.at9.current), std::end(v.at9.current), 0.0f);
}

} // namespace ngs2

using namespace ngs2;

int ngs2_at9_open(Ngs2Voice* voice) {
    Ngs2Voice& v = *voice;
    Ngs2At9& a = v.at9;
    u32 config = v.wave_config;
    if (config == 0 && v.queued > 0) {
        const auto* data = reinterpret_cast<const u8*>(v.data);
        const u64 block_end = v.block_data[0] + v.blocks[0].offset + u64{v.blocks[0].size};
        // The header search ends at the end of the first block or 4096 bytes in, whichever comes
        // first.
        const u64 end = std::min<u64>(block_end, v.data + kConfigSearch);
        if (data != nullptr && end > v.data) {
            config = config_from_header(data, data + (end - v.data));
        }
    }
    // play_atrac9 calls this at every grain, so an unchanged configuration must keep the running
    // decoder and its state.
    if (a.handle != nullptr && a.config == config && config != 0) {
        return 1;
    }
    release_handle(a);
    if (trace_on()) {
        u8 h[4] = {};
        if (v.data != 0 && v.queued > 0 && v.blocks[0].offset + v.blocks[0].size >= 4) {
            std::memcpy(h, reinterpret_cast<const u8*>(v.data), 4);
        }
        const Ngs2Block b0 = v.queued > 0 ? v.blocks[0] : Ngs2Block{};
        std::printf("Ngs2 trace: ATRAC9 voice %u config=%#x data=%p head=%02x%02x%02x%02x blocks=%u "
                    "b0{off=%u size=%u rep=%u skip=%u samples=%u}\n",
                    v.index, config, reinterpret_cast<void*>(v.data), h[0], h[1], h[2], h[3], v.queued,
                    b0.offset, b0.size, b0.repeat, b0.skip, b0.samples);
    }
    if (config == 0) {
        if (allow(counts.at9_no_config, 30)) {
            log_head("ngs2.at9_no_config", v);
        }
        // Clearing the type keeps process from sending the voice to play_atrac9 again at each
        // later grain.
        v.wave_type = 0;
        return 0;
    }
    a.handle = kit->get_handle();
    u8 bytes[4];
    std::memcpy(bytes, &config, 4);
    // A missing handle is turned into -1 so that it shares the failure path below.
    const s32 rc = a.handle != nullptr ? kit->init(a.handle, bytes) : -1;
    if (rc != 0) {
        runtime_audio_log("ngs2.at9_init_failed rack=%#x/%u voice=%u config=%#x rc=%d", v.rack->id,
                          v.rack->serial, v.index, config, rc);
        release_handle(a);
        v.wave_type = 0;
        return 0;
    }
    Atrac9CodecInfo info{};
    kit->codec_info(a.handle, &info);
    // The info reaches the voice only after passing these limits, so assemble, next_frame and
    // ngs2_at9_next use its sizes without checking them again.
    if (info.channels < 1 || info.channels > static_cast<s32>(kChannels) || info.samples_per_frame > 256 ||
        info.samples_per_frame < 1 || info.superframe_size < 1 || info.superframe_size > 8192) {
        release_handle(a);
        v.wave_type = 0;
        return 0;
    }
    // Allocated once for the voice and kept when the decoder is released or reset.
    if (a.assembly == nullptr) {
        a.assembly = static_cast<u8*>(velmoraport_low_calloc(1, kAssemblyBytes));
        if (a.assembly == nullptr) {
            release_handle(a);
            v.wave_type = 0;
            return 0;
        }
    }
    a.config = config;
    a.info = info;
    v.wave_channels = static_cast<u32>(info.channels);
    return 1;
}

int ngs2_stream_resume(Ngs2Voice* voice) {
    Ngs2Voice& v = *voice;
    if (!v.waiting) {
        return 1;
    }
    // Blocks ahead of the next stream start belong to the stream that ended. If none is found,
    // `waiting` stays set and a later call tries again.
    drop_to_stream_start(v);
    if (v.queued == 0) {
        v.at9.waiting_data = 1;
        return 0;
    }
    v.stream_left = v.blocks[0].samples;
    v.at9.delay = v.blocks[0].skip;
    v.waiting = 0;
    v.limit_active = v.stream_left != 0;
    return 1;
}

void ngs2_at9_restart(Ngs2Voice* voice) {
    Ngs2Voice& v = *voice;
    at9_reset(v);
    // Has to follow at9_reset, which sets the delay to zero.
    v.at9.delay = v.queued > 0 ? v.blocks[0].skip : 0;
    restart_limit(v);
}

// Returns 0 when no sample frame can be had; the caller reads waiting_data and `streaming` to tell
// a pause from the end.
int ngs2_at9_next(Ngs2Voice* voice, float frame[8]) {
    Ngs2Voice& v = *voice;
    Ngs2At9& a = v.at9;
    if (v.streaming && v.limit_active) {
        if (v.waiting && !ngs2_stream_resume(&v)) {
            return 0;
        }
        if (v.stream_left == 0 && !end_of_stream(v)) {
            return 0;
        }
    }
    if (a.handle == nullptr) {
        // A failure earlier in this grain released the decoder; with no block there is no
        // configuration to reopen it with.
        if (v.queued == 0) {
            a.waiting_data = v.streaming;
            return 0;
        }
        if (!ngs2_at9_open(&v)) {
            return 0;
        }
    }
    if (!v.streaming && v.block_index < v.queued) {
        const Ngs2Block& b = v.blocks[v.block_index];
        if (b.samples != 0 && a.block_samples >= b.samples) {
            // Marks the frame as used up and drops the rest of the superframe, so that assemble
            // runs and sees the block counted out. A limit of 1000 samples at 256 a frame, with no
            // skip, leaves the fourth frame after 232.
            a.frame_next = a.frame_samples;
            a.in_progress = 0;
        }
    }
    if (a.frame_next >= a.frame_samples && !next_frame(v)) {
        return 0;
    }
    const u32 channels = std::min(v.wave_channels, kChannels);
    // The decoded frame is interleaved by the codec's own channel count. Dividing by 32768 maps
    // 16384 to 0.5 and -32768 to -1.
    const u32 stride = static_cast<u32>(a.info.channels);
    for (u32 c = 0; c < channels; ++c) {
        frame[c] = static_cast<float>(a.frame[a.frame_next * stride + c]) * (1.0f / 32768.0f);
    }
    ++a.frame_next;
    ++a.block_samples;
    if (v.limit_active && v.stream_left > 0) {
        // When this reaches zero with the limit active, the next call goes through end_of_stream.
        --v.stream_left;
    }
    v.played += 1.0;
    return 1;
}
