#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

struct PacingSummary {
    double median_ms = 0.0;
    double stddev_ms = 0.0;
    double p99_ms = 0.0;
    u32 over = 0; // intervals above 1.5 x the median
};

// Nothing for fewer than three intervals.
std::optional<PacingSummary> SummarizePacing(const std::vector<double>& intervals_ms);

// The flip-time report of VELMORA_FRAME_STATS: stalls with where the GPU side spent the time, and
// a summary of every window of at least five seconds. Only the vblank thread calls OnFlip.
class FrameStats {
public:
    using Clock = std::chrono::steady_clock;

    // VELMORA_FRAME_STATS and VELMORA_STALL_MS, read once per process; prints to stdout.
    FrameStats();
    FrameStats(bool enabled, double stall_ms, std::FILE* out);

    bool Enabled() const {
        return enabled;
    }
    // Does nothing when switched off.
    void OnFlip(Clock::time_point now);

    // The pipeline cache's compiler report, printed after each window's summary once a
    // pipeline cache exists.
    std::function<void()> compiler_report;

private:
    // Counters printed as their increase since the previous flip.
    struct Baselines {
        u64 readback_wait = 0, tick_wait = 0, sync_recording = 0, host_copies_wait = 0;
        u64 compiles = 0, compile_ns = 0, gc = 0;
        u64 read_faults = 0, t_read_faults = 0, t_write_faults = 0;
        u64 protect_calls = 0, protect_pages = 0, revoke_calls = 0, revoke_pages = 0;
        u64 gpu_minor_faults = 0, signal_faults = 0, process_minflt = 0;
        u64 copy_ns = 0, copy_bytes = 0, copy_cpu = 0, copy_sys = 0, copy_minflt = 0;
        u64 resident = 0, protect = 0, image_create = 0, refresh = 0, staging = 0, host_wait = 0;
        u64 draws = 0, dispatches = 0, submissions = 0, user = 0, sys = 0, invol = 0, vol = 0;
        u64 gpu_thread_ns = 0, images = 0, image_bytes = 0, buffer_bytes = 0;
    };

    void ReportWindow(Clock::time_point now, double seconds);

    bool enabled;
    double stall_ms;
    std::FILE* out;

    bool started = false;
    Clock::time_point window_start{};
    Clock::time_point last{};
    u32 frames = 0;
    double worst_ms = 0.0;
    std::vector<double> intervals;
    bool primed = false;
    u32 stalls_shown = 0;
    Baselines base{};
    u64 window_draws = 0;
    u64 window_gpu_us = 0;
};

} // namespace Libraries::VideoOut
