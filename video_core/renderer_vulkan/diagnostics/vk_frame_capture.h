#pragma once

// The frame capture's registry of video-out display buffers: a draw into one of them is the
// game's copy of a finished frame.

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/types.h"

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

} // namespace Vulkan::FrameCapture
