/*
 * Writes a size-limited, timestamped text log of audio events and meters sound levels for it. The
 * first query decides from a switch whether the log is on; later calls read an atomic state before
 * they format a line and take the lock. Markers are kept as times in a ring, and each level meter
 * keeps its recent 100 ms windows, so a marker brings out the windows around it, those already
 * past as well as those still to come. One-second windows are logged without a marker.
 */
#include "runtime/services/audio_log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/switches.h"

namespace audio_log {
namespace {

// Undecided becomes Off or On in decide, and On becomes Off at the byte limit. Only ResetForTest
// goes back to Undecided.
enum class State { Undecided, Off, On };

// Monotonic, so that setting the system clock does not shift the line stamps.
u64 host_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1'000'000'000ull + static_cast<u64>(ts.tv_nsec);
}

u64 epoch_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000ull + static_cast<u64>(ts.tv_nsec) / 1'000'000ull;
}

// The log lock guards the file, its byte count, the state and the writing of marker slots.
std::mutex log_lock;
std::FILE* log_file = nullptr;
u64 bytes_written = 0;
std::atomic<State> state{State::Undecided};
std::atomic<u64> start_ns{0};
std::atomic<bool> started{false};
u64 (*clock_ns)() = host_now_ns;

// Read by the level meters without the lock: a slot is written before the count that covers it.
std::atomic<u64> marker_times[kMarkerRing];
// Counts the markers ever set, not those held: marker n sits in slot n % kMarkerRing until a later
// one overwrites it.
std::atomic<u64> marker_count{0};

// Milliseconds since the log started, 0 before that. The acquire load pairs with the release store
// in decide, so a reader that sees started also sees start_ns.
u64 now_ms() {
    if (!started.load(std::memory_order_acquire)) {
        return 0;
    }
    return (clock_ns() - start_ns.load(std::memory_order_relaxed)) / 1'000'000ull;
}

// Caller holds the log lock.
void write_line(const char* text, int length) {
    // Tested before writing, so the line that crosses the limit is still written whole and the
    // next call writes the closing notice instead of its own text.
    if (bytes_written > kByteLimit) {
        const int n = std::fprintf(log_file,
                                   "[%8llu ms] log.limit_reached bytes=%llu (further lines dropped)\n",
                                   static_cast<unsigned long long>(now_ms()),
                                   static_cast<unsigned long long>(bytes_written));
        if (n > 0) {
            bytes_written += static_cast<u64>(n);
        }
        std::fclose(log_file);
        log_file = nullptr;
        // Set under the lock together with the null file; runtime_audio_log checks the state again
        // under the same lock before it writes.
        state.store(State::Off, std::memory_order_release);
        return;
    }
    const int n = std::fprintf(log_file, "[%8llu ms] %.*s\n",
                               static_cast<unsigned long long>(now_ms()), length, text);
    if (n > 0) {
        bytes_written += static_cast<u64>(n);
    }
    // Flushed line by line, so that the log is complete up to the last line if the process dies.
    std::fflush(log_file);
}

// The log file, created or replaced; only a regular file, so that a FIFO never blocks the start
// and a device is never written.
std::FILE* create_log(const char* path) {
    struct stat st {};
    const bool exists = ::stat(path, &st) == 0;
    const int fd = exists && !S_ISREG(st.st_mode)
                       ? -1
                       : ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    // The path may have changed since the stat call, so the type is checked again on the open
    // descriptor.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (fd >= 0 || exists) {
            std::printf("Runtime: audio log %s is not a regular file\n", path);
        }
        return nullptr;
    }
    // Emptied only after the type check, which is why open has no O_TRUNC. On success the stream
    // owns the descriptor and fclose closes it.
    std::FILE* file = ::ftruncate(fd, 0) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

