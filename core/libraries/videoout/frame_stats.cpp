/*
 * Times the gap between flips and prints where the time went. OnFlip runs at each flip, reads the
 * running counters and subtracts the values that base kept from the flip before, which gives the
 * breakdown of a single slow frame. Once five seconds have passed it calls ReportWindow, which
 * prints averages and frame pacing for the whole window and starts a new one. Some counters are
 * zeroed by that report and others keep running, so base and the window totals must be kept in
 * step with both kinds. The object has no lock of its own.
 */
#include "core/libraries/videoout/frame_stats.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "common/emulator_settings.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "core/base/memory.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/scheduler/vk_recorder.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"

namespace Libraries::VideoOut {

namespace {

// Relaxed is enough, since each counter is a figure by itself and no other memory is read on the
// strength of it.
template <typename T>
u64 Read(const std::atomic<T>& counter) {
    return static_cast<u64>(counter.load(std::memory_order_relaxed));
}

// Reads and zeroes in one step, so a count added meanwhile lands in this window or the next and is
// not lost.
template <typename T>
u64 Take(std::atomic<T>& counter) {
    return static_cast<u64>(counter.exchange(0));
}

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1'000'000.0;
}

double UsMs(u64 us) {
    return static_cast<double>(us) / 1'000.0;
}

double Mb(u64 bytes) {
    return static_cast<double>(bytes) / 1'000'000.0;
}

// u64 need not be unsigned long long on each platform, while %llu demands exactly that type.
unsigned long long Ull(u64 value) {
    return static_cast<unsigned long long>(value);
}

u64 ProcessMinorFaults() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    return static_cast<u64>(usage.ru_minflt);
}

// Total CPU time on the clock that gpu_thread_clock names, or 0 while that is -1 or the clock
// cannot be read. A reading of 2 s and 500,000,000 ns gives 2,500,000,000.
u64 GpuThreadCpuNs() {
    const s32 clock = VelmoraStats::gpu_thread_clock.load(std::memory_order_relaxed);
    if (clock == -1) {
        return 0;
    }
    timespec time{};
    if (clock_gettime(static_cast<clockid_t>(clock), &time) != 0) {
        return 0;
    }
    return static_cast<u64>(time.tv_sec) * 1'000'000'000ull + static_cast<u64>(time.tv_nsec);
}

double StallMsFromEnv() {
    return Common::Switches::Real("VELMORA_STALL_MS", 40.0);
}

} // namespace

// Sorts a copy, so the caller's list keeps its order. For 10, 10 and 40 ms the median is sorted[1]
// = 10, the mean 20, the deviation the root of 600 - 400, about 14.1, the p99 sorted[2] = 40, and
// one frame is over 1.5 times the median. An even number of intervals uses the upper of the two
// middle values. Fewer than three give no summary.
std::optional<PacingSummary> SummarizePacing(const std::vector<double>& intervals_ms) {
    const std::size_t n = intervals_ms.size();
    if (n < 3) {
        return std::nullopt;
    }
    std::vector<double> sorted = intervals_ms;
    std::sort(sorted.begin(), sorted.end());
    PacingSummary summary;
    summary.median_ms = sorted[n / 2];
    double sum = 0.0;
    double squares = 0.0;
    for (const double value : sorted) {
        sum += value;
        squares += value * value;
        if (value > 1.5 * summary.median_ms) {
            ++summary.over;
        }
    }
    const double mean = sum / static_cast<double>(n);
    // Rounding can push the difference just below zero when the intervals are nearly equal, and
    // the root of that would not be a number.
    summary.stddev_ms = std::sqrt(std::max(squares / static_cast<double>(n) - mean * mean, 0.0));
    // Index 297 for 300 intervals; for 100 or fewer it is the longest one.
    summary.p99_ms = sorted[std::min(n * 99 / 100, n - 1)];
    return summary;
}

// Starts from fixed values, then applies the switches. These are read once per process, so objects
// made later get the same settings.
FrameStats::FrameStats() : FrameStats(false, 40.0, stdout) {
    static const bool frame_stats =
        Common::Switches::FlagAs(Common::Switches::Rule::OneTy, "VELMORA_FRAME_STATS");
    static const double stall = StallMsFromEnv();
    enabled = frame_stats;
    stall_ms = stall;
}

FrameStats::FrameStats(bool enabled_, double stall_ms_, std::FILE* out_)
    : enabled{enabled_}, stall_ms{stall_ms_}, out{out_} {}

