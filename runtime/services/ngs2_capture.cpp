// WAV captures of voices and render buffers, and the voice description of log lines.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/services/audio_log.h"
#include "runtime/services/ngs2.h"

#include "common/switches.h"

namespace ngs2 {
namespace {

// Writes float WAV files of single voices and of the render buffers into a folder named by a
// switch, and builds the voice text used in log lines. With no folder set open_locked refuses, so
// nothing is captured. A capture opens with a provisional header, grows through write_locked, and
// has its sizes rewritten by wav_refresh and wav_finish. The captures draw on one shared byte
// budget; the first write it cannot cover closes that file and sets the budget to zero, which ends
// writing for the rest.
constexpr u32 kBufferCaptures = 8;
// A new file needs at least this much budget left, 1048576 bytes.
constexpr u64 kOpenReserve = 0x100000;

struct CaptureSettings {
    bool read;
    std::string folder;
    u32 buffer_channels;
};

// `capture_lock` guards the settings, the budget and the buffer captures.
std::mutex capture_lock;
CaptureSettings settings{};
// Counts down by sample bytes; the headers are not charged.
u64 ngs2_wav_budget = kWavBudget;
WavCapture ngs2_master_wav[kBufferCaptures];
u32 open_failures = 0;
// Scratch for capture_buffers, shared between calls and therefore used under the lock.
float interleaved[kChannels * kMaxGrain];

// Caller holds `capture_lock`.
const CaptureSettings& capture_settings() {
    // The switches are read once; later changes go unseen until reset_captures_for_test clears
    // `settings`.
    if (!settings.read) {
        const char* folder = Common::Switches::Text("VELMORA_AUDIO_WAV_DIR");
        settings.folder = folder != nullptr ? folder : "";
        settings.buffer_channels = 2;
        if (const char* text = Common::Switches::Text("VELMORA_AUDIO_WAV_CH")) {
            char* end = nullptr;
            const long n = std::strtol(text, &end, 10);
            // The whole text must be a decimal number from 1 to 8: "2x", "0" or an empty text
            // keeps the default of 2.
            if (end != text && *end == '\0' && n >= 1 && n <= 8) {
                settings.buffer_channels = static_cast<u32>(n);
            }
        }
        settings.read = true;
    }
    return settings;
}

void put32(u8* p, u32 value) {
    std::memcpy(p, &value, 4);
}

void put16(u8* p, u16 value) {
    std::memcpy(p, &value, 2);
}

// Caller holds `capture_lock`.
void write_locked(WavCapture& c, const float* samples, u64 frames) {
    if (c.file == nullptr || frames == 0) {
        return;
    }
    // Samples are 4-byte floats, so 256 stereo frames cost 2048 bytes.
    const u64 bytes = frames * c.channels * 4;
    if (ngs2_wav_budget < bytes) {
        // The header has to be rewritten before closing, or the file would keep the sizes of its
        // last refresh.
        ngs2_wav_header(&c);
        std::fclose(c.file);
        c.file = nullptr;
        runtime_audio_log("wav.budget_reached");
        // Whatever was left is dropped too, so that smaller writes and new files stop as well.
        ngs2_wav_budget = 0;
        return;
    }
    ngs2_wav_budget -= bytes;
    std::fwrite(samples, 4, frames * c.channels, c.file);
    // The header's sizes are computed from this count, so it must grow with each write.
    c.frames += frames;
}

// Caller holds `capture_lock`.
bool open_locked(WavCapture& c, const char* name, u32 channels, u32 rate) {
    const CaptureSettings& s = capture_settings();
    // A capture that is already open is refused, since assigning over it would lose the open file.
    if (s.folder.empty() || channels < 1 || channels > kChannels || c.file != nullptr ||
        ngs2_wav_budget < kOpenReserve) {
        return false;
    }
    const std::string path = s.folder + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (allow(open_failures, 3)) {
            runtime_audio_log("wav.open_failed path=%s", path.c_str());
        }
        return false;
    }
    c = {file, channels, rate, 0};
    // Written with a length of zero to take up the first 44 bytes before any samples follow.
    ngs2_wav_header(&c);
    runtime_audio_log("wav.open file=%s channels=%u rate=%u", name, channels, rate);
    return true;
}

} // namespace

bool captures_on() {
    std::lock_guard lock{capture_lock};
    return !capture_settings().folder.empty();
}

void wav_write(WavCapture& capture, const float* samples, u64 frames) {
    std::lock_guard lock{capture_lock};
    write_locked(capture, samples, frames);
}

// Takes no lock, because reset_captures_for_test calls it while holding capture_lock, which is not
// recursive.
void wav_finish(WavCapture& capture) {
    if (capture.file == nullptr) {
        return;
    }
    ngs2_wav_header(&capture);
    std::fclose(capture.file);
    capture.file = nullptr;
}

// Rewriting the sizes and flushing gives the files a correct length up to now, even if they are
// never finished. summary calls this with the system's mutex held, which covers the walk over the
// racks.
void wav_refresh(Ngs2System& system) {
    for (Ngs2Rack* rack = system.racks; rack != nullptr; rack = rack->next) {
        for (u32 i = 0; i < rack->voice_count; ++i) {
            WavCapture& c = rack->voices[i].capture;
            if (c.file != nullptr) {
                ngs2_wav_header(&c);
                std::fflush(c.file);
            }
        }
    }
    std::lock_guard lock{capture_lock};
    for (WavCapture& c : ngs2_master_wav) {
        if (c.file != nullptr) {
            ngs2_wav_header(&c);
            std::fflush(c.file);
        }
    }
}