// Threads that arrive together queue on the lock; the first one decides and the others return at
// the second look at the state.
void decide() {
    std::lock_guard lock{log_lock};
    if (state.load(std::memory_order_acquire) != State::Undecided) {
        return;
    }
    const char* path = Common::Switches::Text("VELMORA_AUDIO_DEBUG");
    if (path == nullptr || path[0] == '\0' || (log_file = create_log(path)) == nullptr) {
        state.store(State::Off, std::memory_order_release);
        return;
    }
    // The start time comes before the first line, which needs it for its stamp. On is stored last,
    // so log.start precedes every other line.
    start_ns.store(clock_ns(), std::memory_order_relaxed);
    started.store(true, std::memory_order_release);
    const char* mode = Common::Switches::Text("VELMORA_AUDIO");
    char line[256];
    const int n = std::snprintf(line, sizeof(line), "log.start format=1 audio_mode=%s epoch_ms=%llu",
                                mode != nullptr ? mode : "default",
                                static_cast<unsigned long long>(epoch_ms()));
    // snprintf returns the length it wanted, which can exceed the buffer; at most 255 characters
    // are there to write.
    write_line(line, std::min(n, static_cast<int>(sizeof(line)) - 1));
    state.store(State::On, std::memory_order_release);
}

bool on() {
    return runtime_audio_log_enabled() != 0;
}

// True when the 100 ms window at start overlaps the marker's reach on either side. With a reach of
// 5000 ms, for example, a marker at 12000 takes the windows from 7000 to 17000. The lower bound
// stops at 0, as the subtraction would wrap.
bool in_reach(u64 marker, u64 start) {
    const u64 from = marker > kMarkerReachMs ? marker - kMarkerReachMs : 0;
    return from < start + 100 && start <= marker + kMarkerReachMs;
}

// Any of the markers numbered `first` to `last` (inclusive) reaches the window at `start`.
bool any_marker_reaches(u64 first, u64 last, u64 start) {
    // Marker numbers run on and the modulo finds the slot, so the range must stay within the last
    // kMarkerRing markers.
    for (u64 i = first; i <= last; ++i) {
        if (in_reach(marker_times[i % kMarkerRing].load(std::memory_order_relaxed), start)) {
            return true;
        }
    }
    return false;
}

// Energy is taken as a sum of squares: 2.0 over 8 samples gives sqrt(0.25) = 0.5.
float rms(double energy, u64 samples) {
    return samples == 0 ? 0.0f : static_cast<float>(std::sqrt(energy / static_cast<double>(samples)));
}

} // namespace

void LevelMeters::Add(Window& w, u64 start, u64 samples, float peak, double energy) {
    // No buffers means an empty window, so the first buffer sets the start.
    if (w.buffers == 0) {
        w.start = start;
    }
    w.peak = std::max(w.peak, peak);
    w.samples += samples;
    w.energy += energy;
    ++w.buffers;
    // 0.001 is 60 dB below a full scale of 1.0.
    if (peak >= 0.001f) {
        ++w.loud;
    }
}

// The t field is the window's start and can lie well before the line's own stamp, since windows
// may be logged later.
void LevelMeters::LogWindow(int port, const char* type, const Window& w, const char* event) {
    runtime_audio_log("%s port=%d type=%s t=%llu peak=%.4f rms=%.4f buffers=%u loud=%u", event, port,
                      type, static_cast<unsigned long long>(w.start), static_cast<double>(w.peak),
                      static_cast<double>(rms(w.energy, w.samples)), w.buffers, w.loud);
}

// Goes through the markers set since the last call and logs the stored windows they reach, oldest
// first.
void LevelMeters::ProcessMarkers(int port, const char* type) {
    const u64 count = marker_count.load(std::memory_order_acquire);
    const u64 first = count > kMarkerRing ? count - kMarkerRing : 0;
    // Markers overwritten before this meter saw them are skipped.
    markers_done_ = std::max(markers_done_, first);
    const u64 oldest = ring_count_ > kRing ? ring_count_ - kRing : 0;
    for (; markers_done_ < count; ++markers_done_) {
        for (u64 k = oldest; k < ring_count_; ++k) {
            const Window& w = ring_[k % kRing];
            if (w.start >= logged_until_ && any_marker_reaches(first, markers_done_, w.start)) {
                LogWindow(port, type, w, "audio.level");
                // Keeps a window from being logged twice when markers overlap: after the window at
                // 300 the bound is 301, and the next to qualify is 400.
                logged_until_ = w.start + 1;
            }
        }
    }
}

