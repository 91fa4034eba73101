// One grain of a sound-graph system: voices in depth order, players, user callbacks, port
// routing, end checks, the master mix into the game's buffers, the summary and the graph trace.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "runtime/core/guest_pointer.h"
#include "runtime/services/audio_log.h"
#include "runtime/services/ngs2.h"

namespace ngs2 {
namespace {

// Limits the sweeps that settle voice depths. Voices routed in a ring raise each other's depth on
// every sweep, so without this cap the loop in ngs2_render would not end.
constexpr u32 kDepthPasses = 16;
constexpr u32 kSummaryMs = 2000;
constexpr u32 kTraceEvery = 750;
// Gains below this (-120 dB) count as zero, both when mixing and when deciding whether a voice is
// routed.
constexpr float kSilent = 1e-6f;

// Process-wide render state, changed only inside renders; `render_lock` guards it.
std::recursive_mutex render_lock;
// Buffer count of the render in progress, kept here so that routed() can tell whether a mastering
// voice's buffer_index falls inside the array.
u32 ngs2_buffer_count = 0;
u32 ngs2_starts = 0;
u32 ngs2_major_starts = 0;
u32 ngs2_minor_starts = 0;
// Counts the renders of every system together, so the trace interval is shared between systems.
u32 render_count = 0;
u64 last_summary_ms = 0;
bool summary_seen = false;
bool playing_at_summary = false;
u32 summary_count = 0;
u32 unsupported_types[8];
u32 unsupported_count = 0;
bool unsupported_printed = false;

bool live_destination(const Ngs2Voice* d) {
    return d != nullptr && handle_ok(d, kTagVoice);
}

// Visits racks in list order and voices in index order. It takes no lock itself: the caller must
// hold the system's mutex so that the list stays put.
template <typename F>
void each_voice(Ngs2System& system, F&& f) {
    for (Ngs2Rack* rack = system.racks; rack != nullptr; rack = rack->next) {
        for (u32 i = 0; i < rack->voice_count; ++i) {
            f(rack->voices[i]);
        }
    }
}

// Scales a sample to about -1..1. 8-bit data is unsigned around 128, so 0 gives -1.0, 128 gives 0
// and 255 gives 0.992. Any type other than the two integer ones is read as float, so callers
// filter with pcm_bytes() first.
float pcm_sample(const u8* base, u32 type, u64 frame, u32 channels, u32 channel) {
    const u64 index = frame * channels + channel;
    if (type == kWavePcm8) {
        return (static_cast<float>(base[index]) - 128.0f) * (1.0f / 128.0f);
    }
    if (type == kWavePcm16) {
        s16 value;
        // Copied rather than dereferenced, because a block's byte offset need not be aligned for
        // the sample type.
        std::memcpy(&value, base + index * 2, 2);
        return static_cast<float>(value) * (1.0f / 32768.0f);
    }
    float value;
    std::memcpy(&value, base + index * 4, 4);
    return value;
}

// Frames a PCM block plays: those after its skip, at most its sample count when that is set.
u64 playable_frames(const Ngs2Block& b, u64 frame_bytes) {
    // With 4096 bytes of 4-byte frames, a skip of 24 and a sample count of 500: 1024 frames of
    // data, 1000 after the skip, 500 played. A partial frame at the end is dropped.
    const u64 data = b.size / frame_bytes;
    // The comparison keeps the unsigned subtraction from wrapping when the skip reaches past the
    // data.
    const u64 after_skip = data > b.skip ? data - b.skip : 0;
    return b.samples != 0 ? std::min<u64>(after_skip, b.samples) : after_skip;
}

// The first frame a block plays, or null without data.
const u8* block_start(const Ngs2Voice& v, u32 index, u64 frame_bytes) {
    if (v.block_data[index] == 0) {
        return nullptr;
    }
    const Ngs2Block& b = v.blocks[index];
    // The offset is in bytes but the skip is in frames, so only the skip is scaled.
    return reinterpret_cast<const u8*>(v.block_data[index]) + b.offset + b.skip * frame_bytes;
}

// A block's repeat field counts extra passes: with 2 it plays three times, as v.repeat goes 0, 1,
// 2 and then fails the test. Streaming voices ignore it, since their finished blocks leave the
// queue.
bool repeats(const Ngs2Voice& v) {
    const Ngs2Block& b = v.blocks[v.block_index];
    return !v.streaming && (b.repeat == 0xFFFFFFFFu || v.repeat < b.repeat);
}

// The frame that plays after the current block's last: the block's first again when it repeats,
// else the next block's first; null when nothing follows (yet).
const u8* following(const Ngs2Voice& v, u64 frame_bytes) {
    const u32 index = repeats(v) ? v.block_index : v.block_index + 1;
    if (index >= v.queued || playable_frames(v.blocks[index], frame_bytes) == 0) {
        return nullptr;
    }
    return block_start(v, index, frame_bytes);
}

// Past the current block's end: false when nothing plays now (the voice stopped, or its stream
// waits for blocks).
bool next_block(Ngs2Voice& v) {
    // A stream's current block is dropped from the queue instead of stepping block_index. Running
    // out leaves the voice playing, so blocks queued later continue it; end_checks() decides when
    // the stream is over.
    if (v.streaming) {
        drop_first(v);
        return v.queued > 0;
    }
    if (repeats(v)) {
        ++v.repeat;
        return true;
    }
    // The pass count belongs to the current block, so the next block starts again from zero.
    v.repeat = 0;
    if (++v.block_index >= v.queued) {
        v.playing = 0;
        return false;
    }
    return true;
}

// The position counts the frames played from the current block's skip on.
void play_pcm(Ngs2Voice& v, u32 grain, double step) {
    const u32 channels = v.wave_channels;
    const u64 frame_bytes = u64{pcm_bytes(v.wave_type)} * channels;
    for (u32 n = 0; n < grain; ++n) {
        u64 frames = 0;
        bool sounding = true;
        // A loop because one step can cross several short blocks: position 250 over blocks of 100
        // frames passes two of them and lands on frame 50 of the third. Carrying the remainder
        // keeps the pitch steady across seams.
        while (true) {
            if (v.block_index >= v.queued) {
                v.playing = 0;
                sounding = false;
                break;
            }
            frames = playable_frames(v.blocks[v.block_index], frame_bytes);
            // An empty block ends a queued voice; if it repeated forever, the position would never
            // drop below its length and this loop would not finish. In a stream the empty block is
            // dropped by next_block() instead.
            if (frames == 0 && !v.streaming) {
                v.playing = 0;
                sounding = false;
                break;
            }
            if (v.position < static_cast<double>(frames)) {
                break;
            }
            v.position -= static_cast<double>(frames);
            if (!next_block(v)) {
                // A stream that is refilled later then begins at the first frame of its next
                // block.
                v.position = 0.0;
                sounding = false;
                break;
            }
        }
        // A block without a data address ends the grain early too; the rest of the output keeps
        // the zeros that process() wrote.
        const u8* base = sounding ? block_start(v, v.block_index, frame_bytes) : nullptr;
        if (base == nullptr) {
            break;
        }
        const u64 i = static_cast<u64>(v.position);
        // Linear interpolation: position 10.25 mixes 0.75 of frame 10 with 0.25 of frame 11.
        const float f = static_cast<float>(v.position - static_cast<double>(i));
        // The last frame leans towards what follows it, so block and loop seams do not click.
        const u8* next_base = base;
        u64 j = i + 1;
        if (j >= frames) {
            next_base = following(v, frame_bytes);
            j = 0;
            // With nothing to follow, the last frame is blended with itself, which holds its
            // value.
            if (next_base == nullptr) {
                next_base = base;
                j = i;
            }
        }
        for (u32 c = 0; c < channels; ++c) {
            v.output[c][n] = pcm_sample(next_base, v.wave_type, j, channels, c) * f +
                             pcm_sample(base, v.wave_type, i, channels, c) * (1.0f - f);
        }
        // The position restarts with each block, while played runs on across blocks and repeats;
        // both are in source frames.
        v.position += step;
        v.played += step;
    }
    // Derived from the running total instead of summed per grain, so fractions of a frame are not
    // lost.
    v.consumed = static_cast<u64>(v.played) * frame_bytes;
}

// Ends a voice that is neither streaming nor waiting for data and whose decoder could not deliver
// the two frames that interpolation needs to begin.
void no_audio(Ngs2Voice& v) {
    if (trace_on()) {
        std::printf("Ngs2 trace: ATRAC9 voice %u produced no audio\n", v.index);
    }
    runtime_audio_log("ngs2.at9_no_audio rack=%#x/%u voice=%u played_ms=%.0f", v.rack->id, v.rack->serial,
                      v.index, played_ms(v));
    v.playing = 0;
}

void play_atrac9(Ngs2Voice& v, u32 grain, double step) {
    if (!ngs2_at9_open(&v)) {
        return;
    }
    Ngs2At9& a = v.at9;
    // Interpolation needs a frame on either side of the position. The primed count survives
    // between grains, so a voice that got only one frame resumes here by fetching the second.
    while (a.primed < 2) {
        float* slot = a.primed == 0 ? a.previous : a.current;
        if (!ngs2_at9_next(&v, slot)) {
            if (!a.waiting_data && !v.streaming) {
                no_audio(v);
            }
            return;
        }
        if (++a.primed == 2) {
            a.position = 0.0;
        }
    }
    const u32 channels = std::min(v.wave_channels, kChannels);
    for (u32 n = 0; n < grain; ++n) {
        // Moves the frame pair along by whole source frames: position 2.3 fetches two frames and
        // leaves 0.3. A step above 1 therefore still decodes each frame in between.
        while (a.position >= 1.0) {
            std::memcpy(a.previous, a.current, sizeof(a.previous));
            a.position -= 1.0;
            if (!ngs2_at9_next(&v, a.current)) {
                if (a.waiting_data || v.streaming) {
                    // The shift above has already moved the last good frame into previous, so
                    // exactly one frame is valid. The next grain fetches current again and
                    // restarts the position at 0.
                    a.primed = 1;
                } else {
                    v.playing = 0;
                }
                return;
            }
        }
        const float f = static_cast<float>(a.position);
        for (u32 c = 0; c < channels; ++c) {
            v.output[c][n] = a.previous[c] * (1.0f - f) + a.current[c] * f;
        }
        a.position += step;
    }
}

// Caller holds `render_lock`.
void unsupported(Ngs2Voice& v) {
    // Each unknown type is logged once per process, for the first eight types; the console line
    // below appears once whatever the type.
    for (u32 i = 0; i < unsupported_count; ++i) {
        if (unsupported_types[i] == v.wave_type) {
            return;
        }
    }
    if (unsupported_count < 8) {
        unsupported_types[unsupported_count++] = v.wave_type;
        if (runtime_audio_log_enabled()) {
            char described[400];
            ngs2_describe(&v, described);
            runtime_audio_log("ngs2.unsupported_waveform rack=%#x/%u voice=%u %s", v.rack->id, v.rack->serial,
                              v.index, described);
        }
    }
    if (!unsupported_printed) {
        unsupported_printed = true;
        std::printf("Runtime: %s\n", "Ngs2: a sampler waveform type is not supported (silent)");
    }
}

void start(Ngs2Voice& v, const Ngs2System& system) {
    v.start_pending = 0;
    // Sorts starts into major and minor, which decides what gets logged and captured. Streams and
    // unknown types are major; otherwise the queued bytes decide: 24 KiB for ATRAC9, 128 KiB for
    // PCM, which is about 0.68 s of 48 kHz 16-bit stereo.
    const bool sampler = is_sampler(v);
    if (!sampler) {
        v.major = 0;
    } else if (v.streaming) {
        v.major = 1;
    } else if (v.wave_type == kWaveAtrac9) {
        v.major = queued_bytes(v) >= 0x6000;
    } else if (pcm_bytes(v.wave_type) != 0) {
        v.major = queued_bytes(v) >= 0x20000;
    } else {
        v.major = 1;
    }
    if (sampler && v.major && captures_on()) {
        // Closes the capture of the voice's previous start before a new one reuses the same
        // record.
        wav_finish(v.capture);
        char name[64];
        std::snprintf(name, sizeof(name), "voice_r%u_v%u_%llu.wav", v.rack->serial, v.index,
                      static_cast<unsigned long long>(runtime_audio_log_ms()));
        // Uses the system's rate, not the waveform's, because the capture takes the output after
        // resampling.
        ngs2_wav_open(&v.capture, name, v.wave_channels != 0 ? v.wave_channels : 2, system.sample_rate);
    }
    const u32 starts = ++ngs2_starts;
    ++(v.major ? ngs2_major_starts : ngs2_minor_starts);
    // Any earlier pairing is dropped and the start time set before the search below, which
    // compares against it.
    v.twin = 0;
    v.start_ms = now_ms();
    // Two mono voices of one rack that play the same data and start within 50 ms are taken for a
    // stereo pair: the one already playing becomes left, this one right. Starts at 1000 and 1030
    // ms pair up; 1000 and 1060 do not. route() uses the result.
    if (sampler && v.channels == 1) {
        const Ngs2Rack& rack = *v.rack;
        for (u32 i = 0; i < rack.voice_count; ++i) {
            Ngs2Voice& other = rack.voices[i];
            if (&other == &v || !other.playing || other.channels != 1 || other.data == 0 ||
                other.data != v.data || v.start_ms - other.start_ms > 50) {
                continue;
            }
            if (other.twin < 2) {
                other.twin = 1;
                v.twin = 2;
            }
            break;
        }
    }
    // Minor starts are logged only among the first 300 starts, so frequent short sounds do not
    // flood the log.
    if (sampler && (v.major || starts <= 300) && runtime_audio_log_enabled()) {
        char described[400];
        ngs2_describe(&v, described);
        runtime_audio_log("ngs2.start rack=%#x/%u voice=%u major=%d %s", v.rack->id, v.rack->serial, v.index,
                          v.major, described);
    }
}

// Adds the voice's output to the input of one port's destination. A destination that is not
// playing must be skipped: ngs2_render clears inputs for playing voices only, so sound added there
// would pile up.
void route(Ngs2Voice& v, u32 p, u32 grain) {
    Ngs2Voice* d = v.port_destination[p];
    const float volume = v.port_volume[p];
    if (!live_destination(d) || !d->playing || (is_sampler(v) && d->rack->id == kRackSubmixUnrouted) ||
        std::fabs(volume) < kSilent) {
        return;
    }
    const s32 m = v.port_matrix[p];
    // A matrix index out of range, such as a negative one, or a matrix without levels falls
    // through to the default mixing below.
    if (m >= 0 && m < static_cast<s32>(kMatrices) && v.level_count[m] != 0) {
        const u32 in = std::clamp(v.channels, 1u, kChannels);
        const u32 out = std::clamp(d->channels, 1u, kChannels);
        for (u32 dc = 0; dc < out; ++dc) {
            for (u32 sc = 0; sc < in; ++sc) {
                // Levels are stored by destination channel, then source channel. For stereo into
                // stereo, entry 1 is right into left and entry 2 is left into right. Entries
                // beyond the count given act as zero.
                const u32 k = dc * in + sc;
                if (k >= v.level_count[m]) {
                    break;
                }
                const float level = v.level[m][k] * volume;
                if (std::fabs(level) < kSilent) {
                    continue;
                }
                for (u32 n = 0; n < grain; ++n) {
                    d->input[dc][n] += v.output[sc][n] * level;
                }
            }
        }
        return;
    }
    // A mono voice goes to the first two channels at equal gain. One of a pair keeps its own side
    // at full gain and leaves 5 % on the other, so the two voices together sound as stereo.
    if (v.channels == 1 && d->channels > 1) {
        const float left = v.twin == 2 ? 0.05f : 1.0f;
        const float right = v.twin == 1 ? 0.05f : 1.0f;
        for (u32 n = 0; n < grain; ++n) {
            d->input[0][n] += v.output[0][n] * volume * left;
            d->input[1][n] += v.output[0][n] * volume * right;
        }
        return;
    }
    // Otherwise channels map one to one, and those the destination lacks are dropped.
    const u32 channels = std::min({v.channels, d->channels, kChannels});
    for (u32 c = 0; c < channels; ++c) {
        for (u32 n = 0; n < grain; ++n) {
            d->input[c][n] += v.output[c][n] * volume;
        }
    }
}

void end_checks(Ngs2Voice& v, bool was_playing) {
    // Catches a voice that its player ended in this very grain. Clearing major afterwards keeps
    // the end from being reported again.
    if (was_playing && !v.playing && v.major) {
        runtime_audio_log("ngs2.end rack=%#x/%u voice=%u reason=finished played_ms=%.0f", v.rack->id,
                          v.rack->serial, v.index, played_ms(v));
        wav_finish(v.capture);
        v.major = 0;
    }
    const Ngs2At9& a = v.at9;
    // Decoded samples can outlast the last queued block, so an ATRAC9 stream counts as drained
    // only once its decoder wants data, its frame is used up and no superframe is in progress,
    // unless the voice itself is marked waiting. PCM has nothing held back.
    const bool decoder_waiting =
        v.waiting || (a.waiting_data && a.frame_next >= a.frame_samples && !a.in_progress);
    const bool drained = v.wave_type == kWaveAtrac9 ? decoder_waiting : pcm_bytes(v.wave_type) != 0;
    if (v.playing && v.streaming && v.final_set && v.queued == 0 && drained) {
        v.playing = 0;
        v.paused = 0;
        runtime_audio_log(
            "ngs2.end rack=%#x/%u voice=%u reason=stream_complete played_ms=%.0f total_samples=%u",
            v.rack->id, v.rack->serial, v.index, played_ms(v), v.stream_total);
        wav_finish(v.capture);
        v.major = 0;
        v.stream_total = 0;
    }
}

// Caller holds `render_lock` and the system's mutex.
void process(Ngs2Voice& v, const Ngs2System& system, u32 grain) {
    if (v.start_pending) {
        start(v, system);
    }
    // Clears all eight channels, not just the voice's own: a player may stop partway through the
    // grain, and the callback below is handed every channel.
    for (u32 c = 0; c < kChannels; ++c) {
        std::fill_n(v.output[c], grain, 0.0f);
    }
    const bool was_playing = v.playing != 0;
    if (is_sampler(v)) {
        if (v.queued > 0) {
            // Source frames per output frame: a 44100 Hz waveform in a 48000 Hz system at pitch 1
            // gives 0.91875. Without a waveform rate the pitch alone is the step.
            const double step = v.wave_rate != 0 ? static_cast<double>(v.pitch) *
                                                       (static_cast<double>(v.wave_rate) / system.sample_rate)
                                                 : static_cast<double>(v.pitch);
            if (pcm_bytes(v.wave_type) != 0) {
                play_pcm(v, grain, step);
            } else if (v.wave_type == kWaveAtrac9) {
                play_atrac9(v, grain, step);
            } else {
                // A voice that can play nothing ends instead of playing silence for ever.
                unsupported(v);
                v.playing = 0;
            }
        }
    } else {
        // A submixer or mastering voice passes on what was routed to it. Its sources have a lower
        // depth and so were processed before it, unless the routing forms a ring.
        const u32 channels = std::min(v.channels, kChannels);
        for (u32 c = 0; c < channels; ++c) {
            std::copy_n(v.input[c], grain, v.output[c]);
        }
    }
    if (v.callback != 0) {
        // This table and the context live on the stack, so the addresses in them are valid only
        // during the callback. The callback edits the output in place ahead of the peak, the
        // capture and the routing, which therefore see its result. It runs with the render lock
        // and the system's mutex held.
        u64 channel_buffers[kChannels];
        for (u32 c = 0; c < kChannels; ++c) {
            channel_buffers[c] = reinterpret_cast<u64>(v.output[c]);
        }
        Ngs2UserFxContext context{reinterpret_cast<u64>(channel_buffers),
                                  {v.user[0], v.user[1], v.user[2]},
                                  0,
                                  v.channels,
                                  grain,
                                  system.sample_rate};
        reinterpret_cast<void (*)(Ngs2UserFxContext*)>(v.callback)(&context);
    }
    if (measurements_on()) {
        for (u32 c = 0; c < std::min(v.channels, kChannels); ++c) {
            for (u32 n = 0; n < grain; ++n) {
                v.peak = std::max(v.peak, std::fabs(v.output[c][n]));
            }
        }
    }
    if (v.capture.file != nullptr) {
        // Static to keep 32 KiB off the stack; the render lock held by the caller makes sharing it
        // possible.
        static float frames[kChannels * kMaxGrain];
        const u32 channels = v.capture.channels;
        for (u32 n = 0; n < grain; ++n) {
            for (u32 c = 0; c < channels; ++c) {
                frames[n * channels + c] = v.output[c][n];
            }
        }
        wav_write(v.capture, frames, grain);
    }
    if (v.major && is_sampler(v)) {
        const u32 starved = v.streaming && (v.queued == 0 || v.at9.waiting_data) ? 1 : 0;
        // Logged only when the state flips, so a long shortage gives one line and its end another.
        if (starved != v.starved) {
            runtime_audio_log(starved ? "ngs2.starved rack=%#x/%u voice=%u played_ms=%.0f queued=%u"
                                      : "ngs2.refilled rack=%#x/%u voice=%u played_ms=%.0f queued=%u",
                              v.rack->id, v.rack->serial, v.index, played_ms(v), v.queued);
            v.starved = starved;
        }
    }
    for (u32 p = 0; p < kPorts; ++p) {
        route(v, p, grain);
    }
    // Runs after the routing, so a voice that ended during this grain still has its last samples
    // mixed.
    end_checks(v, was_playing);
}

// Follows audible ports until one path reaches a playing mastering voice with an existing buffer.
// The depth limit also ends the search when ports form a ring.
bool routed(const Ngs2Voice& v, u32 depth) {
    if (v.rack->id == kRackMastering) {
        return v.playing && v.buffer_index < ngs2_buffer_count;
    }
    if (depth >= 8) {
        return false;
    }
    for (u32 p = 0; p < kPorts; ++p) {
        const Ngs2Voice* d = v.port_destination[p];
        if (live_destination(d) && std::fabs(v.port_volume[p]) > kSilent && d->playing &&
            routed(*d, depth + 1)) {
            return true;
        }
    }
    return false;
}

// Caller holds `render_lock`.
void summary(Ngs2System& system) {
    if (!measurements_on() || !runtime_audio_log_enabled()) {
        return;
    }
    const u64 now = runtime_audio_log_ms();
    // The first call reports at once; its window is then measured from the log clock's zero.
    if (summary_seen && now - last_summary_ms < kSummaryMs) {
        return;
    }
    summary_seen = true;
    const u64 window = now - last_summary_ms;
    last_summary_ms = now;
    // ngs2_render has released this mutex by now but still holds the render lock, so the locking
    // order stays the same as during the render.
    std::lock_guard lock{system.mutex};
    int sampler = 0;
    int submix = 0;
    int master = 0;
    float master_peak = 0.0f;
    each_voice(system, [&](const Ngs2Voice& v) {
        if (!v.playing) {
            return;
        }
        if (is_sampler(v)) {
            ++sampler;
        } else if (v.rack->id == kRackMastering) {
            ++master;
            master_peak = std::max(master_peak, v.peak);
        } else {
            ++submix;
        }
    });
    const int playing = sampler + submix + master;
    // Also reports once after playback stops, so the log shows the drop to zero before it goes
    // quiet.
    if (playing > 0 || playing_at_summary) {
        runtime_audio_log("ngs2.summary window=%u playing=%d sampler=%d submix=%d master=%d master_peak=%.4f "
                          "starts=%u major=%u minor=%u",
                          static_cast<u32>(window), playing, sampler, submix, master,
                          static_cast<double>(master_peak), ngs2_starts, ngs2_major_starts,
                          ngs2_minor_starts);
        int listed = 0;
        each_voice(system, [&](const Ngs2Voice& v) {
            if (listed >= 24 || !v.playing || !is_sampler(v)) {
                return;
            }
            const bool is_routed = routed(v, 0);
            // Lists major voices and any that reach no output, since the latter play unheard.
            // Minor voices that are routed are left out, and the list ends at 24.
            if (!v.major && is_routed) {
                return;
            }
            ++listed;
            runtime_audio_log(
                "ngs2.voice rack=%#x/%u voice=%u routed=%d paused=%d type=%s peak=%.4f played_ms=%.0f "
                "state_calls=%u streaming=%d queued=%u flag_calls=%u",
                v.rack->id, v.rack->serial, v.index, is_routed ? 1 : 0, v.paused, type_name(v.wave_type),
                static_cast<double>(v.peak), played_ms(v), v.state_queries, v.streaming, v.queued,
                v.flag_queries);
        });
    }
    playing_at_summary = playing > 0;
    wav_refresh(system);
    // Every fifth summary, so at least 10 s apart at 2000 ms each.
    if (++summary_count % 5 == 0) {
        report_calls();
    }
    each_voice(system, [](Ngs2Voice& v) { v.peak = 0.0f; });
}

// Caller holds `render_lock` and the system's mutex.
void graph_trace(Ngs2System& system, u32 grain, u32 count) {
    // Counted even while tracing is off, so traces fall on fixed multiples: renders 1, 751, 1501.
    // At 256 frames and 48 kHz that is one every 4 s.
    const u32 renders = render_count++;
    if (!trace_on() || renders % kTraceEvery != 0) {
        return;
    }
    std::printf("Ngs2 trace: graph of system %p after %u renders (%u frames, %u buffers)\n",
                static_cast<void*>(&system), renders + 1, grain, count);
    each_voice(system, [](Ngs2Voice& v) {
        if (!v.playing) {
            return;
        }
        char ports[4 * 48] = "";
        std::size_t used = 0;
        for (u32 p = 0; p < kPorts; ++p) {
            const Ngs2Voice* d = v.port_destination[p];
            if (!live_destination(d)) {
                continue;
            }
            const int n =
                std::snprintf(ports + used, sizeof(ports) - used, " p%d->%#x/%u@%.2f", static_cast<int>(p),
                              d->rack->id, d->index, static_cast<double>(v.port_volume[p]));
            if (n > 0) {
                // snprintf returns the length it wanted to write, which can exceed the space left;
                // the clamp keeps the next write inside the array.
                used = std::min(sizeof(ports) - 1, used + static_cast<std::size_t>(n));
            }
        }
        std::printf("Ngs2 trace:   %#x/%u ch=%u lvl=%d fx=%d type=%#x out=%u peak=%.4f%s\n", v.rack->id,
                    v.index, v.channels, static_cast<int>(v.depth), v.callback != 0 ? 1 : 0, v.wave_type,
                    v.buffer_index, static_cast<double>(v.peak), ports);
        // The summary reads and clears the same peak, so with both active a value covers only the
        // time since the last reset.
        v.peak = 0.0f;
    });
}

} // namespace

void reset_render_for_test() {
    std::lock_guard lock{render_lock};
    ngs2_buffer_count = 0;
    ngs2_starts = ngs2_major_starts = ngs2_minor_starts = 0;
    render_count = 0;
    last_summary_ms = 0;
    summary_seen = false;
    playing_at_summary = false;
    summary_count = 0;
    // The stored types need no clearing, since only entries below the count are read.
    unsupported_count = 0;
    unsupported_printed = false;
}

} // namespace ngs2

