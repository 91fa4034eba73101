#pragma once

// The audio event log: an optional text file of timestamped events ("VELMORA_AUDIO_DEBUG" names
// it) written by audio output, file opens, movie-player traces and the sound graph, with capture
// markers that make the level meters log the history around them.

#include <cstddef>

#include "common/types.h"

extern "C" {
// 1 when the log is on; the first call decides.
int runtime_audio_log_enabled();
// One event line when the log is on.
void runtime_audio_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Milliseconds since the log started; 0 when it never started.
u64 runtime_audio_log_ms();
// Records a capture marker ("hotkey_f11" from the overlay); null reads as "?".
void runtime_audio_marker(const char* reason);
}

namespace audio_log {

constexpr u64 kByteLimit = 64ull << 20;
constexpr u32 kMarkerRing = 16;
constexpr u64 kMarkerReachMs = 15000;

// Per-port level meters, fed while the log is on: 100 ms and 1 s windows, and the last 15 s of
// closed 100 ms windows so that a capture marker can log the history before it.
class LevelMeters {
public:
    // One buffer at log time `t` (ms): `samples` samples, peak `peak`, sum of squares `energy`.
    void Feed(int port, const char* type, u64 t, u64 samples, float peak, double energy);
    // Brings the meters up to date at close: new markers, the 100 ms window closed, the 1 s
    // window logged if it holds buffers.
    void Flush(int port, const char* type);

private:
    struct Window {
        u64 start;
        float peak;
        double energy;
        u64 samples;
        u32 buffers;
        u32 loud;
    };
    static constexpr std::size_t kRing = 150;

    void ProcessMarkers(int port, const char* type);
    void CloseWindow(int port, const char* type);
    void LogWindow(int port, const char* type, const Window& w, const char* event);
    static void Add(Window& w, u64 start, u64 samples, float peak, double energy);

    Window w100_{};
    Window w1s_{};
    Window ring_[kRing]{};
    u64 ring_count_ = 0;
    u64 logged_until_ = 0; // windows starting before this are logged
    u64 markers_done_ = 0;
};

// For tests: forget the log's decision and state and read time from `now_ns` (monotonic
// nanoseconds; null: the host clock). Closes an open log file.
void ResetForTest(u64 (*now_ns)());

} // namespace audio_log
