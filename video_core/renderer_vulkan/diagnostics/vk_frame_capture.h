#pragma once

// The frame capture's registry of video-out display buffers: a draw into one of them is the
// game's copy of a finished frame.
//
// The frame capture: on request, the passes, draws, dispatches and images of one frame, from
// one display pass to the next, written as a text report beside a screenshot of the presented
// frame. Lock order: capture_mutex before result_mutex; display_mutex is never held with either.

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {

inline constexpr u32 DisplayListSize = 16;

// Guards display_buffers and appends to display_list; never held with another capture lock.
extern std::mutex display_mutex;
// The first 16 registered addresses; slots below display_count are written before it is published.
extern std::array<u64, DisplayListSize> display_list;
extern std::atomic<u32> display_count;
// Every registered address, without duplicates.
extern std::vector<u64> display_buffers;

void AddDisplayBuffer(u64 address);
bool IsDisplayBuffer(u64 address);

// 0 idle, 1 armed, 2 recording. Read without a lock by the rasterizer's hooks.
inline constexpr u32 Idle = 0;
inline constexpr u32 Armed = 1;
inline constexpr u32 Recording = 2;
extern std::atomic<u32> state;
// Flips seen so far.
extern std::atomic<u64> flips;
// Guest address of the latest flip's buffer; 0 for a blank flip.
extern std::atomic<u64> last_presented;
// Only the vblank thread uses it.
extern u64 armed_at_flip;
extern std::atomic<u64> recording_at_flip;
// A request waits for the next idle flip.
extern std::atomic<bool> requested;

// One image; view fields describe a bound view (0 for pass targets).
struct Target {
    u64 address = 0;
    u32 format = 0;
    u32 width = 0;
    u32 height = 0;
    u8 levels = 0;
    u8 layers = 0;
    u8 samples = 0;
    u8 view_base_level = 0;
    u8 view_levels = 0;
    u8 view_base_layer = 0;
    u8 view_layers = 0;

    bool operator==(const Target&) const = default;
    // The pass-target comparison: the view fields are left out.
    bool SameImage(const Target& other) const;
};

// A colour attachment as the guest programmed it.
struct ColorView {
    u64 address = 0;
    u32 level = 0;
    u32 layer = 0;

    bool operator==(const ColorView&) const = default;
};

struct SampledImage {
    Target target;
    bool writes = false;

    bool operator==(const SampledImage&) const = default;
};

struct Entry {
    enum Kind : u8 { Pass = 0, Compute = 1 };
    u8 kind = Pass;
    std::vector<Target> colors;
    Target depth;
    u32 draws = 0;
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<SampledImage> sampled;
    std::string census;
    std::string scene;
    std::vector<std::string> viewports;
    std::string note;
    std::vector<std::string> buffers;
    std::vector<ColorView> views;
    std::vector<std::string> view_changes;
};

struct SkipStat {
    std::string reason;
    u64 vs = 0;
    u64 ps = 0;
    u32 count = 0;
};

// Asks for a capture at the next idle flip; a null or empty reason is "manual".
void Request(const char* reason);
// On the vblank thread after each flip's presentation; presented is 0 for a blank flip.
void OnFlip(u64 presented);
void Poll();

// Recording hooks, called while state is not Idle. colors and views hold color_count entries
// (a null colour for an empty slot); views and depth may be null.
void BeginPass(const VideoCore::ImageInfo* const* colors, u32 color_count,
               const VideoCore::ImageInfo* depth, std::string census, std::string scene,
               const ColorView* views);
void Draw(u64 vs_hash, u64 ps_hash, u32 count, u32 instances);
void Dispatch(u64 cs_hash, u32 groups_x, u32 groups_y, u32 groups_z);
void Sampled(const VideoCore::ImageInfo& info, bool writes, u32 base_level, u32 levels,
             u32 base_layer, u32 layers);
// address is the guest address of the bytes, read through guest memory (unreadable bytes as
// zeros); data serves only bytes whose address is 0, and a null data records nothing.
void Buffer(u64 stage_hash, u32 slot, u64 address, const void* data, u64 size);
void Note(const char* text);
void Viewport(float x, float y, float width, float height, float min_depth, float max_depth,
              s32 scissor_x, s32 scissor_y, u32 scissor_width, u32 scissor_height, float scale_x,
              float scale_y, bool clip_disable);
void Skip(const char* reason, u64 vs_hash, u64 ps_hash);

// The latest status text, for the overlay menu.
std::string LastResult();
// The oldest PNG path the presenter still has to write, or an empty text.
std::string ConsumeTraceScreenshotPath();
// Moves a waiting completion notice into out.
bool ConsumeCompletedNotice(std::string& out);

// One line for an image: address, format name, size, levels, layers, samples and a view part.
std::string Describe(const Target& target);
std::string PathToUtf8(const std::filesystem::path& path);

// What the current recording holds, copied under capture_mutex.
struct Recorded {
    std::vector<Entry> entries;
    std::vector<SkipStat> skips;
    u64 total_skips = 0;
    bool pass_open = false;
};
Recorded Snapshot();
// Back to the state of a fresh process, but for the display registry.
void ResetForTest();

} // namespace Vulkan::FrameCapture
