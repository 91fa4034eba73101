#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// GPU time per label from timestamps, over a ring of four frame slots read back only once the GPU
// has finished them. A timestamp's span runs to the next timestamp of its frame. Used only on the
// thread that records for the profiled scheduler; it has no lock.
class GpuProfiler {
public:
    struct Total {
        double ms = 0.0;
        u64 count = 0;
    };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr u32 NumSlots = 4;
    static constexpr u32 SlotQueries = 4096;
    // The last query of a slot is kept for the closing timestamp.
    static constexpr u32 MaxLabels = SlotQueries - 1;
    static constexpr u64 SubmissionLabel = 373527;
    static constexpr u64 CopyShaderLabel = 49329;
    static constexpr std::size_t MaxListed = 30;

    // Makes the one instance when VELMORA_GPU_PROFILE begins with '1'.
    static void Init(const Instance& instance, Scheduler& scheduler);
    static GpuProfiler* instance_ptr;

    GpuProfiler(const Instance& instance, Scheduler& scheduler,
                Clock now = std::chrono::steady_clock::now);
    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    void WriteTimestamp(u64 label);
    void BeginFrame();
    void Collect(u32 slot);
    void Print();

    // Writes the label, registering its name first; for callers that name it once.
    void Mark(u64 label, const char* name) {
        names.try_emplace(label, name);
        WriteTimestamp(label);
    }

    const Scheduler& ProfiledScheduler() const {
        return scheduler;
    }
    u32 CurrentSlot() const {
        return slot;
    }
    u32 QueryCount(u32 s) const {
        return counts[s];
    }
    const std::vector<u64>& Labels(u32 s) const {
        return labels[s];
    }
    bool Skipping() const {
        return skipping;
    }
    const std::unordered_map<u64, Total>& Totals() const {
        return totals;
    }
    u64 Frames() const {
        return frames;
    }

    // Display names, filled by the callers; a name is never replaced.
    std::unordered_map<u64, std::string> names;
    u64 last_label = 0;

private:
    vk::Device device;
    Scheduler& scheduler;
    vk::UniqueQueryPool query_pool;
    double period = 1.0;
    u32 slot = 0;
    std::array<std::vector<u64>, NumSlots> labels;
    std::array<u32, NumSlots> counts{};
    std::array<bool, NumSlots> pending{};
    std::array<u64, NumSlots> ticks{};
    bool skipping = false;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    Clock now;
    std::chrono::steady_clock::time_point last_print;
};

} // namespace Vulkan