void capture_buffers(const Ngs2RenderBuffer* buffers, u32 count, u32 grain) {
    if (buffers == nullptr) {
        return;
    }
    std::lock_guard lock{capture_lock};
    const u32 wanted = capture_settings().buffer_channels;
    for (u32 b = 0; b < std::min(count, kBufferCaptures); ++b) {
        const Ngs2RenderBuffer& buffer = buffers[b];
        if (buffer.address == 0 || buffer.channels == 0 || ngs2_wav_budget == 0) {
            continue;
        }
        const u64 stride = buffer.channels;
        // A buffer of 8 channels with 2 wanted keeps the first two; the count is fixed in the file
        // when it opens.
        const u32 kept = static_cast<u32>(std::min<u64>(stride, wanted));
        WavCapture& c = ngs2_master_wav[b];
        if (c.file == nullptr) {
            char name[32];
            std::snprintf(name, sizeof(name), "master_b%u.wav", b);
            if (!open_locked(c, name, kept, 48000)) {
                continue;
            }
        }
        // The smallest of what the buffer holds, the grain and the scratch array's room: 8192
        // bytes of stereo floats hold 1024 frames.
        const u64 frames = std::min<u64>({buffer.size / (stride * 4), grain, kMaxGrain});
        const auto* source = reinterpret_cast<const float*>(buffer.address);
        for (u64 f = 0; f < frames; ++f) {
            for (u32 ch = 0; ch < c.channels; ++ch) {
                interleaved[f * c.channels + ch] = source[f * stride + ch];
            }
        }
        write_locked(c, interleaved, frames);
    }
}

void set_wav_budget_for_test(u64 bytes) {
    std::lock_guard lock{capture_lock};
    ngs2_wav_budget = bytes;
}

u64 wav_budget_for_test() {
    std::lock_guard lock{capture_lock};
    return ngs2_wav_budget;
}

void reset_captures_for_test() {
    std::lock_guard lock{capture_lock};
    for (WavCapture& c : ngs2_master_wav) {
        wav_finish(c);
        // Clears the frame count as well, which wav_finish leaves behind.
        c = {};
    }
    settings = {};
    ngs2_wav_budget = kWavBudget;
    open_failures = 0;
}

} // namespace ngs2

using namespace ngs2;

int ngs2_wav_open(WavCapture* capture, const char* name, u32 channels, u32 rate) {
    std::lock_guard lock{capture_lock};
    return open_locked(*capture, name, channels, rate) ? 1 : 0;
}

void ngs2_wav_header(WavCapture* capture) {
    if (capture->file == nullptr) {
        return;
    }
    // WAV sizes are 32-bit fields, so longer data is reported as the largest value instead of
    // wrapping.
    const u64 data = std::min<u64>(capture->frames * capture->channels * 4, 0xFFFFFFFFull);
    u8 header[44];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 gives 36 plus the
    // data.
    put32(header + 4, static_cast<u32>(std::min<u64>(data + 36, 0xFFFFFFFFull)));
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    // Format 3 is IEEE float, matching the 32 bits per sample below.
    put16(header + 20, 3);
    put16(header + 22, static_cast<u16>(capture->channels));
    put32(header + 24, capture->rate);
    // Bytes per second: 48000 Hz in stereo gives 48000 * 2 * 4 = 384000.
    put32(header + 28, capture->rate * capture->channels * 4);
    put16(header + 32, static_cast<u16>(capture->channels * 4));
    put16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, static_cast<u32>(data));
    std::fseek(capture->file, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof(header), capture->file);
    // Back to the end, so that the next write appends instead of overwriting samples.
    std::fseek(capture->file, 0, SEEK_END);
}

// `text` must have room for 400 bytes, the size the callers in the renderer reserve.
void ngs2_describe(const Ngs2Voice* voice, char* text) {
    constexpr std::size_t kRoom = 400;
    const Ngs2Voice& v = *voice;
    u32 bytes = 0;
    for (u32 i = 0; i < v.queued; ++i) {
        bytes += v.blocks[i].size;
    }
    int used = std::snprintf(text, kRoom,
                             "type=%#x(%s) channels=%u rate=%u config=%#x blocks=%u bytes=%u streaming=%d "
                             "pitch=%.3f data=%p",
                             v.wave_type, type_name(v.wave_type), v.wave_channels, v.wave_rate, v.wave_config,
                             v.queued, bytes, v.streaming, static_cast<double>(v.pitch),
                             reinterpret_cast<void*>(v.data));
    // snprintf returns the length it wanted, so `used` can pass the room when text is cut; the
    // loop then stops before the remaining size could wrap.
    for (u32 p = 0; p < kPorts && used >= 0 && static_cast<std::size_t>(used) < kRoom; ++p) {
        const Ngs2Voice* d = v.port_destination[p];
        if (d == nullptr || !handle_ok(d, kTagVoice)) {
            continue;
        }
        char* at = text + used;
        const std::size_t left = kRoom - static_cast<std::size_t>(used);
        const int n =
            v.port_matrix[p] >= 0
                ? std::snprintf(at, left, " p%d->%#x/%u@%.2f(m%d)", static_cast<int>(p), d->rack->id,
                                d->index, static_cast<double>(v.port_volume[p]), v.port_matrix[p])
                : std::snprintf(at, left, " p%d->%#x/%u@%.2f", static_cast<int>(p), d->rack->id, d->index,
                                static_cast<double>(v.port_volume[p]));
        if (n < 0) {
            break;
        }
        used += n;
    }
}