// Each counter is read once per flip into a local that serves both the printed difference and the
// new base. A second read for the base would lose whatever was added in between. When disabled it
// returns before touching anything, so the counters are not zeroed either.
void FrameStats::OnFlip(Clock::time_point now) {
    if (!enabled) {
        return;
    }
    // The first flip has nothing before it, so its interval comes out as 0; it still counts as a
    // frame and opens the window.
    if (!started) {
        started = true;
        window_start = now;
        last = now;
    }
    const double interval = std::chrono::duration<double, std::milli>(now - last).count();
    worst_ms = std::max(worst_ms, interval);
    intervals.push_back(interval);
    last = now;

    namespace S = VelmoraStats;
    const u64 protect_calls = Read(S::protect_calls);
    const u64 protect_pages = Read(S::protect_pages);
    const u64 revoke_calls = Read(S::protect_revoke_calls);
    const u64 revoke_pages = Read(S::protect_revoke_pages);
    const u64 gpu_minor_faults = Read(S::gpu_minor_faults);
    const u64 signal_faults = Read(S::gpu_signal_faults);
    const u64 copy_cpu = Read(S::t_copy_cpu);
    const u64 copy_sys = Read(S::copy_sys_us);
    const u64 copy_minflt = Read(S::copy_minflt);
    const u64 read_faults = Read(S::read_faults);
    const u64 t_read_faults = Read(S::t_read_faults);
    const u64 t_write_faults = Read(S::t_write_faults);

    // The first flip only fills base, as there is no earlier reading to subtract. The limit itself
    // is not a stall: at 40 ms, a frame of 40.0 passes and one of 40.1 is reported. Ten reports
    // per window are the most; ReportWindow resets the number.
    const bool stall = primed && interval > stall_ms && stalls_shown < 10;
    if (stall) {
        ++stalls_shown;
    }
    primed = true;

    const u64 readback_wait = Read(S::t_readback_wait);
    const u64 tick_wait = Read(S::tick_wait_ns);
    const u64 sync_recording = Read(S::sync_recording_ns);
    const u64 host_copies_wait = Read(S::host_copies_wait_ns);
    const u64 compile_ns = Read(Vulkan::g_velmoraport_compile_ns);
    const u64 compiles = Read(Vulkan::g_velmoraport_compiles);
    const u64 gc = Read(S::t_gc);
    if (stall) {
        std::fprintf(out,
                     "Stall: %.1f ms frame; waits: readback %.1f ms, GPU ticks %.1f ms, recorder "
                     "%.1f ms, host copies %.1f ms; %llu compiles %.1f ms; GC %.1f ms\n",
                     interval, Ms(readback_wait - base.readback_wait),
                     Ms(tick_wait - base.tick_wait), Ms(sync_recording - base.sync_recording),
                     Ms(host_copies_wait - base.host_copies_wait), Ull(compiles - base.compiles),
                     Ms(compile_ns - base.compile_ns), Ms(gc - base.gc));
        std::fprintf(out, "       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n",
                     Ull(read_faults - base.read_faults), Ms(t_read_faults - base.t_read_faults),
                     Ms(t_write_faults - base.t_write_faults));
    }
    // Moved on at each flip, stall or not, so the figures of the next stall cover just its own
    // frame.
    base.readback_wait = readback_wait;
    base.tick_wait = tick_wait;
    base.sync_recording = sync_recording;
    base.host_copies_wait = host_copies_wait;
    base.compile_ns = compile_ns;
    base.compiles = compiles;
    base.gc = gc;
    base.read_faults = read_faults;
    base.t_read_faults = t_read_faults;
    base.t_write_faults = t_write_faults;

    const u64 copy_ns = Read(S::t_copy);
    const u64 copy_bytes = Read(S::copy_bytes);
    const u64 process_minflt = ProcessMinorFaults();
    const u64 resident = Read(S::t_resident);
    const u64 protect = Read(S::t_protect);
    const u64 image_create = Read(S::t_image_create);
    const u64 refresh = Read(S::t_refresh);
    const u64 staging = Read(S::t_staging);
    const u64 host_wait = Read(S::t_host_wait);
    const u64 draws = Read(S::draws);
    const u64 dispatches = Read(S::dispatches);
    const u64 submissions = Read(S::submissions);
    const u64 sys = Read(S::gpu_sys_us);
    const u64 user = Read(S::gpu_user_us);
    const u64 invol = Read(S::gpu_invol_switches);
    const u64 vol = Read(S::gpu_vol_switches);
    const u64 gpu_thread_ns = GpuThreadCpuNs();
    const u64 images = Read(S::images_registered);
    const u64 image_bytes = Read(S::image_upload_bytes);
    const u64 buffer_bytes = Read(S::buffer_upload_bytes);
    if (stall) {
        std::fprintf(out,
                     "       GPU thread on CPU %.1f ms; %llu images registered, %.1f MB image "
                     "uploads, %.1f MB buffer uploads\n",
                     Ms(gpu_thread_ns - base.gpu_thread_ns), Ull(images - base.images),
                     Mb(image_bytes - base.image_bytes), Mb(buffer_bytes - base.buffer_bytes));
        std::fprintf(out,
                     "       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f "
                     "ms, kernel %.1f ms, %llu preempted, %llu waits\n",
                     Ull(draws - base.draws), Ull(dispatches - base.dispatches),
                     Ull(submissions - base.submissions), UsMs(user - base.user),
                     UsMs(sys - base.sys), Ull(invol - base.invol), Ull(vol - base.vol));
        std::fprintf(out,
                     "       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh "
                     "%.1f, staging %.1f, waiting for host copies %.1f\n",
                     Ms(resident - base.resident), Ms(protect - base.protect),
                     Ms(image_create - base.image_create), Ms(refresh - base.refresh),
                     Ms(staging - base.staging), Ms(host_wait - base.host_wait));
        std::fprintf(out,
                     "       GPU thread page faults %llu (process %llu), protection faults %llu; "
                     "protect calls %llu (%llu pages), of which write-revoking %llu (%llu "
                     "pages)\n",
                     Ull(gpu_minor_faults - base.gpu_minor_faults),
                     Ull(process_minflt - base.process_minflt),
                     Ull(signal_faults - base.signal_faults),
                     Ull(protect_calls - base.protect_calls),
                     Ull(protect_pages - base.protect_pages), Ull(revoke_calls - base.revoke_calls),
                     Ull(revoke_pages - base.revoke_pages));
        // Skipped when no copy time was added, which also keeps the division below from dividing
        // by zero. Bytes per nanosecond equal GB/s: 8,000,000 bytes in 2,000,000 ns are 4 GB/s.
        if (copy_ns > base.copy_ns) {
            const u64 bytes = copy_bytes - base.copy_bytes;
            const u64 ns = copy_ns - base.copy_ns;
            std::fprintf(out,
                         "       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel "
                         "%.1f ms, %llu page faults in large copies) (%.2f GB/s per thread)\n",
                         Mb(bytes), Ms(ns), Ms(copy_cpu - base.copy_cpu),
                         UsMs(copy_sys - base.copy_sys), Ull(copy_minflt - base.copy_minflt),
                         static_cast<double>(bytes) / static_cast<double>(ns));
        }
    }
    base.protect_calls = protect_calls;
    base.protect_pages = protect_pages;
    base.revoke_calls = revoke_calls;
    base.revoke_pages = revoke_pages;
    base.gpu_minor_faults = gpu_minor_faults;
    base.signal_faults = signal_faults;
    base.process_minflt = process_minflt;
    base.copy_ns = copy_ns;
    base.copy_bytes = copy_bytes;
    base.copy_cpu = copy_cpu;
    base.copy_sys = copy_sys;
    base.copy_minflt = copy_minflt;
    base.resident = resident;
    base.protect = protect;
    base.image_create = image_create;
    base.refresh = refresh;
    base.staging = staging;
    base.host_wait = host_wait;
    base.draws = draws;
    base.dispatches = dispatches;
    base.submissions = submissions;
    base.user = user;
    base.sys = sys;
    base.invol = invol;
    base.vol = vol;
    base.gpu_thread_ns = gpu_thread_ns;
    base.images = images;
    base.image_bytes = image_bytes;
    base.buffer_bytes = buffer_bytes;

    ++frames;
    const double seconds = std::chrono::duration<double>(now - window_start).count();
    // Tested only at a flip, so a window runs on to the first flip at or after 5 seconds; the
    // report therefore divides by the real length.
    if (seconds >= 5.0) {
        ReportWindow(now, seconds);
    }
    std::fflush(out);
}

