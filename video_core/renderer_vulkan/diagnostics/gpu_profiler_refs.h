#pragma once

// The GPU profiler of the overlay subsystem; absent (null) until it is linked in.

#include <string>
#include <unordered_map>

#include "common/types.h"

namespace Vulkan {

class GpuProfiler;
class Instance;
class Scheduler;

namespace Profiler {

// GpuProfiler::Init: makes the profiler when VELMORA_GPU_PROFILE asks for it.
void Init(const Instance& instance, Scheduler& scheduler) __attribute__((weak));
// GpuProfiler::instance_ptr: null while profiling is off.
GpuProfiler* Instance() __attribute__((weak));
const Scheduler* ProfiledScheduler(const GpuProfiler& profiler) __attribute__((weak));
u64 LastLabel(const GpuProfiler& profiler) __attribute__((weak));
std::unordered_map<u64, std::string>& Names(GpuProfiler& profiler) __attribute__((weak));
void WriteTimestamp(GpuProfiler& profiler, u64 label) __attribute__((weak));
void BeginFrame(GpuProfiler& profiler) __attribute__((weak));

} // namespace Profiler
} // namespace Vulkan
