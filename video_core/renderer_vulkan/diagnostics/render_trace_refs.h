#pragma once

// The frame capture of the overlay subsystem; absent (null) until it is linked in.

#include <string>
#include <string_view>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {
void Poll() __attribute__((weak));
void Draw(u64 vertex_hash, u64 fragment_hash, u32 count, u32 instances) __attribute__((weak));
void Dispatch(u64 hash, u32 x, u32 y, u32 z) __attribute__((weak));
void Note(const char* text) __attribute__((weak));
// A bound buffer: guest address 0 for data that has none.
void Buffer(u64 program_hash, u32 slot, u64 address, const void* data, u64 size)
    __attribute__((weak));
// Counts a draw or dispatch that was not recorded.
void Skip(const char* reason, u64 hash, u64 pixel_hash) __attribute__((weak));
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
