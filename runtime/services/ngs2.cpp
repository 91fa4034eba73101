/*
 * Holds the state of a sound graph: a system owns a linked list of racks, each rack an array of
 * voices, and the handles given to the game are the addresses of these records, checked by a tag
 * before use. Control enters through a chain of parameter blocks, which is checked as a whole and
 * then applied to one voice under its system's mutex. The blocks set format, queued waveform
 * blocks, routing and play state, and the state queries report from the same voice fields. A game
 * creates a system, then a rack, then fetches voice handles. Log budgets, call-site counts and
 * switches are process-wide.
 */
#include "runtime/services/ngs2.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "runtime/core/guest_pointer.h"
#include "runtime/core/low_heap.h"
#include "runtime/services/audio_log.h"

#include "common/switches.h"

namespace ngs2 {

// How often each kind of log or trace line has been asked for; allow() compares these with a
// limit. Systems have separate mutexes, so the counters are raised atomically.
LogCounts counts{};

namespace {

constexpr char kStartupLine[] =
    "Ngs2: sound graph (sampler PCM/ATRAC9, submixer user FX, mastering; no effects)";
// Once the table is full, calls from further sites go uncounted.
constexpr u32 kCallSites = 256;
constexpr u32 kUnknownIds = 64;
// Put under the event number to make a call-site tag, so that each event is counted apart: event 2
// becomes 0x60000002.
constexpr u32 kEventEnv = 0x60000000;

struct Switches {
    bool trace;
    bool play_restarts;
    bool event1_pauses;
    bool autoplay_blocks;
    bool no_loop_blocks;
};

// `switch_lock` guards the decision; the values never change once decided.
std::mutex switch_lock;
// Cleared by reset_for_test, after which the next call to switches() reads the flags again.
bool switches_read = false;
Switches switch_values{};

// Reads the flags on first use and hands out a reference that outlives the lock, which works
// because the values stay put after that first read.
const Switches& switches() {
    std::lock_guard lock{switch_lock};
    if (!switches_read) {
        using Common::Switches::Flag;
        // Filled by position, so the order here must follow the fields of Switches.
        switch_values = {Flag("VELMORA_NGS2_TRACE"), Flag("VELMORA_NGS2_PLAY_RESTARTS"),
                         Flag("VELMORA_NGS2_EVENT1_PAUSES"), Flag("VELMORA_NGS2_AUTOPLAY_BLOCKS"),
                         Flag("VELMORA_NGS2_NO_LOOP_BLOCKS")};
        switches_read = true;
    }
    return switch_values;
}

std::atomic<bool> first_system_seen{false};
std::atomic<bool> measuring{false};
std::atomic<u32> rack_serial{0};

// Ids of parameter blocks not applied, each logged once; guarded by `unknown_lock`.
std::mutex unknown_lock;
// Filled from the front; the first unknown_count entries are valid.
u32 unknown_ids[kUnknownIds];
u32 unknown_count = 0;

// One caller of one entry point, told apart by name, tag and return address. Rows fill from the
// front and a null api marks the first free one. The name pointer is kept as passed, so it must
// outlive the table, as a string literal does.
struct CallSite {
    const char* api;
    u32 tag;
    u64 return_address;
    u64 count;
    // The count at the last report, from which the next one takes its delta.
    u64 reported;
};
// `ngs2_callsite_lock` guards the call-site table.
std::mutex ngs2_callsite_lock;
CallSite call_sites[kCallSites];

// The result wraps after about 49.7 days, so two times should be compared by unsigned subtraction
// and not by order.
u32 monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000ull +
                            static_cast<u64>(ts.tv_nsec) / 1'000'000ull);
}
// A pointer so that tests can put their own clock behind now_ms().
u32 (*clock_ms)() = monotonic_ms;

