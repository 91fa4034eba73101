/*
 * Records the passes, draws, dispatches, images and buffer contents of a stretch of rendering and
 * writes them as a text report, with a matching PNG path queued for a screenshot. BeginPass opens
 * an entry, Sampled and Buffer queue what is bound, and the next Draw or Dispatch moves that queue
 * into the entry. OnFlip counts flips, arms a capture when there is a reason, and closes a
 * recording that runs too long. The recording is guarded by capture_mutex and the texts for
 * outside readers by result_mutex; where both are held, capture_mutex is taken first.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "core/base/memory.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/texture_cache/image_info.h"

#include "common/switches.h"

namespace Vulkan::FrameCapture {

// Guards display_buffers and the writing of display_list; readers of display_list rely on
// display_count instead.
std::mutex display_mutex;
// Lock-free copy of the first DisplayListSize addresses. A slot is written once, before
// display_count covers it, and not changed afterwards.
std::array<u64, DisplayListSize> display_list{};
std::atomic<u32> display_count{0};
// The full list without a size limit, in order of registration and free of duplicates.
std::vector<u64> display_buffers;

// Registers an address once; repeats are ignored. An address that no longer fits display_list is
// still found through the locked list.
void AddDisplayBuffer(u64 address) {
    std::scoped_lock lock{display_mutex};
    if (std::find(display_buffers.begin(), display_buffers.end(), address) !=
        display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 count = display_count.load(std::memory_order_relaxed);
    if (count < DisplayListSize) {
        display_list[count] = address;
        // The release store publishes the slot written just above: a reader that sees the new
        // count with its acquire load also sees the address.
        display_count.store(count + 1, std::memory_order_release);
    }
}

// Searches the lock-free list first, so a hit costs no mutex.
bool IsDisplayBuffer(u64 address) {
    const u32 count = display_count.load(std::memory_order_acquire);
    if (std::find(display_list.begin(), display_list.begin() + count, address) !=
        display_list.begin() + count) {
        return true;
    }
    // A list that is not full holds every registered address, so a miss is final. Only a full list
    // may have overflowed into display_buffers, which needs the lock.
    if (count < DisplayListSize) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return std::find(display_buffers.begin(), display_buffers.end(), address) !=
           display_buffers.end();
}

} // namespace Vulkan::FrameCapture

// The frame capture.

namespace Vulkan::FrameCapture {

// OnFlip tests this without a lock and tests it again under capture_mutex before ending a
// recording, since BeginPass may have ended it in between.
std::atomic<u32> state{Idle};
// Counts flips from 1; the arming and recording limits are differences between values of this
// counter.
std::atomic<u64> flips{0};
// Kept because BeginPass can close a recording and must then name a presented buffer, which only
// OnFlip is told.
std::atomic<u64> last_presented{0};
u64 armed_at_flip = 0;
std::atomic<u64> recording_at_flip{0};
// Set by Request and consumed at the next idle flip, so a request made during a recording waits
// for it to end.
std::atomic<bool> requested{false};

namespace {

// Limits what one draw or dispatch can queue, duplicates included; MaxSampled limits the distinct
// images an entry keeps.
constexpr std::size_t MaxPendingSampled = 64;
constexpr std::size_t MaxSkipRecords = 16;
constexpr std::size_t MaxShaders = 8;
constexpr std::size_t MaxSampled = 32;
constexpr std::size_t MaxViewports = 3;
constexpr std::size_t MaxViewChanges = 32;
// Buffer dumps are long, so an entry keeps only those of its first four draws or dispatches.
constexpr u32 MaxBufferDraws = 4;
constexpr u64 MaxDumpBytes = 1024;
constexpr std::size_t MaxQueuedScreenshots = 4;
// Flips to wait after arming before OnFlip starts the recording itself.
constexpr u64 ArmedFlips = 2;
// The report header spells this limit out as "4-flip", so the text in WriteReport has to change
// along with it.
constexpr u64 RecordingFlips = 4;

std::mutex capture_mutex;
// Guarded by capture_mutex.
std::vector<Entry> entries;
std::vector<SampledImage> pending_sampled;
std::vector<std::string> pending_buffers;
std::vector<SkipStat> pending_skips;
// Counts all skips during a recording, including those that found no room in pending_skips.
u64 total_skips = 0;
// True while the last entry may still be extended by BeginPass. A dispatch clears it, so a pass
// resumed after compute work gets a new entry and the report keeps the real order.
bool pass_open = false;
// Makes names unique when two reports are written within the same second.
u32 sequence = 0;

std::mutex result_mutex;
// Guarded by result_mutex.
std::string requested_reason = "manual";
// The reason of the capture in progress, kept apart from requested_reason so that a new request
// does not relabel it.
std::string active_reason = "manual";
std::string result;
std::string completed_notice;
std::deque<std::string> pending_screenshots;

// Read once, at the first flip; only the vblank thread touches it.
std::optional<std::string> trigger;
bool trigger_read = false;

// Saturates instead of wrapping: 300 becomes 255, where a plain cast would give 44.
u8 Clamp8(u32 value) {
    return static_cast<u8>(std::min<u32>(value, 255));
}

// A missing image becomes an empty target with address 0, which Describe prints as a dash. Colour
// targets thus keep their slot positions.
Target FromInfo(const VideoCore::ImageInfo* info) {
    if (info == nullptr) {
        return {};
    }
    return {
        .address = info->guest_address,
        .format = static_cast<u32>(info->pixel_format),
        .width = info->size.width,
        .height = info->size.height,
        .levels = Clamp8(info->resources.levels),
        .layers = Clamp8(info->resources.layers),
        .samples = Clamp8(info->num_samples),
    };
}

// Requires capture_mutex. It leaves the state alone, so the caller sets that itself.
void ResetCaptureBuffersLocked() {
    entries.clear();
    pending_sampled.clear();
    pending_buffers.clear();
    pending_skips.clear();
    total_skips = 0;
    pass_open = false;
}

// Takes result_mutex, so callers must not hold it. An empty notice keeps the earlier one, which
// lets progress messages pass without erasing an unread completion notice.
void SetResult(std::string text, std::string notice) {
    std::printf("Frame capture: %s\n", text.c_str());
    std::fflush(stdout);
    std::scoped_lock lock{result_mutex};
    result = std::move(text);
    if (!notice.empty()) {
        completed_notice = std::move(notice);
    }
}

// Notes where the bound views differ from the last ones recorded for this entry. When there are
// none yet, the comparison is with the plain image at level 0, layer 0, so ordinary views add no
// line. A non-null views must hold one element per colour target.
void RecordViewsLocked(Entry& entry, const std::vector<Target>& colors, const ColorView* views) {
    if (views == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < colors.size(); ++i) {
        if (colors[i].address == 0) {
            continue;
        }
        const ColorView& view = views[i];
        const bool changed =
            entry.views.empty()
                ? view.address != colors[i].address || view.level != 0 || view.layer != 0
                : i >= entry.views.size() || entry.views[i] != view;
        if (changed && entry.view_changes.size() < MaxViewChanges) {
            // The change takes effect with the next draw, hence draws + 1: after three draws it is
            // reported as draw 4.
            entry.view_changes.push_back(
                fmt::format("cb{} draw {}: addr={:#x} image={:#x} level={} layer={}", i,
                            entry.draws + 1, view.address, colors[i].address, view.level,
                            view.layer));
        }
    }
    entry.views.assign(views, views + colors.size());
}

// Moves the queued bindings into the entry and empties both queues even when nothing is kept, so
// that they cannot leak into a later draw. Call it after counting the draw, since the buffer limit
// tests the new count.
void TakePendingLocked(Entry& entry) {
    for (const SampledImage& image : pending_sampled) {
        if (entry.sampled.size() < MaxSampled &&
            std::find(entry.sampled.begin(), entry.sampled.end(), image) == entry.sampled.end()) {
            entry.sampled.push_back(image);
        }
    }
    pending_sampled.clear();
    if (entry.draws <= MaxBufferDraws) {
        std::move(pending_buffers.begin(), pending_buffers.end(),
                  std::back_inserter(entry.buffers));
    }
    pending_buffers.clear();
}

void AddShader(Entry& entry, u64 hash) {
    if (entry.shaders.size() < MaxShaders &&
        std::find(entry.shaders.begin(), entry.shaders.end(), hash) == entry.shaders.end()) {
        entry.shaders.push_back(hash);
    }
}

// VELMORA_CAPTURE_DIR is used as it stands. Otherwise a captures folder is placed under
// VELMORA_GPU_USER_DIR, or under the relative folder "user" when that is unset or empty too.
std::filesystem::path CapturesFolder() {
    const char* dir = Common::Switches::Text("VELMORA_CAPTURE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return std::filesystem::path{dir};
    }
    const char* user = Common::Switches::Text("VELMORA_GPU_USER_DIR");
    const std::filesystem::path base = user != nullptr && user[0] != '\0' ? user : "user";
    return base / "captures";
}

// Reads the recording directly, so capture_mutex must be held. Entries are numbered from 0 in the
// order they were recorded.
void WriteReport(std::FILE* file, const std::string& reason, u64 presented, bool timeout,
                 u64 flip) {
    std::fprintf(file, "capture_reason: %s%s\n", reason.c_str(),
                 timeout ? " (4-flip timeout flush)" : "");
    std::fprintf(file, "flip: %llu\n", static_cast<unsigned long long>(flip));
    const std::string header = RenderTrace::FormatHeader();
    if (!header.empty()) {
        std::fwrite(header.data(), 1, header.size(), file);
    }
    std::fprintf(file, "presented buffer %#llx\n", static_cast<unsigned long long>(presented));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const bool pass = entry.kind == Entry::Pass;
        if (pass) {
            std::fprintf(file, "\n#%u PASS draws %u (indices %llu), vs/ps", static_cast<u32>(i),
                         entry.draws, static_cast<unsigned long long>(entry.indices));
        } else {
            std::fprintf(file, "\n#%u COMPUTE dispatches %u, cs", static_cast<u32>(i),
                         entry.draws);
        }
        for (const u64 hash : entry.shaders) {
            std::fprintf(file, " %016llx", static_cast<unsigned long long>(hash));
        }
        std::fputc('\n', file);
        for (std::size_t k = 0; k < entry.colors.size(); ++k) {
            std::fprintf(file, "  color%zu %s\n", k, Describe(entry.colors[k]).c_str());
        }
        for (const std::string& line : entry.view_changes) {
            std::fprintf(file, "  %s\n", line.c_str());
        }
        if (pass) {
            std::fprintf(file, "  depth  %s\n", Describe(entry.depth).c_str());
        }
        if (!entry.census.empty()) {
            std::fprintf(file, "  %s\n", entry.census.c_str());
        }
        if (!entry.scene.empty()) {
            std::fprintf(file, "  scene: %s\n", entry.scene.c_str());
        }
        for (const std::string& line : entry.viewports) {
            std::fprintf(file, "  %s\n", line.c_str());
        }
        for (const SampledImage& image : entry.sampled) {
            std::fprintf(file, "  %s %s\n", image.writes ? "writes " : "samples",
                         Describe(image.target).c_str());
        }
        if (!entry.note.empty()) {
            std::fprintf(file, "  note: %s\n", entry.note.c_str());
        }
        for (const std::string& text : entry.buffers) {
            std::fprintf(file, "%s\n", text.c_str());
        }
    }
    // The total can exceed the sum of the listed counts, because skips beyond the 16 recorded
    // kinds are only counted here.
    if (total_skips != 0) {
        std::fprintf(file, "\nskipped_total: %llu\n", static_cast<unsigned long long>(total_skips));
        for (const SkipStat& skip : pending_skips) {
            std::fprintf(file, "  skip %s count=%u vs=%016llx ps=%016llx\n", skip.reason.c_str(),
                         skip.count, static_cast<unsigned long long>(skip.vs),
                         static_cast<unsigned long long>(skip.ps));
        }
    }
}

// With capture_mutex held; the caller resets the recording afterwards.
void WriteLocked(u64 presented, bool timeout, u64 flip) {
    const std::filesystem::path folder = CapturesFolder();
    std::error_code ignored;
    // The error is ignored because a folder that could not be made shows up as a failed fopen
    // below, which is reported.
    std::filesystem::create_directories(folder, ignored);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> time_text{};
    std::strftime(time_text.data(), time_text.size(), "%Y%m%d-%H%M%S", &local);
    const u32 number = ++sequence;
    const std::string report_name = fmt::format("frame_{}_{}.txt", time_text.data(), number);
    const std::string report = PathToUtf8(folder / report_name);
    // The screenshot shares the report's time and number so that the two can be paired. Only the
    // path is queued here; the image is written by whoever consumes it.
    const std::string png =
        PathToUtf8(folder / fmt::format("frame_{}_{}.png", time_text.data(), number));
    std::FILE* file = std::fopen(report.c_str(), "wb");
    if (file == nullptr) {
        std::printf("Frame capture: cannot write %s\n", report.c_str());
        SetResult("Capture failed: cannot write " + report, {});
        return;
    }
    std::string reason;
    {
        // The reason is copied in a short scope so that result_mutex is free again before
        // SetResult takes it.
        std::scoped_lock lock{result_mutex};
        reason = active_reason;
    }
    WriteReport(file, reason, presented, timeout, flip);
    std::fclose(file);
    {
        std::scoped_lock lock{result_mutex};
        // If nobody collects the paths, the oldest is dropped and at most four remain.
        if (pending_screenshots.size() >= MaxQueuedScreenshots) {
            pending_screenshots.pop_front();
        }
        pending_screenshots.push_back(png);
    }
    // Runs with capture_mutex held, so the callee must not call back into functions here that lock
    // it, such as Note or Snapshot.
    RenderTrace::OnFrameCaptureSaved(report, png, reason);
    std::printf("Frame capture: %zu passes written to %s (+ %s)\n", entries.size(),
                report.c_str(), png.c_str());
    SetResult(fmt::format("Frame captured ({} passes): {}", entries.size(), report),
              fmt::format("Render trace saved: {} ({} passes)", report_name, entries.size()));
}

// The reason an idle flip arms with, if any.
std::optional<std::string> ArmingReason() {
    // The exchange takes the request and clears it in one step, so one request arms one capture.
    // Several requests before an idle flip merge into one that carries the latest reason.
    if (requested.exchange(false, std::memory_order_acq_rel)) {
        std::scoped_lock lock{result_mutex};
        return requested_reason;
    }
    if (trigger) {
        std::error_code error;
        // symlink_status does not follow links, so even a dangling link works as a trigger. The
        // file is then removed to keep it from arming again.
        if (std::filesystem::exists(std::filesystem::symlink_status(*trigger, error))) {
            std::filesystem::remove(*trigger, error);
            return "trigger_file";
        }
    }
    std::string reason;
    if (RenderTrace::ConsumeAutoCapture(reason)) {
        return reason;
    }
    return std::nullopt;
}

} // namespace

// Leaves the view fields out on purpose: a pass that moves to another level or layer of the same
// image stays one entry, and RecordViewsLocked notes the move.
bool Target::SameImage(const Target& other) const {
    return address == other.address && format == other.format && width == other.width &&
           height == other.height && levels == other.levels && layers == other.layers &&
           samples == other.samples;
}

void Request(const char* reason) {
    {
        std::scoped_lock lock{result_mutex};
        requested_reason = reason != nullptr && reason[0] != '\0' ? reason : "manual";
    }
    SetResult("Capturing the next frame...", {});
    // Set last, after the reason is stored, so that a flip which sees the flag also finds the
    // matching reason.
    requested.store(true, std::memory_order_release);
}

// One call can go through several states: a recording that is flushed here leaves the state idle,
// and the same flip may then arm the next capture.
void OnFlip(u64 presented) {
    last_presented.store(presented);
    const u64 n = flips.fetch_add(1) + 1;
    RenderTrace::OnFlip();
    if (!trigger_read) {
        trigger_read = true;
        if (const char* path = Common::Switches::Text("VELMORA_CAPTURE_TRIGGER")) {
            trigger = path;
        }
    }
    if (state.load() == Recording) {
        // A recording begun at flip 10 passes flips 11 to 13 and is written at flip 14 as a
        // timeout, in case no further display pass closes it.
        if (n - recording_at_flip.load() < RecordingFlips) {
            return;
        }
        std::scoped_lock lock{capture_mutex};
        if (state.load() == Recording) {
            WriteLocked(presented, true, n);
            ResetCaptureBuffersLocked();
            state.store(Idle);
        }
    }
    if (state.load() == Idle) {
        std::optional<std::string> reason = ArmingReason();
        if (!reason) {
            return;
        }
        {
            std::scoped_lock lock{result_mutex};
            active_reason = std::move(*reason);
        }
        armed_at_flip = n;
        state.store(Armed);
        std::printf("Frame capture: armed (flip %llu)\n", static_cast<unsigned long long>(n));
        std::fflush(stdout);
    }
    if (state.load() == Armed) {
        // Armed at flip 10, flip 11 returns here and flip 12 starts recording. This covers
        // programs whose display passes are not recognised.
        if (n - armed_at_flip < ArmedFlips) {
            return;
        }
        std::scoped_lock lock{capture_mutex};
        if (state.load() == Armed) {
            ResetCaptureBuffersLocked();
            recording_at_flip.store(n);
            state.store(Recording);
            std::printf("Frame capture: recording via flip fallback (flip %llu)\n",
                        static_cast<unsigned long long>(n));
            std::fflush(stdout);
        }
    }
}

void Poll() {}

// Continues the last entry when the targets are unchanged, and otherwise opens a new one. The
// colors array must hold color_count elements, of which some may be null.
void BeginPass(const VideoCore::ImageInfo* const* colors, u32 color_count,
               const VideoCore::ImageInfo* depth, std::string census, std::string scene,
               const ColorView* views) {
    std::vector<Target> targets;
    targets.reserve(color_count);
    bool any_display = false;
    {
        // Held only while the targets are matched and released before capture_mutex is taken, so
        // these two locks are never nested here.
        std::scoped_lock lock{display_mutex};
        for (u32 i = 0; i < color_count; ++i) {
            targets.push_back(FromInfo(colors[i]));
            const u64 address = targets.back().address;
            any_display |= address != 0 && std::find(display_buffers.begin(),
                                                      display_buffers.end(),
                                                      address) != display_buffers.end();
        }
    }
    // A pass counts as drawing to the display only when its sole colour target is a registered
    // display buffer.
    const bool display_pass = color_count == 1 && any_display;

    std::scoped_lock lock{capture_mutex};
    const auto same_colors = [&](const Entry& entry) {
        return entry.colors.size() == targets.size() &&
               std::equal(targets.begin(), targets.end(), entry.colors.begin(),
                          [](const Target& a, const Target& b) { return a.SameImage(b); });
    };
    bool continues = pass_open && !entries.empty() && entries.back().kind == Entry::Pass &&
                     same_colors(entries.back());
    if (display_pass && !continues) {
        if (state.load() == Recording) {
            // A new display pass ends the recording. The report covers what came before it; the
            // pass itself is not included, and its draws are ignored once the state is idle.
            WriteLocked(last_presented.load(), false, flips.load());
            ResetCaptureBuffersLocked();
            state.store(Idle);
            return;
        }
        entries.clear();
        pending_skips.clear();
        total_skips = 0;
        pass_open = false;
        recording_at_flip.store(flips.load());
        state.store(Recording);
        continues = false;
    }
    if (state.load() != Recording) {
        pending_sampled.clear();
        pending_buffers.clear();
        return;
    }
    const Target depth_target = FromInfo(depth);
    // The colours already match at this point. A different depth target still starts a new entry.
    if (continues && entries.back().depth.SameImage(depth_target)) {
        RecordViewsLocked(entries.back(), targets, views);
        return;
    }
    Entry& entry = entries.emplace_back();
    entry.kind = Entry::Pass;
    entry.colors = std::move(targets);
    entry.depth = depth_target;
    entry.census = std::move(census);
    entry.scene = std::move(scene);
    // targets has been moved from by now, so the entry's own colours are passed.
    RecordViewsLocked(entry, entry.colors, views);
    pass_open = true;
}

void Draw(u64 vs_hash, u64 ps_hash, u32 count, u32 instances) {
    std::scoped_lock lock{capture_mutex};
    // Draws count only towards an open pass. After a compute entry, BeginPass must add a pass
    // entry first, and the queued bindings are dropped rather than credited to the wrong work.
    if (state.load() != Recording || entries.empty() || entries.back().kind == Entry::Compute) {
        pending_sampled.clear();
        pending_buffers.clear();
        return;
    }
    Entry& entry = entries.back();
    ++entry.draws;
    // An instance count of 0 is treated as 1: 36 indices with 3 instances add 108, and with 0
    // instances 36. The 64-bit product does not overflow.
    entry.indices += u64{count} * std::max<u32>(instances, 1);
    AddShader(entry, vs_hash);
    AddShader(entry, ps_hash);
    TakePendingLocked(entry);
}

// Dispatches of one shader in a row share an entry and only raise its count. The noted group size
// is therefore that of the first one.
void Dispatch(u64 cs_hash, u32 groups_x, u32 groups_y, u32 groups_z) {
    std::scoped_lock lock{capture_mutex};
    if (state.load() != Recording) {
        pending_sampled.clear();
        pending_buffers.clear();
        return;
    }
    if (entries.empty() || entries.back().kind != Entry::Compute ||
        entries.back().shaders.empty() || entries.back().shaders.front() != cs_hash) {
        Entry& entry = entries.emplace_back();
        entry.kind = Entry::Compute;
        entry.draws = 1;
        entry.shaders.push_back(cs_hash);
        entry.note = fmt::format("groups {}x{}x{}", groups_x, groups_y, groups_z);
    } else {
        ++entries.back().draws;
    }
    TakePendingLocked(entries.back());
    pass_open = false;
}

// Queues the image whatever the state; the next Draw or Dispatch keeps or discards it. Images
// beyond the queue limit are ignored.
void Sampled(const VideoCore::ImageInfo& info, bool writes, u32 base_level, u32 levels,
             u32 base_layer, u32 layers) {
    Target target = FromInfo(&info);
    target.view_base_level = Clamp8(base_level);
    target.view_levels = Clamp8(levels);
    target.view_base_layer = Clamp8(base_layer);
    target.view_layers = Clamp8(layers);
    std::scoped_lock lock{capture_mutex};
    if (pending_sampled.size() < MaxPendingSampled) {
        pending_sampled.push_back({target, writes});
    }
}

// Formats the contents at once, because the buffer may change before the draw is recorded. The
// size printed is the full one, even when the dump is shorter.
void Buffer(u64 stage_hash, u32 slot, u64 address, const void* data, u64 size) {
    if (data == nullptr) {
        return;
    }
    std::string text =
        fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage_hash, slot, address,
                    size);
    if (size >= 4) {
        // Rounds down to whole floats: a size of 30 gives 28 bytes, or 7 values, and anything over
        // 1024 bytes is cut to 256 values.
        const u64 bytes = std::min(size, MaxDumpBytes) / 4 * 4;
        std::array<float, MaxDumpBytes / 4> values{};
        // With a guest address the contents are read from guest memory and data serves only for
        // the null test above. Without one, data must be readable for the bytes copied.
        if (address != 0) {
            Core::MemoryManager::Instance()->CopySparseMemory(
                address, reinterpret_cast<u8*>(values.data()), bytes);
        } else {
            std::memcpy(values.data(), data, bytes);
        }
        for (u64 i = 0; i < bytes / 4; ++i) {
            if (i % 8 == 0) {
                text += fmt::format("\n    [{:3}]", i);
            }
            text += fmt::format(" {:12.6g}", values[i]);
        }
    }
    std::scoped_lock lock{capture_mutex};
    pending_buffers.push_back(std::move(text));
}

void Note(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    std::scoped_lock lock{capture_mutex};
    // No state test is needed: entries are added only while recording and cleared when it ends, so
    // outside a recording the list is empty.
    if (!entries.empty()) {
        entries.back().note += text;
    }
}

void Viewport(float x, float y, float width, float height, float min_depth, float max_depth,
              s32 scissor_x, s32 scissor_y, u32 scissor_width, u32 scissor_height, float scale_x,
              float scale_y, bool clip_disable) {
    std::scoped_lock lock{capture_mutex};
    if (state.load() != Recording || entries.empty() || entries.back().kind != Entry::Pass ||
        entries.back().viewports.size() >= MaxViewports) {
        return;
    }
    std::string line = fmt::format(
        "vp=({:.1f},{:.1f} {:.1f}x{:.1f} z={:.2f}..{:.2f}) sc=({},{},{}x{}) "
        "scale=({:.3f},{:.3f}) clip_dis={}",
        x, y, width, height, min_depth, max_depth, scissor_x, scissor_y, scissor_width,
        scissor_height, scale_x, scale_y, clip_disable ? 1 : 0);
    std::vector<std::string>& viewports = entries.back().viewports;
    // Comparison is on the formatted text, so viewports that differ by less than the printed
    // precision count as the same.
    if (std::find(viewports.begin(), viewports.end(), line) == viewports.end()) {
        viewports.push_back(std::move(line));
    }
}

void Skip(const char* reason, u64 vs_hash, u64 ps_hash) {
    if (reason == nullptr || reason[0] == '\0') {
        return;
    }
    std::scoped_lock lock{capture_mutex};
    if (state.load() != Recording) {
        return;
    }
    ++total_skips;
    // Skips are grouped by reason and both shader hashes. With 20 different groups the first 16
    // are listed, while the total still counts all 20.
    const auto found = std::find_if(pending_skips.begin(), pending_skips.end(), [&](const SkipStat& s) {
        return s.reason == reason && s.vs == vs_hash && s.ps == ps_hash;
    });
    if (found != pending_skips.end()) {
        ++found->count;
    } else if (pending_skips.size() < MaxSkipRecords) {
        pending_skips.push_back({reason, vs_hash, ps_hash, 1});
    }
}

std::string LastResult() {
    std::scoped_lock lock{result_mutex};
    return result;
}

// Hands out the oldest queued path and removes it, so each screenshot is requested once; an empty
// string means none is waiting.
std::string ConsumeTraceScreenshotPath() {
    std::scoped_lock lock{result_mutex};
    if (pending_screenshots.empty()) {
        return {};
    }
    std::string path = std::move(pending_screenshots.front());
    pending_screenshots.pop_front();
    return path;
}

bool ConsumeCompletedNotice(std::string& out) {
    std::scoped_lock lock{result_mutex};
    if (completed_notice.empty()) {
        return false;
    }
    out = std::move(completed_notice);
    // A moved-from string has an unspecified value, so it is cleared explicitly to keep the notice
    // from being delivered twice.
    completed_notice.clear();
    return true;
}

std::string Describe(const Target& target) {
    if (target.address == 0) {
        return "-";
    }
    std::string text = fmt::format("{:#x} {} {}x{} m{} l{} s{}", target.address,
                                   vk::to_string(static_cast<vk::Format>(target.format)),
                                   target.width, target.height, target.levels, target.layers,
                                   target.samples);
    // The view is shown only when it covers less than the whole image. With 10 levels and 1 layer,
    // a view of 3 levels from level 2 adds " view[m2+3 l0+1]".
    if (target.view_levels != 0 &&
        (target.view_base_level != 0 || target.view_levels != target.levels ||
         target.view_base_layer != 0 || target.view_layers != target.layers)) {
        text += fmt::format(" view[m{}+{} l{}+{}]", target.view_base_level, target.view_levels,
                            target.view_base_layer, target.view_layers);
    }
    return text;
}

// u8string returns char8_t text, which the C file functions and the formatter do not take, so the
// bytes are copied unchanged into a plain string.
std::string PathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// Copies everything under one lock, so the entries and skip counts belong to the same moment.
Recorded Snapshot() {
    std::scoped_lock lock{capture_mutex};
    return {entries, pending_skips, total_skips, pass_open};
}

void ResetForTest() {
    // Takes both mutexes in one step with deadlock avoidance. Registered display buffers and the
    // trigger path read at the first flip are not reset.
    std::scoped_lock lock{capture_mutex, result_mutex};
    ResetCaptureBuffersLocked();
    state.store(Idle);
    flips.store(0);
    last_presented.store(0);
    armed_at_flip = 0;
    recording_at_flip.store(0);
    requested.store(false);
    requested_reason = "manual";
    active_reason = "manual";
    result.clear();
    completed_notice.clear();
    pending_screenshots.clear();
    sequence = 0;
}

} // namespace Vulkan::FrameCapture
