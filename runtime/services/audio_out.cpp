/*
 * Plays guest PCM buffers through SDL's audio queue, or into a silent timer when host audio is
 * switched off or fails to start. Init must come before Open, which picks a free port, fills its
 * record and returns a handle holding the port number. An output call checks the handle, converts
 * the buffer into the port's work area, sleeps as needed to hold the 48 kHz pace and then queues
 * the result, so the calling thread keeps the time. The queue's fill level in turn shifts the
 * port's deadline. Close frees the port, then waits for its queued sound.
 */
#include "runtime/services/audio_out.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <SDL.h>

#include "runtime/core/exports.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/services/audio_log.h"

#include "common/switches.h"

namespace audio_out {
namespace {

constexpr u32 kRate = 48000;
constexpr u64 kPlayOutPollNs = 1'000'000;
constexpr u64 kPlayOutMarginNs = 20'000'000;
// Sized for the largest case, kMaxFrames frames of eight 4-byte floats, so Convert's output fits
// whatever format the port has.
constexpr u32 kWorkBytes = kMaxFrames * 8 * 4;
constexpr u32 kSilenceBytes = 65536;
constexpr u64 kStatsWindowNs = 5'000'000'000ull;
constexpr u64 kLogWindowMs = 5000;
constexpr u32 kFailureLogLimit = 20;
constexpr u32 kVolumeLogLimit = 400;

// Zero bytes are silence in signed 16-bit and in float samples alike, so queue primes either kind
// of device from this one array. Its size also caps how much is primed.
const u8 silence[kSilenceBytes] = {};

enum class Backend { Undecided, Host, Timer };

struct PortRange {
    s32 type;
    int first;
    int last;
};
// Type, first port and last port. The ranges do not overlap, so a port number belongs to one type.
// Type 1 has port 8 alone: a second open of it fails with kNoPort until the first is closed.
constexpr PortRange kRanges[] = {
    {0, 0, 7}, {1, 8, 8}, {2, 9, 12}, {3, 13, 16}, {4, 17, 20}, {126, 21, 22}, {127, 23, 24},
};

struct Format {
    int channels;
    bool is_float;
    bool console_layout;
};
// Indexed by the low byte of Open's param, which Open limits to 0 to 7. Entries 2 and 6 are both
// eight-channel 16-bit and differ in console_layout alone, which makes Convert swap the last two
// channel pairs; 5 and 7 are their float counterparts.
constexpr Format kFormats[8] = {
    {1, false, false}, {2, false, false}, {8, false, true},  {1, true, false},
    {2, true, false},  {8, true, true},   {8, false, false}, {8, true, false},
};

// A value-initialised Port is a closed one: release assigns Port{} to free it. That assignment
// frees the work area but closes neither the device nor the dump file, so both have to be closed
// or handed over first.
struct Port {
    bool in_use;
    s32 type;
    int channels;
    bool is_float;
    u32 frames;
    int device_frames;
    int bytes_per_sample;
    bool console_layout;
    bool downmix;
    // Gain of each input channel, counted before any reordering: 0 to 32768, where 32768 leaves
    // the level as it is.
    u32 volume[8];
    SDL_AudioDeviceID device; // 0: timer sink
    // Monotonic nanoseconds. It is 0 in a fresh record, which makes pace start the schedule
    // instead of sleeping.
    u64 deadline;
    // Nanoseconds added to the deadline with each queued buffer; queue chooses it anew every 32
    // calls.
    s64 correction;
    s32 window_min_queued;
    s32 window_calls;
    u64 last_output_us;
    std::FILE* dump;
    std::unique_ptr<u8[]> work;

    // The audio event log's view of the port.
    u64 log_window_start;
    u64 log_buffers;
    u64 log_silent;
    u64 log_loud;
    float log_peak;
    u64 total_buffers;
    u64 total_loud;
    bool first_sound;
    audio_log::LevelMeters meters;