template <typename T>
T load(const u8* p) {
    // Copied through memcpy because fields in the game's memory need not be aligned for T.
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Negative levels are kept, since they invert the signal: -1.5 passes unchanged, while 10 becomes
// 4.
float clamp_level(float value) {
    return std::clamp(value, -4.0f, 4.0f);
}

const char* event_name(u32 event) {
    switch (event) {
    case 0:
        return "reset";
    case 1:
        return "event1";
    case 2:
        return "stop";
    case 3:
        return "kill";
    case 4:
    case 5:
        return "resume";
    default:
        return "event";
    }
}

// The voice's first state, as rack creation sets it.
void init_voice(Ngs2Voice& v, Ngs2Rack* rack, u32 index, u32 buffer_index) {
    // The record comes zeroed from the heap, so fields not set here start at 0 or null: stopped,
    // nothing queued, no port connected.
    v.tag = kTagVoice;
    v.rack = rack;
    v.index = index;
    v.channels = rack->id == kRackSampler ? 2 : 8;
    for (u32 p = 0; p < kPorts; ++p) {
        v.port_volume[p] = 1.0f;
        // -1 means that no matrix is chosen for the port.
        v.port_matrix[p] = -1;
    }
    // For a mastering rack this is the number of mastering racks already in the system: 0 for the
    // first, 1 for the second. Block 0x30000005 can replace it later.
    v.buffer_index = rack->id == kRackMastering ? buffer_index : 0;
    v.pitch = 1.0f;
}

// Releases what a voice holds outside its record.
void release_voice(Ngs2Voice& v) {
    // The ATRAC9 state is reset while its assembly buffer still exists; the pointer is then nulled
    // so that a second release would not free it again.
    at9_reset(v);
    if (v.at9.assembly != nullptr) {
        velmoraport_low_free(v.at9.assembly);
        v.at9.assembly = nullptr;
    }
    wav_finish(v.capture);
}

// The tags go first: a handle the game still holds then fails its check, also once the low
// heap hands the storage out again for a record of another kind.
void free_rack(Ngs2Rack* rack) {
    // The caller holds the system's mutex and has taken the rack out of the list, or is discarding
    // the whole list.
    for (u32 i = 0; i < rack->voice_count; ++i) {
        release_voice(rack->voices[i]);
        rack->voices[i].tag = 0;
    }
    rack->tag = 0;
    // The voice array is a separate allocation reached through the rack, so it must go before the
    // rack.
    velmoraport_low_free(rack->voices);
    velmoraport_low_free(rack);
}

// The id is recorded under the lock, but the line is written after releasing it. When the table is
// full, new ids are dropped silently.
void log_unknown(const Ngs2Voice& v, u32 id, u32 size) {
    {
        std::lock_guard lock{unknown_lock};
        for (u32 i = 0; i < unknown_count; ++i) {
            if (unknown_ids[i] == id) {
                return;
            }
        }
        // Without room to remember the id, logging it would repeat the line at every use.
        if (unknown_count == kUnknownIds) {
            return;
        }
        unknown_ids[unknown_count++] = id;
    }
    runtime_audio_log("ngs2.param_unsupported rack=%#x/%u voice=%u id=%#x size=%u", v.rack->id,
                      v.rack->serial, v.index, id, size);
}

// Changes the play state for one event; the system's mutex must be held. Only event 0 rewinds. The
// others leave position and queue alone, so a resume carries on where the voice stood.
void apply_event(Ngs2Voice& v, u32 event) {
    const bool sampler = is_sampler(v);
    // Restricted to streams, queues of several blocks and single blocks of at least 24576 bytes.
    // allow() stands last so that other events do not use up the line budget.
    if (sampler && (v.streaming || v.queued > 1 || (v.queued == 1 && v.blocks[0].size >= 0x6000)) &&
        allow(counts.event_before, 1500)) {
        runtime_audio_log("ngs2.event id=%u rack=%#x/%u voice=%u before: playing=%d paused=%d fresh=%d "
                          "played_ms=%.0f queued=%u streaming=%d",
                          event, v.rack->id, v.rack->serial, v.index, v.playing, v.paused, v.fresh,
                          played_ms(v), v.queued, v.streaming);
    }
    if (event != 0 && v.major) {
        runtime_audio_log("ngs2.%s rack=%#x/%u voice=%u played_ms=%.0f", event_name(event), v.rack->id,
                          v.rack->serial, v.index, played_ms(v));
    }
    switch (event) {
    case 0:
        // A play sent to a sampler voice that is already sounding is ignored, as it would throw
        // the sound back to its start. It does take effect when the voice is paused, its queue is
        // empty, or new blocks have arrived since the last play (fresh).
        if (sampler && v.playing && !v.paused && !v.fresh && v.queued > 0 && !switches().play_restarts) {
            if (allow(counts.play_ignored, 400)) {
                runtime_audio_log(
                    "ngs2.play_ignored rack=%#x/%u voice=%u played_ms=%.0f queued=%u streaming=%d",
                    v.rack->id, v.rack->serial, v.index, played_ms(v), v.queued, v.streaming);
            }
            return;
        }
        v.fresh = 0;
        v.playing = 1;
        v.paused = 0;
        v.start_pending = 1;
        v.block_index = 0;
        v.repeat = 0;
        v.position = 0.0;
        v.played = 0.0;
        v.consumed = 0;
        at9_reset(v);
        // Play takes the delay from the first block's skip, whereas set_blocks leaves it at 0 for
        // a new list.
        v.at9.delay = v.queued > 0 ? v.blocks[0].skip : 0;
        restart_limit(v);
        return;
    case 1:
        // By default this stops a sampler voice, which then reports itself as not playing. Other
        // racks, or a sampler under the switch, stay playing with the pause mark set.
        if (sampler && !switches().event1_pauses) {
            v.playing = 0;
            v.paused = 0;
        } else {
            v.paused = 1;
        }
        return;
    case 2:
    case 3:
        v.playing = 0;
        v.paused = 0;
        wav_finish(v.capture);
        return;
    case 4:
    case 5:
        v.playing = 1;
        v.paused = 0;
        return;
    default:
        return;
    }
}

// Queues waveform blocks. Bits 0 and 1 of flags describe a stream: 0 is a one-shot sound, 1 starts
// a stream with more to come, 3 continues it with more to come, and 2 continues it and ends it.
void set_blocks(Ngs2Voice& v, u64 data, u32 flags, u32 count, const Ngs2Block* blocks) {
    // Blocks are added behind the queue only for a stream that is running and unpaused. In other
    // cases the call replaces the queue and rewinds the voice.
    const bool append = (flags & 3) != 0 && v.streaming && v.playing && !v.paused && blocks != nullptr;
    // The queue holds at most kMaxBlocks, so the subtraction cannot wrap. With three places left
    // and five blocks given, three are kept and the loss of two is logged.
    const u32 room = append ? kMaxBlocks - v.queued : kMaxBlocks;
    const u32 kept = blocks == nullptr ? 0 : std::min(count, room);
    if (kept < count) {
        runtime_audio_log("ngs2.blocks_truncated rack=%#x/%u voice=%u count=%u kept=%u append=%d", v.rack->id,
                          v.rack->serial, v.index, count, kept, append ? 1 : 0);
    }
    // These three are saved now because the steps below overwrite queued and final_set, and the
    // restart decision needs the values from before the append.
    const u32 queued_before = v.queued;
    const bool was_final = v.final_set != 0;
    const bool was_waiting = v.waiting != 0;
    if (!append) {
        v.data = data;
        v.queued = 0;
        v.final_set = 0;
        v.streaming = (flags & 3) != 0;
        v.block_index = 0;
        v.repeat = 0;
        v.position = 0.0;
        v.played = 0.0;
        v.consumed = 0;
        if (switches().autoplay_blocks) {
            v.playing = 1;
            v.paused = 0;
        }
        // The first block's sample count stands for the stream total only with streamed ATRAC9; in
        // other cases the total is 0.
        v.stream_total = (flags & 3) != 0 && kept > 0 && v.wave_type == kWaveAtrac9 ? blocks[0].samples : 0;
        v.start_pending = 1;
        // Lets the next play event restart the voice even if it is still marked as playing.
        v.fresh = 1;
        at9_reset(v);
        v.at9.delay = 0;
    }
    for (u32 i = 0; i < kept; ++i) {
        const u32 slot = v.queued++;
        // The descriptors are copied, so the game may reuse its array after the call. The sound
        // data is not: only its address is kept, and it must stay in place while queued.
        std::memcpy(&v.blocks[slot], &blocks[i], sizeof(Ngs2Block));
        v.block_data[slot] = data;
        // With bit 1 clear, each block of this call is marked as beginning a stream.
        v.new_stream[slot] = (flags & 2) == 0;
    }
    if (kept > 0) {
        if (append) {
            v.at9.waits = 0;
        }
        // Bit 0 clear means that no further blocks are expected for the stream. An empty append
        // leaves the earlier answer standing.
        if (v.streaming) {
            v.final_set = (flags & 1) == 0;
        }
    }
    // A replaced queue gets a fresh sample limit. An append needs the decoder restarted only if
    // the queue had run dry and a new ATRAC9 stream now begins in slot 0, unless the voice was
    // still waiting for the rest of an unfinished stream.
    if (!append) {
        restart_limit(v);
    } else if (queued_before == 0 && kept > 0 && v.wave_type == kWaveAtrac9 && v.new_stream[0] &&
               (was_final || !was_waiting)) {
        ngs2_at9_restart(&v);
        if (allow(counts.stream_begin_late, 40)) {
            runtime_audio_log(
                "ngs2.stream_begin_late rack=%#x/%u voice=%u samples=%u skip=%u was_final=%d wait=%d",
                v.rack->id, v.rack->serial, v.index, v.blocks[0].samples, v.blocks[0].skip, was_final ? 1 : 0,
                was_waiting ? 1 : 0);
        }
    }
    // Short one-shot sounds, below 24576 bytes of ATRAC9 or 131072 bytes of PCM, are left out so
    // that they do not exhaust the 500 lines.
    const bool quiet =
        is_sampler(v) && !v.streaming &&
        ((v.wave_type == kWaveAtrac9 && queued_bytes(v) < 0x6000) ||
         (pcm_bytes(v.wave_type) != 0 && queued_bytes(v) < 0x20000));
    if (!quiet && allow(counts.blocks, 500)) {
        char described[4 * 96] = "";
        std::size_t used = 0;
        for (u32 i = 0; i < std::min(kept, 4u); ++i) {
            // The blocks of this call are the last ones in the queue: with 5 queued and 2 kept, i
            // = 0 reads slot 3.
            const Ngs2Block& b = v.blocks[v.queued - kept + i];
            const int n =
                std::snprintf(described + used, sizeof(described) - used,
                              " b%u{off=%u size=%u rep=%u skip=%u samples=%u user=%#llx}", i, b.offset,
                              b.size, b.repeat, b.skip, b.samples, static_cast<unsigned long long>(b.user));
            if (n > 0) {
                // snprintf returns the length it wanted, not what fitted. The cap keeps used
                // inside the buffer, so the remaining size passed to the next round is at least 1.
                used = std::min(sizeof(described) - 1, used + static_cast<std::size_t>(n));
            }
        }
        runtime_audio_log("ngs2.blocks rack=%#x/%u voice=%u append=%d playing=%d played_ms=%.0f queued=%u "
                          "data=%p flags=%#x count=%u%s",
                          v.rack->id, v.rack->serial, v.index, append ? 1 : 0, v.playing, played_ms(v),
                          v.queued, reinterpret_cast<void*>(data), flags, count, described);
    }
}

// Sets the voice's wave format from a block of at least 20 bytes. The configuration word exists
// only from 24 bytes on; a shorter block keeps the earlier one.
void set_sampler(Ngs2Voice& v, const u8* block, u32 size) {
    v.wave_type = load<u32>(block + 8);
    v.wave_channels = load<u32>(block + 12);
    v.wave_rate = load<u32>(block + 16);
    if (size >= 24) {
        v.wave_config = load<u32>(block + 20);
    }
    if (v.wave_channels < 1 || v.wave_channels > kChannels) {
        v.wave_channels = 1;
    }
    v.channels = v.wave_channels;
    // Blocks queued under the previous format are discarded, so in a chain the format block has to
    // come before the one that queues waveform blocks.
    v.queued = 0;
    at9_reset(v);
    restart_limit(v);
}

// Applies one parameter block; `size` is at least 8.
void apply_block(Ngs2Voice& v, const u8* block, u32 size, u32 id) {
    // Fields start at byte 8, after the header. Each case first checks that the block is long
    // enough for what it reads; one that is too short or out of range is ignored, and the game
    // still gets success.
    switch (id) {
    case 1: {
        if (size < 24) {
            return;
        }
        const u32 matrix = load<u32>(block + 8);
        const u32 count = load<u32>(block + 12);
        const auto* levels = reinterpret_cast<const u8*>(load<u64>(block + 16));
        // All three are checked before the voice changes. A null table is accepted with a count of
        // 0, which empties the matrix.
        if (matrix >= kMatrices || count > kMatrixLevels || (levels == nullptr && count > 0)) {
            return;
        }
        v.level_count[matrix] = count;
        for (u32 i = 0; i < count; ++i) {
            v.level[matrix][i] = clamp_level(load<float>(levels + i * 4));
        }
        return;
    }
    case 2:
    case 3: {
        if (size < 16 || load<u32>(block + 8) >= kPorts) {
            return;
        }
        const u32 port = load<u32>(block + 8);
        if (id == 2) {
            v.port_volume[port] = clamp_level(load<float>(block + 12));
        } else {
            const s32 matrix = load<s32>(block + 12);
            // An index out of range counts as no matrix.
            v.port_matrix[port] = matrix >= 0 && matrix < static_cast<s32>(kMatrices) ? matrix : -1;
        }
        return;
    }
    case 5: {
        if (size < 24 || load<u32>(block + 8) >= kPorts) {
            return;
        }
        const u32 port = load<u32>(block + 8);
        v.port_input[port] = load<u32>(block + 12);
        auto* destination = reinterpret_cast<Ngs2Voice*>(load<u64>(block + 16));
        // A handle that fails the check disconnects the port instead of keeping its former
        // destination.
        v.port_destination[port] = handle_ok(destination, kTagVoice) ? destination : nullptr;
        return;
    }
    case 6:
        if (size >= 12) {
            apply_event(v, load<u32>(block + 8));
        }
        return;
    case 0x10000000:
        if (size >= 20) {
            set_sampler(v, block, size);
        }
        return;
    case 0x10000001:
        if (size >= 32) {
            set_blocks(v, load<u64>(block + 8), load<u32>(block + 16), load<u32>(block + 20),
                       reinterpret_cast<const Ngs2Block*>(load<u64>(block + 24)));
        }
        return;
    case 0x10000005:
        if (size >= 12) {
            const float pitch = load<float>(block + 8);
            // A pitch outside the range, or NaN, for which both comparisons fail, leaves the
            // previous one in force.
            if (pitch > 0.0f && pitch < 16.0f) {
                v.pitch = pitch;
            }
        }
        return;
    case 0x10000008:
    case 0x20000004:
        if (size >= 40) {
            v.callback = load<u64>(block + 8);
            v.user[0] = load<u64>(block + 16);
            v.user[1] = load<u64>(block + 24);
            v.user[2] = load<u64>(block + 32);
        }
        return;
    case 0x20000000:
    case 0x20010000:
    case 0x30000000:
        if (size >= 12) {
            const u32 channels = load<u32>(block + 8);
            if (channels >= 1 && channels <= kChannels) {
                v.channels = channels;
            }
        }
        return;
    case 0x20010001: {
        if (size < 24) {
            return;
        }
        // The two counts are added in 64 bits; in 32 bits a huge pair could wrap to a small sum
        // and pass the limit below.
        const u64 entries = u64{load<u32>(block + 8)} + load<u32>(block + 12);
        const auto* table = reinterpret_cast<const u8*>(load<u64>(block + 16));
        if (entries < 1 || entries > kMatrixLevels || table == nullptr) {
            return;
        }
        // Each 12-byte entry holds an input channel, an output channel and a level. Input 1 to
        // output 2 lands at 1 + 2 * kChannels of matrix 0.
        for (u64 i = 0; i < entries; ++i) {
            const u8* e = table + i * 12;
            const u32 in = load<u32>(e);
            const u32 out = load<u32>(e + 4);
            if (in < kChannels && out < kChannels) {
                v.level[0][in + out * kChannels] = clamp_level(load<float>(e + 8));
                // The entries may lie anywhere in the matrix, so the full size is marked valid;
                // cells not named keep their earlier levels.
                v.level_count[0] = kMatrixLevels;
            }
        }
        return;
    }
    case 0x30000005:
        if (size >= 12) {
            v.buffer_index = load<u32>(block + 8);
        }
        return;
    default:
        log_unknown(v, id, size);
        return;
    }
}

// The bytes cleared in the game's optional result record when a system or rack is destroyed.
constexpr u64 kInfoSize = 64;
// Reaches to the end of the last field read, the sample rate at bytes 36 to 39.
constexpr u64 kSystemOptionSize = 40;
// Ends with the voice count at bytes 32 to 35.
constexpr u64 kRackOptionSize = 36;
// A 16-bit size, a signed 16-bit distance to the next block, and a 32-bit id.
constexpr u64 kBlockHeader = 8;

void zero_info(void* out) {
    if (out != nullptr) {
        std::memset(out, 0, kInfoSize);
    }
}

bool info_ok(void* out) {
    return out == nullptr || guest_writable(out, kInfoSize);
}

// Every block of a parameter chain can be read, to its own size.
bool chain_readable(const u8* block) {
    // The distance counts from the start of the current block, and zero or less ends the chain.
    // Each step therefore moves forward and the walk cannot circle. ngs2_voice_control must follow
    // the chain by the same rule.
    for (;;) {
        if (!guest_readable(block, kBlockHeader)) {
            return false;
        }
        const u16 size = load<u16>(block);
        const s16 next = load<s16>(block + 2);
        if (size > kBlockHeader && !guest_readable(block, size)) {
            return false;
        }
        if (next <= 0) {
            return true;
        }
        block += next;
    }
}

} // namespace

