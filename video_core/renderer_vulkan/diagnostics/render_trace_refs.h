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

namespace Vulkan::FrameCapture {
bool IsDisplayBuffer(u64 address) __attribute__((weak));
void AddDisplayBuffer(u64 address) __attribute__((weak));
} // namespace Vulkan::FrameCapture
