/*
 * Declares the trace's public calls and the state behind them, and builds its name tables at
 * compile time. Each macro list yields an enum and an array in the same order, so an enumerator's
 * value is its index there and in the matching arrays of State. The templates make a report's text
 * only after a first test has let it through, then pass it to a function that takes the state's
 * mutex. Recording an anomaly raises no counter, so a caller that wants both also calls Count.
 */
#pragma once

// The process-wide render trace: keyed log lines, named anomalies, session counters, automatic
// capture requests and the summaries built from them.

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Vulkan::RenderTrace {

// X(enumerator, name)
#define VELMORA_RENDER_TRACE_COUNTERS(X)                                                           \
    X(Presented, "presented")                                                                      \
    X(PresentSkips, "present_skips")                                                               \
    X(AcquireTimeouts, "acquire_timeouts")                                                         \
    X(AcquireErrors, "acquire_errors")                                                             \
    X(SwapchainRecreates, "swapchain_recreates")                                                   \
    X(ShaderCapFail, "shader_cap_fail")                                                            \
    X(ShaderCompFail, "shader_comp_fail")                                                          \
    X(GfxPipeFail, "gfx_pipe_fail")                                                                \
    X(CsPipeFail, "cs_pipe_fail")                                                                  \
    X(PipePendingDrop, "pipe_pending_drop")                                                        \
    X(BindFalse, "bind_false")                                                                     \
    X(InvalidTsharp, "invalid_tsharp")                                                             \
    X(DepthSub, "depth_sub")                                                                       \
    X(FormatRetry, "fmt_retry")                                                                    \
    X(StillNotFit, "still_not_fit")                                                                \
    X(PoolMismatch, "pool_mismatch")                                                               \
    X(OverlapFail, "overlap_fail")                                                                 \
    X(OverlapViewLost, "overlap_view_lost")                                                        \
    X(OverlapViewKept, "overlap_view_kept")                                                        \
    X(VmaFallback, "vma_fallback")                                                                 \
    X(AvplayerError, "avplayer_err")

// X(enumerator, name, log_every)
#define VELMORA_RENDER_TRACE_ANOMALIES(X)                                                          \
    X(AvplayerVideoOpenFail, "avplayer.video_open_fail", false)                                    \
    X(AvplayerDemuxFail, "avplayer.demux_fail", false)                                             \
    X(AvplayerSwsFail, "avplayer.sws_fail", false)                                                 \
    X(AvplayerSendPacketFail, "avplayer.send_pkt_fail", false)                                     \
    X(AvplayerReceiveFrameFail, "avplayer.recv_frame_fail", false)                                 \
    X(FlipQueueFull, "vo.flip_queue_full", false)                                                  \
    X(BufferFallback, "vma.buffer_fallback", false)                                                \
    X(ImageFallback, "vma.image_fallback", false)                                                  \
    X(PresenterFallback, "vma.presenter_fallback", false)                                          \
    X(CsCreateFail, "pipeline.cs_create_fail", false)                                              \
    X(GfxCreateFail, "pipeline.gfx_create_fail", false)                                            \
    X(GfxAsyncFail, "pipeline.gfx_async_fail", false)                                              \
    X(SquareFail, "pipeline.square_fail", false)                                                   \
    X(UnsupportedStage, "pipeline.unsupported_stage", false)                                       \
    X(ShaderCaptureFail, "shader.capture_fail", false)                                             \
    X(ShaderCompileFail, "shader.compile_fail", false)                                             \
    X(DeviceLost, "device.lost", true)                                                             \
    X(PngNoMemory, "capture.png_nomem", false)                                                     \
    X(PngWriteFail, "capture.png_write_fail", false)                                               \
    X(ScreenshotFormat, "screenshot.unsupported_fmt", false)                                       \
    X(PresentSkip, "present.skip", false)                                                          \
    X(SwapchainCreateFail, "swapchain.create_fail", false)                                         \
    X(SwapchainRecreate, "swapchain.recreate", true)                                               \
    X(InvalidTsharp, "tex.invalid_tsharp", false)                                                  \
    X(DepthAsColor, "tex.depth_as_color", false)                                                   \
    X(FormatRetry, "tex.format_retry", false)                                                      \
    X(FormatUnsupported, "tex.format_unsupported", false)                                          \
    X(OverlapFail, "tex.overlap_fail", false)                                                      \
    X(OverlapViewLost, "tex.overlap_view_lost", false)                                             \
    X(OverlapViewKept, "tex.overlap_view_kept", false)                                             \
    X(FindDepthSub, "tex.find_depth_sub", false)

// Keeps the id and swallows the rest, so it fits the two-argument and the three-argument list
// alike: X(Presented, "presented") becomes "Presented,".
#define VELMORA_ENUMERATOR(id, ...) id,
// Order matters: FormatPresentSummary prints the entries up to SwapchainRecreates, and
// FormatHeader prints entry 0 even when its count is zero.
enum class Counter : u32 { VELMORA_RENDER_TRACE_COUNTERS(VELMORA_ENUMERATOR) };
enum class Anomaly : u32 { VELMORA_RENDER_TRACE_ANOMALIES(VELMORA_ENUMERATOR) };
#undef VELMORA_ENUMERATOR

#define VELMORA_COUNTER_NAME(id, name) std::string_view{name},
// Length and element type are deduced from the entries; naming std::string_view in each one keeps
// the type from becoming const char*.
inline constexpr std::array CounterNames{VELMORA_RENDER_TRACE_COUNTERS(VELMORA_COUNTER_NAME)};
#undef VELMORA_COUNTER_NAME

struct AnomalyInfo {
    std::string_view name;
    // With tracing on, true logs each report, repeats included; false logs a distinct detail once,
    // for at most 64 details.
    bool log_every;
};
#define VELMORA_ANOMALY_INFO(id, name, log_every) AnomalyInfo{name, log_every},
inline constexpr std::array AnomalyInfos{VELMORA_RENDER_TRACE_ANOMALIES(VELMORA_ANOMALY_INFO)};
#undef VELMORA_ANOMALY_INFO

inline constexpr std::size_t CounterCount = CounterNames.size();
inline constexpr std::size_t AnomalyCount = AnomalyInfos.size();
// Adding or removing a list entry fails the build until these totals are changed with it.
static_assert(CounterCount == 21 && AnomalyCount == 31);

enum class AcquireFailure : u32 { Timeout = 0, Error = 1 };

namespace detail {

inline constexpr std::size_t MaxUnsupportedFormats = 24;
// One limit for all anomalies together; the oldest entry is dropped first.
inline constexpr std::size_t MaxRecentAnomalies = 32;
// Distinct details per anomaly; a repeat takes up no room.
inline constexpr std::size_t MaxDetails = 64;
inline constexpr std::size_t MaxOnceKeys = 64;
// Reports let through per anomaly while tracing is off, repeats included.
inline constexpr u32 MaxOffReports = 8;
// 16777215 bytes. It is tested before a line is written, so the file can end up somewhat longer.
inline constexpr u64 LogByteCap = 0xFFFFFF;

struct AnomalyTally {
    std::atomic<u32> off_reports{0};
    // Written under the state's mutex, read without it by the admission test.
    std::atomic<u32> detail_count{0};
};

// One instance, made by GetState. The atomics ahead of the mutex are used without needing it, and
// the one-shot flags are claimed with exchange so that a single thread wins.
struct State {
    std::array<std::atomic<u64>, CounterCount> counters{};
    std::array<AnomalyTally, AnomalyCount> anomaly_tallies{};
    // Set after capture_reason is filled; while it is true, new requests are dropped.
    std::atomic<bool> capture_pending{false};
    // Raised by ConsumeAutoCapture, not by the request.
    std::atomic<u32> captures_taken{0};
    std::atomic<u32> movie_frames{0};
    // Milliseconds since start_time plus one, so that 0 can mean no flip yet.
    std::atomic<u64> first_flip_ms{0};
    std::atomic<bool> startup_capture_requested{false};
    std::atomic<bool> movie_capture_requested{false};
    // One flag for all anomalies together, not one each.
    std::atomic<bool> anomaly_capture_requested{false};
    std::atomic<bool> session_summary_written{false};
    // Separate from the session flag because the present summary can be written on its own and
    // without tracing.
    std::atomic<bool> present_summary_written{false};

    // Not recursive: functions ending in Locked expect it held, and a function that takes it must
    // not be called while holding it.
    std::mutex mutex;
    // Guarded by mutex from here on.
    u64 start_time = 0; // steady nanoseconds
    std::string gpu_info;
    std::string gpu_caps;
    std::string config;
    // Scene and display appear in FormatHeader but not among the log's opening lines.
    std::string scene;
    std::string display;
    std::string present_mode;
    std::string last_acquire_failure;
    std::string capture_reason;
    // The first failure in setting up the log; later ones do not replace it.
    std::string log_error;
    std::vector<std::string> unsupported_formats;
    std::deque<std::string> recent_anomalies;
    std::array<std::unordered_set<std::string>, AnomalyCount> anomaly_details;
    // Claimed keys by event; each event has its own limit of MaxOnceKeys.
    std::unordered_map<std::string, std::unordered_set<std::string>> once_keys;
    // Null before the open, after a failed open and after WriteSessionSummary; log_open_attempted
    // tells the first case from the others.
    std::FILE* log_file = nullptr;
    bool log_open_attempted = false;
    u64 log_bytes = 0;
};

State& GetState();
std::filesystem::path ResolveLogPath();
std::string PathText(const std::filesystem::path& path);
// Needs the mutex held. log_file may still be null afterwards, so callers test it before writing.
void EnsureLogFileLocked(State& state);
void WriteLogLocked(State& state, std::string_view key, std::string_view value);

// Takes the mutex and writes one line.
void WriteLine(std::string_view key, std::string_view value);
// Whether the key is new to the event and the event still has room; records it.
bool ClaimOnceKey(std::string_view event, std::string key);
// The admission test of a report, before its detail is made.
bool AdmitAnomaly(Anomaly anomaly);
// Takes the mutex itself; call it only after AdmitAnomaly has returned true for the same anomaly.
void RecordAdmittedAnomaly(Anomaly anomaly, std::string detail, bool capture);

// Steady nanoseconds; tests replace the clock before the state's first use or compare against it.
using SteadyClock = u64 (*)();
void SetSteadyClock(SteadyClock clock);
u64 SteadyNow();

} // namespace detail

bool Enabled();

// value: a text, or a callable returning one (called only while tracing is on).
template <typename Value>
void Log(std::string_view key, Value&& value) {
    if (!Enabled()) {
        return;
    }
    if constexpr (std::is_invocable_v<Value&>) {
        // The text is owned here until the line is written. The callable runs before the mutex is
        // taken, so it may use the trace itself.
        const std::string text{value()};
        detail::WriteLine(key, text);
    } else {
        detail::WriteLine(key, std::string_view{value});
    }
}

// Writes the made text under the event once per distinct made key (at most 64 keys per event).
template <typename KeyMaker, typename TextMaker>
void LogOnce(KeyMaker&& make_key, std::string_view event, TextMaker&& make_text) {
    if (!Enabled()) {
        return;
    }
    // Claiming the key first means that the text is made only for the report that is going to be
    // written.
    if (!detail::ClaimOnceKey(event, std::string{make_key()})) {
        return;
    }
    const std::string text{make_text()};
    detail::WriteLine(event, text);
}

void SetGpuInfo(std::string info, std::string caps);
void AddUnsupportedFormat(const std::string& text);
void SetConfigSummary(std::string_view text);
void SetDisplayInfo(u32 guest_width, u32 guest_height, u32 frame_width, u32 frame_height,
                    bool fsr1, bool rcas, bool srgb_in, f32 bar0, f32 bar1, f32 bar2, f32 bar3);
void SetSceneSize(u32 width, u32 height);
void SetPresentMode(std::string_view name);
void NoteAcquireFailure(AcquireFailure kind, std::string_view detail);

// detail: a NUL-terminated text, or a callable making it, called only once the report is admitted.
template <typename Detail>
void RecordAnomaly(Anomaly anomaly, Detail&& detail, bool capture) {
    // The parameter does not get in the way: before :: only namespaces, types and templates are
    // looked up, so detail still names the namespace.
    if (!detail::AdmitAnomaly(anomaly)) {
        return;
    }
    if constexpr (std::is_invocable_v<Detail&>) {
        detail::RecordAdmittedAnomaly(anomaly, std::string{detail()}, capture);
    } else {
        detail::RecordAdmittedAnomaly(anomaly, std::string{detail}, capture);
    }
}

void Count(Counter counter, u64 amount);
void OnFlip();
void OnMovieFrame();
// False leaves reason unchanged; true hands over the request and uses up one of the four captures.
bool ConsumeAutoCapture(std::string& reason);

std::string FormatPresentSummary();
void WritePresentSummary(std::FILE* stream);
// Closes an open log; lines sent to it afterwards are dropped.
void WriteSessionSummary();
std::string FormatHeader();
void OnFrameCaptureSaved(std::string_view trace_path, std::string_view screenshot_path,
                         std::string_view reason);

} // namespace Vulkan::RenderTrace