// Range and alignment are tested before the read, so a null or stray pointer is refused without
// being followed. The tag is read at offset 0, so it must remain the first member of each record
// used as a handle.
bool handle_ok(const void* handle, u32 tag) {
    const auto address = reinterpret_cast<u64>(handle);
    if (address < low_heap::kBase || address > low_heap::kEnd - sizeof(u32) || (address & 3) != 0) {
        return false;
    }
    return *static_cast<const u32*>(handle) == tag;
}

bool is_sampler(const Ngs2Voice& v) {
    return v.rack->id == kRackSampler;
}

// 0 means that the type is not PCM, and callers also use it as that test.
u32 pcm_bytes(u32 type) {
    switch (type) {
    case kWavePcm8:
        return 1;
    case kWavePcm16:
        return 2;
    case kWaveFloat:
        return 4;
    default:
        return 0;
    }
}

u32 queued_bytes(const Ngs2Voice& v) {
    u32 total = 0;
    for (u32 i = 0; i < v.queued; ++i) {
        total += v.blocks[i].size;
    }
    return total;
}

// Removes the block at the front; the queue must not be empty, or the count would wrap. The three
// arrays run in parallel and must move together.
void drop_first(Ngs2Voice& v) {
    for (u32 i = 1; i < v.queued; ++i) {
        v.blocks[i - 1] = v.blocks[i];
        v.block_data[i - 1] = v.block_data[i];
        v.new_stream[i - 1] = v.new_stream[i];
    }
    --v.queued;
    v.block_index = 0;
    v.repeat = 0;
}

