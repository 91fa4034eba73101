#pragma once

#include <array>
#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

// One grant of staging memory.
struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;
    u8* mapped_data = nullptr; // null when the memory is not host-visible
    u8 type = 0;               // VideoCore::MemoryType
};

// Temporary transfer memory: small requests come from rings of 16 MiB stream buffers, large or
// held ones from dedicated buffers reused by size. Never waits for the GPU. Not locked: callers
// serialise their use.
class StagingBufferPool {
public:
    static constexpr u64 RingBlockSize = 16ull << 20;
    static constexpr u64 InitialUploadBlocks = 8;
    static constexpr u64 DefaultKeepBlocks = 32;
    static constexpr u64 IdleFrames = 3000;
    static constexpr u32 NumTypes = 3;

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();
    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    // type is DeviceLocal, HostUncached or HostCached.
    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0,
                             bool held = false);
    void FreeDeferred(const StagingBufferRef& ref);
    void TickFrame();
    void PublishStats() const {}

    // Ring blocks kept by trimming, from VELMORA_STAGING_KEEP_MB (null: the default).
    static u64 KeepCountFrom(const char* value);

    u64 KeepCount() const {
        return keep_count;
    }
    u64 Frame() const {
        return frame;
    }
    u64 RingBlocks(VideoCore::MemoryType type) const {
        return rings[Index(type)].blocks.size();
    }
    u64 LargeBuffers(VideoCore::MemoryType type) const {
        return large_buffers[Index(type)].size();
    }

private:
    struct Block {
        std::unique_ptr<VideoCore::StreamBuffer> buffer;
        u64 last_frame;
    };
    struct Ring {
        std::vector<Block> blocks;
        u64 start = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 last_tick;
        u64 last_frame;
        bool held;
    };

    static u32 Index(VideoCore::MemoryType type);
    StagingBufferRef RequestFromRing(u64 size, VideoCore::MemoryType type, u64 alignment);
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool held);
    // Whether the GPU has passed tick, refreshing the semaphore once when it seems not to.
    bool TickPassed(u64 tick);
    bool Idle(u64 last_frame) const;

    const Instance* instance;
    Scheduler* scheduler;
    std::array<Ring, NumTypes> rings;
    u64 keep_count;
    std::array<std::vector<LargeBuffer>, NumTypes> large_buffers;
    u64 frame = 0;
};

} // namespace Vulkan