void LevelMeters::CloseWindow(int port, const char* type) {
    // Stored whether or not it is logged now, so that a later marker can still bring it out.
    ring_[ring_count_ % kRing] = w100_;
    ++ring_count_;
    const u64 count = marker_count.load(std::memory_order_acquire);
    // The zero check also keeps count - 1 from wrapping.
    if (count > 0 && w100_.start >= logged_until_ &&
        any_marker_reaches(count > kMarkerRing ? count - kMarkerRing : 0, count - 1, w100_.start)) {
        LogWindow(port, type, w100_, "audio.level");
        logged_until_ = w100_.start + 1;
    }
    w100_ = {};
}

void LevelMeters::Feed(int port, const char* type, u64 t, u64 samples, float peak, double energy) {
    // Has to run before CloseWindow, which may raise logged_until_ past older windows that a new
    // marker reaches; those would then be left out.
    ProcessMarkers(port, type);
    // Rounds down to the window start: t = 1234 belongs to the windows at 1200 and 1000. A buffer
    // counts wholly towards the window its t falls in.
    const u64 start100 = t / 100 * 100;
    const u64 start1s = t / 1000 * 1000;
    if (w100_.buffers > 0 && start100 != w100_.start) {
        CloseWindow(port, type);
    }
    if (w1s_.buffers > 0 && start1s != w1s_.start) {
        LogWindow(port, type, w1s_, "audio.level1s");
        w1s_ = {};
    }
    Add(w100_, start100, samples, peak, energy);
    Add(w1s_, start1s, samples, peak, energy);
}

// Closes windows that are only partly filled, which Feed would do only when a buffer for a later
// window arrives.
void LevelMeters::Flush(int port, const char* type) {
    ProcessMarkers(port, type);
    if (w100_.buffers > 0) {
        CloseWindow(port, type);
    }
    if (w1s_.buffers > 0) {
        LogWindow(port, type, w1s_, "audio.level1s");
        w1s_ = {};
    }
}

void ResetForTest(u64 (*now_ns)()) {
    std::lock_guard lock{log_lock};
    if (log_file != nullptr) {
        std::fclose(log_file);
        log_file = nullptr;
    }
    bytes_written = 0;
    started.store(false);
    start_ns.store(0);
    // The old marker times may stay, as no reader looks past the count. Meters keep their own
    // position in this count, so one used before the reset would pass over new markers until the
    // count catches up.
    marker_count.store(0);
    clock_ns = now_ns != nullptr ? now_ns : host_now_ns;
    state.store(State::Undecided);
}

} // namespace audio_log

using namespace audio_log;

extern "C" int runtime_audio_log_enabled() {
    if (state.load(std::memory_order_acquire) == State::Undecided) {
        decide();
    }
    return state.load(std::memory_order_acquire) == State::On ? 1 : 0;
}

extern "C" void runtime_audio_log(const char* format, ...) {
    if (!on()) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    std::lock_guard lock{log_lock};
    // The log may have reached its limit and closed the file since the check above, which ran
    // without the lock.
    if (state.load(std::memory_order_relaxed) != State::On) {
        return;
    }
    write_line(text, std::min(n, static_cast<int>(sizeof(text)) - 1));
}

// Does not decide the state itself, so it gives 0 until another call has started the log.
extern "C" u64 runtime_audio_log_ms() {
    return now_ms();
}

extern "C" void runtime_audio_marker(const char* reason) {
    if (!on()) {
        return;
    }
    {
        std::lock_guard lock{log_lock};
        const u64 count = marker_count.load(std::memory_order_relaxed);
        // The lock keeps two markers out of the same slot. The time is stored before the count is
        // released, so a meter that sees the new count also sees the time.
        marker_times[count % kMarkerRing].store(now_ms(), std::memory_order_relaxed);
        marker_count.store(count + 1, std::memory_order_release);
    }
    // Outside the block above because runtime_audio_log takes the same lock, which is not
    // recursive.
    runtime_audio_log("capture.marker reason=%s epoch_ms=%llu window_s=%u",
                      reason != nullptr ? reason : "?", static_cast<unsigned long long>(epoch_ms()),
                      static_cast<unsigned>(kMarkerReachMs / 1000));
}