// Starts the sample count of an ATRAC9 stream from its first block. A block with 0 samples sets no
// limit, as do PCM and one-shot sounds. Call it after the queue or the format has changed.
void restart_limit(Ngs2Voice& v) {
    v.waiting = 0;
    v.limit_active = 0;
    v.stream_left = 0;
    if (v.streaming && v.wave_type == kWaveAtrac9 && v.queued > 0) {
        v.stream_left = v.blocks[0].samples;
        v.limit_active = v.stream_left != 0;
    }
}

bool trace_on() {
    return switches().trace;
}

bool no_loop_blocks() {
    return switches().no_loop_blocks;
}

bool measurements_on() {
    return measuring.load(std::memory_order_relaxed);
}

// True for the first limit calls on a counter. Refused calls are counted too, so the counter shows
// how often the line was wanted.
bool allow(u32& counter, u32 limit) {
    return __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED) < limit;
}

const char* type_name(u32 type) {
    switch (type) {
    case 0:
        return "none";
    case kWavePcm16:
        return "pcm16";
    case kWaveFloat:
        return "float";
    case kWaveAtrac9:
        return "atrac9";
    default:
        return "other";
    }
}

double played_ms(const Ngs2Voice& v) {
    // A voice without a rate counts as 48 kHz: 24000 samples then give 500 ms.
    return v.played * 1000.0 / (v.wave_rate != 0 ? v.wave_rate : 48000.0);
}