    // VELMORA_AUDIO_STATS.
    bool stats;
    u64 stats_window_start;
    u64 stats_previous_call;
    u64 stats_max_gap;
    u32 stats_starved;
    u32 stats_calls;
    s32 stats_min_queued;
};

// The table mutex guards initialisation, the taking and freeing of ports, handle validation,
// the back-end decision and the opening and closing of host devices. Each port's mutex guards
// its record during output, volume, state and close; close takes it under the table mutex. The
// port mutexes live as long as the table, so a call racing a close never locks a freed mutex: it
// finds the port closed instead.
std::mutex table_mutex;
bool initialised = false;
Backend backend = Backend::Undecided;
std::array<Port, kPortCount> ports{};
std::array<std::mutex, kPortCount> port_mutexes;

// Atomic because threads change these while holding different port mutexes, or none. The two log
// counters are shared by the ports, so their limits hold for the whole run and not per port.
std::atomic<std::size_t> ports_opened{0};
std::atomic<std::size_t> buffers_output{0};
std::atomic<u32> failures_logged{0};
std::atomic<u32> volumes_logged{0};

// The monotonic time of this thread's last pacing wake-up (0: none) and the port it was for.
thread_local u64 last_wake_ns = 0;
thread_local int last_wake_port = -1;

u64 now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1'000'000'000ull + static_cast<u64>(ts.tv_nsec);
}

// The deadline is absolute, so a sleep cut short by a signal is simply started again with the same
// time and does not grow longer. A deadline already past returns at once.
void sleep_until(u64 deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000ull);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

const char* type_name(s32 type) {
    switch (type) {
    case 0:
        return "main";
    case 1:
        return "bgm";
    case 2:
        return "voice";
    case 3:
        return "personal";
    case 4:
        return "padspk";
    case 126:
        return "audio3d";
    case 127:
        return "aux";
    default:
        return "?";
    }
}

const PortRange* range_of(s32 type) {
    for (const PortRange& r : kRanges) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// The port number of a well-formed handle, else -1.
int port_of(s32 handle) {
    const u32 h = static_cast<u32>(handle);
    // Undoes the packing at the end of Open: bits 24 to 29 must hold 0x20 and the low byte is the
    // port. The first voice port has handle 0x20020009, which gives 9. The type in bits 16 to 23
    // plays no part here.
    if (((h >> 24) & 0x3F) != 0x20 || (h & 0xFF) >= kPortCount) {
        return -1;
    }
    return static_cast<int>(h & 0xFF);
}

// Validates the handle under the table mutex; 0 and the port number, or the error.
s32 check_handle(s32 handle, int* index) {
    const int n = port_of(handle);
    if (n < 0) {
        return static_cast<s32>(kInvalidHandle);
    }
    // The lock is gone when this returns, so a close may slip in before the caller uses the port.
    // Callers therefore take the port's mutex and test in_use again.
    std::lock_guard lock{table_mutex};
    if (!ports[n].in_use) {
        return static_cast<s32>(kNotOpen);
    }
    *index = n;
    return 0;
}

// Open calls this with the table mutex held, once it has found a free port; the first call decides
// and later ones return at once. Host means that SDL_InitSubSystem succeeded, which ResetForTest
// relies on to balance it with a quit.
void decide_backend() {
    if (backend != Backend::Undecided) {
        return;
    }
    const char* mode = Common::Switches::Text("VELMORA_AUDIO");
    if ((mode != nullptr && std::strcmp(mode, "none") == 0) || SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        backend = Backend::Timer;
        std::printf("Runtime: audio backend %s\n", "timer (silent)");
        runtime_audio_log("audioout.backend driver=%s device_channels=%d device_rate=%d device_frames=%d",
                          "timer", 0, 0, 0);
        return;
    }
    backend = Backend::Host;
    const char* driver = SDL_GetCurrentAudioDriver();
    std::printf("Runtime: audio backend %s\n", driver != nullptr ? driver : "?");
    if (runtime_audio_log_enabled()) {
        SDL_AudioSpec spec{};
        if (SDL_GetDefaultAudioInfo(nullptr, &spec, 0) != 0) {
            spec = {};
        }
        runtime_audio_log("audioout.backend driver=%s device_channels=%d device_rate=%d device_frames=%d",
                          driver != nullptr ? driver : "?", spec.channels, spec.freq, spec.samples);
    }
}

// Opens the port's host device; the port stays a timer sink when that fails.
void open_device(Port& p, int number) {
    SDL_AudioSpec device{};
    const bool known = SDL_GetDefaultAudioInfo(nullptr, &device, 0) == 0;
    // Folding to stereo is done here only for an eight-channel port on a default device known to
    // have two channels. It must be settled before the spec is filled in, since it changes the
    // channel count asked for.
    p.downmix = known && device.channels == 2 && p.channels == 8;
    SDL_AudioSpec want{};
    want.freq = kRate;
    want.format = p.is_float ? AUDIO_F32LSB : AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(p.downmix ? 2 : p.channels);
    want.samples = static_cast<Uint16>(p.frames);
    SDL_AudioSpec have{};
    // No format changes are allowed, so SDL converts to the hardware itself and the queue takes
    // exactly the layout Convert writes. The spec has no callback, which is what selects SDL's
    // queue mode.
    p.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (p.device == 0) {
        std::fprintf(stderr, "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n",
                     SDL_GetError(), number);
        // Without a device the port keeps its own channel count, so a dump of a timer port holds
        // all its channels.
        p.downmix = false;
        return;
    }
    p.device_frames = have.samples;
    // SDL opens devices paused; this starts playback.
    SDL_PauseAudioDevice(p.device, 0);
}

int written_channels(const Port& p) {
    return p.downmix ? 2 : p.channels;
}

void log_output_failure(s32 handle, s32 error) {
    if (failures_logged.fetch_add(1) < kFailureLogLimit) {
        runtime_audio_log("audioout.output_failed handle=%#x error=%#x", static_cast<u32>(handle),
                          static_cast<u32>(error));
    }
}

// Runs on the converted samples, so volume, clipping and downmix are already in the figures. The
// sample count covers the channels together, not one of them.
void measure(const Port& p, const void* data, u64 samples, float* peak, double* energy) {
    float top = 0.0f;
    double sum = 0.0;
    for (u64 i = 0; i < samples; ++i) {
        float v;
        if (p.is_float) {
            v = static_cast<const float*>(data)[i];
        } else {
            // Dividing by 32768 maps -32768 to exactly -1.0, so a 16-bit peak never goes above
            // 1.0.
            v = static_cast<float>(static_cast<const s16*>(data)[i]) / 32768.0f;
        }
        top = std::max(top, std::fabs(v));
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    *peak = top;
    *energy = sum;
}

void log_statistics(Port& p, int number, u64 t) {
    // The window is tested only when a buffer is output, so after a pause one line can cover more
    // than 5 seconds.
    if (t - p.log_window_start < kLogWindowMs) {
        return;
    }
    runtime_audio_log("audioout.stats port=%d type=%s buffers=%llu silent_calls=%llu loud=%llu "
                      "peak=%.4f volume=%d/%d",
                      number, type_name(p.type), static_cast<unsigned long long>(p.log_buffers),
                      static_cast<unsigned long long>(p.log_silent),
                      static_cast<unsigned long long>(p.log_loud), static_cast<double>(p.log_peak),
                      static_cast<int>(p.volume[0]), static_cast<int>(p.volume[1]));
    p.log_window_start = t;
    p.log_buffers = 0;
    p.log_silent = 0;
    p.log_loud = 0;
    p.log_peak = 0.0f;
}

// Runs before pace and queue, so the gap is measured from call to call with the sleep included,
// and the fill level is the one left before this buffer is added.
void note_statistics(Port& p, int number) {
    const u64 now = now_ns();
    const s32 queued = p.device != 0 ? static_cast<s32>(SDL_GetQueuedAudioSize(p.device)) : 0;
    if (p.stats_window_start == 0) {
        p.stats_window_start = now;
    }
    if (p.stats_previous_call != 0) {
        p.stats_max_gap = std::max(p.stats_max_gap, now - p.stats_previous_call);
    }
    p.stats_previous_call = now;
    // A timer port has no queue and reads as 0, so there every call counts as starved.
    if (queued == 0) {
        ++p.stats_starved;
    }
    p.stats_min_queued = std::min(p.stats_min_queued, queued);
    ++p.stats_calls;
    if (now - p.stats_window_start >= kStatsWindowNs) {
        // The expected count is 5 s x 48000 frames divided by the port's buffer length: 240000 /
        // 256 gives 937.
        std::printf("Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued "
                    "%d bytes, starved %u\n",
                    number, p.stats_calls, 240000 / p.frames,
                    static_cast<double>(p.stats_max_gap) / 1e6, p.stats_min_queued, p.stats_starved);
        p.stats_window_start = now;
        p.stats_max_gap = 0;
        p.stats_starved = 0;
        p.stats_calls = 0;
        p.stats_min_queued = 0x40000000;
    }
}

// A thread that feeds several ports in a row sleeps once per period: a call soon after the
// thread woke for another port goes on without sleeping. The port that woke it sleeps again.
void pace(Port& p, int number) {
    // A buffer of 256 frames gives a period of 5,333,333 ns and a half period of 2,666,666 ns. If
    // port 0 wakes the thread and port 1 is fed 1 ms later, port 1 counts as recent and does not
    // sleep.
    const u64 period = static_cast<u64>(p.frames) * 1'000'000'000ull / kRate;
    const u64 half = static_cast<u64>(p.frames) * 1'000'000'000ull / (2 * kRate);
    const u64 now = now_ns();
    const bool recent =
        last_wake_ns != 0 && now - last_wake_ns < half && last_wake_port != number;
    // The first paced call, or one more than eight periods late (about 42.7 ms at 256 frames),
    // restarts the schedule from now. With a smaller delay the old schedule stays: the sleep
    // returns at once and the deadline moves one period per call until the port has caught up.
    if (p.deadline == 0 || now > p.deadline + 8 * period) {
        p.deadline = now + period;
        if (!recent) {
            last_wake_ns = now;
            last_wake_port = number;
        }
    } else if (recent) {
        // The deadline advances even without a sleep, so this port keeps its own schedule for the
        // time when it has to wait itself.
        p.deadline += period;
    } else {
        sleep_until(p.deadline);
        p.deadline += period;
        last_wake_ns = now_ns();
        last_wake_port = number;
    }
}

void queue(Port& p, u32 bytes) {
    const s32 frame_bytes = p.bytes_per_sample * written_channels(p);
    s32 queued = static_cast<s32>(SDL_GetQueuedAudioSize(p.device));
    // The cushion aimed at is four port buffers or two device buffers, whichever is longer, up to
    // the silence array. With 256 frames of 16-bit stereo on a 256-frame device it is max(1024,
    // 512) x 4 = 4096 bytes.
    const s32 target =
        std::min<s32>(static_cast<s32>(kSilenceBytes),
                      std::max<s32>(static_cast<s32>(p.frames) * 4, p.device_frames * 2) * frame_bytes);
    // An empty queue means a fresh device or one that has run dry. Silence goes in ahead of the
    // sound so that the next late call does not cause a gap.
    if (queued == 0 && target != 0 && SDL_QueueAudio(p.device, silence, static_cast<Uint32>(target)) == 0) {
        queued = target;
    }
    p.window_min_queued = std::min(p.window_min_queued, queued);
    if (++p.window_calls == 32) {
        // 1,536,000 is 48000 x 32, so the step is 1/32 of a period, 166,666 ns at 256 frames. Kept
        // up for 32 calls, it shifts the schedule by one buffer.
        const s64 step = static_cast<s64>(static_cast<u64>(p.frames) * 1'000'000'000ull / 1'536'000ull);
        // The lowest level of the window decides, so short peaks do not count. With a 4096-byte
        // target and 1024-byte buffers, a low above 6144 delays the deadlines and lets the queue
        // drain, one below 4096 brings them forward, and levels between clear the correction.
        if (p.window_min_queued > target + 2 * static_cast<s32>(bytes)) {
            p.correction = step;
        } else if (p.window_min_queued < target) {
            p.correction = -step;
        } else {
            p.correction = 0;
        }
        p.window_calls = 0;
        p.window_min_queued = 0x7FFFFFFF;
    }
    // Comes after pace has set the next deadline, so the correction affects the following paced
    // call and not this one.
    p.deadline = static_cast<u64>(static_cast<s64>(p.deadline) + p.correction);
    SDL_QueueAudio(p.device, p.work.get(), bytes);
}

// Outputs one buffer on an open port whose mutex the caller holds.
s32 output_locked(Port& p, int number, const void* buffer, bool paced) {
    const bool logging = runtime_audio_log_enabled() != 0;
    // A null buffer is neither paced nor queued. It returns 0 at once, feeds the meters an empty
    // entry when logging, and still updates the last output time.
    if (buffer == nullptr) {
        if (logging) {
            const u64 t = runtime_audio_log_ms();
            p.meters.Feed(number, type_name(p.type), t, 0, 0.0f, 0.0);
            ++p.log_silent;
            log_statistics(p, number, t);
        }
        p.last_output_us = now_ns() / 1000;
        return 0;
    }
    const Conversion c{p.channels, p.is_float, p.console_layout, p.downmix, p.volume};
    // The guest's buffer is read before the sleep in pace. The dump, the meters and the device all
    // take the converted copy in the work area.
    const int channels = Convert(c, buffer, p.frames, p.work.get());
    const u32 bytes = p.frames * static_cast<u32>(channels * p.bytes_per_sample);
    if (p.dump != nullptr) {
        std::fwrite(p.work.get(), 1, bytes, p.dump);
    }
    if (logging) {
        const u64 t = runtime_audio_log_ms();
        const u64 samples = static_cast<u64>(p.frames) * static_cast<u64>(channels);
        float peak = 0.0f;
        double energy = 0.0;
        measure(p, p.work.get(), samples, &peak, &energy);
        p.meters.Feed(number, type_name(p.type), t, samples, peak, energy);
        ++p.log_buffers;
        ++p.total_buffers;
        p.log_peak = std::max(p.log_peak, peak);
        if (peak > 0.001f) {
            ++p.log_loud;
            ++p.total_loud;
            if (!p.first_sound) {
                p.first_sound = true;
                runtime_audio_log("audioout.first_sound port=%d type=%s peak=%.4f", number,
                                  type_name(p.type), static_cast<double>(peak));
            }
        }
    }
    if (p.stats) {
        note_statistics(p, number);
    }
    if (paced) {
        // The caller's port mutex stays held through this sleep, so volume, state and close calls
        // for the same port wait until the buffer is done.
        pace(p, number);
    }
    if (p.device != 0) {
        queue(p, bytes);
    }
    ++buffers_output;
    if (logging) {
        log_statistics(p, number, runtime_audio_log_ms());
    }
    p.last_output_us = now_ns() / 1000;
    // Counts the guest's channels, not the device's: 256 frames on an eight-channel port give 2048
    // even when two channels were written.
    return static_cast<s32>(p.frames) * p.channels;
}

s32 output_one(s32 handle, const void* buffer, bool paced) {
    int n = -1;
    if (const s32 error = check_handle(handle, &n); error != 0) {
        log_output_failure(handle, error);
        return error;
    }
    std::lock_guard lock{port_mutexes[n]};
    // The port may have been closed between check_handle and this lock.
    if (!ports[n].in_use) {
        log_output_failure(handle, static_cast<s32>(kNotOpen));
        return static_cast<s32>(kNotOpen);
    }
    const Port& p = ports[n];
    // The length is that of the guest's layout before any downmix: 256 frames of eight floats are
    // 8192 bytes. It depends on the port's record, so it is worked out under the port's mutex.
    if (buffer != nullptr &&
        !guest_readable(buffer, u64{p.frames} * static_cast<u64>(p.channels * p.bytes_per_sample))) {
        log_output_failure(handle, static_cast<s32>(kNullPointer));
        return static_cast<s32>(kNullPointer);
    }
    return output_locked(ports[n], n, buffer, paced);
}

// A closed port's host device, with what it still has to play.
struct Tail {
    SDL_AudioDeviceID device = 0;
    u64 bytes_per_second = 0;
    u64 device_bytes = 0; // one buffer of the device's own
};

// Frees the port. Its device is closed at once, or, when `tail` is given, handed over with the
// sound it still holds.
void release(Port& p, int number, Tail* tail = nullptr) {
    // The callers hold both the table mutex and the port's. The log lines come first because they
    // need the type and totals that the reset below clears.
    if (runtime_audio_log_enabled()) {
        p.meters.Flush(number, type_name(p.type));
        runtime_audio_log("audioout.close port=%d type=%s buffers=%llu loud=%llu", number,
                          type_name(p.type), static_cast<unsigned long long>(p.total_buffers),
                          static_cast<unsigned long long>(p.total_loud));
    }
    if (p.device != 0 && tail != nullptr) {
        // Uses the channel count written to the device, not the port's. For 16-bit stereo a frame
        // is 4 bytes, so the tail plays 192,000 bytes a second.
        const u64 frame_bytes = static_cast<u64>(p.bytes_per_sample) * written_channels(p);
        *tail = {p.device, kRate * frame_bytes,
                 static_cast<u64>(std::max(p.device_frames, 0)) * frame_bytes};
    } else if (p.device != 0) {
        SDL_CloseAudioDevice(p.device);
    }
    if (p.dump != nullptr) {
        std::fclose(p.dump);
    }
    p = Port{};
}

// Lets the device play what was queued before the close, then closes it: no longer than those
// bytes and one device buffer take, so a device that stopped playing cannot hold the caller.
void play_out(const Tail& tail) {
    if (tail.device == 0) {
        return;
    }
    const auto duration_ns = [&](u64 bytes) -> u64 {
        return bytes * 1'000'000'000ull / tail.bytes_per_second;
    };
    // With 4096 bytes queued and a 1024-byte device buffer at 192,000 bytes a second, the limit is
    // 26.7 ms plus the 20 ms margin.
    const u64 limit = now_ns() +
                      duration_ns(SDL_GetQueuedAudioSize(tail.device) + tail.device_bytes) +
                      kPlayOutMarginNs;
    while (SDL_GetQueuedAudioSize(tail.device) > 0 && now_ns() < limit) {
        sleep_until(now_ns() + kPlayOutPollNs);
    }
    // The last bytes taken from the queue are still in the device's own buffer.
    sleep_until(std::min<u64>(now_ns() + duration_ns(tail.device_bytes), limit));
    // Opening and closing devices is guarded by the table mutex, which is taken only now so that
    // the wait above does not block other ports.
    std::lock_guard lock{table_mutex};
    SDL_CloseAudioDevice(tail.device);
}

} // namespace

// Leaves levels up to 0.7 alone and bends larger ones smoothly towards 0.995, keeping the sign:
// 1.0 becomes about 0.927. Since the result stays below 1, multiplying it by 32767 fits in 16
// bits.
float Clip(float x) {
    const float a = std::fabs(x);
    if (a <= 0.7f) {
        return x;
    }
    return std::copysign(0.7f + 0.295f * std::tanh((a - 0.7f) / 0.295f), x);
}

// Applies the volumes, reorders and clips, and returns the number of channels written per frame. A
// downmix reads all eight slots of `placed`, so it needs an eight-channel input.
int Convert(const Conversion& c, const void* in, u32 frames, void* out) {
    // Input channels 4 and 5 go to slots 6 and 7, and 6 and 7 to slots 4 and 5. The gain is still
    // looked up by input channel, so volumes follow the guest's order.
    static constexpr int kConsolePlace[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    const bool reorder = c.channels == 8 && c.console_layout;
    float gain[8];
    for (int j = 0; j < c.channels; ++j) {
        gain[j] = static_cast<float>(c.volume[j]) / 32768.0f;
    }
    const auto* in_f = static_cast<const float*>(in);
    const auto* in_s = static_cast<const s16*>(in);
    auto* out_f = static_cast<float*>(out);
    auto* out_s = static_cast<s16*>(out);
    for (u32 f = 0; f < frames; ++f) {
        float placed[8];
        for (int j = 0; j < c.channels; ++j) {
            const u32 i = f * static_cast<u32>(c.channels) + static_cast<u32>(j);
            const int k = reorder ? kConsolePlace[j] : j;
            if (c.is_float) {
                const float y = in_f[i] * gain[j];
                if (c.downmix) {
                    placed[k] = y;
                } else {
                    out_f[f * static_cast<u32>(c.channels) + static_cast<u32>(k)] = Clip(y);
                }
            } else if (c.downmix) {
                // The scaled sample is cut to a whole 16-bit value before mixing. It cannot
                // overflow, because SetVolume keeps the gain at 1 or less.
                placed[k] = static_cast<float>(static_cast<s16>(static_cast<float>(in_s[i]) * gain[j])) /
                            32768.0f;
            } else {
                // Scales down by 32768 but up by 32767 and then drops the fraction, so even at
                // full volume 16384 comes out as 16383.
                const float y = Clip(static_cast<float>(in_s[i]) * gain[j] / 32768.0f) * 32767.0f;
                out_s[f * static_cast<u32>(c.channels) + static_cast<u32>(k)] = static_cast<s16>(y);
            }
        }
        if (!c.downmix) {
            continue;
        }
        // Slot 2 goes to both sides, 4 and 6 to the left, 5 and 7 to the right, and slot 3 to
        // neither. The sum can pass 1.0, so clipping comes after mixing.
        const float left = Clip(placed[0] + kDownmixGain * (placed[2] + placed[4] + placed[6]));
        const float right = Clip(placed[1] + kDownmixGain * (placed[2] + placed[5] + placed[7]));
        if (c.is_float) {
            out_f[f * 2] = left;
            out_f[f * 2 + 1] = right;
        } else {
            out_s[f * 2] = static_cast<s16>(static_cast<int>(left * 32767.0f));
            out_s[f * 2 + 1] = static_cast<s16>(static_cast<int>(right * 32767.0f));
        }
    }
    return c.downmix ? 2 : c.channels;
}

s32 Init() {
    s32 result = 0;
    {
        std::lock_guard lock{table_mutex};
        if (initialised) {
            // A repeated call reports the error but changes nothing: the service stays initialised
            // and no calls are counted.
            result = static_cast<s32>(kInitialisedTwice);
        }
        initialised = true;
    }
    runtime_audio_log("audioout.init result=%#x", static_cast<u32>(result));
    return result;
}

s32 Open(s32, s32 type, s32, u32 frames, u32 frequency, u32 param) {
    // Higher bits of param do not affect the format: 0x105 selects format 5, eight float channels
    // in console layout.
    const u32 format = param & 0xFF;
    const auto failed = [&](u32 code) {
        runtime_audio_log("audioout.open_failed code=%#x type=%d(%s) length=%u freq=%u param=%#x", code,
                          type, type_name(type), frames, frequency, param);
        return static_cast<s32>(code);
    };
    const PortRange* range = range_of(type);
    {
        std::lock_guard lock{table_mutex};
        if (!initialised) {
            return failed(kNotInitialised);
        }
    }
    // The order of these checks decides which error a call with several bad arguments gets; an
    // unknown type is reported last.
    if (frames < 1 || frames > kMaxFrames || frames % 256 != 0) {
        return failed(kBadFrames);
    }
    if (frequency != kRate) {
        return failed(kBadFrequency);
    }
    if (format >= 8) {
        return failed(kBadFormat);
    }
    if (range == nullptr) {
        return failed(kBadType);
    }

    // Held to the end, so that two opens cannot take the same port and the device is opened under
    // the lock that guards it.
    std::lock_guard lock{table_mutex};
    int number = -1;
    for (int n = range->first; n <= range->last; ++n) {
        if (!ports[n].in_use) {
            number = n;
            break;
        }
    }
    if (number < 0) {
        return failed(kNoPort);
    }
    std::lock_guard port_lock{port_mutexes[number]};
    Port& p = ports[number];
    p = Port{};
    const Format& f = kFormats[format];
    p.in_use = true;
    p.type = type;
    p.channels = f.channels;
    p.is_float = f.is_float;
    p.console_layout = f.console_layout;
    p.frames = frames;
    p.bytes_per_sample = f.is_float ? 4 : 2;
    std::fill(std::begin(p.volume), std::end(p.volume), 32768u);
    // Starts at the largest value so that the first measured level becomes the minimum.
    p.window_min_queued = 0x7FFFFFFF;
    p.stats_min_queued = 0x40000000;
    p.work = std::make_unique<u8[]>(kWorkBytes);

    decide_backend();
    if (backend == Backend::Host) {
        open_device(p, number);
    }
    p.stats = Common::Switches::Flag("VELMORA_AUDIO_STATS");
    if (const char* dump = Common::Switches::Text("VELMORA_AUDIO_DUMP")) {
        // A dump named "x" for port 0 in 16-bit stereo goes to "x.port0.2ch.s16". The channel
        // count is the one written, so the device has to be opened first. If the name does not fit
        // the buffer, no dump is made.
        char name[1024];
        const int n = std::snprintf(name, sizeof(name), "%s.port%d.%dch.%s", dump, number,
                                    written_channels(p), p.is_float ? "f32" : "s16");
        if (n > 0 && static_cast<std::size_t>(n) < sizeof(name)) {
            p.dump = std::fopen(name, "wb");
        }
    }
    ++ports_opened;
    std::printf("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames%s)\n", number, type,
                p.channels, p.is_float ? "float" : "s16", frames,
                p.downmix ? ", downmixed to stereo" : "");
    runtime_audio_log("audioout.open port=%d type=%d(%s) channels=%d format=%s frames=%u stream=%d "
                      "downmix=%d",
                      number, type, type_name(type), p.channels, p.is_float ? "float" : "s16", frames,
                      p.device != 0 ? 1 : 0, p.downmix ? 1 : 0);
    if (runtime_audio_log_enabled()) {
        p.log_window_start = runtime_audio_log_ms();
    }
    return static_cast<s32>(0x20000000u | (static_cast<u32>(type) << 16) | static_cast<u32>(number));
}

s32 Close(s32 handle) {
    const int n = port_of(handle);
    if (n < 0) {
        return static_cast<s32>(kInvalidHandle);
    }
    Tail tail;
    {
        std::lock_guard lock{table_mutex};
        // Waits for an output in progress on this port. One that gets the mutex afterwards finds
        // in_use false and returns kNotOpen.
        std::lock_guard port_lock{port_mutexes[n]};
        if (!ports[n].in_use) {
            return static_cast<s32>(kNotOpen);
        }
        release(ports[n], n, &tail);
    }
    // Outside the locks: the other ports keep playing, and the freed port can open again.
    play_out(tail);
    return 0;
}

s32 Output(s32 handle, const void* buffer) {
    return output_one(handle, buffer, true);
}

s32 Outputs(const OutputParam* params, u32 count) {
    if (params == nullptr) {
        return static_cast<s32>(kNullPointer);
    }
    if (count < 1 || count > kPortCount) {
        return static_cast<s32>(kNoPort);
    }
    if (!guest_readable(params, count * sizeof(OutputParam))) {
        return static_cast<s32>(kNullPointer);
    }
    s32 result = 0;
    for (u32 i = 0; i < count; ++i) {
        // Only the first entry is paced, so a group of ports waits once per call. The first error
        // ends the loop with the earlier buffers already output; otherwise the last entry's result
        // is returned.
        result = output_one(static_cast<s32>(params[i].handle), params[i].buffer, i == 0);
        if (result < 0) {
            break;
        }
    }
    return result;
}

s32 SetVolume(s32 handle, s32 flags, const s32* values) {
    int n = -1;
    if (const s32 error = check_handle(handle, &n); error != 0) {
        return error;
    }
    // All eight values must be readable, even when the flags select fewer.
    if (!guest_readable(values, 8 * sizeof(s32))) {
        return static_cast<s32>(kNullPointer);
    }
    std::lock_guard lock{port_mutexes[n]};
    Port& p = ports[n];
    if (!p.in_use) {
        return static_cast<s32>(kNotOpen);
    }
    for (int j = 0; j < 8; ++j) {
        // Bit j selects channel j, so flags of 0x3 set channels 0 and 1 and leave the others as
        // they were.
        if ((flags & (1 << j)) == 0) {
            continue;
        }
        // The unsigned comparison refuses negative values as well, as -1 becomes 4294967295.
        // Channels are set one by one, so those below a refused one already have their new volume.
        if (static_cast<u32>(values[j]) > 32768u) {
            runtime_audio_log("audioout.volume_rejected port=%d channel=%d value=%d", n, j, values[j]);
            return static_cast<s32>(kBadVolume);
        }
        p.volume[j] = static_cast<u32>(values[j]);
    }
    if (volumes_logged.fetch_add(1) < kVolumeLogLimit) {
        runtime_audio_log("audioout.volume port=%d type=%s flags=%#x v0=%d v1=%d v2=%d v3=%d", n,
                          type_name(p.type), static_cast<u32>(flags), static_cast<int>(p.volume[0]),
                          static_cast<int>(p.volume[1]), static_cast<int>(p.volume[2]),
                          static_cast<int>(p.volume[3]));
    }
    return 0;
}

s32 GetPortState(s32 handle, PortState* state) {
    int n = -1;
    if (const s32 error = check_handle(handle, &n); error != 0) {
        return error;
    }
    if (!guest_writes(state)) {
        return static_cast<s32>(kNullPointer);
    }
    std::lock_guard lock{port_mutexes[n]};
    const Port& p = ports[n];
    if (!p.in_use) {
        return static_cast<s32>(kNotOpen);
    }
    // Fields that a case below does not set read as 0, such as the volume for types other than 4.
    std::memset(state, 0, sizeof(*state));
    switch (p.type) {
    case 2:
    case 3:
        state->output = 0x40;
        state->channel = 1;
        break;
    case 4:
        state->output = 4;
        state->channel = 1;
        state->volume = 127;
        break;
    default:
        state->output = 1;
        state->channel = static_cast<u8>(std::min(p.channels, 2));
        break;
    }
    return 0;
}

// Gives the monotonic time in microseconds at which the last output call finished, null buffers
// included, or 0 if the port has had none since it was opened.
s32 GetLastOutputTime(s32 handle, u64* time) {
    int n = -1;
    if (const s32 error = check_handle(handle, &n); error != 0) {
        return error;
    }
    if (!guest_writes(time)) {
        return static_cast<s32>(kNullPointer);
    }
    std::lock_guard lock{port_mutexes[n]};
    if (!ports[n].in_use) {
        return static_cast<s32>(kNotOpen);
    }
    *time = ports[n].last_output_us;
    return 0;
}

void ResetForTest() {
    std::lock_guard lock{table_mutex};
    for (int n = 0; n < kPortCount; ++n) {
        std::lock_guard port_lock{port_mutexes[n]};
        if (ports[n].in_use) {
            // No tail is passed, so the device closes at once and sound still queued is dropped.
            release(ports[n], n);
        }
    }
    // Comes after the loop because the ports' devices must be closed before SDL's audio subsystem
    // goes away.
    if (backend == Backend::Host) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    backend = Backend::Undecided;
    initialised = false;
    // The pacing state is per thread, so this clears it for the calling thread only.
    last_wake_ns = 0;
    last_wake_port = -1;
}

} // namespace audio_out

namespace {

// Maps import names to the functions above; the lookup below takes its length from the array, so a
// new entry needs no other change.
const ExportEntry audio_exports[] = {
    {"sceAudioOutInit", export_fn(audio_out::Init)},
    {"sceAudioOutOpen", export_fn(audio_out::Open)},
    {"sceAudioOutClose", export_fn(audio_out::Close)},
    {"sceAudioOutOutput", export_fn(audio_out::Output)},
    {"sceAudioOutOutputs", export_fn(audio_out::Outputs)},
    {"sceAudioOutSetVolume", export_fn(audio_out::SetVolume)},
    {"sceAudioOutGetPortState", export_fn(audio_out::GetPortState)},
    {"sceAudioOutGetLastOutputTime", export_fn(audio_out::GetLastOutputTime)},
};

} // namespace

void* runtime_audio_resolve(const char* import) {
    return runtime_lookup(audio_exports, sizeof(audio_exports) / sizeof(audio_exports[0]), import);
}

// Totals for the whole run, which ResetForTest does not clear. Null buffers are not counted as
// output.
void runtime_audio_report() {
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", audio_out::ports_opened.load(),
                audio_out::buffers_output.load());
}