using namespace ngs2;

s32 ngs2_render(Ngs2System* system, const Ngs2RenderBuffer* buffers, u32 count) {
    if (!handle_ok(system, kTagSystem)) {
        return static_cast<s32>(kErrSystem);
    }
    // The count is bounded by the array the game passed, and every buffer is written whole.
    if (buffers != nullptr && count != 0) {
        // The product is formed in 64 bits so that a huge count cannot wrap to a small size.
        if (!guest_readable(buffers, u64{count} * sizeof(Ngs2RenderBuffer))) {
            return static_cast<s32>(kErrArgument);
        }
        for (u32 i = 0; i < count; ++i) {
            const Ngs2RenderBuffer& b = buffers[i];
            if (b.address != 0 && b.size != 0 &&
                !guest_writable(reinterpret_cast<void*>(b.address), b.size)) {
                return static_cast<s32>(kErrArgument);
            }
        }
    }
    note_call("SystemRender", count, __builtin_return_address(0));
    // Held to the end of the call, summary included, so systems render one at a time. It is taken
    // before the system's mutex.
    std::lock_guard render{render_lock};
    {
        std::lock_guard lock{system->mutex};
        u32 grain = system->grain;
        if (buffers != nullptr && count >= 1 && buffers[0].channels != 0) {
            // The first buffer sets the grain: 8192 bytes of 2-channel float is 1024 frames. At
            // 16384 bytes the result, 2048, exceeds the voices' channel arrays, so the system's
            // own grain stays.
            const u64 g = buffers[0].size / (u64{buffers[0].channels} * 4);
            if (g >= 1 && g <= kMaxGrain) {
                grain = static_cast<u32>(g);
            }
        }
        ngs2_buffer_count = count;
        // Inputs must be zero before the first voice is processed, because routing only adds to
        // them.
        each_voice(*system, [grain](Ngs2Voice& v) {
            v.depth = 0;
            if (v.playing) {
                for (u32 c = 0; c < kChannels; ++c) {
                    std::fill_n(v.input[c], grain, 0.0f);
                }
            }
        });
        u32 last = 0;
        // Gives each destination a depth above its sources, following the longest path: sampler 0,
        // submixer 1, mastering 2, even if the sampler also feeds the mastering voice directly.
        // Sweeps repeat because a destination may be visited before its source.
        for (u32 pass = 0; pass < kDepthPasses; ++pass) {
            bool changed = false;
            each_voice(*system, [&](Ngs2Voice& v) {
                if (!v.playing) {
                    return;
                }
                for (u32 p = 0; p < kPorts; ++p) {
                    Ngs2Voice* d = v.port_destination[p];
                    if (live_destination(d) && d->depth <= v.depth) {
                        d->depth = v.depth + 1;
                        last = std::max(last, d->depth);
                        changed = true;
                    }
                }
            });
            if (!changed) {
                break;
            }
        }
        // Finishing one depth before the next lets a voice find its input complete when its turn
        // comes.
        for (u32 level = 0; level <= last; ++level) {
            each_voice(*system, [&](Ngs2Voice& v) {
                if (v.playing && !v.paused && v.depth == level) {
                    process(v, *system, grain);
                }
            });
        }
        if (buffers != nullptr) {
            // The whole buffer is cleared, including any part beyond the grain. Several mastering
            // voices can then add to one buffer, and it holds silence when none plays.
            for (u32 b = 0; b < count; ++b) {
                if (buffers[b].address != 0 && buffers[b].size != 0) {
                    std::memset(reinterpret_cast<void*>(buffers[b].address), 0, buffers[b].size);
                }
            }
        }
        for (Ngs2Rack* rack = system->racks; rack != nullptr; rack = rack->next) {
            if (rack->id != kRackMastering) {
                continue;
            }
            for (u32 i = 0; i < rack->voice_count; ++i) {
                const Ngs2Voice& v = rack->voices[i];
                const u32 b = v.buffer_index;
                // A paused voice was not processed, so its output still holds an older grain and
                // must not be mixed again.
                if (!v.playing || v.paused || buffers == nullptr || b >= count || buffers[b].address == 0 ||
                    buffers[b].channels == 0) {
                    continue;
                }
                const u64 stride = buffers[b].channels;
                // A later buffer can be smaller than the grain taken from the first, so its own
                // size limits the frames written.
                const u64 frames = std::min<u64>(grain, buffers[b].size / (stride * 4));
                const u32 channels = static_cast<u32>(std::min<u64>({stride, v.channels, kChannels}));
                auto* out = reinterpret_cast<float*>(buffers[b].address);
                for (u64 f = 0; f < frames; ++f) {
                    for (u32 c = 0; c < channels; ++c) {
                        // The buffer is interleaved, so the stride is its channel count even when
                        // the voice has fewer; the surplus channels keep what was there.
                        out[f * stride + c] += v.output[c][f];
                    }
                }
            }
        }
        // Captured after the mix, so the files hold what the game receives.
        if (captures_on()) {
            capture_buffers(buffers, count, grain);
        }
        graph_trace(*system, grain, count);
    }
    summary(*system);
    return 0;
}