u32 now_ms() {
    return clock_ms();
}

// Does nothing while the audio log is off. Otherwise it raises the count of the matching row or
// claims the first free one, with a log line for the new site.
void note_call(const char* api, u32 tag, const void* return_address) {
    if (!runtime_audio_log_enabled()) {
        return;
    }
    const auto ra = reinterpret_cast<u64>(return_address);
    std::lock_guard lock{ngs2_callsite_lock};
    for (CallSite& site : call_sites) {
        if (site.api == nullptr) {
            site = {api, tag, ra, 1, 0};
            runtime_audio_log("ngs2.callsite_new api=%s tag=%#x ra=%#llx", api, tag,
                              static_cast<unsigned long long>(ra));
            return;
        }
        // Names are compared by content because equal literals need not share an address.
        if (site.tag == tag && site.return_address == ra && std::strcmp(site.api, api) == 0) {
            ++site.count;
            return;
        }
    }
}

// Logs just the sites called since the last report: a count of 10 with 4 reported gives a delta of
// 6.
void report_calls() {
    std::lock_guard lock{ngs2_callsite_lock};
    for (CallSite& site : call_sites) {
        if (site.api == nullptr) {
            break;
        }
        if (site.count != site.reported) {
            runtime_audio_log("ngs2.callsite api=%s tag=%#x ra=%#llx count=%llu delta=%llu", site.api,
                              site.tag, static_cast<unsigned long long>(site.return_address),
                              static_cast<unsigned long long>(site.count),
                              static_cast<unsigned long long>(site.count - site.reported));
            site.reported = site.count;
        }
    }
}