// Must run after OnFlip has stored base, because it corrects some of those fields at the end.
// Counters read with Take start again from zero for the next window. Draws and GPU thread time are
// only read, as OnFlip compares them with their running totals; window_draws and window_gpu_us
// remember where the window began.
void FrameStats::ReportWindow(Clock::time_point now, double seconds) {
    namespace S = VelmoraStats;
    const u64 compiles = Take(Vulkan::g_velmoraport_compiles);
    const u64 compile_ns = Take(Vulkan::g_velmoraport_compile_ns);
    const u64 capture_ns = Take(Vulkan::g_velmoraport_capture_ns);
    const u64 async_ns = Take(Vulkan::g_velmoraport_async_ns);
    const u64 compile_wait_ns = Take(Vulkan::g_velmoraport_compile_wait_ns);
    const u64 snapshot_ns = Take(Vulkan::g_velmoraport_snapshot_ns);
    const u64 guest_wait_ns = Take(Vulkan::g_velmoraport_guest_wait_ns);
    const u64 pending_draws = Take(Vulkan::g_velmoraport_pending_draws);
    const u64 direct_recordings = Take(Vulkan::Recorder::direct_recordings);
    const u64 tracker_faults = Take(S::tracker_faults);

    const u64 draws = Read(S::draws);
    const u64 gpu_us = Read(S::gpu_user_us) + Read(S::gpu_sys_us);
    // 12,000 us of GPU thread time over 3,000 draws give 4 us a draw; a window without draws gives
    // 0 instead of a division by zero.
    const double per_draw_us = draws > window_draws ? static_cast<double>(gpu_us - window_gpu_us) /
                                                          static_cast<double>(draws - window_draws)
                                                    : 0.0;
    const double draws_per_frame =
        frames != 0 ? static_cast<double>(draws - window_draws) / frames : 0.0;
    window_draws = draws;
    window_gpu_us = gpu_us;

    const u64 idle_ns = Take(S::gpu_idle_ns);
    const u64 sync_recording_ns = Take(S::sync_recording_ns);
    const u64 host_copies_wait_ns = Take(S::host_copies_wait_ns);
    const u64 copy_threads_wait_ns = Take(S::copy_threads_wait_ns);
    const u64 tick_wait_ns = Take(S::tick_wait_ns);
    double host_copy_waits = 0.0;
    double reduced_draws = 0.0;
    double scene_draws = 0.0;
    if (frames != 0) {
        host_copy_waits = static_cast<double>(Take(S::host_copy_waits)) / frames;
        reduced_draws = static_cast<double>(Take(S::reduced_draws)) / frames;
        scene_draws = static_cast<double>(Take(S::scene_draws)) / frames;
    }
    // Read and not taken, so the report leaves the value as it stands.
    const u64 hot_pages = Read(S::hot_pages);
    // The nanoseconds in one percent of the window: 5 s give 50,000,000, so 250,000,000 ns of idle
    // time print as 5%.
    const double window_pct = seconds * 10'000'000.0;

    std::fprintf(
        out,
        "Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline compiles, "
        "%.1f ms; async: capture %.1f ms, workers %.1f ms, sync wait %.1f ms, snapshots %.1f ms, "
        "GPU capture wait %.1f ms, %u pending draws; %llu recorder syncs; %.0f write faults/s, "
        "%lld hot pages; GPU thread %.2f us/draw, %.0f draws/frame, idle %.1f%%; blocked: "
        "recorder %.1f%%, host copies %.1f%% (%.0f/frame), copy threads %.1f%%, GPU ticks "
        "%.1f%%; reduced-size draws %.0f/frame of %.0f in the scene\n",
        frames / seconds, worst_ms, EmulatorSettingsImpl::GetVblankFrequency(),
        static_cast<u32>(compiles), Ms(compile_ns), Ms(capture_ns), Ms(async_ns),
        Ms(compile_wait_ns), Ms(snapshot_ns), Ms(guest_wait_ns), static_cast<u32>(pending_draws),
        Ull(direct_recordings), static_cast<double>(tracker_faults) / seconds,
        static_cast<long long>(hot_pages), per_draw_us, draws_per_frame, idle_ns / window_pct,
        sync_recording_ns / window_pct, host_copies_wait_ns / window_pct, host_copy_waits,
        copy_threads_wait_ns / window_pct, tick_wait_ns / window_pct, reduced_draws,
        scene_draws);

    if (compiler_report) {
        compiler_report();
    }
    Vulkan::WaitDiagnostics::Report();

    // A window with fewer than three flips prints no pacing line.
    if (const auto pacing = SummarizePacing(intervals)) {
        std::fprintf(out,
                     "Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over "
                     "1.5x median\n",
                     pacing->median_ms, pacing->stddev_ms, pacing->p99_ms, pacing->over);
    }

    // last is kept, so the first interval of the next window reaches back across the border and no
    // time drops out.
    intervals.clear();
    window_start = now;
    frames = 0;
    worst_ms = 0.0;
    stalls_shown = 0;
    // Take zeroed these five counters above, after OnFlip had stored their old values in base.
    // Left there, a base of 900 against a counter restarted and now at 20 would wrap as unsigned
    // and print a huge figure at the next stall. The other base fields follow totals that are not
    // reset here, so they keep their values. A counter that moves from Read to Take needs its base
    // field cleared here too.
    base.tick_wait = 0;
    base.sync_recording = 0;
    base.host_copies_wait = 0;
    base.compile_ns = 0;
    base.compiles = 0;
}

} // namespace Libraries::VideoOut
