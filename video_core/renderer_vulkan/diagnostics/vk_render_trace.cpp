/*
 * Turns reports into a timestamped log, capped lists of named anomalies, frame capture requests
 * and summary texts. One shared state holds it all: counters and one-shot flags are atomics, while
 * texts, sets and the log file sit behind a single mutex. Descriptive texts are stored whether or
 * not tracing is on, so that the log's opening lines and FormatHeader can show them. A flip, movie
 * or anomaly trigger marks a capture pending, and ConsumeAutoCapture hands its reason out.
 * WriteSessionSummary closes the log for good, so it belongs at the end.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/switches.h"

namespace Vulkan::RenderTrace {

namespace detail {

namespace {

std::atomic<SteadyClock> g_clock{nullptr};

// The subtraction is unsigned: a clock that reads earlier than start_time would give a huge value,
// so a replacement clock must not run behind it.
u64 ElapsedNs(const State& state) {
    return SteadyNow() - state.start_time;
}

std::string LocalClockText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16]{};
    std::strftime(text, sizeof(text), "%H:%M:%S", &local);
    return text;
}

void ReportOpenErrorLocked(State& state, const std::string& message) {
    std::printf("Render trace: %s\n", message.c_str());
    std::fflush(stdout);
    if (state.log_error.empty()) {
        state.log_error = message;
    }
}

// Tests neither for a null file nor for LogByteCap, so it is only for use after a successful open;
// its bytes still count towards the cap.
void WriteHeaderLineLocked(State& state, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), state.log_file);
    state.log_bytes += line.size();
}

// Applies the request rule; the mutex is held.
void RequestCaptureLocked(State& state, std::string reason) {
    // The count rises when a capture is consumed, so requests pass at 0 to 3 and stop once the
    // fourth has been consumed. A request made while another is pending is dropped, and the
    // earlier reason stands.
    if (state.captures_taken.load() <= 3 && !state.capture_pending.load()) {
        state.capture_reason = std::move(reason);
        state.capture_pending.store(true);
    }
}

// For callers without the mutex. RecordAdmittedAnomaly already holds it and uses the Locked form,
// since one thread cannot lock a std::mutex twice.
void RequestCapture(std::string reason) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    RequestCaptureLocked(state, std::move(reason));
}

} // namespace

void SetSteadyClock(SteadyClock clock) {
    g_clock.store(clock);
}

u64 SteadyNow() {
    if (const SteadyClock clock = g_clock.load()) {
        return clock();
    }
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

State& GetState() {
    // Never deleted, so reports made during static destruction still find the state alive.
    // Initialisation runs once even under concurrent first calls, and that moment becomes the zero
    // point of the log's time stamps.
    static State* const state = [] {
        auto* made = new State{};
        made->start_time = SteadyNow();
        return made;
    }();
    return *state;
}

// Unset, empty and "0" give an empty path, meaning no log; "1" gives render_trace.log in the user
// folder; other values are the path itself.
std::filesystem::path ResolveLogPath() {
    const char* value = Common::Switches::Text("VELMORA_RENDER_TRACE");
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) {
        return {};
    }
    if (std::strcmp(value, "1") == 0) {
        const char* user_dir = Common::Switches::Text("VELMORA_GPU_USER_DIR");
        const std::filesystem::path folder =
            (user_dir != nullptr && user_dir[0] != '\0') ? user_dir : "user";
        return folder / "render_trace.log";
    }
    return value;
}

std::string PathText(const std::filesystem::path& path) {
    return path.native();
}

void EnsureLogFileLocked(State& state) {
    if (state.log_open_attempted) {
        return;
    }
    // Set before any step that can fail, so a failed open is neither retried nor reported again on
    // each later line.
    state.log_open_attempted = true;
    const std::filesystem::path path = ResolveLogPath();
    if (path.empty()) {
        return;
    }
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) {
            ReportOpenErrorLocked(state, "cannot create the log folder " +
                                             PathText(path.parent_path()) + ": " +
                                             error.message());
        }
    }
    state.log_file = std::fopen(path.c_str(), "wb");
    if (state.log_file == nullptr) {
        // Copied first because building the message may allocate and change errno.
        const int error = errno;
        ReportOpenErrorLocked(state, "cannot open " + PathText(path) + ": " +
                                         std::strerror(error) +
                                         "; the render trace is not written this session");
        return;
    }
    WriteHeaderLineLocked(state, "=== Ombrel 4 PC Render Trace Log ===\n");
    const u64 elapsed_us = ElapsedNs(state) / 1000;
    const u64 wall_us = static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    // Wall time at the log's zero point: with wall_us 5000900 and elapsed_us 2000400 the
    // difference is 3000500, giving 3000. Adding a line's stamp gives its wall time in
    // milliseconds, within rounding.
    const u64 epoch_ms = (wall_us - elapsed_us) / 1000;
    WriteHeaderLineLocked(state,
                          "[     0 ms] log.start format=1 epoch_ms=" + std::to_string(epoch_ms) + "\n");
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"gpu.info", &state.gpu_info}, {"gpu.caps", &state.gpu_caps}, {"config", &state.config}};
    for (const auto& [key, text] : texts) {
        if (!text->empty()) {
            WriteHeaderLineLocked(state, "[     0 ms] " + std::string{key} + " " + *text + "\n");
        }
    }
    for (const std::string& format : state.unsupported_formats) {
        WriteHeaderLineLocked(state, "[     0 ms] gpu.unsupported_format " + format + "\n");
    }
    std::fflush(state.log_file);
}

void WriteLogLocked(State& state, std::string_view key, std::string_view value) {
    EnsureLogFileLocked(state);
    // The new line's length is not part of the test, so the line that crosses the cap is written
    // whole and those after it are dropped.
    if (state.log_file == nullptr || state.log_bytes > LogByteCap) {
        return;
    }
    char prefix[32];
    // Padded to six places: 1234 ms gives "[  1234 ms] ", 12 characters. Even the largest 64-bit
    // nanosecond count needs only 20, so the buffer always holds the prefix.
    const int length = std::snprintf(prefix, sizeof(prefix), "[%6llu ms] ",
                                     static_cast<unsigned long long>(ElapsedNs(state) / 1000000));
    std::fwrite(prefix, 1, static_cast<std::size_t>(length), state.log_file);
    std::fwrite(key.data(), 1, key.size(), state.log_file);
    std::fputc(' ', state.log_file);
    std::fwrite(value.data(), 1, value.size(), state.log_file);
    std::fputc('\n', state.log_file);
    state.log_bytes += static_cast<u64>(length) + key.size() + 1 + value.size() + 1;
    std::fflush(state.log_file);
}

void WriteLine(std::string_view key, std::string_view value) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    WriteLogLocked(state, key, value);
}

bool ClaimOnceKey(std::string_view event, std::string key) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    auto& keys = state.once_keys[std::string{event}];
    // The 64th key is still accepted, since the size is 63 when it arrives. After that the answer
    // is false for new and known keys alike.
    if (keys.size() >= MaxOnceKeys) {
        return false;
    }
    return keys.insert(std::move(key)).second;
}

bool AdmitAnomaly(Anomaly anomaly) {
    const auto index = static_cast<std::size_t>(anomaly);
    AnomalyTally& tally = GetState().anomaly_tallies[index];
    if (!Enabled()) {
        // Reading first stops refused reports from raising the counter until it wraps and admits
        // again. The fetch_add settles races: only threads that draw 0 to 7 pass.
        if (tally.off_reports.load(std::memory_order_relaxed) >= MaxOffReports) {
            return false;
        }
        return tally.off_reports.fetch_add(1, std::memory_order_relaxed) < MaxOffReports;
    }
    // This count is read without the mutex and may be stale, so RecordAdmittedAnomaly tests the
    // limit again under it.
    return AnomalyInfos[index].log_every ||
           tally.detail_count.load(std::memory_order_relaxed) < MaxDetails;
}

void RecordAdmittedAnomaly(Anomaly anomaly, std::string detail, bool capture) {
    const auto index = static_cast<std::size_t>(anomaly);
    const AnomalyInfo& info = AnomalyInfos[index];
    const bool enabled = Enabled();
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    auto& details = state.anomaly_details[index];
    // Stays false for a repeated detail and for a full set. Past 64 details a log_every anomaly is
    // therefore still logged but no longer enters recent_anomalies.
    bool fresh = false;
    if (details.size() < MaxDetails) {
        fresh = details.insert(detail).second;
        state.anomaly_tallies[index].detail_count.store(static_cast<u32>(details.size()),
                                                         std::memory_order_relaxed);
    }
    if (fresh) {
        if (state.recent_anomalies.size() >= MaxRecentAnomalies) {
            state.recent_anomalies.pop_front();
        }
        state.recent_anomalies.push_back("[" + LocalClockText() + "] " + std::string{info.name} +
                                         " " + detail);
        if (!enabled) {
            return;
        }
    } else if (!enabled || !info.log_every) {
        return;
    }
    WriteLogLocked(state, info.name, detail);
    // capture is tested first, so a report that wants none does not use up the single
    // anomaly-driven request allowed per process.
    if (capture && !state.anomaly_capture_requested.exchange(true)) {
        RequestCaptureLocked(state, "auto_" + std::string{info.name});
    }
}

} // namespace detail

// Fixed by the first call. The test is the reverse of the one in ResolveLogPath, so tracing is on
// for the values that give a path there.
bool Enabled() {
    static const bool enabled = [] {
        const char* value = Common::Switches::Text("VELMORA_RENDER_TRACE");
        return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

void SetGpuInfo(std::string info, std::string caps) {
    detail::State& state = detail::GetState();
    std::scoped_lock lock{state.mutex};
    // Read before EnsureLogFileLocked sets it: when this very call opens the log, the opening
    // lines already carry both texts, and logging them again would duplicate them.
    const bool open_before = state.log_open_attempted;
    const bool info_changed = !info.empty() && info != state.gpu_info;
    const bool caps_changed = !caps.empty() && caps != state.gpu_caps;
    if (!info.empty()) {
        state.gpu_info = std::move(info);
    }
    if (!caps.empty()) {
        state.gpu_caps = std::move(caps);
    }
    if (!Enabled()) {
        return;
    }
    detail::EnsureLogFileLocked(state);
    if (!open_before || state.log_file == nullptr) {
        return;
    }
    if (info_changed) {
        detail::WriteLogLocked(state, "gpu.info", state.gpu_info);
    }
    if (caps_changed) {
        detail::WriteLogLocked(state, "gpu.caps", state.gpu_caps);
    }
}

void AddUnsupportedFormat(const std::string& text) {
    detail::State& state = detail::GetState();
    std::scoped_lock lock{state.mutex};
    const bool open_before = state.log_open_attempted;
    // Past 24 entries a format is no longer stored, but it still gets its own line if the log was
    // already open.
    if (state.unsupported_formats.size() < detail::MaxUnsupportedFormats) {
        state.unsupported_formats.push_back(text);
    }
    if (!Enabled()) {
        return;
    }
    detail::EnsureLogFileLocked(state);
    if (open_before && state.log_file != nullptr) {
        detail::WriteLogLocked(state, "gpu.unsupported_format", text);
    }
}

void SetConfigSummary(std::string_view text) {
    detail::State& state = detail::GetState();
    std::scoped_lock lock{state.mutex};
    if (state.config == text) {
        return;
    }
    const bool open_before = state.log_open_attempted;
    state.config = text;
    if (!Enabled()) {
        return;
    }
    detail::EnsureLogFileLocked(state);
    if (open_before && state.log_file != nullptr) {
        detail::WriteLogLocked(state, "config", state.config);
    }
}

namespace {

// Stores a descriptive text and logs it under key when it changed.
void StoreAndLog(std::string detail::State::*field, std::string_view key, std::string text) {
    // Does not look at log_open_attempted as the setters above do: the fields passed here are not
    // among the opening lines, so a log opened by this call has not shown them yet.
    detail::State& state = detail::GetState();
    std::scoped_lock lock{state.mutex};
    if (state.*field == text) {
        return;
    }
    state.*field = std::move(text);
    if (Enabled()) {
        detail::WriteLogLocked(state, key, state.*field);
    }
}

} // namespace

void SetDisplayInfo(u32 guest_width, u32 guest_height, u32 frame_width, u32 frame_height,
                    bool fsr1, bool rcas, bool srgb_in, f32 bar0, f32 bar1, f32 bar2, f32 bar3) {
    char text[160];
    // StoreAndLog compares this text, so bars that agree to three decimals, such as 0.5001 and
    // 0.5002, cause no new line.
    std::snprintf(text, sizeof(text),
                  "guest=%ux%u frame=%ux%u srgb_in=%d fsr1=%d rcas=%d "
                  "movie_bars=(%.3f,%.3f,%.3f,%.3f)",
                  guest_width, guest_height, frame_width, frame_height, srgb_in ? 1 : 0,
                  fsr1 ? 1 : 0, rcas ? 1 : 0, static_cast<double>(bar0), static_cast<double>(bar1),
                  static_cast<double>(bar2), static_cast<double>(bar3));
    StoreAndLog(&detail::State::display, "display.state", text);
}

void SetSceneSize(u32 width, u32 height) {
    char text[64];
    std::snprintf(text, sizeof(text), "raster=%ux%u half=%ux%u", width, height, width / 2,
                  height / 2);
    StoreAndLog(&detail::State::scene, "scene.size", text);
}

void SetPresentMode(std::string_view name) {
    detail::State& state = detail::GetState();
    std::scoped_lock lock{state.mutex};
    state.present_mode = name;
}

void NoteAcquireFailure(AcquireFailure kind, std::string_view detail) {
    Count(kind == AcquireFailure::Timeout ? Counter::AcquireTimeouts : Counter::AcquireErrors, 1);
    detail::State& state = detail::GetState();
    std::scoped_lock lock{state.mutex};
    state.last_acquire_failure = detail;
}

// Counts with tracing on or off. Relaxed order is enough because no reader treats a counter as a
// sign that other data is ready.
void Count(Counter counter, u64 amount) {
    detail::GetState().counters[static_cast<std::size_t>(counter)].fetch_add(
        amount, std::memory_order_relaxed);
}

void OnFlip() {
    if (!Enabled()) {
        return;
    }
    detail::State& state = detail::GetState();
    // One is added so that a flip in the first millisecond is not stored as 0, which stands for no
    // flip yet.
    const u64 now = (detail::SteadyNow() - state.start_time) / 1000000 + 1;
    if (state.startup_capture_requested.load()) {
        return;
    }
    u64 first = 0;
    // Succeeds once, storing the time of the first flip; on failure it loads that stored time into
    // first.
    if (state.first_flip_ms.compare_exchange_strong(first, now)) {
        return;
    }
    // A first flip at 500 ms is stored as 501. A flip at 3499 ms gives 3500 - 501 = 2999 and
    // returns; one at 3500 ms gives 3000 and goes on.
    if (now - first < 3000) {
        return;
    }
    if (state.startup_capture_requested.exchange(true)) {
        return;
    }
    detail::RequestCapture("auto_startup");
}

void OnMovieFrame() {
    if (!Enabled()) {
        return;
    }
    detail::State& state = detail::GetState();
    // fetch_add returns the count before this frame, so 14 is met on the fifteenth movie frame, by
    // one caller.
    if (state.movie_frames.fetch_add(1) != 14) {
        return;
    }
    if (state.movie_capture_requested.exchange(true)) {
        return;
    }
    detail::RequestCapture("auto_movie");
}

bool ConsumeAutoCapture(std::string& reason) {
    detail::State& state = detail::GetState();
    if (!state.capture_pending.exchange(false)) {
        return false;
    }
    std::scoped_lock lock{state.mutex};
    // Counted here rather than at the request, so the limit in RequestCaptureLocked applies to
    // captures handed out.
    state.captures_taken.fetch_add(1);
    reason = std::move(state.capture_reason);
    state.capture_reason.clear();
    return true;
}

std::string FormatPresentSummary() {
    detail::State& state = detail::GetState();
    std::string text = "Present summary:";
    // Relies on the presentation counters standing first in the list, with SwapchainRecreates last
    // among them. Zeros are printed too.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(Counter::SwapchainRecreates); ++i) {
        text += " " + std::string{CounterNames[i]} + "=" + std::to_string(state.counters[i].load());
    }
    std::scoped_lock lock{state.mutex};
    text += " last_acquire_failure=";
    text += state.last_acquire_failure.empty() ? "none" : state.last_acquire_failure;
    text += " present_mode=";
    text += state.present_mode.empty() ? "none" : state.present_mode;
    text += "\n";
    return text;
}

void WritePresentSummary(std::FILE* stream) {
    if (detail::GetState().present_summary_written.exchange(true)) {
        return;
    }
    const std::string text = FormatPresentSummary();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void WriteSessionSummary() {
    // Comes before the lock below because FormatPresentSummary takes the same mutex, and before
    // the Enabled test so it is printed without tracing too.
    WritePresentSummary(stdout);
    if (!Enabled()) {
        return;
    }
    detail::State& state = detail::GetState();
    if (state.session_summary_written.exchange(true)) {
        return;
    }
    std::scoped_lock lock{state.mutex};
    if (state.log_file == nullptr) {
        return;
    }
    std::string value;
    for (std::size_t i = 0; i < CounterCount; ++i) {
        if (i != 0) {
            value += ' ';
        }
        value += std::string{CounterNames[i]} + "=" + std::to_string(state.counters[i].load());
    }
    std::string spent;
    for (std::size_t i = 0; i < AnomalyCount; ++i) {
        // A full set means that further details of this anomaly may be absent from the log.
        if (state.anomaly_details[i].size() >= detail::MaxDetails) {
            if (!spent.empty()) {
                spent += ',';
            }
            spent += AnomalyInfos[i].name;
        }
    }
    if (!spent.empty()) {
        value += " details_budget_reached=" + spent;
    }
    detail::WriteLogLocked(state, "session.summary", value);
    std::fclose(state.log_file);
    // log_open_attempted stays true, so later lines are dropped. Opening the path again would
    // erase the finished log, as the file is opened for writing from scratch.
    state.log_file = nullptr;
}

std::string FormatHeader() {
    detail::State& state = detail::GetState();
    std::scoped_lock lock{state.mutex};
    std::string text;
    text.reserve(2048);
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"gpu: ", &state.gpu_info},  {"caps: ", &state.gpu_caps},
        {"settings: ", &state.config}, {"scene: ", &state.scene},
        {"display: ", &state.display}, {"trace_log_error: ", &state.log_error}};
    for (const auto& [label, value] : texts) {
        if (!value->empty()) {
            text += std::string{label} + *value + "\n";
        }
    }
    // The first counter is printed even at zero and the rest only when nonzero, as in "anomalies:
    // presented=0 fmt_retry=2".
    text += "anomalies: " + std::string{CounterNames[0]} + "=" +
            std::to_string(state.counters[0].load());
    for (std::size_t i = 1; i < CounterCount; ++i) {
        const u64 value = state.counters[i].load();
        if (value != 0) {
            text += " " + std::string{CounterNames[i]} + "=" + std::to_string(value);
        }
    }
    text += "\n";
    if (!state.unsupported_formats.empty()) {
        text += "unsupported_formats:\n";
        for (const std::string& format : state.unsupported_formats) {
            text += "  " + format + "\n";
        }
    }
    if (!state.recent_anomalies.empty()) {
        text += "recent_anomalies:\n";
        for (const std::string& entry : state.recent_anomalies) {
            text += "  " + entry + "\n";
        }
    }
    return text;
}

void OnFrameCaptureSaved(std::string_view trace_path, std::string_view screenshot_path,
                         std::string_view reason) {
    Log("capture.saved", [&] {
        return "reason=" + std::string{reason} + " trace=" + std::string{trace_path} +
               " screenshot=" + std::string{screenshot_path};
    });
}

} // namespace Vulkan::RenderTrace