void set_clock_for_test(u32 (*now)()) {
    clock_ms = now != nullptr ? now : monotonic_ms;
}

void reset_for_test() {
    {
        std::lock_guard lock{switch_lock};
        switches_read = false;
    }
    first_system_seen = false;
    measuring = false;
    rack_serial = 0;
    {
        std::lock_guard lock{unknown_lock};
        unknown_count = 0;
    }
    {
        std::lock_guard lock{ngs2_callsite_lock};
        // Clearing the rows also nulls api, which is what marks them as free.
        std::fill(std::begin(call_sites), std::end(call_sites), CallSite{});
    }
    counts = {};
    reset_render_for_test();
    reset_captures_for_test();
}

} // namespace ngs2

using namespace ngs2;

// Arguments are checked before anything is allocated, and the handle is written last, once the
// record is complete.
s32 ngs2_system_create(const void* options, const void* /*allocator*/, Ngs2System** out) {
    if (!guest_writes(out) || (options != nullptr && !guest_readable(options, kSystemOptionSize))) {
        return kErrArgument;
    }
    // The record must lie in the low heap, because handle_ok refuses addresses outside it.
    void* memory = velmoraport_low_calloc(1, sizeof(Ngs2System));
    if (memory == nullptr) {
        return kErrSystem;
    }
    // Constructed in place because the record holds a mutex, which zeroed bytes alone do not make.
    auto* system = new (memory) Ngs2System{};
    system->tag = kTagSystem;
    system->grain = 256;
    system->sample_rate = 48000;
    if (options != nullptr) {
        const auto* record = static_cast<const u8*>(options);
        const u32 grain = load<u32>(record + 32);
        const u32 rate = load<u32>(record + 36);
        // A grain of 0 or above the maximum keeps the default of 256.
        if (grain >= 1 && grain <= kMaxGrain) {
            system->grain = grain;
        }
        if (rate != 0) {
            system->sample_rate = rate;
        }
    }
    // exchange lets exactly one of several concurrent first calls print the line.
    if (!first_system_seen.exchange(true)) {
        std::printf("Runtime: %s\n", kStartupLine);
    }
    if (switches().trace || runtime_audio_log_enabled()) {
        measuring = true;
    }
    runtime_audio_log("ngs2.system grain=%u rate=%u", system->grain, system->sample_rate);
    *out = system;
    return 0;
}

s32 ngs2_system_destroy(Ngs2System* system, void* out) {
    if (!handle_ok(system, kTagSystem)) {
        return kErrSystem;
    }
    if (!info_ok(out)) {
        return kErrArgument;
    }
    zero_info(out);
    std::lock_guard lock{system->mutex};
    for (Ngs2Rack* rack = system->racks; rack != nullptr;) {
        // Read before free_rack gives the storage back.
        Ngs2Rack* next = rack->next;
        free_rack(rack);
        rack = next;
    }
    system->racks = nullptr;
    // The cleared tag makes later calls with this handle fail. The record itself is not freed
    // here: the lock guard still has to unlock the mutex inside it on return.
    system->tag = 0;
    return 0;
}

