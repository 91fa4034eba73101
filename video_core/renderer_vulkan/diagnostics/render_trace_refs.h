#pragma once

// Diagnostics of the overlay subsystem; absent (null) until it is linked in.

#include <string>
#include <string_view>

#include "common/types.h"

namespace Vulkan::RenderTrace {

enum class Counter : u32;
enum class Anomaly : u32;
bool Enabled() __attribute__((weak));
void Log(std::string_view key, std::string_view value) __attribute__((weak));
void Count(Counter counter, u64 amount) __attribute__((weak));
void RecordAnomaly(Anomaly anomaly, const char* detail, bool capture) __attribute__((weak));
// Writes text under the event the first time the event sees key.
void LogOnceLine(std::string_view event, const std::string& key, const std::string& text)
    __attribute__((weak));

constexpr auto ShaderCapFailCounter = static_cast<Counter>(5);
constexpr auto ShaderCompFailCounter = static_cast<Counter>(6);
constexpr auto GfxPipeFailCounter = static_cast<Counter>(7);
constexpr auto CsPipeFailCounter = static_cast<Counter>(8);
constexpr auto PipePendingDropCounter = static_cast<Counter>(9);
constexpr auto PoolMismatchCounter = static_cast<Counter>(15);
constexpr auto OverlapFailCounter = static_cast<Counter>(16);
constexpr auto OverlapViewLostCounter = static_cast<Counter>(17);
constexpr auto OverlapViewKeptCounter = static_cast<Counter>(18);
constexpr auto InvalidTsharpCounter = static_cast<Counter>(11);
constexpr auto DepthSubCounter = static_cast<Counter>(12);
constexpr auto FormatRetryCounter = static_cast<Counter>(13);
constexpr auto StillNotFitCounter = static_cast<Counter>(14);
constexpr auto VmaFallbackCounter = static_cast<Counter>(19);
constexpr auto BindFalseCounter = static_cast<Counter>(10);
constexpr auto FlipQueueFullAnomaly = static_cast<Anomaly>(5);
constexpr auto BufferFallbackAnomaly = static_cast<Anomaly>(6);
constexpr auto ImageFallbackAnomaly = static_cast<Anomaly>(7);
constexpr auto CsCreateFailAnomaly = static_cast<Anomaly>(9);
constexpr auto GfxCreateFailAnomaly = static_cast<Anomaly>(10);
constexpr auto GfxAsyncFailAnomaly = static_cast<Anomaly>(11);
constexpr auto SquareFailAnomaly = static_cast<Anomaly>(12);
constexpr auto UnsupportedStageAnomaly = static_cast<Anomaly>(13);
constexpr auto ShaderCaptureFailAnomaly = static_cast<Anomaly>(14);
constexpr auto ShaderCompileFailAnomaly = static_cast<Anomaly>(15);
constexpr auto InvalidTsharpAnomaly = static_cast<Anomaly>(23);
constexpr auto DepthAsColorAnomaly = static_cast<Anomaly>(24);
constexpr auto FormatRetryAnomaly = static_cast<Anomaly>(25);
constexpr auto FormatUnsupportedAnomaly = static_cast<Anomaly>(26);
constexpr auto OverlapFailAnomaly = static_cast<Anomaly>(27);
constexpr auto OverlapViewLostAnomaly = static_cast<Anomaly>(28);
constexpr auto OverlapViewKeptAnomaly = static_cast<Anomaly>(29);

} // namespace Vulkan::RenderTrace

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {
// Asks for a capture at the next idle flip; null or empty reason: "manual".
void Request(const char* reason) __attribute__((weak));
void Poll() __attribute__((weak));
bool IsDisplayBuffer(u64 address) __attribute__((weak));
void Draw(u64 vertex_hash, u64 fragment_hash, u32 count, u32 instances) __attribute__((weak));
void Dispatch(u64 hash, u32 x, u32 y, u32 z) __attribute__((weak));
void Note(const char* text) __attribute__((weak));
// A bound buffer: guest address 0 for data that has none.
void Buffer(u64 program_hash, u32 slot, u64 address, const void* data, u64 size)
    __attribute__((weak));
// Counts a draw or dispatch that was not recorded.
void Skip(const char* reason, u64 hash, u64 pixel_hash) __attribute__((weak));
void AddDisplayBuffer(u64 address) __attribute__((weak));
// 0 for a blank flip.
void OnFlip(u64 presented) __attribute__((weak));
// 0 idle, 1 armed, 2 recording.
u32 State() __attribute__((weak));

// A colour target as the capture names it: its guest address (with the low byte of the view
// register for linear-general targets), and its base level and layer.
struct ColorView {
    u64 address = 0;
    u64 level_layer = 0;
};
// Describes the pass whose rendering begins; the arrays hold color_count entries (null or zero
// where a position has no target).
void BeginPass(const VideoCore::ImageInfo* const* colors, u32 color_count,
               const VideoCore::ImageInfo* depth, const std::string& census,
               const std::string& text, const ColorView* views) __attribute__((weak));
} // namespace Vulkan::FrameCapture
