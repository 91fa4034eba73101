#pragma once

// Diagnostics of the overlay subsystem; absent (null) until it is linked in.

#include "common/types.h"

namespace Vulkan::RenderTrace {

enum class Counter : u32;
enum class Anomaly : u32;
void Count(Counter counter, u64 amount) __attribute__((weak));
void RecordAnomaly(Anomaly anomaly, const char* detail, bool capture) __attribute__((weak));

constexpr auto VmaFallbackCounter = static_cast<Counter>(19);
constexpr auto BufferFallbackAnomaly = static_cast<Anomaly>(6);
constexpr auto ImageFallbackAnomaly = static_cast<Anomaly>(7);
constexpr auto FormatUnsupportedAnomaly = static_cast<Anomaly>(26);

} // namespace Vulkan::RenderTrace
