#pragma once

// The device-loss checkpoints of the overlay subsystem; absent (null) until it is linked in.

#include <array>
#include <atomic>

#include "common/types.h"

namespace Vulkan::GpuCheckpoint {

constexpr u32 RingSize = 16384;
constexpr u32 MaxImages = 6;

// An image a checkpointed command used; flags: bit 0 depth, bit 1 target, bit 2 general.
struct ImageRecord {
    u64 guest_address;
    u32 format;
    u16 width;
    u16 height;
    u8 levels;
    u8 layers;
    u8 flags;
};

// One recorded command, at index id & (RingSize - 1); the id is stored last.
struct Entry {
    std::atomic<u64> id;
    const char* description;
    u64 a;
    u64 b;
    u64 c;
    u64 d;
    u8 num_images;
    std::array<ImageRecord, MaxImages> images;
};

// Set when the device records checkpoints.
std::atomic<bool>& EnabledFlag() __attribute__((weak));
std::atomic<u64>& Counter() __attribute__((weak));
// RingSize entries.
Entry* Ring() __attribute__((weak));

} // namespace Vulkan::GpuCheckpoint