s32 ngs2_rack_create(Ngs2System* system, u32 rack_id, const void* options, const void* /*allocator*/,
                     Ngs2Rack** out) {
    if (!handle_ok(system, kTagSystem)) {
        return kErrSystem;
    }
    if (!guest_writes(out) || (options != nullptr && !guest_readable(options, kRackOptionSize))) {
        return kErrArgument;
    }
    u32 voices = 1;
    if (options != nullptr) {
        // A request for 0 voices gives 1; without options the rack also has one.
        voices = std::clamp(load<u32>(static_cast<const u8*>(options) + 32), 1u, kMaxVoices);
    }
    auto* rack = static_cast<Ngs2Rack*>(velmoraport_low_calloc(1, sizeof(Ngs2Rack)));
    auto* array = static_cast<Ngs2Voice*>(velmoraport_low_calloc(voices, sizeof(Ngs2Voice)));
    if (rack == nullptr || array == nullptr) {
        // One allocation may have succeeded alone, so both pointers are handed back.
        velmoraport_low_free(rack);
        velmoraport_low_free(array);
        return kErrRack;
    }
    std::lock_guard lock{system->mutex};
    rack->tag = kTagRack;
    rack->id = rack_id;
    rack->voice_count = voices;
    rack->system = system;
    rack->voices = array;
    u32 mastering_before = 0;
    Ngs2Rack** tail = &system->racks;
    // Ends at the empty last link, where the rack is attached, so the list keeps creation order.
    // The walk also counts the mastering racks ahead of this one.
    for (; *tail != nullptr; tail = &(*tail)->next) {
        mastering_before += (*tail)->id == kRackMastering ? 1 : 0;
    }
    for (u32 i = 0; i < voices; ++i) {
        init_voice(array[i], rack, i, mastering_before);
    }
    // Starts at 1 and runs across all systems, so log lines can tell apart racks that share an id.
    rack->serial = ++rack_serial;
    *tail = rack;
    if (trace_on()) {
        std::printf("Ngs2 trace: rack %#x created, %u voices, handle %p\n", rack_id, voices,
                    static_cast<void*>(rack));
    }
    runtime_audio_log("ngs2.rack id=%#x serial=%u voices=%u", rack_id, rack->serial, voices);
    *out = rack;
    return 0;
}

s32 ngs2_rack_destroy(Ngs2Rack* rack, void* out) {
    if (!handle_ok(rack, kTagRack)) {
        return kErrRack;
    }
    if (!info_ok(out)) {
        return kErrArgument;
    }
    zero_info(out);
    // Fetched first, since the rack is gone by the end while the mutex in the system is still
    // held.
    Ngs2System* system = rack->system;
    std::lock_guard lock{system->mutex};
    // Walking the links rather than the racks lets the first rack be removed like any other.
    for (Ngs2Rack** link = &system->racks; *link != nullptr; link = &(*link)->next) {
        if (*link == rack) {
            *link = rack->next;
            break;
        }
    }
    const Ngs2Voice* first = rack->voices;
    const Ngs2Voice* end = rack->voices + rack->voice_count;
    // Voices of the remaining racks may still send into this one. Their ports are disconnected
    // before the storage is freed, or they would point at released memory.
    for (Ngs2Rack* other = system->racks; other != nullptr; other = other->next) {
        for (u32 i = 0; i < other->voice_count; ++i) {
            Ngs2Voice& v = other->voices[i];
            for (u32 p = 0; p < kPorts; ++p) {
                if (v.port_destination[p] >= first && v.port_destination[p] < end) {
                    v.port_destination[p] = nullptr;
                }
            }
        }
    }
    free_rack(rack);
    return 0;
}

s32 ngs2_rack_voice(Ngs2Rack* rack, u32 index, Ngs2Voice** out) {
    if (!handle_ok(rack, kTagRack)) {
        return kErrRack;
    }
    if (!guest_writes(out)) {
        return kErrArgument;
    }
    if (index >= rack->voice_count) {
        return kErrVoice;
    }
    // The return address is taken here, in the exported function, so that it names the game's call
    // and not one inside the runtime.
    note_call("RackGetVoiceHandle", rack->serial, __builtin_return_address(0));
    *out = &rack->voices[index];
    return 0;
}

// Applies the blocks in chain order under the system's mutex, so later blocks see the effect of
// earlier ones. A null chain succeeds and changes nothing.
s32 ngs2_voice_control(Ngs2Voice* voice, const void* chain) {
    if (!handle_ok(voice, kTagVoice)) {
        return kErrVoice;
    }
    if (chain == nullptr) {
        return 0;
    }
    // The whole chain is checked first, so an unreadable block near its end leaves the voice as it
    // was.
    if (!chain_readable(static_cast<const u8*>(chain))) {
        return kErrArgument;
    }
    void* const ra = __builtin_return_address(0);
    Ngs2Voice& v = *voice;
    std::lock_guard lock{v.rack->system->mutex};
    for (const auto* block = static_cast<const u8*>(chain);;) {
        const u16 size = load<u16>(block);
        const s16 next = load<s16>(block + 2);
        const u32 id = load<u32>(block + 4);
        // A block shorter than its header is skipped, but the chain is still followed past it.
        if (size >= 8) {
            if (trace_on() && id != 2 && allow(counts.trace_params, 3000)) {
                std::printf("Ngs2 trace: rack %#x/%u voice %u param id=%#x size=%u first=%#x\n", v.rack->id,
                            v.rack->serial, v.index, id, size, size >= 12 ? load<u32>(block + 8) : 0u);
            }
            note_call("VoiceControl", id == 6 && size >= 12 ? kEventEnv | load<u32>(block + 8) : id, ra);
            apply_block(v, block, size, id);
        }
        if (next <= 0) {
            break;
        }
        block += next;
    }
    return 0;
}

