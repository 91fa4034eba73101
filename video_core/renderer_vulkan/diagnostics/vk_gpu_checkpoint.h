#pragma once

// Device-loss checkpoints: a ring describing the draws and dispatches recorded with a checkpoint
// marker, and the report printed once when the device is lost.

#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::GpuCheckpoint {

inline constexpr u32 RingSize = 16384;
inline constexpr u32 MaxImages = 6;
inline constexpr std::size_t DescriptionSize = 16;

// flags: bit 0 depth, bit 1 render target, bit 2 general layout.
struct ImageSlot {
    u64 address;
    u32 format;
    u16 width;
    u16 height;
    u8 levels;
    u8 layers;
    u8 flags;
};

// Rewritten by recording threads while a report may read it, without a lock: a writer takes the
// entry by swapping its id for Busy and publishes it by storing the new id last; every field is
// accessed atomically, and a reader trusts a copy only when id held the sought value before and
// after copying.
struct Entry {
    std::atomic<u64> id;
    char description[DescriptionSize];
    u64 a;
    u64 b;
    u64 c;
    u64 d;
    std::array<ImageSlot, MaxImages> images;
    u8 image_count;
};

// The id of an entry being written; no command gets it.
inline constexpr u64 Busy = ~u64{0};

Entry* Ring();
std::atomic<u64>& Counter();
std::atomic<bool>& EnabledFlag();

// Takes the next id and describes it, with the first 6 images, in the ring; the id for the
// command's marker, or 0 for no marker (checkpoints off, or the counter wrapped).
u64 Record(const char* description, u64 a, u64 b, u64 c, u64 d,
           std::span<const ImageSlot> images = {});
// Copies the entry of id; false when the entry holds another id or was rewritten meanwhile.
bool ReadEntry(u64 id, Entry& copy);

void ReportLost(vk::Queue queue, const char* site);
void PrintImages(const Entry& entry);
std::string WallClock();

namespace detail {
// (stage, marker) pairs in the driver's order.
using Checkpoints = std::vector<std::pair<vk::PipelineStageFlagBits, u64>>;
Checkpoints ReadQueueCheckpoints(vk::Queue queue);
// The report without its once-per-process latch.
void Report(const char* site, const std::function<Checkpoints()>& read);
} // namespace detail

} // namespace Vulkan::GpuCheckpoint
