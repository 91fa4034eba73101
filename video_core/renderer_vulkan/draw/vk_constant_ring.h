#pragma once

#include <array>
#include <atomic>
#include <optional>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// Small constant buffers copied when the command processor builds a draw packet, so the
// recording thread binds the contents the draw saw. Space comes back once the GPU has passed
// the tick in which the packets that used it were recorded.
class alignas(64) ConstantRing {
public:
    static constexpr u64 Size = u64{32} << 20;
    static constexpr u32 RetireEntries = 1024;

    ConstantRing(const Instance& instance, Scheduler& scheduler);
    ~ConstantRing();

    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    // Command-processor thread: copies size bytes from data, or from guest memory at address
    // when data is null, at the alignment. Answers the buffer offset, or nothing while the space
    // is still in use by unfinished ticks.
    std::optional<u64> Copy(const void* data, u64 address, u64 size, u64 alignment);
    // Bytes ever allocated.
    u64 WritePosition() const {
        return ring_write;
    }

    // Recording thread, after a packet whose copies end at position was recorded.
    void Retire(u64 position);

    const VideoCore::Buffer& GetBuffer() const {
        return buffer;
    }
    const u8* Mapped(u64 offset) const {
        return buffer.MappedData() + offset;
    }

private:
    struct RetireEntry {
        u64 position;
        u64 tick;
    };

    Scheduler* scheduler;
    VideoCore::Buffer buffer;
    // The command processor's side.
    u64 ring_write = 0;
    u64 ring_free_to = 0;
    // The recording thread's side.
    u64 ring_last_pos = 0;
    u64 ring_last_tick = 0;
    u64 ring_last_pushed = 0;
    std::array<RetireEntry, RetireEntries> retire_queue{};
    std::atomic<u64> retire_write{0};
    alignas(64) std::atomic<u64> retire_read{0};
};

} // namespace Vulkan