s32 ngs2_voice_state(Ngs2Voice* voice, void* out, u64 size) {
    if (!handle_ok(voice, kTagVoice)) {
        return kErrVoice;
    }
    Ngs2Voice& v = *voice;
    const u32 call = ++v.state_queries;
    note_call("GetState", v.playing, __builtin_return_address(0));
    if (trace_on() && allow(counts.trace_states, 20)) {
        std::printf("Ngs2 trace: GetState rack %#x/%u voice %u size=%llu playing=%d\n", v.rack->id,
                    v.rack->serial, v.index, static_cast<unsigned long long>(size), v.playing);
    }
    // Streams are logged for their first three queries and then at every 60th, within a limit of
    // 600 lines.
    if (v.streaming && (call <= 3 || call % 60 == 0) && allow(counts.state_lines, 600)) {
        runtime_audio_log("ngs2.state voice=%u call=%u playing=%d consumed=%.0f bytes=%llu block=%u/%u",
                          v.index, call, v.playing, v.played, static_cast<unsigned long long>(v.consumed),
                          v.block_index, v.queued);
    }
    // A state of more than 256 bytes is written only to its 48th.
    if (size < 4 || !guest_writable(out, size <= 256 ? size : 48)) {
        return kErrArgument;
    }
    auto* bytes = static_cast<u8*>(out);
    if (size <= 256) {
        std::memset(bytes, 0, size);
    }
    // A stopped voice reports 0 even if it is marked paused; paused differs from playing by the
    // bit 0x200.
    const u32 flags = !v.playing ? 0 : v.paused ? 0x20000301 : 0x20000101;
    std::memcpy(bytes, &flags, 4);
    // Small states, and voices of racks other than samplers, get the flags alone.
    if (size < 48 || !is_sampler(v)) {
        return 0;
    }
    const float one = 1.0f;
    // Fractional samples are cut off: 1024.7 is reported as 1024.
    const u64 played = static_cast<u64>(v.played);
    std::memcpy(bytes + 4, &one, 4);
    std::memcpy(bytes + 16, &played, 8);
    std::memcpy(bytes + 24, &v.consumed, 8);
    if (v.queued == 0) {
        return 0;
    }
    // The index can stand past the end of the queue; the first block is reported then.
    const u32 b = v.block_index < v.queued ? v.block_index : 0;
    std::memcpy(bytes + 32, &v.blocks[b].user, 8);
    u64 next = 0;
    if (v.block_data[b] != 0) {
        u64 within;
        if (v.wave_type == kWaveAtrac9) {
            within = v.at9.block_bytes;
        } else {
            const u32 bytes = pcm_bytes(v.wave_type);
            // The address counts from the block's start in whole sample frames: 16-bit stereo with
            // skip 100 and position 50.5 gives 150 * 2 * 2 = 600 bytes. A type without a PCM size
            // is counted as 2 bytes per sample.
            within = (v.blocks[b].skip + static_cast<u64>(v.position)) * v.wave_channels *
                     (bytes != 0 ? bytes : 2);
        }
        next = v.block_data[b] + v.blocks[b].offset + within;
    }
    std::memcpy(bytes + 40, &next, 8);
    return 0;
}

s32 ngs2_voice_flags(Ngs2Voice* voice, u32* out) {
    if (!handle_ok(voice, kTagVoice)) {
        return kErrVoice;
    }
    if (!guest_writes(out)) {
        return kErrArgument;
    }
    // A paused voice still gives 1, since pausing leaves playing set.
    const u32 flags = voice->playing ? 1 : 0;
    *out = flags;
    ++voice->flag_queries;
    note_call("GetStateFlags", flags, __builtin_return_address(0));
    return 0;
}

namespace ngs2 {

// Pairs the import names with the functions that serve them. The table is static, so the rows
// returned can refer to it after the call.
ExportRows rows() {
    static const ExportEntry table[] = {
        {"sceNgs2SystemCreateWithAllocator", export_fn(ngs2_system_create)},
        {"sceNgs2SystemDestroy", export_fn(ngs2_system_destroy)},
        {"sceNgs2RackCreateWithAllocator", export_fn(ngs2_rack_create)},
        {"sceNgs2RackDestroy", export_fn(ngs2_rack_destroy)},
        {"sceNgs2RackGetVoiceHandle", export_fn(ngs2_rack_voice)},
        {"sceNgs2VoiceControl", export_fn(ngs2_voice_control)},
        {"sceNgs2VoiceGetState", export_fn(ngs2_voice_state)},
        {"sceNgs2VoiceGetStateFlags", export_fn(ngs2_voice_flags)},
        {"sceNgs2SystemRender", export_fn(ngs2_render)},
        {"sceNgs2ParseWaveformData", export_fn(ngs2_parse_data)},
        {"sceNgs2ParseWaveformFile", export_fn(ngs2_parse_file)},
        {"sceNgs2CalcWaveformBlock", export_fn(ngs2_calc_block)},
    };
    return export_rows(table);
}

} // namespace ngs2
